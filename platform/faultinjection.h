// Fault injection for the reliability tests: a seam in the calls that change a file (WriteFile,
// QzWriteFileAt, SetEndOfFile, FlushFileBuffers) and in the allocations of the frame table code.
//
// Off unless a plan is set, either in the process (QzFaultInjectionSetPlan) or through the
// environment variable QZV_FAULT_INJECTION, which a module or a child process reads for itself
// (it is read again whenever its text changes, and the counters start again then). A plan is
// "<family>:<n>[:<error>][@tag]" (a tag only makes the text new, so the counters start again):
//
//   write:N[:E]     the Nth WriteFile or QzWriteFileAt fails with Windows error E (default 112,
//                   ERROR_DISK_FULL)
//   truncate:N[:E]  the Nth SetEndOfFile fails (default 31, ERROR_GEN_FAILURE: EIO)
//   flush:N[:E]     the Nth FlushFileBuffers fails (default 31)
//   alloc:N         the Nth allocation of the frame table code fails
//   new:N           the Nth C++ allocation (operator new) of a program that routes its
//                   allocations here (the qzv tool) throws std::bad_alloc
//   kill:N          the process ends before its Nth file change (write, truncation or flush), as
//                   with SIGKILL (on Windows TerminateProcess)
//   interrupt:N     SIGINT before the Nth file change: the process ends, unless it handles SIGINT,
//                   when it goes on as after a Ctrl-C and the call is made (on Windows
//                   TerminateProcess, as kill)
//   freeze:N        from the Nth file change on, the calls report success and change nothing: the
//                   file stays as a kill at that point leaves it, while the process goes on
//
// When a fault fires, a line "qzv fault injection: <plan> fired at <call>" (a write, a truncation,
// a flush, an allocation) goes to standard error and,
// when QZV_FAULT_INJECTION_LOG names a file, is appended to that file (so that a test can tell
// a fault that fired from a plan beyond the last call).
#pragma once

#include "platform/qzwin.h"

enum class QzFaultPoint { Write, Truncate, Flush, Allocation, New };
enum class QzFaultAction {
  Proceed,  // make the call
  Fail,     // fail it; the last error is set
  Pretend,  // report success without changing anything
};

// What the hooked call at point does now. Without a plan: Proceed, at the cost of one lookup.
QzFaultAction QzFaultCheck(QzFaultPoint point) noexcept;

// The result of a hooked call that does not go ahead: Fail gives FALSE, Pretend gives TRUE with
// *done = n (when done is given).
inline BOOL QzFaultResult(QzFaultAction action, DWORD* done, DWORD n) noexcept {
  if (action != QzFaultAction::Pretend) return FALSE;
  if (done) *done = n;
  return TRUE;
}

// True when the allocation about to be made is to fail (the hook of the frame table code).
inline bool QzFaultAllocationFails() noexcept { return QzFaultCheck(QzFaultPoint::Allocation) == QzFaultAction::Fail; }

// Sets the process's own plan (it takes precedence over the environment); null or "" clears it.
// False, and no plan, for a text that is not a plan.
bool QzFaultInjectionSetPlan(const char* plan) noexcept;
// Sets (or, with null or "", removes) QZV_FAULT_INJECTION in the process environment, where
// modules of their own and child processes read it, and QZV_FAULT_INJECTION_LOG to logPath.
bool QzFaultInjectionSetEnvironment(const char* plan, const char* logPath = nullptr) noexcept;
// How often the process's own plan has fired since it was set.
unsigned QzFaultInjectionFired() noexcept;

#ifdef _WIN32
// On Windows the truncation and flush are the system's own calls; the code that includes this
// header reaches them through the seam.
BOOL QzFaultSetEndOfFile(HANDLE file) noexcept;
BOOL QzFaultFlushFileBuffers(HANDLE file) noexcept;
#define SetEndOfFile QzFaultSetEndOfFile
#define FlushFileBuffers QzFaultFlushFileBuffers
#endif
