// System message texts for error codes: FormatMessageW for the codes the system meets, with the
// buffer it allocates released by LocalFree. The texts are this layer's own words; like the
// system's, each ends in "\r\n". Codes without a text make FormatMessageW fail with
// ERROR_MR_MID_NOT_FOUND, as the system does for them.
#pragma once

#include <cstdarg>

#include "platform/posix/wintypes.h"

using HLOCAL = void*;

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define LANG_USER_DEFAULT 0x0400
#define LANG_SYSTEM_DEFAULT 0x0800

#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif

// Supported: FORMAT_MESSAGE_FROM_SYSTEM, with or without FORMAT_MESSAGE_ALLOCATE_BUFFER (then
// buffer is really a WCHAR** that receives a LocalAlloc'ed text). Inserts are never expanded,
// the width mask is ignored and every language gets the same text. Returns the number of
// characters written without the terminating zero, 0 on failure with the last error set.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) noexcept;

// Frees memory handed out by FormatMessageW; null for success, as on Windows.
HLOCAL LocalFree(HLOCAL mem) noexcept;
