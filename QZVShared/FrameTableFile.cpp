// CQZVFrameTable's two on-disk forms: writing both, reading the entry list with the position-only
// table as the fallback of old files.
//
// The entry list and the position table are read through a window of large positioned reads and
// parsed with the chunk layer's walk rules (a 32-bit child needs its 12 header bytes inside the
// file, the walk ends at the parent's end or the end of the file), so that a table of 100,000
// entries costs a few reads instead of three calls per entry. The entry counts come from the
// file's header and are untrusted: the arrays grow with the entries actually found and never
// beyond the counts, so a count that no file could hold allocates nothing.
#include <cstdlib>
#include <cstring>
#include <new>

#include "QZVShared/FileBlocks.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "QZVShared/SharedLog.h"

using QzvShared::CBufferedWriter;
using QzvShared::CFileWindow;
using QzvShared::SaturatingAdd;

namespace {

constexpr std::size_t kReadWindow = 1u << 20;

template <class E>
struct RecordFree {
  E* p;
  ~RecordFree() { R64FreeInfo(&p); }
};

// Makes room for entry index in a growing array of at most limit entries (new slots invalid).
template <class E>
bool EnsureSlot(E*& entries, ULONGLONG& capacity, ULONGLONG index, ULONGLONG limit) noexcept {
  if (index < capacity) return true;
  ULONGLONG grown = capacity < 512 ? 1024 : (capacity > ~0ULL / 2 ? ~0ULL : capacity * 2);
  if (grown > limit) grown = limit;
  if (grown <= index || grown > SIZE_MAX / sizeof(E)) return false;
  void* p = std::realloc(entries, static_cast<std::size_t>(grown) * sizeof(E));
  if (!p) return false;
  entries = static_cast<E*>(p);
  std::memset(entries + capacity, 0xFF, static_cast<std::size_t>(grown - capacity) * sizeof(E));
  capacity = grown;
  return true;
}

// Shrinks an array to exactly count entries (the capacity a table made by Create has).
template <class E>
void FitExactly(E*& entries, ULONGLONG& capacity, ULONGLONG count) noexcept {
  if (capacity <= count) return;
  if (count == 0) {
    std::free(entries);
    entries = nullptr;
  } else if (void* p = std::realloc(entries, static_cast<std::size_t>(count) * sizeof(E))) {
    entries = static_cast<E*>(p);
  } else {
    return;  // keeps the larger block; the slots beyond the count stay invalid
  }
  capacity = count;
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

}  // namespace

// ---- writing ------------------------------------------------------------------------------

HRESULT CQZVFrameTable::WriteVersion0(HANDLE file, ULONG flags, ULONG* pMaxFrameSize) const noexcept {
  const char* id = (flags & QZV_FT_WRITE_ALTERNATIVE_ID) ? R64ID_QZRVFT64 : R64ID_QZJVFT64;
  R64LeafInfo* leaf = nullptr;
  if (!R64CreateChunk(file, &leaf, id)) return E_FAIL;
  RecordFree<R64LeafInfo> leafFree{leaf};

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
  return R64CloseChunk(file, leaf) ? S_OK : E_FAIL;
}

HRESULT CQZVFrameTable::Write(HANDLE file, ULONG flags, ULONG* pMaxFrameSize) const noexcept {
  if (file == INVALID_HANDLE_VALUE || !ft_pvfte || ft_nVideoFrames == 0) return E_FAIL;
  HRESULT result = WriteVersion0(file, flags, pMaxFrameSize);
  if (FAILED(result)) return result;

  R64ChunkInfo* list = nullptr;
  if (!R64CreateList(file, &list, R64ID_QZLIST32, R64TYPE_QZJVTL32)) return E_FAIL;
  RecordFree<R64ChunkInfo> listFree{list};

  // The 32-bit chunks are laid out exactly as R32CreateChunk writes them, gathered into large
  // writes: "VFTE", size 12, entry; then "AFTE", size 24, entry.
  CBufferedWriter out(file);
  bool ok = true;
  for (ULONGLONG i = 0; ok && i < ft_nVideoFrames; ++i) {
    BYTE chunk[8 + sizeof(VFTE)];
    const DWORD size = sizeof(VFTE);
    std::memcpy(chunk, R32ID_VFTE, 4);
    std::memcpy(chunk + 4, &size, 4);
    std::memcpy(chunk + 8, &ft_pvfte[i], sizeof(VFTE));
    ok = out.Put(chunk, sizeof chunk);
  }
  for (ULONGLONG j = 0; ok && ft_pafte && j < ft_nAudioFrames; ++j) {
    BYTE chunk[8 + sizeof(AFTE)];
    const DWORD size = sizeof(AFTE);
    std::memcpy(chunk, R32ID_AFTE, 4);
    std::memcpy(chunk + 4, &size, 4);
    std::memcpy(chunk + 8, &ft_pafte[j], sizeof(AFTE));
    ok = out.Put(chunk, sizeof chunk);
  }
  if (!ok || !out.Flush()) result = E_FAIL;
  if (!R64CloseList(file, list)) result = E_FAIL;
  return result;
}

// ---- reading ------------------------------------------------------------------------------

CQZVFrameTable* CQZVFrameTable::Read(HANDLE file, ULONG version, ULONGLONG nVideo, ULONGLONG nAudio) noexcept {
  if (file == INVALID_HANDLE_VALUE || nVideo == 0) return nullptr;
  if (!CountFits<VFTE>(nVideo) || !CountFits<AFTE>(nAudio)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Read:  ERROR frame counts of the header (%I64u video frames, %I64u audio frames) exceed what a frame table can hold\n"),
              nVideo, nAudio);
    return nullptr;
  }

