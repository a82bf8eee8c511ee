// Narrow text in the system ANSI code page (UTF-8 on POSIX) to wide text, for the formatter's
// narrow strings and QzString's narrow constructor.
#pragma once

#include <cstddef>

#include "QzOSAL/QzFormat.h"

namespace QzOSAL {

// Appends s converted to UTF-16, at most maxUnits code units (a character that does not fit
// whole is left out). An invalid byte becomes U+FFFD. A null s appends nothing.
void QzAppendAnsi(QzWideText& out, const char* s, std::size_t maxUnits = static_cast<std::size_t>(-1));

}  // namespace QzOSAL
