// qzv remux and qzv make --from as a user runs them: small captures (4:2:0 and 4:2:2, with audio,
// a dropped frame, field-coded in both field orders) remuxed into Matroska, AVI and QuickTime and
// read back with libavformat (every packet is its QZV payload, the samples are the capture's,
// frame count, rate, aspect and field order as the capture has them); ffmpeg's decoder weaves the
// field packets into the plug-in's frame; ffprobe agrees on Linux; and QZV -> MKV -> QZV keeps every payload byte.
#if defined(QZV_CODEC_PATH) && defined(QZV_TEST_HAS_LIBAV)

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "e2e/QzvRun.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "salvage.h"
#include "support/FakeHost.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;

constexpr int kWidth = 96, kHeight = 64;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kSamplesPerFrame = kRate / 25;

// A picture whose lines alternate in brightness by parity on top of a gradient, so that a weave
// in the wrong order or a shifted field shows in every line.
Bytes EncodeJpeg(int width, int height, int subsampling, int seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>((x * 2 + seed * 20) & 0xFF);
      p[1] = static_cast<unsigned char>((y * 3 + seed * 7) & 0xFF);
      p[2] = static_cast<unsigned char>(seed * 40 & 0xFF);
    }
  }
  std::string error;
  Bytes out = qzvtest::EncodeJpegPicture(rgb.data(), width, height, TJPF_RGB, subsampling, 90, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// One field picture of a frame: flat and far from the other field's level, so that the woven
// lines tell which field they came from.
Bytes FieldJpeg(int width, int height, int subsampling, int level) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = static_cast<unsigned char>(level);
    rgb[i + 1] = static_cast<unsigned char>(level);
    rgb[i + 2] = static_cast<unsigned char>(255 - level);
  }
  std::string error;
  Bytes out = qzvtest::EncodeJpegPicture(rgb.data(), width, height, TJPF_RGB, subsampling, 95, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// What a capture holds, as it was written.
struct Capture {
  std::string path;
  std::vector<std::optional<Bytes>> frames;  // the packet each table entry stands for; empty: dropped
  Bytes samples;                             // every audio sample in order
  double fps = 25.0;
};

struct CaptureCase {
  const char* name;
  int subsampling;              // TJSAMP_420 or TJSAMP_422
  std::uint32_t fieldFlag;      // 0, kFlagFieldsFirst or kFlagFieldsSecond
  std::optional<int> dropped;   // the table index of a dropped frame
  std::optional<std::uint32_t> mask;
  double aspect;                // picture aspect; 16:9 gives a sample aspect of 16:9 * 64 / 96 = 32:27
};

const CaptureCase kCaptures[] = {
    {"420_audio_dropped_masked", TJSAMP_420, 0, 3, 0x1234ABCDu, 16.0 / 9.0},
    {"422_audio", TJSAMP_422, 0, std::nullopt, std::nullopt, 4.0 / 3.0},
    {"fields_a_even_422", TJSAMP_422, qzvwriter::kFlagFieldsFirst, std::nullopt, 0x0F0F0F0Fu, 16.0 / 9.0},
    {"fields_a_odd_420_dropped", TJSAMP_420, qzvwriter::kFlagFieldsSecond, 2, std::nullopt, 4.0 / 3.0},
};

Capture WriteCapture(const qzvtest::TempDir& dir, const CaptureCase& c, int frames = 8) {
  Capture cap;
  cap.path = dir.Path() + "/" + c.name + ".qzv";
  qzvwriter::Options o;
  o.width = kWidth;
  o.height = kHeight;
  o.frameRate = cap.fps;
  o.aspectRatio = c.aspect;
  o.fieldFlag = c.fieldFlag;
  o.colorFormat = c.subsampling == TJSAMP_420 ? qzvwriter::kColorYV12 : 0x36315659u;
  o.audio = qzvwriter::AudioFormat{kRate, 2, 16};
  o.mask = c.mask;
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(cap.path, o, error);
  EXPECT_TRUE(w) << error;
  if (!w) return cap;
  for (int i = 0; i < frames; ++i) {
    if (c.dropped && *c.dropped == i) {
      EXPECT_TRUE(w->AddDroppedFrame(error)) << error;
      cap.frames.emplace_back();
    } else if (c.fieldFlag) {
      const Bytes a = FieldJpeg(kWidth, kHeight / 2, c.subsampling, 30 + 10 * i);
      const Bytes b = FieldJpeg(kWidth, kHeight / 2, c.subsampling, 220 - 10 * i);
      EXPECT_TRUE(w->AddVideoFields(a, b, error)) << error;
      Bytes both = a;
      both.insert(both.end(), b.begin(), b.end());
      cap.frames.emplace_back(both);
    } else {
      const Bytes p = EncodeJpeg(kWidth, kHeight, c.subsampling, i);
      EXPECT_TRUE(w->AddVideoFrame(p, error)) << error;
      cap.frames.emplace_back(p);
    }
    Bytes pcm(kSamplesPerFrame * 4);
    for (std::size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<std::uint8_t>(k * 13 + i * 101);
    EXPECT_TRUE(w->AddAudioFrame(pcm, kSamplesPerFrame, error)) << error;
    cap.samples.insert(cap.samples.end(), pcm.begin(), pcm.end());
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  return cap;
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

Input OpenMedia(const std::string& path) {
  AVFormatContext* c = nullptr;
  if (avformat_open_input(&c, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  Input in(c);
  if (avformat_find_stream_info(c, nullptr) < 0) return nullptr;
  return in;
}

// What libavformat reads back from a remuxed file.
struct Readback {
  const AVStream* video = nullptr;
  const AVStream* audio = nullptr;
  std::vector<std::pair<std::int64_t, Bytes>> packets;  // frame index (from the time stamp), bytes
  int empty = 0;                                         // video packets without data
  Bytes samples;
};

Readback ReadBack(AVFormatContext* c, double fps) {
  Readback r;
  for (unsigned i = 0; i < c->nb_streams; ++i) {
    if (c->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !r.video) r.video = c->streams[i];
    if (c->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !r.audio) r.audio = c->streams[i];
  }
  AVPacket* p = av_packet_alloc();
  std::optional<std::int64_t> first;
  while (p && av_read_frame(c, p) >= 0) {
    if (r.video && p->stream_index == r.video->index && p->size == 0) {
      ++r.empty;
    } else if (r.video && p->stream_index == r.video->index) {
      const std::int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (!first) first = ts;
      const double seconds = static_cast<double>(ts - *first) * av_q2d(r.video->time_base);
      r.packets.emplace_back(std::llround(seconds * fps), Bytes(p->data, p->data + p->size));
    } else if (r.audio && p->stream_index == r.audio->index) {
      r.samples.insert(r.samples.end(), p->data, p->data + p->size);
    }
    av_packet_unref(p);
  }
  av_packet_free(&p);
  return r;
}

// ffprobe's view of each stream of a media file (key=value lines, one map per stream), or none
// where there is no ffprobe to run (the Windows build).
std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  std::vector<std::map<std::string, std::string>> streams;
  if (QZ_PLATFORM_WINDOWS) return streams;
  const std::string command = "timeout 60 ffprobe -v error -count_packets -show_entries "
                              "stream=codec_type,codec_name,width,height,r_frame_rate,sample_aspect_ratio,"
                              "field_order,nb_read_packets,sample_rate,channels -of default " + Q(path);
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_TRUE(pipe) << command;
  if (!pipe) return streams;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "[STREAM]") {
      streams.emplace_back();
    } else if (const std::size_t eq = text.find('='); eq != std::string::npos && !streams.empty()) {
      streams.back()[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return streams;
}

void ExpectEveryPacketInEachContainer(const qzvtest::TempDir& dir, const CaptureCase& c) {
  const Capture cap = WriteCapture(dir, c);
  const Bytes before = qzvtest::ReadWholeFile(cap.path);
  for (const char* ext : {"mkv", "avi", "mov"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir.Path() + "/" + c.name + "." + ext;
    const qzvtest::ToolRun run = RunQzv("remux " + Q(cap.path) + " " + Q(out));
    ASSERT_EQ(run.status, 0) << run.err;
    Input in = OpenMedia(out);
    ASSERT_TRUE(in) << out;
    const Readback r = ReadBack(in.get(), cap.fps);
    ASSERT_TRUE(r.video && r.audio);
    const AVCodecParameters* v = r.video->codecpar;
    EXPECT_EQ(v->codec_id, AV_CODEC_ID_MJPEG);
    EXPECT_EQ(v->width, kWidth);
    EXPECT_EQ(v->height, kHeight);
    // The rate of the frame periods (an average over a gap would be lower).
    EXPECT_EQ(av_cmp_q(r.video->r_frame_rate, AVRational{25, 1}), 0)
        << r.video->r_frame_rate.num << "/" << r.video->r_frame_rate.den;
    // Sample aspect = picture aspect x height / width.
    const AVRational sar = av_guess_sample_aspect_ratio(in.get(), const_cast<AVStream*>(r.video), nullptr);
    const AVRational want = c.aspect > 1.5 ? AVRational{32, 27} : AVRational{8, 9};
    EXPECT_EQ(av_cmp_q(sar, want), 0) << sar.num << ":" << sar.den;
    if (std::string(ext) != "avi") {  // AVI keeps no field order
      EXPECT_EQ(v->field_order, c.fieldFlag == qzvwriter::kFlagFieldsFirst    ? AV_FIELD_TT
                                : c.fieldFlag == qzvwriter::kFlagFieldsSecond ? AV_FIELD_BB
                                                                              : AV_FIELD_PROGRESSIVE);
    }
    // Every recorded frame once, at its table index; the dropped one is a gap (in AVI, which has no
    // time stamps, an empty chunk that the demuxer counts as a frame period and does not return).
    EXPECT_EQ(r.empty, 0);
    std::vector<std::pair<std::int64_t, Bytes>> want_packets;
    for (std::size_t i = 0; i < cap.frames.size(); ++i) {
      if (cap.frames[i]) want_packets.emplace_back(static_cast<std::int64_t>(i), *cap.frames[i]);
    }
    ASSERT_EQ(r.packets.size(), want_packets.size());
    for (std::size_t i = 0; i < want_packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      EXPECT_EQ(r.packets[i].first, want_packets[i].first);
      EXPECT_TRUE(r.packets[i].second == want_packets[i].second);
    }
    EXPECT_EQ(r.audio->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(r.audio->codecpar->sample_rate, static_cast<int>(kRate));
    EXPECT_EQ(r.audio->codecpar->ch_layout.nb_channels, 2);
    EXPECT_TRUE(r.samples == cap.samples) << r.samples.size() << " bytes of samples, want " << cap.samples.size();
    // ffprobe, as a user checks a file, says the same.
    if (QZ_PLATFORM_WINDOWS) continue;
    const auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 2u);
    const auto& pv = streams[0].at("codec_type") == "video" ? streams[0] : streams[1];
    const auto& pa = &pv == &streams[0] ? streams[1] : streams[0];
    EXPECT_EQ(pv.at("codec_name"), "mjpeg");
    EXPECT_EQ(pv.at("width"), std::to_string(kWidth));
    EXPECT_EQ(pv.at("height"), std::to_string(kHeight));
    EXPECT_EQ(pv.at("r_frame_rate"), "25/1");
    EXPECT_EQ(pv.at("sample_aspect_ratio"), c.aspect > 1.5 ? "32:27" : "8:9");
    EXPECT_EQ(pv.at("nb_read_packets"), std::to_string(want_packets.size()));
    if (std::string(ext) != "avi") {
      EXPECT_EQ(pv.at("field_order"), c.fieldFlag == qzvwriter::kFlagFieldsFirst    ? "tt"
                                      : c.fieldFlag == qzvwriter::kFlagFieldsSecond ? "bb"
                                                                                    : "progressive");
    }
    EXPECT_EQ(pa.at("codec_name"), "pcm_s16le");
    EXPECT_EQ(pa.at("sample_rate"), std::to_string(kRate));
    EXPECT_EQ(pa.at("channels"), "2");
  }
  EXPECT_TRUE(qzvtest::ReadWholeFile(cap.path) == before) << "the capture is only read";
}

TEST(Remux, EveryPacketIsItsPayloadInEachContainer) {
  qzvtest::TempDir dir;
  for (const CaptureCase& c : kCaptures) {
    SCOPED_TRACE(c.name);
    ExpectEveryPacketInEachContainer(dir, c);
  }
}

void ExpectRoundTrip(const qzvtest::TempDir& dir, const CaptureCase& c) {
  const Capture cap = WriteCapture(dir, c);
  const std::string mkv = dir.Path() + "/" + c.name + "-round.mkv", back = dir.Path() + "/" + c.name + "-back.qzv";
  qzvtest::ToolRun run = RunQzv("remux " + Q(cap.path) + " " + Q(mkv));
  ASSERT_EQ(run.status, 0) << run.err;
  run = RunQzv("make --from " + Q(mkv) + " " + Q(back));
  ASSERT_EQ(run.status, 0) << run.err;
  qzvsalvage::ScanResult a, b;
  std::string error;
  ASSERT_TRUE(qzvsalvage::Scan(cap.path, {}, a, error)) << error;
  ASSERT_TRUE(qzvsalvage::Scan(back, {}, b, error)) << error;
  ASSERT_TRUE(a.table && b.table);
  ASSERT_EQ(b.table->size(), a.table->size()) << "the dropped frame is a table entry again";
  EXPECT_EQ(b.fields, a.fields);
  ASSERT_TRUE(b.header);
  EXPECT_EQ(b.header->flags & (qzvwriter::kFlagFieldsFirst | qzvwriter::kFlagFieldsSecond), c.fieldFlag);
  EXPECT_EQ(b.header->colorFormat, a.header->colorFormat);
  EXPECT_NEAR(b.header->aspectRatio, c.aspect, 1e-6);
  ASSERT_EQ(b.frames.size(), a.frames.size());
  std::ifstream ia(cap.path, std::ios::binary), ib(back, std::ios::binary);
  Bytes pa, pb;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(b.frames[i].video, a.frames[i].video);
    ASSERT_TRUE(qzvsalvage::ReadPayload(ia, cap.path, a, a.frames[i], pa, error)) << error;
    ASSERT_TRUE(qzvsalvage::ReadPayload(ib, back, b, b.frames[i], pb, error)) << error;
    EXPECT_TRUE(pa == pb);
  }
  // The plug-in reads the new file's table as stored, dropped frame and all.
  run = RunQzv("check " + Q(back));
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(Remux, MkvBackToQzvKeepsEveryPayloadByte) {
  qzvtest::TempDir dir;
  for (const CaptureCase& c : kCaptures) {
    SCOPED_TRACE(c.name);
    ExpectRoundTrip(dir, c);
  }
}

// ffmpeg's MJPEG decoder against the plug-in's woven frame, YV12 planes compared sample by sample.
struct DecodedPlanes {
  int width = 0, height = 0;
  std::vector<Bytes> planes;  // Y, U, V without padding
};

std::vector<DecodedPlanes> DecodeWithLibavcodec(const std::string& path) {
  av_log_set_level(AV_LOG_ERROR);  // the decoder's notes on the final flush
  std::vector<DecodedPlanes> out;
  Input in = OpenMedia(path);
  if (!in) return out;
  const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return out;
  const AVCodec* codec = avcodec_find_decoder(in->streams[vi]->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, in->streams[vi]->codecpar);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  const auto drain = [&] {
    while (avcodec_receive_frame(ctx, f) == 0) {
      DecodedPlanes d;
      d.width = f->width;
      d.height = f->height;
      const bool c420 = f->format == AV_PIX_FMT_YUVJ420P || f->format == AV_PIX_FMT_YUV420P;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? (f->width + 1) / 2 : f->width;
        const int h = plane && c420 ? (f->height + 1) / 2 : f->height;
        Bytes b;
        for (int y = 0; y < h; ++y) b.insert(b.end(), f->data[plane] + y * f->linesize[plane], f->data[plane] + y * f->linesize[plane] + w);
        d.planes.push_back(std::move(b));
      }
      out.push_back(std::move(d));
      av_frame_unref(f);
    }
  };
  while (av_read_frame(in.get(), p) >= 0) {
    if (p->stream_index == vi && avcodec_send_packet(ctx, p) == 0) drain();
    av_packet_unref(p);
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&ctx);
  return out;
}

class RemuxWeave : public ::testing::Test {
 protected:
  void TearDown() override {
    if (module.setHost) module.setHost(nullptr, nullptr);
    const qzvtest::LoadedModule codec(QZV_CODEC_PATH);
    if (codec.setHost) codec.setHost(nullptr, nullptr);
  }
  // The plug-in's YV12 frames of the capture, as planes Y, U, V.
  std::vector<DecodedPlanes> PluginFrames(const std::string& path, int count) {
    std::vector<DecodedPlanes> out;
    EXPECT_TRUE(module.Load(QZV_MODULE_PATH));
    host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
    EXPECT_EQ(module.setHost(&host, nullptr), S_OK);
    IQZVideoStream* stream = nullptr;
    IQZColorFormatSupport* colors = nullptr;
    EXPECT_EQ(module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)), S_OK);
    if (!stream) return out;
    stream->QueryInterface(IID_IQZColorFormatSupport, reinterpret_cast<void**>(&colors));
    EXPECT_EQ(stream->Init(path.c_str(), nullptr, 0), S_OK);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(colors->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);  // for one request
      LONGLONG ms = i * 40;
      const BITMAPINFOHEADER* h = nullptr;
      EXPECT_EQ(stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &h, nullptr, 0), S_OK);
      if (!h) break;
      const BYTE* bits = reinterpret_cast<const BYTE*>(h) + h->biSize;
      const int w = h->biWidth, hh = h->biHeight < 0 ? -h->biHeight : h->biHeight;
      DecodedPlanes d;
      d.width = w;
      d.height = hh;
      const std::size_t y = static_cast<std::size_t>(w) * hh, c = static_cast<std::size_t>((w + 1) / 2) * ((hh + 1) / 2);
      d.planes = {Bytes(bits, bits + y), Bytes(bits + y + c, bits + y + 2 * c), Bytes(bits + y, bits + y + c)};  // Y, V, U
      out.push_back(std::move(d));
    }
    stream->Exit();
    colors->Release();
    stream->Release();
    return out;
  }
  qzvtest::FakeHost host;
  qzvtest::LoadedModule module;
  qzvtest::TempDir dir;
};

// The largest difference between two planes, or 256 when their sizes differ.
int MaxDifference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST_F(RemuxWeave, LibavcodecWeavesTheFieldPacketsAsThePluginDoes) {
  // Both field orders, 4:2:0 (the plug-in gives YV12 for fields); MKV and QuickTime carry the
  // order. The fields differ by 100 and more in luma, so a wrong weave is far off; what may differ
  // is the rounding of two JPEG decoders.
  for (const CaptureCase& c : {kCaptures[3], CaptureCase{"fields_a_even_420", TJSAMP_420, qzvwriter::kFlagFieldsFirst, std::nullopt, std::nullopt, 4.0 / 3.0}}) {
    SCOPED_TRACE(c.name);
    CaptureCase plain = c;
    plain.dropped.reset();
    const Capture cap = WriteCapture(dir, plain, 4);
    const std::vector<DecodedPlanes> plugin = PluginFrames(cap.path, 4);
    ASSERT_EQ(plugin.size(), 4u);
    for (const char* ext : {"mkv", "mov", "avi"}) {
      SCOPED_TRACE(ext);
      // AVI keeps no field order, and libavcodec weaves "MJPG" fields of unknown order bottom field
      // first: right for field A on the odd lines only.
      if (std::string(ext) == "avi" && c.fieldFlag != qzvwriter::kFlagFieldsSecond) continue;
      const std::string out = dir.Path() + "/weave." + ext;
      const qzvtest::ToolRun run = RunQzv("remux --force " + Q(cap.path) + " " + Q(out));
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<DecodedPlanes> ff = DecodeWithLibavcodec(out);
      ASSERT_EQ(ff.size(), plugin.size());
      for (std::size_t i = 0; i < ff.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(ff[i].width, kWidth);
        ASSERT_EQ(ff[i].height, kHeight);
        for (int plane = 0; plane < 3; ++plane) EXPECT_LE(MaxDifference(ff[i].planes[plane], plugin[i].planes[plane]), 2) << "plane " << plane;
      }
    }
    if (module.setHost) module.setHost(nullptr, nullptr);
    module.Free();
  }
}

TEST(RemuxTool, AnInterruptedCaptureIsRemuxedFromItsRebuiltTableAndLeftAsItIs) {
  qzvtest::TempDir dir;
  const std::string torn = dir.Path() + "/torn.qzv", out = dir.Path() + "/torn.mkv";
  qzvtest::ToolRun run = RunQzv("make " + Q(torn) + " --frames 12 --size 160x120 --torn 30000");
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes before = qzvtest::ReadWholeFile(torn);
  run = RunQzv("remux " + Q(torn) + " " + Q(out));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "from the table rebuilt in memory")) << run.err;
  EXPECT_TRUE(qzvtest::ReadWholeFile(torn) == before) << "nothing is written into the capture";
  // The whole frames the scan finds, each once.
  qzvsalvage::ScanResult scan;
  std::string error;
  ASSERT_TRUE(qzvsalvage::Scan(torn, {}, scan, error)) << error;
  Input in = OpenMedia(out);
  ASSERT_TRUE(in);
  const Readback r = ReadBack(in.get(), 25.0);
  EXPECT_EQ(static_cast<std::uint64_t>(r.packets.size()), scan.videoKept);
  EXPECT_GT(r.packets.size(), 0u);
}

