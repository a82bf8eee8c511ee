// CQZVFrameTable::Build and CQZVFrameTable::AppendFrameTableToFile: rebuilding the table of an
// interrupted capture by scanning its chunks, and writing it back into the file.
//
// The scan walks the children of the frames list, past its recorded end, to the end of the file,
// with the chunk layer's walk rules: a chunk needs its 24 header bytes inside the file, a chunk
// whose end lies beyond the end of the file ends the walk as a torn chunk, and a walk only moves
// forward. It reads each header with one positioned read of 32 bytes (the header and, for an
// audio frame, its 16-byte audio frame header) and seeks over the frame data without a call;
// behind small chunks the read takes a few KiB more, so that runs of small chunks share a read.
#include <cstring>
#include <string>

#include "QZVShared/FileBlocks.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "QZVShared/SharedLog.h"
#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzRound.h"
#include "QzOSAL/QzString.h"
#include "host/HostDefaults.h"
#include "platform/boundary.h"
#include "qzv/host.h"

using QzvShared::CFileWindow;
using QzvShared::SaturatingAdd;

namespace {

constexpr ULONG kCaptionTextId = 4134;
// The fuzz build shrinks the window so that small inputs cross its edges.
#ifdef QZV_FUZZ_WINDOW
constexpr std::size_t kScanWindow = QZV_FUZZ_WINDOW;
#else
constexpr std::size_t kScanWindow = 64 * 1024;
#endif
constexpr std::size_t kHeaderRead = 32;         // chunk header + audio frame header
constexpr ULONGLONG kSmallChunk = 1024;         // behind a chunk this small, read ahead
constexpr std::size_t kSmallChunkReadAhead = 4096;

enum class ScanOutcome { Clean, CorruptChunk, FileEnds };

bool IdIs(const char* id, const char* what) { return std::memcmp(id, what, 8) == 0; }

bool IsFrameTableChunk(const R64ChunkInfo& c) {
  return IdIs(c.rc_achID, R64ID_QZJVFT64) || (IdIs(c.rc_achID, R64ID_QZLIST32) && IdIs(c.rc_achType, R64TYPE_QZJVTL32));
}

ULONGLONG ChunkEnd(const R64ChunkInfo& c) {
  return SaturatingAdd(SaturatingAdd(c.rc_ui64Pos, R64HeaderSize(&c)), c.rc_ui64Size);
}

// The host's text 4134 in the system's ANSI code page; empty when there is none.
std::string ProgressCaption() noexcept {
  return QzBoundaryOr(std::string(), [] {
    const QzOSAL::QzString text = GetHostText(kCaptionTextId);
    const QzOSAL::QzAString narrow(text.Text(), CP_ACP);
    return std::string(narrow.Text());
  });
}

template <class E>
struct RecordFree {
  E* p;
  ~RecordFree() { R64FreeInfo(&p); }
};

}  // namespace

