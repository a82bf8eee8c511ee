/*
 * Splits, tests and rewrites Windows paths purely as text, without looking at the file system.
 * RootLength finds the prefix that canonicalization must leave whole, and also serves
 * QzPathSkipRootW for UNC paths. The BOOL and pointer functions let no exception out, while
 * QzExtendedLengthPath returns a string and may throw.
 */
#include "platform/qzwin.h"

#include <cstddef>
#include <string>
#include <vector>

namespace {

constexpr WCHAR kBackslash = WCHAR('\\');
constexpr WCHAR kSlash = WCHAR('/');

bool IsSep(WCHAR c) noexcept { return c == kBackslash || c == kSlash; }
bool IsAlpha(WCHAR c) noexcept { return (c >= WCHAR('a') && c <= WCHAR('z')) || (c >= WCHAR('A') && c <= WCHAR('Z')); }

// Length of the root: "\\server\share\" (either separator), "X:\" or "X:", a leading separator.
std::size_t RootLength(LPCWSTR p) noexcept {
  if (IsSep(p[0]) && IsSep(p[1])) {
    std::size_t i = 2;
    int seps = 0;
    while (p[i]) {
      // In "\\srv\share\x" the second separator after the leading pair is at index 11, so the root
      // is 12 long. Without it the whole string is root.
      if (IsSep(p[i]) && ++seps == 2) return i + 1;
      ++i;
    }
    return i;
  }
  if (IsAlpha(p[0]) && p[1] == WCHAR(':')) return IsSep(p[2]) ? 3 : 2;
  return IsSep(p[0]) ? 1 : 0;
}

}  // namespace

BOOL QzPathCanonicalizeW(LPWSTR dst, LPCWSTR src) noexcept {
  if (!dst || !src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    const std::size_t root = RootLength(src);
    std::basic_string<WCHAR> out(src, root);
    std::vector<std::size_t> starts;  // where each kept segment begins in out
    std::size_t i = root;
    while (src[i]) {
      std::size_t end = i;
      while (src[end] && !IsSep(src[end])) ++end;
      const std::size_t len = end - i;
      const bool hasSep = src[end] != 0;
      if (len == 1 && src[i] == WCHAR('.')) {
        // dropped with its separator
      } else if (len == 2 && src[i] == WCHAR('.') && src[i + 1] == WCHAR('.')) {
        // drops the segment before it; never climbs above the root
        if (!starts.empty()) {
          // Cuts out back to where the last kept segment began: "C:\a\..\b" shrinks to "C:\" and
          // ends as "C:\b". With no segment left, ".." is simply dropped, also in a relative path.
          out.resize(starts.back());
          starts.pop_back();
        }
      } else {
        starts.push_back(out.size());
        out.append(src + i, end - i + (hasSep ? 1 : 0));  // the separator as written
      }
      i = hasSep ? end + 1 : end;
    }
    if (out.size() >= MAX_PATH) {
      dst[0] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // dst is first written after src has been read to its end, so both may be the same buffer.
    out.copy(dst, out.size());
    dst[out.size()] = 0;
    return TRUE;
  } catch (...) {
    dst[0] = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL QzPathIsUNCW(LPCWSTR path) noexcept { return path && IsSep(path[0]) && IsSep(path[1]); }

BOOL QzPathIsUNCServerW(LPCWSTR path) noexcept {
  if (!QzPathIsUNCW(path)) return FALSE;
  for (LPCWSTR p = path + 2; *p; ++p) {
    if (IsSep(*p)) return FALSE;
  }
  return TRUE;
}

BOOL QzPathIsUNCServerShareW(LPCWSTR path) noexcept {
  if (!QzPathIsUNCW(path)) return FALSE;
  int seps = 0;
  LPCWSTR lastSep = nullptr;
  for (LPCWSTR p = path + 2; *p; ++p) {
    if (IsSep(*p)) {
      // "\\srv\share" passes; "\\srv", "\\srv\" and "\\srv\share\x" do not.
      ++seps;
      lastSep = p;
    }
  }
  // Exactly one separator between a non-empty server and a non-empty share.
  return seps == 1 && lastSep != path + 2 && lastSep[1] != 0;
}

LPWSTR QzPathSkipRootW(LPCWSTR path) noexcept {
  if (!path || !*path) return nullptr;
  // The result points into the caller's string, at its terminator when nothing follows the root.
  if (QzPathIsUNCW(path)) return const_cast<LPWSTR>(path + RootLength(path));
  // "X:name" yields null here, although RootLength counts "X:" as a root.
  if (IsAlpha(path[0]) && path[1] == WCHAR(':')) return IsSep(path[2]) ? const_cast<LPWSTR>(path + 3) : nullptr;
  if (IsSep(path[0])) return const_cast<LPWSTR>(path + 1);
  return nullptr;
}

std::basic_string<WCHAR> QzExtendedLengthPath(LPCWSTR path) {
  if (!path) return {};
  std::basic_string<WCHAR> p(path);
  if (p.size() < MAX_PATH) return p;
  const bool rooted = p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]);
  if (rooted && (p[2] == WCHAR('?') || p[2] == WCHAR('.')) && p.size() >= 4 && IsSep(p[3])) return p;
  std::basic_string<WCHAR> out;
  if (IsAlpha(p[0]) && p[1] == WCHAR(':') && IsSep(p[2])) {
    out = std::basic_string<WCHAR>{kBackslash, kBackslash, WCHAR('?'), kBackslash} + p;
  } else if (rooted && !IsSep(p[2])) {
    // substr(1) drops one of the two leading separators, so "\\srv\share" becomes
    // "\\?\UNC\srv\share".
    out = std::basic_string<WCHAR>{kBackslash, kBackslash, WCHAR('?'), kBackslash, WCHAR('U'), WCHAR('N'), WCHAR('C')} +
          p.substr(1);
  } else {
    return p;
  }
  for (WCHAR& c : out) {
    if (c == kSlash) c = kBackslash;
  }
  return out;
}
