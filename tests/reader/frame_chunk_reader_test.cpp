// The one reader of frame chunks: what it finds for each kind of table entry, and that a chunk the
// file cannot hold is never given a buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "reader/FrameChunkReader.h"
#include "support/QzvFileBuilder.h"

namespace {

// 16 bytes before the chunk, a "QZJVVF64" chunk of 16 payload bytes at 16 (32 bytes in all),
// 8 bytes after it: 56 bytes.
qzvtest::Bytes ChunkFile() {
  // The vector starts as zeros, so the little-endian size needs just its low byte set at 24. The
  // 8-byte ID at 16 and the 8-byte size after it put the payload at 16 + 16 = 32.
  qzvtest::Bytes b(56, 0);
  std::memset(b.data(), 0x11, 16);
  std::memcpy(b.data() + 16, R64ID_QZJVVF64, 8);
  b[24] = 16;  // rc_ui64Size
  for (int i = 0; i < 16; ++i) b[32 + i] = static_cast<std::uint8_t>(0x40 + i);
  std::memset(b.data() + 48, 0x22, 8);
  return b;
}

// One table entry and what Read makes of it. In these rows WrongId and TooShort are found after
// the callback has given a buffer, Unread before it is asked, which is why bufferAsked is checked
// beside the result.
struct ChunkCase {
  const char* name;
  ULONGLONG pos;
  ULONG size;
  const char* id;
  EChunkRead result;
  bool bufferAsked;
};

TEST(FrameChunkReader, ReadsAndChecksEachKindOfEntry) {
  qzvtest::TempDir dir;
  const std::string path = dir.Write("chunk.qzv", ChunkFile());
  // The file has 56 bytes, so an entry at 16 may claim 40 of them (16 + 40 = 56) but not 41, which
  // would end at 57.
  const ChunkCase cases[] = {
      {"the table's size is the chunk's", 16, 32, R64ID_QZJVVF64, EChunkRead::Exact, true},
      {"the table's size runs 8 bytes past the chunk", 16, 40, R64ID_QZJVVF64, EChunkRead::Longer, true},
      {"the table's size cuts the payload", 16, 24, R64ID_QZJVVF64, EChunkRead::TooShort, true},
      {"the table's size is less than a chunk header", 16, 8, R64ID_QZJVVF64, EChunkRead::TooShort, true},
      {"another chunk ID is expected", 16, 32, R64ID_QZJVAF64, EChunkRead::WrongId, true},
      {"the entry points before the chunk", 0, 32, R64ID_QZJVVF64, EChunkRead::WrongId, true},
      {"the chunk would end past the file", 16, 41, R64ID_QZJVVF64, EChunkRead::Unread, false},
      {"the chunk starts past the file", 57, 16, R64ID_QZJVVF64, EChunkRead::Unread, false},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    CReaderState state;
    ASSERT_EQ(CQZVFileInfo::Create(state.m_pFileInfo.Put(), qzvtest::WidePath(path).c_str(), FI_READ,
                                   INVALID_HANDLE_VALUE),
              S_OK);
    // The largest size that reaches the callback is 40, so 64 bytes hold whichever chunk is read.
    BYTE buffer[64] = {};
    bool asked = false;
    const SChunkRead read = CFrameChunkReader(state).Read(c.pos, c.size, c.id, [&](ULONGLONG n) {
      asked = true;
      EXPECT_EQ(n, c.size);
      return buffer;
    });
    EXPECT_EQ(read.result, c.result);
    EXPECT_EQ(asked, c.bufferAsked) << "a chunk the file cannot hold gets no buffer";
    if (read.Usable()) {
      EXPECT_EQ(read.chunk, buffer);
      // The payload length follows the chunk's own size field: where a table size of 40 is usable
      // it is still 16, not 40 - 16 = 24.
      EXPECT_EQ(read.payload, 16u);
      EXPECT_EQ(std::memcmp(buffer + 16, "\x40\x41\x42", 3), 0) << "the payload was read";
    }
  }
}

TEST(FrameChunkReader, NoBufferMeansNothingRead) {
  qzvtest::TempDir dir;
  const std::string path = dir.Write("chunk.qzv", ChunkFile());
  CReaderState state;
  ASSERT_EQ(CQZVFileInfo::Create(state.m_pFileInfo.Put(), qzvtest::WidePath(path).c_str(), FI_READ,
                                 INVALID_HANDLE_VALUE),
            S_OK);
  const ULONGLONG before = state.m_pFileInfo->fi_ui64FilePos;
  // Position 16 and size 32 read as Exact in the cases above, so the null from the callback is the
  // reason left for Unread.
  const SChunkRead read =
      CFrameChunkReader(state).Read(16, 32, R64ID_QZJVVF64, [](ULONGLONG) -> BYTE* { return nullptr; });
  EXPECT_EQ(read.result, EChunkRead::Unread);
  EXPECT_EQ(read.chunk, nullptr);
  EXPECT_EQ(state.m_pFileInfo->fi_ui64FilePos, before) << "the handle was not read";
}

}  // namespace
