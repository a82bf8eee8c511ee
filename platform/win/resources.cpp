// Registered string tables on Windows, searched before the module's own string resources.
#define QZ_PLATFORM_WIN_IMPL 1
#include "platform/qzwin.h"

int QzLoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept {
  if (!buffer || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = QzFindRegisteredString(instance, id);
  // Not registered (or empty): the module's own resources, as the system has them.
  if (!text || !text[0]) {
    // Only a loaded module's resources are searched: a stray handle is no module at all.
    HMODULE loaded = nullptr;
    if (instance && (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                         reinterpret_cast<LPCWSTR>(instance), &loaded) ||
                     loaded != instance)) {
      if (bufferMax > 0) buffer[0] = 0;
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
    }
    const int n = ::LoadStringW(instance, id, buffer, bufferMax);
    if (n == 0) {
      // A module without resources or without a string table says so; either way there is no such string.
      const DWORD err = GetLastError();
      if (err == ERROR_RESOURCE_DATA_NOT_FOUND || err == ERROR_RESOURCE_TYPE_NOT_FOUND || err == ERROR_SUCCESS)
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      if (bufferMax > 0) buffer[0] = 0;
    }
    return n;
  }
  return QzCopyStringResource(text, buffer, bufferMax);
}
