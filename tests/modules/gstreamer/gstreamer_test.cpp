// The GStreamer plug-in with GStreamer's own programs and a pipeline in this process, against
// qzv export of the same captures (made with qzv make). Every program runs under timeout.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The captures: 4:2:0 progressive with audio; two fields of 4:2:2 with a data mask at 16:9; an odd
// size at the NTSC rate with 44.1 kHz audio; one without audio.
struct CaptureCase {
  const char* name;
  const char* makeArgs;
  int width, height;
  double fps;
  const char* rate;
  const char* pixelAspect;
  const char* fieldOrder;  // null: progressive
  GstVideoFormat format;
  int sampleRate;  // 0: no audio
  int frames;
  const char* duration;
};
const CaptureCase kCases[] = {
    {"progressive420", "--frames 30 --size 320x240", 320, 240, 25.0, "25/1", "1/1", nullptr, GST_VIDEO_FORMAT_I420, 48000, 30,
     "0:00:01.200000000"},
    {"fields422", "--frames 24 --size 720x576 --fields --chroma 422 --mask 1234ABCD --aspect 1.7777778", 720, 576, 25.0, "25/1",
     "64/45", "top-field-first", GST_VIDEO_FORMAT_YUY2, 48000, 24, "0:00:00.960000000"},
    {"odd_ntsc", "--frames 25 --size 161x97 --fps 29.97002997 --audio 44100", 161, 97, 29.97002997, "30000/1001", "1/1", nullptr,
     GST_VIDEO_FORMAT_I420, 44100, 25, "0:00:00.834166666"},
    {"no_audio", "--frames 24 --size 64x48 --audio none", 64, 48, 25.0, "25/1", "1/1", nullptr, GST_VIDEO_FORMAT_I420, 0, 24,
     "0:00:00.960000000"},
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

bool Have(const char* program) { return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a shell command; its exit status, with standard output and error in output.
int Shell(const std::string& command, std::string* output = nullptr) {
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A Y4M file's pictures as planar Y, U, V (C420jpeg or C422).
struct Y4m {
  int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
  std::vector<Bytes> frames;
};

Y4m ParseY4m(const Bytes& data) {
  Y4m y;
  const auto end = std::find(data.begin(), data.end(), '\n');
  const std::string header(data.begin(), end);
  bool c422 = header.find(" C422") != std::string::npos;
  std::sscanf(header.c_str() + header.find(" W") + 2, "%d", &y.width);
  std::sscanf(header.c_str() + header.find(" H") + 2, "%d", &y.height);
  y.chromaWidth = (y.width + 1) / 2;
  y.chromaHeight = c422 ? y.height : (y.height + 1) / 2;
  const size_t size = static_cast<size_t>(y.width) * y.height + 2 * static_cast<size_t>(y.chromaWidth) * y.chromaHeight;
  size_t pos = static_cast<size_t>(end - data.begin()) + 1;
  while (pos + 6 + size <= data.size() && std::memcmp(&data[pos], "FRAME\n", 6) == 0) {
    y.frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos + 6), data.begin() + static_cast<std::ptrdiff_t>(pos + 6 + size));
    pos += 6 + size;
  }
  return y;
}

// A planar picture of the export laid out as GStreamer lays out format (its strides and plane
// offsets, padding zero): what the demuxer's buffers must hold byte for byte.
Bytes AsGstLayout(const Y4m& y, const Bytes& planar, GstVideoFormat format) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, format, static_cast<guint>(y.width), static_cast<guint>(y.height));
  Bytes out(GST_VIDEO_INFO_SIZE(&info), 0);
  const size_t w = static_cast<size_t>(y.width), h = static_cast<size_t>(y.height);
  const size_t cw = static_cast<size_t>(y.chromaWidth), ch = static_cast<size_t>(y.chromaHeight);
  const std::uint8_t* Y = planar.data();
  const std::uint8_t* U = Y + w * h;
  const std::uint8_t* V = U + cw * ch;
  if (format == GST_VIDEO_FORMAT_YUY2) {
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    for (size_t r = 0; r < h; ++r) {
      std::uint8_t* row = &out[r * stride];
      for (size_t x = 0; x < w; ++x) row[2 * x] = Y[r * w + x];
      for (size_t x = 0; x < cw; ++x) {
        row[4 * x + 1] = U[r * cw + x];
        row[4 * x + 3] = V[r * cw + x];
      }
    }
    return out;
  }
  const std::uint8_t* planes[3] = {Y, U, V};
  for (int p = 0; p < 3; ++p) {
    const size_t pw = p ? cw : w, ph = p ? ch : h;
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, p));
    const size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    for (size_t r = 0; r < ph; ++r) std::memcpy(&out[offset + r * stride], planes[p] + r * pw, pw);
  }
  return out;
}

