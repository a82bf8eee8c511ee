// Writing chunks: headers at the current position, sizes patched on close, record reuse, and the
// 64-bit file position helpers.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "chunk_fixture.h"

using chunktest::Bytes;
using chunktest::ChunkFileTest;
using chunktest::Id8;
using chunktest::ReadU64;

namespace {

class ChunkWriteTest : public ChunkFileTest {
 protected:
  // Creates an empty file open for reading too, so that a test can read back through the same
  // handle what it wrote. A handle that failed to open is returned but not registered for closing.
  HANDLE NewFile() {
    const std::string name = "w" + std::to_string(counter_++);
    HANDLE h = CreateFileW(chunktest::Wide(Path(name)).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  // Writes n filler bytes at the current position. The fatal assertions need a void function and
  // leave only this helper, not the calling test.
  static void Write(HANDLE h, std::size_t n) {
    std::vector<char> data(n, 'd');
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(n), &put, nullptr));
    ASSERT_EQ(put, n);
  }
};

}  // namespace

// Builds root, leaf and entry list in file order, then checks the result twice: byte by byte at
// fixed offsets, and through the open, search and step functions.
TEST_F(ChunkWriteTest, WritesAFileThatReadsBack) {
  HANDLE h = NewFile();
  R64ChunkInfo* root = nullptr;
  ASSERT_TRUE(R64CreateList(h, &root, "QZRIFF64", "QZJVID64"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->rc_ui64Pos, 0u);
  EXPECT_EQ(Pos(h), 24);

  R64LeafInfo* leaf = nullptr;
  ASSERT_TRUE(R64CreateChunk(h, &leaf, "QZJVH264"));
  EXPECT_EQ(leaf->rc_ui64Pos, 24u);
  EXPECT_EQ(Pos(h), 40);
  Write(h, 5);
  ASSERT_TRUE(R64CloseChunk(h, leaf));
  EXPECT_EQ(leaf->rc_ui64Size, 5u);
  EXPECT_EQ(Pos(h), 45);  // back where the data ended

  // One record serves every 32-bit chunk of the entry list.
  R64ChunkInfo* list = nullptr;
  ASSERT_TRUE(R64CreateList(h, &list, "QZLIST32", "QZJVTL32"));
  EXPECT_EQ(list->rc_ui64Pos, 45u);
  R32LeafInfo* entry = nullptr;
  // A 32-bit chunk gets its size when it is created and is not closed afterwards. So the data
  // written next must have exactly that length, or the following header would not stand where a
  // walk expects it.
  ASSERT_TRUE(R32CreateChunk(h, &entry, "VFTE", 12));
  R32LeafInfo* const first = entry;
  Write(h, 12);
  ASSERT_TRUE(R32CreateChunk(h, &entry, "AFTE", 24));
  EXPECT_EQ(entry, first);
  EXPECT_EQ(entry->rc_ui64Pos, 89u);
  EXPECT_EQ(entry->rc_ui32Size, 24u);
  Write(h, 24);
  // The entries fill 69 to 121, so the list's size is 121 - 45 - 24 = 52. Closing also puts the
  // pointer back at 121, from which the root's size is then taken.
  ASSERT_TRUE(R64CloseList(h, list));
  EXPECT_EQ(list->rc_ui64Size, 52u);
  ASSERT_TRUE(R64CloseList(h, root));
  EXPECT_EQ(root->rc_ui64Size, 97u);  // file position 121 − 24
  EXPECT_EQ(Pos(h), 121);

  const std::vector<std::uint8_t> bytes = FileBytes(h);
  ASSERT_EQ(bytes.size(), 121u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QZRIFF64");
  EXPECT_EQ(ReadU64(bytes, 8), 97u);
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 24), "QZJVID64");
  EXPECT_EQ(ReadU64(bytes, 32), 5u);
  EXPECT_EQ(std::string(bytes.begin() + 45, bytes.begin() + 53), "QZLIST32");
  EXPECT_EQ(ReadU64(bytes, 53), 52u);
  EXPECT_EQ(std::string(bytes.begin() + 69, bytes.begin() + 73), "VFTE");
  // Sizes are stored low byte first; this is the lowest byte of the field at 69 + 4, behind the
  // 4-byte ID.
  EXPECT_EQ(bytes[73], 12);
  EXPECT_EQ(std::string(bytes.begin() + 89, bytes.begin() + 93), "AFTE");
  EXPECT_EQ(bytes[93], 24);

  R64ChunkInfo* again = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(again, nullptr);
  R64ChunkInfo* table = R64FindList32(h, again, "QZJVTL32");
  ASSERT_NE(table, nullptr);
  R32ChunkInfo c{};
  ASSERT_TRUE(R32NextChunk(h, &c, table));
  ASSERT_TRUE(R32NextChunk(h, &c, table));
  EXPECT_EQ(std::string(c.rc_achID, 4), "AFTE");
  EXPECT_FALSE(R32NextChunk(h, &c, table));

  // The braced list needs one pointer type for all its entries. It holds the addresses of the
  // variables, as the free function clears the caller's pointer.
  for (auto** p : {&root, &list, &again, &table}) R64FreeInfo(p);
  R64FreeInfo(&leaf);
  R64FreeInfo(&entry);
}

