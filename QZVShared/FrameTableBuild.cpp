// CQZVFrameTable::Build: rebuilding the table of an interrupted capture by scanning its chunks
// (its repair, which writes the table back, is FrameTableRepair.cpp).
//
// The scan walks the children of the frames list, past its recorded end, to the end of the file,
// with the chunk layer's walk rules: a chunk needs its 24 header bytes inside the file, a chunk
// whose end lies beyond the end of the file ends the walk as a torn chunk, and a walk only moves
// forward. It reads each header with one positioned read of 32 bytes (the header and, for an
// audio frame, its 16-byte audio frame header) and seeks over the frame data without a call;
// behind small chunks the read takes a few KiB more, so that runs of small chunks share a read.
//
// Where the data ends: a chunk header of zeros with nothing but zeros behind it to the end of the
// file is the end of the data (what a file system that kept a file's size but lost its last
// pages leaves, or a capture that extended its file and died), not an overwrite; and the last
// video frame the scan keeps counts as whole only when its picture ends with the JPEG end marker
// (both fields of a field-coded frame), after the data mask is removed.
#include <cstring>
#include <string>

#include "QZVShared/FileBlocks.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/FrameTableAppend.h"
#include "QZVShared/Riff64.h"
#include "QZVShared/SharedLog.h"
#include "platform/faultinjection.h"
#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzRound.h"
#include "QzOSAL/QzString.h"
#include "host/HostDefaults.h"
#include "platform/boundary.h"
#include "qzv/host.h"

using QzvShared::CFileWindow;
using QzvShared::CFrameTableAppender;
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
  return qzvformat::IsTableChunk(c.rc_achID, c.rc_achType);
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

// Null for a rebuild that ended early; E_OUTOFMEMORY (with its line) in *result when the chunk
// layer could not allocate a record.
CQZVFrameTable* OutOfMemoryIfSo(HRESULT& result) noexcept {
  if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR out of memory - unable to build frame table.\n"));
    result = E_OUTOFMEMORY;
  }
  return nullptr;
}

// What the check of the last picture needs from the records in front of the frames list, taken
// as the reader takes them: the data mask of the last "QZRVPI64", and whether the video header
// ("QZJVH264", else "QZJVHD64"; the last of each) marks the frames field-coded.
struct PictureFacts {
  ULONG mask = 0;
  bool fieldCoded = false;
};

constexpr std::size_t kFlagsAt = 64;
constexpr ULONG kFieldFlags = 0x8 | 0x10;
constexpr std::size_t kMaskAt = 16;

PictureFacts ReadPictureFacts(HANDLE file, const R64ChunkInfo& root) noexcept {
  PictureFacts facts;
  bool fullHeader = false;
  R64ChunkInfo cursor{};
  while (R64NextChunk(file, &cursor, &root)) {
    if (R64IsList(cursor.rc_achID) && IdIs(cursor.rc_achType, R64TYPE_QZJVFL64)) break;
    const bool full = IdIs(cursor.rc_achID, R64ID_QZJVH264), shortForm = IdIs(cursor.rc_achID, R64ID_QZJVHD64);
    const bool mask = IdIs(cursor.rc_achID, R64ID_QZRVPI64);
    if (full || (shortForm && !fullHeader) || mask) {
      BYTE record[kFlagsAt + 4] = {};
      const std::size_t want = mask ? kMaskAt + 4 : sizeof record;
      const DWORD n = static_cast<DWORD>(cursor.rc_ui64Size < want ? cursor.rc_ui64Size : want);
      DWORD got = 0;
      if (n && (!QzReadFileAt(file, cursor.rc_ui64Pos + R64_CHUNK_HEADER_SIZE, record, n, &got) || got != n)) break;
      ULONG value;
      std::memcpy(&value, record + (mask ? kMaskAt : kFlagsAt), sizeof value);
      if (mask) {
        facts.mask = value;
      } else {
        facts.fieldCoded = (value & kFieldFlags) != 0;
        fullHeader = fullHeader || full;
      }
    }
    if (!R64SkipChunk(file, &cursor)) break;
  }
  return facts;
}

