// The four pools of fixed-size blocks behind QzString buffers of up to 64, 128, 256 and 512
// characters. Each pool grows 64 blocks at a time, takes released blocks back, and has its own
// lock. The pools' memory is freed at unload, as soon as no block of a pool is in use.
#pragma once

#include <cstddef>

namespace QzOSAL {

inline constexpr int kQzStringPoolCount = 4;
inline constexpr int kQzStringPoolGrowBlocks = 64;

// Characters (without the terminator) a block of the pool holds: 64, 128, 256, 512.
constexpr int QzStringPoolCapacity(int pool) noexcept { return 64 << pool; }
// The pool for a capacity, or -1 when it needs the heap.
constexpr int QzStringPoolFor(int capacity) noexcept {
  for (int p = 0; p < kQzStringPoolCount; ++p) {
    if (capacity <= QzStringPoolCapacity(p)) return p;
  }
  return -1;
}

struct QzStringPoolStats {
  std::size_t blocks;  // blocks the pool owns
  std::size_t inUse;   // blocks handed out
};
QzStringPoolStats QzGetStringPoolStats(int pool) noexcept;

// Block size in bytes of a pool: a 12-byte header, the characters and the terminator.
std::size_t QzStringPoolBlockBytes(int pool) noexcept;
void* QzStringPoolAlloc(int pool);  // throws std::bad_alloc
void QzStringPoolFree(int pool, void* block) noexcept;

}  // namespace QzOSAL