TEST(RemuxTool, StandardOutputIsMatroska) {
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, kCaptures[1], 5);
  const qzvtest::ToolRun run = RunQzv("remux " + Q(cap.path) + " -");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string copy = dir.Write("stdout.mkv", run.raw);
  Input in = OpenMedia(copy);
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->iformat->name, "matroska,webm");
  const Readback r = ReadBack(in.get(), cap.fps);
  ASSERT_EQ(r.packets.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(r.packets[i].second == *cap.frames[i]);
  EXPECT_TRUE(r.samples == cap.samples);
}

// --start and --duration: the frames of the part, stamped from its start, and exactly the audio
// samples of those frames (the first audio frame cut inside).
TEST(RemuxTool, APartHoldsItsFramesAndExactlyTheirSamples) {
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, kCaptures[0], 8);  // frame 3 dropped
  const struct Case {
    const char* name;
    std::string range;
    int first, end;  // the frames of the part
  } cases[] = {
      {"inside frames: the frame shown at the start, every frame begun before the end", "--start 0.1 --duration 0.1", 2, 5},
      {"from a dropped frame to the end", "--start 00:00:00.120", 3, 8},
      {"the first frame only", "--duration 1ms", 0, 1},
      {"the last frame", "--start 0.28 --duration 5", 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.Path() + "/part.mkv";
    std::filesystem::remove(out);
    const qzvtest::ToolRun run = RunQzv("remux " + Q(cap.path) + " " + c.range + " " + Q(out));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, ": " + std::to_string(c.end - c.first) + " frames (")) << run.err;
    Input in = OpenMedia(out);
    ASSERT_TRUE(in);
    const Readback r = ReadBack(in.get(), cap.fps);
    std::vector<std::pair<std::int64_t, Bytes>> want;
    std::optional<std::int64_t> firstKept;
    for (int i = c.first; i < c.end; ++i) {
      if (!cap.frames[static_cast<std::size_t>(i)]) continue;
      if (!firstKept) firstKept = i;
      want.emplace_back(i - *firstKept, *cap.frames[static_cast<std::size_t>(i)]);
    }
    EXPECT_TRUE(r.packets == want) << r.packets.size() << " packets";
    const Bytes samples(cap.samples.begin() + c.first * kSamplesPerFrame * 4, cap.samples.begin() + c.end * kSamplesPerFrame * 4);
    EXPECT_EQ(r.samples.size(), samples.size());
    EXPECT_TRUE(r.samples == samples) << "the samples of the part's frames, no more and no fewer";
  }
  const qzvtest::ToolRun past = RunQzv("remux " + Q(cap.path) + " --start 0.32 " + Q(dir.Path() + "/past.mkv"));
  EXPECT_EQ(past.status, 1);
  EXPECT_TRUE(Contains(past.err, "--start 0.32: past the end; the stream has frames 0 to 7 and lasts 320 ms")) << past.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/past.mkv"));
  const qzvtest::ToolRun malformed = RunQzv("remux " + Q(cap.path) + " --duration 1:61 " + Q(dir.Path() + "/bad.mkv"));
  EXPECT_EQ(malformed.status, 2) << malformed.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/bad.mkv"));
}

