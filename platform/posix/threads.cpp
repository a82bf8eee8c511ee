/*
 * Runs Win32-style threads, condition variables and a processor count on pthreads. CreateThread
 * allocates a QzThread, whose address is the handle, and ThreadMain runs the caller's routine and
 * records its result there. Waiting, reading the exit code and closing first check the handle's
 * magic, then work on flags shared with the running thread under its lock. The object is freed
 * once: by the close if the thread was joined or has finished, otherwise by the thread itself.
 */
#include "platform/posix/threads.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/posix/lasterror.h"

namespace {

constexpr std::uint64_t kThreadMagic = 0x4452485441455154ull;  // "TQEATHRD"

// Starts with a 64-bit magic like a file handle's object, so a HANDLE tells its kind.
struct QzThread {
  std::uint64_t magic;
  pthread_t thread;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  DWORD exitCode;
  bool joined;
  bool finished;  // the start routine has returned
  bool closed;    // the handle was closed before the thread ended: the thread frees the object
  pthread_mutex_t lock;      // guards the three flags
  pthread_mutex_t joinLock;  // one waiter joins, the others wait for it
};

// Destroys both mutexes, so they must be initialized, unlocked and out of reach of other threads.
void FreeThread(QzThread* t) noexcept {
  t->magic = 0;
  pthread_mutex_destroy(&t->lock);
  pthread_mutex_destroy(&t->joinLock);
  delete t;
}

// Reads the magic through the pointer, so apart from null and INVALID_HANDLE_VALUE the handle must
// point at a live object.
QzThread* ThreadFromHandle(HANDLE h) noexcept {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* t = static_cast<QzThread*>(h);
  return t->magic == kThreadMagic ? t : nullptr;
}

void* ThreadMain(void* arg) {
  auto* t = static_cast<QzThread*>(arg);
  const DWORD code = t->start(t->parameter);
  pthread_mutex_lock(&t->lock);
  t->exitCode = code;
  t->finished = true;
  // Copied under the lock: when it is false, a closer may free t as soon as the lock is released,
  // so t must not be touched after that.
  const bool closed = t->closed;
  pthread_mutex_unlock(&t->lock);
  if (closed) FreeThread(t);
  return nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) noexcept {
  if (security || flags != 0 || !start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* t = new (std::nothrow) QzThread{kThreadMagic, {}, start, parameter, STILL_ACTIVE, false, false, false, {}, {}};
  if (!t) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Both mutexes exist before pthread_create because the new thread may lock at once, and because
  // FreeThread destroys them when creation fails.
  pthread_mutex_init(&t->lock, nullptr);
  pthread_mutex_init(&t->joinLock, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int e = stackSize ? pthread_attr_setstacksize(&attr, stackSize) : 0;
  if (e == 0) e = pthread_create(&t->thread, &attr, &ThreadMain, t);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    FreeThread(t);
    SetLastError(e == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId) *threadId = 0;
  return t;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept {
  QzThread* t = ThreadFromHandle(handle);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (milliseconds != INFINITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Lock order is joinLock, then lock. joinLock stays held through pthread_join, so a second
  // waiter blocks here, then sees joined set and does not join the same pthread twice.
  pthread_mutex_lock(&t->joinLock);
  pthread_mutex_lock(&t->lock);
  const bool joined = t->joined;
  pthread_mutex_unlock(&t->lock);
  if (!joined) {
    pthread_join(t->thread, nullptr);  // the thread takes t->lock on its way out
    pthread_mutex_lock(&t->lock);
    t->joined = true;
    pthread_mutex_unlock(&t->lock);
  }
  pthread_mutex_unlock(&t->joinLock);
  return WAIT_OBJECT_0;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) noexcept {
  QzThread* t = ThreadFromHandle(thread);
  if (!t || !exitCode) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pthread_mutex_lock(&t->lock);
  *exitCode = t->finished ? t->exitCode : STILL_ACTIVE;
  pthread_mutex_unlock(&t->lock);
  return TRUE;
}

BOOL QzCloseThreadHandle(HANDLE handle) noexcept {
  QzThread* t = ThreadFromHandle(handle);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pthread_mutex_lock(&t->lock);
  t->magic = 0;  // the handle is gone whatever happens next
  // A joined thread has left ThreadMain, so nothing on its side can still use the object.
  if (t->joined) {
    pthread_mutex_unlock(&t->lock);
    FreeThread(t);
    return TRUE;
  }
  // Not waited for: the thread runs on detached, and whoever comes last frees the object.
  pthread_detach(t->thread);
  // Read under the lock together with setting closed, so exactly one side frees. If the thread is
  // still running, finished is false and ThreadMain later sees closed; if it finished first, it
  // saw closed false and the free falls to this call.
  const bool finished = t->finished;
  t->closed = true;
  pthread_mutex_unlock(&t->lock);
  if (finished) FreeThread(t);
  return TRUE;
}

void InitializeConditionVariable(CONDITION_VARIABLE* cv) noexcept { pthread_cond_init(&cv->qz_cond, nullptr); }

BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD milliseconds) noexcept {
  if (milliseconds != INFINITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The wait gives up one level of the recursive mutex; a thread that entered cs twice could keep
  // others out while it sleeps.
  return pthread_cond_wait(&cv->qz_cond, &cs->qz_mutex) == 0 ? TRUE : FALSE;
}

void WakeConditionVariable(CONDITION_VARIABLE* cv) noexcept { pthread_cond_signal(&cv->qz_cond); }
void WakeAllConditionVariable(CONDITION_VARIABLE* cv) noexcept { pthread_cond_broadcast(&cv->qz_cond); }
void QzDeleteConditionVariable(CONDITION_VARIABLE* cv) noexcept { pthread_cond_destroy(&cv->qz_cond); }

DWORD QzUsableProcessorCount() noexcept {
  // The mask may have more CPUs than a cpu_set_t holds: grow the set until the call fits it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    // Saved before CPU_FREE, which may change errno.
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<DWORD>(count) : 1;
    // EINVAL means the set was too small, so the size doubles, for example from 1024 to 2048;
    // other errors fall back to the online count.
    if (error != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<DWORD>(online) : 1;
}
