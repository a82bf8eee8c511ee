// qzv remux CAPTURE OUT.mkv|OUT.avi|OUT.mov: the capture's pictures and samples, unchanged, in a
// container every editor opens (toolkit/remux.h). The plug-in gives the stream's properties and
// says whether the file's frame table reads as stored; the payloads come from the tool's own scan
// of the chunks (toolkit/salvage.h). The capture is only read: an interrupted capture is remuxed
// from the table the plug-in rebuilds in memory, and nothing is written back.
#include "cmd_remux.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cmd_common.h"
#include "format/Container.h"
#include "make_from.h"
#include "media.h"
#include "remux.h"

namespace qzvtool {

namespace {

// Copies a capture's pictures and samples into another container, and runs the way back for make
// --from. RunRemux checks the arguments, asks the plug-in for the stream's properties, scans the
// file itself and builds a plan from the scan. StreamFactsFor then holds the two views against
// each other, and a range, if given, cuts the plan before Remux writes. The order is fixed: the
// plan needs to know whether the table was rebuilt, and the comparison needs the uncut frame
// count. Both directions share g_stop and install the SIGINT handler only around the writing call.
struct RemuxArgs {
  std::string file;
  std::string out;
  bool force = false;
  RangeArgs range;  // a part of the capture only
};

// Going through u8string makes the path read the bytes as UTF-8 on Windows too, where a plain char
// string would be taken in the system code page.
std::filesystem::path NativePath(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

// Returns 1 so that a caller can print and leave in one statement, also where it returns an
// optional exit code.
int Problem(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "qzv: %s: %s\n", where.c_str(), what.c_str());
  return 1;
}

// What the plug-in says of the capture.
struct PluginView {
  LONG width = 0, height = 0;
  double fps = 0, aspect = 0;
  LONG fieldOrder = 0;
  // Compared to the millisecond with the duration worked out from the scanned frames.
  LONGLONG durationMs = 0;
  // RunRemux passes the opposite to MakePlan, as the word on whether the stored frame table can be
  // used.
  bool tableRebuilt = false;
  // Empty when the plug-in opens no audio or reports zero channels or a zero rate; that alone does
  // not fail the remux.
  std::optional<WAVEFORMATEX> audio;
};

// Returns 0 with v filled, or 1. Both the picture and the audio interface must be there, even for
// a capture without sound.
int AskPlugin(Session& session, const std::string& file, PluginView& v) {
  hostkit::Plugin* plugin = session.Plugin();
  if (!plugin) return 1;
  hostkit::ComRef<IQZVideoStream> video;
  HRESULT hr = plugin->CreateReader(IID_IQZVideoStream, video.Put());
  hostkit::ComRef<IQZStatus> status;
  hostkit::ComRef<IQZBasicAudioReader> audio;
  if (FAILED(hr) || FAILED(video.As(IID_IQZStatus, status)) || FAILED(video.As(IID_IQZBasicAudioReader, audio))) {
    return Problem(file, "the plug-in creates no reader with its interfaces (" + hostkit::HResultText(hr) + ")");
  }
  InMemoryRebuild rebuild;
  StatusInfo info{};
  info.pProgress = &rebuild;
  // Must be set before Init, because opening the capture is when the plug-in may ask about
  // rebuilding its table.
  status->SetStatusInfo(&info);
  // Takes the callback away on every return path. It is declared after rebuild, info and the
  // references, so it is destroyed before them and the plug-in is not left with a pointer to a
  // dead object.
  struct Unhook {
    IQZStatus* s;
    ~Unhook() {
      StatusInfo none{};
      s->SetStatusInfo(&none);
    }
  } unhook{status.Get()};
  hr = video->Init(file.c_str(), nullptr, 0);
  if (FAILED(hr)) {
    video->Exit();
    return Problem(file, "the plug-in cannot read it as a QZV capture (Init answered " + hostkit::HResultText(hr) + ")");
  }
  VideoStreamInfo vsi;
  // Zeroed first so that fields the plug-in leaves alone read as 0; the size has to be set before
  // the call.
  std::memset(&vsi, 0, sizeof vsi);
  vsi.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  hr = video->GetVideoInfo(&vsi);
  // Both answers are collected before Exit and judged after it, so a failure of either cannot skip
  // the Exit.
  HRESULT timeHr = video->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &v.durationMs);
  video->Exit();
  if (FAILED(hr)) return Problem(file, "the plug-in gives no video format (GetVideoInfo answered " + hostkit::HResultText(hr) + ")");
  if (FAILED(timeHr)) return Problem(file, "the plug-in gives no duration (GetTime answered " + hostkit::HResultText(timeHr) + ")");
  v.width = vsi.lWidth;
  v.height = vsi.lHeight;
  v.fps = vsi.dFrameRate;
  v.aspect = vsi.dAspectRatio;
  v.fieldOrder = vsi.lFieldOrder;
  // A failure here only leaves v.audio empty. CloseAudio follows whether or not the open
  // succeeded.
  if (SUCCEEDED(audio->OpenAudio(file.c_str()))) {
    AudioStreamInfo asi;
    std::memset(&asi, 0, sizeof asi);
    if (SUCCEEDED(audio->GetAudioInfo(&asi)) && asi.wfx.nChannels > 0 && asi.wfx.nSamplesPerSec > 0) v.audio = asi.wfx;
  }
  audio->CloseAudio();
  // Read after the video and the audio were both opened, so a request made during either counts.
  v.tableRebuilt = rebuild.asked;
  return 0;
}

// The handler does no more than set this flag, which the writing calls poll through their
// callbacks. Volatile sig_atomic_t is the type a signal handler may portably write.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnRemuxInterrupt(int) { g_stop = 1; }

// "OUT: 42% (1200/2850 packets)" on standard error while it is a terminal.
class PacketProgress {
 public:
  explicit PacketProgress(std::string name) : m_name(std::move(name)), m_on(IsTerminal(stderr)) {}
  ~PacketProgress() {
    // Overwrites the line with blanks: the name's length plus 40 leaves room for the rest, as ":
    // 42% (1200/2850 packets)" takes 25 characters. Nothing is wiped if nothing was shown.
    if (m_on && m_shown) std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_name.size() + 40), "");
  }
  // A copy would wipe the line a second time from its own destructor.
  PacketProgress(const PacketProgress&) = delete;
  PacketProgress& operator=(const PacketProgress&) = delete;
  void operator()(std::int64_t done, std::int64_t total) {
    if (!m_on) return;
    const auto now = std::chrono::steady_clock::now();
    // Limits drawing to about five times a second, but lets the first call and the final one,
    // where done reaches total, through.
    if (m_shown && done < total && now - m_last < std::chrono::milliseconds(200)) return;
    m_last = now;
    m_shown = true;
    // Multiplying first keeps the integer division useful: 100 * 1200 / 2850 is 42. A total of 0
    // shows as 100% instead of dividing by zero.
    std::fprintf(stderr, "\r%s: %lld%% (%lld/%lld packets)", m_name.c_str(), total ? 100LL * done / total : 100LL,
                 static_cast<long long>(done), static_cast<long long>(total));
    std::fflush(stderr);
  }

 private:
  std::string m_name;
  bool m_on;
  bool m_shown = false;
  std::chrono::steady_clock::time_point m_last;
};