TEST(RemuxTool, RefusesWhatItCannotDo) {
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, kCaptures[1], 3);
  const std::string taken = dir.Write("taken.mkv", Bytes{1, 2, 3});
  const std::string notQzv = dir.Write("not.qzv", Bytes(64, 7));
  const std::string y4m = dir.Path() + "/raw.y4m";
  ASSERT_EQ(RunQzv("export " + Q(cap.path) + " --video " + Q(y4m)).status, 0);
  struct Case {
    const char* why;
    std::string args;
    int status;
    const char* message;
  } const cases[] = {
      {"a container it does not write", "remux " + Q(cap.path) + " " + Q(dir.Path() + "/x.mp4"), 2, ".mkv, .avi or .mov"},
      {"an output that exists", "remux " + Q(cap.path) + " " + Q(taken), 1, "--force replaces it"},
      {"the capture as its own output", "remux " + Q(cap.path) + " " + Q(cap.path), 2, ".mkv, .avi or .mov"},
      {"no QZV file", "remux " + Q(notQzv) + " " + Q(dir.Path() + "/y.mkv"), 1, "not a QZV file"},
      {"no such capture", "remux " + Q(dir.Path() + "/none.qzv") + " " + Q(dir.Path() + "/z.mkv"), 1, "no such file"},
      {"video that is not MJPEG", "make --from " + Q(y4m) + " " + Q(dir.Path() + "/w.qzv"), 1, "not MJPEG"},
      {"--from with picture options (a usage error)", "make --from " + Q(taken) + " --size 64x64 " + Q(dir.Path() + "/v.qzv"),
       2, "takes the size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const qzvtest::ToolRun run = RunQzv(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
  }
  EXPECT_TRUE(qzvtest::ReadWholeFile(taken) == (Bytes{1, 2, 3}));
  EXPECT_FALSE(std::ifstream(dir.Path() + "/w.qzv").good()) << "no half-made capture is left";
}