// Bytes [offset, offset + n) of a frame chunk's payload with the data mask removed (it covers the
// whole 32-bit words of the payload size, taken as a signed 32-bit value, as the reader does).
bool ReadPayload(HANDLE file, const VFTE& frame, ULONG mask, ULONGLONG offset, BYTE* out, DWORD n) noexcept {
  DWORD got = 0;
  if (!QzReadFileAt(file, frame.ui64Pos + R64_CHUNK_HEADER_SIZE + offset, out, n, &got) || got != n) return false;
  const auto words = static_cast<LONG>(frame.sztSize - static_cast<ULONG>(R64_CHUNK_HEADER_SIZE)) / 4;
  const ULONGLONG masked = words > 0 ? static_cast<ULONGLONG>(words) * 4 : 0;
  for (DWORD i = 0; mask && i < n && offset + i < masked; ++i) out[i] ^= static_cast<BYTE>(mask >> (8 * ((offset + i) % 4)));
  return true;
}

enum class PictureEnd { Whole, Cut, Unread };

// Whether the picture of a video frame ends with the JPEG end marker (FF D9): the last two payload
// bytes, or for a field-coded frame ("FLDA", size, picture, "FLDB", size, picture) the last two of
// each field. Unread when the bytes cannot be read (the frame is then kept).
PictureEnd CheckPictureEnd(HANDLE file, const VFTE& frame, const PictureFacts& facts) noexcept {
  const ULONGLONG payload = frame.sztSize - R64_CHUNK_HEADER_SIZE;
  auto endsAt = [&](ULONGLONG end) -> PictureEnd {
    BYTE eoi[2];
    if (!ReadPayload(file, frame, facts.mask, end - 2, eoi, 2)) return PictureEnd::Unread;
    return eoi[0] == 0xFF && eoi[1] == 0xD9 ? PictureEnd::Whole : PictureEnd::Cut;
  };
  if (!facts.fieldCoded) return payload < 2 ? PictureEnd::Cut : endsAt(payload);
  BYTE tag[8];
  if (payload < 16) return PictureEnd::Cut;
  if (!ReadPayload(file, frame, facts.mask, 0, tag, sizeof tag)) return PictureEnd::Unread;
  ULONG sizeA, sizeB;
  std::memcpy(&sizeA, tag + 4, 4);
  if (std::memcmp(tag, "FLDA", 4) != 0 || sizeA < 2 || sizeA > payload - 16) return PictureEnd::Cut;
  if (const PictureEnd a = endsAt(8ull + sizeA); a != PictureEnd::Whole) return a;
  if (!ReadPayload(file, frame, facts.mask, 8ull + sizeA, tag, sizeof tag)) return PictureEnd::Unread;
  std::memcpy(&sizeB, tag + 4, 4);
  if (std::memcmp(tag, "FLDB", 4) != 0 || sizeB < 2 || sizeB > payload - 16 - sizeA) return PictureEnd::Cut;
  return endsAt(16ull + sizeA + sizeB);
}

// The frames list of the file, its size and the root's unbounded (a capture that was cut off
// never wrote them); null, with the chunk layer's last error, when there is none.
R64RecordPtr<R64ChunkInfo> OpenFramesList(HANDLE file, PictureFacts& facts) noexcept {
  const R64RecordPtr<R64ChunkInfo> root(R64OpenRiff(file, R64TYPE_QZJVID64));
  if (!root) return nullptr;
  R64SetUnboundedSize(root.get());
  facts = ReadPictureFacts(file, *root);
  R64RecordPtr<R64ChunkInfo> list(R64FindList64(file, root.get(), R64TYPE_QZJVFL64));
  if (!list) return nullptr;
  if (list->rc_ui64Size == 0) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO frame list chunk size zero - frame list chunk was not closed correctly.\n"));
  }
  R64SetUnboundedSize(list.get());
  return list;
}

// Printable characters of a chunk ID, '.' for the others.
void PrintableId(const char* id, WCHAR (&out)[9]) noexcept {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    out[i] = (c >= 0x20 && c < 0x7F) ? static_cast<WCHAR>(c) : WCHAR('.');
  }
  out[8] = 0;
}

// The rebuild's walk over the children of the frames list, from its first child to the end of
// the file: every frame chunk is appended to the table, frame tables are passed over, and the
// first chunk of any other kind, a torn chunk or an entry that cannot be had ends it.
class CFramesListScan {
 public:
  CFramesListScan(HANDLE file, LONGLONG fileSize, const R64ChunkInfo& list, CQZVFrameTable& table,
                  IHostProgress* progress, const PictureFacts& facts) noexcept
      : m_file(file),
        m_facts(facts),
        m_window(file, fileSize > 0 ? static_cast<ULONGLONG>(fileSize) : 0, kScanWindow),
        m_fileSize(fileSize),
        m_listEnd(ChunkEnd(list)),
        m_pos(SaturatingAdd(list.rc_ui64Pos, R64_LIST_HEADER_SIZE)),
        m_table(table),
        m_appender(table),
        m_progress(progress) {}