// A close with the pointer still right behind the header has no data to count and reports failure,
// yet leaves a valid position: the leaf can be created at 24 after the root's failed close.
TEST_F(ChunkWriteTest, ClosingWithoutDataFailsAndKeepsSizeZero) {
  HANDLE h = NewFile();
  R64ChunkInfo* root = nullptr;
  ASSERT_TRUE(R64CreateList(h, &root, "QZRIFF64", "QZJVID64"));
  EXPECT_FALSE(R64CloseList(h, root));
  R64LeafInfo* leaf = nullptr;
  ASSERT_TRUE(R64CreateChunk(h, &leaf, "QZJVVF64"));
  EXPECT_FALSE(R64CloseChunk(h, leaf));
  EXPECT_EQ(Pos(h), 40);
  EXPECT_EQ(leaf->rc_ui64Size, 0u);
  const std::vector<std::uint8_t> bytes = FileBytes(h);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(ReadU64(bytes, 8), 0u);
  EXPECT_EQ(ReadU64(bytes, 32), 0u);
  R64FreeInfo(&root);
  R64FreeInfo(&leaf);
}

TEST_F(ChunkWriteTest, ClosingTheOpenedRootCoversAppendedData) {
  // An interrupted capture: the root size is 0; appending and closing makes it cover the file.
  HANDLE h = OpenBytes(Bytes().Id("QZRIFF64", 8).U64(0).Id("QZJVID64", 8).Leaf("QZJVH264", 8),
                       GENERIC_READ | GENERIC_WRITE);
  R64ChunkInfo* root = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(root, nullptr);
  // Opening the root leaves the pointer at 24, where a new header would overwrite the first leaf.
  // The end is at 24 + 16 + 8 = 48.
  ASSERT_EQ(FileSeek64(h, 0, FILE_END), 48);
  R64LeafInfo* leaf = nullptr;
  ASSERT_TRUE(R64CreateChunk(h, &leaf, "QZJVFT64"));
  Write(h, 10);
  ASSERT_TRUE(R64CloseChunk(h, leaf));
  ASSERT_TRUE(R64CloseList(h, root));
  // The size covers the old leaf as well as the new one: 24 + (16 + 10) = 50.
  EXPECT_EQ(root->rc_ui64Size, 74u - 24u);
  EXPECT_EQ(ReadU64(FileBytes(h), 8), 50u);
  EXPECT_EQ(Pos(h), 74);
  R64FreeInfo(&root);
  R64FreeInfo(&leaf);
}

