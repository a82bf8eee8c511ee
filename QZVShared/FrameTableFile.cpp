// CQZVFrameTable's two on-disk forms: writing both, reading the entry list with the position-only
// table as the fallback of old files.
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
CQZVFrameTable* CreateUnfilled(ULONGLONG nVideo, ULONGLONG nAudio) noexcept {
  if (nVideo == 0 || nVideo > SIZE_MAX / sizeof(VFTE) || nAudio > SIZE_MAX / sizeof(AFTE)) return nullptr;
  CQZVFrameTable* table = CQZVFrameTable::CreateEmpty();
  if (!table) return nullptr;
  table->ft_pvfte = QzFaultAllocationFails() ? nullptr : static_cast<VFTE*>(std::malloc(static_cast<std::size_t>(nVideo) * sizeof(VFTE)));
  table->ft_pafte = nAudio && !QzFaultAllocationFails() ? static_cast<AFTE*>(std::malloc(static_cast<std::size_t>(nAudio) * sizeof(AFTE))) : nullptr;
  if (!table->ft_pvfte || (nAudio && !table->ft_pafte)) {
    CQZVFrameTable::DestroyAndFree(table);
    return nullptr;
  }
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
  // An entry list that could not be read for want of memory is no reason to take the
  // position table instead (it has no audio): the read fails.
  bool outOfMemory = false;
  SetLastError(ERROR_SUCCESS);
  if (R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64)) {
    list = R64FindList32(file, root, R64TYPE_QZJVTL32);
    R64FreeInfo(&root);
  }
  if (!list && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) outOfMemory = true;
  const LONGLONG fileSize = list ? FileSize64(file) : -1;
  if (list && fileSize >= 0) {
    // The walk of R32NextChunk: the first child right behind the list header, each next one right
    // behind the previous one, as long as it starts before the list's end and its 12 header bytes
    // lie inside the file.
    const ULONGLONG parentEnd =
        SaturatingAdd(SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE), list->rc_ui64Size);
    const ULONGLONG first = SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE);
    // Children are at least 8 bytes apart, so child k starts at first + 8 k or later; it is read
    // only with its 12 header bytes inside the file and (but for the first) a start before the
    // list's end. Counts beyond that many children can never be matched, so no table is
    // allocated for them.
    const ULONGLONG fileEnd = static_cast<ULONGLONG>(fileSize);
    ULONGLONG room = 0;
    if (fileEnd >= 12 && first <= fileEnd - 12) {
      const ULONGLONG byFile = (fileEnd - 12 - first) / R32_CHUNK_HEADER_SIZE;
      const ULONGLONG byList = parentEnd > first ? (parentEnd - first - 1) / R32_CHUNK_HEADER_SIZE : 0;
      room = (byFile < byList ? byFile : byList) + 1;
    }
    const bool countsFit = nVideo <= room && nAudio <= room - nVideo;
    CFileWindow window(file, fileEnd, kReadWindow);
    if (countsFit && !window.Usable()) outOfMemory = true;  // its buffer could not be had
    if (countsFit && window.Usable()) {
      table = CreateUnfilled(nVideo, nAudio);
      if (!table) {
        ReportAllocationFailure(TEXT("Read"), nVideo, nAudio, __LINE__);
        outOfMemory = true;
      }
    }
    bool readFailed = false;
    ULONGLONG v = 0, a = 0;
    ULONGLONG pos = first;
    bool done = false;
    // The quiet case of the check, followed while the entries are copied; any entry that does not
    // come through the fixed-stride runs leaves the verdict to the full check.
    QzvShared::CQuietTableScan quiet;
    bool allInRuns = true;
    VFTE* const video = table ? table->ft_pvfte : nullptr;
    AFTE* const audio = table ? table->ft_pafte : nullptr;
    constexpr std::size_t kStep = 8 + sizeof(AFTE);  // a child's header and the largest entry
    while (table && !done) {
      std::size_t got = 0;
      const BYTE* p = window.Peek(pos, kStep, kReadWindow, &got);
      // Fewer bytes than asked right after a refill: the file ends there (or shrank).
      const bool atEnd = got < kStep || pos + got >= fileEnd;
      // Walks the children inside the window; leaves for a refill when one is not wholly in it.
      for (;;) {
        // Runs of whole entries as the writer lays them out ("VFTE" 12, "AFTE" 24) go at a fixed
        // stride: the same walk, without waiting for each size to be loaded.
        // How many fixed-stride children of `stride` bytes the window holds from pos on, and the
        // walk may still visit (each one starts before the list's end, the first one always).
        auto runRoom = [&](std::size_t stride) -> std::size_t {
          std::size_t n = got / stride;
          const ULONGLONG byList = pos < parentEnd ? (parentEnd - pos - 1) / stride + 1 : 1;
          return byList < n ? static_cast<std::size_t>(byList) : n;
        };
        if (v < nVideo) {
          std::size_t n = runRoom(8 + sizeof(VFTE));
          if (n > nVideo - v) n = static_cast<std::size_t>(nVideo - v);
          std::size_t k = 0;
          for (; k < n && std::memcmp(p, kVideoChunkHeader, 8) == 0; ++k, p += 8 + sizeof(VFTE)) {
            VFTE e;
            std::memcpy(&e, p + 8, sizeof e);
            quiet.Video(e);
            video[v + k] = e;
          }
          if (k) {
            v += k;
            got -= k * (8 + sizeof(VFTE));
            pos += k * (8 + sizeof(VFTE));
            if (pos >= parentEnd) done = true;
          }
        }
        if (!done && a < nAudio) {
          std::size_t n = runRoom(8 + sizeof(AFTE));
          if (n > nAudio - a) n = static_cast<std::size_t>(nAudio - a);
          std::size_t k = 0;
          for (; k < n && std::memcmp(p, kAudioChunkHeader, 8) == 0; ++k, p += 8 + sizeof(AFTE)) {
            AFTE e;
            std::memcpy(&e, p + 8, sizeof e);
            quiet.Audio(e);
            audio[a + k] = e;
          }
          if (k) {
            a += k;
            got -= k * (8 + sizeof(AFTE));
            pos += k * (8 + sizeof(AFTE));
            if (pos >= parentEnd) done = true;
          }
        }
        if (done) break;
        if (got < kStep && !atEnd) break;
        if (got < 12) {
          done = true;
          break;
        }
        DWORD size;
        std::memcpy(&size, p + 4, 4);
        if (std::memcmp(p, R32ID_VFTE, 4) == 0) {
          if (v < nVideo) {
            allInRuns = false;
            if (size >= sizeof(VFTE) && got >= 8 + sizeof(VFTE)) {
              std::memcpy(&video[v], p + 8, sizeof(VFTE));
            } else {
              const std::size_t n = size < sizeof(VFTE) ? size : sizeof(VFTE);
              if (got < 8 + n) {
                readFailed = done = true;
                break;
              }
              std::memcpy(&video[v], p + 8, n);
              std::memset(reinterpret_cast<BYTE*>(&video[v]) + n, 0xFF, sizeof(VFTE) - n);
            }
          }
          ++v;
        } else if (std::memcmp(p, R32ID_AFTE, 4) == 0) {
          if (a < nAudio) {
            allInRuns = false;
            if (size >= sizeof(AFTE) && got >= 8 + sizeof(AFTE)) {
              std::memcpy(&audio[a], p + 8, sizeof(AFTE));
            } else {
              const std::size_t n = size < sizeof(AFTE) ? size : sizeof(AFTE);
              if (got < 8 + n) {
                readFailed = done = true;
                break;
              }
              std::memcpy(&audio[a], p + 8, n);
              std::memset(reinterpret_cast<BYTE*>(&audio[a]) + n, 0xFF, sizeof(AFTE) - n);
            }
          }
          ++a;
        }
        const ULONGLONG step = R32_CHUNK_HEADER_SIZE + size;
        if (pos + step >= parentEnd) {
          done = true;
          break;
        }
        pos += step;
        if (step >= got) break;
        p += step;
        got -= static_cast<std::size_t>(step);
      }
    }
    if (table && (readFailed || v != nVideo || a != nAudio || (!(allInRuns && quiet.Quiet()) && FAILED(table->Check())))) {
      DestroyAndFree(table);
      table = nullptr;
    }
  }
  R64FreeInfo(&list);
  if (!table && outOfMemory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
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

  // Values follow one another from the chunk's data on; the chunk's recorded size is not used.
  // nVideo entries need nVideo + 1 values inside the file; fewer can never make the table.
  const ULONGLONG data = leaf->rc_ui64Pos + R64_CHUNK_HEADER_SIZE;
  const ULONGLONG fileEnd = static_cast<ULONGLONG>(fileSize);
  const ULONGLONG values = fileEnd > data ? (fileEnd - data) / sizeof(ULONGLONG) : 0;
  if (values == 0 || nVideo > values - 1) return nullptr;
  CFileWindow window(file, fileEnd, kReadWindow);
  CQZVFrameTable* table = window.Usable() ? CreateUnfilled(nVideo, 0) : nullptr;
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
  if (made != nVideo || FAILED(table->Check())) {
    DestroyAndFree(table);
    return nullptr;
  }
  return table;
}
