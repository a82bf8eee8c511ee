// Threads and condition variables for POSIX under their Win32 names. A thread HANDLE points at a
// private object around a joinable pthread: WaitForSingleObject waits for the thread's end and
// CloseHandle frees the object (a thread not waited for runs on, detached). A CONDITION_VARIABLE
// is a pthread condition paired with a CRITICAL_SECTION that the sleeping thread entered once.
#pragma once
#include <pthread.h>

#include "platform/posix/files.h"
#include "platform/posix/sync.h"
#include "platform/posix/wintypes.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Starts start(parameter) on a new thread. Security and flags must be null and 0, the stack size
// 0 (the default) or a size in bytes. Null with the last error set when no thread could be made.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) noexcept;
// The processors this process may run on: the CPUs of its affinity mask (sched_getaffinity, so
// `taskset` and cgroup cpusets count), at least 1; the online processor count when the mask
// cannot be read.
DWORD QzUsableProcessorCount() noexcept;
// For a thread handle: waits for the thread's end. Only INFINITE is supported; anything else,
// or a handle that is not a thread's, gives WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
// The thread's return value once it has ended (STILL_ACTIVE before).
inline constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) noexcept;
// Called by CloseHandle for a handle that is not a file's: frees a thread object. FALSE (last
// error ERROR_INVALID_HANDLE) for anything else.
BOOL QzCloseThreadHandle(HANDLE handle) noexcept;

struct CONDITION_VARIABLE {
  pthread_cond_t qz_cond;
};
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;

void InitializeConditionVariable(CONDITION_VARIABLE* cv) noexcept;
// Leaves cs (entered once by this thread), waits for a wake and enters cs again. Only INFINITE is
// supported. TRUE after a wake (which may be spurious, as on Windows).
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD milliseconds) noexcept;
void WakeConditionVariable(CONDITION_VARIABLE* cv) noexcept;
void WakeAllConditionVariable(CONDITION_VARIABLE* cv) noexcept;
// Windows has no call to free a condition variable; the POSIX one needs it. A no-op on Windows
// (platform/win/extras.h).
void QzDeleteConditionVariable(CONDITION_VARIABLE* cv) noexcept;