  CQZVFrameTable* table = nullptr;
  R64ChunkInfo* list = nullptr;
  if (R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64)) {
    list = R64FindList32(file, root, R64TYPE_QZJVTL32);
    R64FreeInfo(&root);
  }
  const LONGLONG fileSize = list ? FileSize64(file) : -1;
  if (list && fileSize >= 0) {
    CFileWindow window(file, static_cast<ULONGLONG>(fileSize), kReadWindow);
    table = window.Usable() ? CreateEmpty() : nullptr;
    if (!table) ReportAllocationFailure(TEXT("Read"), nVideo, nAudio, __LINE__);
    bool readFailed = false;
    bool allocFailed = false;
    ULONGLONG v = 0, a = 0;
    // The walk of R32NextChunk: the first child right behind the list header, each next one right
    // behind the previous one, as long as it starts before the list's end and its 12 header bytes
    // lie inside the file.
    const ULONGLONG parentEnd =
        SaturatingAdd(SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE), list->rc_ui64Size);
    ULONGLONG pos = SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE);
    while (table) {
      BYTE header[12];
      if (window.Read(pos, header, sizeof header, kReadWindow) != static_cast<LONGLONG>(sizeof header)) break;
      DWORD size;
      std::memcpy(&size, header + 4, 4);
      const ULONGLONG data = pos + R32_CHUNK_HEADER_SIZE;
      if (std::memcmp(header, R32ID_VFTE, 4) == 0) {
        if (v < nVideo) {
          if (!EnsureSlot(table->ft_pvfte, table->ft_nVideoCapacity, v, nVideo)) {
            allocFailed = true;
            break;
          }
          const std::size_t n = size < sizeof(VFTE) ? size : sizeof(VFTE);
          if (window.Read(data, &table->ft_pvfte[v], n, kReadWindow) != static_cast<LONGLONG>(n)) {
            readFailed = true;
            break;
          }
        }
        ++v;
      } else if (std::memcmp(header, R32ID_AFTE, 4) == 0) {
        if (a < nAudio) {
          if (!EnsureSlot(table->ft_pafte, table->ft_nAudioCapacity, a, nAudio)) {
            allocFailed = true;
            break;
          }
          const std::size_t n = size < sizeof(AFTE) ? size : sizeof(AFTE);
          if (window.Read(data, &table->ft_pafte[a], n, kReadWindow) != static_cast<LONGLONG>(n)) {
            readFailed = true;
            break;
          }
        }
        ++a;
      }
      const ULONGLONG next = data + size;
      if (next >= parentEnd) break;
      pos = next;
    }
    if (allocFailed) ReportAllocationFailure(TEXT("Read"), nVideo, nAudio, __LINE__);
    if (table) {
      table->ft_nVideoFrames = v < nVideo ? v : nVideo;
      table->ft_nAudioFrames = a < nAudio ? a : nAudio;
      FitExactly(table->ft_pvfte, table->ft_nVideoCapacity, table->ft_nVideoFrames);
      FitExactly(table->ft_pafte, table->ft_nAudioCapacity, table->ft_nAudioFrames);
      if (allocFailed || readFailed || v != nVideo || a != nAudio || FAILED(table->Check())) {
        DestroyAndFree(table);
        table = nullptr;
      }
    }
  }
  R64FreeInfo(&list);
  if (!table && version < 2) return ReadVersion0(file, nVideo);
  return table;
}

