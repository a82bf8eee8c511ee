// The process environment under its Win32 names (narrow forms).
#pragma once

#include "platform/posix/wintypes.h"

// Copies the value with its terminating zero and returns its length; when the buffer is too small
// returns the size needed (length + 1) and copies nothing. 0 with ERROR_ENVVAR_NOT_FOUND when the
// variable is not set.
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) noexcept;
// Sets the variable, or removes it when value is null.
BOOL SetEnvironmentVariableA(const char* name, const char* value) noexcept;
