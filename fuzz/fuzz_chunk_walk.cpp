// Walks every list and leaf of the input with the chunk functions: the recursive cursor walk
// (64-bit and 32-bit children), skips, and the finders over the root and its lists. Checks that a
// walk only moves forward and that every record read lies where the walk put it.
#include <cstring>

#include "FuzzInput.h"
#include "QZVShared/Riff64.h"

namespace {

// Walk64 starts at depth 0 for the root, so the deepest call has depth 16; a list met there is
// skipped as a plain chunk, which bounds the stack however deep the input nests.
constexpr int kMaxDepth = 16;

// Checks the children of a list whose records have the 32-bit header. It does not recurse, so it
// needs no depth, but it draws on the caller's budget.
void Walk32(HANDLE file, const R64ChunkInfo* parent, std::size_t& budget) {
  R32ChunkInfo cursor{};
  ULONGLONG previous = 0;
  bool first = true;
  while (budget > 0 && R32NextChunk(file, &cursor, parent)) {
    --budget;
    const ULONGLONG pos = cursor.rc_ui64Pos;
    if (first) {
      QZV_FUZZ_REQUIRE(pos == parent->rc_ui64Pos + R64_LIST_HEADER_SIZE);
    } else {
      QZV_FUZZ_REQUIRE(pos > previous);
    }
    first = false;
    previous = pos;
    const bool inside = R32SkipChunk(file, &cursor);
    const LONGLONG at = FileSeek64(file, 0, FILE_CURRENT);
    QZV_FUZZ_REQUIRE(at >= 0);
    // The end position is checked only when the skip reports success; otherwise the file position
    // just has to be readable.
    if (inside) QZV_FUZZ_REQUIRE(static_cast<ULONGLONG>(at) == pos + R32_CHUNK_HEADER_SIZE + cursor.rc_ui32Size);
  }
}

// The budget is passed by reference, so all levels of the recursion together visit at most that
// many chunks.
void Walk64(HANDLE file, const R64ChunkInfo* parent, int depth, std::size_t& budget) {
  R64ChunkInfo cursor{};
  ULONGLONG previous = 0;
  bool first = true;
  while (budget > 0 && R64NextChunk(file, &cursor, parent)) {
    --budget;
    const ULONGLONG pos = cursor.rc_ui64Pos;
    if (first) {
      QZV_FUZZ_REQUIRE(pos == parent->rc_ui64Pos + R64_LIST_HEADER_SIZE);
    } else {
      QZV_FUZZ_REQUIRE(pos > previous);
    }
    first = false;
    previous = pos;
    // Tested before R64IsList because the children of this list have 32-bit headers and must go to
    // Walk32.
    if (std::memcmp(cursor.rc_achID, R64ID_QZLIST32, 8) == 0) {
      Walk32(file, &cursor, budget);
    } else if (R64IsList(cursor.rc_achID) && depth < kMaxDepth) {
      const R64ChunkInfo list = cursor;
      Walk64(file, &list, depth + 1, budget);
    }
    // A nested walk has moved the file position, so the skip must reach the chunk's end from the
    // position kept in the cursor.
    const bool inside = R64SkipChunk(file, &cursor);
    const LONGLONG at = FileSeek64(file, 0, FILE_CURRENT);
    QZV_FUZZ_REQUIRE(at >= 0);
    if (inside) QZV_FUZZ_REQUIRE(static_cast<ULONGLONG>(at) == pos + R64HeaderSize(&cursor) + cursor.rc_ui64Size);
  }
}

// Every leaf with that ID under parent, one find after the other.
void FindAll(HANDLE file, const R64ChunkInfo* parent, const char* id, std::size_t& budget) {
  R64LeafInfo* leaf = R64FindFirstChunk(file, parent, id);
  ULONGLONG previous = 0;
  while (leaf && budget > 0) {
    --budget;
    QZV_FUZZ_REQUIRE(std::memcmp(leaf->rc_achID, id, 8) == 0);
    // Zero means nothing was found yet: a child lies behind its parent's header, so its own
    // position is never 0.
    QZV_FUZZ_REQUIRE(previous == 0 || leaf->rc_ui64Pos > previous);
    previous = leaf->rc_ui64Pos;
    R64SkipChunk(file, leaf);
    // The search goes on from the old leaf, which is therefore freed only afterwards.
    R64LeafInfo* next = R64FindChunk(file, parent, leaf, id);
    R64FreeInfo(&leaf);
    leaf = next;
  }
  // Still holds a record when the budget ran out before the finds did.
  R64FreeInfo(&leaf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::InputFile input({data, size}, "walk.qzv");
  const HANDLE file = input.Get();

  R64ChunkInfo top{};
  if (R64NextChunk(file, &top, nullptr)) QZV_FUZZ_REQUIRE(top.rc_ui64Pos == 0);

  R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64);
  if (!root) return 0;
  std::size_t budget = 20000;
  Walk64(file, root, 0, budget);

  // One fresh budget serves all the finders below, so an early one that uses it up leaves the
  // later loops nothing to do.
  budget = 20000;
  FindAll(file, root, R64ID_QZJVH264, budget);
  FindAll(file, root, R64ID_QZJVFT64, budget);
  if (R64ChunkInfo* frames = R64FindList64(file, root, R64TYPE_QZJVFL64)) {
    QZV_FUZZ_REQUIRE(std::memcmp(frames->rc_achType, R64TYPE_QZJVFL64, 8) == 0);
    FindAll(file, frames, R64ID_QZJVVF64, budget);
    FindAll(file, frames, R64ID_QZJVAF64, budget);
    R64FreeInfo(&frames);
  }
  if (R64ChunkInfo* entries = R64FindList32(file, root, R64TYPE_QZJVTL32)) {
    Walk32(file, entries, budget);
    R64FreeInfo(&entries);
  }
  // Every list of the root, found one behind the other.
  R64ChunkInfo* list = R64FindList(file, root, nullptr, R64ID_QZLIST64, R64TYPE_QZJVFL64);
  while (list && budget > 0) {
    --budget;
    R64ChunkInfo* next = R64FindList(file, root, list, R64ID_QZLIST64, R64TYPE_QZJVFL64);
    QZV_FUZZ_REQUIRE(!next || next->rc_ui64Pos > list->rc_ui64Pos);
    R64FreeInfo(&list);
    list = next;
  }
  R64FreeInfo(&list);
  R64FreeInfo(&root);
  return 0;
}
