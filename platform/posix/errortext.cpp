/*
 * Turns an error code into a message text by searching two constant tables, then copies that text
 * either into the caller's buffer or into a block from the C heap. FormatMessageW checks its
 * arguments, has SystemText find the text, measures it and only then picks the destination, so
 * each failure returns 0 before any character is written. A block it allocated belongs to the
 * caller, who gives it back through LocalFree. The tables are read-only and the code keeps no
 * state between calls apart from the last error.
 */
#include "platform/posix/errortext.h"

#include <cstdlib>
#include <iterator>

#include "platform/posix/lasterror.h"

namespace {

// The text is a string literal that lives as long as the module, so lookups can return the bare
// pointer without copying or ownership.
struct ErrorText {
  DWORD code;
  const WCHAR* text;
};

// Windows error codes (also reached through HRESULT_FROM_WIN32).
constexpr ErrorText kWin32Texts[] = {
    {ERROR_SUCCESS, TEXT("The operation succeeded.\r\n")},
    {ERROR_INVALID_FUNCTION, TEXT("The function is not valid here.\r\n")},
    {ERROR_FILE_NOT_FOUND, TEXT("There is no file by that name.\r\n")},
    {ERROR_PATH_NOT_FOUND, TEXT("The folder of that path does not exist.\r\n")},
    {ERROR_TOO_MANY_OPEN_FILES, TEXT("No more files can be opened now.\r\n")},
    {ERROR_ACCESS_DENIED, TEXT("Permission to do this was refused.\r\n")},
    {ERROR_INVALID_HANDLE, TEXT("The handle does not stand for an open object.\r\n")},
    {ERROR_NOT_ENOUGH_MEMORY, TEXT("There is not enough memory for this.\r\n")},
    {ERROR_INVALID_DATA, TEXT("The data are not valid.\r\n")},
    {ERROR_OUTOFMEMORY, TEXT("Memory ran out before the operation could finish.\r\n")},
    {ERROR_WRITE_PROTECT, TEXT("The medium cannot be written to.\r\n")},
    {ERROR_SEEK, TEXT("The position could not be set on the device.\r\n")},
    {ERROR_WRITE_FAULT, TEXT("The device failed to write.\r\n")},
    {ERROR_READ_FAULT, TEXT("The device failed to read.\r\n")},
    {ERROR_GEN_FAILURE, TEXT("A device attached to the system failed.\r\n")},
    {ERROR_SHARING_VIOLATION, TEXT("Another process holds the file open in a way that forbids this access.\r\n")},
    {ERROR_LOCK_VIOLATION, TEXT("A lock held by another process covers part of the file.\r\n")},
    {ERROR_HANDLE_EOF, TEXT("The end of the file has been reached.\r\n")},
    {ERROR_HANDLE_DISK_FULL, TEXT("The disk has no room left.\r\n")},
    {ERROR_NOT_SUPPORTED, TEXT("The request is not supported.\r\n")},
    {ERROR_FILE_EXISTS, TEXT("A file by that name is already there.\r\n")},
    {ERROR_INVALID_PARAMETER, TEXT("A parameter is not valid.\r\n")},
    {ERROR_DISK_FULL, TEXT("There is not enough room on the disk.\r\n")},
    {ERROR_INSUFFICIENT_BUFFER, TEXT("The buffer given is too small for the data.\r\n")},
    {ERROR_INVALID_NAME, TEXT("The file name, folder name or volume label is not well formed.\r\n")},
    {ERROR_MOD_NOT_FOUND, TEXT("The module could not be found.\r\n")},
    {ERROR_PROC_NOT_FOUND, TEXT("The procedure could not be found in the module.\r\n")},
    {ERROR_BAD_EXE_FORMAT, TEXT("The file is not a module of this platform.\r\n")},
    {ERROR_NEGATIVE_SEEK, TEXT("The file position would lie before the start of the file.\r\n")},
    {ERROR_DIR_NOT_EMPTY, TEXT("The folder still holds entries.\r\n")},
    {ERROR_ALREADY_EXISTS, TEXT("The object to be created already exists.\r\n")},
    {ERROR_FILENAME_EXCED_RANGE, TEXT("The file name or its path is too long.\r\n")},
    {ERROR_MORE_DATA, TEXT("More data are waiting.\r\n")},
    {ERROR_INVALID_FLAGS, TEXT("The flags are not valid.\r\n")},
    {ERROR_NO_UNICODE_TRANSLATION, TEXT("The text has characters without a mapping to the target code page.\r\n")},
    {ERROR_RESOURCE_NAME_NOT_FOUND, TEXT("The resource name is not in the image file.\r\n")},
};

// HRESULTs of their own (not Windows error codes wrapped in an HRESULT).
constexpr ErrorText kHResultTexts[] = {
    {0x80004001u, TEXT("The operation is not implemented.\r\n")},
    {0x80004002u, TEXT("The object does not offer that interface.\r\n")},
    {0x80004003u, TEXT("A pointer is not valid.\r\n")},
    {0x80004004u, TEXT("The operation was cancelled.\r\n")},
    {0x80004005u, TEXT("The operation failed for an unstated reason.\r\n")},
    {0x8000FFFFu, TEXT("The operation failed unexpectedly.\r\n")},
    {0x80040001u, TEXT("The advise flags are not valid.\r\n")},
    {0x80040003u, TEXT("Advising is not supported.\r\n")},
    {0x80040110u, TEXT("The class does not support aggregation.\r\n")},
    {0x80040111u, TEXT("The class factory cannot supply that class.\r\n")},
};

// Linear search over the half-open range from begin to end. The tables need no sorting, but if a
// code were entered twice the first entry would win. Null means no match.
const WCHAR* FindText(const ErrorText* begin, const ErrorText* end, DWORD code) noexcept {
  for (const ErrorText* e = begin; e != end; ++e) {
    if (e->code == code) return e->text;
  }
  return nullptr;
}

// Tries the code as it stands in both tables before unwrapping it, so an HRESULT with an entry of
// its own gets that text. Null tells FormatMessageW that the code has no text.
const WCHAR* SystemText(DWORD code) noexcept {
  if (const WCHAR* t = FindText(std::begin(kWin32Texts), std::end(kWin32Texts), code)) return t;
  if (const WCHAR* t = FindText(std::begin(kHResultTexts), std::end(kHResultTexts), code)) return t;
  // HRESULT_FROM_WIN32: the text of the wrapped code.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    // For example 0x80070005 is in neither table; its low half is 5, ERROR_ACCESS_DENIED, whose
    // text is returned. A wrapped code without an entry still gives null.
    return FindText(std::begin(kWin32Texts), std::end(kWin32Texts), code & 0xFFFFu);
  }
  return nullptr;
}

