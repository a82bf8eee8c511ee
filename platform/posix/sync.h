// Interlocked operations and critical sections for POSIX. Interlocked operations act on the
// Windows-width integers in place, as std::atomic operations with sequential consistency; a
// CRITICAL_SECTION is a recursive lock that the owning thread may enter again.
#pragma once
#include <atomic>
#include <pthread.h>

#include "platform/posix/wintypes.h"

namespace qz_detail {
template <class T>
inline std::atomic_ref<T> AtomicRef(T volatile* p) noexcept {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  return std::atomic_ref<T>(const_cast<T&>(*p));
}
}  // namespace qz_detail

// Each returns the new value (Increment/Decrement) or the previous value (Exchange*).
inline LONG InterlockedIncrement(LONG volatile* p) noexcept { return qz_detail::AtomicRef(p).fetch_add(1) + 1; }
inline LONG InterlockedDecrement(LONG volatile* p) noexcept { return qz_detail::AtomicRef(p).fetch_sub(1) - 1; }
inline LONG InterlockedExchange(LONG volatile* p, LONG value) noexcept { return qz_detail::AtomicRef(p).exchange(value); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG value) noexcept {
  return qz_detail::AtomicRef(p).fetch_add(value);
}
// Stores exchange when *p equals comparand; returns the value *p held before.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) noexcept {
  qz_detail::AtomicRef(p).compare_exchange_strong(comparand, exchange);
  return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) noexcept { return qz_detail::AtomicRef(p).fetch_add(1) + 1; }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) noexcept { return qz_detail::AtomicRef(p).fetch_sub(1) - 1; }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG value) noexcept {
  return qz_detail::AtomicRef(p).exchange(value);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG value) noexcept {
  return qz_detail::AtomicRef(p).fetch_add(value);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) noexcept {
  qz_detail::AtomicRef(p).compare_exchange_strong(comparand, exchange);
  return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* p, void* value) noexcept {
  return qz_detail::AtomicRef(p).exchange(value);
}
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) noexcept {
  qz_detail::AtomicRef(p).compare_exchange_strong(comparand, exchange);
  return comparand;
}

// A recursive lock. Initialize before first use and Delete after last use, as on Windows; the
// owning thread may enter it again and leaves it as often as it entered.
struct CRITICAL_SECTION {
  pthread_mutex_t qz_mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(CRITICAL_SECTION* cs) noexcept;
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spinCount) noexcept;
void DeleteCriticalSection(CRITICAL_SECTION* cs) noexcept;
void EnterCriticalSection(CRITICAL_SECTION* cs) noexcept;
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) noexcept;
void LeaveCriticalSection(CRITICAL_SECTION* cs) noexcept;
