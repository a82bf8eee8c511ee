/*
 * Picks an offset by mode and truncates the sum, after NaN and values outside the 32-bit range
 * have returned early.
 */
#include "QzOSAL/QzRound.h"

#include <cmath>
#include <cstdint>

namespace QzOSAL {

LONG RoundToInt(double value, double mode) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  double adjusted;
  if (mode == 0.0) {
    // -2.5 becomes -3.499999 and gives -3; 2.9999995 becomes 3.0000005 and gives 3.
    adjusted = value >= 0.0 ? value + 0.000001 : value - 0.999999;
  } else if (mode == 1.0) {
    adjusted = value >= 0.0 ? value + 0.999999 : value - 0.000001;
  } else {
    adjusted = value >= 0.0 ? value + 0.5 : value - 0.5;
  }
  // Within (-2147483649, 2147483648) after the adjustment: the truncation always fits.
  return static_cast<LONG>(std::trunc(adjusted));
}

}  // namespace QzOSAL
