// Walking and searching a complete file of nested lists and leaves; every position is written
// out by hand below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk_fixture.h"

using chunktest::Bytes;
using chunktest::ChunkFileTest;
using chunktest::Id4;
using chunktest::Id8;

namespace {

//   0 QZRIFF64/QZJVID64, size 430
//  24   QZJVH264 112 bytes                  -> 152
// 152   QZWFMT64 18 bytes                   -> 186
// 186   QZLIST64/QZOTHER1, size 19          -> 229
// 210     QZJVVF64 3 bytes (inside the other list)
// 229   QZLIST64/QZJVFL64, size 73          -> 326
// 253     QZJVVF64 5 bytes                  -> 274
// 274     QZJVAF64 20 bytes                 -> 310
// 310     QZJVVF64 0 bytes                  -> 326
// 326   QZJVFT64 16 bytes                   -> 358
// 358   QZLIST32/QZJVTL32, size 72          -> 454
// 382     VFTE 12 bytes                     -> 402
// 402     VFTE 12 bytes                     -> 422
// 422     AFTE 24 bytes                     -> 454
Bytes NestedFile() {
  Bytes b;
  // BeginList returns the list's offset and EndList patches the size to everything laid down
  // since, so a list must be ended before its next sibling is added. For the list at 186 that
  // gives 229 - 186 - 24 = 19.
  std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  b.Leaf("QZJVH264", 112).Leaf("QZWFMT64", 18);
  std::size_t other = b.BeginList("QZLIST64", "QZOTHER1");
  b.Leaf("QZJVVF64", 3).EndList(other);
  std::size_t frames = b.BeginList("QZLIST64", "QZJVFL64");
  b.Leaf("QZJVVF64", 5).Leaf("QZJVAF64", 20).Leaf("QZJVVF64", 0).EndList(frames);
  b.Leaf("QZJVFT64", 16);
  std::size_t table = b.BeginList("QZLIST32", "QZJVTL32");
  b.Leaf32("VFTE", 12).Leaf32("VFTE", 12).Leaf32("AFTE", 24).EndList(table);
  b.EndList(root);
  return b;
}

// One step of a walk: the fields of the record and where the step left the file pointer. The
// defaulted comparison covers all of them, so comparing two vectors checks a whole walk at once.
struct Seen {
  std::string id;
  ULONGLONG pos;
  ULONGLONG size;
  std::string type;
  LONGLONG pointer;  // the file pointer right after the step

  bool operator==(const Seen&) const = default;
};

// gtest finds this operator and prints the steps of a failed comparison readably instead of as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.id << "@" << s.pos << " size " << s.size << " type '" << s.type << "' ptr " << s.pointer;
}

std::string TypeOf(const R64ChunkInfo& c) {
  // The type is 8 characters without a terminator, so the length is given. Eight zero bytes, as a
  // leaf's record holds them, become "" to keep the expected tables short.
  std::string t(c.rc_achType, 8);
  return t == std::string(8, '\0') ? "" : t;
}

class ChunkWalkTest : public ChunkFileTest {
 protected:
  // Walks the children of parent; between steps the file pointer is moved elsewhere, since the
  // next step must follow from the record alone.
  std::vector<Seen> Walk(HANDLE h, const R64ChunkInfo& parent) {
    std::vector<Seen> seen;
    // A zeroed cursor makes the first step land on the parent's first child; after that the cursor
    // itself says where the walk stands.
    R64ChunkInfo cursor{};
    // The cap of 50 turns a walk that never ends into a failed comparison instead of a hanging
    // test.
    while (R64NextChunk(h, &cursor, &parent) && seen.size() < 50) {
      // Pos must be taken here, before the seek below moves the pointer away from where the step
      // left it.
      seen.push_back({Id8(cursor.rc_achID), cursor.rc_ui64Pos, cursor.rc_ui64Size, TypeOf(cursor), Pos(h)});
      FileSeek64(h, 1, FILE_BEGIN);
    }
    return seen;
  }
};

}  // namespace

