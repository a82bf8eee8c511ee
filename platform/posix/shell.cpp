/*
 * Answers folder queries from environment variables and classifies paths by their text, without
 * checking that a folder exists. Both folder functions pick a UTF-8 folder name and hand it to
 * PutFolder, which converts it and reports the length needed, so that each caller can turn a
 * failure into its own result. The other path functions forward to the shared Qz rules.
 */
#include "platform/posix/shell.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/lasterror.h"
#include "platform/posix/text.h"

namespace {

bool IsAlpha(WCHAR c) noexcept { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Converts a UTF-8 folder into dst (MAX_PATH characters), adding a separator when asked.
bool PutFolder(const std::string& folder, LPWSTR dst, DWORD dstSize, bool trailingSep, DWORD* length) noexcept {
  if (folder.empty() || folder.size() >= 0x7FFFFFFF) return false;
  const int n = MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), nullptr, 0);
  if (n <= 0) return false;
  const bool addSep = trailingSep && folder.back() != '/';
  // The length is stored before the size check, so a caller sees 0 when the folder could not be
  // converted and a real length when only the buffer was too small.
  const DWORD need = static_cast<DWORD>(n) + (addSep ? 1 : 0);
  *length = need;
  if (!dst || need + 1 > dstSize) return false;
  MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), dst, n);
  if (addSep) dst[n] = u'/';
  dst[need] = 0;
  return true;
}

// A variable that is set but empty is treated as unset, so the fallbacks apply.
const char* Env(const char* name) noexcept {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) noexcept {
  const char* dir = Env("TMPDIR");
  std::string folder;
  try {
    folder = dir ? dir : "/tmp/";
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  DWORD length = 0;
  if (PutFolder(folder, buffer, bufferLength, true, &length)) return length;
  if (length == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // With TMPDIR set to "/tmp", the added separator makes the length 5; a buffer of 5 is too small
  // and the result is 6.
  return length + 1;  // the size needed, terminator included
}

BOOL PathCanonicalizeW(LPWSTR dst, LPCWSTR src) noexcept { return QzPathCanonicalizeW(dst, src); }
BOOL PathIsUNCW(LPCWSTR path) noexcept { return QzPathIsUNCW(path); }
BOOL PathIsUNCServerW(LPCWSTR path) noexcept { return QzPathIsUNCServerW(path); }
BOOL PathIsUNCServerShareW(LPCWSTR path) noexcept { return QzPathIsUNCServerShareW(path); }
LPWSTR PathSkipRootW(LPCWSTR path) noexcept { return QzPathSkipRootW(path); }

BOOL PathIsURLW(LPCWSTR path) noexcept {
  if (!path || !IsAlpha(path[0])) return FALSE;
  std::size_t i = 1;
  while (IsAlpha(path[i]) || (path[i] >= u'0' && path[i] <= u'9') || path[i] == u'+' || path[i] == u'-' ||
         path[i] == u'.') {
    ++i;
  }
  // At least two scheme characters are required so that a drive such as "C:" is not taken for a
  // URL: it stops with i at 1, while "http:" stops at 4.
  return i >= 2 && path[i] == u':';
}

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) noexcept {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared first, so that the early return on an exception also leaves an empty path.
  path[0] = 0;
  std::string folder;
  try {
    const char* home = Env("HOME");
    // The variable wins over the fallback under HOME; with neither, the empty result ends in
    // ERROR_NOT_SUPPORTED below.
    auto xdg = [&](const char* var, const char* fallback) -> std::string {
      if (const char* v = Env(var)) return v;
      return home ? std::string(home) + fallback : std::string();
    };
    switch (csidl) {
      case CSIDL_APPDATA:
        folder = xdg("XDG_CONFIG_HOME", "/.config");
        break;
      case CSIDL_LOCAL_APPDATA:
        folder = xdg("XDG_DATA_HOME", "/.local/share");
        break;
      case CSIDL_INTERNET_CACHE:
        folder = xdg("XDG_CACHE_HOME", "/.cache");
        break;
      case CSIDL_PERSONAL:
      case CSIDL_PROFILE:
        if (home) folder = home;
        break;
      default:
        break;
    }
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Drop trailing separators, as Windows gives folders without one (the root stays "/").
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  DWORD length = 0;
  if (folder.empty() || !PutFolder(folder, path, MAX_PATH, false, &length)) {
    path[0] = 0;
    // An empty folder means no counterpart or no HOME; otherwise PutFolder refused it.
    SetLastError(folder.empty() ? ERROR_NOT_SUPPORTED : ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}
