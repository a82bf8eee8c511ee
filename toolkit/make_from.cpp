#include "make_from.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "QzvWriter.h"
#include "jpeg_sampling.h"
#include "unfinished_file.h"

#if QZV_TOOL_HAS_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#endif

namespace qzvremux {

std::size_t JpegPictureEnd(const std::uint8_t* d, std::size_t n, int* height, qzvjpeg::Sampling* sampling) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  std::size_t p = 2;
  while (p + 1 < n) {
    if (d[p] != 0xFF) return 0;
    const std::uint8_t m = d[p + 1];
    if (m == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    if (m == 0xD9) return p + 2;
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      p += 2;
      continue;
    }
    if (p + 4 > n) return 0;
    const std::size_t length = static_cast<std::size_t>(d[p + 2]) << 8 | d[p + 3];
    if (length < 2 || length > n - p - 2) return 0;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && length >= 11) {
      if (height) *height = d[p + 5] << 8 | d[p + 6];
      if (sampling && !qzvjpeg::SamplingFromSof(d + p + 4, length - 2, *sampling)) *sampling = qzvjpeg::Sampling{};
    }
    p += 2 + length;
    if (m == 0xDA) {
      // Entropy-coded data runs to the next marker that is neither a stuffed 0xFF nor a restart.
      while (p + 1 < n && !(d[p] == 0xFF && d[p + 1] != 0x00 && !(d[p + 1] >= 0xD0 && d[p + 1] <= 0xD7))) ++p;
    }
  }
  return 0;
}

#if !QZV_TOOL_HAS_LIBAV

bool MakeFrom(const std::string&, const std::string&, const std::function<bool()>&, MakeFromSummary&, std::string& error) {
  error = "this build of qzv was not built with libavformat";
  return false;
}

#else

namespace {

// The longest gap in the time stamps taken as dropped frames (or, before the audio, silence).
constexpr int kMaxGapSeconds = 600;

std::string AvText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

int PcmBits(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_U8: return 8;
    case AV_CODEC_ID_PCM_S16LE: return 16;
    case AV_CODEC_ID_PCM_S24LE: return 24;
    case AV_CODEC_ID_PCM_S32LE: return 32;
    default: return 0;
  }
}

// One make --from: the input and its streams, the writer made at the first picture, and the
// audio's place against the pictures. Members are declared in the order the file is let go:
// the writer closes the output before the unfinished file removes it.
struct MakeFromJob {
  MakeFromJob(const std::string& in, const std::string& out, MakeFromSummary& s, std::string& error)
      : in(in), out(out), s(s), error(error), unfinished(out) {}