CQZVFrameTable* CQZVFrameTable::Build(HANDLE file, IHostProgress* progress) noexcept {
  R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64);
  if (!root) return nullptr;
  RecordFree<R64ChunkInfo> rootFree{root};
  R64SetUnboundedSize(root);
  R64ChunkInfo* list = R64FindList64(file, root, R64TYPE_QZJVFL64);
  if (!list) return nullptr;
  RecordFree<R64ChunkInfo> listFree{list};
  if (list->rc_ui64Size == 0) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO frame list chunk size zero - frame list chunk was not closed correctly.\n"));
  }
  R64SetUnboundedSize(list);

  CQZVFrameTable* table = CreateEmpty();
  if (!table) return nullptr;
  const LONGLONG fileSize = FileSize64(file);
  LONG lastProgress = 0;
  if (progress) {
    const std::string caption = ProgressCaption();
    progress->BeginProgress(caption.c_str(), 0, 1000);
  }

  ScanOutcome outcome = ScanOutcome::Clean;
  CFileWindow window(file, fileSize > 0 ? static_cast<ULONGLONG>(fileSize) : 0, kScanWindow);
  const ULONGLONG listEnd = ChunkEnd(*list);
  R64ChunkInfo cursor{};
  R64ChunkInfo previous{};  // all zero: no previous chunk
  ULONGLONG pos = SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE);
  std::size_t readAhead = kHeaderRead;
  while (fileSize > 0 && window.Usable()) {
    // R64NextChunk: the header needs 24 readable bytes.
    BYTE header[kHeaderRead];
    const LONGLONG got = window.Read(pos, header, sizeof header, readAhead);
    if (got < static_cast<LONGLONG>(R64_LIST_HEADER_SIZE)) break;
    std::memcpy(&cursor, header, R64_LIST_HEADER_SIZE);
    cursor.rc_ui64Pos = pos;
    if (!R64IsList(cursor.rc_achID)) std::memset(cursor.rc_achType, 0, sizeof cursor.rc_achType);

    // An entry holds a frame's whole size in 32 bits, below the invalid marker: a frame chunk
    // claiming more can be none the reader could use, and its size must not wrap.
    if ((IdIs(cursor.rc_achID, R64ID_QZJVVF64) || IdIs(cursor.rc_achID, R64ID_QZJVAF64)) &&
        cursor.rc_ui64Size >= QZV_INVALID32 - R64_CHUNK_HEADER_SIZE) {
      outcome = ScanOutcome::CorruptChunk;
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO frame chunk at %I64u too large for the frame table (Chunk Size = %I64u). Truncating file to %I64d video frames and %I64d audio frames.\n"),
                pos, ULONGLONG{cursor.rc_ui64Size}, static_cast<LONGLONG>(table->ft_nVideoFrames),
                static_cast<LONGLONG>(table->ft_nAudioFrames));
      break;
    }
    if (IdIs(cursor.rc_achID, R64ID_QZJVVF64)) {
      table->AppendVideoFrame(pos, static_cast<ULONG>(cursor.rc_ui64Size + R64_CHUNK_HEADER_SIZE));
    } else if (IdIs(cursor.rc_achID, R64ID_QZJVAF64)) {
      const std::size_t want = cursor.rc_ui64Size < 16 ? static_cast<std::size_t>(cursor.rc_ui64Size) : 16;
      if (got - static_cast<LONGLONG>(R64_CHUNK_HEADER_SIZE) < static_cast<LONGLONG>(want)) {
        outcome = ScanOutcome::FileEnds;
        const auto na = static_cast<LONGLONG>(table->ft_nAudioFrames);
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO file ends in audio frame %I64d. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                  na, static_cast<LONGLONG>(table->ft_nVideoFrames), na);
        break;
      }
      BYTE audioHeader[16] = {};
      std::memcpy(audioHeader, header + R64_CHUNK_HEADER_SIZE, want);
      ULONGLONG startSample;
      ULONG lengthSamples;
      std::memcpy(&startSample, audioHeader + 4, 8);
      std::memcpy(&lengthSamples, audioHeader + 12, 4);
      table->AppendAudioFrame(pos, static_cast<ULONG>(cursor.rc_ui64Size + R64_CHUNK_HEADER_SIZE), startSample,
                              lengthSamples);
    } else if (!IsFrameTableChunk(cursor)) {
      outcome = ScanOutcome::CorruptChunk;
      WCHAR id[9];
      for (int i = 0; i < 8; ++i) {
        const auto c = static_cast<unsigned char>(cursor.rc_achID[i]);
        id[i] = (c >= 0x20 && c < 0x7F) ? static_cast<WCHAR>(c) : WCHAR('.');
      }
      id[8] = 0;
      const auto nv = static_cast<LONGLONG>(table->ft_nVideoFrames);
      const auto na = static_cast<LONGLONG>(table->ft_nAudioFrames);
      if (IdIs(previous.rc_achID, R64ID_QZJVVF64)) {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO End of video frame %I64d has been overwritten - at least we assume it has been because following QZRIFF64 chunk is corrupt (Chunk ID = %.8s, Chunk Size = %I64u). Truncating file to %I64d video frames and %I64d audio frames.\n"),
                  nv - 1, static_cast<const WCHAR*>(id), ULONGLONG{cursor.rc_ui64Size}, nv - 1, na);
        table->RemoveVideoFrames(table->ft_nVideoFrames - 1, 1);
      } else if (IdIs(previous.rc_achID, R64ID_QZJVAF64)) {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO End of audio frame %I64d has been overwritten - at least we assume it has been because following QZRIFF64 chunk is corrupt (Chunk ID = %.8s, Chunk Size = %I64u). Truncating file to %I64d video frames and %I64d audio frames.\n"),
                  na - 1, static_cast<const WCHAR*>(id), ULONGLONG{cursor.rc_ui64Size}, nv, na - 1);
        table->RemoveAudioFrames(table->ft_nAudioFrames - 1, 1);
      }
      break;
    }

    if (progress) {
      const LONG p = RoundToInt(static_cast<double>(pos) * 1000.0 / static_cast<double>(fileSize), 0.5);
      if (p != lastProgress) {
        progress->SetProgress(p);
        lastProgress = p;
      }
    }

    previous = cursor;
    // R64SkipChunk: the chunk must end within the file.
    const ULONGLONG end = ChunkEnd(cursor);
    if (end > static_cast<ULONGLONG>(fileSize)) {
      outcome = ScanOutcome::FileEnds;
      const auto nv = static_cast<LONGLONG>(table->ft_nVideoFrames);
      const auto na = static_cast<LONGLONG>(table->ft_nAudioFrames);
      if (IdIs(cursor.rc_achID, R64ID_QZJVVF64)) {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO file ends in video frame %I64d. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                  nv - 1, nv - 1, na);
        table->RemoveVideoFrames(table->ft_nVideoFrames - 1, 1);
      } else if (IdIs(cursor.rc_achID, R64ID_QZJVAF64)) {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO file ends in audio frame %I64d. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                  na - 1, nv, na - 1);
        table->RemoveAudioFrames(table->ft_nAudioFrames - 1, 1);
      }
      break;
    }
    // R64NextChunk: the next sibling starts where this chunk ends, inside the (unbounded) list.
    if (end >= listEnd) break;
    readAhead = (end - pos) <= kSmallChunk ? kSmallChunkReadAhead : kHeaderRead;
    pos = end;
  }

  if (progress) progress->EndProgress();

  if (table->ft_nVideoFrames > 0 && SUCCEEDED(table->Check())) {
    if (outcome == ScanOutcome::Clean) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO no corrupt or incomplete audio or video frames found.\n"));
    }
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO found %I64d video frames and %I64d audio frames in file.\n"),
              static_cast<LONGLONG>(table->ft_nVideoFrames), static_cast<LONGLONG>(table->ft_nAudioFrames));
    return table;
  }
  DestroyAndFree(table);
  QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR unable to build frame table.\n"));
  return nullptr;
}