// The PCM samples of a WAV file (its data chunk).
Bytes WavData(const Bytes& wav) {
  for (size_t pos = 12; pos + 8 <= wav.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, &wav[pos + 4], 4);
    if (std::memcmp(&wav[pos], "data", 4) == 0) {
      return Bytes(wav.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                   wav.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(wav.size(), pos + 8 + size)));
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

// The test folder, GStreamer pointed at the built plug-in with a registry of its own, and the
// captures made and exported once each.
class Env {
 public:
  static Env& Get() {
    static Env env;
    return env;
  }
  fs::path dir;
  struct Made {
    fs::path file;
    Y4m video;
    Bytes audio;
  };
  const Made& Capture(const CaptureCase& c) {
    auto it = m_made.find(c.name);
    if (it != m_made.end()) return it->second;
    Made m;
    m.file = dir / (std::string(c.name) + ".qzv");
    const fs::path y4m = dir / (std::string(c.name) + ".y4m"), wav = dir / (std::string(c.name) + ".wav");
    std::string out;
    EXPECT_EQ(Shell(std::string(QZV_TOOL) + " make " + Quote(m.file) + " --force " + c.makeArgs, &out), 0) << out;
    EXPECT_EQ(Shell(std::string(QZV_TOOL) + " export " + Quote(m.file) + " --force --video " + Quote(y4m), &out), 0) << out;
    if (c.sampleRate) {
      EXPECT_EQ(Shell(std::string(QZV_TOOL) + " export " + Quote(m.file) + " --force --audio " + Quote(wav), &out), 0) << out;
    }
    m.video = ParseY4m(ReadAll(y4m));
    if (c.sampleRate) m.audio = WavData(ReadAll(wav));
    EXPECT_EQ(m.video.frames.size(), static_cast<size_t>(c.frames));
    return m_made.emplace(c.name, std::move(m)).first->second;
  }

 private:
  Env() {
    dir = fs::temp_directory_path() / ("qzv-gst-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("GST_PLUGIN_PATH", QZV_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", (dir / "registry.bin").c_str(), 1);
#ifdef QZV_GST_PRELOAD
    // A sanitizer build: the programs run here get the runtimes the modules were built with.
    // GStreamer keeps its registry and types until exit, which is no leak of ours.
    setenv("LD_PRELOAD", QZV_GST_PRELOAD, 1);
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0", 1);
#endif
    gst_init(nullptr, nullptr);
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::map<std::string, Made> m_made;
};

class GstCapture : public ::testing::TestWithParam<CaptureCase> {
 protected:
  void SetUp() override {
    if (!Have("timeout") || !Have("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  }
};

// Both pads into filesink: the pictures equal qzv export's in GStreamer's layout of the native
// format, and the audio equals the exported WAV's samples.
TEST_P(GstCapture, FilesinkOutputOfBothPadsIsTheExport) {
  const CaptureCase& c = GetParam();
  const Env::Made& m = Env::Get().Capture(c);
  const fs::path vout = Env::Get().dir / (std::string(c.name) + ".video.raw"),
                 aout = Env::Get().dir / (std::string(c.name) + ".audio.raw");
  std::string out;
  ASSERT_EQ(Shell("timeout 60 gst-launch-1.0 -q filesrc location=" + Quote(m.file) + " ! qzvdemux name=d d.video_0 ! queue ! filesink location=" +
                    Quote(vout) + (c.sampleRate ? " d.audio_0 ! queue ! filesink location=" + Quote(aout) : std::string()),
                &out),
            0)
      << out;
  const Bytes video = ReadAll(vout);
  ASSERT_FALSE(m.video.frames.empty());
  const size_t frameSize = AsGstLayout(m.video, m.video.frames[0], c.format).size();
  ASSERT_EQ(video.size(), frameSize * m.video.frames.size());
  for (size_t i = 0; i < m.video.frames.size(); ++i) {
    const Bytes want = AsGstLayout(m.video, m.video.frames[i], c.format);
    ASSERT_EQ(0, std::memcmp(want.data(), &video[i * frameSize], frameSize)) << "frame " << i;
  }
  if (!c.sampleRate) return;  // and the pipeline above ended: no audio pad was waited for
  const Bytes audio = ReadAll(aout);
  ASSERT_FALSE(m.audio.empty());
  EXPECT_TRUE(audio == m.audio) << "audio: " << audio.size() << " bytes, the export " << m.audio.size();
}

// What gst-discoverer-1.0 (and with it playbin's users) learns of the capture.
TEST_P(GstCapture, DiscovererReportsTheStreams) {
  if (!Have("gst-discoverer-1.0")) GTEST_SKIP() << "gst-discoverer-1.0 is not installed (gstreamer1.0-plugins-base-apps)";
  const CaptureCase& c = GetParam();
  const Env::Made& m = Env::Get().Capture(c);
  std::string out;
  ASSERT_EQ(Shell("timeout 60 gst-discoverer-1.0 -v " + Quote(m.file), &out), 0) << out;
  const std::string expected[] = {
      std::string("Duration: ") + c.duration,
      "Seekable: yes",
      "container format: QZV",
      "frame count: " + std::to_string(c.frames),
      "Width: " + std::to_string(c.width),
      "Height: " + std::to_string(c.height),
      std::string("Frame rate: ") + c.rate,
      std::string("Pixel aspect ratio: ") + c.pixelAspect,
      std::string("Interlaced: ") + (c.fieldOrder ? "true" : "false"),
      std::string("format=(string)") + gst_video_format_to_string(c.format),
      c.fieldOrder ? std::string("field-order=(string)") + c.fieldOrder : std::string("colorimetry=(string)1:4:0:0"),
  };
  for (const std::string& e : expected) EXPECT_NE(out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << out;
  if (!c.sampleRate) {
    EXPECT_EQ(out.find("audio #"), std::string::npos) << out;
    return;
  }
  for (const std::string& e : {"Sample rate: " + std::to_string(c.sampleRate), std::string("Channels: 2"), std::string("Depth: 16")}) {
    EXPECT_NE(out.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << out;
  }
}

// playbin (what gst-play-1.0 and Totem use) finds the type, plugs qzvdemux and plays both streams
// to the end on its own.
TEST_P(GstCapture, PlaybinPlaysToTheEnd) {
  const CaptureCase& c = GetParam();
  const Env::Made& m = Env::Get().Capture(c);
  gchar* uri = gst_filename_to_uri(m.file.c_str(), nullptr);
  std::string out;
  EXPECT_EQ(Shell(std::string("timeout 60 gst-launch-1.0 playbin uri=") + uri +
                      " video-sink='fakesink silent=false' audio-sink='fakesink silent=false' -v",
                  &out),
            0)
      << out;
  g_free(uri);
  EXPECT_NE(out.find("Got EOS from element \"playbin"), std::string::npos) << out;
  EXPECT_NE(out.find("typefind.GstPad:src: caps = video/x-qzv"), std::string::npos) << "not typed as QZV:\n" << out;
  // What leaves the type finder's branch: decoded pictures and PCM, the two pads of qzvdemux,
  // seen on either side of decodebin's queue or on the pads decodebin and uridecodebin expose
  // for them (-v prints a pad's caps only as they are notified, and a busy machine may leave
  // some of those lines out).
  for (const char* stream : {"video/x-raw", "audio/x-raw"}) {
    if (!c.sampleRate && std::strcmp(stream, "audio/x-raw") == 0) continue;
    std::istringstream lines(out);
    bool seen = false;
    for (std::string line; std::getline(lines, line);) {
      const bool decodebinPad = line.find("GstMultiQueuePad:") != std::string::npos ||
                                line.find("GstDecodePad:") != std::string::npos ||
                                line.find("GstURIDecodeBin:uridecodebin0.GstGhostPad:src_") != std::string::npos;
      seen = seen || (decodebinPad && line.find(std::string(": caps = ") + stream) != std::string::npos);
    }
    EXPECT_TRUE(seen) << stream << " did not come out of the demuxer:\n" << out;
  }
}

// A pipeline in this process: a flushing, accurate seek to frame 20 (in time, and in frames on
// the video pad) gives frame 20 and the audio from its first sample on; a stop position ends
// both streams there; the duration is answered in time and in frames.
TEST_P(GstCapture, SeekToFrame20GivesFrame20) {
  const CaptureCase& c = GetParam();
  const Env::Made& m = Env::Get().Capture(c);
  ASSERT_GT(m.video.frames.size(), 23u);
  GError* error = nullptr;
  const std::string description = "filesrc location=\"" + m.file.string() + "\"" +
                                  " ! qzvdemux name=d d.video_0 ! queue ! appsink name=v sync=false" +
                                  (c.sampleRate ? " d.audio_0 ! queue ! appsink name=a sync=false" : "");
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* v = gst_bin_get_by_name(GST_BIN(pipeline), "v");
  GstElement* a = gst_bin_get_by_name(GST_BIN(pipeline), "a");
  const qzvgst::Rate rate = qzvgst::RateOf(c.fps);
  const std::uint64_t sampleRate = static_cast<std::uint64_t>(c.sampleRate);
  const Bytes frame20 = AsGstLayout(m.video, m.video.frames[20], c.format);
  const size_t bytesPerSample = 4;

  auto settle = [&] { return gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND); };
  // The next video and audio buffers: frame 20 and the samples from the first one at or after its start.
  auto expectAtFrame20 = [&](const char* how) {
    SCOPED_TRACE(how);
    ASSERT_EQ(settle(), GST_STATE_CHANGE_SUCCESS);
    GstSample* s = gst_app_sink_try_pull_preroll(GST_APP_SINK(v), 10 * GST_SECOND);
    ASSERT_TRUE(s);
    GstBuffer* b = gst_sample_get_buffer(s);
    EXPECT_EQ(GST_BUFFER_OFFSET(b), 20u);
    EXPECT_EQ(GST_BUFFER_PTS(b), qzvgst::FrameStart(20, rate));
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    EXPECT_TRUE(map.size == frame20.size() && std::memcmp(map.data, frame20.data(), map.size) == 0) << "not frame 20's picture";
    gst_buffer_unmap(b, &map);
    gst_sample_unref(s);
    if (!a) return;
    s = gst_app_sink_try_pull_preroll(GST_APP_SINK(a), 10 * GST_SECOND);
    ASSERT_TRUE(s);
    b = gst_sample_get_buffer(s);
    const std::uint64_t first = qzvgst::FirstSampleFrom(qzvgst::FrameStart(20, rate), sampleRate);
    EXPECT_EQ(GST_BUFFER_OFFSET(b), first);
    ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    ASSERT_LE(first * bytesPerSample + map.size, m.audio.size());
    EXPECT_EQ(0, std::memcmp(map.data, &m.audio[first * bytesPerSample], map.size)) << "not the samples from " << first;
    gst_buffer_unmap(b, &map);
    gst_sample_unref(s);
  };

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(settle(), GST_STATE_CHANGE_SUCCESS);
  gint64 duration = -1, frames = -1;
  EXPECT_TRUE(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration));
  EXPECT_EQ(duration, static_cast<gint64>(qzvgst::FrameStart(static_cast<std::uint64_t>(c.frames), rate)));
  EXPECT_TRUE(gst_element_query_duration(v, GST_FORMAT_DEFAULT, &frames));
  EXPECT_EQ(frames, c.frames);

  const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, static_cast<gint64>(qzvgst::FrameStart(20, rate))));
  expectAtFrame20("time seek");
  ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, 0));  // away, and back in frames
  ASSERT_EQ(settle(), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(gst_element_send_event(v, gst_event_new_seek(1.0, GST_FORMAT_DEFAULT, flags, GST_SEEK_TYPE_SET, 20,
                                                           GST_SEEK_TYPE_NONE, -1)));
  expectAtFrame20("frame seek on the video pad");

  // From frame 20 to the start of frame 23: frames 20, 21, 22, and audio up to that time, then EOS.
  const GstClockTime stop = qzvgst::FrameStart(23, rate);
  ASSERT_TRUE(gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                               static_cast<gint64>(qzvgst::FrameStart(20, rate)), GST_SEEK_TYPE_SET, static_cast<gint64>(stop)));
  ASSERT_EQ(settle(), GST_STATE_CHANGE_SUCCESS);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<guint64> offsets;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(v), 10 * GST_SECOND)) {
    offsets.push_back(GST_BUFFER_OFFSET(gst_sample_get_buffer(s)));
    gst_sample_unref(s);
  }
  EXPECT_EQ(offsets, (std::vector<guint64>{20, 21, 22}));
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(v)));
  guint64 lastAudioEnd = 0;
  if (a) {
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(a), 10 * GST_SECOND)) {
      lastAudioEnd = GST_BUFFER_OFFSET_END(gst_sample_get_buffer(s));
      gst_sample_unref(s);
    }
    EXPECT_EQ(lastAudioEnd, qzvgst::FirstSampleFrom(stop, sampleRate));
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(a)));
  }

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(v);
  if (a) gst_object_unref(a);
  gst_object_unref(pipeline);
}

