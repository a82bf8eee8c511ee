// QzString: the system's wide string. One pointer to the characters, preceded in the same block by
// a header of three 32-bit integers (reference count, length, capacity). Copies share the block
// and count references; a write to a shared block first makes a private copy. All empty strings
// share one static block. While a buffer handed out by GetBuffer is open, its reference count is
// below zero and copies take the characters instead of sharing. Blocks of up to 64, 128, 256 and
// 512 characters come from four pools of fixed-size blocks; longer ones from the heap.
//
// A QzString value is not for concurrent use without a lock; copies of one block may live on
// different threads. Running out of memory throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QzOSAL/QzFormat.h"
#include "platform/qzwin.h"

namespace QzOSAL {

// The module whose string table a QzString built from an identifier reads (default: null, the
// key under which the process's own table is registered on POSIX).
void QzSetResourceModule(HMODULE module) noexcept;
HMODULE QzGetResourceModule() noexcept;

namespace detail {
// The block header that precedes a QzString's characters.
struct QzStringData {
  std::atomic<std::int32_t> refs;  // < 0: not shareable (a GetBuffer is open)
  std::int32_t length;             // characters, without the terminator
  std::int32_t capacity;           // characters the block holds, without the terminator
  WCHAR* Chars() noexcept { return reinterpret_cast<WCHAR*>(this + 1); }
};
static_assert(sizeof(QzStringData) == 12, "three 32-bit integers before the characters");
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
}  // namespace detail

class QzString {
 public:
  QzString() noexcept;
  // A pointer value between 1 and 65535 is a string-table identifier: the string is loaded from
  // the module's string table (empty when absent). A null text gives an empty string.
  QzString(const WCHAR* text);
  QzString(const WCHAR* text, int count);  // the first count characters (clamped at 0)
  // Narrow text in the ANSI code page (UTF-8 on POSIX); null gives an empty string.
  QzString(const char* text);
  QzString(const QzString& other);
  QzString(QzString&& other) noexcept;
  ~QzString();

  QzString& operator=(const QzString& other);
  QzString& operator=(QzString&& other) noexcept;
  QzString& operator=(const WCHAR* text);
  QzString& operator+=(const QzString& other);
  QzString& operator+=(const WCHAR* text);
  QzString& operator+=(WCHAR ch);
  void Append(const WCHAR* text, int count);

  int Length() const noexcept { return Header()->length; }
  bool IsEmpty() const noexcept { return Length() == 0; }
  const WCHAR* Text() const noexcept { return m_pchData; }
  WCHAR operator[](int index) const noexcept { return m_pchData[index]; }
  // Room for characters without allocating.
  int Capacity() const noexcept { return Header()->capacity; }

  // A private, writable buffer of at least minLength characters (plus a terminator) that keeps
  // the content. Until ReleaseBuffer the buffer is not shared by copies.
  WCHAR* GetBuffer(int minLength);
  // Ends GetBuffer: the length becomes newLength (clamped to the capacity), or with -1 the
  // characters up to the first zero.
  void ReleaseBuffer(int newLength = -1);

  // printf formatting in the system's dialect (QzFormat.h), never truncated.
  template <class... A>
  void Format(const WCHAR* format, const A&... a) {
    auto list = QzMakeFormatArgs(a...);
    FormatV(format, QzFormatArgs(list.data(), list.size()));
  }
  void FormatV(const WCHAR* format, QzFormatArgs args);
  template <class... A>
  void AppendFormat(const WCHAR* format, const A&... a) {
    auto list = QzMakeFormatArgs(a...);
    AppendFormatV(format, QzFormatArgs(list.data(), list.size()));
  }
  void AppendFormatV(const WCHAR* format, QzFormatArgs args);

  // Counts and positions are clamped into the string.
  QzString Left(int count) const;
  QzString Right(int count) const;
  QzString Mid(int first) const;
  QzString Mid(int first, int count) const;

  // Index of the first or last match, -1 when none.
  int Find(const WCHAR* text, int start = 0) const noexcept;
  int Find(WCHAR ch, int start = 0) const noexcept;
  int FindOneOf(const WCHAR* set) const noexcept;
  int ReverseFind(WCHAR ch) const noexcept;
  int ReverseFindOneOf(const WCHAR* set) const noexcept;
  bool EndsWith(const WCHAR* text) const noexcept;  // false for a null or empty text

  // Remove the trailing run of white space, or of characters from set.
  void TrimRight();
  void TrimRight(const WCHAR* set);
  // Inserts text at index (clamped to 0..Length()); returns the new length.
  int Insert(int index, const WCHAR* text);
  int Insert(int index, WCHAR ch);
  void Empty() noexcept;

  friend bool operator==(const QzString& a, const QzString& b) noexcept;
  friend bool operator==(const QzString& a, const WCHAR* b) noexcept;

  // For tests and diagnostics: whether two strings use one block, and the block's count.
  bool SharesBufferWith(const QzString& other) const noexcept { return m_pchData == other.m_pchData; }
  int32_t RefCount() const noexcept;

 private:
  using Data = detail::QzStringData;
  Data* Header() const noexcept { return reinterpret_cast<Data*>(m_pchData) - 1; }

  void Release() noexcept;
  void AssignChars(const WCHAR* text, int count);
  void AssignCopy(const QzString& other);
  void MakeWritable(int minCapacity);
  void LoadFromTable(unsigned id);

  WCHAR* m_pchData;
};

}  // namespace QzOSAL
