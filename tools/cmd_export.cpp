// qzv export FILE --video OUT.y4m | --audio OUT.wav: the pictures as Y4M, frame by frame through
// GetVideoFrame, or the whole audio as a PCM WAV file through GetAudioBuffer.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd_common.h"
#include "commands.h"
#include "unfinished_file.h"
#include "video/DibGeometry.h"

namespace qzvtool {

namespace {

// True when the delivered frame is at least the stream's size and holds the rows and planes
// that PictureFromFrame reads; else false with a message.
bool DeliveredFrameFits(const BITMAPINFOHEADER* h, PixelFormat format, LONG width, LONG height, std::string& error) {
  const std::uint64_t rows = AbsDim(h->biHeight);
  if (h->biWidth < width || rows < static_cast<std::uint64_t>(height) || width <= 0 || height <= 0) {
    error = "the delivered frame (" + std::to_string(h->biWidth) + " x " + std::to_string(h->biHeight) +
            ") is smaller than the stream";
    return false;
  }
  // The frame must hold the rows and planes read below.
  std::uint64_t needed = 0;
  if (format == PixelFormat::YV12) {
    needed = static_cast<std::uint64_t>(h->biWidth) * rows + 2 * ChromaSamples(h->biWidth, 2) * ChromaSamples(h->biHeight, 2);
  } else if (format == PixelFormat::YV24) {
    needed = 3 * static_cast<std::uint64_t>(h->biWidth) * rows;
  } else if (format == PixelFormat::YUY2) {
    needed = static_cast<std::uint64_t>(CalcDibStride(h)) * rows;
    if (CalcDibStride(h) < 2 * static_cast<std::uint64_t>(width)) needed = ~std::uint64_t{0};
  } else {
    needed = static_cast<std::uint64_t>(CalcDibStride(h)) * rows;
    if (CalcDibStride(h) < 3 * static_cast<std::uint64_t>(width)) needed = ~std::uint64_t{0};
  }
  if (GetDibImageSize(h) < needed) {
    error = "the delivered frame holds fewer bytes than its header describes";
    return false;
  }
  return true;
}

// Copies the delivered picture into a planar image of the visible size; false with a message
// when the frame is not in the expected format or smaller than the stream.
bool PictureFromFrame(const BITMAPINFOHEADER* h, PixelFormat format, LONG width, LONG height, YuvImage& out,
                      std::string& error) {
  if (!DeliveredFrameFits(h, format, width, height, error)) return false;
  const std::uint64_t rows = AbsDim(h->biHeight);
  const BYTE* bits = GetDibBits(h);
  const std::size_t w = static_cast<std::size_t>(width), hh = static_cast<std::size_t>(height);
  // Every sample is written below: a picture of this shape is reused as it is.
  const auto shape = [&](Chroma chroma) {
    if (out.width != width || out.height != height || out.chroma != chroma || out.y.size() != w * hh) {
      out.Allocate(width, height, chroma);
    }
  };
  switch (format) {
    case PixelFormat::YV12: {
      if (h->biCompression != QZ_CODE_YV12) break;
      const std::size_t stride = static_cast<std::size_t>(h->biWidth);
      const std::size_t cStride = ChromaSamples(h->biWidth, 2), cRows = ChromaSamples(h->biHeight, 2);
      const BYTE* vPlane = bits + stride * rows;
      const BYTE* uPlane = vPlane + cStride * cRows;
      shape(Chroma::k420);
      const std::size_t cw = static_cast<std::size_t>(out.ChromaWidth()), ch = static_cast<std::size_t>(out.ChromaHeight());
      for (std::size_t y = 0; y < hh; ++y) std::memcpy(&out.y[y * w], bits + y * stride, w);
      for (std::size_t y = 0; y < ch; ++y) {
        std::memcpy(&out.u[y * cw], uPlane + y * cStride, cw);
        std::memcpy(&out.v[y * cw], vPlane + y * cStride, cw);
      }
      return true;
    }
    case PixelFormat::YV24: {
      // The decoder's own planes, Y, U, V, at full size: no colour conversion on the way.
      if (h->biCompression != QZ_CODE_YV24) break;
      const std::size_t stride = static_cast<std::size_t>(h->biWidth);
      const BYTE* uPlane = bits + stride * rows;
      const BYTE* vPlane = uPlane + stride * rows;
      out.Allocate(width, height, Chroma::k444);
      for (std::size_t y = 0; y < hh; ++y) {
        std::memcpy(&out.y[y * w], bits + y * stride, w);
        std::memcpy(&out.u[y * w], uPlane + y * stride, w);
        std::memcpy(&out.v[y * w], vPlane + y * stride, w);
      }
      return true;
    }
    case PixelFormat::YUY2: {
      if (h->biCompression != QZ_CODE_YUY2) break;
      const std::size_t stride = CalcDibStride(h);
      shape(Chroma::k422);
      const std::size_t cw = static_cast<std::size_t>(out.ChromaWidth());
      for (std::size_t y = 0; y < hh; ++y) {
        const BYTE* row = bits + y * stride;
        for (std::size_t x = 0; x < w; ++x) out.y[y * w + x] = row[2 * x];
        for (std::size_t x = 0; x < cw; ++x) {
          out.u[y * cw + x] = row[4 * x + 1];
          out.v[y * cw + x] = row[4 * x + 3];
        }
      }
      return true;
    }
    case PixelFormat::RGB24: {
      const bool rgb = (h->biCompression == QZ_CODE_RGB || h->biCompression == QZ_CODE_RGB24) && h->biBitCount == 24;
      if (!rgb) break;
      const std::int64_t step = CalcSignedStride(h);
      const BYTE* top = GetFirstDisplayRow(h, bits);
      shape(Chroma::k444);
      for (std::size_t y = 0; y < hh; ++y) {
        const BYTE* row = top + static_cast<std::int64_t>(y) * step;
        for (std::size_t x = 0; x < w; ++x) {
          RgbToYuv(row[3 * x + 2], row[3 * x + 1], row[3 * x], out.y[y * w + x], out.u[y * w + x], out.v[y * w + x]);
        }
      }
      return true;
    }
  }
  char code[5] = {};
  std::memcpy(code, &h->biCompression, 4);
  for (char& c : code) c = (c >= 32 && c < 127) || c == 0 ? c : '.';
  error = "the delivered frame has colour code 0x" + hostkit::HResultText(static_cast<HRESULT>(h->biCompression)).substr(2) +
          " (" + code + "), not the format asked for";
  return false;
}

// The Y4M header of the stream in the delivered format.
Y4mStream Y4mStreamOf(const StreamFacts& f, PixelFormat format) {
  Y4mStream stream;
  stream.width = f.width;
  stream.height = f.height;
  stream.fps = f.fps;
  stream.chroma = format == PixelFormat::YV12 ? Chroma::k420 : format == PixelFormat::YUY2 ? Chroma::k422 : Chroma::k444;
  // The plug-in weaves the two fields into one frame: field A on the even lines is the top field.
  stream.interlace = f.fieldOrder == 1 ? 't' : f.fieldOrder == 2 ? 'b' : 'p';
  // The exact sample aspect (64:45 for 720 x 576 at 16:9); square pixels when the aspect is unknown.
  if (!SampleAspect(f.aspect, f.width, f.height, stream.sarNum, stream.sarDen)) stream.sarNum = stream.sarDen = 1;
  return stream;
}

// A black picture of the stream's size in the delivered format's chroma.
YuvImage BlackPicture(const StreamFacts& f, PixelFormat format) {
  YuvImage p;
  p.Allocate(f.width, f.height,
             format == PixelFormat::YV12 ? Chroma::k420 : format == PixelFormat::YUY2 ? Chroma::k422 : Chroma::k444);
  std::uint8_t y = 0, u = 0, v = 0;
  RgbToYuv(0, 0, 0, y, u, v);
  std::fill(p.y.begin(), p.y.end(), y);
  std::fill(p.u.begin(), p.u.end(), u);
  std::fill(p.v.begin(), p.v.end(), v);
  return p;
}

// Writes the pictures into the Y4M file on a thread of its own, so that writing one picture
// overlaps with decoding the next ones. The pictures go round a ring of kSlots: frame n is made
// in slot n % kSlots once the writer is done with what that slot held, so the writing thread
// never allocates and the pictures are made in the same order on every run. The first failed
// write ends the writing and is kept for Finish.
class OverlappedY4mWriter {
 public:
  // first: the first frame index the export writes.
  OverlappedY4mWriter(Y4mWriter& out, LONGLONG first) : m_out(out), m_first(first), m_thread([this] { Run(); }) {}
  ~OverlappedY4mWriter() { Stop(); }
  OverlappedY4mWriter(const OverlappedY4mWriter&) = delete;
  OverlappedY4mWriter& operator=(const OverlappedY4mWriter&) = delete;

