// The module lock count: outstanding reader references, the class factory's "in use" state and
// server locks. DllCanUnloadNow answers S_OK only while it is 0.
#pragma once

#include "platform/qzwin.h"

void DllLockModule() noexcept;    // atomic increment
void DllUnlockModule() noexcept;  // atomic decrement
LONG DllGetModuleLockCount() noexcept;
