// CQZVFrameTable's two on-disk forms: writing both, reading the entry list with the position-only
// table as the fallback of old files. Which forms there are, their order and which header versions
// read which is the format core's list (format/Container.h); kFormIo below gives each its writer
// and reader over the file handle.
//
// The entry list and the position table are read through a window of large positioned reads and
// parsed with the chunk layer's walk rules (a 32-bit child needs its 12 header bytes inside the
// file, the walk ends at the parent's end or the end of the file), so that a table of 100,000
// entries costs a few reads instead of three calls per entry. The entry counts come from the
// file's header and are untrusted: a table is allocated only for counts that the bytes of the file
// can hold at all, so a count that no file could hold allocates nothing.
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "QZVShared/FileBlocks.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/FrameTableRules.h"
#include "QZVShared/Riff64.h"
#include "QZVShared/SharedLog.h"
#include "platform/faultinjection.h"

using QzvShared::CBufferedWriter;
using QzvShared::CFileWindow;
using QzvShared::SaturatingAdd;

namespace {

// The fuzz build shrinks the window so that small inputs cross its edges.
#ifdef QZV_FUZZ_WINDOW
constexpr std::size_t kReadWindow = QZV_FUZZ_WINDOW;
#else
constexpr std::size_t kReadWindow = 1u << 20;
#endif

// The 32-bit chunk headers of whole entries, as the writer lays them out.
constexpr BYTE kVideoChunkHeader[8] = {'V', 'F', 'T', 'E', sizeof(VFTE), 0, 0, 0};
constexpr BYTE kAudioChunkHeader[8] = {'A', 'F', 'T', 'E', sizeof(AFTE), 0, 0, 0};

// A table of exactly nVideo and nAudio entries whose bytes are not yet set: for a reader that
// writes every entry before the table is used (entries never reached make it reject the table).
CQZVFrameTablePtr CreateUnfilled(ULONGLONG nVideo, ULONGLONG nAudio) noexcept {
  if (nVideo == 0 || nVideo > SIZE_MAX / sizeof(VFTE) || nAudio > SIZE_MAX / sizeof(AFTE)) return nullptr;
  CQZVFrameTablePtr table(CQZVFrameTable::CreateEmpty());
  if (!table) return nullptr;
  table->ft_pvfte = QzFaultAllocationFails() ? nullptr : static_cast<VFTE*>(std::malloc(static_cast<std::size_t>(nVideo) * sizeof(VFTE)));
  table->ft_pafte = nAudio && !QzFaultAllocationFails() ? static_cast<AFTE*>(std::malloc(static_cast<std::size_t>(nAudio) * sizeof(AFTE))) : nullptr;
  if (!table->ft_pvfte || (nAudio && !table->ft_pafte)) return nullptr;
  table->ft_nVideoCapacity = table->ft_nVideoFrames = nVideo;
  table->ft_nAudioCapacity = table->ft_nAudioFrames = nAudio;
  return table;
}

// False (with the report) when n entries of E cannot be held in memory at all.
template <class E>
bool CountFits(ULONGLONG n) noexcept {
  return n <= SIZE_MAX / sizeof(E);
}

void ReportAllocationFailure(const WCHAR* method, ULONGLONG nVideo, ULONGLONG nAudio, LONG line) {
  LogTrace(TEXT("%s(%ld) CQZVFrameTable::%s:  ERROR unable to allocate frame table for %I64u video frames and %I64u audio frames\n"),
           QZV_SHARED_SOURCE, line, method, nVideo, nAudio);
}

// ---- the entry list's walk ------------------------------------------------------------------

// Where the walk of R32NextChunk over the entry list goes: its first child right behind the list
// header, none at or beyond the list's end, none whose 12 header bytes leave the file.
struct EntryListBounds {
  ULONGLONG first;
  ULONGLONG parentEnd;
  ULONGLONG fileEnd;
};

EntryListBounds BoundsOf(const R64ChunkInfo& list, ULONGLONG fileEnd) noexcept {
  const ULONGLONG first = SaturatingAdd(list.rc_ui64Pos, R64_LIST_HEADER_SIZE);
  return EntryListBounds{first, SaturatingAdd(first, list.rc_ui64Size), fileEnd};
}

// Children are at least 8 bytes apart, so child k starts at first + 8 k or later; it is read only
// with its 12 header bytes inside the file and (but for the first) a start before the list's end.
// Counts beyond that many children can never be matched, so no table is allocated for them.
bool ListCanHold(const EntryListBounds& b, ULONGLONG nVideo, ULONGLONG nAudio) noexcept {
  ULONGLONG room = 0;
  if (b.fileEnd >= 12 && b.first <= b.fileEnd - 12) {
    const ULONGLONG byFile = (b.fileEnd - 12 - b.first) / R32_CHUNK_HEADER_SIZE;
    const ULONGLONG byList = b.parentEnd > b.first ? (b.parentEnd - b.first - 1) / R32_CHUNK_HEADER_SIZE : 0;
    room = (byFile < byList ? byFile : byList) + 1;
  }
  return nVideo <= room && nAudio <= room - nVideo;
}

template <class E>
const BYTE* WholeChunkHeader() noexcept {
  if constexpr (std::is_same_v<E, VFTE>) {
    return kVideoChunkHeader;
  } else {
    return kAudioChunkHeader;
  }
}

void ScanEntry(QzvShared::CQuietTableScan& quiet, const VFTE& e) noexcept { quiet.Video(e); }
void ScanEntry(QzvShared::CQuietTableScan& quiet, const AFTE& e) noexcept { quiet.Audio(e); }

// Copies up to n children at p that are whole entries as the writer lays them out ("VFTE" 12 or
// "AFTE" 24, at a fixed stride) into out, feeding the quiet scan; returns how many.
template <class E>
std::size_t CopyWholeEntries(const BYTE* p, std::size_t n, E* out, QzvShared::CQuietTableScan& scan) noexcept {
  QzvShared::CQuietTableScan quiet = scan;  // a local copy stays in registers
  std::size_t k = 0;
  for (; k < n && std::memcmp(p, WholeChunkHeader<E>(), 8) == 0; ++k, p += 8 + sizeof(E)) {
    E e;
    std::memcpy(&e, p + 8, sizeof e);
    ScanEntry(quiet, e);
    out[k] = e;
  }
  scan = quiet;
  return k;
}

// The walk over the entry list, copying every "VFTE" and "AFTE" child into a table of exactly
// the expected counts, window by window.
class CEntryListWalk {
 public:
  CEntryListWalk(CFileWindow& window, const EntryListBounds& bounds, CQZVFrameTable& table) noexcept
      : m_window(window), m_bounds(bounds), m_table(table), m_pos(bounds.first) {}