TEST_F(ChunkWriteTest, FailedCreateLeavesTheCallersRecord) {
  // A read-only handle: every header write fails.
  HANDLE h = OpenBytes(Bytes().Fill(4));
  R64LeafInfo* leaf = nullptr;
  R64ChunkInfo* list = nullptr;
  R32LeafInfo* entry = nullptr;
  SetLastError(0);
  EXPECT_FALSE(R64CreateChunk(h, &leaf, "QZJVVF64"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(R64CreateList(h, &list, "QZLIST64", "QZJVFL64"));
  EXPECT_FALSE(R32CreateChunk(h, &entry, "VFTE", 12));
  EXPECT_EQ(leaf, nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(entry, nullptr);
  // A caller may also pass a record of its own, here one on the stack. A failed create must
  // neither free nor replace it.
  R32LeafInfo mine{};
  R32LeafInfo* reused = &mine;
  EXPECT_FALSE(R32CreateChunk(h, &reused, "VFTE", 12));
  EXPECT_EQ(reused, &mine);
  // The file still has its 4 bytes, so none of the failed creates left part of a header behind.
  EXPECT_EQ(FileBytes(h).size(), 4u);
}

// A forward target beyond the end is cut back to the end and reported through the last error,
// while the call still returns a valid position. From 120 in a file of 100 bytes, a step of 10
// aims at 130 and lands on 100.
TEST_F(ChunkWriteTest, SeekClampedStopsAtTheEndOfTheFile) {
  HANDLE h = OpenBytes(Bytes().Fill(100));
  struct Case {
    const char* name;
    LONGLONG start;
    LONGLONG distance;
    DWORD method;
    LONGLONG result;
    DWORD lastError;  // 777: left as it was
  };
  const Case cases[] = {
      {"inside from the start", 0, 50, FILE_BEGIN, 50, 777},
      {"exactly the end is not clamped", 0, 100, FILE_BEGIN, 100, 777},
      {"past the end from the start", 0, 150, FILE_BEGIN, 100, ERROR_HANDLE_EOF},
      {"past the end from the current position", 80, 30, FILE_CURRENT, 100, ERROR_HANDLE_EOF},
      {"up to the end from the current position", 80, 20, FILE_CURRENT, 100, 777},
      {"backwards is not clamped", 80, -30, FILE_CURRENT, 50, 777},
      {"forwards from beyond the end returns to the end", 120, 10, FILE_CURRENT, 100, ERROR_HANDLE_EOF},
      {"from the end is not clamped", 0, 10, FILE_END, 110, 777},
      {"largest distance", 0, LLONG_MAX, FILE_CURRENT, 100, ERROR_HANDLE_EOF},
      {"before the start fails", 30, -5, FILE_BEGIN, -1, ERROR_NEGATIVE_SEEK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(FileSeek64(h, c.start, FILE_BEGIN), c.start);
    // Set after the plain seek to the start position, so that an unchanged 777 can only mean that
    // the clamped seek left the last error alone.
    SetLastError(777);
    EXPECT_EQ(FileSeekClamped(h, c.distance, c.method), c.result);
    EXPECT_EQ(GetLastError(), c.lastError);
    // A failed seek returns -1 and must leave the pointer at the start position, 30 in the last
    // case.
    EXPECT_EQ(Pos(h), c.result >= 0 ? c.result : c.start);
  }
}

TEST_F(ChunkWriteTest, PositionHelpersUseAllSixtyFourBits) {
  HANDLE h = NewFile();
  const LONGLONG farPos = 0x1FFFFFFFFll;  // low part 0xFFFFFFFF: success told apart by the last error
  SetLastError(777);
  ASSERT_EQ(FileSeek64(h, farPos, FILE_BEGIN), farPos);
  EXPECT_EQ(GetLastError(), 777u);
  // One byte at this position makes the size 0x200000000, whose low 32 bits are all zero; a helper
  // that dropped the high part would report 0.
  Write(h, 1);
  EXPECT_EQ(FileSize64(h), farPos + 1);
  // The pointer stands at farPos + 1 after the write, so going back by farPos ends at 1. This
  // needs a negative distance wider than 32 bits.
  EXPECT_EQ(FileSeek64(h, -farPos, FILE_CURRENT), 1);
  EXPECT_EQ(FileSeekClamped(h, farPos + 10, FILE_BEGIN), farPos + 1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

  // The clamped seek above left an error behind; clearing it ensures that the code checked next
  // comes from the failing call itself.
  SetLastError(0);
  EXPECT_EQ(FileSize64(INVALID_HANDLE_VALUE), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(FileSeek64(nullptr, 0, FILE_BEGIN), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(FileSeekClamped(nullptr, 5, FILE_BEGIN), -1);
}