// The arguments and the input's first bytes; an exit code when the remux ends here.
std::optional<int> RefusedInput(const RemuxArgs& a, qzvremux::Container& container) {
  if (!qzvremux::Available()) return Problem(a.out, "qzv was not built with libavformat, so it cannot remux");
  // Also sets the container for the caller. An unknown ending counts as a usage error and returns
  // 2, where Problem gives 1.
  if (!qzvremux::ContainerFor(a.out, container)) {
    std::fprintf(stderr, "qzv: %s: give an output ending in .mkv, .avi or .mov (or - for Matroska on standard output)\n",
                 a.out.c_str());
    return 2;
  }
  // Both output checks run before the input is opened, and keep the remux from writing onto its
  // own capture.
  if (int rc = 0; !OutputsApart({a.file}, {a.out}, rc)) return rc;
  if (int rc = 0; !MayWrite(a.out, a.force, rc)) return rc;
  std::error_code ec;
  std::ifstream in(NativePath(a.file), std::ios::binary);
  char head[24] = {};
  if (!in) return Problem(a.file, std::filesystem::exists(NativePath(a.file), ec) ? "cannot be opened for reading" : "no such file");
  // A file shorter than 24 bytes fails the read and gets the same answer as one with a wrong
  // beginning.
  if (!in.read(head, sizeof head) || !qzvformat::BeginsQzvFile(head)) {
    return Problem(a.file, "not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)");
  }
  return std::nullopt;
}

