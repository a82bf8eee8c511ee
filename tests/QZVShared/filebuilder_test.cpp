// The test file builder lays captures out as the chunk layer reads them: header records, masked
// field-coded frames, audio frame headers and both tables where it says they are.
#include <gtest/gtest.h>

#include <cstring>

#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "support/QzvFileBuilder.h"

using namespace qzvtest;

namespace {

TEST(QzvFileBuilder, WritesACaptureTheChunkLayerWalks) {
  CaptureSpec spec;
  spec.mask = 0xA5C3F00Fu;
  spec.fieldCoded = true;
  spec.writeHD = true;
  spec.writeExtraRecords = true;
  spec.frames = {FrameSpec::VideoFields(10, 7), FrameSpec::Audio(500, 3), FrameSpec::Video(9)};
  const Capture cap = BuildCapture(spec);
  EXPECT_EQ(cap.header.i64NumVideoFrames, 2);
  EXPECT_EQ(cap.header.i64NumAudioFrames, 1);
  EXPECT_EQ(cap.header.ulFlags, kFlagAvi | kFlagFirstField);
  EXPECT_EQ(cap.header.i64AudioLengthSamples, 3);

  TempDir dir;
  FileHandle f = FileHandle::Open(dir.Write("b.qzv", cap.bytes));
  R64ChunkInfo* root = R64OpenRiff(f.Get(), R64TYPE_QZJVID64);
  ASSERT_TRUE(root);
  EXPECT_EQ(ULONGLONG{root->rc_ui64Size}, cap.bytes.size() - 24);
  std::vector<std::string> ids;
  R64ChunkInfo c{};
  while (R64NextChunk(f.Get(), &c, root)) {
    ids.emplace_back(c.rc_achID, 8);
    if (ids.back() == "QZRVPI64") {
      BYTE record[24];
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(f.Get(), record, 24, &got, nullptr));
      std::uint32_t mask;
      std::memcpy(&mask, record + 16, 4);
      EXPECT_EQ(mask, spec.mask);
    }
    if (!R64SkipChunk(f.Get(), &c)) break;
  }
  const std::vector<std::string> expected = {"QZJVH264", "QZJVHD64", "QZWFMT64", "QZJVCO64", "QZJVPD64",
                                             "QZRVPI64", "QZLIST64", "QZJVFT64", "QZLIST32"};
  EXPECT_EQ(ids, expected);

  // The field-coded frame, unmasked word by word, carries its two tagged fields.
  Bytes payload(cap.bytes.begin() + static_cast<std::ptrdiff_t>(cap.video[0].ui64Pos + 16),
                cap.bytes.begin() + static_cast<std::ptrdiff_t>(cap.video[0].ui64Pos + cap.video[0].sztSize));
  ASSERT_EQ(payload.size(), 8u + 10 + 8 + 7);
  MaskPayload(payload, spec.mask);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "FLDA");
  EXPECT_EQ(payload[4], 10);
  EXPECT_EQ(std::string(payload.begin() + 18, payload.begin() + 22), "FLDB");
  EXPECT_EQ(payload[22], 7);
  // The 33rd byte is no whole word: it is stored as it is; the words before it are masked.
  const BYTE* stored = cap.bytes.data() + cap.video[0].ui64Pos + 16;
  EXPECT_EQ(payload.back(), stored[32]);
  EXPECT_NE(payload[0], stored[0]);

  // The audio frame header.
  const std::size_t audioData = cap.audio[0].ui64Pos + 16;
  std::uint64_t start;
  std::uint32_t headerSize, length;
  std::memcpy(&headerSize, cap.bytes.data() + audioData, 4);
  std::memcpy(&start, cap.bytes.data() + audioData + 4, 8);
  std::memcpy(&length, cap.bytes.data() + audioData + 12, 4);
  EXPECT_EQ(headerSize, 16u);
  EXPECT_EQ(start, 500u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(ULONG{cap.audio[0].sztSize}, 16u + 16 + 3 * 4);
  R64FreeInfo(&root);
}

}  // namespace
