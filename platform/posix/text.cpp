#include "platform/posix/text.h"

#include <climits>
#include <cstring>

#include "platform/posix/lasterror.h"

namespace {

bool IsUtf8CodePage(UINT cp) noexcept {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// In the ANSI code pages a byte of an ill-formed sequence becomes the lone low surrogate
// U+DC00 + byte (U+DC80 to U+DCFF) and turns back into that byte, so that any byte string (a file
// name above all) survives the round trip through UTF-16.
constexpr char32_t kEscapeBase = 0xDC00;
bool IsEscape(char32_t unit) noexcept { return unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF; }

// Decodes one code point from s[0..n) (n >= 1). Returns the number of bytes consumed; *cp is
// U+FFFD and *bad true for an ill-formed sequence, which consumes its maximal valid prefix (at
// least one byte), as the Unicode standard recommends.
std::size_t DecodeUtf8(const unsigned char* s, std::size_t n, char32_t* cp, bool* bad) noexcept {
  unsigned char b0 = s[0];
  *bad = false;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = 0xFFFD;
    *bad = true;
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) break;
    unsigned char b = s[i];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  if (i <= need) {
    *cp = 0xFFFD;
    *bad = true;
    return i;
  }
  *cp = value;
  return need + 1;
}

}  // namespace

UINT GetACP() noexcept { return CP_UTF8; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) noexcept {
  if (!IsUtf8CodePage(codePage) || !src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 ||
      (dstChars > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcBytes);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const bool escape = codePage != CP_UTF8;
  std::size_t out = 0;  // never more than n, so it fits an int
  for (std::size_t i = 0; i < n;) {
    char32_t cp;
    bool bad;
    const std::size_t used = DecodeUtf8(s + i, n - i, &cp, &bad);
    if (bad && strict) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (bad && escape) {
      cp = kEscapeBase + s[i];  // one byte at a time: its continuation may start a valid sequence
      i += 1;
    } else {
      i += used;
    }
    std::size_t units = cp >= 0x10000 ? 2 : 1;
    if (dstChars > 0) {
      if (out + units > static_cast<std::size_t>(dstChars)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      if (units == 2) {
        char32_t v = cp - 0x10000;
        dst[out] = static_cast<WCHAR>(0xD800 + (v >> 10));
        dst[out + 1] = static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
      } else {
        dst[out] = static_cast<WCHAR>(cp);
      }
    }
    out += units;
  }
  return static_cast<int>(out);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, BOOL* usedDefault) noexcept {
  if (!IsUtf8CodePage(codePage) || !src || srcChars == 0 || srcChars < -1 || dstBytes < 0 ||
      (dstBytes > 0 && !dst) || (codePage == CP_UTF8 && (defaultChar || usedDefault))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n;
  if (srcChars == -1) {
    n = 0;
    while (src[n]) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(srcChars);
  }
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  const bool ansi = codePage != CP_UTF8;
  if (usedDefault) *usedDefault = FALSE;
  const char* replacement = ansi ? (defaultChar ? defaultChar : "?") : "\xEF\xBF\xBD";
  const std::size_t replacementBytes = ansi ? 1 : 3;  // one ANSI character, or U+FFFD in UTF-8

  std::size_t out = 0;
  for (std::size_t i = 0; i < n;) {
    char32_t cp = src[i++];
    bool bad = false;
    if (cp >= 0xD800 && cp <= 0xDBFF && i < n && src[i] >= 0xDC00 && src[i] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i++] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      bad = true;
    }
    char bytes[4];
    const char* piece = bytes;
    std::size_t len;
    if (bad && ansi && !strict && IsEscape(cp)) {
      bytes[0] = static_cast<char>(cp - kEscapeBase);
      len = 1;
    } else if (bad) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      if (ansi && usedDefault) *usedDefault = TRUE;
      piece = replacement;
      len = replacementBytes;
    } else if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp);
      len = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 4;
    }
    if (out + len > static_cast<std::size_t>(INT_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);  // the result would not fit the int it is counted in
      return 0;
    }
    if (dstBytes > 0) {
      if (out + len > static_cast<std::size_t>(dstBytes)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::memcpy(dst + out, piece, len);
    }
    out += len;
  }
  return static_cast<int>(out);
}
