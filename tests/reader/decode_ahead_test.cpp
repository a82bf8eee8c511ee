// Decoding ahead: the frames, answers and reader log lines of a walk (forward, reverse, steps of
// a few frames, jumps) are those of the one-thread path whatever the worker count, layout, mask or
// colour format; a jump cancels what is queued; the host's thread decodes while it waits; random
// access starts no thread; no worker outlives its reader's video reading; and it is off unless
// the environment or the host asks for it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "reader/DecodeAhead.h"
#include "reader/DecodeAheadPath.h"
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

// Holds the workers' decodes until opened; counts the decodes that reached it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(m_m);
    ++m_arrived;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_open; });
  }
  void Close() {
    const std::lock_guard<std::mutex> lock(m_m);
    m_open = false;
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(m_m);
    m_open = true;
    m_cv.notify_all();
  }
  bool WaitForArrivals(int n) {
    std::unique_lock<std::mutex> lock(m_m);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_arrived >= n; });
  }

 private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_open = true;
  int m_arrived = 0;
};

// A worker's decoder: the fake, behind the test's gate when there is one.
class WorkerDecoder : public FakeDecoder {
 public:
  HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame** frame, const void* data, ULONG size, LONG* code, LONG bufferWidth,
                                   LONG height, LONG mode, LONG reserved) override {
    if (gate) gate->Pass();
    return FakeDecoder::Decode(frame, data, size, code, bufferWidth, height, mode, reserved);
  }
  Gate* gate = nullptr;
};

// The fixture's decoder for the reader's own use, a new fake for every further decoder (one per
// worker).
std::deque<WorkerDecoder>* g_workerDecoders = nullptr;
Gate* g_gate = nullptr;

HRESULT WorkerCodecFactory(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept {
  if (!g_decoder->allocator) return FakeCodecFactory(clsid, iid, out, context);
  g_workerDecoders->emplace_back();
  WorkerDecoder& d = g_workerDecoders->back();
  d.gate = g_gate;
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
    g_gate = nullptr;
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
    decoder.calls.clear();
    MakeReader(true, yuy2);
  }

  // Only while no worker runs: the workers' decoders record their calls.
  int WorkerDecodes() const {
    int n = 0;
    for (const FakeDecoder& d : workers) n += static_cast<int>(d.calls.size());
    return n;
  }
  // Only while no worker runs: how often each picture (by its value) was decoded, by the reader's
  // own decoder on the host's thread (host) and by the workers' (all).
  std::map<int, int> Decodes(bool workersToo) const {
    std::map<int, int> n;
    for (const auto& c : decoder.calls) ++n[c.data.size() > 4 ? c.data[4] : -1];
    if (workersToo) {
      for (const FakeDecoder& d : workers) {
        for (const auto& c : d.calls) ++n[c.data.size() > 4 ? c.data[4] : -1];
      }
    }
    return n;
  }
  int AllDecodes() const {
    int n = 0;
    for (const auto& [value, count] : Decodes(true)) n += count;
    return n;
  }

  std::deque<WorkerDecoder> workers;
};