// The output's streams from what the plug-in reports, checked against the scan; an exit code
// when they disagree.
std::optional<int> StreamFactsFor(const RemuxArgs& a, const PluginView& v, const qzvsalvage::ScanResult& scan,
                                  const qzvremux::Plan& plan, qzvremux::StreamFacts& facts) {
  // The plug-in and the scan must agree on the frames: the plug-in gives the duration of its table.
  const auto expectMs = static_cast<LONGLONG>(static_cast<double>(plan.frames) / v.fps * 1000.0);
  // The comparison is exact after cutting to whole milliseconds: 100 frames at 29.97 fps give 3336
  // ms and 99 give 3303, so a single missing frame shows.
  if (!(v.fps > 0) || expectMs != v.durationMs) {
    return Problem(a.file, "the plug-in reads " + std::to_string(v.durationMs) + " ms of video, the file's chunks give " +
                               std::to_string(plan.frames) + " frames (" + std::to_string(expectMs) +
                               " ms); 'qzv salvage' writes its whole frames into a new file");
  }
  facts.width = v.width;
  facts.height = v.height;
  RateFraction(v.fps, facts.rateNum, facts.rateDen);
  // Without a usable aspect both parts become 0, so no half-set ratio remains.
  if (!SampleAspect(v.aspect, v.width, v.height, facts.sarNum, facts.sarDen)) facts.sarNum = facts.sarDen = 0;
  facts.fieldOrder = v.fieldOrder == 1 || v.fieldOrder == 2 ? static_cast<int>(v.fieldOrder) : 0;
  // A field order makes sense only when each frame holds two pictures. The reverse, fields without
  // a reported order, is let through with order 0.
  if (facts.fieldOrder != 0 && !scan.fields) return Problem(a.file, "the plug-in reports fields, the frames hold single pictures");
  if (v.audio) {
    if (v.audio->wFormatTag != WAVE_FORMAT_PCM) return Problem(a.file, "its audio is not PCM");
    facts.audio = qzvwriter::AudioFormat{v.audio->nSamplesPerSec, v.audio->nChannels, v.audio->wBitsPerSample};
    // The formats are compared only when there are audio packets to copy. Their bytes go over
    // unchanged, so a wrong rate, channel count or sample size would make them play wrongly.
    if (plan.audioPackets > 0 && (!scan.audio || scan.audio->sampleRate != facts.audio->sampleRate ||
                                  scan.audio->channels != facts.audio->channels ||
                                  scan.audio->bitsPerSample != facts.audio->bitsPerSample)) {
      return Problem(a.file, "its audio format record disagrees with what the plug-in reports");
    }
  } else if (plan.audioPackets > 0) {
    // Goes on with facts.audio empty, so the output gets its pictures and no sound.
    std::fprintf(stderr, "qzv: %s: note: the plug-in reads no audio from it; its %lld audio frames are left out\n",
                 a.file.c_str(), static_cast<long long>(plan.audioPackets));
  }
  return std::nullopt;
}

// Prints to standard error because standard output may be carrying the Matroska stream.
void PrintRemuxed(const RemuxArgs& a, const PluginView& v, const qzvremux::Plan& plan, const qzvremux::StreamFacts& facts,
                  qzvremux::Container container, const qzvremux::Result& result, const std::string& part) {
  const std::string where = a.out == "-" ? "standard output" : a.out;
  std::string frames = std::to_string(plan.frames) + " frames";
  // Drops the last two characters of the range text before it goes into the parentheses, so a
  // non-empty part must be at least two characters long.
  if (!part.empty()) frames += " (" + part.substr(0, part.size() - 2) + ")";
  if (plan.dropped) frames += " (" + std::to_string(plan.dropped) + " dropped, left as gaps in the time stamps)";
  if (facts.fieldOrder) frames += ", two fields per packet";
  if (v.tableRebuilt) frames += ", from the table rebuilt in memory";
  std::string size = result.bytes ? ", " + std::to_string(result.bytes) + " bytes" : "";
  std::fprintf(stderr, "%s: %s, %lld audio packets written to %s (%s%s)\n", a.file.c_str(), frames.c_str(),
               static_cast<long long>(result.audioPackets), where.c_str(), qzvremux::ContainerName(container), size.c_str());
}

