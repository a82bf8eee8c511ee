// The scan against frame chunks whose sizes no table entry can hold: files made sparse, so that
// the chunk really ends inside the file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

using namespace qzvtest;

namespace {

struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using TablePtr = std::unique_ptr<CQZVFrameTable, TableDeleter>;

TEST(FrameTableBuild, StopsAtAFrameTooLargeForAnEntry) {
  struct Case {
    const char* name;
    const char* id;
    std::uint64_t size;  // of the chunk's data; whole size = size + 16
  } cases[] = {
      {"video frame of 4 GiB + 8 bytes: its whole size would wrap to 8", "QZJVVF64", 0xFFFFFFF8ull},
      {"video frame whose whole size is the invalid marker", "QZJVVF64", 0xFFFFFFEFull},
      {"audio frame of 4 GiB + 8 bytes", "QZJVAF64", 0xFFFFFFF8ull},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSpec spec = InterleavedCapture(2, true, 40, 10);
    spec.tables = TableForms::None;
    spec.closeFramesList = spec.closeRoot = false;
    Capture cap = BuildCapture(spec);
    const std::size_t hugePos = cap.bytes.size();
    QzvFileBuilder tail;
    tail.Id(c.id).U64(c.size).U32(0).U64(0).U32(4);  // an audio frame header's fields, if read as one
    cap.Append(tail.Data());
    const std::string path = dir.Write("huge" + std::to_string(n++) + ".qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path, true);
    ASSERT_TRUE(f.Valid());
    // The chunk ends inside the file: extend it sparsely behind the chunk's claimed end.
    const auto end = static_cast<LONGLONG>(hugePos + 16 + c.size + 8);
    ASSERT_EQ(FileSeek64(f.Get(), end, FILE_BEGIN), end);
    ASSERT_TRUE(SetEndOfFile(f.Get()));

    LogCapture log;
    TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr));
    ASSERT_TRUE(t) << log.Dump();
    EXPECT_EQ(std::vector<VFTE>(t->ft_pvfte, t->ft_pvfte + t->ft_nVideoFrames), cap.video);
    EXPECT_EQ(std::vector<AFTE>(t->ft_pafte, t->ft_pafte + t->ft_nAudioFrames), cap.audio);
    const std::basic_string<WCHAR> expected = TEXT("CQZVFrameTable::Build:  INFO frame chunk at ") + std::basic_string<WCHAR>(WidePath(std::to_string(hugePos))) +
                                    TEXT(" too large for the frame table (Chunk Size = ") +
                                    WidePath(std::to_string(c.size)) +
                                    TEXT("). Truncating file to 2 video frames and 2 audio frames.\n");
    EXPECT_TRUE(log.Contains(expected)) << log.Dump();
    EXPECT_FALSE(log.Contains(TEXT("has been overwritten"))) << "the frame before it is whole";
  }
}

}  // namespace
