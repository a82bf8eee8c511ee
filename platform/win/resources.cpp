// Registered string tables on Windows, searched before the module's own string resources.
#define QZ_PLATFORM_WIN_IMPL 1
#include "platform/qzwin.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Registration {
  HMODULE module;
  const QzStringTableEntry* entries;
  SIZE_T count;
};

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::vector<Registration>& Tables() {
  static std::vector<Registration> tables;
  return tables;
}

}  // namespace

BOOL QzRegisterStringTable(HMODULE module, const QzStringTableEntry* entries, SIZE_T count) noexcept {
  if (!entries && count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(TableLock());
  try {
    Tables().push_back({module, entries, count});
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL QzUnregisterStringTable(HMODULE module, const QzStringTableEntry* entries) noexcept {
  std::lock_guard<std::mutex> guard(TableLock());
  auto& tables = Tables();
  for (auto it = tables.end(); it != tables.begin();) {
    --it;
    if (it->module == module && it->entries == entries) {
      tables.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

int QzLoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept {
  if (!buffer || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = nullptr;
  {
    std::lock_guard<std::mutex> guard(TableLock());
    const auto& tables = Tables();
    for (auto it = tables.rbegin(); it != tables.rend() && !text; ++it) {
      if (it->module != instance) continue;
      for (SIZE_T i = 0; i < it->count; ++i) {
        if (it->entries[i].id == id && it->entries[i].text) {
          text = it->entries[i].text;
          break;
        }
      }
    }
  }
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
  SIZE_T length = wcslen(text);
  const SIZE_T maxCount = 0x7FFFFFFF;
  if (length > maxCount) length = maxCount;
  if (bufferMax == 0) {
    std::memcpy(buffer, &text, sizeof text);  // buffer is the caller's pointer slot
    return static_cast<int>(length);
  }
  SIZE_T n = length < static_cast<SIZE_T>(bufferMax) - 1 ? length : static_cast<SIZE_T>(bufferMax) - 1;
  std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}
