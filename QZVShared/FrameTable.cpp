// CQZVFrameTable: construction, entries and lookups.
#include "QZVShared/FrameTable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QZVShared/SharedLog.h"
#include "platform/faultinjection.h"

namespace {

const VFTE g_invalidVideoEntry = {QZV_INVALID64, QZV_INVALID32};

// An array of n entries, every byte all ones (invalid); null when n * sizeof(E) does not fit in
// a size_t or the allocation fails.
template <class E>
E* AllocInvalidEntries(ULONGLONG n) noexcept {
  if (n == 0 || n > SIZE_MAX / sizeof(E)) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(E);
  void* p = QzFaultAllocationFails() ? nullptr : std::malloc(bytes);
  if (!p) return nullptr;
  std::memset(p, 0xFF, bytes);
  return static_cast<E*>(p);
}

// Replaces the array by one of capacity + 1000 invalid entries holding the old capacity's
// entries at its front. False (table unchanged) when the size would overflow or cannot be had.
template <class E>
bool GrowEntries(E*& entries, ULONGLONG& capacity) noexcept {
  if (capacity > UINT64_MAX - QZV_FRAME_TABLE_GROWTH) return false;
  E* grown = AllocInvalidEntries<E>(capacity + QZV_FRAME_TABLE_GROWTH);
  if (!grown) return false;
  if (entries && capacity) std::memcpy(grown, entries, static_cast<std::size_t>(capacity) * sizeof(E));
  std::free(entries);
  entries = grown;
  capacity += QZV_FRAME_TABLE_GROWTH;
  return true;
}

template <class E>
bool RemoveEntries(E* entries, ULONGLONG& used, ULONGLONG first, ULONGLONG count) noexcept {
  if (!entries || first >= used) return false;
  if (count > used - first) count = used - first;
  const ULONGLONG behind = used - first - count;
  if (behind) {
    std::memmove(entries + first, entries + first + count, static_cast<std::size_t>(behind) * sizeof(E));
  }
  used -= count;
  return true;
}

}  // namespace

CQZVFrameTable* CQZVFrameTable::Create(ULONGLONG nVideo, ULONGLONG nAudio) noexcept {
  if (nVideo == 0) return nullptr;
  CQZVFrameTable* table = QzFaultAllocationFails() ? nullptr : new (std::nothrow) CQZVFrameTable{};
  VFTE* video = table ? AllocInvalidEntries<VFTE>(nVideo) : nullptr;
  AFTE* audio = nullptr;
  if (video && nAudio) audio = AllocInvalidEntries<AFTE>(nAudio);
  if (!table || !video || (nAudio && !audio)) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Create:  ERROR unable to allocate frame table for %I64u video frames and %I64u audio frames\n"),
              nVideo, nAudio);
    std::free(video);
    delete table;
    return nullptr;
  }
  table->ft_pvfte = video;
  table->ft_nVideoCapacity = table->ft_nVideoFrames = nVideo;
  table->ft_pafte = audio;
  table->ft_nAudioCapacity = table->ft_nAudioFrames = nAudio;
  return table;
}

CQZVFrameTable* CQZVFrameTable::CreateEmpty() noexcept {
  return QzFaultAllocationFails() ? nullptr : new (std::nothrow) CQZVFrameTable{};
}

void CQZVFrameTable::DestroyAndFree(CQZVFrameTable* table) noexcept {
  if (!table) return;
  table->Destroy();
  delete table;
}

void CQZVFrameTable::Destroy() noexcept {
  std::free(ft_pvfte);
  std::free(ft_pafte);
  ft_pvfte = nullptr;
  ft_pafte = nullptr;
  ft_nVideoCapacity = ft_nVideoFrames = 0;
  ft_nAudioCapacity = ft_nAudioFrames = 0;
}

bool CQZVFrameTable::AppendVideoFrame(ULONGLONG pos, ULONG size) noexcept {
  if (pos == QZV_INVALID64 || size == QZV_INVALID32) return false;
  if (ft_nVideoFrames >= ft_nVideoCapacity && !GrowEntries(ft_pvfte, ft_nVideoCapacity)) return false;
  ft_pvfte[ft_nVideoFrames] = VFTE{pos, size};
  LogLevel(3, TEXT("Append video frame table entry number %I64d ( pos = %I64d, size = %4ld )"),
           static_cast<LONGLONG>(ft_nVideoFrames), static_cast<LONGLONG>(pos), static_cast<LONG>(size));
  ++ft_nVideoFrames;
  return true;
}