// The part of the capture --start and --duration name: its frames, and exactly the audio samples
// of those frames (to the end of the audio when it reaches the last frame without a --duration).
// False with the message printed (rc 1).
bool CutToRange(const RemuxArgs& a, const PluginView& v, const TimeRange& range, const qzvremux::StreamFacts& facts,
                qzvremux::Plan& plan, qzvtime::FrameSpan& span, int& rc) {
  if (!FramesOfRange(a.file, a.range, range, v.fps, plan.frames, v.durationMs, span, rc)) return false;
  // These limits take in all the audio; they stay as they are when the plug-in reported none.
  std::uint64_t firstSample = 0, endSample = UINT64_MAX;
  if (facts.audio) {
    const std::int64_t rate = facts.audio->sampleRate;
    firstSample = static_cast<std::uint64_t>(qzvtime::SampleOfFrame(span.first, rate, facts.rateNum, facts.rateDen));
    // Audio may run on past the last picture. That tail is kept when the range reaches the last
    // frame without a --duration and cut otherwise. At 25 fps and 48000 Hz, frames 50 up to 100
    // take samples 96000 up to 192000.
    if (span.end < plan.frames || !a.range.duration.empty()) {
      endSample = static_cast<std::uint64_t>(qzvtime::SampleOfFrame(span.end, rate, facts.rateNum, facts.rateDen));
    }
  }
  qzvremux::CutPlan(plan, span.first, span.end, firstSample, endSample);
  return true;
}

int RunRemux(Session& session, const RemuxArgs& a) {
  TimeRange range;
  // Parsed before the plug-in or the file is touched, so a mistyped time is reported at once.
  if (int rc = 0; !ParseRange(a.file, a.range, range, rc)) return rc;
  if (int rc = 0; a.file == "-" && !InputReadable(a.file, rc)) return rc;  // the scan needs a seekable file
  qzvremux::Container container;
  if (const std::optional<int> rc = RefusedInput(a, container)) return *rc;
  PluginView v;
  if (const int rc = AskPlugin(session, a.file, v); rc != 0) return rc;

  qzvsalvage::ScanResult scan;
  std::string error;
  if (!qzvsalvage::Scan(a.file, {}, scan, error)) return Problem(a.file, error);
  qzvremux::Plan plan;
  if (!qzvremux::MakePlan(scan, !v.tableRebuilt, plan, error)) {
    return Problem(a.file, error + "; 'qzv salvage' writes its whole frames into a new file");
  }
  qzvremux::StreamFacts facts;
  if (const std::optional<int> rc = StreamFactsFor(a, v, scan, plan, facts)) return *rc;
  // Taken before CutToRange changes the plan, because the closing message sets the part against
  // the whole capture.
  const std::int64_t allFrames = plan.frames;
  qzvtime::FrameSpan span{0, allFrames};
  if (int rc = 0; a.range.Given() && !CutToRange(a, v, range, facts, plan, span, rc)) return rc;
  if (container == qzvremux::Container::Avi && facts.fieldOrder == 1) {
    std::fprintf(stderr, "qzv: %s: note: AVI keeps no field order, and ffmpeg weaves the fields of an MJPG stream in AVI "
                         "bottom field first; field A of this capture fills the even lines, so .mkv or .mov keep it right\n",
                 a.out.c_str());
  }
  // Cleared before the handler is installed; the other order could lose an interrupt that arrives
  // in between.
  g_stop = 0;
  const auto previous = std::signal(SIGINT, OnRemuxInterrupt);
  qzvremux::Result result;
  bool ok;
  {
    // The inner block ends the progress line, and so wipes it, before a message or the summary is
    // printed.
    PacketProgress line(a.out == "-" ? "remux" : a.out);
    qzvremux::Progress progress;
    progress.update = [&line](std::int64_t done, std::int64_t total) { line(done, total); };
    progress.interrupted = [] { return g_stop != 0; };
    ok = qzvremux::Remux(a.file, scan, plan, facts, a.out, container, progress, result, error);
  }
  // SIG_ERR is a failure mark and no handler, so the default action is restored in its place.
  std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
  // Tested before ok, so that an interruption is not reported as a failed remux. 130 is the
  // shell's usual code for SIGINT, 128 + 2.
  if (result.interrupted) {
    std::fprintf(stderr, "qzv: %s: interrupted; the unfinished output is removed\n", a.out.c_str());
    return 130;
  }
  if (!ok) return Problem(a.file, error);
  PrintRemuxed(a, v, plan, facts, container, result, RangeText(span, allFrames, v.fps));
  return 0;
}

}  // namespace

