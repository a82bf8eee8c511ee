// CQZVFrameTable::Build and CQZVFrameTable::AppendFrameTableToFile: rebuilding the table of an
// interrupted capture by scanning its chunks, and writing it back into the file.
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
    if (!m_outOfMemory && m_outcome != ScanOutcome::CorruptChunk) DropUnfinishedPictures();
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


// ---- repair ---------------------------------------------------------------------------------
//
// The repair changes the file in an order that leaves, after any one of its calls, after a kill
// between two of them, and after a power cut (which may lose any write since the last flush,
// land such writes out of order or torn at sectors, or leave zeros where the file grew), a file
// whose next open rebuilds the same frames or reads them from a table that agrees with
// everything else:
//
//   1. cut the file at the end of the last whole frame (torn bytes and old tables go) and flush:
//      no later state holds the torn chunk's header again;
//   2. write the first table's 16-byte chunk header there alone and flush: until it is on disk
//      the file holds fewer than 24 bytes behind the last frame (no chunk header at all);
//   3. write both table forms (the first header again, unchanged) and flush: whatever part of
//      them a power cut keeps, the scan meets a frame table chunk behind the last frame and drops
//      nothing for what follows it;
//   4. correct the frames list size and the root size, and flush;
//   5. write the counts and largest sizes of the "QZJVHD64" record, and flush;
//   6. last, those of the "QZJVH264" record, which the reader takes its counts from (counts of
//      0 there make the next open rebuild), flush, and only then report success. Each record is
//      on disk before the next one is written, so no power cut leaves the full record with the
//      table's counts while the sizes or the short record disagree (a check of the header counts
//      alone would call that file intact).
//
// Until step 6 is through, the header counts are those of the interrupted capture (0), or a
// stored table disagrees with the header, sizes or frames, and the next open rebuilds. Every
// write, cut and flush is checked; the first failure ends the repair with its error and one
// ERROR line (which also reaches the host, at level 5).

