// Decoding ahead: the frames, answers and reader log lines of a walk are those of the one-thread
// path whatever the worker count, layout, mask or colour format; random access starts no thread;
// no worker outlives its reader's video reading; and it is off unless the environment or the
// host asks for it.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "reader/DecodeAhead.h"
#include "video_test_support.h"

namespace videotest {
namespace {

// QZV_DECODE_AHEAD for a scope (null: unset), the old value put back after it.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const char* value) {
    char old[64];
    const DWORD n = GetEnvironmentVariableA("QZV_DECODE_AHEAD", old, sizeof old);
    m_had = n > 0 && n < sizeof old;
    if (m_had) m_old = old;
    SetEnvironmentVariableA("QZV_DECODE_AHEAD", value);
  }
  ~EnvironmentScope() { SetEnvironmentVariableA("QZV_DECODE_AHEAD", m_had ? m_old.c_str() : nullptr); }

 private:
  bool m_had = false;
  std::string m_old;
};

// The fixture's decoder for the reader's own use, a new fake for every further decoder (one per
// worker).
std::deque<FakeDecoder>* g_workerDecoders = nullptr;

HRESULT WorkerCodecFactory(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept {
  if (!g_decoder->allocator) return FakeCodecFactory(clsid, iid, out, context);
  g_workerDecoders->emplace_back();
  FakeDecoder& d = g_workerDecoders->back();
  d.AddRef();
  *out = static_cast<IJpegDecoder*>(&d);
  return S_OK;
}

struct Delivered {
  HRESULT hr;
  Bytes bytes;  // header and image
};

class DecodeAheadTest : public VideoReaderTest {
 protected:
  void SetUp() override {
    VideoReaderTest::SetUp();
    g_workerDecoders = &workers;
    ReplaceDecoderFactory(&WorkerCodecFactory);
  }
  void TearDown() override {
    VideoReaderTest::TearDown();
    EXPECT_EQ(CDecodeAhead::LiveWorkers(), 0) << "no worker outlives its reader";
    EXPECT_EQ(CDecodeAhead::LiveEngines(), 0);
    for (FakeDecoder& d : workers) {
      d.allocator.Reset();
      EXPECT_EQ(d.refs, 0) << "every worker decoder is released";
    }
    g_workerDecoders = nullptr;
  }

  // The frames at indices in order, requested as colour (null: RGB) by the host's call.
  std::vector<Delivered> Walk(const std::vector<LONGLONG>& indices, const GUID* colour) {
    std::vector<Delivered> out;
    for (LONGLONG i : indices) {
      if (colour) {
        EXPECT_EQ(Colors()->SetColorFormat(colour, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
      }
      HRESULT hr = E_FAIL;
      const BITMAPINFOHEADER* h = Frame(i * 40, &hr);
      Delivered d{hr, {}};
      if (h) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(h);
        d.bytes.assign(p, p + h->biSize);
        const auto* bits = p + h->biSize;
        d.bytes.insert(d.bytes.end(), bits, bits + GetDibImageSize(h));
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  // The reader's own lines (not the allocator's, whose frame addresses differ from run to run).
  static std::vector<WideString> ReaderLines(const qzvtest::LogCapture& capture) {
    std::vector<WideString> lines;
    for (const auto& t : capture.Texts()) {
      const WideString line(t.begin(), t.end());
      if (line.find(TEXT("VideoStream")) != WideString::npos || line.find(TEXT("READER")) != WideString::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // A new reader with the colour features, its decoder and no worker decoders yet.
  void NewReader(bool yuy2 = false) {
    if (unknown) unknown->Release();
    unknown = nullptr;
    workers.clear();
    decoder.allocator.Reset();
    MakeReader(true, yuy2);
  }

  // Only while no worker runs: the workers' decoders record their calls.
  int WorkerDecodes() const {
    int n = 0;
    for (const FakeDecoder& d : workers) n += static_cast<int>(d.calls.size());
    return n;
  }

  std::deque<FakeDecoder> workers;
};

std::vector<LONGLONG> Range(LONGLONG from, LONGLONG to) {
  std::vector<LONGLONG> v;
  for (LONGLONG i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(DecodeAheadTest, AForwardWalkGivesTheOneThreadFramesAndLines) {
  constexpr std::size_t kFrames = 24;
  qzvtest::CaptureSpec masked = FrameCapture(kFrames);
  masked.mask = 0x5A3C96E1u;
  // Frames whose pictures differ in size, so that every one is of its own chunk.
  const struct Case {
    const char* name;
    qzvtest::CaptureSpec spec;
    const GUID* colour;
    bool yuy2;  // the host allows the conversion
  } cases[] = {
      {"RGB", FrameCapture(kFrames), nullptr, false},
      {"YV12", FrameCapture(kFrames), &QZV_COLOR_YV12, false},
      {"YUY2 converted from YV12", FrameCapture(kFrames), &QZV_COLOR_YUY2, true},
      {"masked", masked, &QZV_COLOR_YV12, false},
      {"fields woven", FieldCapture(kFrames), &QZV_COLOR_YV12, false},
      {"fields woven, RGB", FieldCapture(kFrames), nullptr, false},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "2", "4"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      std::vector<Delivered> alone, ahead;
      std::vector<WideString> aloneLines, aheadLines;
      for (const char* setting : {"0", threads}) {
        const EnvironmentScope env(setting);
        NewReader(c.yuy2);
        qzvtest::LogCapture capture;
        ASSERT_EQ(Open(c.spec), S_OK);
        const auto frames = Walk(Range(0, kFrames), c.colour);
        const LONG live = CDecodeAhead::LiveWorkers();
        EXPECT_EQ(reader->Exit(), S_OK);
        EXPECT_EQ(CDecodeAhead::LiveWorkers(), 0) << "Exit ends the workers";
        (setting[0] == '0' ? alone : ahead) = frames;
        (setting[0] == '0' ? aloneLines : aheadLines) = ReaderLines(capture);
        if (setting[0] == '0') {
          EXPECT_EQ(live, 0);
          EXPECT_EQ(WorkerDecodes(), 0);
        } else {
          EXPECT_EQ(live, std::atoi(threads));
          // The first two requests are the reader's own; after them, most frames come decoded.
          EXPECT_GE(WorkerDecodes(), static_cast<int>(kFrames) - 4) << "frames were decoded ahead";
        }
      }
      ASSERT_EQ(alone.size(), ahead.size());
      for (std::size_t i = 0; i < alone.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(alone[i].hr, S_OK);
        EXPECT_EQ(ahead[i].hr, alone[i].hr);
        EXPECT_TRUE(ahead[i].bytes == alone[i].bytes) << "the same picture";
      }
      EXPECT_EQ(aheadLines, aloneLines);
    }
  }
}

TEST_F(DecodeAheadTest, RandomAccessStartsNoThreadAndJumpsGiveTheRightFrames) {
  const qzvtest::CaptureSpec spec = FrameCapture(16);
  const std::vector<LONGLONG> jumps = {5, 2, 7, 0, 9, 3, 12, 6};  // never one step forward
  const std::vector<LONGLONG> mixed = {0, 1, 2, 3, 4, 10, 2, 3, 4, 5, 15, 14, 13, 0, 1, 2};
  std::vector<Delivered> expected[2];
  {
    const EnvironmentScope env(nullptr);
    NewReader();
    ASSERT_EQ(Open(spec), S_OK);
    expected[0] = Walk(jumps, &QZV_COLOR_YV12);
    expected[1] = Walk(mixed, &QZV_COLOR_YV12);
    EXPECT_EQ(reader->Exit(), S_OK);
  }
  const EnvironmentScope env("3");
  NewReader();
  ASSERT_EQ(Open(spec), S_OK);
  const auto jumped = Walk(jumps, &QZV_COLOR_YV12);
  EXPECT_EQ(CDecodeAhead::LiveWorkers(), 0) << "requests that never step forward start no worker";
  EXPECT_EQ(WorkerDecodes(), 0);
  const auto walked = Walk(mixed, &QZV_COLOR_YV12);
  EXPECT_EQ(CDecodeAhead::LiveWorkers(), 3);
  for (std::size_t i = 0; i < jumps.size(); ++i) {
    SCOPED_TRACE(jumps[i]);
    EXPECT_TRUE(jumped[i].bytes == expected[0][i].bytes);
  }
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walked[i].hr, S_OK);
    EXPECT_TRUE(walked[i].bytes == expected[1][i].bytes) << "frame " << mixed[i];
  }
  // Released without Exit: the last Release ends the workers (checked again by TearDown).
  EXPECT_EQ(unknown->Release(), 0u);
  unknown = nullptr;
  EXPECT_EQ(CDecodeAhead::LiveWorkers(), 0);
  EXPECT_GT(WorkerDecodes(), 0) << "the walks forward were decoded ahead";
  EXPECT_EQ(DllGetModuleLockCount(), 0) << "the module may unload once the reader and its workers are gone";
}

TEST_F(DecodeAheadTest, AChangedRequestOrAFailingFrameFallsBackToTheOneThreadPath) {
  qzvtest::CaptureSpec spec = FrameCapture(12);
  spec.frames[6].picture = Bytes{1, 2};  // the fake cannot decode it
  std::vector<Delivered> expected;
  const auto walk = [&] {
    std::vector<Delivered> out;
    for (LONGLONG i = 0; i < 12; ++i) {
      // The colour format changes half-way: what was decoded ahead for YV12 is dropped.
      auto one = Walk({i}, i < 4 ? &QZV_COLOR_YV12 : nullptr);
      out.push_back(std::move(one[0]));
    }
    return out;
  };
  {
    const EnvironmentScope env("0");
    NewReader();
    ASSERT_EQ(Open(spec), S_OK);
    expected = walk();
    EXPECT_EQ(reader->Exit(), S_OK);
  }
  const EnvironmentScope env("2");
  NewReader();
  qzvtest::LogCapture capture;
  ASSERT_EQ(Open(spec), S_OK);
  const auto got = walk();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].hr, expected[i].hr);
    EXPECT_TRUE(got[i].bytes == expected[i].bytes);
  }
  EXPECT_EQ(got[6].hr, E_FAIL) << "the bad frame fails as it does alone";
  EXPECT_EQ(got[7].hr, S_OK);
}

TEST_F(DecodeAheadTest, OffUnlessTheEnvironmentOrTheHostAsks) {
  const struct Case {
    const char* name;
    const char* env;
    bool hostAnswers;
    LONG workers;  // -1: one per processor, 1 to 8
  } cases[] = {
      {"unset, host unaware", nullptr, false, 0},
      {"0, host unaware", "0", false, 0},
      {"not a number", "two", false, 0},
      {"3", "3", false, 3},
      {"capped at 16", "40", false, 16},
      {"host asks", nullptr, true, -1},
      {"0 wins over the host", "0", true, 0},
      {"the environment's count wins", "2", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvironmentScope env(c.env);
    NewReader();
    if (c.hostAnswers) host.SetFeature(QZV_FEATURE_DECODE_AHEAD, S_OK);
    ASSERT_EQ(Open(FrameCapture(6)), S_OK);
    host.ClearQueryCalls();
    Walk(Range(0, 6), &QZV_COLOR_YV12);
    const LONG live = CDecodeAhead::LiveWorkers();
    if (c.workers >= 0) {
      EXPECT_EQ(live, c.workers);
    } else {
      EXPECT_GE(live, 1);
      EXPECT_LE(live, 8);
    }
    const auto asked = host.FeaturesAsked();
    const bool askedHost = std::count(asked.begin(), asked.end(), QZV_FEATURE_DECODE_AHEAD) == 1;
    EXPECT_EQ(askedHost, c.env == nullptr || std::string(c.env) == "two")
        << "the host is asked once, when the environment does not decide";
    EXPECT_EQ(reader->Exit(), S_OK);
    EXPECT_EQ(CDecodeAhead::LiveWorkers(), 0);
  }
}

}  // namespace
}  // namespace videotest
