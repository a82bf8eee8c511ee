// Block-wise file access for the frame table's readers, writer and scan: positioned reads through
// a window (so that a walk over many small chunks costs a few large reads, and a walk over large
// chunks one small read per header), and a buffered sequential writer. Internal to QZVShared.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/faultinjection.h"
#include "platform/qzwin.h"

namespace QzvShared {

// a + b, saturated at the largest 64-bit value (a position beyond every file).
inline ULONGLONG SaturatingAdd(ULONGLONG a, ULONGLONG b) noexcept { return a > ~0ULL - b ? ~0ULL : a + b; }

// Positioned reads of a file whose size is known, through one buffer. The handle's own position is
// not used and not moved.
class CFileWindow {
 public:
  CFileWindow(HANDLE file, ULONGLONG fileSize, std::size_t capacity) noexcept
      : m_file(file), m_fileSize(fileSize) {
    m_buffer = QzFaultAllocationFails() ? nullptr : static_cast<BYTE*>(std::malloc(capacity));
    m_capacity = m_buffer ? capacity : 0;
  }
  ~CFileWindow() { std::free(m_buffer); }
  CFileWindow(const CFileWindow&) = delete;
  CFileWindow& operator=(const CFileWindow&) = delete;

  bool Usable() const noexcept { return m_capacity != 0; }
  ULONGLONG FileSize() const noexcept { return m_fileSize; }

  // Makes the bytes [pos, pos + n) available (n at most the capacity), refilling the window at pos
  // with readAhead bytes when needed. Returns a pointer to them and in *got the number of bytes
  // the window holds from pos on: at least n, fewer only where the file ends (0 and null when the
  // read fails). The pointer is valid until the next call.
  const BYTE* Peek(ULONGLONG pos, std::size_t n, std::size_t readAhead, std::size_t* got) noexcept {
    *got = 0;
    if (n > m_capacity || pos >= m_fileSize) return nullptr;
    const ULONGLONG inFile = m_fileSize - pos;
    const std::size_t want = inFile < n ? static_cast<std::size_t>(inFile) : n;
    if (!(pos >= m_start && pos - m_start + want <= m_filled)) {
      std::size_t ask = readAhead < n ? n : (readAhead > m_capacity ? m_capacity : readAhead);
      if (ask > inFile) ask = static_cast<std::size_t>(inFile);
      DWORD read = 0;
      m_start = pos;
      m_filled = 0;
      if (!QzReadFileAt(m_file, pos, m_buffer, static_cast<DWORD>(ask), &read)) return nullptr;
      m_filled = read;
    }
    *got = static_cast<std::size_t>(m_start + m_filled - pos);
    return m_buffer + (pos - m_start);
  }

  // Copies up to n bytes (n at most the capacity) at pos into out. Returns the bytes copied, fewer
  // than n only where the file ends, or -1 when the read fails. readAhead is how many bytes a
  // refill asks for (at least n, at most the capacity).
  LONGLONG Read(ULONGLONG pos, void* out, std::size_t n, std::size_t readAhead = 0) noexcept {
    if (n > m_capacity) return -1;
    if (pos >= m_fileSize) return 0;
    const ULONGLONG inFile = m_fileSize - pos;
    const std::size_t want = inFile < n ? static_cast<std::size_t>(inFile) : n;
    if (!(pos >= m_start && pos - m_start + want <= m_filled)) {
      std::size_t ask = readAhead < n ? n : (readAhead > m_capacity ? m_capacity : readAhead);
      if (ask > inFile) ask = static_cast<std::size_t>(inFile);
      DWORD got = 0;
      m_start = pos;
      m_filled = 0;
      if (!QzReadFileAt(m_file, pos, m_buffer, static_cast<DWORD>(ask), &got)) return -1;
      m_filled = got;
      if (m_filled < want) {
        std::memcpy(out, m_buffer, m_filled);
        return static_cast<LONGLONG>(m_filled);
      }
    }
    std::memcpy(out, m_buffer + (pos - m_start), want);
    return static_cast<LONGLONG>(want);
  }

 private:
  HANDLE m_file;
  ULONGLONG m_fileSize;
  BYTE* m_buffer = nullptr;
  std::size_t m_capacity = 0;
  ULONGLONG m_start = 0;
  std::size_t m_filled = 0;
};

// Sequential writes at the handle's position, gathered into large WriteFile calls. After a failed
// or short write every further Put fails.
class CBufferedWriter {
 public:
  explicit CBufferedWriter(HANDLE file, std::size_t capacity = 256 * 1024) noexcept : m_file(file) {
    m_buffer = QzFaultAllocationFails() ? nullptr : static_cast<BYTE*>(std::malloc(capacity));
    m_capacity = m_buffer ? capacity : 0;
  }
  ~CBufferedWriter() { std::free(m_buffer); }
  CBufferedWriter(const CBufferedWriter&) = delete;
  CBufferedWriter& operator=(const CBufferedWriter&) = delete;

  bool Put(const void* data, std::size_t n) noexcept {
    if (m_failed) return false;
    if (m_capacity == 0 || n > m_capacity) return Flush() && WriteDirect(data, n);
    if (m_used + n > m_capacity && !Flush()) return false;
    std::memcpy(m_buffer + m_used, data, n);
    m_used += n;
    return true;
  }
  bool Flush() noexcept {
    if (m_failed) return false;
    const bool ok = WriteDirect(m_buffer, m_used);
    m_used = 0;
    return ok;
  }
  bool Failed() const noexcept { return m_failed; }

 private:
  bool WriteDirect(const void* data, std::size_t n) noexcept {
    const BYTE* p = static_cast<const BYTE*>(data);
    while (n > 0) {
      const DWORD slice = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      DWORD written = 0;
      if (!WriteFile(m_file, p, slice, &written, nullptr) || written != slice) {
        m_failed = true;
        return false;
      }
      p += slice;
      n -= slice;
    }
    return true;
  }

  HANDLE m_file;
  BYTE* m_buffer = nullptr;
  std::size_t m_capacity = 0;
  std::size_t m_used = 0;
  bool m_failed = false;
};

}  // namespace QzvShared