  // Walks to the end of the list or of the file. True when it met exactly the table's entries
  // and could read every one of them.
  bool Run() noexcept {
    while (!m_done) WalkWindow();
    return !m_readFailed && m_nVideo == m_table.ft_nVideoFrames && m_nAudio == m_table.ft_nAudioFrames;
  }

  // Every entry came in a run of whole entries and the quiet scan saw nothing the check reports.
  bool SurelyPasses() const noexcept { return m_allInRuns && m_quiet.Quiet(); }

 private:
  static constexpr std::size_t kStep = 8 + sizeof(AFTE);  // a child's header and the largest entry

  // Fills the window at the walk's position and walks the children wholly inside it.
  void WalkWindow() noexcept {
    m_p = m_window.Peek(m_pos, kStep, kReadWindow, &m_got);
    // Fewer bytes than asked right after a refill: the file ends there (or shrank).
    const bool atEnd = m_got < kStep || m_pos + m_got >= m_bounds.fileEnd;
    for (;;) {
      TakeRun(m_table.ft_pvfte, m_nVideo, m_table.ft_nVideoFrames);
      TakeRun(m_table.ft_pafte, m_nAudio, m_table.ft_nAudioFrames);
      if (m_done) return;
      if (m_got < kStep && !atEnd) return;
      if (m_got < 12) {
        m_done = true;
        return;
      }
      if (!TakeChild()) return;
    }
  }

  // How many fixed-stride children of `stride` bytes the window holds from the position on, and
  // the walk may still visit (each one starts before the list's end, the first one always).
  std::size_t RunRoom(std::size_t stride) const noexcept {
    const std::size_t n = m_got / stride;
    const ULONGLONG byList = m_pos < m_bounds.parentEnd ? (m_bounds.parentEnd - m_pos - 1) / stride + 1 : 1;
    return byList < n ? static_cast<std::size_t>(byList) : n;
  }