namespace {

// Fields of the video header record that the repair refreshes, as the reader refreshes them.
constexpr std::size_t kHeaderRecordMax = 112;
constexpr std::size_t kNumVideoAt = 16;
constexpr std::size_t kMaxVideoAt = 68;
constexpr std::size_t kNumAudioAt = 72;
constexpr std::size_t kMaxAudioAt = 80;
constexpr std::size_t kVersionAt = 4;

struct HeaderCounts {
  ULONGLONG nVideo;
  ULONG maxVideo;
  ULONGLONG nAudio;
  ULONG maxAudio;
};

// A video header record chunk: where its data lies and how many bytes of the record it holds.
struct HeaderRecordChunk {
  ULONGLONG dataPos = 0;
  std::size_t bytes = 0;
  bool found = false;
};

// The first "QZJVH264" and "QZJVHD64" chunks among the root's children in front of the frames
// list (headerRecords[0] the full form, [1] the short form).
void FindHeaderRecords(HANDLE file, const R64ChunkInfo* root, HeaderRecordChunk headerRecords[2]) noexcept {
  R64ChunkInfo cursor{};
  while (R64NextChunk(file, &cursor, root)) {
    if (R64IsList(cursor.rc_achID) && IdIs(cursor.rc_achType, R64TYPE_QZJVFL64)) break;
    const int which = IdIs(cursor.rc_achID, R64ID_QZJVH264) ? 0 : IdIs(cursor.rc_achID, R64ID_QZJVHD64) ? 1 : -1;
    if (which >= 0 && !headerRecords[which].found) {
      HeaderRecordChunk& r = headerRecords[which];
      r.found = true;
      r.dataPos = cursor.rc_ui64Pos + R64_CHUNK_HEADER_SIZE;
      r.bytes = cursor.rc_ui64Size < kHeaderRecordMax ? static_cast<std::size_t>(cursor.rc_ui64Size) : kHeaderRecordMax;
      if (headerRecords[0].found && headerRecords[1].found) break;
    }
  }
}

bool ReadRecordBytes(HANDLE file, const HeaderRecordChunk& r, BYTE* out) noexcept {
  DWORD got = 0;
  return QzReadFileAt(file, r.dataPos, out, static_cast<DWORD>(r.bytes), &got) && got == r.bytes;
}

template <class T>
void PutField(BYTE* record, std::size_t bytes, std::size_t at, T value) noexcept {
  if (at + sizeof(T) <= bytes) std::memcpy(record + at, &value, sizeof(T));
}

template <class T>
bool FieldIs(const BYTE* record, std::size_t bytes, std::size_t at, T value) noexcept {
  if (at + sizeof(T) > bytes) return true;
  T stored;
  std::memcpy(&stored, record + at, sizeof(T));
  return stored == value;
}

// A largest size the record keeps bounds the table's when it is at least as large; 0 is one the
// writer did not record (the reader takes it from the table).
template <class T>
bool FieldBounds(const BYTE* record, std::size_t bytes, std::size_t at, T value) noexcept {
  if (at + sizeof(T) > bytes) return true;
  T stored;
  std::memcpy(&stored, record + at, sizeof(T));
  return stored == 0 || stored >= value;
}

HeaderCounts CountsOf(const CQZVFrameTable& table) noexcept {
  return HeaderCounts{table.ft_nVideoFrames, table.MaxVideoFrameSize(), table.ft_nAudioFrames,
                      table.MaxAudioFrameSize()};
}

// The end of the last whole frame of the table (0 when its last video entry has none): behind
// the last usable video frame, or behind the last audio frame when that lies further on.
ULONGLONG EndOfLastFrame(const CQZVFrameTable& table) noexcept {
  const ULONGLONG nVideo = table.ft_pvfte ? table.ft_nVideoFrames : 0;
  const ULONGLONG nAudio = table.ft_pafte ? table.ft_nAudioFrames : 0;
  if (nVideo == 0) return 0;
  const VFTE& v = table.VideoFrameTableEntry(static_cast<LONGLONG>(nVideo) - 1);
  if (v.ui64Pos == QZV_INVALID64 || v.ui64Pos == 0 || v.sztSize == QZV_INVALID32 || v.sztSize == 0) return 0;
  ULONGLONG lastEnd = SaturatingAdd(v.ui64Pos, v.sztSize);
  if (nAudio) {
    const AFTE& a = table.ft_pafte[nAudio - 1];
    if (a.ui64Pos != QZV_INVALID64 && a.ui64Pos != 0 && a.sztSize != QZV_INVALID32 && a.sztSize != 0) {
      const ULONGLONG audioEnd = SaturatingAdd(a.ui64Pos, a.sztSize);
      if (audioEnd > lastEnd) lastEnd = audioEnd;
    }
  }
  return lastEnd;
}

// One ERROR line for the step that failed, through the trace and at level 5 (so that it reaches
// the host); the result for the error.
HRESULT RepairFailed(const WCHAR* step, DWORD error, LONG line) noexcept {
  const WCHAR* format = TEXT("%s(%ld) CQZVFrameTable::Repair:  ERROR %s failed - GetLastError() = %u. The file is left for the next open to rebuild.\n");
  LogTrace(format, QZV_SHARED_SOURCE, line, step, error);
  LogLevel(5, format, QZV_SHARED_SOURCE, line, step, error);
  if (error == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

#define QZV_REPAIR_FAILED(step) RepairFailed(TEXT(step), GetLastError(), static_cast<LONG>(__LINE__))

// The root's recorded size against the end of the last whole frame (a warning where they
// differ); the root is then walked to the end of the file.
void NoteRootSize(R64ChunkInfo& root, ULONGLONG lastEnd) noexcept {
  const ULONGLONG rootEnd = SaturatingAdd(SaturatingAdd(root.rc_ui64Pos, R64_LIST_HEADER_SIZE), root.rc_ui64Size);
  if (root.rc_ui64Size == 0) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk is empty\n"));
  } else if (lastEnd > rootEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk does not contain all frames (EndOfRiffChunk = %I64u, EndOfLastFrame = %I64d, RiffChunkSize = %I64u)\n"),
              rootEnd, static_cast<LONGLONG>(lastEnd), ULONGLONG{root.rc_ui64Size});
  } else if (lastEnd < rootEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk ends beyond last frame (EndOfRiffChunk = %I64u, EndOfLastFrame = %I64d, RiffChunkSize = %I64u)\n"),
              rootEnd, static_cast<LONGLONG>(lastEnd), ULONGLONG{root.rc_ui64Size});
  }
  R64SetUnboundedSize(&root);
}

