/*
 * Wraps a pthread mutex as a critical section; the caller owns the storage and brackets its use
 * with initialisation and deletion.
 */
#include "platform/posix/sync.h"

void InitializeCriticalSection(CRITICAL_SECTION* cs) noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A default mutex could deadlock when its owner enters again.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->qz_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The spin count is ignored.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD) noexcept {
  InitializeCriticalSection(cs);
  return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) noexcept { pthread_mutex_destroy(&cs->qz_mutex); }
void EnterCriticalSection(CRITICAL_SECTION* cs) noexcept { pthread_mutex_lock(&cs->qz_mutex); }
// Succeeds at once for the thread that already owns the lock, and that entry needs its own Leave.
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) noexcept {
  return pthread_mutex_trylock(&cs->qz_mutex) == 0 ? TRUE : FALSE;
}
void LeaveCriticalSection(CRITICAL_SECTION* cs) noexcept { pthread_mutex_unlock(&cs->qz_mutex); }
