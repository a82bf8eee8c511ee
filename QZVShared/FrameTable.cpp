// CQZVFrameTable: construction, entries and lookups.
#include "QZVShared/FrameTable.h"
#include "QZVShared/FrameTableAppend.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QZVShared/SharedLog.h"
#include "host/Logger.h"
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

// Makes room for the entry behind `used`. A full capacity grows by QZV_FRAME_TABLE_GROWTH; the
// array is replaced only when that step is not within its reserve (the entries allocated, all
// beyond the capacity invalid), by one of the step alone or, when doubling, of at least twice the
// reserve, holding the old capacity's entries at its front. False (table unchanged) when the size
// would overflow or cannot be had.
template <class E>
bool RoomForOne(E*& entries, ULONGLONG used, ULONGLONG& capacity, ULONGLONG& reserve, bool doubling) noexcept {
  if (used < capacity) return true;
  if (capacity > UINT64_MAX - QZV_FRAME_TABLE_GROWTH) return false;
  const ULONGLONG wanted = capacity + QZV_FRAME_TABLE_GROWTH;
  if (wanted > reserve) {
    ULONGLONG grown = wanted;
    if (doubling && reserve <= UINT64_MAX / 2 && reserve * 2 > wanted) grown = reserve * 2;
    E* fresh = AllocInvalidEntries<E>(grown);
    if (!fresh) return false;
    if (entries && capacity) std::memcpy(fresh, entries, static_cast<std::size_t>(capacity) * sizeof(E));
    std::free(entries);
    entries = fresh;
    reserve = grown;
  }
  capacity = wanted;
  return true;
}

// Gives back the reserve beyond the capacity; a refused shrink keeps the larger array.
template <class E>
void ShrinkToCapacity(E*& entries, ULONGLONG capacity, ULONGLONG& reserve) noexcept {
  if (!entries || reserve <= capacity || capacity == 0) return;
  if (void* p = std::realloc(entries, static_cast<std::size_t>(capacity) * sizeof(E))) entries = static_cast<E*>(p);
  reserve = capacity;
}

bool PutVideo(CQZVFrameTable& t, ULONGLONG& reserve, bool doubling, bool log, ULONGLONG pos, ULONG size) noexcept {
  if (pos == QZV_INVALID64 || size == QZV_INVALID32) return false;
  if (!RoomForOne(t.ft_pvfte, t.ft_nVideoFrames, t.ft_nVideoCapacity, reserve, doubling)) return false;
  t.ft_pvfte[t.ft_nVideoFrames] = VFTE{pos, size};
  if (log) {
    LogLevel(3, TEXT("Append video frame table entry number %I64d ( pos = %I64d, size = %4ld )"),
             static_cast<LONGLONG>(t.ft_nVideoFrames), static_cast<LONGLONG>(pos), static_cast<LONG>(size));
  }
  ++t.ft_nVideoFrames;
  return true;
}

bool PutAudio(CQZVFrameTable& t, ULONGLONG& reserve, bool doubling, ULONGLONG pos, ULONG size, ULONGLONG startSample,
              ULONG lengthSamples) noexcept {
  if (pos == QZV_INVALID64 || size == QZV_INVALID32 || startSample == QZV_INVALID64 || lengthSamples == QZV_INVALID32) {
    return false;
  }
  if (!RoomForOne(t.ft_pafte, t.ft_nAudioFrames, t.ft_nAudioCapacity, reserve, doubling)) return false;
  t.ft_pafte[t.ft_nAudioFrames] = AFTE{pos, size, startSample, lengthSamples};
  ++t.ft_nAudioFrames;
  return true;
}

bool LevelThreeLogged() noexcept {
  CLogger* logger = QzGetLogger();
  return logger && logger->IsLevelEnabled(3);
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

// A single append cannot know the reserve of an array another component may have made: it
// takes the capacity for it and grows by exact steps.
bool CQZVFrameTable::AppendVideoFrame(ULONGLONG pos, ULONG size) noexcept {
  ULONGLONG reserve = ft_nVideoCapacity;
  return PutVideo(*this, reserve, false, true, pos, size);
}

bool CQZVFrameTable::AppendAudioFrame(ULONGLONG pos, ULONG size, ULONGLONG startSample, ULONG lengthSamples) noexcept {
  ULONGLONG reserve = ft_nAudioCapacity;
  return PutAudio(*this, reserve, false, pos, size, startSample, lengthSamples);
}

namespace QzvShared {

CFrameTableAppender::CFrameTableAppender(CQZVFrameTable& table) noexcept
    : m_table(table),
      m_videoReserve(table.ft_nVideoCapacity),
      m_audioReserve(table.ft_nAudioCapacity),
      m_logAppends(LevelThreeLogged()) {}

bool CFrameTableAppender::AppendVideo(ULONGLONG pos, ULONG size) noexcept {
  return PutVideo(m_table, m_videoReserve, true, m_logAppends, pos, size);
}

bool CFrameTableAppender::AppendAudio(ULONGLONG pos, ULONG size, ULONGLONG startSample, ULONG lengthSamples) noexcept {
  return PutAudio(m_table, m_audioReserve, true, pos, size, startSample, lengthSamples);
}

void CFrameTableAppender::Finish() noexcept {
  ShrinkToCapacity(m_table.ft_pvfte, m_table.ft_nVideoCapacity, m_videoReserve);
  ShrinkToCapacity(m_table.ft_pafte, m_table.ft_nAudioCapacity, m_audioReserve);
}

}  // namespace QzvShared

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