// Step 1 of a repair: the file ends with the last whole frame (the flush follows).
HRESULT CutTornEnd(HANDLE file, ULONGLONG lastEnd) noexcept {
  const auto tablesAt = static_cast<LONGLONG>(lastEnd);
  if (tablesAt < 0 || FileSeek64(file, tablesAt, FILE_BEGIN) != tablesAt) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to seek to end of last frame\n"));
    return E_FAIL;
  }
  if (!SetEndOfFile(file)) {
    const DWORD error = GetLastError();
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING  SetEndOfFile FAILED\n"));
    SetLastError(error);
    return QZV_REPAIR_FAILED("cutting the file behind the last whole frame");
  }
  return S_OK;
}

// Step 2: the position table's chunk header as the table writer begins it (its ID, size 0).
HRESULT WriteFirstTableHeader(HANDLE file, ULONGLONG lastEnd, ULONG flags) noexcept {
  BYTE header[R64_CHUNK_HEADER_SIZE] = {};
  const qzvformat::TableFormRule& first = qzvformat::kTableForms[0];
  const bool alternative = (flags & QZV_FT_WRITE_ALTERNATIVE_ID) && first.alternative != qzvformat::Chunk::None;
  std::memcpy(header, qzvformat::Rule(alternative ? first.alternative : first.chunk).id.data(), 8);
  DWORD written = 0;
  if (!QzWriteFileAt(file, lastEnd, header, sizeof header, &written) || written != sizeof header) {
    return QZV_REPAIR_FAILED("writing the frame table");
  }
  return S_OK;
}

// Step 4, the frames list: its size becomes that of its frames when it says otherwise.
HRESULT CorrectFramesListSize(HANDLE file, R64ChunkInfo& list, ULONGLONG firstChild, ULONGLONG lastEnd) noexcept {
  const ULONGLONG listEnd = SaturatingAdd(firstChild, list.rc_ui64Size);
  const ULONGLONG expected = lastEnd - firstChild;
  if (lastEnd == listEnd) return S_OK;
  if (lastEnd < listEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK larger than frame table expected (%I64u > %I64d) - video file corrupted in middle - truncating...\n"),
              ULONGLONG{list.rc_ui64Size}, static_cast<LONGLONG>(expected));
  } else {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK smaller than frame table expected (%I64u < %I64d) - video file write may have been interupted - correcting...\n"),
              ULONGLONG{list.rc_ui64Size}, static_cast<LONGLONG>(expected));
  }
  list.rc_ui64Size = expected;
  DWORD written = 0;
  if (!QzWriteFileAt(file, list.rc_ui64Pos, &list, static_cast<DWORD>(R64_LIST_HEADER_SIZE), &written) ||
      written != R64_LIST_HEADER_SIZE) {
    const DWORD error = GetLastError();
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to write corrected frames list chunk\n"));
    SetLastError(error);
    return QZV_REPAIR_FAILED("writing the frames list size");
  }
  return S_OK;
}