  // Walks to the end; the table then holds the frames found, the last one dropped when it is
  // torn or overwritten.
  void Run() noexcept {
    // A frame whose entry cannot be had ends the rebuild: a table without it would shift every
    // frame behind it.
    m_outOfMemory = !m_window.Usable();
    if (m_outOfMemory) QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR out of memory - unable to build frame table.\n"));
    while (m_fileSize > 0 && !m_outOfMemory && ScanChunk()) {
    }
    m_appender.Finish();
    // Also behind an overwritten frame: the one in front of it is the last one the repair keeps.
    if (!m_outOfMemory) DropUnfinishedPictures();
  }

  ScanOutcome Outcome() const noexcept { return m_outcome; }
  bool OutOfMemory() const noexcept { return m_outOfMemory; }

 private:
  // One child: its header, what it holds, and the step to the next one. False when the walk ends
  // at it.
  bool ScanChunk() noexcept {
    // R64NextChunk: the header needs 24 readable bytes.
    BYTE header[kHeaderRead];
    const LONGLONG got = m_window.Read(m_pos, header, sizeof header, m_readAhead);
    if (got < static_cast<LONGLONG>(R64_LIST_HEADER_SIZE)) return false;
    std::memcpy(&m_cursor, header, R64_LIST_HEADER_SIZE);
    m_cursor.rc_ui64Pos = m_pos;
    if (!R64IsList(m_cursor.rc_achID)) std::memset(m_cursor.rc_achType, 0, sizeof m_cursor.rc_achType);
    if (!TakeChunk(header, got)) return false;
    ReportProgress();
    m_previous = m_cursor;
    return StepOver();
  }