  // The picture to make frame index in, once the writer is done with its slot; null once a
  // write has failed. Frames come in order, one Next and one Publish each.
  YuvImage* Next(LONGLONG index) {
    std::unique_lock<std::mutex> lock(m_m);
    Slot& slot = SlotOf(index);
    m_cv.wait(lock, [&] { return !slot.busy || m_failed; });
    if (m_failed) return nullptr;
    slot.index = index;
    return &slot.picture;
  }
  // The picture made for the frame before index (its slot is not made again before this one is
  // published); null for the first frame.
  const YuvImage* Previous(LONGLONG index) const {
    return index > m_first ? &SlotOf(index - 1).picture : nullptr;
  }
  // Hands the picture of index to the writer.
  void Publish(LONGLONG index) {
    const std::lock_guard<std::mutex> lock(m_m);
    SlotOf(index).busy = true;
    m_cv.notify_all();
  }
  // Waits until every published picture is written; false with the first failure's frame and
  // text.
  bool Finish(LONGLONG& failedIndex, std::string& error) {
    Stop();
    failedIndex = m_failedIndex;
    if (m_failed) error = m_writeError;
    return !m_failed;
  }

 private:
  static constexpr LONGLONG kSlots = 3;
  struct Slot {
    YuvImage picture;
    LONGLONG index = -1;
    bool busy = false;  // published, not yet written
  };

