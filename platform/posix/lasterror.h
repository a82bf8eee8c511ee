// The thread's last error: a Windows error code kept per thread.
#pragma once
#include "platform/posix/wintypes.h"

DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;
// Maps an errno value to the Windows error code with the same meaning.
DWORD QzWin32ErrorFromErrno(int err) noexcept;
// Sets the last error from errno and returns the Windows code.
DWORD QzSetLastErrorFromErrno() noexcept;
