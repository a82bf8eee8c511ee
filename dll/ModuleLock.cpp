/*
 * Keeps one module-wide counter behind interlocked calls, so threads can change it concurrently.
 */
#include "dll/ModuleLock.h"

namespace {
LONG g_lModuleLockCount = 0;
}

void DllLockModule() noexcept { InterlockedIncrement(&g_lModuleLockCount); }
void DllUnlockModule() noexcept { InterlockedDecrement(&g_lModuleLockCount); }
// Exchanging 0 for 0 never changes the value, which makes this an atomic read.
LONG DllGetModuleLockCount() noexcept { return InterlockedCompareExchange(&g_lModuleLockCount, 0, 0); }