std::vector<LONGLONG> Range(LONGLONG from, LONGLONG to) {
  std::vector<LONGLONG> v;
  for (LONGLONG i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<LONGLONG> Steps(LONGLONG from, LONGLONG step, std::size_t n) {
  std::vector<LONGLONG> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(from + static_cast<LONGLONG>(i) * step);
  return v;
}

TEST_F(DecodeAheadTest, EveryWalkGivesTheOneThreadFramesAnswersAndLines) {
  constexpr std::size_t kFrames = 24;
  qzvtest::CaptureSpec masked = FrameCapture(kFrames);
  masked.mask = 0x5A3C96E1u;
  // Frames whose pictures differ in size, so that every one is of its own chunk.
  const struct Format {
    const char* name;
    qzvtest::CaptureSpec spec;
    const GUID* colour;
    bool yuy2;  // the host allows the conversion
  } formats[] = {
      {"RGB", FrameCapture(kFrames), nullptr, false},
      {"YV12", FrameCapture(kFrames), &QZV_COLOR_YV12, false},
      {"YUY2 converted from YV12", FrameCapture(kFrames), &QZV_COLOR_YUY2, true},
      {"masked", masked, &QZV_COLOR_YV12, false},
      {"fields woven", FieldCapture(kFrames), &QZV_COLOR_YV12, false},
      {"fields woven, RGB", FieldCapture(kFrames), nullptr, false},
  };
  const struct WalkCase {
    const char* name;
    std::vector<LONGLONG> indices;
    bool followed;  // a walk the workers follow to its end: every frame decoded once
    std::size_t alone;  // requests decoded on the host's thread before the walk is known
  } walks[] = {
      {"forward", Steps(0, 1, kFrames), true, 2},
      {"reverse", Steps(kFrames - 1, -1, kFrames), true, 3},
      {"fast forward +2", Steps(0, 2, kFrames / 2), true, 3},
      {"fast reverse -2", Steps(kFrames - 1, -2, kFrames / 2), true, 3},
      {"fast forward +3, to the end", Steps(0, 3, 8), true, 3},
      {"random jumps, no step twice", {5, 2, 7, 0, 9, 3, 12, 6, 20, 11, 1, 17}, false, 0},
      {"walks broken off", {0, 1, 2, 3, 4, 10, 2, 3, 4, 5, 15, 14, 13, 0, 2, 4, 6, 23, 21, 19, 8}, false, 0},
  };
  for (const Format& f : formats) {
    for (const WalkCase& w : walks) {
      for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(std::string(f.name) + ", " + w.name + ", threads " + threads);
        std::vector<Delivered> alone, ahead;
        std::vector<WideString> aloneLines, aheadLines;
        int aloneDecodes = 0;
        for (const char* setting : {"0", threads}) {
          const bool off = setting[0] == '0';
          const EnvironmentScope env(setting);
          NewReader(f.yuy2);
          qzvtest::LogCapture capture;
          ASSERT_EQ(Open(f.spec), S_OK);
          const LONG jobsBefore = CDecodeAhead::JobsDecoded();
          const auto frames = Walk(w.indices, f.colour);
          const LONG live = CDecodeAhead::LiveWorkers();
          EXPECT_EQ(reader->Exit(), S_OK);
          EXPECT_EQ(CDecodeAhead::LiveWorkers(), 0) << "Exit ends the workers";
          const LONG jobs = CDecodeAhead::JobsDecoded() - jobsBefore;
          (off ? alone : ahead) = frames;
          (off ? aloneLines : aheadLines) = ReaderLines(capture);
          if (off) {
            EXPECT_EQ(live, 0);
            EXPECT_EQ(jobs, 0);
            aloneDecodes = AllDecodes();
          } else if (w.followed) {
            EXPECT_EQ(live, std::atoi(threads));
            EXPECT_GE(jobs, static_cast<LONG>(w.indices.size() - w.alone)) << "the walk was decoded ahead";
            EXPECT_EQ(AllDecodes(), aloneDecodes) << "no frame decoded twice or for nothing";
          } else if (w.alone == 0 && std::string(w.name).find("random") == 0) {
            EXPECT_EQ(live, 0) << "jumps start no worker";
            EXPECT_EQ(AllDecodes(), aloneDecodes);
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
}

TEST_F(DecodeAheadTest, AJumpCancelsTheQueuedFramesAndTheHostsThreadDecodesWhileItWaits) {
  const qzvtest::CaptureSpec spec = FrameCapture(16);
  // With one worker, frames 2, 3 and on are planned at request 1; the worker holds frame 2 at
  // the gate while the others wait in the queue.
  const struct Case {
    const char* name;
    std::vector<LONGLONG> after;  // the requests once the worker holds frame 2
    bool jump;
  } cases[] = {
      {"a jump drops the frames after 2 unstarted", {9, 10}, true},
      {"walking on, the host's thread decodes 3 while 2 is at the worker", {2, 3, 4, 5, 6, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host's thread decodes only on a core the worker leaves free.
    if (!c.jump && QzUsableProcessorCount() < 2) continue;
    std::vector<LONGLONG> walk = {0, 1};
    walk.insert(walk.end(), c.after.begin(), c.after.end());
    std::vector<Delivered> expected;
    {
      const EnvironmentScope env("0");
      NewReader();
      ASSERT_EQ(Open(spec), S_OK);
      expected = Walk(walk, &QZV_COLOR_YV12);
      EXPECT_EQ(reader->Exit(), S_OK);
    }
    Gate gate;
    gate.Close();
    g_gate = &gate;
    const EnvironmentScope env("1");
    NewReader();
    ASSERT_EQ(Open(spec), S_OK);
    std::vector<Delivered> got = Walk({0, 1}, &QZV_COLOR_YV12);
    ASSERT_TRUE(gate.WaitForArrivals(1)) << "the worker took frame 2";
    ASSERT_TRUE(ReaderTestPeer::State(*reader).m_pAhead && ReaderTestPeer::State(*reader).m_pAhead->pScheduler);
    CDecodeAhead& scheduler = *ReaderTestPeer::State(*reader).m_pAhead->pScheduler;
    EXPECT_GE(scheduler.Queued(), 1) << "frame 3 waits";
    const LONG jobsBefore = CDecodeAhead::JobsDecoded();
    std::thread opener;
    if (c.jump) {
      const auto jumped = Walk({c.after[0]}, &QZV_COLOR_YV12);
      got.push_back(jumped[0]);
      EXPECT_EQ(CDecodeAhead::JobsDecoded(), jobsBefore) << "the jump started no decode";
      EXPECT_EQ(scheduler.Queued(), 0) << "the jump dropped what waited";
      gate.Open();
      const auto rest = Walk({c.after.begin() + 1, c.after.end()}, &QZV_COLOR_YV12);
      got.insert(got.end(), rest.begin(), rest.end());
    } else {
      // Opened later from another thread: until then the host's thread, waiting for frame 2, has
      // only the queue to work on.
      opener = std::thread([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.Open();
      });
      const auto rest = Walk(c.after, &QZV_COLOR_YV12);
      got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(reader->Exit(), S_OK);
    if (opener.joinable()) opener.join();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(walk[i]);
      EXPECT_EQ(got[i].hr, S_OK);
      EXPECT_TRUE(got[i].bytes == expected[i].bytes);
    }
    const std::map<int, int> all = Decodes(true), host = Decodes(false);
    const auto count = [](const std::map<int, int>& m, int v) { return m.count(v) ? m.at(v) : 0; };
    if (c.jump) {
      for (int v = 13; v <= 18; ++v) EXPECT_EQ(count(all, v), 0) << "frame " << v - 10 << " was dropped unstarted";
      EXPECT_EQ(count(all, 12), 1) << "frame 2, already started, was decoded once";
      EXPECT_EQ(count(all, 19), 1);
    } else {
      EXPECT_EQ(count(host, 13), 1) << "the host's thread decoded frame 3 while the worker had 2";
      for (int v = 10; v <= 17; ++v) EXPECT_EQ(count(all, v), 1) << "frame " << v - 10 << " decoded once";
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
  const LONG jobsBefore = CDecodeAhead::JobsDecoded();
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
  EXPECT_GT(CDecodeAhead::JobsDecoded(), jobsBefore) << "the walks were decoded ahead";
  EXPECT_EQ(DllGetModuleLockCount(), 0) << "the module may unload once the reader and its workers are gone";
}

TEST_F(DecodeAheadTest, AFrameNobodyDecodedAheadIsDecodedInBandsOnTheFreeThreads) {
  const qzvtest::CaptureSpec spec = FrameCapture(40);
  const LONG cores = static_cast<LONG>(QzUsableProcessorCount());
  for (const char* workersAsked : {"0", "3"}) {
    SCOPED_TRACE(std::string("QZV_DECODE_AHEAD=") + workersAsked);
    const EnvironmentScope env(workersAsked);
    const bool ahead = workersAsked[0] != '0';
    // The decoding threads asked for: the workers, and the host's thread where it has a core.
    const LONG threads = ahead ? 3 + (cores > 3 ? 1 : 0) : 1;
    NewReader();
    decoder.offersBands = true;
    ASSERT_EQ(Open(spec), S_OK);
    // Jumps: nothing is planned, every decode is the host's own, in bands on every thread asked for.
    Walk({5, 20, 2, 33}, &QZV_COLOR_YV12);
    ASSERT_EQ(WorkerDecodes(), 0);
    for (const auto& c : decoder.calls) EXPECT_EQ(c.bandThreads, threads);
    EXPECT_EQ(decoder.bandThreads, 1) << "back to one thread after each decode";
    // Forward: once the walk is learned the workers take the frames ahead, and the host's thread
    // decodes in bands only on the threads their jobs leave.
    const std::size_t before = decoder.calls.size();
    Walk(Range(0, 12), &QZV_COLOR_YV12);
    for (std::size_t i = before; i < decoder.calls.size(); ++i) EXPECT_LE(decoder.calls[i].bandThreads, threads);
    EXPECT_EQ(decoder.bandThreads, 1);
    EXPECT_EQ(reader->Exit(), S_OK);
  }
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
    LONG workers;  // -1: one per processor the process may use but the host's own, 0 to 8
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
    const LONG usable = static_cast<LONG>(QzUsableProcessorCount());
    EXPECT_EQ(live, c.workers >= 0 ? c.workers : std::clamp<LONG>(usable - 1, 0, 8));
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
