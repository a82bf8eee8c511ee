// The shell's path rules the system relies on, shared by both platforms, with both separators
// ('\\' and '/') wherever the system accepts a backslash. On POSIX they stand behind the shell's
// function names; on Windows those names are routed here, because the system's functions take
// only '\\' and its PathCanonicalizeW can write past a MAX_PATH destination for a longer source.
// Included by the platform headers after the base types.
#pragma once

#include <string>

// Removes "." segments and resolves ".." against the segment before (never above the root),
// keeping separators as written. The result must fit MAX_PATH characters with its terminator,
// else FALSE with ERROR_INSUFFICIENT_BUFFER and an empty dst; the source may be longer.
BOOL QzPathCanonicalizeW(LPWSTR dst, LPCWSTR src) noexcept;
BOOL QzPathIsUNCW(LPCWSTR path) noexcept;
BOOL QzPathIsUNCServerW(LPCWSTR path) noexcept;
BOOL QzPathIsUNCServerShareW(LPCWSTR path) noexcept;
LPWSTR QzPathSkipRootW(LPCWSTR path) noexcept;

// The extended-length form of a full path of MAX_PATH characters or more, which the system's
// file calls take at any length, also in a process that has not declared itself long-path
// aware (a host rarely has): "\\?\" before "X:\...", "\\?\UNC\" in place of the leading "\\"
// of "\\server\share\...", every '/' turned into '\' (that form takes names literally).
// Shorter paths, paths already in the "\\?\" or "\\.\" form and paths that are not full
// (relative, "X:name", "\name") come back as given. "." and ".." segments are not resolved: the
// caller hands in a full path from GetFullPathNameW. Throws std::bad_alloc.
std::basic_string<WCHAR> QzExtendedLengthPath(LPCWSTR path);
