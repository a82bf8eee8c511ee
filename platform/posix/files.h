// Files for POSIX: the Win32 file calls the system uses, over our own handle object.
//
// A HANDLE returned by CreateFileW points at a private object that owns one file descriptor and
// keeps the file position itself: SetFilePointer makes no system call, ReadFile is one pread and
// WriteFile one pwrite at that position. Positions are 64-bit; a position beyond the end of the
// file is allowed (as on Windows), a read there returns 0 bytes and succeeds.
//
// Sharing: access and share mode are honoured across handles of one process and across
// processes (open-file-description locks). A handle that lacks FILE_SHARE_WRITE keeps every
// other handle from gaining write access while it is open, and an open that asks for write
// access while another handle already holds it without FILE_SHARE_WRITE fails, as does an open
// without FILE_SHARE_WRITE while another handle holds write access: ERROR_SHARING_VIOLATION.
// The same holds for read access and FILE_SHARE_READ. On a file system without record locks the
// rule cannot be held and every open is allowed.
//
// A handle without FILE_SHARE_WRITE knows that only it can change the file while it is open: it
// asks the system for the size once and then follows its own writes and cuts, so GetFileSize and
// FILE_END moves make no system call. With FILE_SHARE_WRITE every size query asks the system.
//
// Failures return FALSE / INVALID_HANDLE_VALUE / INVALID_SET_FILE_POINTER / INVALID_FILE_SIZE and
// leave a Windows error code in the thread's last error (ERROR_FILE_NOT_FOUND 2,
// ERROR_ACCESS_DENIED 5, ERROR_INVALID_HANDLE 6, ERROR_SHARING_VIOLATION 32, ...).
#pragma once
#include "platform/posix/wintypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFFu))
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFFu))

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Asynchronous I/O is not supported: every call that takes an OVERLAPPED fails with
// ERROR_INVALID_PARAMETER when one is passed.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// name is UTF-16 and converted to UTF-8 (ERROR_NO_UNICODE_TRANSLATION for a lone surrogate).
// access: GENERIC_READ and/or GENERIC_WRITE. disposition: CREATE_NEW (fails with
// ERROR_FILE_EXISTS), CREATE_ALWAYS (truncates; last error ERROR_ALREADY_EXISTS when the file
// existed, else 0), OPEN_EXISTING, OPEN_ALWAYS (last error ERROR_ALREADY_EXISTS when it existed),
// TRUNCATE_EXISTING (needs GENERIC_WRITE). Attributes, flags and template are ignored.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) noexcept;

// Reads up to toRead bytes at the handle's position (one pread) and advances the position by the
// bytes read. At or beyond the end of the file it succeeds with *read = 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) noexcept;
// Writes at the handle's position (pwrite, repeated only on a partial write) and advances it.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) noexcept;

// Moves the handle's position; no system call. With distanceHigh the distance is the signed
// 64-bit value (*distanceHigh:distance) and the new position's high part is stored back there;
// without it the distance is the signed 32-bit value. Returns the low part of the new position.
// A move before offset 0 fails with ERROR_NEGATIVE_SEEK and leaves the position unchanged. The
// low part 0xFFFFFFFF is a failure only when the last error is not 0 (it is set to 0 on success).
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) noexcept;
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) noexcept;

// The file's size; the high part goes to *sizeHigh when given. INVALID_FILE_SIZE is a failure only
// when the last error is not 0 (it is set to 0 on success).
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) noexcept;
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) noexcept;

// Cuts or extends the file at the handle's position (needs GENERIC_WRITE).
BOOL SetEndOfFile(HANDLE file) noexcept;
BOOL FlushFileBuffers(HANDLE file) noexcept;
// The file's times, in 100 ns units since 1601-01-01 (UTC), from one fstat: the last write is
// st_mtim, the last access st_atim; POSIX keeps no creation time, so creation is st_ctim (the
// last status change). Any pointer may be null.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) noexcept;
// Closes a file handle, or a thread handle (platform/posix/threads.h); any other value fails with
// ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle) noexcept;
// Removes the name. Unlike Windows it does not refuse while handles are open: they keep working
// on the unnamed file. A directory gives ERROR_ACCESS_DENIED.
BOOL DeleteFileW(LPCWSTR name) noexcept;

// ---- Extensions of our own -------------------------------------------------------------------

// Reads up to toRead bytes at the absolute offset pos with one pread; the handle's position is
// left unchanged. Same results as ReadFile (0 bytes and TRUE at or beyond the end of the file).
BOOL QzReadFileAt(HANDLE file, ULONGLONG pos, void* buffer, DWORD toRead, DWORD* read) noexcept;
// Writes at the absolute offset pos; the handle's position is left unchanged.
BOOL QzWriteFileAt(HANDLE file, ULONGLONG pos, const void* buffer, DWORD toWrite, DWORD* written) noexcept;

// The file's size and last-write time as the system has them now (one fstat; never the size a
// handle without FILE_SHARE_WRITE follows itself), so that a change made by a program that takes
// no lock shows: two stamps differ when the file was written in between (on a file system with
// coarse times a write within the same tick shows only in the size).
struct QzFileStamp {
  ULONGLONG size;
  ULONGLONG lastWrite;  // 100 ns units since 1601-01-01 (UTC)
};
BOOL QzGetFileStamp(HANDLE file, QzFileStamp* stamp) noexcept;
inline bool QzSameFileStamp(const QzFileStamp& a, const QzFileStamp& b) noexcept {
  return a.size == b.size && a.lastWrite == b.lastWrite;
}

// Flushes the folder that holds fileName to the disk (fsync of the directory), so that a name
// made or removed in it survives a power cut. fileName is the file's own name (it need not exist
// any more); the folder is the part before its last separator, "." without one.
BOOL QzFlushFolderOf(LPCWSTR fileName) noexcept;

// What makes a file itself, whatever name, link or handle leads to it: the volume it lives on and
// its number there (device and inode). Two identities are one file exactly when all fields match.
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

// Process-wide counters of the calls above, for benchmarks. reads/writes/seeks/sizeQueries count
// API calls (ReadFile and QzReadFileAt are reads, SetFilePointer(Ex) seeks, GetFileSize(Ex)
// size queries); syscalls counts the system calls the file layer actually made for them.
struct QzFileCallCounts {
  ULONGLONG reads;
  ULONGLONG writes;
  ULONGLONG seeks;
  ULONGLONG sizeQueries;
  ULONGLONG syscalls;
};
QzFileCallCounts QzGetFileCallCounts() noexcept;
void QzResetFileCallCounts() noexcept;