// Runs ffmpeg (under timeout) with args; false when it fails.
bool Ffmpeg(const std::string& args) {
  return std::system(("timeout 120 ffmpeg -nostdin -v error -y " + args + " > /dev/null 2>&1").c_str()) == 0;
}

// The 16-bit mono samples of a raw PCM file or of a WAV file's data (its 44-byte header skipped).
std::vector<std::int16_t> Samples16(const std::string& path, std::size_t skip) {
  const Bytes b = qzvtest::ReadWholeFile(path);
  std::vector<std::int16_t> s;
  for (std::size_t i = skip; i + 1 < b.size(); i += 2) s.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
  return s;
}

// An interlaced source coded as whole frames (one JPEG picture a packet, field order tt or bb):
// the header records a field order only for pictures stored as two fields, so make --from says
// that it is dropped, and the capture reads as progressive.
TEST(MakeFrom, AFrameCodedInterlacedSourceSaysItsFieldOrderIsDropped) {
  if (QZ_PLATFORM_WINDOWS || !Ffmpeg("-version")) GTEST_SKIP() << "no ffmpeg to run";
  qzvtest::TempDir dir;
  for (const char* order : {"tt", "bb", "progressive"}) {
    SCOPED_TRACE(order);
    const std::string mkv = dir.Path() + "/" + order + ".mkv", qzv = dir.Path() + "/" + order + ".qzv";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=96x64:rate=25 -frames:v 4 -c:v mjpeg -pix_fmt yuvj420p -field_order " +
                       std::string(order) + " " + Q(mkv)));
    const qzvtest::ToolRun run = RunQzv("make --from " + Q(mkv) + " " + Q(qzv));
    ASSERT_EQ(run.status, 0) << run.err;
    const bool interlaced = std::string(order) != "progressive";
    EXPECT_EQ(Contains(run.err, "note: its pictures are interlaced frames (field order " + std::string(order) +
                                    "), each one JPEG picture; a capture records a field order only for pictures "
                                    "stored as two fields, so the field order is dropped"),
              interlaced)
        << run.err;
    EXPECT_TRUE(Contains(RunQzv("info " + Q(qzv)).out, "field order  progressive\n"));
  }
}

