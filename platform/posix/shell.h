// The shell's folder and path functions for POSIX, written from what the system expects of them.
// Path functions accept both separators ('\\' and '/') wherever Windows accepts a backslash, so
// that the same rules serve Windows-style and POSIX paths. Folder lookups return POSIX folders
// where a counterpart exists (no trailing separator, as on Windows) and fail cleanly elsewhere.
#pragma once
#include "platform/posix/wintypes.h"
#include "platform/pathrules.h"

struct QzWindowTag;
using HWND = QzWindowTag*;

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
#define KF_FLAG_DEFAULT_PATH 0x00000400

// CSIDL values with a POSIX counterpart.
#define CSIDL_PERSONAL 0x0005
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_PROFILE 0x0028

// The temporary folder with a trailing separator: $TMPDIR, else /tmp/. Returns the length without
// the terminator; when bufferLength is too small, the size needed including the terminator
// (nothing written); 0 with the last error on failure.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) noexcept;

// Removes "." segments and resolves ".." segments against the segment before them (never above
// the root: a drive "X:" and its separator, a UNC "\\server\share\" or a leading separator).
// Separators are kept as written. dst holds MAX_PATH characters; FALSE (ERROR_INVALID_PARAMETER,
// or ERROR_INSUFFICIENT_BUFFER for a result of MAX_PATH characters or more) leaves dst empty.
BOOL PathCanonicalizeW(LPWSTR dst, LPCWSTR src) noexcept;

// "\\..." (either separator): any UNC path; "\\server" only; "\\server\share" only.
BOOL PathIsUNCW(LPCWSTR path) noexcept;
BOOL PathIsUNCServerW(LPCWSTR path) noexcept;
BOOL PathIsUNCServerShareW(LPCWSTR path) noexcept;
// The first character after the root ("X:\", "\", "\\server\share\"); null when there is no root.
LPWSTR PathSkipRootW(LPCWSTR path) noexcept;
// A scheme of two or more characters (a letter, then letters, digits, '+', '-', '.') and ':'.
BOOL PathIsURLW(LPCWSTR path) noexcept;

// The folder for a CSIDL value into path (MAX_PATH characters): application data
// ($XDG_CONFIG_HOME or ~/.config), local application data ($XDG_DATA_HOME or ~/.local/share),
// internet cache ($XDG_CACHE_HOME or ~/.cache), documents and profile ($HOME). Any other value,
// a missing $HOME or a too long folder: FALSE and an empty path. create is not supported and
// ignored.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create) noexcept;