// Checks the same file on three levels: the root's children, the 64-bit leaves of the frames list
// and the 32-bit chunks of the entry list. Each level must end at its own parent's end, though
// more data follows the frames list.
TEST_F(ChunkWalkTest, WalksEveryLevelWithExactPositions) {
  HANDLE h = OpenBytes(NestedFile());
  R64ChunkInfo* root = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->rc_ui64Pos, 0u);
  EXPECT_EQ(root->rc_ui64Size, 430u);
  EXPECT_EQ(Pos(h), 24);

  // After a step the pointer stands behind the header: 16 bytes on for a leaf (24 to 40), 24 bytes
  // on for a list (186 to 210).
  const std::vector<Seen> top = {
      {"QZJVH264", 24, 112, "", 40},        {"QZWFMT64", 152, 18, "", 168},
      {"QZLIST64", 186, 19, "QZOTHER1", 210}, {"QZLIST64", 229, 73, "QZJVFL64", 253},
      {"QZJVFT64", 326, 16, "", 342},       {"QZLIST32", 358, 72, "QZJVTL32", 382},
  };
  EXPECT_EQ(Walk(h, *root), top);

  // This record is filled by hand rather than by a search, so the walk can take its bounds only
  // from these fields: first child at 229 + 24 = 253, end at 253 + 73 = 326.
  R64ChunkInfo frames{};
  std::memcpy(frames.rc_achID, "QZLIST64", 8);
  std::memcpy(frames.rc_achType, "QZJVFL64", 8);
  frames.rc_ui64Size = 73;
  frames.rc_ui64Pos = 229;
  // A leaf of 5 data bytes at 253 is followed by its sibling at 253 + 21.
  const std::vector<Seen> inFrames = {
      {"QZJVVF64", 253, 5, "", 269}, {"QZJVAF64", 274, 20, "", 290}, {"QZJVVF64", 310, 0, "", 326}};
  // A step reads 24 bytes, so for the empty frame at 310 the last 8 belong to the next chunk at
  // 326. The expected empty type shows that they do not end up in the record.
  EXPECT_EQ(Walk(h, frames), inFrames);

  // The 32-bit children: a chunk of 12 data bytes at 382 is followed by its sibling at 382 + 20.
  R64ChunkInfo* table = R64FindList32(h, root, "QZJVTL32");
  ASSERT_NE(table, nullptr);
  struct Seen32 {
    const char* id;
    DWORD size;
    ULONGLONG pos;
    LONGLONG pointer;
    LONGLONG end;
  };
  // Headers of 32-bit chunks take 8 bytes: the chunk at 382 has its data at 390 and ends at 390 +
  // 12 = 402.
  const Seen32 expected32[] = {{"VFTE", 12, 382, 390, 402}, {"VFTE", 12, 402, 410, 422}, {"AFTE", 24, 422, 430, 454}};
  R32ChunkInfo c32{};
  for (const Seen32& e : expected32) {
    SCOPED_TRACE(e.pos);
    ASSERT_TRUE(R32NextChunk(h, &c32, table));
    EXPECT_EQ(Id4(c32.rc_achID), e.id);
    EXPECT_EQ(c32.rc_ui32Size, e.size);
    EXPECT_EQ(ULONGLONG{c32.rc_ui64Pos}, e.pos);  // packed at offset 12: copied before comparing
    EXPECT_EQ(Pos(h), e.pointer);
    EXPECT_TRUE(R32SkipChunk(h, &c32));
    EXPECT_EQ(Pos(h), e.end);
  }
  // The last chunk ends at 454, which is also the list's end, 358 + 24 + 72, so no further step is
  // possible.
  EXPECT_FALSE(R32NextChunk(h, &c32, table));

  R64FreeInfo(&table);
  R64FreeInfo(&root);
  EXPECT_EQ(root, nullptr);
  R64FreeInfo(&root);  // a second free of the cleared pointer does nothing
}

