#include "QzOSAL/QzAnsi.h"

namespace QzOSAL {

// Decodes UTF-8 into UTF-16; an invalid or truncated sequence gives U+FFFD for its first byte.
void QzAppendAnsi(QzWideText& out, const char* s, std::size_t maxUnits) {
  if (!s) return;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t produced = 0;
  while (*p && produced < maxUnits) {
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    unsigned char b = *p;
    if (b < 0x80) {
      cp = b;
    } else {
      int extra = 0;
      char32_t min = 0;
      if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
        min = 0x80;
      } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
        min = 0x800;
      } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
        min = 0x10000;
      }
      bool ok = extra > 0;
      for (int i = 1; ok && i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
          ok = false;
        } else {
          cp = (cp << 6) | (p[i] & 0x3F);
        }
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) {
        len = static_cast<std::size_t>(extra) + 1;
      } else {
        cp = 0xFFFD;
      }
    }
    if (cp >= 0x10000) {
      if (produced + 2 > maxUnits) break;
      cp -= 0x10000;
      out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
      produced += 2;
    } else {
      out.push_back(static_cast<WCHAR>(cp));
      ++produced;
    }
    p += len;
  }
}

}  // namespace QzOSAL
