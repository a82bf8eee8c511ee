/*
 * Checks the arguments, then reports the key as not found.
 */
#include "platform/posix/registry.h"

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept {
  if (!key || !subKey) return ERROR_INVALID_PARAMETER;
  return ERROR_FILE_NOT_FOUND;
}
