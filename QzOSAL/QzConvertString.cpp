/*
 * Converts text between narrow and wide form through a code page, each object owning a heap copy
 * of its result. A constructor does the whole conversion: it checks the length, asks for the size
 * needed, allocates, converts and only then stores pointer and length. Null or empty input, or a
 * failed conversion, returns before either is stored. Copies duplicate the converted text and do
 * not convert again.
 */
#include "QzOSAL/QzConvertString.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace QzOSAL {
namespace {

template <class C>
std::size_t Count(const C* s) noexcept {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <class C>
C* CopyOf(const C* s, int length) {
  if (!s) return nullptr;
  auto* copy = new C[static_cast<std::size_t>(length) + 1];
  // The extra unit carries the terminator along: a length of 3 copies 4 units.
  std::memcpy(copy, s, (static_cast<std::size_t>(length) + 1) * sizeof(C));
  return copy;
}

int CheckedLength(std::size_t n) {
  // The conversion calls take int counts; refusing INT_MAX itself leaves room for length + 1.
  if (n >= static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
  return static_cast<int>(n);
}

}  // namespace

QzWString::QzWString(const char* text, UINT codePage) : m_uCodePage(codePage) {
  if (!text || !*text) return;
  const int bytes = CheckedLength(std::strlen(text));
  if (codePage == kQzCodePageAscii) {
    auto out = std::make_unique<WCHAR[]>(static_cast<std::size_t>(bytes) + 1);
    for (int i = 0; i < bytes; ++i) {
      // Where char is signed, byte 0xE9 would be negative and pass the test below 128.
      const auto b = static_cast<unsigned char>(text[i]);
      out[i] = b < 128 ? static_cast<WCHAR>(b) : TEXT('?');
    }
    out[bytes] = 0;
    m_pwszText = out.release();
    m_length = bytes;
    return;
  }
  // The byte count excludes the terminator, so the result has none: one more unit is allocated and
  // set by hand.
  const int need = MultiByteToWideChar(codePage, 0, text, bytes, nullptr, 0);
  if (need <= 0) return;
  auto out = std::make_unique<WCHAR[]>(static_cast<std::size_t>(need) + 1);
  const int got = MultiByteToWideChar(codePage, 0, text, bytes, out.get(), need);
  if (got <= 0) return;
  out[got] = 0;
  m_pwszText = out.release();
  m_length = got;
}

QzWString::QzWString(const QzWString& other)
    : QzBaseString(other), m_uCodePage(other.m_uCodePage), m_length(other.m_length) {
  m_pwszText = CopyOf(other.m_pwszText, other.m_length);
}

QzWString& QzWString::operator=(const QzWString& other) {
  if (this != &other) {
    // Copy before freeing: if the allocation throws, this object keeps its old text.
    WCHAR* copy = CopyOf(other.m_pwszText, other.m_length);
    delete[] m_pwszText;
    m_pwszText = copy;
    m_length = other.m_length;
    m_uCodePage = other.m_uCodePage;
  }
  return *this;
}

QzWString::~QzWString() {
  delete[] m_pwszText;
  delete[] m_pszOther;
}

QzAString::QzAString(const WCHAR* text, UINT codePage) : m_uCodePage(codePage), m_uCodePage2(codePage) {
  if (!text || !*text) return;
  const int units = CheckedLength(Count(text));
  if (codePage == kQzCodePageAscii) {
    auto out = std::make_unique<char[]>(static_cast<std::size_t>(units) + 1);
    // Works per UTF-16 unit, so a surrogate pair becomes two question marks.
    for (int i = 0; i < units; ++i) out[i] = text[i] < 128 ? static_cast<char>(text[i]) : '?';
    out[units] = 0;
    m_pszText = out.release();
    m_length = units;
    return;
  }
  const int need = WideCharToMultiByte(codePage, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return;
  auto out = std::make_unique<char[]>(static_cast<std::size_t>(need) + 1);
  const int got = WideCharToMultiByte(codePage, 0, text, units, out.get(), need, nullptr, nullptr);
  // The unique_ptr still owns the buffer here and frees it on this return.
  if (got <= 0) return;
  out[got] = 0;
  m_pszText = out.release();
  m_length = got;
}

QzAString::QzAString(const QzAString& other)
    : QzBaseString(other), m_uCodePage(other.m_uCodePage), m_uCodePage2(other.m_uCodePage2), m_length(other.m_length) {
  m_pszText = CopyOf(other.m_pszText, other.m_length);
}

QzAString& QzAString::operator=(const QzAString& other) {
  if (this != &other) {
    char* copy = CopyOf(other.m_pszText, other.m_length);
    delete[] m_pszText;
    m_pszText = copy;
    m_length = other.m_length;
    m_uCodePage = other.m_uCodePage;
    m_uCodePage2 = other.m_uCodePage2;
  }
  return *this;
}

QzAString::~QzAString() {
  // Both buffers are owned here, and delete[] accepts null.
  delete[] m_pszText;
  delete[] m_pwszOther;
}

}  // namespace QzOSAL
