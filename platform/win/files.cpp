// Positioned reads and writes over the system's file calls, and the counters of the file calls.
#define QZ_PLATFORM_WIN_IMPL 1
#include "platform/qzwin.h"
#include "platform/faultinjection.h"

#include <atomic>
#include <new>
#include <string>

namespace {

// Each counter is atomic by itself, but the five are not updated or read as one unit.
struct Counters {
  std::atomic<ULONGLONG> reads{0};
  std::atomic<ULONGLONG> writes{0};
  std::atomic<ULONGLONG> seeks{0};
  std::atomic<ULONGLONG> sizeQueries{0};
  std::atomic<ULONGLONG> syscalls{0};
};

// A function-local static is built on first use, and thread-safely, so file calls made during
// other static initialisation can already count.
Counters& Counts() {
  static Counters counts;
  return counts;
}

// One API call adds 1 to its own counter and its system calls to the shared total. Relaxed order
// is enough because no other data is published through the counters.
void Count(std::atomic<ULONGLONG>& what, ULONGLONG syscalls) {
  what.fetch_add(1, std::memory_order_relaxed);
  Counts().syscalls.fetch_add(syscalls, std::memory_order_relaxed);
}

// Splits the offset into its 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The
// event handle stays null.
OVERLAPPED At(ULONGLONG pos) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(pos);
  ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return ov;
}

// A read or write with an OVERLAPPED on a synchronous handle moves the handle's position past the
// bytes moved; the callers expect it unchanged, so it is put back.
class KeepPosition {
 public:
  // A move by zero from the current position only reports where the handle stands. Saving,
  // transferring and restoring are separate calls, so nothing else may use the handle's position
  // in between.
  explicit KeepPosition(HANDLE file) noexcept : m_file(file) {
    LARGE_INTEGER zero{};
    m_ok = ::SetFilePointerEx(file, zero, &m_pos, FILE_CURRENT) != FALSE;
  }
  bool Ok() const noexcept { return m_ok; }
  ~KeepPosition() {
    if (!m_ok) return;
    // The destructor runs after the caller's return value is computed, and the seek may change the
    // last error, so the transfer's own error is kept across it.
    const DWORD err = GetLastError();
    ::SetFilePointerEx(m_file, m_pos, nullptr, FILE_BEGIN);
    SetLastError(err);
  }
  // A copy would put the position back a second time, possibly after the handle has moved on.
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  HANDLE m_file;
  LARGE_INTEGER m_pos{};
  bool m_ok = false;
};

}  // namespace

HANDLE QzCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) noexcept {
  const auto open = [&](LPCWSTR path) {
    return ::CreateFileW(path, access, share, security, disposition, flags, templateFile);
  };
  // The tests stop at the first mismatch, so a name shorter than four characters is not read past
  // its terminator. Either slash counts as a separator.
  const bool prefixed = name && (name[0] == L'\\' || name[0] == L'/') && (name[1] == L'\\' || name[1] == L'/') &&
                        (name[2] == L'?' || name[2] == L'.') && (name[3] == L'\\' || name[3] == L'/');
  if (!name || prefixed) return open(name);
  // A relative name is as long as the folder it is relative to makes it.
  const DWORD need = GetFullPathNameW(name, 0, nullptr, nullptr);
  // The size asked for includes the terminator: 260 means 259 characters, which still fits. A
  // failure gives 0 and also lands here, leaving the system's open to report the error.
  if (need <= MAX_PATH) return open(name);
  try {
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(name, need, full.data(), nullptr);
    // On success the length comes without the terminator, so it is below need. A larger answer
    // means the path grew between the two calls, as when the current folder changes; the name is
    // then opened as given.
    if (got == 0 || got >= need) return open(name);
    full.resize(got);
    return open(QzExtendedLengthPath(full.c_str()).c_str());
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an escaping exception would end the process; it is reported as
    // a failed open instead.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL QzReadFileAt(HANDLE file, ULONGLONG pos, void* buffer, DWORD toRead, DWORD* read) noexcept {
  // Counting comes before the argument checks, so refused calls are counted too.
  Count(Counts().reads, 3);  // the position is read, the bytes, the position put back
  if (read) *read = 0;
  // File positions are signed 64-bit values in the system's calls, so larger offsets are refused.
  if (!read || pos > static_cast<ULONGLONG>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Declared before the transfer so that every return below it puts the position back.
  KeepPosition keep(file);
  if (!keep.Ok()) return FALSE;
  OVERLAPPED ov = At(pos);
  if (::ReadFile(file, buffer, toRead, read, &ov)) return TRUE;
  // With an OVERLAPPED, a synchronous read at the end fails with this error, where a plain
  // ReadFile succeeds with zero bytes; the two are made alike here.
  if (GetLastError() == ERROR_HANDLE_EOF) {  // at or beyond the end: nothing read, not an error
    *read = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return FALSE;
}

BOOL QzWriteFileAt(HANDLE file, ULONGLONG pos, const void* buffer, DWORD toWrite, DWORD* written) noexcept {
  Count(Counts().writes, 3);
  if (written) *written = 0;
  if (!written || pos > static_cast<ULONGLONG>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked before the position is touched: an injected fault returns without any call on the
  // handle.
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Write); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, written, toWrite);
  KeepPosition keep(file);
  if (!keep.Ok()) return FALSE;
  OVERLAPPED ov = At(pos);
  return ::WriteFile(file, buffer, toWrite, written, &ov);
}

BOOL QzCountedReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) noexcept {
  Count(Counts().reads, 1);
  // QZ_PLATFORM_WIN_IMPL keeps the routing macros out of this source; with them this name would
  // lead back to QzCountedReadFile and recurse without end.
  return ::ReadFile(file, buffer, toRead, read, overlapped);
}

BOOL QzCountedWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) noexcept {
  Count(Counts().writes, 1);
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Write); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, written, toWrite);
  return ::WriteFile(file, buffer, toWrite, written, overlapped);
}