  // A run of whole entries, the walk without waiting for each size to be loaded.
  template <class E>
  void TakeRun(E* entries, ULONGLONG& taken, ULONGLONG wanted) noexcept {
    constexpr std::size_t kStride = 8 + sizeof(E);
    if (m_done || taken >= wanted) return;
    std::size_t n = RunRoom(kStride);
    if (n > wanted - taken) n = static_cast<std::size_t>(wanted - taken);
    const std::size_t k = CopyWholeEntries(m_p, n, entries + taken, m_quiet);
    if (k == 0) return;
    taken += k;
    m_p += k * kStride;
    m_got -= k * kStride;
    m_pos += k * kStride;
    if (m_pos >= m_bounds.parentEnd) m_done = true;
  }

  // The child at the walk's position, stepped over by its recorded size. False when the walk
  // ends there or the window must be filled again.
  bool TakeChild() noexcept {
    DWORD size;
    std::memcpy(&size, m_p + 4, 4);
    if (std::memcmp(m_p, R32ID_VFTE, 4) == 0) {
      if (!TakeEntry(m_table.ft_pvfte, m_nVideo, m_table.ft_nVideoFrames, size)) return false;
    } else if (std::memcmp(m_p, R32ID_AFTE, 4) == 0) {
      if (!TakeEntry(m_table.ft_pafte, m_nAudio, m_table.ft_nAudioFrames, size)) return false;
    }
    const ULONGLONG step = R32_CHUNK_HEADER_SIZE + size;
    if (m_pos + step >= m_bounds.parentEnd) {
      m_done = true;
      return false;
    }
    m_pos += step;
    if (step >= m_got) return false;
    m_p += step;
    m_got -= static_cast<std::size_t>(step);
    return true;
  }

  // One entry child of any size: a short one leaves the rest of its entry all ones. Children
  // beyond the expected count are only counted. False (the walk fails) when the entry's bytes
  // run past the end of the file.
  template <class E>
  bool TakeEntry(E* entries, ULONGLONG& taken, ULONGLONG wanted, DWORD size) noexcept {
    if (taken < wanted) {
      m_allInRuns = false;
      if (size >= sizeof(E) && m_got >= 8 + sizeof(E)) {
        std::memcpy(&entries[taken], m_p + 8, sizeof(E));
      } else {
        const std::size_t n = size < sizeof(E) ? size : sizeof(E);
        if (m_got < 8 + n) {
          m_readFailed = m_done = true;
          return false;
        }
        std::memcpy(&entries[taken], m_p + 8, n);
        std::memset(reinterpret_cast<BYTE*>(&entries[taken]) + n, 0xFF, sizeof(E) - n);
      }
    }
    ++taken;
    return true;
  }

