// What the system uses beyond the Win32 API on Windows: the same extensions the POSIX layer
// offers (positioned file reads and writes with call counters, the current module, the module
// application object, registered string tables), over the system's own calls. Included by
// platform/qzwin.h after the system headers.
#pragma once

// Entry points are listed in the module's .def file.
#define QZ_DLLEXPORT

// ---- Files -----------------------------------------------------------------------------------

// CreateFileW that opens names of any length: a name whose full path is MAX_PATH characters or
// longer is opened by its extended-length form (QzExtendedLengthPath of GetFullPathNameW's
// answer), since the system refuses such names in a process that is not long-path aware, and a
// plug-in cannot choose its host's. Shorter names and "\\?\" / "\\.\" names go to the system as
// given. The system's CreateFileW name is routed here.
HANDLE QzCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) noexcept;

// Reads up to toRead bytes at the absolute offset pos; the handle's position is left unchanged.
// At or beyond the end of the file it succeeds with *read = 0, like ReadFile.
BOOL QzReadFileAt(HANDLE file, ULONGLONG pos, void* buffer, DWORD toRead, DWORD* read) noexcept;
// Writes at the absolute offset pos; the handle's position is left unchanged.
BOOL QzWriteFileAt(HANDLE file, ULONGLONG pos, const void* buffer, DWORD toWrite, DWORD* written) noexcept;

// What makes a file itself, whatever name, link or handle leads to it: the volume it lives on and
// its number there (volume serial number and file index). Two identities are one file exactly when all fields match.
struct QzFileIdentity {
  ULONGLONG volume;
  ULONGLONG indexHigh;
  ULONGLONG indexLow;
};
// The identity of the file name leads to, following symbolic links; FALSE with the last error
// when there is none (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED ...).
BOOL QzGetFileIdentity(LPCWSTR name, QzFileIdentity* identity) noexcept;
// The identity of what standard output writes to; FALSE when it is closed or is no file the
// system can name (on Windows a console or a pipe).
BOOL QzGetStandardOutputIdentity(QzFileIdentity* identity) noexcept;
inline bool QzSameFile(const QzFileIdentity& a, const QzFileIdentity& b) noexcept {
  return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

// Process-wide counters of the file calls, for benchmarks and cost tests: reads (ReadFile and
// QzReadFileAt), writes, seeks (SetFilePointer(Ex)) and size queries (GetFileSize(Ex)) count API
// calls; syscalls counts the system calls made for them. Unlike the POSIX layer every seek is a
// system call here, and QzReadFileAt/QzWriteFileAt make three (position, transfer, position).
// The system's names are routed to the counting forms below.
BOOL QzCountedReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) noexcept;
BOOL QzCountedWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) noexcept;
DWORD QzCountedSetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) noexcept;
BOOL QzCountedSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) noexcept;
DWORD QzCountedGetFileSize(HANDLE file, LPDWORD sizeHigh) noexcept;
BOOL QzCountedGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) noexcept;

// The file's size and last-write time as the system has them now (GetFileSizeEx and
// GetFileTime), so that a change made by another program shows: two stamps differ when the file
// was written in between (on a file system with coarse times a write within the same tick shows
// only in the size).
struct QzFileStamp {
  ULONGLONG size;
  ULONGLONG lastWrite;  // 100 ns units since 1601-01-01 (UTC)
};
BOOL QzGetFileStamp(HANDLE file, QzFileStamp* stamp) noexcept;
inline bool QzSameFileStamp(const QzFileStamp& a, const QzFileStamp& b) noexcept {
  return a.size == b.size && a.lastWrite == b.lastWrite;
}

// Flushes the folder that holds fileName as far as the system allows: FlushFileBuffers on the
// folder opened with FILE_FLAG_BACKUP_SEMANTICS. A folder that cannot be opened or flushed this
// way (file systems and shares that refuse it, a process without write access to the folder) is
// not an error: the system offers nothing more there, TRUE. FALSE only when the flush reports a
// failure of the device.
BOOL QzFlushFolderOf(LPCWSTR fileName) noexcept;

struct QzFileCallCounts {
  ULONGLONG reads;
  ULONGLONG writes;
  ULONGLONG seeks;
  ULONGLONG sizeQueries;
  ULONGLONG syscalls;
};
QzFileCallCounts QzGetFileCallCounts() noexcept;
void QzResetFileCallCounts() noexcept;

// ---- Threads ---------------------------------------------------------------------------------

// The POSIX layer frees a condition variable's resources here; Windows has nothing to free.
inline void QzDeleteConditionVariable(CONDITION_VARIABLE*) noexcept {}

// The processors this process may run on: the bits of its affinity mask (GetProcessAffinityMask),
// at least 1; the system's processor count when the mask cannot be read.
DWORD QzUsableProcessorCount() noexcept;

// ---- Modules ---------------------------------------------------------------------------------

// The loader's own words for the last LoadLibraryExW of this thread that failed (the system's
// message for the thread's last error; dlerror's text on POSIX), UTF-8 and terminated, cut to
// fit; the number of bytes written without the terminator, 0 when there is none. Call it right
// after the failed load, before anything else sets the last error.
DWORD QzGetModuleLoadErrorText(char* buffer, DWORD size) noexcept;

// The handle of the module this code is linked into (the plug-in DLL, or the executable when
// the system is linked statically), without a reference.
HMODULE QzGetCurrentModule() noexcept;

#include "platform/moduleapp.h"

// ---- String tables ---------------------------------------------------------------------------

#include "platform/stringtable.h"

// LoadStringW that looks in the registered tables first and then in the module's own string
// resources. The system's LoadStringW name is routed here, so callers keep writing LoadStringW.
int QzLoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept;

// ---- Paths -----------------------------------------------------------------------------------

#include "platform/pathrules.h"

// The system's names are routed to the functions above, so callers keep the Win32 names.
#ifndef QZ_PLATFORM_WIN_IMPL
#undef CreateFileW
#define CreateFileW QzCreateFileW
#define ReadFile QzCountedReadFile
#define WriteFile QzCountedWriteFile
#define SetFilePointer QzCountedSetFilePointer
#define SetFilePointerEx QzCountedSetFilePointerEx
#define GetFileSize QzCountedGetFileSize
#define GetFileSizeEx QzCountedGetFileSizeEx
#undef LoadStringW
#define LoadStringW QzLoadStringW
#undef PathCanonicalizeW
#define PathCanonicalizeW QzPathCanonicalizeW
#undef PathIsUNCW
#define PathIsUNCW QzPathIsUNCW
#undef PathIsUNCServerW
#define PathIsUNCServerW QzPathIsUNCServerW
#undef PathIsUNCServerShareW
#define PathIsUNCServerShareW QzPathIsUNCServerShareW
#undef PathSkipRootW
#define PathSkipRootW QzPathSkipRootW
#endif
