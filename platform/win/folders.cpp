// The folder flush on Windows. Outside the fault injection seam: a folder flush is no change of a
// file, and the seam's counts stay those of the POSIX layer.
#define QZ_PLATFORM_WIN_IMPL 1
#include "platform/qzwin.h"

#include <new>
#include <string>

BOOL QzFlushFolderOf(LPCWSTR fileName) noexcept {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::wstring folder(fileName);
    const std::size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
      folder = L".";
    } else if (slash == 0 || (slash == 2 && folder[1] == L':')) {
      folder.resize(slash + 1);  // the root keeps its separator
    } else {
      folder.resize(slash);
    }
    const HANDLE dir = QzCreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return TRUE;  // no folder handle to be had: nothing more to do
    const BOOL flushed = ::FlushFileBuffers(dir);
    const DWORD error = GetLastError();
    ::CloseHandle(dir);
    if (flushed) return TRUE;
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER ||
        error == ERROR_NOT_SUPPORTED) {
      return TRUE;  // the file system does not flush folders
    }
    SetLastError(error);
    return FALSE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
