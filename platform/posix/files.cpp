// Files for POSIX over our own handle object (see files.h).
//
// Sharing is recorded with open-file-description locks on four bytes far beyond any real data:
// each handle holds a shared lock on the byte of every right it has (read, write) and of every
// right it denies others (no FILE_SHARE_READ, no FILE_SHARE_WRITE). An open tests the bytes that
// conflict with it (F_OFD_GETLK sees locks of every other open file description, in this process
// or another) and takes its own, all under an exclusive flock() of the file, so that two opens
// cannot interleave their test and their locking.
//
// A handle without FILE_SHARE_WRITE knows that no other handle can change the file while it is
// open, so it keeps the file size after the first query and updates it on its own writes: then
// GetFileSize and FILE_END seeks make no system call.
#include "platform/posix/files.h"
#include "platform/faultinjection.h"
#include "platform/posix/threads.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/lasterror.h"

namespace {

constexpr std::uint64_t kHandleMagic = 0x454C49465A51ull;  // "QZFILE"
constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFFFFFFFF00ll);
constexpr off_t kLockHasRead = kLockBase + 0;
constexpr off_t kLockHasWrite = kLockBase + 1;
constexpr off_t kLockDeniesRead = kLockBase + 2;
constexpr off_t kLockDeniesWrite = kLockBase + 3;
// Largest transfer per system call (Linux moves at most 0x7FFFF000 bytes in one call).
constexpr DWORD kMaxIoChunk = 0x40000000u;

struct QzFile {
  std::uint64_t magic;
  int fd;
  bool canRead;
  bool canWrite;
  bool sizeCacheAllowed;  // no FILE_SHARE_WRITE: only this handle can change the file
  bool sizeKnown;
  ULONGLONG size;
  ULONGLONG pos;
};

std::atomic<ULONGLONG> g_reads{0};
std::atomic<ULONGLONG> g_writes{0};
std::atomic<ULONGLONG> g_seeks{0};
std::atomic<ULONGLONG> g_sizeQueries{0};
std::atomic<ULONGLONG> g_syscalls{0};

inline void CountSyscall() { g_syscalls.fetch_add(1, std::memory_order_relaxed); }

QzFile* FromHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* f = static_cast<QzFile*>(h);
  return f->magic == kHandleMagic ? f : nullptr;
}

