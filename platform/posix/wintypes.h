// The Win32 base types and error codes the system uses beyond the contract's, for POSIX, with the
// widths and values the Windows ABI gives them. The contract's own types (integer types, HRESULT
// and result codes, GUIDs, IUnknown, the GDI and wave records) come from qzv/abi.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qzv/abi.h"

using UCHAR = std::uint8_t;
using CHAR = char;
using SHORT = std::int16_t;
using INT = int;
using UINT = unsigned int;
using BOOLEAN = std::uint8_t;
using INT32 = std::int32_t;
using UINT32 = std::uint32_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;

using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPBYTE = BYTE*;

using HANDLE = void*;
// Declared but not defined here, so HMODULE is a pointer type of its own: a HANDLE, being void*,
// does not convert to it without a cast, while the other direction is implicit.
struct QzModuleTag;
using HMODULE = QzModuleTag*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();

// The ## pastes before macro expansion, so the argument must be a literal itself: TEXT("a") gives
// u"a", but TEXT(NAME) gives the identifier uNAME.
#define TEXT(s) u##s
#define WINAPI
#define STDAPI extern "C" HRESULT
#define CALLBACK

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
// Counts the terminating zero, so the longest path that fits has 259 characters.
#define MAX_PATH 260
#endif

// All bits set, not null: a failed open must be compared with this value, since a null test would
// let it through.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// Both views share the same 8 bytes. On a little-endian machine QuadPart 0x100000002 reads as
// LowPart 2 and HighPart 1; the sign lives in HighPart. The halves are reached through u, as there
// is no unnamed struct.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// ---- Win32 results -------------------------------------------------------------------------
#define FACILITY_WIN32 7
// Zero stays S_OK and a value with the top bit set is taken for an HRESULT already and passes
// unchanged. Otherwise the low 16 bits are kept under facility 7 and the failure bit:
// ERROR_ACCESS_DENIED (5) becomes 0x80070005.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// ---- Windows error codes (thread last error) -------------------------------------------------
#define ERROR_SUCCESS 0L
// The L suffix makes these codes long, which is 64 bits on LP64 systems; a DWORD last error
// compared with one is widened without changing its value.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

// ---- GDI pointer names -----------------------------------------------------------------------
using LPRECT = RECT*;
using LPCRECT = const RECT*;
using LPBITMAPINFOHEADER = BITMAPINFOHEADER*;
