// Edge cases of the chunk layer: missing roots, empty and unbounded parents, torn chunks, short
// leaves at the end of the file, hostile sizes that would wrap a chunk's end, and misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk_fixture.h"

using chunktest::Bytes;
using chunktest::ChunkFileTest;
using chunktest::Id8;

namespace {

class ChunkEdgeTest : public ChunkFileTest {
 protected:
  // IDs of the children of parent, walked to the end (at most 20 steps: a walk must end).
  std::vector<std::string> ChildIds(HANDLE h, const R64ChunkInfo& parent) {
    std::vector<std::string> ids;
    R64ChunkInfo cursor{};
    while (ids.size() < 20 && R64NextChunk(h, &cursor, &parent)) ids.push_back(Id8(cursor.rc_achID));
    return ids;
  }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(ChunkEdgeTest, OpenRiffNeedsTheRootOfTheFormType) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool opens;
  };
  const Case cases[] = {
      {"a root header with size 0 is a root", Bytes().Id("QZRIFF64", 8).U64(0).Id("QZJVID64", 8), true},
      {"empty file: no root", Bytes(), false},
      {"23 bytes: the root header is cut", Bytes().Id("QZRIFF64", 8).U64(0).Id("QZJVID6", 7), false},
      {"ID differs in its last byte", Bytes().Id("QZRIFF65", 8).U64(0).Id("QZJVID64", 8), false},
      {"ID differs in its first byte", Bytes().Id("XZRIFF64", 8).U64(0).Id("QZJVID64", 8), false},
      {"form type differs in its last byte", Bytes().Id("QZRIFF64", 8).U64(0).Id("QZJVID65", 8), false},
      {"another list at offset 0", Bytes().Id("QZLIST64", 8).U64(0).Id("QZJVID64", 8), false},
      {"a leaf at offset 0", Bytes().Leaf("QZJVH264", 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = OpenBytes(c.bytes);
    R64ChunkInfo* root = R64OpenRiff(h, "QZJVID64");
    EXPECT_EQ(root != nullptr, c.opens);
    if (root) {
      EXPECT_EQ(root->rc_ui64Pos, 0u);
      EXPECT_EQ(Pos(h), 24);
    }
    R64FreeInfo(&root);
  }
  EXPECT_EQ(R64OpenRiff(INVALID_HANDLE_VALUE, "QZJVID64"), nullptr);
}

TEST_F(ChunkEdgeTest, RecordedAndUnboundedParentSizes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Ids recorded;   // children found with the root's recorded size
    Ids unbounded;  // children found with the unbounded size
  };
  const Case cases[] = {
      {"exactly a root header", Bytes().Id("QZRIFF64", 8).U64(0).Id("QZJVID64", 8), {}, {}},
      // An interrupted capture: the root size is still 0. The first child is read all the same.
      {"root size 0 before two leaves",
       Bytes().Id("QZRIFF64", 8).U64(0).Id("QZJVID64", 8).Leaf("QZJVH264", 8).Leaf("QZJVVF64", 9),
       {"QZJVH264"},
       {"QZJVH264", "QZJVVF64"}},
      {"root size covering one of two leaves",
       Bytes().Id("QZRIFF64", 8).U64(24).Id("QZJVID64", 8).Leaf("QZJVH264", 8).Leaf("QZJVVF64", 9),
       {"QZJVH264"},
       {"QZJVH264", "QZJVVF64"}},
      {"root size 1 more than its first child",
       Bytes().Id("QZRIFF64", 8).U64(25).Id("QZJVID64", 8).Leaf("QZJVH264", 8).Leaf("QZJVVF64", 9),
       {"QZJVH264", "QZJVVF64"},
       {"QZJVH264", "QZJVVF64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = OpenBytes(c.bytes);
    R64ChunkInfo* root = R64OpenRiff(h, "QZJVID64");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ChildIds(h, *root), c.recorded);
    R64SetUnboundedSize(root);
    EXPECT_EQ(root->rc_ui64Pos + 24 + root->rc_ui64Size, ~0ull);
    EXPECT_EQ(ChildIds(h, *root), c.unbounded);
    R64FreeInfo(&root);
  }
}

TEST_F(ChunkEdgeTest, TornLastChunkIsFoundButCannotBeSkipped) {
  // The last frame says 100 bytes, 10 are there.
  Bytes b;
  std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  b.Leaf("QZJVH264", 8).Leaf("QZJVVF64", 10, 100);
  b.EndList(root);
  HANDLE h = OpenBytes(b);
  const LONGLONG fileEnd = static_cast<LONGLONG>(b.size());
  R64ChunkInfo* riff = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(riff, nullptr);
  R64SetUnboundedSize(riff);

  R64ChunkInfo cursor{};
  ASSERT_TRUE(R64NextChunk(h, &cursor, riff));
  ASSERT_TRUE(R64NextChunk(h, &cursor, riff));
  EXPECT_EQ(Id8(cursor.rc_achID), "QZJVVF64");
  EXPECT_EQ(cursor.rc_ui64Size, 100u);
  EXPECT_EQ(cursor.rc_ui64Pos, 48u);
  EXPECT_EQ(Pos(h), 64);

  SetLastError(0);
  EXPECT_FALSE(R64SkipChunk(h, &cursor));
  EXPECT_EQ(Pos(h), fileEnd);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

  SetLastError(0);
  FileSeek64(h, 0, FILE_BEGIN);
  R64ChunkInfo stuck = cursor;
  EXPECT_FALSE(R64NextChunk(h, &stuck, riff));
  EXPECT_EQ(Pos(h), fileEnd);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(stuck.rc_ui64Pos, cursor.rc_ui64Pos);  // the cursor did not move

  // A search that reaches the torn chunk ends there, with the same reason.
  SetLastError(0);
  EXPECT_EQ(R64FindFirstChunk(h, riff, "QZJVFT64"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(Pos(h), fileEnd);
  R64FreeInfo(&riff);
}

TEST_F(ChunkEdgeTest, LeafEndingAtTheFileEndNeedsEightDataBytes) {
  // The step reads 24 bytes (room for a list type), so a shorter leaf at the end is not read.
  for (std::size_t dataBytes : {0u, 1u, 5u, 7u, 8u, 9u}) {
    SCOPED_TRACE(dataBytes);
    Bytes b;
    std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
    b.Leaf("QZJVH264", 8).Leaf("QZJVVF64", dataBytes);
    b.EndList(root);
    HANDLE h = OpenBytes(b);
    R64ChunkInfo* riff = R64OpenRiff(h, "QZJVID64");
    ASSERT_NE(riff, nullptr);
    const Ids expected = dataBytes >= 8 ? Ids{"QZJVH264", "QZJVVF64"} : Ids{"QZJVH264"};
    EXPECT_EQ(ChildIds(h, *riff), expected);
    R64FreeInfo(&riff);
  }
}

TEST_F(ChunkEdgeTest, HostileSizesNeverMoveAWalkBackwards) {
  // The hostile chunk stands at 48, after a header record; its 64-bit end would wrap without the
  // exact arithmetic. Each must end the walk as a chunk running past the end of the file does.
  const ULONGLONG pos = 48;
  struct Case {
    const char* name;
    const char* id;
    ULONGLONG size;
  };
  const Case cases[] = {
      {"end wraps to its own header", "QZJVVF64", 0ull - 16 - pos},
      {"end wraps to the root's first child (a naive walk loops)", "QZJVVF64", 0ull - 16 - pos + 24},
      {"end wraps to offset 5", "QZJVVF64", 0ull - 16 - pos + 5},
      {"largest size", "QZJVVF64", ~0ull},
      {"end beyond the largest file position", "QZJVVF64", 0x8000000000000000ull},
      {"list whose end wraps to its own header", "QZLIST64", 0ull - 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
    b.Leaf("QZJVH264", 8);
    if (std::string(c.id) == "QZLIST64") {
      b.BeginList(c.id, "QZOTHER1", c.size);
      b.Leaf("QZJVVF64", 8);
    } else {
      b.Leaf(c.id, 40, c.size);
    }
    b.Leaf("QZJVFT64", 8);  // never reached through the hostile chunk
    b.EndList(root);
    HANDLE h = OpenBytes(b);
    const LONGLONG fileEnd = static_cast<LONGLONG>(b.size());
    R64ChunkInfo* riff = R64OpenRiff(h, "QZJVID64");
    ASSERT_NE(riff, nullptr);

    for (bool unbounded : {false, true}) {
      SCOPED_TRACE(unbounded ? "unbounded parent" : "recorded parent");
      if (unbounded) R64SetUnboundedSize(riff);
      R64ChunkInfo cursor{};
      ASSERT_TRUE(R64NextChunk(h, &cursor, riff));
      ASSERT_TRUE(R64NextChunk(h, &cursor, riff));
      EXPECT_EQ(cursor.rc_ui64Pos, pos);
      EXPECT_EQ(cursor.rc_ui64Size, c.size);

      SetLastError(0);
      EXPECT_FALSE(R64SkipChunk(h, &cursor));
      EXPECT_EQ(Pos(h), fileEnd);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
      EXPECT_FALSE(R64NextChunk(h, &cursor, riff));
      EXPECT_EQ(cursor.rc_ui64Pos, pos);

      EXPECT_EQ(ChildIds(h, *riff), (Ids{"QZJVH264", c.id}));
      EXPECT_EQ(R64FindFirstChunk(h, riff, "QZJVFT64"), nullptr);
      EXPECT_EQ(R64FindList64(h, riff, "QZJVFL64"), nullptr);
    }
    R64FreeInfo(&riff);
  }
}

TEST_F(ChunkEdgeTest, HostileParentSizeDoesNotCutTheWalkShort) {
  // A root size whose 64-bit end wraps to 23 lies beyond every child, not before the second.
  Bytes b;
  b.BeginList("QZRIFF64", "QZJVID64", ~0ull);
  b.Leaf("QZJVH264", 8).Leaf("QZJVVF64", 9).Leaf("QZJVFT64", 8);
  HANDLE h = OpenBytes(b);
  R64ChunkInfo* riff = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(riff, nullptr);
  EXPECT_EQ(ChildIds(h, *riff), (Ids{"QZJVH264", "QZJVVF64", "QZJVFT64"}));
  R64LeafInfo* table = R64FindFirstChunk(h, riff, "QZJVFT64");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->rc_ui64Pos, 73u);
  R64FreeInfo(&table);
  R64FreeInfo(&riff);
}

TEST_F(ChunkEdgeTest, MisuseFailsWithoutTouchingTheFile) {
  Bytes b;
  std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  b.Leaf("QZJVH264", 8);
  b.EndList(root);
  HANDLE h = OpenBytes(b);
  R64ChunkInfo* riff = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(riff, nullptr);
  FileSeek64(h, 7, FILE_BEGIN);
  struct Case {
    const char* name;
    bool failed;
  };
  const Case cases[] = {
      {"list search in an invalid handle",
       R64FindList64(INVALID_HANDLE_VALUE, riff, "QZJVFL64") == nullptr},
      {"leaf search in an invalid handle", R64FindFirstChunk(INVALID_HANDLE_VALUE, riff, "QZJVH264") == nullptr},
      // Without a parent every step would read the root again; a search needs one.
      {"list search without a parent", R64FindList(h, nullptr, nullptr, "QZRIFF64", "QZJVID64") == nullptr},
      {"leaf search without a parent", R64FindChunk(h, nullptr, nullptr, "QZRIFF64") == nullptr},
      {"leaf search without an ID", R64FindChunk(h, riff, nullptr, nullptr) == nullptr},
      {"step without a cursor", !R64NextChunk(h, nullptr, riff)},
      {"close without a record", !R64CloseChunk(h, nullptr)},
      {"close list without a record", !R64CloseList(h, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.failed);
  }
  EXPECT_EQ(Pos(h), 7);
  R64FreeInfo(&riff);
}
