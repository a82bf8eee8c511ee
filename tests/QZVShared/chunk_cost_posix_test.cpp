// What a chunk search costs in calls of the POSIX file layer, where a seek makes no system call:
// one read, and one system call, per chunk header.
#include <gtest/gtest.h>

#include "chunk_fixture.h"

using chunktest::Bytes;
using chunktest::ChunkFileTest;

namespace {

class ChunkCostTest : public ChunkFileTest {};

TEST_F(ChunkCostTest, SearchCostsOneReadPerChunkHeader) {
  Bytes b;
  std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  for (int i = 0; i < 199; ++i) b.Leaf("QZJVVF64", static_cast<std::size_t>(i % 7));
  b.Leaf("QZJVFT64", 8);
  b.EndList(root);
  HANDLE h = OpenBytes(b);
  R64ChunkInfo* riff = R64OpenRiff(h, "QZJVID64");
  ASSERT_NE(riff, nullptr);

  QzResetFileCallCounts();
  R64LeafInfo* last = R64FindFirstChunk(h, riff, "QZJVFT64");
  ASSERT_NE(last, nullptr);
  QzFileCallCounts counts = QzGetFileCallCounts();
  EXPECT_EQ(counts.reads, 200u);
  EXPECT_EQ(counts.syscalls, 200u);
  EXPECT_EQ(counts.sizeQueries, 0u);

  // A search that finds nothing asks for the file size once, at the end of the walk.
  QzResetFileCallCounts();
  EXPECT_EQ(R64FindFirstChunk(h, riff, "QZJVXX64"), nullptr);
  counts = QzGetFileCallCounts();
  EXPECT_EQ(counts.reads, 200u);
  EXPECT_LE(counts.syscalls, 201u);
  R64FreeInfo(&last);
  R64FreeInfo(&riff);
}

}  // namespace