// Counts WCHAR units before the terminating zero, the closing "\r\n" included as two. The text
// must not be null.
DWORD TextLength(const WCHAR* text) noexcept {
  DWORD n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*) noexcept {
  // The string and module flags are refused even together with the system flag, because the tables
  // are the one source searched here. A null buffer is refused in both modes, since both write
  // through it.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = SystemText(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const DWORD length = TextLength(text);
  WCHAR* out = nullptr;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // size is then the least number of characters to allocate.
    const DWORD chars = (size > length ? size : length) + 1;
    // This must be malloc, because LocalFree hands the block to free. The caller's pointer is set
    // only once the allocation has succeeded, so on failure it keeps its old value.
    out = static_cast<WCHAR*>(std::malloc(static_cast<size_t>(chars) * sizeof(WCHAR)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<WCHAR**>(buffer) = out;
  } else {
    // Equality is too small as well, since the terminating zero needs a place: the 24 characters
    // of the ERROR_MORE_DATA text fail with size 24 and fit with size 25. The text is never cut
    // short.
    if (size <= length) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buffer;
  }
  for (DWORD i = 0; i < length; ++i) out[i] = text[i];
  out[length] = 0;
  return length;
}

// Takes null too, as free ignores it; otherwise mem must be a block from malloc that has not been
// freed yet.
HLOCAL LocalFree(HLOCAL mem) noexcept {
  std::free(mem);
  return nullptr;
}