// Steps 5 and 6, the header records: each record found gets the table's counts, "QZJVHD64" first
// and on disk before "QZJVH264" is written (the reader takes its counts from the full record,
// so it must never hold them while the short one does not); the flush of the full record is the
// caller's.
HRESULT WriteHeaderCounts(HANDLE file, const HeaderRecordChunk headerRecords[2], const HeaderCounts& counts) noexcept {
  for (int which : {1, 0}) {
    const HeaderRecordChunk& r = headerRecords[which];
    if (!r.found || r.bytes <= kNumVideoAt) continue;
    BYTE record[kHeaderRecordMax];
    if (!ReadRecordBytes(file, r, record)) {
      return which ? QZV_REPAIR_FAILED("reading the QZJVHD64 header record")
                   : QZV_REPAIR_FAILED("reading the QZJVH264 header record");
    }
    PutField(record, r.bytes, kNumVideoAt, counts.nVideo);
    PutField(record, r.bytes, kMaxVideoAt, counts.maxVideo);
    PutField(record, r.bytes, kNumAudioAt, counts.nAudio);
    PutField(record, r.bytes, kMaxAudioAt, counts.maxAudio);
    const std::size_t end = r.bytes < kMaxAudioAt + 4 ? r.bytes : kMaxAudioAt + 4;
    const auto n = static_cast<DWORD>(end - kNumVideoAt);
    DWORD written = 0;
    if (!QzWriteFileAt(file, r.dataPos + kNumVideoAt, record + kNumVideoAt, n, &written) || written != n) {
      return which ? QZV_REPAIR_FAILED("writing the counts of the QZJVHD64 header record")
                   : QZV_REPAIR_FAILED("writing the counts of the QZJVH264 header record");
    }
    if (which == 1 && !FlushFileBuffers(file)) {
      return QZV_REPAIR_FAILED("flushing the counts of the QZJVHD64 header record to disk");
    }
  }
  return S_OK;
}

}  // namespace

HRESULT CQZVFrameTable::AppendFrameTableToFile(HANDLE file, ULONG flags) const noexcept {
  const ULONGLONG nVideo = ft_pvfte ? ft_nVideoFrames : 0;
  const ULONGLONG nAudio = ft_pafte ? ft_nAudioFrames : 0;
  if (nVideo == 0 && nAudio == 0) return E_FAIL;
  const ULONGLONG lastEnd = EndOfLastFrame(*this);
  if (lastEnd == 0) return E_FAIL;

  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> root(R64OpenRiff(file, R64TYPE_QZJVID64));
  if (!root) return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? QZV_REPAIR_FAILED("reading the root chunk") : E_FAIL;
  NoteRootSize(*root, lastEnd);

  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> list(R64FindList64(file, root.get(), R64TYPE_QZJVFL64));
  if (!list) return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? QZV_REPAIR_FAILED("finding the frames list") : E_FAIL;
  const ULONGLONG firstChild = SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE);
  if (lastEnd <= firstChild) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR FRAMES LIST CHUNK starts beyond the end of last frame\n"));
    return E_FAIL;
  }
  HeaderRecordChunk headerRecords[2];
  FindHeaderRecords(file, root.get(), headerRecords);

  // 1. The torn end goes, on disk.
  if (const HRESULT hr = CutTornEnd(file, lastEnd); FAILED(hr)) return hr;
  if (!FlushFileBuffers(file)) return QZV_REPAIR_FAILED("flushing the cut to disk");

  // 2. The first table's header, on disk.
  if (const HRESULT hr = WriteFirstTableHeader(file, lastEnd, flags); FAILED(hr)) return hr;
  if (!FlushFileBuffers(file)) return QZV_REPAIR_FAILED("flushing the first frame table header to disk");

  // 3. The tables, on disk.
  SetLastError(ERROR_SUCCESS);
  if (FileSeek64(file, static_cast<LONGLONG>(lastEnd), FILE_BEGIN) != static_cast<LONGLONG>(lastEnd) ||
      FAILED(Write(file, flags, nullptr))) {
    return QZV_REPAIR_FAILED("writing the frame table");
  }
  const LONGLONG tablesEnd = FileSeek64(file, 0, FILE_CURRENT);
  if (tablesEnd < 0) return QZV_REPAIR_FAILED("writing the frame table");
  if (!FlushFileBuffers(file)) return QZV_REPAIR_FAILED("flushing the frame table to disk");

  // 4. The sizes, on disk.
  if (const HRESULT hr = CorrectFramesListSize(file, *list, firstChild, lastEnd); FAILED(hr)) return hr;
  if (FileSeek64(file, tablesEnd, FILE_BEGIN) != tablesEnd || !R64CloseList(file, root.get())) {
    const DWORD error = GetLastError();
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR FAILED to update RIFF chunk size to include frame table\n"));
    SetLastError(error);
    return QZV_REPAIR_FAILED("writing the root size");
  }
  if (!FlushFileBuffers(file)) return QZV_REPAIR_FAILED("flushing the corrected sizes to disk");

  // 5. and 6. The counts, the full record last, on disk; then success.
  if (const HRESULT hr = WriteHeaderCounts(file, headerRecords, CountsOf(*this)); FAILED(hr)) return hr;
  if (!FlushFileBuffers(file)) return QZV_REPAIR_FAILED("flushing the corrected sizes and counts to disk");
  return S_OK;
}