// The way back, called by RunMake for --from. It needs no session: libavformat reads the media
// file, not the plug-in.
int RunMakeFrom(const std::string& from, const std::string& out, bool force) {
  if (!qzvremux::Available()) return Problem(out, "qzv was not built with libavformat, so it cannot read " + from);
  if (int rc = 0; !OutputsApart({from}, {out}, rc)) return rc;
  if (int rc = 0; !MayWrite(out, force, rc)) return rc;
  if (from == "-") {
    return Problem(from, "standard input cannot be read: give the media file's name (its streams are read where they lie)");
  }
  std::error_code ec;
  // A directory or a pipe is refused here as well; the error code argument keeps the test from
  // throwing.
  if (!std::filesystem::is_regular_file(NativePath(from), ec)) return Problem(from, "no such file");
  g_stop = 0;
  const auto previous = std::signal(SIGINT, OnRemuxInterrupt);
  qzvremux::MakeFromSummary s;
  std::string error;
  const bool ok = qzvremux::MakeFrom(from, out, [] { return g_stop != 0; }, s, error);
  std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
  // There is no separate flag here: failure with an empty error means interrupted. MakeFrom must
  // therefore give a text for its other failures.
  if (!ok && error.empty()) {
    std::fprintf(stderr, "qzv: %s: interrupted; the unfinished file is removed\n", out.c_str());
    return 130;
  }
  if (!ok) return Problem(out, error);
  if (!s.note.empty()) std::fprintf(stderr, "qzv: %s: note: %s\n", from.c_str(), s.note.c_str());
  std::printf("%s: %lld video frames (%d x %d, %.3f fps, %s JPEG%s, %lld dropped), ", out.c_str(),
              static_cast<long long>(s.frames), s.width, s.height, s.fps, s.chroma, s.fields ? ", two fields each" : "",
              static_cast<long long>(s.dropped));
  // A sample rate of 0 marks a file without audio.
  if (s.sampleRate) {
    std::printf("%lld audio frames (%u Hz, %u channels, %u bit, %llu samples)\n", static_cast<long long>(s.audioFrames),
                s.sampleRate, s.channels, s.bits, static_cast<unsigned long long>(s.samples));
  } else {
    std::printf("no audio\n");
  }
  return 0;
}

Command RemuxCommand() {
  // Static because the parser holds on to these fields, and the callbacks use them, after this
  // function has returned.
  static RemuxArgs args;
  return {"remux", "copy the JPEG pictures and PCM audio into an MKV, AVI or MOV file, without re-encoding",
          [](CLI::App& app) {
            app.add_option("FILE", args.file, "the QZV capture (only read)")->required();
            app.add_option("OUT", args.out, "the file to write: .mkv, .avi or .mov (- for Matroska on standard output)")->required();
            app.add_flag("--force", args.force, "replace the output when it exists");
            AddRangeOptions(app, args.range);
            app.footer("Examples:\n  qzv remux capture.qzv capture.mkv\n  qzv remux capture.qzv - | ffplay -\n"
                       "  qzv remux capture.qzv --start 00:03:30 --duration 10 end.mkv\n"
                       "  qzv make --from capture.mkv back.qzv");
          },
          [](Session& s) { return RunRemux(s, args); }};
}

}  // namespace qzvtool