// A segment seek ends its segment with segment-done instead of EOS (what looping players ask
// for), and a non-flushing seek issued then starts the next segment where it says.
TEST(GstSegments, SegmentSeekEndsWithSegmentDoneAndANonFlushingSeekGoesOn) {
  const CaptureCase& c = kCases[0];
  const Env::Made& m = Env::Get().Capture(c);
  const qzvgst::Rate rate = qzvgst::RateOf(c.fps);
  GError* error = nullptr;
  const std::string description =
      "filesrc location=\"" + m.file.string() + "\" ! qzvdemux name=d d.video_0 ! queue ! appsink name=v sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* v = gst_bin_get_by_name(GST_BIN(pipeline), "v");
  GstBus* bus = gst_element_get_bus(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  auto seek = [&](GstSeekFlags flags, std::uint64_t from, std::uint64_t to) {
    return gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, static_cast<gint64>(qzvgst::FrameStart(from, rate)),
                            GST_SEEK_TYPE_SET, static_cast<gint64>(qzvgst::FrameStart(to, rate)));
  };
  auto pullFrames = [&](size_t n) {
    std::vector<guint64> offsets;
    for (size_t i = 0; i < n; ++i) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(v), 10 * GST_SECOND);
      if (!s) break;
      offsets.push_back(GST_BUFFER_OFFSET(gst_sample_get_buffer(s)));
      gst_sample_unref(s);
    }
    return offsets;
  };
  ASSERT_TRUE(seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_SEGMENT), 20, 23));
  ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(pullFrames(3), (std::vector<guint64>{20, 21, 22}));
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_SEGMENT_DONE | GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(msg);
  EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_SEGMENT_DONE) << GST_MESSAGE_TYPE_NAME(msg);
  gint64 position = -1;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_SEGMENT_DONE) gst_message_parse_segment_done(msg, nullptr, &position);
  EXPECT_EQ(position, static_cast<gint64>(qzvgst::FrameStart(23, rate)));
  gst_message_unref(msg);
  // The next segment, without flushing: frames 5 and 6 follow, then the end.
  ASSERT_TRUE(seek(GST_SEEK_FLAG_ACCURATE, 5, 7));
  EXPECT_EQ(pullFrames(3), (std::vector<guint64>{5, 6}));
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(v)));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(v);
  gst_object_unref(pipeline);
}