// Files as ffmpeg writes them: MJPEG whose 4:2:2 and 4:4:4 pictures carry chroma factors 1x2
// (classified by the ratio to luma, as the decoder does), and PCM audio that starts after or
// before the video (it keeps its place: silence in front, or the samples before the first
// picture left out, with a note).
TEST(MakeFrom, FfmpegFilesKeepTheirChromaAndTheirAudioOffset) {
  if (QZ_PLATFORM_WINDOWS || !Ffmpeg("-version")) GTEST_SKIP() << "no ffmpeg to run";
  qzvtest::TempDir dir;
  const struct Case {
    const char* name;
    const char* pixFmt;
    double audioOffset;        // seconds the audio starts after the video (negative: before)
    const char* info;          // info's chroma line
    std::uint32_t colorCode;   // of the capture's header
    const char* made;          // in make's summary line
    std::int64_t leadSamples;  // silence in front (negative: samples left out)
  } cases[] = {
      {"4:2:0", "yuvj420p", 0, "chroma       4:2:0\n", 0x32315659u, "4:2:0 JPEG", 0},
      {"ffmpeg's 4:2:2, audio 0.5 s late", "yuvj422p", 0.5, "chroma       4:2:2 (Y 2x2, Cb 1x2, Cr 1x2)\n", 0x36315659u,
       "4:2:2 JPEG", 24000},
      {"ffmpeg's 4:4:4, audio 0.25 s early", "yuvj444p", -0.25, "chroma       4:4:4 (Y 1x2, Cb 1x2, Cr 1x2)\n", 0x34325659u,
       "4:4:4 JPEG", -12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mkv = dir.Path() + "/in.mkv", qzv = dir.Path() + "/made.qzv", raw = dir.Path() + "/in.pcm",
                      wav = dir.Path() + "/made.wav";
    char offset[32];
    std::snprintf(offset, sizeof offset, "%.3f", c.audioOffset);
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=96x64:rate=25 -itsoffset " + std::string(offset) +
                       " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -map 0:v -map 1:a -c:v mjpeg -pix_fmt " +
                       c.pixFmt + " -c:a pcm_s16le " + Q(mkv)));
    ASSERT_TRUE(Ffmpeg("-i " + Q(mkv) + " -map 0:a -f s16le " + Q(raw)));
    qzvtest::ToolRun run = RunQzv("make --force --from " + Q(mkv) + " " + Q(qzv));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, c.made)) << run.out;
    if (c.leadSamples > 0) {
      EXPECT_TRUE(Contains(run.err, "note: its audio starts 0.500 s after the video: 24000 samples of silence")) << run.err;
    } else if (c.leadSamples < 0) {
      EXPECT_TRUE(Contains(run.err, "note: its audio starts 0.250 s before the video: its first 12000 samples")) << run.err;
    } else {
      EXPECT_TRUE(run.err.empty()) << run.err;
    }
    run = RunQzv("info " + Q(qzv));
    EXPECT_TRUE(Contains(run.out, c.info)) << run.out;
    const Bytes made = qzvtest::ReadWholeFile(qzv);
    ASSERT_GT(made.size(), 140u);
    EXPECT_EQ(made[136] | made[137] << 8 | made[138] << 16 | static_cast<std::uint32_t>(made[139]) << 24, c.colorCode)
        << "the header's colour code";
    // The capture's audio is the source's, shifted by the offset.
    run = RunQzv("export --force " + Q(qzv) + " --audio " + Q(wav));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::int16_t> source = Samples16(raw, 0), got = Samples16(wav, 44);
    std::vector<std::int16_t> want;
    if (c.leadSamples >= 0) {
      want.assign(static_cast<std::size_t>(c.leadSamples), 0);
      want.insert(want.end(), source.begin(), source.end());
    } else {
      ASSERT_GT(source.size(), static_cast<std::size_t>(-c.leadSamples));
      want.assign(source.begin() + static_cast<std::ptrdiff_t>(-c.leadSamples), source.end());
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the samples are the source's at their place";
  }

  // A sampling no colour code of a capture names is refused, naming its factors.
  std::vector<unsigned char> rgb(96 * 64 * 3, 0x80);
  std::string error;
  const Bytes jpeg = qzvtest::EncodeJpegPicture(rgb.data(), 96, 64, TJPF_RGB, TJSAMP_411, 90, &error);
  ASSERT_FALSE(jpeg.empty()) << error;
  const std::string picture = dir.Write("p411.jpg", jpeg), mkv = dir.Path() + "/p411.mkv", qzv = dir.Path() + "/p411.qzv";
  ASSERT_TRUE(Ffmpeg("-framerate 25 -loop 1 -i " + Q(picture) + " -t 0.2 -c:v copy " + Q(mkv)));
  const qzvtest::ToolRun run = RunQzv("make --from " + Q(mkv) + " " + Q(qzv));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, ": its pictures are sampled 4:1:1; a capture holds 4:2:0, 4:2:2 or 4:4:4 pictures")) << run.err;
  EXPECT_FALSE(std::ifstream(qzv).good()) << "no capture is left";
}

