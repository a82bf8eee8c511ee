/*
 * Keeps reference-counted wide text and copies a block only when a write would be seen by another
 * owner. Methods that change text first test whether the block is private; if not, or if it is too
 * small, they fill a fresh block, release the old one and then switch the pointer. Release puts
 * the string back on the static empty block, so the pointer always has a header in front of it.
 * GetBuffer marks a block as open until ReleaseBuffer sets its length and makes it shareable
 * again.
 */
#include "QzOSAL/QzString.h"

#include <cstring>
#include <new>

#include "QzOSAL/QzAnsi.h"
#include "QzOSAL/QzStringPool.h"

namespace QzOSAL {
namespace {

using Data = detail::QzStringData;

// The largest capacity a block may have: length and capacity are 32-bit signed and the block
// also holds a terminator.
constexpr std::int32_t kMaxCapacity = 0x7FFFFFFE;

// The static block all empty strings share; its count is never changed.
struct EmptyBlock {
  Data header;
  // Must directly follow the header, because Chars() points just past it and readers of an empty
  // string expect a zero there.
  WCHAR terminator;
};
// Constant initialization makes the block usable by strings built before main, whatever the order
// of static constructors. Its count of 1 looks like sole ownership, so code that writes in place
// or changes counts has to test IsEmptyBlock first.
constinit EmptyBlock g_empty = {{{1}, 0, 0}, 0};

inline WCHAR* EmptyChars() noexcept { return g_empty.header.Chars(); }
inline bool IsEmptyBlock(const Data* d) noexcept { return d == &g_empty.header; }

std::atomic<HMODULE> g_resourceModule{nullptr};

// A fresh block with room for capacity characters, count 1, length 0.
Data* AllocBlock(std::int64_t capacity) {
  // The 64-bit parameter lets callers pass sums that would overflow an int; they are rejected here
  // before any narrowing.
  if (capacity < 0 || capacity > kMaxCapacity) throw std::bad_alloc();
  const int pool = QzStringPoolFor(static_cast<int>(capacity));
  void* raw;
  std::int32_t cap;
  if (pool >= 0) {
    raw = QzStringPoolAlloc(pool);
    // Records what the pool block really holds, not the requested size. Later appends can use the
    // spare room, and FreeBlock finds the pool from this value.
    cap = QzStringPoolCapacity(pool);
  } else {
    cap = static_cast<std::int32_t>(capacity);
    raw = ::operator new(sizeof(Data) + (static_cast<std::size_t>(cap) + 1) * sizeof(WCHAR));
  }
  Data* d = new (raw) Data;
  d->refs.store(1, std::memory_order_relaxed);
  d->length = 0;
  d->capacity = cap;
  d->Chars()[0] = 0;
  return d;
}

void FreeBlock(Data* d) noexcept {
  // The pool is worked out from the stored capacity, so this must come before the destructor ends
  // the header's lifetime. Changing the capacity of a live block could return it to the wrong
  // place.
  const int pool = QzStringPoolFor(d->capacity);
  d->~Data();
  if (pool >= 0) {
    QzStringPoolFree(pool, d);
  } else {
    ::operator delete(static_cast<void*>(d));
  }
}

// Capacity for a string that grows to need characters: room to spare past the pools so that
// repeated appends do not copy every time.
std::int64_t GrowTo(std::int64_t need, std::int64_t current) {
  // Up to the largest pool size the exact need is enough, since the pool block brings its own
  // slack. Beyond that the block grows by half: with a current capacity of 1000, a need of 1001
  // gives 1500 and a need of 2000 gives 2000. Growth stops at kMaxCapacity; a larger need is
  // passed on unchanged so that AllocBlock throws.
  if (need <= QzStringPoolCapacity(kQzStringPoolCount - 1)) return need;
  std::int64_t grown = current + current / 2;
  std::int64_t cap = need > grown ? need : grown;
  return cap > kMaxCapacity ? (need > kMaxCapacity ? need : kMaxCapacity) : cap;
}

int TextLength(const WCHAR* s) {
  if (!s) return 0;
  std::size_t n = 0;
  while (s[n]) ++n;
  if (n > static_cast<std::size_t>(kMaxCapacity)) throw std::bad_alloc();
  return static_cast<int>(n);
}

bool InSet(WCHAR c, const WCHAR* set) noexcept {
  for (; *set; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// White space as the Windows C library's iswspace classifies it.
bool IsSpace(WCHAR c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void QzSetResourceModule(HMODULE module) noexcept { g_resourceModule.store(module); }
HMODULE QzGetResourceModule() noexcept { return g_resourceModule.load(); }

QzString::QzString() noexcept : m_pchData(EmptyChars()) {}

QzString::QzString(const WCHAR* text) : m_pchData(EmptyChars()) {
  const auto value = reinterpret_cast<std::uintptr_t>(text);
  // Such a value is a number in pointer form and must not be dereferenced, so the test comes
  // before TextLength reads anything.
  if (value >= 1 && value <= 0xFFFF) {
    LoadFromTable(static_cast<unsigned>(value));
  } else {
    AssignChars(text, TextLength(text));
  }
}

QzString::QzString(const WCHAR* text, int count) : m_pchData(EmptyChars()) {
  AssignChars(text, text && count > 0 ? count : 0);
}

QzString::QzString(const char* text) : m_pchData(EmptyChars()) {
  if (!text || !*text) return;
  QzWideText wide;
  QzAppendAnsi(wide, text);
  if (wide.size() > static_cast<std::size_t>(kMaxCapacity)) throw std::bad_alloc();
  AssignChars(wide.data(), static_cast<int>(wide.size()));
}

// Starting on the empty block gives AssignCopy a valid header to compare with and release.
QzString::QzString(const QzString& other) : m_pchData(EmptyChars()) { AssignCopy(other); }

// The reference moves over without touching the count, and the source is left as a usable empty
// string.
QzString::QzString(QzString&& other) noexcept : m_pchData(other.m_pchData) { other.m_pchData = EmptyChars(); }

QzString::~QzString() { Release(); }

QzString& QzString::operator=(const QzString& other) {
  if (this != &other) AssignCopy(other);
  return *this;
}

QzString& QzString::operator=(QzString&& other) noexcept {
  // Without this test a self-move would release the text and then take over the empty block,
  // losing the content.
  if (this != &other) {
    Release();
    m_pchData = other.m_pchData;
    other.m_pchData = EmptyChars();
  }
  return *this;
}

QzString& QzString::operator=(const WCHAR* text) {
  AssignChars(text, TextLength(text));
  return *this;
}

QzString& QzString::operator+=(const QzString& other) {
  Append(other.m_pchData, other.Length());
  return *this;
}

QzString& QzString::operator+=(const WCHAR* text) {
  Append(text, TextLength(text));
  return *this;
}

QzString& QzString::operator+=(WCHAR ch) {
  Append(&ch, 1);
  return *this;
}

void QzString::Append(const WCHAR* text, int count) {
  if (!text || count <= 0) return;
  Data* d = Header();
  // Added in 64 bits so that two large lengths cannot wrap before the limit is checked.
  const std::int64_t need = static_cast<std::int64_t>(d->length) + count;
  if (need > kMaxCapacity) throw std::bad_alloc();
  // A count of 1 means that no other string sees this block, so it may be changed in place. The
  // acquire load pairs with the decrement in Release, so a former owner on another thread has
  // finished with the characters.
  const bool isPrivate = !IsEmptyBlock(d) && d->refs.load(std::memory_order_acquire) == 1;
  if (isPrivate && need <= d->capacity) {
    // Room in our own block; the text may lie inside it, and memmove copes.
    std::memmove(d->Chars() + d->length, text, static_cast<std::size_t>(count) * sizeof(WCHAR));
    d->length = static_cast<std::int32_t>(need);
    d->Chars()[need] = 0;
    return;
  }
  // The old block stays alive until the new one is filled, so text may point into it.
  Data* fresh = AllocBlock(GrowTo(need, d->capacity));
  std::memcpy(fresh->Chars(), d->Chars(), static_cast<std::size_t>(d->length) * sizeof(WCHAR));
  std::memcpy(fresh->Chars() + d->length, text, static_cast<std::size_t>(count) * sizeof(WCHAR));
  fresh->length = static_cast<std::int32_t>(need);
  fresh->Chars()[need] = 0;
  Release();
  m_pchData = fresh->Chars();
}

std::int32_t QzString::RefCount() const noexcept { return Header()->refs.load(std::memory_order_acquire); }

void QzString::Release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 identifies the last owner, who frees
  // the block; a count of 3 just drops to 2. The static block is left out, which keeps its count
  // untouched.
  Data* d = Header();
  if (IsEmptyBlock(d)) return;
  // A buffer that is not shareable (count < 0) has exactly this owner.
  if (d->refs.load(std::memory_order_acquire) < 0 || d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FreeBlock(d);
  }
  m_pchData = EmptyChars();
}

void QzString::AssignChars(const WCHAR* text, int count) {
  if (!text || count <= 0) {
    Empty();
    return;
  }
  Data* d = Header();
  const bool isPrivate = !IsEmptyBlock(d) && d->refs.load(std::memory_order_acquire) == 1;
  if (isPrivate && count <= d->capacity) {
    // memmove, because the text may be a later part of this same block, for example when a string
    // is assigned its own tail. The capacity stays as it was.
    std::memmove(d->Chars(), text, static_cast<std::size_t>(count) * sizeof(WCHAR));
    d->length = count;
    d->Chars()[count] = 0;
    return;
  }
  Data* fresh = AllocBlock(count);
  std::memcpy(fresh->Chars(), text, static_cast<std::size_t>(count) * sizeof(WCHAR));
  fresh->length = count;
  fresh->Chars()[count] = 0;
  // Released only after the copy, since the text may point into the old block.
  Release();
  m_pchData = fresh->Chars();
}

void QzString::AssignCopy(const QzString& other) {
  Data* od = other.Header();
  if (od == Header()) return;
  if (IsEmptyBlock(od)) {
    Empty();
    return;
  }
  if (od->refs.load(std::memory_order_acquire) < 0) {
    // Not shareable: copy the characters.
    AssignChars(od->Chars(), od->length);
    return;
  }
  // The new reference is taken before the old block is dropped. Relaxed order is enough here
  // because the other string already keeps the block alive.
  od->refs.fetch_add(1, std::memory_order_relaxed);
  Release();
  m_pchData = od->Chars();
}

void QzString::MakeWritable(int minCapacity) {
  Data* d = Header();
  // Never below the current length, so a small or zero request still keeps the whole text.
  const std::int64_t want = minCapacity > d->length ? minCapacity : d->length;
  // The empty block counts as shared, which forces an allocation even when no capacity is asked
  // for.
  const std::int32_t refs = IsEmptyBlock(d) ? 2 : d->refs.load(std::memory_order_acquire);
  if ((refs == 1 || refs < 0) && want <= d->capacity) return;
  Data* fresh = AllocBlock(want);
  std::memcpy(fresh->Chars(), d->Chars(), (static_cast<std::size_t>(d->length) + 1) * sizeof(WCHAR));
  fresh->length = d->length;
  Release();
  m_pchData = fresh->Chars();
}

WCHAR* QzString::GetBuffer(int minLength) {
  // Even for an empty string and a length of 0 this yields a private block, so the -1 stored next
  // cannot land in the static block that all empty strings use.
  MakeWritable(minLength < 0 ? 0 : minLength);
  Header()->refs.store(-1, std::memory_order_release);
  return m_pchData;
}

void QzString::ReleaseBuffer(int newLength) {
  Data* d = Header();
  // The string may have been emptied since GetBuffer; the static block must not be written.
  if (IsEmptyBlock(d)) return;
  if (d->refs.load(std::memory_order_acquire) > 1) {
    // Not inside a GetBuffer: never write into a shared block.
    MakeWritable(0);
    d = Header();
  }
  std::int32_t length;
  if (newLength < 0) {
    // The scan is bounded by the capacity, as the caller may have filled the buffer without a
    // terminator. With an explicit length, 100 on a block of 64 becomes 64.
    length = 0;
    while (length < d->capacity && d->Chars()[length]) ++length;
  } else {
    length = newLength > d->capacity ? d->capacity : newLength;
  }
  d->length = length;
  d->Chars()[length] = 0;
  d->refs.store(1, std::memory_order_release);
}

void QzString::FormatV(const WCHAR* format, QzFormatArgs args) {
  // The text is built completely in a separate buffer, so the arguments may refer to this string's
  // own characters.
  QzWideText out;
  QzFormatAppend(out, format, args);
  if (out.size() > static_cast<std::size_t>(kMaxCapacity)) throw std::bad_alloc();
  AssignChars(out.data(), static_cast<int>(out.size()));
}

void QzString::AppendFormatV(const WCHAR* format, QzFormatArgs args) {
  QzWideText out;
  QzFormatAppend(out, format, args);
  if (out.size() > static_cast<std::size_t>(kMaxCapacity)) throw std::bad_alloc();
  Append(out.data(), static_cast<int>(out.size()));
}

QzString QzString::Left(int count) const {
  const int n = count < 0 ? 0 : (count > Length() ? Length() : count);
  // A request for the whole string shares the block instead of copying it; Right and Mid do the
  // same.
  if (n == Length()) return *this;
  return QzString(m_pchData, n);
}

QzString QzString::Right(int count) const {
  const int n = count < 0 ? 0 : (count > Length() ? Length() : count);
  if (n == Length()) return *this;
  return QzString(m_pchData + (Length() - n), n);
}

QzString QzString::Mid(int first) const { return Mid(first, Length()); }

QzString QzString::Mid(int first, int count) const {
  const int len = Length();
  // The start is clamped before the count, and a negative start does not shorten the count. On
  // "abcdef", Mid(4, 10) gives "ef" and Mid(-2, 3) gives "abc".
  const int f = first < 0 ? 0 : (first > len ? len : first);
  const int rest = len - f;
  const int n = count < 0 ? 0 : (count > rest ? rest : count);
  if (f == 0 && n == len) return *this;
  return QzString(m_pchData + f, n);
}

int QzString::Find(const WCHAR* text, int start) const noexcept {
  const int len = Length();
  if (!text) return -1;
  if (start < 0) start = 0;
  if (start > len) return -1;
  std::size_t tlen = 0;
  while (text[tlen]) ++tlen;
  // Checked first so that the last start position cannot fall before start. In "hello", searching
  // "lo" tries positions up to 3 and matches there. An empty text matches at start, even when
  // start equals the length.
  if (tlen > static_cast<std::size_t>(len - start)) return -1;
  const int last = len - static_cast<int>(tlen);
  for (int i = start; i <= last; ++i) {
    if (std::memcmp(m_pchData + i, text, tlen * sizeof(WCHAR)) == 0) return i;
  }
  return -1;
}

int QzString::Find(WCHAR ch, int start) const noexcept {
  const WCHAR text[2] = {ch, 0};
  // A zero character would form an empty search text and match at once, so it is reported as not
  // found.
  return ch ? Find(text, start) : -1;
}

int QzString::FindOneOf(const WCHAR* set) const noexcept {
  if (!set) return -1;
  for (int i = 0; i < Length(); ++i) {
    if (InSet(m_pchData[i], set)) return i;
  }
  return -1;
}

int QzString::ReverseFind(WCHAR ch) const noexcept {
  for (int i = Length() - 1; i >= 0; --i) {
    if (m_pchData[i] == ch) return i;
  }
  return -1;
}

int QzString::ReverseFindOneOf(const WCHAR* set) const noexcept {
  if (!set) return -1;
  for (int i = Length() - 1; i >= 0; --i) {
    if (InSet(m_pchData[i], set)) return i;
  }
  return -1;
}

bool QzString::EndsWith(const WCHAR* text) const noexcept {
  if (!text || !*text) return false;
  std::size_t tlen = 0;
  while (text[tlen]) ++tlen;
  const auto len = static_cast<std::size_t>(Length());
  return tlen <= len && std::memcmp(m_pchData + (len - tlen), text, tlen * sizeof(WCHAR)) == 0;
}

void QzString::TrimRight() {
  int n = Length();
  while (n > 0 && IsSpace(m_pchData[n - 1])) --n;
  // Nothing to trim: leaving here avoids a private copy of a shared block.
  if (n == Length()) return;
  if (n == 0) {
    Empty();
    return;
  }
  // The length lives in the shared header, so the block must be private before it is shortened;
  // otherwise other copies would be cut too.
  MakeWritable(0);
  Header()->length = n;
  m_pchData[n] = 0;
}

void QzString::TrimRight(const WCHAR* set) {
  if (!set) return;
  int n = Length();
  while (n > 0 && InSet(m_pchData[n - 1], set)) --n;
  if (n == Length()) return;
  if (n == 0) {
    Empty();
    return;
  }
  MakeWritable(0);
  Header()->length = n;
  m_pchData[n] = 0;
}

int QzString::Insert(int index, const WCHAR* text) {
  const int count = TextLength(text);
  if (count == 0) return Length();
  const int len = Length();
  const int at = index < 0 ? 0 : (index > len ? len : index);
  const std::int64_t need = static_cast<std::int64_t>(len) + count;
  if (need > kMaxCapacity) throw std::bad_alloc();
  // Build into a fresh block: the text may lie inside this string's block.
  Data* fresh = AllocBlock(GrowTo(need, Header()->capacity));
  WCHAR* dst = fresh->Chars();
  std::memcpy(dst, m_pchData, static_cast<std::size_t>(at) * sizeof(WCHAR));
  std::memcpy(dst + at, text, static_cast<std::size_t>(count) * sizeof(WCHAR));
  std::memcpy(dst + at + count, m_pchData + at, static_cast<std::size_t>(len - at) * sizeof(WCHAR));
  fresh->length = static_cast<std::int32_t>(need);
  dst[need] = 0;
  Release();
  m_pchData = dst;
  return static_cast<int>(need);
}

int QzString::Insert(int index, WCHAR ch) {
  const WCHAR text[2] = {ch, 0};
  return ch ? Insert(index, text) : Length();
}

void QzString::Empty() noexcept { Release(); }

void QzString::LoadFromTable(unsigned id) {
  const WCHAR* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and returns
  // its length. That text need not end in a zero, so the count goes along to AssignChars.
  const int n = LoadStringW(QzGetResourceModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
  if (n > 0 && text) AssignChars(text, n);
}

bool operator==(const QzString& a, const QzString& b) noexcept {
  // Comparing lengths first keeps memcmp inside both blocks; embedded zeros count as ordinary
  // characters.
  return a.Length() == b.Length() &&
         std::memcmp(a.m_pchData, b.m_pchData, static_cast<std::size_t>(a.Length()) * sizeof(WCHAR)) == 0;
}

bool operator==(const QzString& a, const WCHAR* b) noexcept {
  if (!b) return a.IsEmpty();
  const int len = a.Length();
  for (int i = 0; i < len; ++i) {
    // Stopping at b's terminator keeps the loop from reading past a shorter text. The final test
    // rejects a longer one: "ab" against "abc" finds 'c' where the zero should be.
    if (b[i] == 0 || b[i] != a.m_pchData[i]) return false;
  }
  return b[len] == 0;
}

}  // namespace QzOSAL
