#include "platform/posix/shell.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/lasterror.h"
#include "platform/posix/text.h"

namespace {

bool IsSep(WCHAR c) noexcept { return c == u'\\' || c == u'/'; }

bool IsAlpha(WCHAR c) noexcept { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Converts a UTF-8 folder into dst (MAX_PATH characters), adding a separator when asked.
bool PutFolder(const std::string& folder, LPWSTR dst, DWORD dstSize, bool trailingSep, DWORD* length) noexcept {
  if (folder.empty() || folder.size() >= 0x7FFFFFFF) return false;
  const int n = MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), nullptr, 0);
  if (n <= 0) return false;
  const bool addSep = trailingSep && folder.back() != '/';
  const DWORD need = static_cast<DWORD>(n) + (addSep ? 1 : 0);
  *length = need;
  if (!dst || need + 1 > dstSize) return false;
  MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), dst, n);
  if (addSep) dst[n] = u'/';
  dst[need] = 0;
  return true;
}

const char* Env(const char* name) noexcept {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Length of the root of path: "X:" plus a separator, "\\server\share\", or one separator.
std::size_t RootLength(LPCWSTR p) noexcept {
  if (IsSep(p[0]) && IsSep(p[1])) {
    std::size_t i = 2;
    int parts = 0;
    while (p[i] && parts < 2) {
      if (IsSep(p[i])) {
        ++parts;
        if (parts == 2) break;
      }
      ++i;
    }
    return p[i] ? i + 1 : i;  // include the separator that ends the share
  }
  if (IsAlpha(p[0]) && p[1] == u':') return IsSep(p[2]) ? 3 : 2;
  if (IsSep(p[0])) return 1;
  return 0;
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
  return length + 1;  // the size needed, terminator included
}

BOOL PathCanonicalizeW(LPWSTR dst, LPCWSTR src) noexcept {
  if (!dst || !src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Segments are written straight into dst; starts[] remembers where each kept segment begins so
  // that ".." can drop the last one. The source may be longer than MAX_PATH as long as the result
  // is not.
  constexpr std::size_t kMax = MAX_PATH;
  std::size_t starts[kMax];
  std::size_t kept = 0;
  std::size_t out = 0;
  auto put = [&](WCHAR c) {
    if (out + 1 >= kMax) return false;
    dst[out++] = c;
    return true;
  };
  const std::size_t root = RootLength(src);
  for (std::size_t i = 0; i < root; ++i) {
    if (!put(src[i])) {
      dst[0] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
  }
  std::size_t i = root;
  while (src[i]) {
    std::size_t end = i;
    while (src[end] && !IsSep(src[end])) ++end;
    const std::size_t len = end - i;
    const bool hasSep = src[end] != 0;
    const bool dot = len == 1 && src[i] == u'.';
    const bool dotdot = len == 2 && src[i] == u'.' && src[i + 1] == u'.';
    if (dot) {
      // dropped with its separator
    } else if (dotdot) {
      if (kept > 0) {
        out = starts[--kept];
      }
      // with nothing to drop, ".." cannot climb above the root and is dropped
    } else {
      if (kept >= kMax) {
        dst[0] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      starts[kept++] = out;
      for (std::size_t k = i; k < end + (hasSep ? 1 : 0); ++k) {
        if (!put(src[k])) {
          dst[0] = 0;
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return FALSE;
        }
      }
    }
    i = hasSep ? end + 1 : end;
  }
  dst[out] = 0;
  return TRUE;
}

BOOL PathIsUNCW(LPCWSTR path) noexcept { return path && IsSep(path[0]) && IsSep(path[1]); }

BOOL PathIsUNCServerW(LPCWSTR path) noexcept {
  if (!PathIsUNCW(path)) return FALSE;
  for (LPCWSTR p = path + 2; *p; ++p) {
    if (IsSep(*p)) return FALSE;
  }
  return TRUE;
}

BOOL PathIsUNCServerShareW(LPCWSTR path) noexcept {
  if (!PathIsUNCW(path)) return FALSE;
  int seps = 0;
  LPCWSTR p = path + 2;
  LPCWSTR lastSep = nullptr;
  for (; *p; ++p) {
    if (IsSep(*p)) {
      ++seps;
      lastSep = p;
    }
  }
  // Exactly one separator between a non-empty server and a non-empty share.
  return seps == 1 && lastSep != path + 2 && lastSep[1] != 0;
}

LPWSTR PathSkipRootW(LPCWSTR path) noexcept {
  if (!path || !*path) return nullptr;
  if (PathIsUNCW(path)) {
    const std::size_t n = RootLength(path);
    return const_cast<LPWSTR>(path + n);
  }
  if (IsAlpha(path[0]) && path[1] == u':') {
    return IsSep(path[2]) ? const_cast<LPWSTR>(path + 3) : nullptr;
  }
  if (IsSep(path[0])) return const_cast<LPWSTR>(path + 1);
  return nullptr;
}

BOOL PathIsURLW(LPCWSTR path) noexcept {
  if (!path || !IsAlpha(path[0])) return FALSE;
  std::size_t i = 1;
  while (IsAlpha(path[i]) || (path[i] >= u'0' && path[i] <= u'9') || path[i] == u'+' || path[i] == u'-' ||
         path[i] == u'.') {
    ++i;
  }
  return i >= 2 && path[i] == u':';
}

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) noexcept {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  path[0] = 0;
  std::string folder;
  try {
    const char* home = Env("HOME");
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
    SetLastError(folder.empty() ? ERROR_NOT_SUPPORTED : ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}
