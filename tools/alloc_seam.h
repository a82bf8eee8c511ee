// qzv's C++ allocations through the fault injection seam (tools/alloc_seam.cpp).
#pragma once

namespace qzvtool {

// From here on the plan new:N counts this process's operator new calls (main calls it first:
// a failure before main could not be caught).
void CountAllocationsFromHere() noexcept;

}  // namespace qzvtool
