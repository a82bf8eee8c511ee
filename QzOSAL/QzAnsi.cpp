#include "QzOSAL/QzAnsi.h"

#include <climits>
#include <cstring>
#include <new>

namespace QzOSAL {

void QzAppendAnsi(QzWideText& out, const char* s, std::size_t maxUnits) {
  if (!s || !*s || maxUnits == 0) return;
  const std::size_t bytes = std::strlen(s);
  if (bytes > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
  const int srcBytes = static_cast<int>(bytes);
  // A narrow text never gives more UTF-16 units than it has bytes.
  const int need = MultiByteToWideChar(CP_ACP, 0, s, srcBytes, nullptr, 0);
  if (need <= 0) return;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(need));
  const int got = MultiByteToWideChar(CP_ACP, 0, s, srcBytes, out.data() + at, need);
  std::size_t units = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (units > maxUnits) {
    units = maxUnits;
    // Do not leave half of a surrogate pair at the cut.
    const WCHAR last = out[at + units - 1];
    if (last >= 0xD800 && last <= 0xDBFF) --units;
  }
  out.resize(at + units);
}

}  // namespace QzOSAL