  CFileWindow& m_window;
  const EntryListBounds m_bounds;
  CQZVFrameTable& m_table;
  ULONGLONG m_pos;
  const BYTE* m_p = nullptr;  // the window's bytes at m_pos
  std::size_t m_got = 0;      // how many of them
  ULONGLONG m_nVideo = 0;     // entry children met so far
  ULONGLONG m_nAudio = 0;
  bool m_done = false;
  bool m_readFailed = false;
  bool m_allInRuns = true;
  // The quiet case of the check, followed while the entries are copied.
  QzvShared::CQuietTableScan m_quiet;
};

// The "QZLIST32" entry list among the root's children, or null (with the chunk layer's last
// error).
R64RecordPtr<R64ChunkInfo> FindEntryList(HANDLE file) noexcept {
  R64RecordPtr<R64ChunkInfo> root(R64OpenRiff(file, R64TYPE_QZJVID64));
  if (!root) return nullptr;
  return R64RecordPtr<R64ChunkInfo>(R64FindList32(file, root.get(), R64TYPE_QZJVTL32));
}

// The entry list as a table of exactly nVideo and nAudio entries that passes the check, or null.
// outOfMemory is set when memory ran out on the way: then the list may be fine.
CQZVFrameTablePtr ReadEntryList(HANDLE file, ULONGLONG nVideo, ULONGLONG nAudio, bool& outOfMemory) noexcept {
  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> list = FindEntryList(file);
  if (!list) {
    outOfMemory = GetLastError() == ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  const LONGLONG fileSize = FileSize64(file);
  if (fileSize < 0) return nullptr;
  const EntryListBounds bounds = BoundsOf(*list, static_cast<ULONGLONG>(fileSize));
  CFileWindow window(file, bounds.fileEnd, kReadWindow);
  if (!ListCanHold(bounds, nVideo, nAudio)) return nullptr;
  if (!window.Usable()) {
    outOfMemory = true;  // its buffer could not be had
    return nullptr;
  }
  CQZVFrameTablePtr table = CreateUnfilled(nVideo, nAudio);
  if (!table) {
    ReportAllocationFailure(TEXT("Read"), nVideo, nAudio, __LINE__);
    outOfMemory = true;
    return nullptr;
  }
  // Any entry that did not come through the runs leaves the verdict to the full check.
  CEntryListWalk walk(window, bounds, *table);
  if (!walk.Run() || (!walk.SurelyPasses() && FAILED(table->Check()))) return nullptr;
  return table;
}

}  // namespace

// ---- writing ------------------------------------------------------------------------------

namespace {

// The ID a form's chunk is written under: its alternative one when the flags ask for it.
const char* FormId(qzvformat::TableForm f, ULONG flags) noexcept {
  const qzvformat::TableFormRule& form = qzvformat::Form(f);
  const bool alternative = (flags & QZV_FT_WRITE_ALTERNATIVE_ID) && form.alternative != qzvformat::Chunk::None;
  return qzvformat::Rule(alternative ? form.alternative : form.chunk).id.data();
}

}  // namespace

HRESULT CQZVFrameTable::WriteVersion0(HANDLE file, ULONG flags, ULONG* pMaxFrameSize) const noexcept {
  const char* id = FormId(qzvformat::TableForm::PositionTable, flags);
  R64LeafInfo* created = nullptr;
  if (!R64CreateChunk(file, &created, id)) return E_FAIL;
  const R64RecordPtr<R64LeafInfo> leaf(created);

  const ULONGLONG count = ft_pvfte ? ft_nVideoFrames : 0;
  ULONGLONG previous = count ? ft_pvfte[0].ui64Pos : QZV_INVALID64;
  ULONG size = count ? ft_pvfte[0].sztSize : QZV_INVALID32;
  ULONGLONG maxDelta = 0;
  ULONGLONG i = 0;
  CBufferedWriter out(file);
  while (i < count) {
    ULONGLONG current = previous;
    if (i > 0) {
      current = ft_pvfte[i].ui64Pos;
      size = ft_pvfte[i].sztSize;
    }
    if (size == QZV_INVALID32) break;
    if (!out.Put(&current, sizeof current)) break;
    LogLevel(3, TEXT("CQZVFrameTable::Write - frame %I64d, file pos %I64d"), static_cast<LONGLONG>(i),
             static_cast<LONGLONG>(current));
    if (current - previous > maxDelta) maxDelta = current - previous;
    if (current < previous) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::WriteVersion0:  ERROR video frame %I64d (at %I64d) is behind video frame %I64d (at %I64d)\n"),
                           static_cast<LONGLONG>(i), static_cast<LONGLONG>(current), static_cast<LONGLONG>(i - 1),
                           static_cast<LONGLONG>(previous));
    }
    previous = current;
    ++i;
  }
  const ULONGLONG end = previous + static_cast<ULONGLONG>(size);
  if (!out.Put(&end, sizeof end) || !out.Flush()) i = count - 1;
  if (end - previous > maxDelta) maxDelta = end - previous;
  if (end < previous) {
    QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::WriteVersion0:  ERROR video frame %I64d (at %I64d) is behind video frame %I64d (at %I64d)\n"),
                         static_cast<LONGLONG>(i), static_cast<LONGLONG>(end), static_cast<LONGLONG>(i - 1),
                         static_cast<LONGLONG>(previous));
  }
  if (i != count) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Write:  ERROR failed to write all positions for frames / first fields - GetLastError() = %u\n"),
              static_cast<DWORD>(GetLastError()));
  }
  if (pMaxFrameSize) {
    if (maxDelta > 0xFFFFFFFFULL) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Write:  ERROR max frame size overflow\n"));
      LogLevel(3, TEXT("CQZVFrameTable::Write:  ERROR max frame size overflow"));
    } else {
      *pMaxFrameSize = static_cast<ULONG>(maxDelta);
    }
  }
  return R64CloseChunk(file, leaf.get()) ? S_OK : E_FAIL;
}

