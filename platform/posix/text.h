// Code-page conversion for POSIX. The system ANSI code page (CP_ACP, CP_OEMCP, CP_THREAD_ACP) is
// UTF-8 here, as is CP_UTF8; wide text is UTF-16. Lengths are in bytes (narrow) and UTF-16 code
// units (wide); -1 as the source length means "zero-terminated, terminator included". A
// destination size of 0 asks for the required size. Failure returns 0 and sets the last error:
// ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, or ERROR_NO_UNICODE_TRANSLATION when the
// *_ERR_INVALID_CHARS flag is given and the source is not well formed.
// Without that flag, CP_UTF8 turns an ill-formed sequence into U+FFFD, as Windows does. The ANSI
// code pages are lossless instead, since they carry file names, which are bytes on POSIX: every
// byte of an ill-formed sequence becomes the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF), and
// such a surrogate becomes its byte again, so two names that differ only in bytes that are not
// UTF-8 stay two names.
#pragma once
#include "platform/posix/wintypes.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

// The system ANSI code page: CP_UTF8 on POSIX.
UINT GetACP() noexcept;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) noexcept;
// defaultChar and usedDefault must be null for CP_UTF8. For the ANSI code page, a lone surrogate
// becomes defaultChar (or '?') and sets *usedDefault.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, BOOL* usedDefault) noexcept;