bool CQZVFrameTable::AppendAudioFrame(ULONGLONG pos, ULONG size, ULONGLONG startSample, ULONG lengthSamples) noexcept {
  if (pos == QZV_INVALID64 || size == QZV_INVALID32 || startSample == QZV_INVALID64 || lengthSamples == QZV_INVALID32) {
    return false;
  }
  if (ft_nAudioFrames >= ft_nAudioCapacity && !GrowEntries(ft_pafte, ft_nAudioCapacity)) return false;
  ft_pafte[ft_nAudioFrames] = AFTE{pos, size, startSample, lengthSamples};
  ++ft_nAudioFrames;
  return true;
}

bool CQZVFrameTable::RemoveVideoFrames(ULONGLONG first, ULONGLONG count) noexcept {
  return RemoveEntries(ft_pvfte, ft_nVideoFrames, first, count);
}

bool CQZVFrameTable::RemoveAudioFrames(ULONGLONG first, ULONGLONG count) noexcept {
  return RemoveEntries(ft_pafte, ft_nAudioFrames, first, count);
}

const VFTE& CQZVFrameTable::InvalidEntry() noexcept { return g_invalidVideoEntry; }

const VFTE& CQZVFrameTable::VideoFrameTableEntry(LONGLONG index) const noexcept {
  if (!ft_pvfte || index < 0 || static_cast<ULONGLONG>(index) >= ft_nVideoFrames) return g_invalidVideoEntry;
  for (LONGLONG i = index; i >= 0; --i) {
    const VFTE& entry = ft_pvfte[i];
    if (entry.ui64Pos == QZV_INVALID64 || entry.sztSize == QZV_INVALID32) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::VideoFrameTableEntry:  WARNING ft_pvfte[%I64d] invalid\n"), i);
      continue;
    }
    if (entry.sztSize == 0) continue;
    if (i == 0 || entry.ui64Pos != ft_pvfte[i - 1].ui64Pos || entry.sztSize != ft_pvfte[i - 1].sztSize) return entry;
  }
  return g_invalidVideoEntry;
}

ULONG CQZVFrameTable::MaxVideoFrameSize() const noexcept {
  ULONG largest = 0;
  for (ULONGLONG i = 0; ft_pvfte && i < ft_nVideoFrames; ++i) {
    if (ft_pvfte[i].sztSize > largest) largest = ft_pvfte[i].sztSize;
  }
  return largest;
}

ULONG CQZVFrameTable::MaxAudioFrameSize() const noexcept {
  ULONG largest = 0;
  for (ULONGLONG i = 0; ft_pafte && i < ft_nAudioFrames; ++i) {
    if (ft_pafte[i].sztSize > largest) largest = ft_pafte[i].sztSize;
  }
  return largest;
}

LONGLONG CQZVFrameTable::AudioFrameStartSample(ULONGLONG i) const noexcept {
  if (!ft_pafte || i >= ft_nAudioFrames) return -1;
  return static_cast<LONGLONG>(ft_pafte[i].ui64StartSample - ft_pafte[0].ui64StartSample);
}

LONGLONG CQZVFrameTable::AudioFrameEndSample(ULONGLONG i) const noexcept {
  if (!ft_pafte || i >= ft_nAudioFrames) return -1;
  const ULONGLONG first = ft_pafte[0].ui64StartSample;
  if (ft_pafte[i].ulLengthSamples == QZV_INVALID32) return static_cast<LONGLONG>(QZV_INVALID64 - first);
  return static_cast<LONGLONG>(ft_pafte[i].ui64StartSample + ft_pafte[i].ulLengthSamples - first);
}

LONGLONG CQZVFrameTable::FindAudioFrame(ULONGLONG sample) const noexcept {
  const ULONGLONG count = ft_pafte ? ft_nAudioFrames : 0;
  const ULONGLONG total = count ? static_cast<ULONGLONG>(AudioFrameEndSample(count - 1)) : 0;
  if (sample >= total) return -1;
  // sample < total, so the estimate is below count but for rounding; the walk below corrects it.
  ULONGLONG guess = static_cast<ULONGLONG>(static_cast<double>(count) * static_cast<double>(sample) /
                                           static_cast<double>(total));
  // The start of frame 0 is 0, which no sample is below: the walk down ends there at the latest.
  while (guess > 0 && static_cast<ULONGLONG>(AudioFrameStartSample(guess)) > sample) --guess;
  for (ULONGLONG i = guess; i < count; ++i) {
    if (sample < static_cast<ULONGLONG>(AudioFrameEndSample(i))) return static_cast<LONGLONG>(i);
  }
  return -1;
}