CQZVFrameTable* CQZVFrameTable::ReadVersion0(HANDLE file, ULONGLONG nVideo) noexcept {
  if (file == INVALID_HANDLE_VALUE || nVideo == 0) return nullptr;
  if (!CountFits<VFTE>(nVideo)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::ReadVersion0:  ERROR frame count of the header (%I64u video frames) exceeds what a frame table can hold\n"),
              nVideo);
    return nullptr;
  }
  R64LeafInfo* leaf = nullptr;
  if (R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64)) {
    leaf = R64FindFirstChunk(file, root, R64ID_QZJVFT64);
    R64FreeInfo(&root);
  }
  if (!leaf) return nullptr;
  RecordFree<R64LeafInfo> leafFree{leaf};
  const LONGLONG fileSize = FileSize64(file);
  if (fileSize < 0) return nullptr;

  CFileWindow window(file, static_cast<ULONGLONG>(fileSize), kReadWindow);
  CQZVFrameTable* table = window.Usable() ? CreateEmpty() : nullptr;
  if (!table) {
    ReportAllocationFailure(TEXT("ReadVersion0"), nVideo, 0, __LINE__);
    return nullptr;
  }
  // Values follow one another from the chunk's data on; the chunk's recorded size is not used.
  ULONGLONG pos = leaf->rc_ui64Pos + R64_CHUNK_HEADER_SIZE;
  ULONGLONG made = 0;
  bool allocFailed = false;
  ULONGLONG previous;
  if (window.Read(pos, &previous, sizeof previous, kReadWindow) == static_cast<LONGLONG>(sizeof previous)) {
    pos += sizeof previous;
    while (made < nVideo) {
      ULONGLONG current;
      if (window.Read(pos, &current, sizeof current, kReadWindow) != static_cast<LONGLONG>(sizeof current)) break;
      pos += sizeof current;
      if (current >= previous && current - previous != QZV_INVALID64) {
        if (!EnsureSlot(table->ft_pvfte, table->ft_nVideoCapacity, made, nVideo)) {
          allocFailed = true;
          break;
        }
        table->ft_pvfte[made] = VFTE{previous, static_cast<ULONG>(current - previous)};
        ++made;
      }
      previous = current;
    }
  }
  if (allocFailed) ReportAllocationFailure(TEXT("ReadVersion0"), nVideo, 0, __LINE__);
  table->ft_nVideoFrames = made;
  FitExactly(table->ft_pvfte, table->ft_nVideoCapacity, made);
  if (allocFailed || made != nVideo || FAILED(table->Check())) {
    DestroyAndFree(table);
    return nullptr;
  }
  return table;
}
