// File names compare as the platform's file system does: ignoring (ASCII) case on Windows,
// exactly elsewhere. A missing name never matches.
#pragma once

#include "platform/qzwin.h"

inline bool QzSameFileName(const WCHAR* a, const WCHAR* b) noexcept {
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    WCHAR x = *a, y = *b;
    if (QZ_PLATFORM_WINDOWS) {
      if (x >= 'a' && x <= 'z') x = static_cast<WCHAR>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<WCHAR>(y - 32);
    }
    if (x != y) return false;
    if (x == 0) return true;
  }
}