HRESULT CQZVFrameTable::CheckAgainstFile(HANDLE file) const noexcept {
  // The root runs to the end of the file, the frames list ends with the last whole frame, and
  // every header record holds the table's counts (and, from version 2 on, largest sizes no
  // smaller than the table's).
  const LONGLONG fileSize = FileSize64(file);
  const ULONGLONG lastEnd = EndOfLastFrame(*this);
  // A record that cannot be made for want of memory says nothing of the file.
  const auto missing = [] { return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : E_FAIL; };
  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> root(fileSize > 0 && lastEnd ? R64OpenRiff(file, R64TYPE_QZJVID64) : nullptr);
  if (!root) return missing();
  const ULONGLONG rootEnd = SaturatingAdd(SaturatingAdd(root->rc_ui64Pos, R64_LIST_HEADER_SIZE), root->rc_ui64Size);
  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> list(R64FindList64(file, root.get(), R64TYPE_QZJVFL64));
  if (!list) return missing();
  const ULONGLONG listEnd = SaturatingAdd(SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE), list->rc_ui64Size);
  bool agrees = rootEnd == static_cast<ULONGLONG>(fileSize) && listEnd == lastEnd;

  HeaderRecordChunk headerRecords[2];
  FindHeaderRecords(file, root.get(), headerRecords);
  const HeaderCounts counts = CountsOf(*this);
  for (const HeaderRecordChunk& r : headerRecords) {
    if (!agrees || !r.found) continue;
    BYTE record[kHeaderRecordMax];
    if (!ReadRecordBytes(file, r, record)) {
      agrees = false;
      break;
    }
    ULONG version = 0;
    if (r.bytes >= kVersionAt + 4) std::memcpy(&version, record + kVersionAt, 4);
    agrees = FieldIs(record, r.bytes, kNumVideoAt, counts.nVideo) && FieldIs(record, r.bytes, kNumAudioAt, counts.nAudio) &&
             (version < 2 || (FieldBounds(record, r.bytes, kMaxVideoAt, counts.maxVideo) &&
                              FieldBounds(record, r.bytes, kMaxAudioAt, counts.maxAudio)));
  }
  if (agrees) return S_OK;
  QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::CheckAgainstFile:  WARNING the frame table disagrees with the header counts or chunk sizes of the file (RIFF chunk end %I64u, file size %I64d, frames list end %I64u, end of last frame %I64u)\n"),
            rootEnd, fileSize, listEnd, lastEnd);
  return E_FAIL;
}