  Slot& SlotOf(LONGLONG index) { return m_slots[static_cast<std::size_t>((index - m_first) % kSlots)]; }
  const Slot& SlotOf(LONGLONG index) const { return m_slots[static_cast<std::size_t>((index - m_first) % kSlots)]; }

  void Stop() noexcept {
    {
      const std::lock_guard<std::mutex> lock(m_m);
      m_finish = true;
      m_cv.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
  }

  // The writing thread: the slots in frame order until Stop finds nothing more published.
  void Run() noexcept {
    std::unique_lock<std::mutex> lock(m_m);
    for (LONGLONG next = m_first;; ++next) {
      Slot& slot = SlotOf(next);
      m_cv.wait(lock, [&] { return slot.busy || m_finish; });
      if (!slot.busy) break;
      lock.unlock();
      // Only the main thread writes a slot's picture, and only while it is not busy.
      const bool ok = m_out.WriteFrame(slot.picture, m_writeError);
      lock.lock();
      if (!ok) {
        m_failed = true;
        m_failedIndex = slot.index;
        m_cv.notify_all();
        break;
      }
      slot.busy = false;
      m_cv.notify_all();
    }
  }

  Y4mWriter& m_out;
  const LONGLONG m_first;
  std::mutex m_m;
  std::condition_variable m_cv;
  Slot m_slots[kSlots];
  bool m_finish = false;
  bool m_failed = false;
  std::string m_writeError;  // the writing thread's own until it ends
  LONGLONG m_failedIndex = -1;
  std::thread m_thread;  // last: starts once the members it uses are made
};

// Every frame of span into out, the first one (already delivered in header, or damaged:
// firstDamage) included; the exit status. With --keep-going a damaged frame repeats the one before it (the
// first one: a black frame), with a warning naming it; repeated counts them. The pictures are
// written on a thread of their own while the next frames are asked for.
int WriteFrames(Reader& r, const ExportArgs& a, const StreamFacts& f, const qzvtime::FrameSpan& span, PixelFormat format,
                const BITMAPINFOHEADER* header, const std::string& firstDamage, Y4mWriter& out, LONGLONG& repeated) {
  int rc = 0;
  std::string error;
  bool proven = firstDamage.empty() && header != nullptr;  // a frame came in this format
  InterruptGuard interrupt;
  ProgressLine progress(OutputName(a.video), span.Count());
  OverlappedY4mWriter writer(out, span.first);
  for (LONGLONG i = span.first; i < span.end && rc == 0; ++i) {
    if (InterruptGuard::Interrupted()) {
      rc = kInterrupted;
      std::fprintf(stderr, "\nqzv: %s: interrupted; the unfinished output is removed\n", OutputName(a.video).c_str());
      break;
    }
    const bool first = i == span.first;  // already asked for
    FrameAsk ask{i, proven, a.keepGoing, first ? firstDamage : std::string()};
    const bool delivered = first ? firstDamage.empty() : GetFrame(r, a.file, format, FrameTime(i, f.fps), header, rc,
                                                                   false, nullptr, &ask);
    if (!delivered && (ask.damage.empty() || !a.keepGoing)) break;
    YuvImage* picture = writer.Next(i);
    if (!picture) break;  // a write failed: Finish tells
    if (!delivered) {
      rc = 0;
      ++repeated;
      const YuvImage* before = writer.Previous(i);
      std::fprintf(stderr, "qzv: %s: %s; %s\n", a.file.c_str(), ask.damage.c_str(),
                   before ? "the frame before it is repeated" : "a black frame stands in");
      *picture = before ? *before : BlackPicture(f, format);
    } else if (!PictureFromFrame(header, format, f.width, f.height, *picture, error)) {
      rc = FailText(a.file, "frame " + std::to_string(i) + ": " + error);
      break;
    } else {
      proven = true;
    }
    writer.Publish(i);
    progress.Update(i + 1 - span.first);
  }
  LONGLONG failed = -1;
  if (!writer.Finish(failed, error) && rc == 0) {
    rc = FailText(a.file, "frame " + std::to_string(failed) + ": " + error);
  }
  return rc;
}

// convert: the host offers the YV12-to-YUY2 conversion. With it a 4:2:2 file cannot be had as
// YUY2 (the plug-in then offers YUY2 only for 4:2:0 files). quiet: a format the plug-in does not
// offer for this file fails without a message and sets refused, for the caller to try another.
int ExportVideoOnce(Session& session, const ExportArgs& a, PixelFormat format, bool convert, bool quiet, bool& refused) {
  // The host offers what the format needs before the reader is made (it asks at construction).
  session.Host().SetFeature(QZV_FEATURE_NON_RGB, format != PixelFormat::RGB24);
  session.Host().SetFeature(QZV_FEATURE_YV12_TO_YUY2, convert);
  // An export walks forward frame by frame: the plug-in may decode the next frames on worker
  // threads (QZV_DECODE_AHEAD in the environment still decides when set).
  session.Host().SetFeature(QZV_FEATURE_DECODE_AHEAD, true);
  Reader r;
  if (!MakeReader(session, r)) return 1;
  int rc = 0;
  if (!InitVideo(r, a.file, rc)) return rc;
  StreamFacts f;
  if (!ReadFacts(r, a.file, f, rc)) {
    r.video->Exit();
    return rc;
  }
  if (f.frames <= 0 || !(f.fps > 0)) {
    r.video->Exit();
    return FailText(a.file, "the stream has no frames to export");
  }
  // Straight to the first frame of the range: nothing before it is read or decoded.
  TimeRange range;
  qzvtime::FrameSpan span;
  if (!ParseRange(a.file, a.range, range, rc) || !FramesOfRange(a.file, a.range, range, f.fps, f.frames, f.durationMs, span, rc)) {
    r.video->Exit();
    return rc;
  }
  // The first frame shows whether the format is offered, before the output file is made.
  const BITMAPINFOHEADER* header = nullptr;
  refused = false;
  bool notOffered = false;
  FrameAsk first{span.first, false, a.keepGoing, {}};
  if (!GetFrame(r, a.file, format, FrameTime(span.first, f.fps), header, rc, quiet, &notOffered, &first) &&
      (first.damage.empty() || !a.keepGoing)) {
    r.video->Exit();
    refused = quiet && notOffered;
    return rc;
  }
  UnfinishedFile unfinished(a.video);
  Y4mWriter out;
  std::string error;
  if (!out.Open(a.video, Y4mStreamOf(f, format), error)) {
    r.video->Exit();
    return FailText(a.video, error);
  }
  LONGLONG repeated = 0;
  unfinished.Arm();
  rc = WriteFrames(r, a, f, span, format, header, first.damage, out, repeated);
  r.video->Exit();
  if (!out.Close(error) && rc == 0) rc = FailText(OutputName(a.video), error);
  if (rc != 0 && !IsStandardOutput(a.video)) UnfinishedFile::RemoveOutput(PathOf(a.video));  // no half an export
  if (rc == 0) {
    unfinished.Keep();
    std::fprintf(stderr, "%s: %lld frames (%s%ld x %ld, %.3f fps, %s) written to %s\n", a.file.c_str(),
                 static_cast<long long>(span.Count()), RangeText(span, f.frames, f.fps).c_str(), static_cast<long>(f.width),
                 static_cast<long>(f.height), f.fps,
                 format == PixelFormat::YV12   ? "yv12"
                 : format == PixelFormat::YUY2 ? "yuy2"
                 : format == PixelFormat::YV24 ? "yv24"
                                               : "rgb24",
                 OutputLabel(a.video));
    if (repeated) {
      std::fprintf(stderr, "qzv: %s: warning: %lld damaged frame%s replaced by the frame before (--keep-going)\n",
                   a.file.c_str(), static_cast<long long>(repeated), repeated == 1 ? "" : "s");
    }
  }
  return rc;
}

// Without --format, the first of YV12 (4:2:0 files), YUY2 (4:2:2), YV24 (4:4:4) and RGB24
// (converted to 4:4:4) that the plug-in delivers for the file.
int ExportVideo(Session& session, const ExportArgs& a) {
  bool refused = false;
  if (a.format == "yuy2") {
    const int rc = ExportVideoOnce(session, a, PixelFormat::YUY2, true, true, refused);
    return refused ? ExportVideoOnce(session, a, PixelFormat::YUY2, false, false, refused) : rc;
  }
  if (a.format == "yv12") return ExportVideoOnce(session, a, PixelFormat::YV12, false, false, refused);
  if (a.format == "yv24") return ExportVideoOnce(session, a, PixelFormat::YV24, false, false, refused);
  if (a.format == "rgb24") return ExportVideoOnce(session, a, PixelFormat::RGB24, false, false, refused);
  int rc = ExportVideoOnce(session, a, PixelFormat::YV12, false, true, refused);
  if (refused) rc = ExportVideoOnce(session, a, PixelFormat::YUY2, false, true, refused);
  if (refused) rc = ExportVideoOnce(session, a, PixelFormat::YV24, false, true, refused);
  if (refused) rc = ExportVideoOnce(session, a, PixelFormat::RGB24, false, false, refused);
  return rc;
}

// The samples first to first + total through GetAudioBuffer into out, at most 16 MiB a call whatever
// the file's format record claims; zeros: the plug-in stood zeros in somewhere; ok false: a write failed.
int CopySamples(Reader& r, const ExportArgs& a, std::FILE* out, std::uint64_t first, std::uint64_t total,
                std::uint64_t frameBytes, bool& zeros, bool& ok) {
  const std::uint64_t kChunk = std::max<std::uint64_t>(1, std::min<std::uint64_t>(65536, (16u << 20) / frameBytes));
  Bytes buffer(static_cast<std::size_t>(kChunk * frameBytes));
  InterruptGuard interrupt;
  for (std::uint64_t start = 0; ok && start < total; start += kChunk) {
    if (InterruptGuard::Interrupted()) {
      std::fprintf(stderr, "\nqzv: %s: interrupted; the unfinished output is removed\n", OutputName(a.audio).c_str());
      return kInterrupted;
    }
    const std::uint64_t n = std::min(kChunk, total - start);
    const HRESULT hr =
        r.audio->GetAudioBuffer(static_cast<LONGLONG>(first + start), buffer.data(), static_cast<LONG>(n * frameBytes));
    if (FAILED(hr)) return Fail(a.file, "no audio at sample " + std::to_string(first + start), "GetAudioBuffer", hr);
    if (hr == S_FALSE) zeros = true;
    ok = std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n * frameBytes), out) == n * frameBytes;
  }
  return 0;
}

// The samples of the range's frames, as a video export of the same range holds them: from the
// first sample of its first frame to the first sample after its last (to the end of the audio
// when the range reaches the last frame without a --duration). The frames come from a reader of
// their own. False with the message printed (rc 1, or 2 for a TIME of the wrong form).
bool AudioOfRange(Session& session, const ExportArgs& a, std::uint32_t rate, std::uint64_t all, std::uint64_t& first,
                  std::uint64_t& count, int& rc) {
  TimeRange range;
  if (!ParseRange(a.file, a.range, range, rc)) return false;
  Reader v;
  if (!MakeReader(session, v)) {
    rc = 1;
    return false;
  }
  if (!InitVideo(v, a.file, rc)) return false;
  StreamFacts f;
  const bool facts = ReadFacts(v, a.file, f, rc);
  v.video->Exit();
  qzvtime::FrameSpan span;
  if (!facts || !FramesOfRange(a.file, a.range, range, f.fps, f.frames, f.durationMs, span, rc)) return false;
  std::int64_t num = 0, den = 1;
  qzvtime::RateFraction(f.fps, num, den);
  first = static_cast<std::uint64_t>(qzvtime::SampleOfFrame(span.first, rate, num, den));
  std::uint64_t end = span.end == f.frames && a.range.duration.empty()
                          ? all
                          : static_cast<std::uint64_t>(qzvtime::SampleOfFrame(span.end, rate, num, den));
  end = std::min(end, all);
  if (first >= end) {
    rc = FailText(a.file, "--start " + a.range.start + ": past the end of the audio (" + std::to_string(all) + " samples)");
    return false;
  }
  count = end - first;
  return true;
}

int ExportAudio(Session& session, const ExportArgs& a) {
  Reader r;
  if (!MakeReader(session, r)) return 1;
  HRESULT hr = r.audio->CheckAudioFile(a.file.c_str());
  if (hr == E_FAIL) {
    // An interrupted capture's header records count no frames: its audio is there after a repair.
    LONG reserved1 = -1, reserved2 = -1;
    if (r.video->CheckFile(a.file.c_str(), &reserved1, &reserved2) != S_OK && LooksLikeQzv(a.file) &&
        TableRebuildsInMemory(session, a.file)) {
      return Fail(a.file, "its header records are unfinished (an interrupted capture?), so the plug-in reads no audio; "
                          "'qzv repair " + a.file + "' rebuilds them", "CheckAudioFile", hr);
    }
  }
  if (hr != S_OK) {
    return Fail(a.file, hr == E_FAIL ? "the file has no audio" : OpenProblem(a.file, hr), "CheckAudioFile", hr);
  }
  ToolProgress& guard = SetProgress(r, a.file, Consent::No);
  hr = r.audio->OpenAudio(a.file.c_str());
  if (FAILED(hr)) {
    r.audio->CloseAudio();
    if (guard.Asked()) return NoTableFailure(a.file, "OpenAudio", hr);
    return Fail(a.file, "the plug-in cannot read its audio", "OpenAudio", hr);
  }
  struct Closer {
    Reader& r;
    ~Closer() { r.audio->CloseAudio(); }
  } closer{r};
  AudioStreamInfo asi;
  std::memset(&asi, 0, sizeof asi);
  hr = r.audio->GetAudioInfo(&asi);
  if (FAILED(hr)) return Fail(a.file, "the plug-in gives no audio format", "GetAudioInfo", hr);
  const WAVEFORMATEX w = asi.wfx;
  if (w.wFormatTag != WAVE_FORMAT_PCM || w.nChannels == 0 || w.wBitsPerSample == 0 || w.wBitsPerSample % 8 != 0) {
    return FailText(a.file, "the audio is not integer PCM (format tag " + std::to_string(w.wFormatTag) + ")");
  }
  const std::uint64_t frameBytes = static_cast<std::uint64_t>(w.nChannels) * (w.wBitsPerSample / 8);
  const std::uint64_t all = asi.llTotalSamples > 0 ? static_cast<std::uint64_t>(asi.llTotalSamples) : 0;
  std::uint64_t first = 0, total = all;
  if (int rc = 0; a.range.Given() && !AudioOfRange(session, a, w.nSamplesPerSec, all, first, total, rc)) return rc;
  if (total > (0xFFFFFFFFull - (WavHeaderSize(w.nChannels, w.wBitsPerSample) - 8)) / frameBytes) {
    return FailText(a.file, "the audio is too long for a WAV file (4 GiB)");
  }
  UnfinishedFile unfinished(a.audio);
  std::FILE* out = OpenOutput(a.audio);
  if (!out) return FailText(a.audio, std::string("cannot create it: ") + std::strerror(errno));
  unfinished.Arm();
  struct OutputCloser {  // also while an exception passes
    std::FILE*& file;
    ~OutputCloser() {
      if (file) CloseOutput(file);
    }
  } closeOut{out};
  bool ok = WriteWavHeader(out, w.nChannels, w.nSamplesPerSec, w.wBitsPerSample, total * frameBytes);
  bool zeros = false;
  int rc = ok ? CopySamples(r, a, out, first, total, frameBytes, zeros, ok) : 0;
  if (!CloseOutput(out)) ok = false;
  out = nullptr;
  if (!ok && rc == 0) rc = FailText(OutputName(a.audio), std::string("cannot write it: ") + std::strerror(errno));
  if (rc != 0) {
    if (!IsStandardOutput(a.audio)) UnfinishedFile::RemoveOutput(PathOf(a.audio));  // no half an export
    return rc;
  }
  unfinished.Keep();
  if (zeros) std::fprintf(stderr, "qzv: %s: some audio frames could not be read; zeros stand in their place\n", a.file.c_str());
  const std::string from = total == all ? std::string() : "from sample " + std::to_string(first) + ", ";
  std::fprintf(stderr, "%s: %llu samples (%s%lu Hz, %u channels, %u bit) written to %s\n", a.file.c_str(),
               static_cast<unsigned long long>(total), from.c_str(), static_cast<unsigned long>(w.nSamplesPerSec),
               w.nChannels, w.wBitsPerSample, OutputLabel(a.audio));
  return 0;
}

}  // namespace