DWORD QzCountedSetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) noexcept {
  Count(Counts().seeks, 1);
  // The low half of a valid position can equal the failure value 0xFFFFFFFF, so callers need the
  // last error to tell them apart; nothing runs after the system call that could change it.
  return ::SetFilePointer(file, distance, distanceHigh, method);
}

BOOL QzCountedSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) noexcept {
  Count(Counts().seeks, 1);
  return ::SetFilePointerEx(file, distance, newPosition, method);
}

DWORD QzCountedGetFileSize(HANDLE file, LPDWORD sizeHigh) noexcept {
  Count(Counts().sizeQueries, 1);
  return ::GetFileSize(file, sizeHigh);
}

BOOL QzCountedGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) noexcept {
  Count(Counts().sizeQueries, 1);
  return ::GetFileSizeEx(file, size);
}

BOOL QzGetFileStamp(HANDLE file, QzFileStamp* stamp) noexcept {
  if (!stamp) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LARGE_INTEGER size{};
  FILETIME written{};
  // Called directly, so taking a stamp leaves the counters alone. The stamp is written only once
  // both queries have succeeded.
  if (!::GetFileSizeEx(file, &size) || !::GetFileTime(file, nullptr, nullptr, &written)) return FALSE;
  stamp->size = static_cast<ULONGLONG>(size.QuadPart);
  stamp->lastWrite = (static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return TRUE;
}
namespace {
// The identity must not be null; it is left untouched on failure.
BOOL IdentityOfHandle(HANDLE file, QzFileIdentity* identity) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return FALSE;
  identity->volume = info.dwVolumeSerialNumber;
  // The system's file index here is 64 bits and fits indexLow whole, so the upper field is zero
  // and compares equal for all files.
  identity->indexHigh = 0;
  identity->indexLow = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return TRUE;
}
}  // namespace

BOOL QzGetFileIdentity(LPCWSTR name, QzFileIdentity* identity) noexcept {
  if (!name || !identity) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No access asked: only the attributes are read, and a file another program holds still
  // answers. Backup semantics open folders too; links are followed.
  HANDLE file = QzCreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  const BOOL ok = IdentityOfHandle(file, identity);
  // Closing the handle may change the last error, so the query's error is saved first and put back
  // on failure.
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) ::SetLastError(error);
  return ok;
}

BOOL QzGetStandardOutputIdentity(QzFileIdentity* identity) noexcept {
  if (!identity) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // Null means the process has no standard output, the invalid value that the query failed; both
  // give the same error.
  if (out == INVALID_HANDLE_VALUE || out == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (::GetFileType(out) != FILE_TYPE_DISK) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The handle belongs to the process and is not closed here.
  return IdentityOfHandle(out, identity);
}

// The values are loaded one after another, so a call running on another thread may show in reads
// but not yet in syscalls.
QzFileCallCounts QzGetFileCallCounts() noexcept {
  Counters& c = Counts();
  return {c.reads.load(std::memory_order_relaxed), c.writes.load(std::memory_order_relaxed),
          c.seeks.load(std::memory_order_relaxed), c.sizeQueries.load(std::memory_order_relaxed),
          c.syscalls.load(std::memory_order_relaxed)};
}

// Calls made by other threads during the reset may survive in some counters and not in others; a
// measurement should start while no file calls are running.
void QzResetFileCallCounts() noexcept {
  Counters& c = Counts();
  for (std::atomic<ULONGLONG>* n : {&c.reads, &c.writes, &c.seeks, &c.sizeQueries, &c.syscalls})
    n->store(0, std::memory_order_relaxed);
}
