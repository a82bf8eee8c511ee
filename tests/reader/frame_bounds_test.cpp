// Buffers for frame chunks against sizes the file cannot hold: found by fuzzing, where files of
// a few hundred bytes whose header claimed frames of 4 GiB, or whose table claimed such chunks,
// made the reader reserve 4 GiB before a read that could only come back short.
#include "audio_test_support.h"
#include "video_test_support.h"

namespace videotest {
namespace {

using FrameBoundsTest = VideoReaderTest;

void PatchU32(qzvtest::Capture& capture, std::size_t at, std::uint32_t value) {
  std::uint8_t le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  capture.Patch(at, qzvtest::AsBytes(le, 4));
}

// Where the size of the k-th entry with this ID (`VFTE` or `AFTE`) of the entry list lies.
std::size_t EntrySizeAt(const qzvtest::Capture& capture, const char* id, std::size_t k) {
  EXPECT_NE(capture.entryListPos, 0u);
  for (std::size_t at = capture.entryListPos; at + 20 <= capture.bytes.size(); ++at) {
    if (std::memcmp(&capture.bytes[at], id, 4) == 0 && k-- == 0) return at + 8 + 8;  // ID, size, position
  }
  ADD_FAILURE() << "no entry " << id;
  return 0;
}

TEST_F(FrameBoundsTest, AHeaderMaximumBeyondTheFileMakesNoFrameBufferLargerThanTheFile) {
  const std::uint32_t maxima[] = {0xFFFFFFFFu, 0};  // 0: filled in as 8 bytes more than the whole file
  for (std::uint32_t maximum : maxima) {
    SCOPED_TRACE(maximum);
    MakeReader();
    capture = qzvtest::BuildCapture(FrameCapture(3));  // entries of 48, 49 and 50 bytes
    if (maximum == 0) maximum = static_cast<std::uint32_t>(capture.bytes.size() - 16 + 8);
    PatchU32(capture, capture.headerPos + 16 + 68, maximum);  // jpgvh_ulMaxVideoFrameSize
    ASSERT_EQ(OpenCapture(), S_OK);
    EXPECT_EQ(reader->State().m_ui64FrameBufferCapacity, capture.bytes.size()) << "bounded by the file";
    for (LONGLONG ms : {0, 40, 80}) {  // every frame still reads into that buffer
      const BITMAPINFOHEADER* frame = Frame(ms);
      ASSERT_NE(frame, nullptr) << ms;
      EXPECT_EQ(GetDibBits(const_cast<BITMAPINFOHEADER*>(frame))[0], 10 + ms / 40);
    }
    EXPECT_EQ(reader->State().m_ui64FrameBufferCapacity, capture.bytes.size());
    EXPECT_EQ(reader->State().m_pVideoHeader.get()->jpgvh_ulMaxVideoFrameSize, maximum) << "the header keeps its value";
    EXPECT_EQ(reader->Exit(), S_OK);
  }
}

TEST_F(FrameBoundsTest, AVideoEntryReachingBeyondTheFileFailsWithoutABufferForIt) {
  MakeReader();
  capture = qzvtest::BuildCapture(FrameCapture(3));
  PatchU32(capture, EntrySizeAt(capture, "VFTE", 1), 0xFFFFFF00u);
  // A header whose largest size covers the entry: the table passes as the file's own.
  PatchU32(capture, capture.headerPos + 16 + 68, 0xFFFFFFFFu);  // jpgvh_ulMaxVideoFrameSize
  ASSERT_EQ(OpenCapture(), S_OK);
  const ULONGLONG capacity = reader->State().m_ui64FrameBufferCapacity;
  ASSERT_NE(Frame(0), nullptr);
  HRESULT hr = S_OK;
  EXPECT_EQ(Frame(40, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(reader->State().m_ui64FrameBufferCapacity, capacity) << "no buffer made for the claimed size";
  const BITMAPINFOHEADER* last = Frame(80);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(GetDibBits(const_cast<BITMAPINFOHEADER*>(last))[0], 12);
  EXPECT_EQ(reader->Exit(), S_OK);
}

TEST_F(FrameBoundsTest, AnAudioEntryReachingBeyondTheFileGivesZerosWithoutABufferForIt) {
  MakeReader();
  capture = qzvtest::BuildCapture(audiotest::AudioCapture(3, 100));
  PatchU32(capture, EntrySizeAt(capture, "AFTE", 1), 0xFFFFFF00u);
  PatchU32(capture, capture.headerPos + 16 + 80, 0xFFFFFFFFu);  // jpgvh_ulMaxAudioFrameSize covers it
  path = dir.Write("audio_bounds.qzv", capture.bytes);
  IQZBasicAudioReader* audio = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)), S_OK);
  ASSERT_EQ(audio->OpenAudio(path.c_str()), S_OK);
  std::vector<std::uint8_t> buffer(300 * 4, 0xCD);
  EXPECT_EQ(audio->GetAudioBuffer(0, buffer.data(), static_cast<LONG>(buffer.size())), S_FALSE);
  const qzvtest::Bytes first = audiotest::SampleBytes(0, 100), third = audiotest::SampleBytes(200, 100);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 400, buffer.begin() + 800, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(third.begin(), third.end(), buffer.begin() + 800));
  EXPECT_LE(reader->State().m_audioFrameBuffer.Capacity(), capture.bytes.size()) << "no buffer made for the claimed size";
  EXPECT_EQ(audio->CloseAudio(), S_OK);
  audio->Release();
}

}  // namespace
}  // namespace videotest