  // Appends a frame chunk, passes over a frame table; anything else ends the walk.
  bool TakeChunk(const BYTE* header, LONGLONG got) noexcept {
    const bool video = IdIs(m_cursor.rc_achID, R64ID_QZJVVF64);
    const bool audio = IdIs(m_cursor.rc_achID, R64ID_QZJVAF64);
    // An entry holds a frame's whole size in 32 bits, below the invalid marker: a frame chunk
    // claiming more can be none the reader could use, and its size must not wrap.
    if ((video || audio) && m_cursor.rc_ui64Size >= QZV_INVALID32 - R64_CHUNK_HEADER_SIZE) {
      m_outcome = ScanOutcome::CorruptChunk;
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO frame chunk at %I64u too large for the frame table (Chunk Size = %I64u). Truncating file to %I64d video frames and %I64d audio frames.\n"),
                m_pos, ULONGLONG{m_cursor.rc_ui64Size}, static_cast<LONGLONG>(m_table.ft_nVideoFrames),
                static_cast<LONGLONG>(m_table.ft_nAudioFrames));
      return false;
    }
    if (video) return TakeVideoFrame();
    if (audio) return TakeAudioFrame(header, got);
    if (IsFrameTableChunk(m_cursor)) return true;
    if (ZerosToTheEnd(header)) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO only zeros from %I64u to the end of the file - taken as the end of the data.\n"),
                m_pos);
      return false;
    }
    DropOverwrittenFrame();
    return false;
  }

  // A chunk header of zeros with only zeros behind it to the end of the file.
  bool ZerosToTheEnd(const BYTE* header) noexcept {
    for (std::size_t i = 0; i < R64_LIST_HEADER_SIZE; ++i) {
      if (header[i]) return false;
    }
    const ULONGLONG end = static_cast<ULONGLONG>(m_fileSize);
    for (ULONGLONG pos = m_pos + R64_LIST_HEADER_SIZE; pos < end;) {
      const std::size_t want = end - pos < kScanWindow ? static_cast<std::size_t>(end - pos) : kScanWindow;
      std::size_t got = 0;
      const BYTE* bytes = m_window.Peek(pos, want, kScanWindow, &got);
      if (!bytes || got == 0) return false;
      if (got > want) got = want;
      for (std::size_t i = 0; i < got; ++i) {
        if (bytes[i]) return false;
      }
      pos += got;
    }
    return true;
  }

  // The last video frame in front of the end of the data counts as whole only when its picture
  // ends: a capture that died may have left zeros (or nothing it wrote) inside it. The one in
  // front of it is then the last, and is held to the same rule, so that a rebuild of the
  // repaired file (cut behind the frames kept) keeps the same frames.
  void DropUnfinishedPictures() noexcept {
    for (ULONGLONG nv = m_table.ft_pvfte ? m_table.ft_nVideoFrames : 0; nv > 0; --nv) {
      if (CheckPictureEnd(m_file, m_table.ft_pvfte[nv - 1], m_facts) != PictureEnd::Cut) return;
      m_outcome = ScanOutcome::FileEnds;
      const auto last = static_cast<LONGLONG>(nv) - 1;
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO picture of video frame %I64d does not end (no JPEG end marker) - the frame was not written whole. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                last, last, static_cast<LONGLONG>(m_table.ft_nAudioFrames));
      m_table.RemoveVideoFrames(nv - 1, 1);
    }
  }

  bool TakeVideoFrame() noexcept {
    if (m_appender.AppendVideo(m_pos, static_cast<ULONG>(m_cursor.rc_ui64Size + R64_CHUNK_HEADER_SIZE))) return true;
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR out of memory for the entry of video frame %I64d at %I64u.\n"),
              static_cast<LONGLONG>(m_table.ft_nVideoFrames), m_pos);
    m_outOfMemory = true;
    return false;
  }

  // An audio frame's entry takes its first sample and length from the audio frame header behind
  // the chunk header.
  bool TakeAudioFrame(const BYTE* header, LONGLONG got) noexcept {
    const std::size_t want = m_cursor.rc_ui64Size < 16 ? static_cast<std::size_t>(m_cursor.rc_ui64Size) : 16;
    if (got - static_cast<LONGLONG>(R64_CHUNK_HEADER_SIZE) < static_cast<LONGLONG>(want)) {
      m_outcome = ScanOutcome::FileEnds;
      const auto na = static_cast<LONGLONG>(m_table.ft_nAudioFrames);
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO file ends in audio frame %I64d. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                na, static_cast<LONGLONG>(m_table.ft_nVideoFrames), na);
      return false;
    }
    BYTE audioHeader[16] = {};
    std::memcpy(audioHeader, header + R64_CHUNK_HEADER_SIZE, want);
    ULONGLONG startSample;
    ULONG lengthSamples;
    std::memcpy(&startSample, audioHeader + 4, 8);
    std::memcpy(&lengthSamples, audioHeader + 12, 4);
    if (m_appender.AppendAudio(m_pos, static_cast<ULONG>(m_cursor.rc_ui64Size + R64_CHUNK_HEADER_SIZE), startSample,
                               lengthSamples)) {
      return true;
    }
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR out of memory for the entry of audio frame %I64d at %I64u.\n"),
              static_cast<LONGLONG>(m_table.ft_nAudioFrames), m_pos);
    m_outOfMemory = true;
    return false;
  }

  // A corrupt chunk behind a frame is taken to have overwritten that frame's end: it goes.
  void DropOverwrittenFrame() noexcept {
    m_outcome = ScanOutcome::CorruptChunk;
    WCHAR id[9];
    PrintableId(m_cursor.rc_achID, id);
    const auto nv = static_cast<LONGLONG>(m_table.ft_nVideoFrames);
    const auto na = static_cast<LONGLONG>(m_table.ft_nAudioFrames);
    if (IdIs(m_previous.rc_achID, R64ID_QZJVVF64)) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO End of video frame %I64d has been overwritten - at least we assume it has been because following QZRIFF64 chunk is corrupt (Chunk ID = %.8s, Chunk Size = %I64u). Truncating file to %I64d video frames and %I64d audio frames.\n"),
                nv - 1, static_cast<const WCHAR*>(id), ULONGLONG{m_cursor.rc_ui64Size}, nv - 1, na);
      m_table.RemoveVideoFrames(m_table.ft_nVideoFrames - 1, 1);
    } else if (IdIs(m_previous.rc_achID, R64ID_QZJVAF64)) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO End of audio frame %I64d has been overwritten - at least we assume it has been because following QZRIFF64 chunk is corrupt (Chunk ID = %.8s, Chunk Size = %I64u). Truncating file to %I64d video frames and %I64d audio frames.\n"),
                na - 1, static_cast<const WCHAR*>(id), ULONGLONG{m_cursor.rc_ui64Size}, nv, na - 1);
      m_table.RemoveAudioFrames(m_table.ft_nAudioFrames - 1, 1);
    }
  }

  void ReportProgress() noexcept {
    if (!m_progress) return;
    const LONG p = RoundToInt(static_cast<double>(m_pos) * 1000.0 / static_cast<double>(m_fileSize), 0.5);
    if (p != m_lastProgress) {
      m_progress->SetProgress(p);
      m_lastProgress = p;
    }
  }

  // R64SkipChunk (the chunk must end within the file), then R64NextChunk (the next sibling
  // starts where this chunk ends, inside the unbounded list). False when the walk ends here.
  bool StepOver() noexcept {
    const ULONGLONG end = ChunkEnd(m_cursor);
    if (end > static_cast<ULONGLONG>(m_fileSize)) {
      DropTornFrame();
      return false;
    }
    if (end >= m_listEnd) return false;
    m_readAhead = (end - m_pos) <= kSmallChunk ? kSmallChunkReadAhead : kHeaderRead;
    m_pos = end;
    return true;
  }

  // A frame chunk that runs past the end of the file goes.
  void DropTornFrame() noexcept {
    m_outcome = ScanOutcome::FileEnds;
    const auto nv = static_cast<LONGLONG>(m_table.ft_nVideoFrames);
    const auto na = static_cast<LONGLONG>(m_table.ft_nAudioFrames);
    if (IdIs(m_cursor.rc_achID, R64ID_QZJVVF64)) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO file ends in video frame %I64d. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                nv - 1, nv - 1, na);
      m_table.RemoveVideoFrames(m_table.ft_nVideoFrames - 1, 1);
    } else if (IdIs(m_cursor.rc_achID, R64ID_QZJVAF64)) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO file ends in audio frame %I64d. Truncating file to %I64d video frames and %I64d audio frames.\n"),
                na - 1, nv, na - 1);
      m_table.RemoveAudioFrames(m_table.ft_nAudioFrames - 1, 1);
    }
  }

  HANDLE m_file;
  const PictureFacts m_facts;
  CFileWindow m_window;
  const LONGLONG m_fileSize;
  const ULONGLONG m_listEnd;
  ULONGLONG m_pos;
  std::size_t m_readAhead = kHeaderRead;
  CQZVFrameTable& m_table;
  CFrameTableAppender m_appender;
  IHostProgress* const m_progress;
  LONG m_lastProgress = 0;
  R64ChunkInfo m_cursor{};
  R64ChunkInfo m_previous{};  // all zero: no previous chunk
  ScanOutcome m_outcome = ScanOutcome::Clean;
  bool m_outOfMemory = false;
};

}  // namespace