// Time stamps that skip frame periods become dropped frames, up to ten minutes of them: a larger
// gap is broken time stamps, and a file of a few bytes must not make millions of table entries
// (the 400-day gap, 1.2 KB, took 8 GB of memory and 35 s before it was refused).
TEST(MakeFrom, TimeStampGapsBeyondTenMinutesAreRefused) {
  if (QZ_PLATFORM_WINDOWS || !Ffmpeg("-version")) GTEST_SKIP() << "no ffmpeg to run";
  qzvtest::TempDir dir;
  const struct Case {
    const char* name;
    const char* gapSeconds;  // added to the time stamps from the third frame on (5 fps)
    const char* file;        // or this input as it stands
    bool made;
  } cases[] = {
      {"a gap of 2 frames", "0.4", nullptr, true},
      {"a gap of ten minutes", "600", nullptr, true},
      {"a gap of ten minutes and a frame", "600.2", nullptr, false},
      {"a gap of 400 days", nullptr, "/fuzz/regressions/make_from/time-stamp-gap-of-400-days.mkv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mkv = dir.Path() + "/gap.mkv";
    const std::string qzv = dir.Path() + "/gap.qzv";
    std::remove(qzv.c_str());
    if (c.file) {
      mkv = std::string(QZV_SOURCE_DIR) + c.file;
    } else {
      ASSERT_TRUE(Ffmpeg("-t 0.6 -f lavfi -i testsrc=size=16x16:rate=5 -vf \"setpts='if(gte(N,2),PTS+" +
                         std::string(c.gapSeconds) + "/TB,PTS)'\" -fps_mode passthrough -c:v mjpeg -pix_fmt yuvj420p " +
                         Q(mkv)));
    }
    const qzvtest::ToolRun run = RunQzv("make --from " + Q(mkv) + " " + Q(qzv));
    if (c.made) {
      ASSERT_EQ(run.status, 0) << run.err;
      const bool small = c.gapSeconds == std::string("0.4");
      EXPECT_TRUE(Contains(run.out, small ? ": 5 video frames" : ": 3003 video frames")) << run.out;
      EXPECT_TRUE(Contains(run.out, small ? "2 dropped" : "3000 dropped")) << run.out;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(Contains(run.err, "minutes of dropped frames): its time stamps are broken")) << run.err;
      EXPECT_FALSE(std::ifstream(qzv).good()) << "no capture is left";
    }
  }
}

}  // namespace

#endif