  // The input, its MJPEG video and the PCM audio, if any.
  bool Open() {
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, in.c_str(), nullptr, nullptr);
    if (rc < 0) return Fail(in + ": cannot be read as a media file: " + AvText(rc));
    input.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return Fail(in + ": its streams cannot be read: " + AvText(rc));
    if (!OpenVideo()) return false;
    OpenAudio();
    packet.reset(av_packet_alloc());
    if (!packet) return Fail("out of memory");
    sar = av_guess_sample_aspect_ratio(raw, const_cast<AVStream*>(video), nullptr);
    order = video->codecpar->field_order;
    return true;
  }

  // Every packet, then the writer finished; the output is kept only when all of it went well.
  bool Copy(const std::function<bool()>& interrupted) {
    while (ok) {
      if (interrupted && interrupted()) {
        error.clear();
        ok = false;
        break;
      }
      const int rc = av_read_frame(input.get(), packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        Fail(in + ": read failed: " + AvText(rc));
        break;
      }
      if (!CopyPacket()) break;
      av_packet_unref(packet.get());
    }
    if (ok && !writer) Fail(in + ": its video stream holds no picture");
    if (ok && !writer->Finish(error)) ok = false;
    writer.reset();
    if (!ok) return false;
    unfinished.Keep();
    Summarize();
    return true;
  }

  bool Fail(const std::string& what) {
    error = what;
    ok = false;
    return false;
  }

  bool OpenVideo() {
    AVFormatContext* raw = input.get();
    vi = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) return Fail(in + ": it holds no video stream");
    video = raw->streams[vi];
    if (video->codecpar->codec_id != AV_CODEC_ID_MJPEG) {
      return Fail(in + ": its video is " + avcodec_get_name(video->codecpar->codec_id) +
                  ", not MJPEG (make --from copies JPEG pictures, it does not re-encode)");
    }
    rate = video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0 ? video->avg_frame_rate
                                                                                : video->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return Fail(in + ": its video has no frame rate");
    fps = av_q2d(rate);
    width = video->codecpar->width;
    height = video->codecpar->height;
    if (width <= 0 || height <= 0 || !(fps > 0.001 && fps <= 1000.0)) {
      return Fail(in + ": its video has no usable size or frame rate");
    }
    return true;
  }

  // Audio other than integer little-endian PCM is left out, with a note.
  void OpenAudio() {
    AVFormatContext* raw = input.get();
    ai = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, vi, nullptr, 0);
    audio = ai >= 0 ? raw->streams[ai] : nullptr;
    if (!audio) return;
    bits = PcmBits(audio->codecpar->codec_id);
    const int channels = audio->codecpar->ch_layout.nb_channels;
    if (!bits || channels <= 0 || channels > 65535 / (bits / 8) || audio->codecpar->sample_rate <= 0) {
      s.note = std::string("its audio (") + avcodec_get_name(audio->codecpar->codec_id) +
                 ") is not integer little-endian PCM and is left out";
      audio = nullptr;
      ai = -1;
    }
  }

  // One packet of either stream; audio ahead of the first picture waits for the writer.
  bool CopyPacket() {
    const std::span<const std::uint8_t> data(packet->data, static_cast<std::size_t>(packet->size));
    if (packet->stream_index == vi && !data.empty()) {
      if (!AddVideo(data, packet->pts)) return false;
    } else if (packet->stream_index == ai && !data.empty()) {
      if (!writer) {
        early.push_back({qzvwriter::Bytes(data.begin(), data.end()), packet->pts});  // written behind the first picture
      } else {
        ok = AddAudio(data, packet->pts);
      }
    }
    for (std::size_t i = 0; ok && writer && i < early.size(); ++i) ok = AddAudio(early[i].data, early[i].pts);
    if (writer) early.clear();
    return true;
  }

  static const char* FieldOrderName(int order) {
    return order == AV_FIELD_TT ? "tt" : order == AV_FIELD_BB ? "bb" : order == AV_FIELD_TB ? "tb" : "bt";
  }

  // The first picture decides the writer's options: its chroma, whether packets hold two fields.
  bool Start(const std::uint8_t* d, std::size_t n) {
    int h = 0;
    qzvjpeg::Sampling sampling;
    const std::size_t end = JpegPictureEnd(d, n, &h, &sampling);
    if (!end) return Fail(in + ": its first video packet is not a JPEG picture");
    // The colour code the decoder delivers the pictures in, by the ratio of the sampling factors.
    const std::string chroma = qzvjpeg::ChromaName(sampling);
    if (chroma != "4:2:0" && chroma != "4:2:2" && chroma != "4:4:4") {
      return Fail(in + ": its pictures are sampled " + qzvjpeg::ChromaText(sampling) +
                  "; a capture holds 4:2:0, 4:2:2 or 4:4:4 pictures (YV12, YV16 or YV24)");
    }
    fields = end < n && JpegPictureEnd(d + end, n - end) == n - end && h > 0 && 2 * h >= height - 1 &&
               h < height * 3 / 4;
    qzvwriter::Options o;
    o.width = width;
    o.height = height;
    o.frameRate = fps;
    if (sar.num > 0 && sar.den > 0) o.aspectRatio = av_q2d(sar) * width / height;
    if (fields) {
      o.fieldFlag = order == AV_FIELD_BB || order == AV_FIELD_BT ? qzvwriter::kFlagFieldsSecond : qzvwriter::kFlagFieldsFirst;
    } else if (order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT) {
      // The header's field order says how the two fields of a packet are woven; a whole
      // interlaced picture in one JPEG has no place for it, and the reader calls it progressive.
      Note(std::string("its pictures are interlaced frames (field order ") + FieldOrderName(order) +
           "), each one JPEG picture; a capture records a field order only for pictures stored as two fields, "
           "so the field order is dropped and the frames read as progressive");
    }
    o.colorFormat = chroma == "4:2:0" ? qzvwriter::kColorYV12 : chroma == "4:2:2" ? 0x36315659u : 0x34325659u;
    s.chroma = chroma == "4:2:0" ? "4:2:0" : chroma == "4:2:2" ? "4:2:2" : "4:4:4";
    if (audio) {
      o.audio = qzvwriter::AudioFormat{static_cast<std::uint32_t>(audio->codecpar->sample_rate),
                                       static_cast<std::uint16_t>(audio->codecpar->ch_layout.nb_channels),
                                       static_cast<std::uint16_t>(bits)};
    }
    unfinished.ArmIfNew();
    writer = qzvwriter::QzvWriter::Create(out, o, error);
    if (!writer) ok = false;
    if (writer) unfinished.Arm();
    return ok;
  }

  // A video packet at the frame period its time stamp falls in; skipped periods are dropped
  // frames.
  bool AddVideo(std::span<const std::uint8_t> data, std::int64_t pts) {
    if (!writer && !Start(data.data(), data.size())) return false;
    std::int64_t index = next;
    if (pts != AV_NOPTS_VALUE) {
      if (firstPts == AV_NOPTS_VALUE) firstPts = pts;
      std::int64_t since = 0;
      if (__builtin_sub_overflow(pts, firstPts, &since)) {
        return Fail(in + ": video packet " + std::to_string(next) + " has a time stamp out of range: its time stamps are broken");
      }
      index = av_rescale_q_rnd(since, video->time_base, av_inv_q(rate),
                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    }
    // Broken time stamps, not a capture's dropped frames: a gap this long would make millions of
    // table entries (and the memory for them) out of a file of a few bytes.
    if (index > next && static_cast<double>(index - next) > kMaxGapSeconds * fps) {
      return Fail(in + ": video packet " + std::to_string(next) + " has a time stamp " +
                  std::to_string(static_cast<long long>(static_cast<double>(index - next) / fps)) +
                  " s after the one before it (more than " + std::to_string(kMaxGapSeconds / 60) +
                  " minutes of dropped frames): its time stamps are broken");
    }
    for (; next < index; ++next, ++s.dropped) {
      if (!writer->AddDroppedFrame(error)) return Fail(error);
    }
    if (fields) {
      const std::size_t a = JpegPictureEnd(data.data(), data.size());
      if (!a || a >= data.size() || JpegPictureEnd(data.data() + a, data.size() - a) != data.size() - a) {
        return Fail(in + ": video packet " + std::to_string(next) + " is no pair of JPEG fields");
      }
      ok = writer->AddVideoFields(data.first(a), data.subspan(a), error);
    } else {
      ok = writer->AddVideoFrame(data, error);
    }
    ++next;
    return true;
  }

  void Note(const std::string& what) { s.note += (s.note.empty() ? "" : "; ") + what; }

  std::size_t SampleBytes() const {
    return audio->codecpar->ch_layout.nb_channels * static_cast<std::size_t>(bits / 8);
  }

  // The audio keeps its place against the pictures: sample 0 of a capture plays with its first
  // frame, so audio that starts later gets silence in front, and audio that starts earlier loses
  // the samples before the first picture.
  bool PlaceAudio(std::int64_t pts) {
    placed = true;
    if (pts == AV_NOPTS_VALUE || firstPts == AV_NOPTS_VALUE) return true;
    const int sampleRate = audio->codecpar->sample_rate;
    const AVRational perSample{1, sampleRate};
    const auto round = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const std::int64_t lead = av_rescale_q_rnd(pts, audio->time_base, perSample, round) -
                              av_rescale_q_rnd(firstPts, video->time_base, perSample, round);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::fabs(static_cast<double>(lead) / sampleRate));
    if (lead > 0 && static_cast<double>(lead) > kMaxGapSeconds * sampleRate) {
      return Fail(in + ": its audio starts " + seconds + " s after the video (more than " +
                  std::to_string(kMaxGapSeconds / 60) + " minutes of silence): its time stamps are broken");
    }
    if (lead > 0) {
      if (!AddSilence(static_cast<std::uint64_t>(lead))) return false;
      Note(std::string("its audio starts ") + seconds + " s after the video: " + std::to_string(lead) +
           " samples of silence stand in front of it");
    } else if (lead < 0) {
      trim = static_cast<std::uint64_t>(-lead);
      Note(std::string("its audio starts ") + seconds + " s before the video: its first " + std::to_string(-lead) +
           " samples, before the first picture, are left out");
    }
    return true;
  }

  // Silence in audio frames of one frame period each, as a capture writes them.
  bool AddSilence(std::uint64_t samples) {
    const std::size_t align = SampleBytes();
    const auto period = static_cast<std::uint64_t>(std::max(1.0, std::floor(audio->codecpar->sample_rate / fps)));
    const qzvwriter::Bytes zeros(static_cast<std::size_t>(period * align), bits == 8 ? 0x80 : 0);
    for (std::uint64_t left = samples; left > 0;) {
      const std::uint64_t n = std::min(left, period);
      ++s.audioFrames;
      s.samples += n;
      if (!writer->AddAudioFrame(std::span(zeros).first(static_cast<std::size_t>(n * align)),
                                   static_cast<std::uint32_t>(n), error)) {
        return Fail(error);
      }
      left -= n;
    }
    return true;
  }

  bool AddAudio(std::span<const std::uint8_t> data, std::int64_t pts) {
    const std::size_t align = SampleBytes();
    if (data.size() % align != 0) {
      return Fail(in + ": an audio packet of " + std::to_string(data.size()) + " bytes holds no whole samples");
    }
    if (!placed && !PlaceAudio(pts)) return false;
    auto count = static_cast<std::uint64_t>(data.size() / align);
    if (trim > 0) {
      const std::uint64_t skip = std::min(trim, count);
      trim -= skip;
      count -= skip;
      data = data.subspan(static_cast<std::size_t>(skip * align));
      if (count == 0) return true;
    }
    ++s.audioFrames;
    s.samples += count;
    return writer->AddAudioFrame(data, static_cast<std::uint32_t>(count), error);
  }

  void Summarize() {
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.fields = fields;
    s.frames = next;
    if (audio) {
      s.sampleRate = static_cast<std::uint32_t>(audio->codecpar->sample_rate);
      s.channels = static_cast<std::uint16_t>(audio->codecpar->ch_layout.nb_channels);
      s.bits = static_cast<std::uint16_t>(bits);
    }
  }

  struct EarlyAudio {
    qzvwriter::Bytes data;
    std::int64_t pts;
  };

  const std::string& in;
  const std::string& out;
  MakeFromSummary& s;
  std::string& error;
  std::unique_ptr<AVFormatContext, InputCloser> input;
  std::unique_ptr<AVPacket, PacketFree> packet;
  qzvtool::UnfinishedFile unfinished;  // also removed while an exception passes
  std::unique_ptr<qzvwriter::QzvWriter> writer;
  std::vector<EarlyAudio> early;  // audio packets ahead of the first picture
  int vi = -1, ai = -1;
  const AVStream* video = nullptr;
  const AVStream* audio = nullptr;
  AVRational rate{0, 1};
  AVRational sar{0, 1};
  AVFieldOrder order = AV_FIELD_UNKNOWN;
  double fps = 0;
  int width = 0, height = 0, bits = 0;
  bool fields = false;
  std::int64_t next = 0;  // the table index the next frame takes
  std::int64_t firstPts = AV_NOPTS_VALUE;
  bool placed = false;
  std::uint64_t trim = 0;  // samples still to leave out
  bool ok = true;
};

}  // namespace

bool MakeFrom(const std::string& in, const std::string& out, const std::function<bool()>& interrupted, MakeFromSummary& s,
              std::string& error) {
  s = MakeFromSummary{};
  av_log_set_level(AV_LOG_ERROR);
  MakeFromJob job(in, out, s, error);
  return job.Open() && job.Copy(interrupted);
}

#endif

}  // namespace qzvremux