// Searches look only at the direct children of the parent they are given, compare all 8 bytes of
// ID and type, and return a record that the caller frees.
TEST_F(ChunkWalkTest, SearchesCompareFullIdsAndStepOverListsWhole) {
  HANDLE h = OpenBytes(NestedFile());
  R64ChunkInfo* root = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(root, nullptr);

  struct ListCase {
    const char* name;
    const char* id;
    const char* type;
    LONGLONG pos;  // -1: not found
  };
  const ListCase lists[] = {
      {"the frames list behind a list of another type", "QZLIST64", "QZJVFL64", 229},
      {"the list of another type", "QZLIST64", "QZOTHER1", 186},
      {"the entry list", "QZLIST32", "QZJVTL32", 358},
      {"right type under the other list ID", "QZLIST32", "QZJVFL64", -1},
      {"type differing in its last byte", "QZLIST64", "QZJVFL65", -1},
      {"ID differing in its last byte", "QZLIST65", "QZJVFL64", -1},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    // The null third argument starts the search at the parent's first child; a record there starts
    // it behind that record.
    R64ChunkInfo* found = R64FindList(h, root, nullptr, c.id, c.type);
    if (c.pos < 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<LONGLONG>(found->rc_ui64Pos), c.pos);
    EXPECT_EQ(Pos(h), c.pos + 24);  // at the list's first child
    R64FreeInfo(&found);
  }
  // This record stays alive to the end of the test, since it is the parent in one of the leaf
  // cases and in the searches for successive frames.
  R64ChunkInfo* frames = R64FindList64(h, root, "QZJVFL64");
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(frames->rc_ui64Size, 73u);
  EXPECT_EQ(R64FindList(h, root, frames, "QZLIST64", "QZJVFL64"), nullptr);  // only one behind itself

  struct LeafCase {
    const char* name;
    const R64ChunkInfo* parent;
    const char* id;
    LONGLONG pos;
    ULONGLONG size;
  };
  const LeafCase leaves[] = {
      {"a root leaf behind two lists", root, "QZJVFT64", 326, 16},
      {"the first header record", root, "QZJVH264", 24, 112},
      {"frames are not searched inside lists", root, "QZJVVF64", -1, 0},
      {"the first frame of the frames list", frames, "QZJVVF64", 253, 5},
      {"ID differing in its last byte", root, "QZJVFT65", -1, 0},
      {"a list found by ID", root, "QZLIST32", 358, 72},
  };
  for (const LeafCase& c : leaves) {
    SCOPED_TRACE(c.name);
    R64LeafInfo* leaf = R64FindFirstChunk(h, c.parent, c.id);
    if (c.pos < 0) {
      EXPECT_EQ(leaf, nullptr);
      continue;
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(static_cast<LONGLONG>(leaf->rc_ui64Pos), c.pos);
    EXPECT_EQ(leaf->rc_ui64Size, c.size);
    // The header size depends on the record found: the leaf at 24 leaves the pointer at 40, while
    // the list at 358, found by its ID alone, leaves it at 382.
    EXPECT_EQ(Pos(h), c.pos + static_cast<LONGLONG>(R64HeaderSize(leaf)));  // at the data
    R64FreeInfo(&leaf);
  }

  // Searching behind a found frame finds the next one, then none.
  R64LeafInfo* first = R64FindFirstChunk(h, frames, "QZJVVF64");
  ASSERT_NE(first, nullptr);
  R64LeafInfo* second = R64FindChunk(h, frames, first, "QZJVVF64");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->rc_ui64Pos, 310u);
  EXPECT_EQ(second->rc_ui64Size, 0u);
  // With no data the frame's end and its data start coincide: 310 + 16 = 326. The skip below
  // therefore succeeds without changing the position.
  EXPECT_EQ(Pos(h), 326);
  // The frames list also ends at 326, so the search must stop there and not go on into the root's
  // next leaf.
  EXPECT_EQ(R64FindChunk(h, frames, second, "QZJVVF64"), nullptr);
  EXPECT_TRUE(R64SkipChunk(h, second));
  EXPECT_EQ(Pos(h), 326);

  R64FreeInfo(&first);
  R64FreeInfo(&second);
  R64FreeInfo(&frames);
  R64FreeInfo(&root);
}

TEST_F(ChunkWalkTest, WalksPastFourGiB) {
  // A sparse file: a 5 GiB frame, then an audio frame whose header lies beyond 4 GiB.
  const ULONGLONG big = 5ull << 30;
  const std::string name = "big";
  HANDLE h = CreateFileW(chunktest::Wide(Path(name)).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Registered by hand because the file is not opened through OpenName; TearDown closes what is in
  // this list before it removes the directory.
  handles_.push_back(h);
  R64ChunkInfo* root = nullptr;
  R64LeafInfo* leaf = nullptr;
  ASSERT_TRUE(R64CreateList(h, &root, "QZRIFF64", "QZJVID64"));
  ASSERT_TRUE(R64CreateChunk(h, &leaf, "QZJVVF64"));
  // Seeking stands in for writing 5 GiB of data. The close below takes the size from the file
  // position: 40 + big - 24 - 16 = big.
  ASSERT_EQ(FileSeek64(h, static_cast<LONGLONG>(big), FILE_CURRENT), static_cast<LONGLONG>(40 + big));
  ASSERT_TRUE(R64CloseChunk(h, leaf));
  EXPECT_EQ(leaf->rc_ui64Size, big);
  // The variable still holds the record of the closed frame and is passed in again, so a single
  // free at the end is enough.
  ASSERT_TRUE(R64CreateChunk(h, &leaf, "QZJVAF64"));
  DWORD put = 0;
  // Eight bytes are the least that work here: a step reads 24 bytes, and this leaf is the last
  // thing in the file.
  ASSERT_TRUE(WriteFile(h, "samples!", 8, &put, nullptr));
  ASSERT_TRUE(R64CloseChunk(h, leaf));
  // The root is closed last, as its size reaches up to the current position. The walk below relies
  // on the size this leaves in the record.
  ASSERT_TRUE(R64CloseList(h, root));
  const LONGLONG fileEnd = static_cast<LONGLONG>(40 + big + 24);
  EXPECT_EQ(FileSize64(h), fileEnd);

  const std::vector<Seen> expected = {{"QZJVVF64", 24, big, "", 40},
                                      {"QZJVAF64", 40 + big, 8, "", static_cast<LONGLONG>(56 + big)}};
  EXPECT_EQ(Walk(h, *root), expected);
  R64LeafInfo* audio = R64FindFirstChunk(h, root, "QZJVAF64");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->rc_ui64Pos, 40 + big);
  EXPECT_TRUE(R64SkipChunk(h, audio));
  EXPECT_EQ(Pos(h), fileEnd);
  R64FreeInfo(&audio);
  R64FreeInfo(&leaf);
  R64FreeInfo(&root);
}