CQZVFrameTable* CQZVFrameTable::Build(HANDLE file, IHostProgress* progress, HRESULT* pResult) noexcept {
  HRESULT unused;
  HRESULT& result = pResult ? *pResult : unused;
  result = E_FAIL;
  SetLastError(ERROR_SUCCESS);
  PictureFacts facts;
  const R64RecordPtr<R64ChunkInfo> list = OpenFramesList(file, facts);
  if (!list) return OutOfMemoryIfSo(result);
  CQZVFrameTablePtr table(CreateEmpty());
  if (!table) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return OutOfMemoryIfSo(result);
  }
  const LONGLONG fileSize = FileSize64(file);
  if (progress) {
    const std::string caption = ProgressCaption();
    progress->BeginProgress(caption.c_str(), 0, 1000);
  }
  CFramesListScan scan(file, fileSize, *list, *table, progress, facts);
  scan.Run();
  if (progress) progress->EndProgress();

  if (!scan.OutOfMemory() && table->ft_nVideoFrames > 0 && SUCCEEDED(table->Check())) {
    if (scan.Outcome() == ScanOutcome::Clean) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO no corrupt or incomplete audio or video frames found.\n"));
    }
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  INFO found %I64d video frames and %I64d audio frames in file.\n"),
              static_cast<LONGLONG>(table->ft_nVideoFrames), static_cast<LONGLONG>(table->ft_nAudioFrames));
    result = S_OK;
    return table.release();
  }
  table.reset();
  QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR unable to build frame table.\n"));
  if (scan.OutOfMemory()) result = E_OUTOFMEMORY;
  return nullptr;
}