HRESULT CQZVFrameTable::AppendFrameTableToFile(HANDLE file, ULONG flags) const noexcept {
  const ULONGLONG nVideo = ft_pvfte ? ft_nVideoFrames : 0;
  const ULONGLONG nAudio = ft_pafte ? ft_nAudioFrames : 0;
  if (nVideo == 0 && nAudio == 0) return E_FAIL;

  // The end of the last whole frame: behind the last usable video frame, or behind the last audio
  // frame when that lies further on.
  const VFTE& v = VideoFrameTableEntry(static_cast<LONGLONG>(nVideo) - 1);
  if (v.ui64Pos == QZV_INVALID64 || v.ui64Pos == 0 || v.sztSize == QZV_INVALID32 || v.sztSize == 0) return E_FAIL;
  ULONGLONG lastEnd = SaturatingAdd(v.ui64Pos, v.sztSize);
  if (nAudio) {
    const AFTE& a = ft_pafte[nAudio - 1];
    if (a.ui64Pos != QZV_INVALID64 && a.ui64Pos != 0 && a.sztSize != QZV_INVALID32 && a.sztSize != 0) {
      const ULONGLONG audioEnd = SaturatingAdd(a.ui64Pos, a.sztSize);
      if (audioEnd > lastEnd) lastEnd = audioEnd;
    }
  }

  R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64);
  if (!root) return E_FAIL;
  RecordFree<R64ChunkInfo> rootFree{root};
  const ULONGLONG rootEnd = SaturatingAdd(SaturatingAdd(root->rc_ui64Pos, R64_LIST_HEADER_SIZE), root->rc_ui64Size);
  if (root->rc_ui64Size == 0) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk is empty\n"));
  } else if (lastEnd > rootEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk does not contain all frames (EndOfRiffChunk = %I64u, EndOfLastFrame = %I64d, RiffChunkSize = %I64u)\n"),
              rootEnd, static_cast<LONGLONG>(lastEnd), ULONGLONG{root->rc_ui64Size});
  } else if (lastEnd < rootEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk ends beyond last frame (EndOfRiffChunk = %I64u, EndOfLastFrame = %I64d, RiffChunkSize = %I64u)\n"),
              rootEnd, static_cast<LONGLONG>(lastEnd), ULONGLONG{root->rc_ui64Size});
  }
  R64SetUnboundedSize(root);

  R64ChunkInfo* list = R64FindList64(file, root, R64TYPE_QZJVFL64);
  if (!list) return E_FAIL;
  RecordFree<R64ChunkInfo> listFree{list};
  const ULONGLONG firstChild = SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE);
  if (lastEnd <= firstChild) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR FRAMES LIST CHUNK starts beyond the end of last frame\n"));
    return E_FAIL;
  }

  const ULONGLONG listEnd = SaturatingAdd(firstChild, list->rc_ui64Size);
  const ULONGLONG expected = lastEnd - firstChild;
  if (lastEnd != listEnd) {
    if (lastEnd < listEnd) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK larger than frame table expected (%I64u > %I64d) - video file corrupted in middle - truncating...\n"),
                ULONGLONG{list->rc_ui64Size}, static_cast<LONGLONG>(expected));
    } else {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK smaller than frame table expected (%I64u < %I64d) - video file write may have been interupted - correcting...\n"),
                ULONGLONG{list->rc_ui64Size}, static_cast<LONGLONG>(expected));
    }
    list->rc_ui64Size = expected;
    const auto at = static_cast<LONGLONG>(list->rc_ui64Pos);
    if (FileSeek64(file, at, FILE_BEGIN) != at) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to seek to frames list chunk\n"));
    } else {
      DWORD written = 0;
      if (!WriteFile(file, list, static_cast<DWORD>(R64_LIST_HEADER_SIZE), &written, nullptr) ||
          written != R64_LIST_HEADER_SIZE) {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to write corrected frames list chunk\n"));
      }
    }
  }

  const auto tablesAt = static_cast<LONGLONG>(lastEnd);
  if (tablesAt < 0 || FileSeek64(file, tablesAt, FILE_BEGIN) != tablesAt) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to seek to end of last frame\n"));
    return E_FAIL;
  }
  const HRESULT result = Write(file, flags, nullptr);
  if (FAILED(result)) return result;
  if (!SetEndOfFile(file)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING  SetEndOfFile FAILED\n"));
  }
  if (!R64CloseList(file, root)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR FAILED to update RIFF chunk size to include frame table\n"));
  }
  return result;
}