QzFile* CheckHandle(HANDLE h) {
  QzFile* f = FromHandle(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// UTF-16 to UTF-8; false for an unpaired surrogate. U+DC80 to U+DCFF alone are bytes that are not
// UTF-8, kept so by the ANSI code page (platform/posix/text.h): they become those bytes again.
bool ToUtf8(LPCWSTR name, std::string& out) {
  for (const WCHAR* p = name; *p; ++p) {
    std::uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Converts a file name, setting the last error on failure.
bool FileNameToUtf8(LPCWSTR name, std::string& out) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    if (!ToUtf8(name, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (out.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

// 1: another open file description holds a lock on the byte; 0: none; -1: error (errno).
int LockHeldByOther(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  CountSyscall();
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

bool TakeSharedLock(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  CountSyscall();
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A file system without record locks (some network and user-space file systems) cannot hold the
// sharing rule; files there open as if every handle shared everything.
bool NoLocksHere(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// Applies the sharing rule for a new descriptor. Returns ERROR_SUCCESS or the error to report.
DWORD ClaimSharing(int fd, bool wantRead, bool wantWrite, DWORD share) {
  const bool denyRead = (share & FILE_SHARE_READ) == 0;
  const bool denyWrite = (share & FILE_SHARE_WRITE) == 0;
  int r;
  do {
    CountSyscall();
    r = flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return NoLocksHere(errno) ? ERROR_SUCCESS : QzWin32ErrorFromErrno(errno);

  DWORD result = ERROR_SUCCESS;
  bool locking = true;
  struct Test {
    bool needed;
    off_t byte;
  };
  const Test tests[] = {
      {wantRead, kLockDeniesRead},
      {wantWrite, kLockDeniesWrite},
      {denyRead, kLockHasRead},
      {denyWrite, kLockHasWrite},
  };
  for (const Test& t : tests) {
    if (!t.needed) continue;
    int held = LockHeldByOther(fd, t.byte);
    if (held < 0 && NoLocksHere(errno)) {
      locking = false;
      break;
    }
    if (held != 0) {
      result = held > 0 ? static_cast<DWORD>(ERROR_SHARING_VIOLATION) : QzWin32ErrorFromErrno(errno);
      break;
    }
  }
  if (result == ERROR_SUCCESS && locking) {
    const Test takes[] = {
        {wantRead, kLockHasRead},
        {wantWrite, kLockHasWrite},
        {denyRead, kLockDeniesRead},
        {denyWrite, kLockDeniesWrite},
    };
    for (const Test& t : takes) {
      if (t.needed && !TakeSharedLock(fd, t.byte)) {
        if (!NoLocksHere(errno)) result = QzWin32ErrorFromErrno(errno);
        break;
      }
    }
  }
  CountSyscall();
  flock(fd, LOCK_UN);
  return result;
}

// ENOENT means a missing file, or a missing directory on the way to it (ERROR_PATH_NOT_FOUND).
DWORD MissingFileError(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st {};
  CountSyscall();
  if (stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

void CloseFd(int fd) {
  CountSyscall();
  close(fd);
}

// The file size through the cache when allowed; false with the last error set on failure.
bool QuerySize(QzFile* f, ULONGLONG* size) {
  if (f->sizeKnown) {
    *size = f->size;
    return true;
  }
  struct stat st {};
  CountSyscall();
  if (fstat(f->fd, &st) != 0) {
    QzSetLastErrorFromErrno();
    return false;
  }
  *size = static_cast<ULONGLONG>(st.st_size);
  if (f->sizeCacheAllowed) {
    f->size = *size;
    f->sizeKnown = true;
  }
  return true;
}

void NoteWrittenUpTo(QzFile* f, ULONGLONG end) {
  if (f->sizeKnown && end > f->size) f->size = end;
}

// One pread per call for transfers up to kMaxIoChunk; larger ones continue while the system
// delivers whole pieces. A short piece means the end of the file.
bool ReadAt(QzFile* f, ULONGLONG pos, void* buffer, DWORD toRead, DWORD* read) {
  DWORD total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < toRead) {
    DWORD piece = toRead - total < kMaxIoChunk ? toRead - total : kMaxIoChunk;
    ULONGLONG at = pos + total;
    if (at > static_cast<ULONGLONG>(LLONG_MAX)) break;  // nothing can lie there
    ssize_t r;
    do {
      CountSyscall();
      r = pread(f->fd, out + total, piece, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      *read = total;
      QzSetLastErrorFromErrno();
      return false;
    }
    total += static_cast<DWORD>(r);
    if (static_cast<DWORD>(r) != piece) break;
  }
  *read = total;
  return true;
}

bool WriteAt(QzFile* f, ULONGLONG pos, const void* buffer, DWORD toWrite, DWORD* written) {
  DWORD total = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (total < toWrite) {
    DWORD piece = toWrite - total < kMaxIoChunk ? toWrite - total : kMaxIoChunk;
    ULONGLONG at = pos + total;
    if (at > static_cast<ULONGLONG>(LLONG_MAX) - piece) {
      *written = total;
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    ssize_t r;
    do {
      CountSyscall();
      r = pwrite(f->fd, in + total, piece, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      *written = total;
      NoteWrittenUpTo(f, pos + total);
      if (r == 0) {
        SetLastError(ERROR_DISK_FULL);
      } else {
        QzSetLastErrorFromErrno();
      }
      return false;
    }
    total += static_cast<DWORD>(r);
  }
  *written = total;
  NoteWrittenUpTo(f, pos + total);
  return true;
}

// Computes the new position of a move; false with the last error set when it cannot be made.
bool NewPosition(QzFile* f, LONGLONG distance, DWORD method, ULONGLONG* result) {
  LONGLONG base;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<LONGLONG>(f->pos); break;
    case FILE_END: {
      ULONGLONG size;
      if (!QuerySize(f, &size)) return false;
      base = static_cast<LONGLONG>(size);
      break;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  LONGLONG target;
  if (__builtin_add_overflow(base, distance, &target)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  *result = static_cast<ULONGLONG>(target);
  return true;
}

bool CreatesFile(DWORD disposition) {
  return disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
}

// Opens the descriptor for the disposition; -1 with the last error set when it cannot be had.
// *existed tells whether the file was there before. A file that exists is not truncated here.
int OpenDescriptor(const std::string& path, int flags, DWORD disposition, bool* existed) {
  int fd = -1;
  *existed = true;
  if (CreatesFile(disposition)) {
    // Create exclusively first, so that we know whether the file existed; truncation waits
    // until the sharing rule allowed the open.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      CountSyscall();
      fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        *existed = false;
        break;
      }
      if (errno != EEXIST || disposition == CREATE_NEW) break;
      CountSyscall();
      fd = open(path.c_str(), flags);
      if (fd < 0 && errno != ENOENT) break;
    }
  } else {
    CountSyscall();
    fd = open(path.c_str(), flags);
  }
  if (fd >= 0) return fd;
  const int e = errno;
  DWORD err = QzWin32ErrorFromErrno(e);
  if (e == EEXIST) err = ERROR_FILE_EXISTS;
  if (e == ENOENT) {
    try {
      err = MissingFileError(path);
    } catch (const std::bad_alloc&) {
    }
  }
  SetLastError(err);
  return -1;
}

// Only regular files are files here; directories and devices are refused as on Windows. The
// descriptor then blocks again. False (descriptor closed, last error set) for a refused one.
bool KeepRegularFile(int fd) {
  struct stat st {};
  CountSyscall();
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFd(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  CountSyscall();
  int fl = fcntl(fd, F_GETFL);
  CountSyscall();
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return true;
}

// A new handle object for the descriptor; null (descriptor closed, last error set) without memory.
QzFile* NewHandle(int fd, bool wantRead, bool wantWrite, DWORD share) {
  auto* f = new (std::nothrow) QzFile{};
  if (!f) {
    CloseFd(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  f->magic = kHandleMagic;
  f->fd = fd;
  f->canRead = wantRead;
  f->canWrite = wantWrite;
  f->sizeCacheAllowed = (share & FILE_SHARE_WRITE) == 0;
  f->sizeKnown = false;
  f->size = 0;
  f->pos = 0;
  return f;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                   HANDLE) noexcept {
  std::string path;
  if (!FileNameToUtf8(name, path)) return INVALID_HANDLE_VALUE;
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE;
  const bool wantRead = (access & GENERIC_READ) != 0;
  const bool wantWrite = (access & GENERIC_WRITE) != 0;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !wantWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Shared locks need a readable descriptor, so a write handle is opened for reading too.
  const int flags = (wantWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  bool existed = true;
  const int fd = OpenDescriptor(path, flags, disposition, &existed);
  if (fd < 0 || !KeepRegularFile(fd)) return INVALID_HANDLE_VALUE;

  DWORD shareError = ClaimSharing(fd, wantRead, wantWrite, share);
  if (shareError != ERROR_SUCCESS) {
    // A file created just now stays: another handle may have opened it in the meantime.
    CloseFd(fd);
    SetLastError(shareError);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    CountSyscall();
    if (ftruncate(fd, 0) != 0) {
      DWORD err = QzWin32ErrorFromErrno(errno);
      CloseFd(fd);
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
  }
  QzFile* f = NewHandle(fd, wantRead, wantWrite, share);
  if (!f) return INVALID_HANDLE_VALUE;
  const bool reportExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return f;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) noexcept {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  if (read) *read = 0;
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (overlapped || (!buffer && toRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD got = 0;
  bool ok = toRead == 0 || ReadAt(f, f->pos, buffer, toRead, &got);
  f->pos += got;
  if (read) *read = got;
  return ok ? TRUE : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) noexcept {
  g_writes.fetch_add(1, std::memory_order_relaxed);
  if (written) *written = 0;
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (overlapped || (!buffer && toWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Write); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, written, toWrite);
  DWORD put = 0;
  bool ok = toWrite == 0 || WriteAt(f, f->pos, buffer, toWrite, &put);
  f->pos += put;
  if (written) *written = put;
  return ok ? TRUE : FALSE;
}

BOOL QzReadFileAt(HANDLE file, ULONGLONG pos, void* buffer, DWORD toRead, DWORD* read) noexcept {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  if (read) *read = 0;
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (!buffer && toRead) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD got = 0;
  bool ok = toRead == 0 || ReadAt(f, pos, buffer, toRead, &got);
  if (read) *read = got;
  return ok ? TRUE : FALSE;
}

BOOL QzWriteFileAt(HANDLE file, ULONGLONG pos, const void* buffer, DWORD toWrite, DWORD* written) noexcept {
  g_writes.fetch_add(1, std::memory_order_relaxed);
  if (written) *written = 0;
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (!buffer && toWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Write); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, written, toWrite);
  DWORD put = 0;
  bool ok = toWrite == 0 || WriteAt(f, pos, buffer, toWrite, &put);
  if (written) *written = put;
  return ok ? TRUE : FALSE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) noexcept {
  g_seeks.fetch_add(1, std::memory_order_relaxed);
  QzFile* f = CheckHandle(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  LONGLONG dist = distanceHigh
                      ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(*distanceHigh)) << 32) |
                                              static_cast<ULONG>(distance))
                      : static_cast<LONGLONG>(distance);
  ULONGLONG target;
  if (!NewPosition(f, dist, method, &target)) return INVALID_SET_FILE_POINTER;
  if (!distanceHigh && target > 0xFFFFFFFFull) {
    // Without a high part the new position must be expressible in 32 bits.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  f->pos = target;
  if (distanceHigh) *distanceHigh = static_cast<LONG>(target >> 32);
  DWORD low = static_cast<DWORD>(target);
  // The low part 0xFFFFFFFF is ambiguous: a cleared last error tells success.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) noexcept {
  g_seeks.fetch_add(1, std::memory_order_relaxed);
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  ULONGLONG target;
  if (!NewPosition(f, distance.QuadPart, method, &target)) return FALSE;
  f->pos = target;
  if (newPosition) newPosition->QuadPart = static_cast<LONGLONG>(target);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) noexcept {
  g_sizeQueries.fetch_add(1, std::memory_order_relaxed);
  QzFile* f = CheckHandle(file);
  if (!f) return INVALID_FILE_SIZE;
  ULONGLONG size;
  if (!QuerySize(f, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
  DWORD low = static_cast<DWORD>(size);
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) noexcept {
  g_sizeQueries.fetch_add(1, std::memory_order_relaxed);
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG s;
  if (!QuerySize(f, &s)) return FALSE;
  size->QuadPart = static_cast<LONGLONG>(s);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) noexcept {
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Truncate); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, nullptr, 0);
  CountSyscall();
  if (ftruncate(f->fd, static_cast<off_t>(f->pos)) != 0) {
    QzSetLastErrorFromErrno();
    f->sizeKnown = false;
    return FALSE;
  }
  if (f->sizeCacheAllowed) {
    f->size = f->pos;
    f->sizeKnown = true;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) noexcept {
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Flush); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, nullptr, 0);
  CountSyscall();
  if (fsync(f->fd) != 0) {
    QzSetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

namespace {

ULONGLONG FileTimeOf(const struct timespec& t) {
  constexpr long long kFrom1601 = 11644473600ll;  // seconds from 1601-01-01 to 1970-01-01
  const long long ticks = (static_cast<long long>(t.tv_sec) + kFrom1601) * 10000000ll + t.tv_nsec / 100;
  return ticks < 0 ? 0 : static_cast<ULONGLONG>(ticks);
}

void PutFileTime(FILETIME* to, ULONGLONG ticks) {
  if (!to) return;
  to->dwLowDateTime = static_cast<DWORD>(ticks);
  to->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

}  // namespace

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) noexcept {
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  struct stat st {};
  CountSyscall();
  if (fstat(f->fd, &st) != 0) {
    QzSetLastErrorFromErrno();
    return FALSE;
  }
  PutFileTime(creation, FileTimeOf(st.st_ctim));
  PutFileTime(lastAccess, FileTimeOf(st.st_atim));
  PutFileTime(lastWrite, FileTimeOf(st.st_mtim));
  return TRUE;
}

BOOL QzGetFileStamp(HANDLE file, QzFileStamp* stamp) noexcept {
  QzFile* f = CheckHandle(file);
  if (!f) return FALSE;
  if (!stamp) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st {};
  CountSyscall();
  if (fstat(f->fd, &st) != 0) {
    QzSetLastErrorFromErrno();
    return FALSE;
  }
  stamp->size = static_cast<ULONGLONG>(st.st_size);
  stamp->lastWrite = FileTimeOf(st.st_mtim);
  return TRUE;
}

BOOL QzFlushFolderOf(LPCWSTR fileName) noexcept {
  std::string path;
  if (!FileNameToUtf8(fileName, path)) return FALSE;
  try {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    CountSyscall();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : QzWin32ErrorFromErrno(e));
      return FALSE;
    }
    CountSyscall();
    const bool ok = fsync(fd) == 0;
    const int e = errno;
    CloseFd(fd);
    if (!ok) {
      // A file system that cannot flush a folder has nothing more to give.
      if (e == EINVAL || e == EROFS) return TRUE;
      SetLastError(QzWin32ErrorFromErrno(e));
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL CloseHandle(HANDLE handle) noexcept {
  QzFile* f = FromHandle(handle);
  if (!f) return QzCloseThreadHandle(handle);
  f->magic = 0;
  CloseFd(f->fd);
  delete f;
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) noexcept {
  std::string path;
  if (!FileNameToUtf8(name, path)) return FALSE;
  struct stat st {};
  CountSyscall();
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  CountSyscall();
  if (unlink(path.c_str()) != 0) {
    const int e = errno;
    DWORD err = QzWin32ErrorFromErrno(e);
    if (e == ENOENT) {
      try {
        err = MissingFileError(path);
      } catch (const std::bad_alloc&) {
      }
    }
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

namespace {
void IdentityOf(const struct stat& st, QzFileIdentity* identity) noexcept {
  identity->volume = static_cast<ULONGLONG>(st.st_dev);
  identity->indexHigh = 0;
  identity->indexLow = static_cast<ULONGLONG>(st.st_ino);
}
}  // namespace

BOOL QzGetFileIdentity(LPCWSTR name, QzFileIdentity* identity) noexcept {
  if (!identity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path;
  if (!FileNameToUtf8(name, path)) return FALSE;
  struct stat st {};
  CountSyscall();
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(QzWin32ErrorFromErrno(errno));
    return FALSE;
  }
  IdentityOf(st, identity);
  return TRUE;
}

BOOL QzGetStandardOutputIdentity(QzFileIdentity* identity) noexcept {
  if (!identity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st {};
  CountSyscall();
  if (fstat(STDOUT_FILENO, &st) != 0) {
    SetLastError(QzWin32ErrorFromErrno(errno));
    return FALSE;
  }
  IdentityOf(st, identity);
  return TRUE;
}

QzFileCallCounts QzGetFileCallCounts() noexcept {
  return QzFileCallCounts{g_reads.load(std::memory_order_relaxed), g_writes.load(std::memory_order_relaxed),
                          g_seeks.load(std::memory_order_relaxed), g_sizeQueries.load(std::memory_order_relaxed),
                          g_syscalls.load(std::memory_order_relaxed)};
}

void QzResetFileCallCounts() noexcept {
  g_reads.store(0, std::memory_order_relaxed);
  g_writes.store(0, std::memory_order_relaxed);
  g_seeks.store(0, std::memory_order_relaxed);
  g_sizeQueries.store(0, std::memory_order_relaxed);
  g_syscalls.store(0, std::memory_order_relaxed);
}
