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
class MakeFromJob {
 public:
  MakeFromJob(const std::string& in, const std::string& out, MakeFromSummary& s, std::string& error)
      : m_in(in), m_out(out), m_s(s), m_error(error), m_unfinished(out) {}

  // The input, its MJPEG video and the PCM audio, if any.
  bool Open() {
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, m_in.c_str(), nullptr, nullptr);
    if (rc < 0) return Fail(m_in + ": cannot be read as a media file: " + AvText(rc));
    m_input.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return Fail(m_in + ": its streams cannot be read: " + AvText(rc));
    if (!OpenVideo()) return false;
    OpenAudio();
    m_packet.reset(av_packet_alloc());
    if (!m_packet) return Fail("out of memory");
    m_sar = av_guess_sample_aspect_ratio(raw, const_cast<AVStream*>(m_video), nullptr);
    m_order = m_video->codecpar->field_order;
    return true;
  }

  // Every packet, then the writer finished; the output is kept only when all of it went well.
  bool Copy(const std::function<bool()>& interrupted) {
    while (m_ok) {
      if (interrupted && interrupted()) {
        m_error.clear();
        m_ok = false;
        break;
      }
      const int rc = av_read_frame(m_input.get(), m_packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        Fail(m_in + ": read failed: " + AvText(rc));
        break;
      }
      if (!CopyPacket()) break;
      av_packet_unref(m_packet.get());
    }
    if (m_ok && !m_writer) Fail(m_in + ": its video stream holds no picture");
    if (m_ok && !m_writer->Finish(m_error)) m_ok = false;
    m_writer.reset();
    if (!m_ok) return false;
    m_unfinished.Keep();
    Summarize();
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    m_error = what;
    m_ok = false;
    return false;
  }

  bool OpenVideo() {
    AVFormatContext* raw = m_input.get();
    m_vi = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_vi < 0) return Fail(m_in + ": it holds no video stream");
    m_video = raw->streams[m_vi];
    if (m_video->codecpar->codec_id != AV_CODEC_ID_MJPEG) {
      return Fail(m_in + ": its video is " + avcodec_get_name(m_video->codecpar->codec_id) +
                  ", not MJPEG (make --from copies JPEG pictures, it does not re-encode)");
    }
    m_rate = m_video->avg_frame_rate.num > 0 && m_video->avg_frame_rate.den > 0 ? m_video->avg_frame_rate
                                                                                : m_video->r_frame_rate;
    if (m_rate.num <= 0 || m_rate.den <= 0) return Fail(m_in + ": its video has no frame rate");
    m_fps = av_q2d(m_rate);
    m_width = m_video->codecpar->width;
    m_height = m_video->codecpar->height;
    if (m_width <= 0 || m_height <= 0 || !(m_fps > 0.001 && m_fps <= 1000.0)) {
      return Fail(m_in + ": its video has no usable size or frame rate");
    }
    return true;
  }

  // Audio other than integer little-endian PCM is left out, with a note.
  void OpenAudio() {
    AVFormatContext* raw = m_input.get();
    m_ai = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, m_vi, nullptr, 0);
    m_audio = m_ai >= 0 ? raw->streams[m_ai] : nullptr;
    if (!m_audio) return;
    m_bits = PcmBits(m_audio->codecpar->codec_id);
    const int channels = m_audio->codecpar->ch_layout.nb_channels;
    if (!m_bits || channels <= 0 || channels > 65535 / (m_bits / 8) || m_audio->codecpar->sample_rate <= 0) {
      m_s.note = std::string("its audio (") + avcodec_get_name(m_audio->codecpar->codec_id) +
                 ") is not integer little-endian PCM and is left out";
      m_audio = nullptr;
      m_ai = -1;
    }
  }

  // One packet of either stream; audio ahead of the first picture waits for the writer.
  bool CopyPacket() {
    const std::span<const std::uint8_t> data(m_packet->data, static_cast<std::size_t>(m_packet->size));
    if (m_packet->stream_index == m_vi && !data.empty()) {
      if (!AddVideo(data, m_packet->pts)) return false;
    } else if (m_packet->stream_index == m_ai && !data.empty()) {
      if (!m_writer) {
        m_early.push_back({qzvwriter::Bytes(data.begin(), data.end()), m_packet->pts});  // written behind the first picture
      } else {
        m_ok = AddAudio(data, m_packet->pts);
      }
    }
    for (std::size_t i = 0; m_ok && m_writer && i < m_early.size(); ++i) m_ok = AddAudio(m_early[i].data, m_early[i].pts);
    if (m_writer) m_early.clear();
    return true;
  }

  // The first picture decides the writer's options: its chroma, whether packets hold two fields.
  bool Start(const std::uint8_t* d, std::size_t n) {
    int h = 0;
    qzvjpeg::Sampling sampling;
    const std::size_t end = JpegPictureEnd(d, n, &h, &sampling);
    if (!end) return Fail(m_in + ": its first video packet is not a JPEG picture");
    // The colour code the decoder delivers the pictures in, by the ratio of the sampling factors.
    const std::string chroma = qzvjpeg::ChromaName(sampling);
    if (chroma != "4:2:0" && chroma != "4:2:2" && chroma != "4:4:4") {
      return Fail(m_in + ": its pictures are sampled " + qzvjpeg::ChromaText(sampling) +
                  "; a capture holds 4:2:0, 4:2:2 or 4:4:4 pictures (YV12, YV16 or YV24)");
    }
    m_fields = end < n && JpegPictureEnd(d + end, n - end) == n - end && h > 0 && 2 * h >= m_height - 1 &&
               h < m_height * 3 / 4;
    qzvwriter::Options o;
    o.width = m_width;
    o.height = m_height;
    o.frameRate = m_fps;
    if (m_sar.num > 0 && m_sar.den > 0) o.aspectRatio = av_q2d(m_sar) * m_width / m_height;
    if (m_fields) {
      o.fieldFlag = m_order == AV_FIELD_BB || m_order == AV_FIELD_BT ? qzvwriter::kFlagFieldsSecond : qzvwriter::kFlagFieldsFirst;
    }
    o.colorFormat = chroma == "4:2:0" ? qzvwriter::kColorYV12 : chroma == "4:2:2" ? 0x36315659u : 0x34325659u;
    m_s.chroma = chroma == "4:2:0" ? "4:2:0" : chroma == "4:2:2" ? "4:2:2" : "4:4:4";
    if (m_audio) {
      o.audio = qzvwriter::AudioFormat{static_cast<std::uint32_t>(m_audio->codecpar->sample_rate),
                                       static_cast<std::uint16_t>(m_audio->codecpar->ch_layout.nb_channels),
                                       static_cast<std::uint16_t>(m_bits)};
    }
    m_unfinished.ArmIfNew();
    m_writer = qzvwriter::QzvWriter::Create(m_out, o, m_error);
    if (!m_writer) m_ok = false;
    if (m_writer) m_unfinished.Arm();
    return m_ok;
  }

  // A video packet at the frame period its time stamp falls in; skipped periods are dropped
  // frames.
  bool AddVideo(std::span<const std::uint8_t> data, std::int64_t pts) {
    if (!m_writer && !Start(data.data(), data.size())) return false;
    std::int64_t index = m_next;
    if (pts != AV_NOPTS_VALUE) {
      if (m_firstPts == AV_NOPTS_VALUE) m_firstPts = pts;
      index = av_rescale_q_rnd(pts - m_firstPts, m_video->time_base, av_inv_q(m_rate),
                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    }
    for (; m_next < index; ++m_next, ++m_s.dropped) {
      if (!m_writer->AddDroppedFrame(m_error)) Fail(m_error);
    }
    if (!m_ok) return false;
    if (m_fields) {
      const std::size_t a = JpegPictureEnd(data.data(), data.size());
      if (!a || a >= data.size() || JpegPictureEnd(data.data() + a, data.size() - a) != data.size() - a) {
        return Fail(m_in + ": video packet " + std::to_string(m_next) + " is no pair of JPEG fields");
      }
      m_ok = m_writer->AddVideoFields(data.first(a), data.subspan(a), m_error);
    } else {
      m_ok = m_writer->AddVideoFrame(data, m_error);
    }
    ++m_next;
    return true;
  }

  void Note(const std::string& what) { m_s.note += (m_s.note.empty() ? "" : "; ") + what; }

  std::size_t SampleBytes() const {
    return m_audio->codecpar->ch_layout.nb_channels * static_cast<std::size_t>(m_bits / 8);
  }

  // The audio keeps its place against the pictures: sample 0 of a capture plays with its first
  // frame, so audio that starts later gets silence in front, and audio that starts earlier loses
  // the samples before the first picture.
  bool PlaceAudio(std::int64_t pts) {
    m_placed = true;
    if (pts == AV_NOPTS_VALUE || m_firstPts == AV_NOPTS_VALUE) return true;
    const int sampleRate = m_audio->codecpar->sample_rate;
    const AVRational perSample{1, sampleRate};
    const auto round = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const std::int64_t lead = av_rescale_q_rnd(pts, m_audio->time_base, perSample, round) -
                              av_rescale_q_rnd(m_firstPts, m_video->time_base, perSample, round);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::fabs(static_cast<double>(lead) / sampleRate));
    if (lead > 0) {
      if (!AddSilence(static_cast<std::uint64_t>(lead))) return false;
      Note(std::string("its audio starts ") + seconds + " s after the video: " + std::to_string(lead) +
           " samples of silence stand in front of it");
    } else if (lead < 0) {
      m_trim = static_cast<std::uint64_t>(-lead);
      Note(std::string("its audio starts ") + seconds + " s before the video: its first " + std::to_string(-lead) +
           " samples, before the first picture, are left out");
    }
    return true;
  }

  // Silence in audio frames of one frame period each, as a capture writes them.
  bool AddSilence(std::uint64_t samples) {
    const std::size_t align = SampleBytes();
    const auto period = static_cast<std::uint64_t>(std::max(1.0, std::floor(m_audio->codecpar->sample_rate / m_fps)));
    const qzvwriter::Bytes zeros(static_cast<std::size_t>(period * align), m_bits == 8 ? 0x80 : 0);
    for (std::uint64_t left = samples; left > 0;) {
      const std::uint64_t n = std::min(left, period);
      ++m_s.audioFrames;
      m_s.samples += n;
      if (!m_writer->AddAudioFrame(std::span(zeros).first(static_cast<std::size_t>(n * align)),
                                   static_cast<std::uint32_t>(n), m_error)) {
        return Fail(m_error);
      }
      left -= n;
    }
    return true;
  }

  bool AddAudio(std::span<const std::uint8_t> data, std::int64_t pts) {
    const std::size_t align = SampleBytes();
    if (data.size() % align != 0) {
      return Fail(m_in + ": an audio packet of " + std::to_string(data.size()) + " bytes holds no whole samples");
    }
    if (!m_placed && !PlaceAudio(pts)) return false;
    auto count = static_cast<std::uint64_t>(data.size() / align);
    if (m_trim > 0) {
      const std::uint64_t skip = std::min(m_trim, count);
      m_trim -= skip;
      count -= skip;
      data = data.subspan(static_cast<std::size_t>(skip * align));
      if (count == 0) return true;
    }
    ++m_s.audioFrames;
    m_s.samples += count;
    return m_writer->AddAudioFrame(data, static_cast<std::uint32_t>(count), m_error);
  }

  void Summarize() {
    m_s.width = m_width;
    m_s.height = m_height;
    m_s.fps = m_fps;
    m_s.fields = m_fields;
    m_s.frames = m_next;
    if (m_audio) {
      m_s.sampleRate = static_cast<std::uint32_t>(m_audio->codecpar->sample_rate);
      m_s.channels = static_cast<std::uint16_t>(m_audio->codecpar->ch_layout.nb_channels);
      m_s.bits = static_cast<std::uint16_t>(m_bits);
    }
  }

  struct EarlyAudio {
    qzvwriter::Bytes data;
    std::int64_t pts;
  };

  const std::string& m_in;
  const std::string& m_out;
  MakeFromSummary& m_s;
  std::string& m_error;
  std::unique_ptr<AVFormatContext, InputCloser> m_input;
  std::unique_ptr<AVPacket, PacketFree> m_packet;
  qzvtool::UnfinishedFile m_unfinished;  // also removed while an exception passes
  std::unique_ptr<qzvwriter::QzvWriter> m_writer;
  std::vector<EarlyAudio> m_early;  // audio packets ahead of the first picture
  int m_vi = -1, m_ai = -1;
  const AVStream* m_video = nullptr;
  const AVStream* m_audio = nullptr;
  AVRational m_rate{0, 1};
  AVRational m_sar{0, 1};
  AVFieldOrder m_order = AV_FIELD_UNKNOWN;
  double m_fps = 0;
  int m_width = 0, m_height = 0, m_bits = 0;
  bool m_fields = false;
  std::int64_t m_next = 0;  // the table index the next frame takes
  std::int64_t m_firstPts = AV_NOPTS_VALUE;
  bool m_placed = false;
  std::uint64_t m_trim = 0;  // samples still to leave out
  bool m_ok = true;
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