// A player's seek: while playing against the clock, a flushing seek to frame 20 makes frame 20
// the next picture, and playback goes on from there.
TEST(GstSegments, SeekWhilePlayingAgainstTheClock) {
  const CaptureCase& c = kCases[0];
  const Env::Made& m = Env::Get().Capture(c);
  const qzvgst::Rate rate = qzvgst::RateOf(c.fps);
  GError* error = nullptr;
  const std::string description = "filesrc location=\"" + m.file.string() +
                                  "\" ! qzvdemux name=d d.video_0 ! queue ! appsink name=v sync=true d.audio_0 ! queue ! fakesink sync=true";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* v = gst_bin_get_by_name(GST_BIN(pipeline), "v");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (guint64 want : {0u, 1u, 2u}) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(v), 10 * GST_SECOND);
    ASSERT_TRUE(s);
    EXPECT_EQ(GST_BUFFER_OFFSET(gst_sample_get_buffer(s)), want);
    gst_sample_unref(s);
  }
  ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                      static_cast<gint64>(qzvgst::FrameStart(20, rate))));
  for (guint64 want : {20u, 21u}) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(v), 10 * GST_SECOND);
    ASSERT_TRUE(s);
    EXPECT_EQ(GST_BUFFER_OFFSET(gst_sample_get_buffer(s)), want);
    gst_sample_unref(s);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(v);
  gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Captures, GstCapture, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

class GstFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("timeout") || !Have("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  }
};

// Inputs qzvdemux cannot play fail with a message that says why.
TEST_F(GstFailures, RefusalsSayWhy) {
  const Env::Made& good = Env::Get().Capture(kCases[0]);
  const fs::path junk = Env::Get().dir / "junk.qzv";
  {
    std::ofstream out(junk, std::ios::binary);
    out << std::string(4096, 'x');
  }
  struct Case {
    const char* name;
    std::string command;
    const char* message;
  } cases[] = {
      {"bytes that are no QZV file", "gst-launch-1.0 filesrc location=" + Quote(junk) + " ! qzvdemux ! fakesink",
       "not a QZV file"},
      {"a source that is no local file", "gst-launch-1.0 fdsrc fd=0 ! qzvdemux ! fakesink < " + Quote(good.file),
       "fd://0 is not a local file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_NE(Shell("timeout 60 " + c.command, &out), 0) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

// The type finder names QZV files by their first bytes, whatever their name, and only them.
TEST_F(GstFailures, TypeFinderKnowsQzvByItsBytes) {
  if (!Have("gst-typefind-1.0")) GTEST_SKIP() << "gst-typefind-1.0 is not installed";
  const Env::Made& good = Env::Get().Capture(kCases[0]);
  const fs::path renamed = Env::Get().dir / "capture.bin", junk = Env::Get().dir / "junk2.qzv";
  fs::copy_file(good.file, renamed, fs::copy_options::overwrite_existing);
  Bytes almost = ReadAll(good.file);
  almost.resize(4096);
  almost[16] = 'X';  // the root's form is not QZJVID64
  std::ofstream(junk, std::ios::binary).write(reinterpret_cast<const char*>(almost.data()), static_cast<std::streamsize>(almost.size()));
  std::string out;
  Shell("timeout 60 gst-typefind-1.0 " + Quote(renamed), &out);
  EXPECT_NE(out.find("video/x-qzv"), std::string::npos) << out;
  Shell("timeout 60 gst-typefind-1.0 " + Quote(junk), &out);
  EXPECT_EQ(out.find("video/x-qzv"), std::string::npos) << out;
}

// Behind an element that only pushes (a queue), upstream is stopped at its first buffer and the
// file is still opened by name: the same pictures as behind filesrc directly.
TEST_F(GstFailures, BehindAPushOnlyElementTheCaptureStillPlays) {
  const CaptureCase& c = kCases[0];
  const Env::Made& m = Env::Get().Capture(c);
  const fs::path vout = Env::Get().dir / "pushed.video.raw";
  std::string out;
  ASSERT_EQ(Shell("timeout 60 gst-launch-1.0 -q filesrc location=" + Quote(m.file) + " ! queue ! qzvdemux name=d d.video_0 ! queue ! filesink location=" +
                      Quote(vout) + " d.audio_0 ! queue ! fakesink",
                  &out),
            0)
      << out;
  Bytes expected;
  for (const Bytes& f : m.video.frames) {
    const Bytes g = AsGstLayout(m.video, f, c.format);
    expected.insert(expected.end(), g.begin(), g.end());
  }
  EXPECT_TRUE(ReadAll(vout) == expected);
}

// A frame the plug-in cannot give (its chunk ID damaged) is a gap with a warning naming it; the
// frames around it play as exported from the intact file.
TEST_F(GstFailures, ADamagedFrameIsAGapAndPlaybackGoesOn) {
  const CaptureCase& c = kCases[0];
  const Env::Made& m = Env::Get().Capture(c);
  Bytes data = ReadAll(m.file);
  std::vector<size_t> chunks;
  for (size_t at = 0; at + 8 <= data.size(); ++at) {
    if (std::memcmp(&data[at], "QZJVVF64", 8) == 0) chunks.push_back(at);
  }
  ASSERT_EQ(chunks.size(), static_cast<size_t>(c.frames));
  data[chunks[5] + 3] = 'X';
  const fs::path damaged = Env::Get().dir / "damaged.qzv", vout = Env::Get().dir / "damaged.video.raw";
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::string out;
  ASSERT_EQ(Shell("timeout 60 gst-launch-1.0 filesrc location=" + Quote(damaged) + " ! qzvdemux name=d d.video_0 ! queue ! filesink location=" +
                      Quote(vout) + " d.audio_0 ! queue ! fakesink",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("no picture for frame 5"), std::string::npos) << out;
  Bytes expected;
  for (size_t i = 0; i < m.video.frames.size(); ++i) {
    if (i == 5) continue;
    const Bytes g = AsGstLayout(m.video, m.video.frames[i], c.format);
    expected.insert(expected.end(), g.begin(), g.end());
  }
  const Bytes video = ReadAll(vout);
  EXPECT_EQ(video.size(), expected.size());
  EXPECT_TRUE(video == expected) << "the other frames are not the export's";
}

// An interrupted capture plays from the frame table the plug-in rebuilds in memory: the file
// keeps every byte, a warning says 'qzv repair' would fix it, and the pictures are those of the
// repaired copy.
TEST_F(GstFailures, TornCapturePlaysReadOnly) {
  const fs::path dir = Env::Get().dir;
  const fs::path torn = dir / "torn.qzv", repaired = dir / "torn-repaired.qzv", y4m = dir / "torn.y4m",
                 vout = dir / "torn.video.raw";
  std::string out;
  ASSERT_EQ(Shell(std::string(QZV_TOOL) + " make " + Quote(torn) + " --force --frames 30 --size 320x240 --torn 200000", &out), 0) << out;
  const Bytes before = ReadAll(torn);
  ASSERT_EQ(Shell("timeout 60 gst-launch-1.0 filesrc location=" + Quote(torn) + " ! qzvdemux name=d d.video_0 ! queue ! filesink location=" +
                    Quote(vout) + " d.audio_0 ! queue ! fakesink",
                &out),
            0)
      << out;
  EXPECT_NE(out.find("'qzv repair " + torn.string() + "' would fix it"), std::string::npos) << out;
  EXPECT_TRUE(ReadAll(torn) == before) << "the torn capture was written to";

  ASSERT_EQ(Shell(std::string(QZV_TOOL) + " repair " + Quote(torn) + " --force --output " + Quote(repaired), &out), 0) << out;
  ASSERT_EQ(Shell(std::string(QZV_TOOL) + " export " + Quote(repaired) + " --force --video " + Quote(y4m), &out), 0) << out;
  const Y4m want = ParseY4m(ReadAll(y4m));
  ASSERT_FALSE(want.frames.empty());
  Bytes expected;
  for (const Bytes& f : want.frames) {
    const Bytes g = AsGstLayout(want, f, GST_VIDEO_FORMAT_I420);
    expected.insert(expected.end(), g.begin(), g.end());
  }
  const Bytes video = ReadAll(vout);
  EXPECT_EQ(video.size(), expected.size());
  EXPECT_TRUE(video == expected) << "the pictures differ from the repaired copy's";
}

}  // namespace