namespace {

HRESULT WritePositions(const CQZVFrameTable& t, HANDLE file, ULONG flags, ULONG* pMaxFrameSize) noexcept {
  return t.WriteVersion0(file, flags, pMaxFrameSize);
}

HRESULT WriteEntryList(const CQZVFrameTable& t, HANDLE file, ULONG, ULONG*) noexcept {
  R64ChunkInfo* created = nullptr;
  if (!R64CreateList(file, &created, R64ID_QZLIST32, R64TYPE_QZJVTL32)) return E_FAIL;
  const R64RecordPtr<R64ChunkInfo> list(created);

  // The 32-bit chunks are laid out exactly as R32CreateChunk writes them, gathered into large
  // writes: "VFTE", size 12, entry; then "AFTE", size 24, entry.
  HRESULT result = S_OK;
  CBufferedWriter out(file);
  bool ok = true;
  for (ULONGLONG i = 0; ok && i < t.ft_nVideoFrames; ++i) {
    BYTE chunk[qzvformat::kEntryHeader + sizeof(VFTE)];
    const DWORD size = sizeof(VFTE);
    std::memcpy(chunk, R32ID_VFTE, 4);
    std::memcpy(chunk + 4, &size, 4);
    std::memcpy(chunk + 8, &t.ft_pvfte[i], sizeof(VFTE));
    ok = out.Put(chunk, sizeof chunk);
  }
  for (ULONGLONG j = 0; ok && t.ft_pafte && j < t.ft_nAudioFrames; ++j) {
    BYTE chunk[qzvformat::kEntryHeader + sizeof(AFTE)];
    const DWORD size = sizeof(AFTE);
    std::memcpy(chunk, R32ID_AFTE, 4);
    std::memcpy(chunk + 4, &size, 4);
    std::memcpy(chunk + 8, &t.ft_pafte[j], sizeof(AFTE));
    ok = out.Put(chunk, sizeof chunk);
  }
  if (!ok || !out.Flush()) result = E_FAIL;
  if (!R64CloseList(file, list.get())) result = E_FAIL;
  return result;
}

CQZVFrameTablePtr ReadPositions(HANDLE file, ULONGLONG nVideo, ULONGLONG, bool&) noexcept {
  return CQZVFrameTablePtr(CQZVFrameTable::ReadVersion0(file, nVideo));
}

// How each form of the table is written and read here, one row per form of the format core's
// list and in its order: a form added there fails to compile until it has its row.
struct FormIo {
  qzvformat::TableForm form;
  HRESULT (*write)(const CQZVFrameTable& t, HANDLE file, ULONG flags, ULONG* pMaxFrameSize) noexcept;
  CQZVFrameTablePtr (*read)(HANDLE file, ULONGLONG nVideo, ULONGLONG nAudio, bool& outOfMemory) noexcept;
};
constexpr FormIo kFormIo[] = {
    {qzvformat::TableForm::PositionTable, WritePositions, ReadPositions},
    {qzvformat::TableForm::EntryList, WriteEntryList, ReadEntryList},
};
static_assert(std::size(kFormIo) == std::size(qzvformat::kTableForms));
constexpr bool FormIoInOrder() {
  for (std::size_t i = 0; i < std::size(kFormIo); ++i) {
    if (kFormIo[i].form != qzvformat::kTableForms[i].form) return false;
  }
  return true;
}
static_assert(FormIoInOrder());

}  // namespace

// Every form in the format's order; the first failure ends the write.
HRESULT CQZVFrameTable::Write(HANDLE file, ULONG flags, ULONG* pMaxFrameSize) const noexcept {
  if (file == INVALID_HANDLE_VALUE || !ft_pvfte || ft_nVideoFrames == 0) return E_FAIL;
  for (const FormIo& form : kFormIo) {
    const HRESULT result = form.write(*this, file, flags, form.form == kFormIo[0].form ? pMaxFrameSize : nullptr);
    if (FAILED(result)) return result;
  }
  return S_OK;
}

