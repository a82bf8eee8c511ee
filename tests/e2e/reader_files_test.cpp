// A host opens QZV files through the built plug-in module: CheckFile, GetVideoInfo and GetTime on
// files written byte by byte, with only the contract header and the platform loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

// The module loaded, a host bound, and one reader made through the class factory.
class ReaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT ends SetUp, but GoogleTest still calls TearDown, which is why TearDown tests
    // each pointer before using it.
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    ASSERT_TRUE(module.setHost && module.getClassObject && module.canUnloadNow);
    // The logger has to be registered before setHost, so that the module can find it when the host
    // is bound.
    host.AddInterface(IID_IHostLogger, &logger);
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
    ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)), S_OK);
  }
  // The order matters: the last reader reference goes first, then the module must report that it
  // can unload, then it gives up the host, and only then is it freed. The stream's code lives in
  // the module, so a Release after Free would call unmapped code.
  void TearDown() override {
    if (stream) {
      EXPECT_EQ(stream->Release(), 0u);
    }
    if (module.canUnloadNow) {
      EXPECT_EQ(module.canUnloadNow(), S_OK) << "every reader reference is back";
    }
    if (module.setHost) module.setHost(nullptr, nullptr);
    if (module.Loaded()) {
      EXPECT_TRUE(module.Free());
    }
  }
  std::string Write(const std::string& name, const qzvtest::Bytes& bytes) { return dir.Write(name, bytes); }

  // Members are destroyed in reverse order, so the host goes before the logger it was given.
  qzvtest::FakeHostLogger logger;  // outlives the host
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  qzvtest::LoadedModule module;
  IQZVideoStream* stream = nullptr;
};

TEST_F(ReaderFiles, CheckFileProbesFilesTheWayAHostSeesThem) {
  auto torn = qzvtest::InterleavedCapture(6, true);
  torn.tables = qzvtest::TableForms::None;
  auto tornCap = qzvtest::BuildCapture(torn);
  // With no tables written and the end of the last frame missing, neither a table nor a complete
  // frame list is there to count from.
  tornCap.CutAt(tornCap.listEnd - 5);  // the last frame is cut short

  qzvtest::QzvFileBuilder formatFirst;
  const std::size_t root = formatFirst.BeginList("QZRIFF64", "QZJVID64");
  // PCM, two channels of 16 bits at 48000 Hz: a block is 2 * 2 = 4 bytes, and 48000 * 4 = 192000
  // bytes per second. The 18 bytes written below are the sum of the field widths, whatever padding
  // the compiler adds to the struct.
  const WAVEFORMATEX w{1, 2, 48000, 192000, 4, 16, 0};
  formatFirst.Leaf("QZWFMT64", qzvtest::AsBytes(&w, 18));
  qzvtest::VideoHeaderRecord h;
  // A nonzero count keeps this case apart from "no video frames", so the order of the two leaves
  // is what it tests.
  h.i64NumVideoFrames = 3;
  formatFirst.Leaf("QZJVH264", qzvtest::AsBytes(&h, sizeof h));
  formatFirst.EndList(root);

  struct Case {
    const char* name;
    qzvtest::Bytes bytes;  // empty: no such file
    HRESULT expected;
  } cases[] = {
      {"video and audio with both tables", qzvtest::BuildCapture(qzvtest::InterleavedCapture(5, true)).bytes, S_OK},
      {"video only", qzvtest::BuildCapture(qzvtest::InterleavedCapture(5, false)).bytes, S_OK},
      {"torn capture: the header's counts answer", tornCap.bytes, S_OK},
      {"no video frames", qzvtest::BuildCapture(qzvtest::InterleavedCapture(0, false)).bytes, E_FAIL},
      {"audio format before the video header", formatFirst.Take(), E_FAIL},
      {"not a QZV file", qzvtest::Ascii("RIFF....AVI LIST"), E_FAIL},
      {"missing file", {}, E_ACCESSDENIED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter moves only when a file is written, so the six files are f0.qzv to f5.qzv, and
    // the empty entry gets a path that was never created.
    const std::string path = c.bytes.empty() ? dir.Path() + "/missing.qzv" : Write("f" + std::to_string(n++) + ".qzv", c.bytes);
    // Starting from -5 shows that CheckFile itself sets both results to 0, also when it fails.
    LONG r1 = -5, r2 = -5;
    EXPECT_EQ(stream->CheckFile(path.c_str(), &r1, &r2), c.expected);
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
  }
}

TEST_F(ReaderFiles, VideoInfoAndTimeOfTheProbedFile) {
  auto spec = qzvtest::InterleavedCapture(10, true);
  spec.header.lWidth = 720;
  spec.header.lHeight = 576;
  spec.header.dFrameRate = 25.0;
  spec.fieldCoded = true;
  const std::string path = Write("pal.qzv", qzvtest::BuildCapture(spec).bytes);

  VideoStreamInfo info{};
  // The size is filled in before the first call, so the E_FAIL below comes from the missing file
  // and not from an unset structure size.
  info.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  EXPECT_EQ(stream->GetVideoInfo(&info), E_FAIL) << "no file given yet";
  LONGLONG ms = -1;
  EXPECT_EQ(stream->GetTime(2, QZV_TIME_FORMAT_MS, &ms), E_FAIL);

  // Null is accepted for both results, and a successful CheckFile is enough for the queries below;
  // Init is not called.
  ASSERT_EQ(stream->CheckFile(path.c_str(), nullptr, nullptr), S_OK);
  ASSERT_EQ(stream->GetVideoInfo(&info), S_OK);
  EXPECT_EQ(info.lWidth, 720);
  EXPECT_EQ(info.lHeight, 576);
  EXPECT_EQ(info.rcFrame.right, 720);
  EXPECT_EQ(info.rcFrame.bottom, 576);
  EXPECT_EQ(info.dFrameRate, 25.0);
  // Not the ratio of the stored size, which would be 720 / 576 = 1.25: the picture is reported
  // with a 4:3 display shape.
  EXPECT_DOUBLE_EQ(info.dAspectRatio, 4.0 / 3.0);
  EXPECT_EQ(info.ulValidMask, QZV_VSI_VALID_MASK_ASPECT);
  EXPECT_EQ(info.lFieldOrder, 1);
  EXPECT_EQ(info.ulFlags, 0u);

  // Ten frames at 25 frames per second last 10 / 25 = 0.4 s, hence 400 ms.
  EXPECT_EQ(stream->GetTime(2, QZV_TIME_FORMAT_MS, &ms), S_OK);
  EXPECT_EQ(ms, 400);
  EXPECT_EQ(stream->GetTime(1, QZV_TIME_FORMAT_MS, &ms), S_OK);
  EXPECT_EQ(ms, 0);
  EXPECT_EQ(stream->GetTime(2, 1, &ms), QZV_E_TIME_FORMAT);
  // Asked while a file is known, so the null pointer alone decides the result.
  EXPECT_EQ(stream->GetVideoInfo(nullptr), E_POINTER);
}

}  // namespace