int RunExport(Session& session, const ExportArgs& a) {
  if (a.video.empty() == a.audio.empty()) return UsageFail(a.file, "give exactly one of --video OUT.y4m and --audio OUT.wav");
  TimeRange range;
  if (int rc = 0; !ParseRange(a.file, a.range, range, rc)) return rc;  // before any file is touched
  std::vector<std::string> outputs;
  for (const std::string* out : {&a.video, &a.audio}) {
    if (!out->empty()) outputs.push_back(*out);
  }
  if (int rc = 0; !OutputsApart({a.file}, outputs, rc)) return rc;
  if (int rc = 0; !InputReadable(a.file, rc) || !MayWrite(a.audio.empty() ? a.video : a.audio, a.force, rc)) return rc;
  if (!a.audio.empty()) return ExportAudio(session, a);
  return ExportVideo(session, a);
}

Command ExportCommand() {
  static ExportArgs exportArgs;  // CLI11 writes into it while parsing
  return {"export", "write the video as Y4M or the audio as WAV",
          [](CLI::App& app) {
            app.add_option("FILE", exportArgs.file, "the QZV file")->required();
            app.add_option("--video", exportArgs.video, "the Y4M file to write (- for standard output)");
            app.add_option("--audio", exportArgs.audio, "the WAV file to write (- for standard output)");
            app.add_flag("--force", exportArgs.force, "replace the output when it exists");
            app.add_flag("--keep-going", exportArgs.keepGoing,
                         "a damaged video frame repeats the frame before it (a warning names each) instead of ending "
                         "the export");
            app.add_option("--format", exportArgs.format,
                           "the colour format to ask the plug-in for (default: yv12, yuy2, yv24 or rgb24, as the file's "
                           "chroma allows)")
                ->check(CLI::IsMember({"yv12", "yuy2", "yv24", "rgb24"}));
            AddRangeOptions(app, exportArgs.range);
            app.footer("Examples:\n  qzv export capture.qzv --video capture.y4m\n  qzv export capture.qzv --video - | ffplay -\n"
                       "  qzv export capture.qzv --audio capture.wav\n"
                       "  qzv export capture.qzv --start 1:30 --duration 10 --video part.y4m");
          },
          [](Session& s) { return RunExport(s, exportArgs); }};
}

}  // namespace qzvtool
