/*
 * Turns the frames a scan found in a capture into packets of a Matroska, AVI or QuickTime file,
 * copying the coded pictures and PCM samples without decoding them. MakePlan gives each whole
 * video frame its frame number, CutPlan can then narrow the plan to a range, and Remux carries it
 * out through Muxing: streams, header, one packet per step, trailer. The steps point into the
 * ScanResult, so that must outlive the plan. Without libavformat the planning still works, while
 * Remux only reports an error.
 */
#include "remux.h"

#include "unfinished_file.h"

#include <algorithm>
#include <optional>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>

#if QZV_TOOL_HAS_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}
#endif

namespace qzvremux {

namespace {

// Little-endian: the bytes 10 27 00 00 (hex) give 10000. The caller must have checked that four
// bytes are there. Each byte is widened before its shift so that the top one cannot land in an
// int's sign bit.
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char holds for non-ASCII bytes,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Picks the container from the name's ending in any letter case; "-" is standard output and gets
// Matroska. On false, c is left as it was.
bool ContainerFor(const std::string& out, Container& c) {
  if (out == "-") {
    c = Container::Mkv;
    return true;
  }
  const std::string name = Lower(out);
  const auto ends = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    // The strict comparison turns down a name that is nothing but ".mkv", and keeps the
    // subtraction from wrapping on names shorter than the ending.
    return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".mkv")) {
    c = Container::Mkv;
  } else if (ends(".avi")) {
    c = Container::Avi;
  } else if (ends(".mov")) {
    c = Container::Mov;
  } else {
    return false;
  }
  return true;
}

const char* ContainerName(Container c) {
  switch (c) {
    case Container::Mkv: return "Matroska";
    case Container::Avi: return "AVI";
    case Container::Mov: return "QuickTime";
  }
  return "?";
}

