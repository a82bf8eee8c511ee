// Rounding of doubles to 32-bit integers, shared by the frame table (progress values) and the
// frame geometry (aspect fractions).
#pragma once

#include "platform/qzwin.h"

namespace QzOSAL {

// Rounds value to a signed 32-bit integer. mode 0.0 rounds down (value + 0.000001 for values
// >= 0, value - 0.999999 below 0), mode 1.0 rounds up (value + 0.999999 / value - 0.000001),
// any other mode rounds to nearest with halves away from zero; the adjusted value is then
// truncated toward zero. Values at or above 2147483647.0 give 0x7FFFFFFF, values at or below
// -2147483648.0 give 0x80000000, and NaN gives 0.
LONG RoundToInt(double value, double mode) noexcept;

}  // namespace QzOSAL

using QzOSAL::RoundToInt;
