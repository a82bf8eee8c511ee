/*
 * Looks a string up in the registered table and passes it on to QzCopyStringResource.
 */
#include "platform/posix/resources.h"

#include "platform/posix/lasterror.h"

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept {
  if (!buffer || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = QzFindRegisteredString(instance, id);
  if (!text || !text[0]) {
    // A failed lookup still leaves an empty string where there is room.
    if (bufferMax > 0) buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  return QzCopyStringResource(text, buffer, bufferMax);
}
