/*
 * Reads the millisecond tick from the steady clock, unaffected by wall-clock changes.
 */
#include "platform/posix/timer.h"

#include <chrono>

DWORD timeGetTime() noexcept {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<DWORD>(static_cast<std::uint64_t>(ms));
}