// ---- reading ------------------------------------------------------------------------------

CQZVFrameTable* CQZVFrameTable::Read(HANDLE file, ULONG version, ULONGLONG nVideo, ULONGLONG nAudio) noexcept {
  if (file == INVALID_HANDLE_VALUE || nVideo == 0) return nullptr;
  if (!CountFits<VFTE>(nVideo) || !CountFits<AFTE>(nAudio)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Read:  ERROR frame counts of the header (%I64u video frames, %I64u audio frames) exceed what a frame table can hold\n"),
              nVideo, nAudio);
    return nullptr;
  }
  // The newest form first, each only for the header versions that may fall back to it. A form
  // that could not be read for want of memory is no reason to take an older one instead (the
  // position table has no audio): the read fails.
  for (std::size_t i = std::size(kFormIo); i-- > 0;) {
    if (!qzvformat::Readable(kFormIo[i].form, version)) continue;
    bool outOfMemory = false;
    CQZVFrameTablePtr table = kFormIo[i].read(file, nVideo, nAudio, outOfMemory);
    if (table) return table.release();
    if (outOfMemory) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  return nullptr;
}

CQZVFrameTable* CQZVFrameTable::ReadVersion0(HANDLE file, ULONGLONG nVideo) noexcept {
  if (file == INVALID_HANDLE_VALUE || nVideo == 0) return nullptr;
  if (!CountFits<VFTE>(nVideo)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::ReadVersion0:  ERROR frame count of the header (%I64u video frames) exceeds what a frame table can hold\n"),
              nVideo);
    return nullptr;
  }
  R64RecordPtr<R64LeafInfo> leaf;
  if (const R64RecordPtr<R64ChunkInfo> root(R64OpenRiff(file, R64TYPE_QZJVID64)); root) {
    leaf.reset(R64FindFirstChunk(file, root.get(), R64ID_QZJVFT64));
  }
  if (!leaf) return nullptr;
  const LONGLONG fileSize = FileSize64(file);
  if (fileSize < 0) return nullptr;

  // Values follow one another from the chunk's data on; the chunk's recorded size is not used.
  // nVideo entries need nVideo + 1 values inside the file; fewer can never make the table.
  const ULONGLONG data = leaf->rc_ui64Pos + R64_CHUNK_HEADER_SIZE;
  const ULONGLONG fileEnd = static_cast<ULONGLONG>(fileSize);
  const ULONGLONG values = fileEnd > data ? (fileEnd - data) / sizeof(ULONGLONG) : 0;
  if (values == 0 || nVideo > values - 1) return nullptr;
  CFileWindow window(file, fileEnd, kReadWindow);
  CQZVFrameTablePtr table = window.Usable() ? CreateUnfilled(nVideo, 0) : nullptr;
  if (!table) {
    ReportAllocationFailure(TEXT("ReadVersion0"), nVideo, 0, __LINE__);
    return nullptr;
  }
  ULONGLONG made = 0;
  ULONGLONG pos = data;
  ULONGLONG previous = 0;
  std::size_t got = 0;
  if (const BYTE* p = window.Peek(pos, sizeof previous, kReadWindow, &got); got >= sizeof previous) {
    std::memcpy(&previous, p, sizeof previous);
    pos += sizeof previous;
    while (made < nVideo) {
      ULONGLONG current;
      const BYTE* q = window.Peek(pos, sizeof current, kReadWindow, &got);
      if (got < sizeof current) break;
      std::memcpy(&current, q, sizeof current);
      pos += sizeof current;
      if (current >= previous && current - previous != QZV_INVALID64) {
        // A distance that no 32-bit size holds makes an invalid entry, which the check reports.
        const ULONGLONG distance = current - previous;
        table->ft_pvfte[made] = VFTE{previous, distance < QZV_INVALID32 ? static_cast<ULONG>(distance) : QZV_INVALID32};
        ++made;
      }
      previous = current;
    }
  }
  if (made != nVideo || FAILED(table->Check())) return nullptr;
  return table.release();
}