// Builds the steps in scan order. With a usable stored table, a video frame's index is its entry's
// place in the table, so dropped entries leave gaps in time; otherwise whole video frames are
// numbered from 0 without gaps. Planning fails when an entry that is not dropped finds no whole
// video frame.
bool MakePlan(const qzvsalvage::ScanResult& scan, bool storedTable, Plan& plan, std::string& error) {
  plan = Plan{};
  const bool useTable = storedTable && scan.table && !scan.table->empty();
  std::unordered_map<std::uint64_t, std::int64_t> indexAt;  // chunk position -> table index
  if (useTable) {
    const std::vector<qzvsalvage::TableEntry>& t = *scan.table;
    plan.frames = static_cast<std::int64_t>(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Entries (pos 100, size 50), (100, 50), (200, 60) give frames 3 and dropped 1: the frames
      // at 100 and 200 get the indices 0 and 2, and the picture at 100 stands for two frame times.
      const bool dropped = t[i].size == 0 || (i > 0 && t[i].pos == t[i - 1].pos && t[i].size == t[i - 1].size);
      // Entry 0 is not skipped even with size 0: it goes into the map and has to match a whole
      // video frame like the others.
      if (dropped && i > 0) {
        ++plan.dropped;
        continue;
      }
      // Only a direct repeat with the same size counts as dropped. A position that returns later,
      // or with another size, would give one chunk two indices, so it is an error.
      if (!indexAt.emplace(t[i].pos, static_cast<std::int64_t>(i)).second) {
        error = "frame table entry " + std::to_string(i) + " names the frame at " + std::to_string(t[i].pos) +
                " a second time";
        return false;
      }
    }
  }
  std::int64_t next = 0;
  for (const qzvsalvage::Frame& f : scan.frames) {
    // A torn frame gets no step. If the table names it, its entry stays in indexAt and the check
    // after the loop fails the plan.
    if (f.partial) continue;
    if (!f.video) {
      // The index of an audio step is unused; AudioPacket takes the time from the sample position
      // in the payload.
      plan.steps.push_back(Step{&f, 0});
      ++plan.audioPackets;
      continue;
    }
    if (!useTable) {
      plan.steps.push_back(Step{&f, next++});
      ++plan.videoPackets;
      continue;
    }
    const auto it = indexAt.find(f.pos);
    if (it == indexAt.end()) continue;  // a chunk the table does not name is no frame of the capture
    plan.steps.push_back(Step{&f, it->second});
    // Matched entries are erased, so what is left after the loop is exactly the entries without a
    // whole video frame.
    indexAt.erase(it);
    ++plan.videoPackets;
  }
  if (!useTable) plan.frames = next;
  if (!indexAt.empty()) {
    // The map has no defined order, so the lowest table index is looked up to make the message
    // name the first bad entry.
    const auto first = std::min_element(indexAt.begin(), indexAt.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    error = "frame table entry " + std::to_string(first->second) + " names no whole video frame (at " +
            std::to_string(first->first) + ")";
    return false;
  }
  if (plan.videoPackets == 0) {
    error = "no whole video frame";
    return false;
  }
  return true;
}

// Keeps video frames first up to but not including end, and audio that overlaps firstSample up to
// but not including endSample, counted from the capture's first audio sample. Steps keep their old
// indices; VideoPacket subtracts firstFrame later. The plan must be uncut, since the base is taken
// from the first audio step still in it.
void CutPlan(Plan& plan, std::int64_t first, std::int64_t end, std::uint64_t firstSample, std::uint64_t endSample) {
  std::optional<std::uint64_t> base;  // the first audio frame's first sample
  for (const Step& s : plan.steps) {
    if (!s.frame->video) {
      base = s.frame->start;
      break;
    }
  }
  std::vector<Step> kept;
  plan.videoPackets = plan.audioPackets = 0;
  for (const Step& s : plan.steps) {
    if (s.frame->video) {
      if (s.index < first || s.index >= end) continue;
      ++plan.videoPackets;
    } else {
      // base is set whenever this branch runs, as the loop above searched the same steps. The min
      // keeps a frame that starts before the base at 0 instead of wrapping.
      const std::uint64_t from = s.frame->start - std::min(s.frame->start, *base);
      // With base 1000, a frame at 2600 of 800 samples covers 1600 to 2400. A part starting at
      // 2000 keeps it, one starting at 2400 does not. A frame that straddles an edge stays whole
      // here and is trimmed in AudioPacket.
      if (from >= endSample || from + s.frame->samples <= firstSample) continue;
      ++plan.audioPackets;
    }
    kept.push_back(s);
  }
  plan.steps = std::move(kept);
  plan.frames = end - first;
  // Whatever number in the range has no video step counts as dropped: frames 100 to 150 with 47
  // steps give 3.
  plan.dropped = plan.frames - plan.videoPackets;
  plan.cut = true;
  plan.firstFrame = first;
  plan.firstSample = firstSample;
  plan.endSample = endSample;
  plan.audioBase = base.value_or(0);
}

#if !QZV_TOOL_HAS_LIBAV

bool Available() { return false; }

std::string LibraryVersions() { return ""; }

bool Remux(const std::string&, const qzvsalvage::ScanResult&, const Plan&, const StreamFacts&, const std::string&, Container,
           const Progress&, Result&, std::string& error) {
  error = "this build of qzv was not built with libavformat";
  return false;
}

#else

bool Available() { return true; }

namespace {
std::string VersionText(unsigned v) {
  return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
         std::to_string(AV_VERSION_MICRO(v));
}
// FFmpeg's libraries are DLLs a user may replace: the one loaded may not be the one built against.
std::string OneLibrary(const char* name, unsigned built, unsigned loaded) {
  std::string out = std::string(name) + " " + VersionText(built);
  if (loaded != built) out += " (loaded " + VersionText(loaded) + ")";
  return out;
}
}  // namespace

std::string LibraryVersions() {
  return OneLibrary("libavformat", LIBAVFORMAT_VERSION_INT, avformat_version()) + ", " +
         OneLibrary("libavcodec", LIBAVCODEC_VERSION_INT, avcodec_version()) + ", " +
         OneLibrary("libavutil", LIBAVUTIL_VERSION_INT, avutil_version());
}

namespace {

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror fills in a generic text even for a code it does not know, so its result needs no
  // check.
  av_strerror(code, text, sizeof text);
  return text;
}

// 8-bit PCM is unsigned, the wider widths signed little-endian. Any other width gives NONE, which
// AddAudioStream turns into an error.
AVCodecID PcmCodec(std::uint16_t bits) {
  switch (bits) {
    case 8: return AV_CODEC_ID_PCM_U8;
    case 16: return AV_CODEC_ID_PCM_S16LE;
    case 24: return AV_CODEC_ID_PCM_S24LE;
    case 32: return AV_CODEC_ID_PCM_S32LE;
  }
  return AV_CODEC_ID_NONE;
}

// The muxer, its output and its packet, released in the right order; Close reports the first
// failure of the trailer and of closing the output.
class Output {
 public:
  ~Output() {
    av_packet_free(&m_packet);
    if (m_context) {
      // The I/O handle hangs on the context, so it is closed before the context is freed. After a
      // successful Finish it is already null and is not closed twice.
      if (m_context->pb && !(m_context->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_context->pb);
      avformat_free_context(m_context);
    }
  }
  AVFormatContext* m_context = nullptr;
  AVPacket* m_packet = nullptr;
  bool m_headerWritten = false;
};

// One remux into the muxer: the streams, the header, each step of the plan as one packet, the
// trailer. The output file is the caller's UnfinishedFile; created says whether this made it.
struct Muxing {
  // The reference members refer to Remux's arguments and locals, so a Muxing must not outlive that
  // call.
  const std::string& capture;
  std::ifstream& in;
  const qzvsalvage::ScanResult& scan;
  const Plan& plan;
  const StreamFacts& facts;
  Container container;
  const Progress& progress;
  Result& result;
  std::string& error;
  const char* muxer;
  const std::string& target;  // what libavformat opens
  const std::string& name;    // what messages call it
  bool toStdout;
  qzvtool::UnfinishedFile& unfinished;
  bool created = false;
  Output o{};
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  // The length of one frame and of one sample in seconds: the units in which steps are counted
  // before they are rescaled to a stream's time base.
  AVRational frameBase{1, 1};
  AVRational sampleBase{1, 1};
  std::uint16_t blockAlign = 0;
  std::optional<std::uint64_t> firstSample{};
  qzvwriter::Bytes payload{};

  bool Run() { return AddStreams() && Open() && CopySteps() && Finish(); }

  bool Fail(const std::string& what) {
    error = name + ": " + what;
    return false;
  }

  bool AddStreams() {
    const int rc = avformat_alloc_output_context2(&o.m_context, nullptr, muxer, target.c_str());
    if (rc < 0 || !o.m_context) return Fail("no " + std::string(muxer) + " muxer: " + AvError(rc));
    o.m_packet = av_packet_alloc();
    video = avformat_new_stream(o.m_context, nullptr);
    if (!o.m_packet || !video) return Fail("out of memory");
    AVCodecParameters* vp = video->codecpar;
    vp->codec_type = AVMEDIA_TYPE_VIDEO;
    vp->codec_id = AV_CODEC_ID_MJPEG;
    vp->width = facts.width;
    vp->height = facts.height;
    vp->color_range = AVCOL_RANGE_JPEG;
    vp->field_order = facts.fieldOrder == 1 ? AV_FIELD_TT : facts.fieldOrder == 2 ? AV_FIELD_BB : AV_FIELD_PROGRESSIVE;
    // The ratio goes to both the stream and its codec parameters because libavformat refuses a
    // header when the two disagree.
    if (facts.sarNum > 0 && facts.sarDen > 0) {
      vp->sample_aspect_ratio = AVRational{static_cast<int>(facts.sarNum), static_cast<int>(facts.sarDen)};
      video->sample_aspect_ratio = vp->sample_aspect_ratio;
    }
    const AVRational rate{static_cast<int>(facts.rateNum), static_cast<int>(facts.rateDen)};
    // A rate of 30000/1001 gives a frame length of 1001/30000 s.
    frameBase = av_inv_q(rate);
    // Only a request: the muxer may put another time base here when the header is written, which
    // is why packets are rescaled from frameBase.
    video->time_base = frameBase;
    video->avg_frame_rate = rate;
    video->r_frame_rate = rate;
    // Without an audio format or audio packets no audio stream is made; audio stays null and
    // CopySteps passes over audio steps.
    return !facts.audio || plan.audioPackets <= 0 || AddAudioStream(*facts.audio);
  }

  bool AddAudioStream(const qzvwriter::AudioFormat& a) {
    const AVCodecID codec = PcmCodec(a.bitsPerSample);
    if (codec == AV_CODEC_ID_NONE) return Fail("no PCM codec for " + std::to_string(a.bitsPerSample) + "-bit samples");
    audio = avformat_new_stream(o.m_context, nullptr);
    if (!audio) return Fail("out of memory");
    AVCodecParameters* ap = audio->codecpar;
    ap->codec_type = AVMEDIA_TYPE_AUDIO;
    ap->codec_id = codec;
    ap->sample_rate = static_cast<int>(a.sampleRate);
    av_channel_layout_default(&ap->ch_layout, a.channels);
    ap->bits_per_coded_sample = a.bitsPerSample;
    ap->block_align = a.BlockAlign();
    ap->bit_rate = static_cast<std::int64_t>(a.sampleRate) * a.BlockAlign() * 8;
    sampleBase = AVRational{1, static_cast<int>(a.sampleRate)};
    audio->time_base = sampleBase;
    blockAlign = a.BlockAlign();
    return true;
  }

  // The output opened (from here on it is removed on failure) and the header written.
  bool Open() {
    if (!(o.m_context->oformat->flags & AVFMT_NOFILE)) {
      const int rc = avio_open(&o.m_context->pb, target.c_str(), AVIO_FLAG_WRITE);
      if (rc < 0) return Fail("cannot create it: " + AvError(rc));
      // Set only once the open has succeeded, and not for standard output, so that Remux can tell
      // whether there is a file of its own to remove.
      created = !toStdout;
      unfinished.Arm();
    }
    AVDictionary* options = nullptr;
    // Matroska's optional CRC-32 elements would cost as much time again as copying the bytes.
    if (container == Container::Mkv && av_dict_set(&options, "write_crc32", "0", 0) < 0) return Fail("out of memory");
    const int rc = avformat_write_header(o.m_context, &options);
    // The header call leaves the options it did not use in the dictionary, so it is freed before
    // the result is looked at, on success and failure alike.
    av_dict_free(&options);
    if (rc < 0) return Fail("the " + std::string(muxer) + " muxer refused the streams: " + AvError(rc));
    o.m_headerWritten = true;
    return true;
  }

  bool CopySteps() {
    const std::int64_t total = static_cast<std::int64_t>(plan.steps.size());
    std::int64_t done = 0;
    for (const Step& s : plan.steps) {
      // An interruption returns false without an error text; result.interrupted is what tells it
      // from a failure.
      if (progress.interrupted && progress.interrupted()) {
        result.interrupted = true;
        return false;
      }
      if (!s.frame->video && !audio) continue;
      if (!qzvsalvage::ReadPayload(in, capture, scan, *s.frame, payload, error)) return false;
      bool none = false;  // nothing of the frame lies in the part
      if (!(s.frame->video ? VideoPacket(s) : AudioPacket(none))) return false;
      if (none) continue;
      // The muxer may hold packets back to order the two streams by time, so a write error can
      // surface at a later step or in the trailer.
      const int rc = av_interleaved_write_frame(o.m_context, o.m_packet);  // takes the packet's data
      if (rc < 0) return Fail("write failed: " + AvError(rc));
      // Counts written packets only; skipped steps do not advance it, so it can end below total.
      ++done;
      if (progress.update) progress.update(done, total);
    }
    return true;
  }

  // The frame's picture, or its two fields one after the other, as a key packet at its index.
  bool VideoPacket(const Step& s) {
    const std::uint8_t* data = payload.data();
    std::size_t size = payload.size();
    qzvwriter::Bytes joined;
    if (facts.fieldOrder != 0) {
      // "FLDA", size, field A, "FLDB", size, field B: the two pictures one after the other.
      const std::uint64_t a = size >= 16 ? U32(data + 4) : 0;
      // The size tests come first so that the later reads stay inside the payload. In 5016 bytes
      // with a field A of 3000, "FLDB" must be at 3008, the size at 3012 must be 2000, and field B
      // starts at 3016; the joined picture has 5000 bytes.
      if (size < 16 || std::memcmp(data, "FLDA", 4) != 0 || a > size - 16 || std::memcmp(data + 8 + a, "FLDB", 4) != 0 ||
          U32(data + 12 + a) != size - 16 - a) {
        error = capture + ": the frame at " + std::to_string(s.frame->pos) + " is no pair of fields";
        return false;
      }
      joined.reserve(size - 16);
      joined.insert(joined.end(), data + 8, data + 8 + a);
      joined.insert(joined.end(), data + 16 + a, data + size);
      data = joined.data();
      size = joined.size();
    }
    // av_new_packet takes an int and adds padding to it, so both together must fit.
    if (size > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return Fail("a picture too large for a packet");
    AVPacket* p = o.m_packet;
    if (av_new_packet(p, static_cast<int>(size)) < 0) return Fail("out of memory");
    std::memcpy(p->data, data, size);
    p->stream_index = video->index;
    // A cut starts at time 0 again, and gaps in the indices stay gaps in time. Index 103 in a cut
    // from 100 is frame 3; at 25 frames per second and a time base of 1/1000 that is 120.
    p->pts = p->dts = av_rescale_q(s.index - plan.firstFrame, frameBase, video->time_base);
    p->duration = av_rescale_q(1, frameBase, video->time_base);
    // Each JPEG picture decodes on its own, so every packet is a point to seek to.
    p->flags |= AV_PKT_FLAG_KEY;
    ++result.videoPackets;
    return true;
  }

  // The frame's samples at their place after the first audio frame's first sample.
  bool AudioPacket(bool& none) {
    const std::uint8_t* data = payload.data();
    const std::size_t size = payload.size();
    if (size < 16 || size - 16 > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
      return Fail("an audio frame of a size no packet holds");
    }
    const std::uint64_t start = U32(data + 4) | static_cast<std::uint64_t>(U32(data + 8)) << 32;
    std::uint64_t samples = (size - 16) / blockAlign;
    // Uncut, the first audio packet sets the zero point. In a cut, the first packet may lie well
    // after the capture's audio start, so the base CutPlan found is used.
    if (!firstSample) firstSample = plan.cut ? plan.audioBase : start;
    std::uint64_t from = start - std::min(start, *firstSample);  // of this packet's first sample
    std::size_t skip = 0, bytes = size - 16;
    if (plan.cut) {
      // Only the samples of the part, at their place after its start.
      const std::uint64_t lo = std::max(from, plan.firstSample), hi = std::min(from + samples, plan.endSample);
      // No packet has been allocated yet; none tells CopySteps to go on without writing.
      if (hi <= lo) {
        none = true;
        return true;
      }
      // For a part from 2000 to 4000 and a frame covering 1600 to 2400 with 4-byte blocks, skip is
      // 1600 bytes, 400 samples are copied, and the packet starts at 0 in the output.
      skip = static_cast<std::size_t>((lo - from) * blockAlign);
      samples = hi - lo;
      bytes = static_cast<std::size_t>(samples * blockAlign);
      from = lo - plan.firstSample;
    }
    AVPacket* p = o.m_packet;
    if (av_new_packet(p, static_cast<int>(bytes)) < 0) return Fail("out of memory");
    std::memcpy(p->data, data + 16 + skip, bytes);
    p->stream_index = audio->index;
    const auto at = static_cast<std::int64_t>(from);
    p->pts = p->dts = av_rescale_q(at, sampleBase, audio->time_base);
    p->duration = av_rescale_q(static_cast<std::int64_t>(samples), sampleBase, audio->time_base);
    p->flags |= AV_PKT_FLAG_KEY;
    ++result.audioPackets;
    return true;
  }

  // The trailer, then the output flushed and closed: each failure is reported.
  bool Finish() {
    int rc = av_write_trailer(o.m_context);
    if (rc < 0) return Fail("cannot finish it: " + AvError(rc));
    if (o.m_context->pb) {
      avio_flush(o.m_context->pb);
      // avio_flush returns nothing; a failed write shows only in the handle's error field.
      if (o.m_context->pb->error < 0) return Fail("write failed: " + AvError(o.m_context->pb->error));
      const std::int64_t size = avio_size(o.m_context->pb);
      // An output that cannot tell its size, such as a pipe, gives a negative value and is
      // reported as 0 bytes.
      result.bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (!(o.m_context->oformat->flags & AVFMT_NOFILE)) {
        // avio_closep nulls the pointer even when closing fails, so the destructor does not touch
        // the handle again.
        rc = avio_closep(&o.m_context->pb);
        if (rc < 0) return Fail("cannot close it: " + AvError(rc));
      }
    }
    return true;
  }
};

}  // namespace

// Returns true only when the trailer was written and the output closed. On false the caller should
// look at result.interrupted first, as an interruption leaves error empty.
bool Remux(const std::string& capture, const qzvsalvage::ScanResult& scan, const Plan& plan, const StreamFacts& facts,
           const std::string& out, Container container, const Progress& progress, Result& result, std::string& error) {
  result = Result{};
  // This level holds for the whole process, not just for this remux.
  av_log_set_level(AV_LOG_ERROR);
  const bool toStdout = out == "-";
  if (toStdout && container != Container::Mkv) {
    error = "only Matroska can be written to standard output";
    return false;
  }
  // Checked before any output is opened; frameBase is the inverse of the rate, so a zero there
  // would leave no usable time unit.
  if (facts.width <= 0 || facts.height <= 0 || facts.rateNum <= 0 || facts.rateDen <= 0) {
    error = "the capture has no usable picture size or frame rate";
    return false;
  }
  std::ifstream in(capture, std::ios::binary);
  if (!in) {
    error = capture + ": cannot be read";
    return false;
  }
  const char* muxer = container == Container::Mkv ? "matroska" : container == Container::Avi ? "avi" : "mov";
  const std::string target = toStdout ? "pipe:1" : out;
  const std::string name = toStdout ? "standard output" : out;
  qzvtool::UnfinishedFile unfinished(toStdout ? "-" : out);  // also removed while an exception passes
  bool ok = false, created = false;
  {
    // The muxer is let go before the unfinished output is removed.
    Muxing m{capture, in, scan, plan, facts, container, progress, result, error, muxer, target, name, toStdout, unfinished};
    ok = m.Run();
    created = m.created;
  }
  // When nothing was created, a file that already stood at that path and could not be opened is
  // left alone.
  if (ok || !created) unfinished.Keep();
  if (result.interrupted) error.clear();
  return ok;
}

#endif

}  // namespace qzvremux
