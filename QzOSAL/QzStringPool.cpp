/*
 * Hands out fixed-size blocks from four mutex-guarded pools. Each pool carves large chunks into
 * blocks and threads the idle ones on a free list, so allocating and releasing are mostly a pop
 * and a push. Single blocks never go back to the heap: chunks are deleted together, once the
 * reaper has marked the pool closing and its in-use count is zero.
 */
#include "QzOSAL/QzStringPool.h"

#include <mutex>
#include <new>

#include "QzOSAL/QzString.h"

namespace QzOSAL {
namespace {

struct Chunk {
  Chunk* next;
};

// The link occupies the first bytes of an idle block, so releasing a block overwrites its old
// contents there.
struct FreeBlock {
  FreeBlock* next;
};

constexpr std::size_t kAlign = 16;
// Rounds up to a multiple of 16: 8 gives 16, 16 stays 16, 17 gives 32.
constexpr std::size_t RoundUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr std::size_t kChunkHeader = RoundUp(sizeof(Chunk));

struct Pool {
  std::mutex lock;
  Chunk* chunks = nullptr;
  FreeBlock* free = nullptr;
  std::size_t blocks = 0;
  std::size_t inUse = 0;
  bool closing = false;  // the module is unloading: free the memory once nothing is in use

  // The caller holds the lock and has seen inUse at 0. The free list points into the chunks, so it
  // is dropped with them; a later allocation simply grows the pool again.
  void FreeAllLocked() noexcept {
    while (chunks) {
      Chunk* next = chunks->next;
      ::operator delete(static_cast<void*>(chunks), std::align_val_t{kAlign});
      chunks = next;
    }
    free = nullptr;
    blocks = 0;
  }
};

// The pools live in storage that is never destroyed, so that a string released by a static
// destructor that runs after ours still finds its pool.
alignas(Pool) unsigned char g_poolStorage[kQzStringPoolCount][sizeof(Pool)];
std::once_flag g_poolsOnce;

// The index is not checked here: it must be 0 to 3, so the -1 from QzStringPoolFor must not be
// passed on.
Pool& GetPool(int pool) {
  std::call_once(g_poolsOnce, [] {
    for (auto& storage : g_poolStorage) new (storage) Pool();
  });
  return *std::launder(reinterpret_cast<Pool*>(g_poolStorage[pool]));
}

// Runs at unload: frees each pool now or when its last block comes back.
struct PoolReaper {
  ~PoolReaper() {
    for (int p = 0; p < kQzStringPoolCount; ++p) {
      Pool& pool = GetPool(p);
      std::lock_guard<std::mutex> guard(pool.lock);
      pool.closing = true;
      if (pool.inUse == 0) pool.FreeAllLocked();
    }
  }
} g_reaper;

}  // namespace

std::size_t QzStringPoolBlockBytes(int pool) noexcept {
  const std::size_t chars = static_cast<std::size_t>(QzStringPoolCapacity(pool)) + 1;
  // Pool 0: 12 + 65 * 2 = 142 bytes, rounded up to 144, which keeps each following block aligned.
  return RoundUp(sizeof(detail::QzStringData) + chars * sizeof(WCHAR));
}

QzStringPoolStats QzGetStringPoolStats(int pool) noexcept {
  if (pool < 0 || pool >= kQzStringPoolCount) return {0, 0};
  Pool& p = GetPool(pool);
  std::lock_guard<std::mutex> guard(p.lock);
  return {p.blocks, p.inUse};
}

void* QzStringPoolAlloc(int pool) {
  Pool& p = GetPool(pool);
  std::lock_guard<std::mutex> guard(p.lock);
  if (!p.free) {
    const std::size_t blockBytes = QzStringPoolBlockBytes(pool);
    // If this throws, the pool is still unchanged and the guard releases the lock.
    void* raw = ::operator new(kChunkHeader + blockBytes * kQzStringPoolGrowBlocks, std::align_val_t{kAlign});
    auto* chunk = static_cast<Chunk*>(raw);
    chunk->next = p.chunks;
    p.chunks = chunk;
    unsigned char* first = static_cast<unsigned char*>(raw) + kChunkHeader;
    // Pushing from the last block to the first leaves the lowest address at the head.
    for (int i = kQzStringPoolGrowBlocks - 1; i >= 0; --i) {
      auto* block = reinterpret_cast<FreeBlock*>(first + static_cast<std::size_t>(i) * blockBytes);
      block->next = p.free;
      p.free = block;
    }
    p.blocks += kQzStringPoolGrowBlocks;
  }
  FreeBlock* block = p.free;
  p.free = block->next;
  ++p.inUse;
  return block;
}

void QzStringPoolFree(int pool, void* block) noexcept {
  if (!block) return;
  Pool& p = GetPool(pool);
  std::lock_guard<std::mutex> guard(p.lock);
  auto* b = static_cast<FreeBlock*>(block);
  b->next = p.free;
  p.free = b;
  --p.inUse;
  if (p.closing && p.inUse == 0) p.FreeAllLocked();
}

}  // namespace QzOSAL
