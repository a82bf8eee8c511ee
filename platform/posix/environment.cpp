/*
 * Reads and changes the process environment through getenv, setenv and unsetenv, turning their
 * failures into a last error code.
 */
#include "platform/posix/environment.h"

#include <cstdlib>
#include <cstring>

#include "platform/posix/lasterror.h"

DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) noexcept {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::size_t length = std::strlen(value);
  if (length >= 0xFFFFFFFFu) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The size counts the terminating zero: "abc" with size 3 copies nothing and returns 4, with
  // size 4 it is copied and 3 comes back.
  if (!buffer || length + 1 > size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

BOOL SetEnvironmentVariableA(const char* name, const char* value) noexcept {
  if (!name || !*name || std::strchr(name, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int rc = value ? setenv(name, value, 1) : unsetenv(name);
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
