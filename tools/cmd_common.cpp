// The helpers the file commands share (tools/cmd_common.h).
#include "cmd_common.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>

#include "format/Container.h"
#include "qzvlayout.h"
#include "video/DibGeometry.h"

namespace qzvtool {


// ---- Messages -------------------------------------------------------------------------------

namespace {
thread_local std::string* t_messages = nullptr;  // a batch worker's messages, printed in file order
thread_local bool t_progress = true;             // progress lines may be shown
}  // namespace

MessageCapture::MessageCapture(std::string& into, bool progress) : m_previous(t_messages), m_progress(t_progress) {
  t_messages = &into;
  t_progress = progress;
}
MessageCapture::~MessageCapture() {
  t_messages = m_previous;
  t_progress = m_progress;
}
bool MessageCapture::ProgressShown() { return t_progress; }

void ErrorLine(const std::string& line) {
  if (t_messages) {
    *t_messages += line;
    *t_messages += '\n';
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string HrName(HRESULT hr) {
  struct Name {
    HRESULT hr;
    const char* name;
  } static const names[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {S_FRAME_TABLE_REBUILT, "S_FRAME_TABLE_REBUILT"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_FAIL, "E_FAIL"},
      {E_POINTER, "E_POINTER"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_HANDLE, "E_HANDLE"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_ABORT, "E_ABORT"},
      {QZV_E_NOT_OPEN, "OLE_E_ADVF"},
      {QZV_E_TIME_FORMAT, "time format not supported"},
  };
  std::string text = hostkit::HResultText(hr);
  for (const Name& n : names) {
    if (n.hr == hr) return text + " " + n.name;
  }
  return text;
}

// "qzv: FILE: what (Slot answered 0x80004005 E_FAIL)" on standard error; returns 1.
// E_NOTIMPL from most slots means the plug-in lacks the operation; SetColorFormat answers it for a
// format it does not offer (notImplemented false).
int Fail(const std::string& file, const std::string& what, const char* slot, HRESULT hr, bool notImplemented) {
  std::string reason = what;
  if (hr == E_NOTIMPL && notImplemented) reason += " (this plug-in does not implement it yet)";
  ErrorLine("qzv: " + file + ": " + reason + " (" + slot + " answered " + HrName(hr) + ")");
  return 1;
}

int FailText(const std::string& file, const std::string& what) {
  ErrorLine("qzv: " + file + ": " + what);
  return 1;
}

int UsageFail(const std::string& file, const std::string& what) {
  FailText(file, what);
  return 2;
}

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8Path(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// What an open failure most likely means, for the message.
std::string OpenProblem(const std::string& file, HRESULT hr) {
  std::error_code ec;
  if (hr == E_ACCESSDENIED && !std::filesystem::exists(PathOf(file), ec)) return "no such file";
  if (hr == E_ACCESSDENIED) return "cannot be opened";
  if (hr == E_OUTOFMEMORY) return "the plug-in ran out of memory while opening it";
  return "cannot be read as a QZV file";
}

// Why an input file cannot be read, in words; empty when it opens for reading.
std::string InputProblem(const std::string& file) {
  // The reader moves through a QZV file (header, table at the end, frames): it reads no pipe.
  if (file == "-") return "standard input cannot be read as a QZV file: the reader needs a seekable file; give its name";
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(PathOf(file), ec);
  if (st.type() == std::filesystem::file_type::not_found) return "no such file";
  if (std::filesystem::is_directory(st)) return "a folder, not a file";
  if (ec) return "cannot be opened: " + ec.message();
  if (std::filesystem::is_fifo(st)) return "a pipe, not a regular file: the reader needs a seekable file";
  if (!std::filesystem::is_regular_file(st)) return "not a regular file (a device or a pipe)";
  errno = 0;
  std::ifstream in(PathOf(file), std::ios::binary);
  if (!in) return errno == EACCES || errno == EPERM ? "permission denied" : "cannot be opened for reading";
  return {};
}

// Prints the problem of an input file that cannot be read; true when it can.
bool InputReadable(const std::string& file, int& rc) {
  const std::string problem = InputProblem(file);
  if (problem.empty()) return true;
  ErrorLine("qzv: " + file + ": " + problem);
  rc = 1;
  return false;
}

// True when the file begins with the root header of a QZV file.
bool LooksLikeQzv(const std::string& file) {
  std::ifstream in(PathOf(file), std::ios::binary);
  char head[24] = {};
  const bool whole = in.read(head, sizeof head) && in.gcount() == static_cast<std::streamsize>(sizeof head);
  return whole && qzvformat::BeginsQzvFile(head);
}

// ---- Long jobs: progress on a terminal, Ctrl-C --------------------------------------------------

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }
}  // namespace

InterruptGuard::InterruptGuard() : m_previous(std::signal(SIGINT, OnInterrupt)) { g_interrupted = 0; }
InterruptGuard::~InterruptGuard() { std::signal(SIGINT, m_previous == SIG_ERR ? SIG_DFL : m_previous); }
bool InterruptGuard::Interrupted() { return g_interrupted != 0; }

ProgressLine::ProgressLine(std::string what, long long total)
    : m_what(std::move(what)), m_total(total), m_on(IsTerminal(stderr) && MessageCapture::ProgressShown()), m_start(std::chrono::steady_clock::now()) {}

void ProgressLine::Done() {
  if (m_on && m_shown) std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
  m_shown = false;
}

void ProgressLine::Update(long long done) {
  if (!m_on) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_shown && now - m_last < std::chrono::milliseconds(200)) return;
  m_last = now;
  m_shown = true;
  const double seconds = std::chrono::duration<double>(now - m_start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  std::string left;
  if (m_total > 0 && rate > 0) left = ", " + std::to_string(std::llround(static_cast<double>(m_total - done) / rate)) + " s left";
  // Spaces over what is left of a longer line before (no terminal control sequences: they are
  // not understood by every Windows console).
  const std::string line = m_what + ": " + std::to_string(done) + (m_total > 0 ? "/" + std::to_string(m_total) : "") +
                           " frames, " + std::to_string(std::lround(rate)) + " fps" + left;
  std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(m_width > line.size() ? m_width - line.size() : 0), "");
  m_width = std::max(m_width, line.size());
  std::fflush(stderr);
}

bool ReplacesAFile(const std::string& out) {
  if (IsStandardOutput(out)) return false;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(PathOf(out), ec);
  return std::filesystem::exists(st) && !std::filesystem::is_character_file(st) && !std::filesystem::is_fifo(st);
}

// An output that exists is replaced only with --force (standard output, a device such as
// /dev/null and a pipe are always written); a folder is never one.
bool MayWrite(const std::string& out, bool force, int& rc) {
  std::error_code ec;
  if (!IsStandardOutput(out) && std::filesystem::is_directory(PathOf(out), ec)) {
    rc = FailText(out, "a folder, not a file; give the name of a file to write (in it: " +
                           Utf8Path(PathOf(out) / "NAME") + ")");
    return false;
  }
  if (ReplacesAFile(out)) {
    // /dev/stdout of a command whose output the shell sends into a file: opening it anew would
    // cut that file (also one a '>>' appends to); "-" writes where standard output stands.
    QzFileIdentity o{}, stdOut{};
    const hostkit::WString wide = hostkit::Wide(out);
    if (QzGetFileIdentity(wide.c_str(), &o) && QzGetStandardOutputIdentity(&stdOut) && QzSameFile(o, stdOut)) {
      rc = FailText(out, "that is standard output, which goes into a file; give - to write there");
      return false;
    }
  }
  if (force || !ReplacesAFile(out)) return true;
  rc = FailText(out, "the file exists; --force replaces it");
  return false;
}

namespace {

// The identity of an existing file, or of standard output's file for "-".
bool IdentityOf(const std::string& name, QzFileIdentity& id) {
  if (IsStandardOutput(name)) return QzGetStandardOutputIdentity(&id) != FALSE;
  const hostkit::WString wide = hostkit::Wide(name);
  return QzGetFileIdentity(wide.c_str(), &id) != FALSE;
}

// Two names of files that do not exist yet, which would be made as one file.
bool SameNewName(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const std::filesystem::path pa = std::filesystem::weakly_canonical(PathOf(a), ea);
  const std::filesystem::path pb = std::filesystem::weakly_canonical(PathOf(b), eb);
  if (!ea && !eb) return pa == pb;
  return std::filesystem::absolute(PathOf(a), ea).lexically_normal() == std::filesystem::absolute(PathOf(b), eb).lexically_normal();
}

}  // namespace

bool OutputsApart(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, int& rc) {
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::string& out = outputs[k];
    QzFileIdentity o{};
    const bool exists = IdentityOf(out, o);
    for (const std::string& in : inputs) {
      QzFileIdentity i{};
      if (!exists || IsStandardOutput(in) || !IdentityOf(in, i) || !QzSameFile(i, o)) continue;
      std::string what;
      if (IsStandardOutput(out)) {
        what = "it is redirected onto the input " + in + "; qzv never writes over its input: send it elsewhere";
      } else {
        what = (out == in ? "that is the input itself" : "that is the input " + in + " (the same file under another name or through a link)") +
               std::string("; qzv never writes over its input: give another output");
      }
      rc = FailText(OutputName(out), what);
      return false;
    }
    for (std::size_t j = 0; j < k; ++j) {
      const std::string& other = outputs[j];
      QzFileIdentity p{};
      bool same = IsStandardOutput(out) && IsStandardOutput(other);
      if (!same && exists) same = IdentityOf(other, p) && QzSameFile(o, p);
      if (!same && !IsStandardOutput(out) && !IsStandardOutput(other)) same = SameNewName(out, other);
      if (same) {
        rc = FailText(OutputName(out), "that is the same file as the output " + OutputName(other) + "; give each output a file of its own");
        return false;
      }
    }
  }
  return true;
}

HRESULT ToolProgress::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown)) {
    *out = static_cast<IHostProgress*>(this);
  } else if (IsEqualIID(iid, IID_IRepairPermission)) {
    *out = static_cast<IRepairPermission*>(this);
  } else if (IsEqualIID(iid, IID_IRepairPlanReview)) {
    *out = static_cast<IRepairPlanReview*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT ToolProgress::BeginProgress(const char* caption, LONG minimum, LONG maximum) {
  m_min = minimum;
  m_max = maximum > minimum ? maximum : minimum + 1;
  m_shown = -1;
  m_on = IsTerminal(stderr);  // a log file gets the result lines, not the percentages
  if (!m_on) return S_OK;
  std::fprintf(stderr, "%s:", caption && *caption ? caption : "rebuilding the frame table");
  std::fflush(stderr);
  return S_OK;
}

HRESULT ToolProgress::SetProgress(LONG position) {
  const long long span = static_cast<long long>(m_max) - m_min;
  const long long percent = std::clamp(100LL * (static_cast<long long>(position) - m_min) / span, 0LL, 100LL);
  if (m_on && percent / 10 > m_shown / 10) {
    m_shown = static_cast<int>(percent);
    std::fprintf(stderr, " %lld%%", percent);
    std::fflush(stderr);
  }
  return S_OK;
}

HRESULT ToolProgress::EndProgress() {
  if (m_on) std::fprintf(stderr, " done\n");
  return S_OK;
}

HRESULT ToolProgress::RequestPermission(HRESULT, LONG_PTR, LONG_PTR) {
  m_asked = true;
  // The plug-in calls this where no exception may pass: one that runs out of memory refuses,
  // so that nothing is rebuilt or written, and the command learns it from OutOfMemory().
  try {
    return Answer();
  } catch (const std::bad_alloc&) {
    m_outOfMemory = true;
    m_granted = false;
    return E_ABORT;
  }
}

HRESULT ToolProgress::ReviewPlan(IRepairPlan* plan) {
  if (!plan) return E_POINTER;
  plan->AddRef();
  m_plan.Attach(plan);
  // As with the consent, no exception may pass: running out of memory declines the plan.
  try {
    return !m_beforeApplying || m_beforeApplying(*plan) ? S_OK : E_ABORT;
  } catch (const std::bad_alloc&) {
    m_outOfMemory = true;
    return E_ABORT;
  }
}

HRESULT ToolProgress::Answer() {
  if (m_consent == Consent::Yes) {
    m_granted = true;
  } else if (m_consent == Consent::Ask) {
    std::fprintf(stderr, "qzv: %s has no readable frame table. Rebuild it and write it into the file? [y/N] ", m_file.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) std::fprintf(stderr, "\n");
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m_granted = answer == "y" || answer == "yes";
  }
  if (m_granted && m_beforeConsent && !m_beforeConsent()) m_granted = false;
  return m_granted ? S_OK : E_ABORT;
}

// ---- Reader access --------------------------------------------------------------------------

// A new reader with its interfaces; null plug-in or reader: the message is printed.
bool MakeReader(Session& session, Reader& r) {
  hostkit::Plugin* plugin = session.Plugin();
  if (!plugin) return false;
  const HRESULT hr = plugin->CreateReader(IID_IQZVideoStream, r.video.Put());
  if (FAILED(hr)) {
    ErrorLine("qzv: the plug-in creates no reader (" + HrName(hr) + ")");
    return false;
  }
  r.video.As(IID_IQZBasicAudioReader, r.audio);
  r.video.As(IID_IQZStatus, r.status);
  r.video.As(IID_IQZColorFormatSupport, r.color);
  if (!r.audio || !r.status || !r.color) {
    ErrorLine("qzv: the plug-in's reader lacks one of its interfaces");
    return false;
  }
  return true;
}

// Hands the reader a progress object of its own (SetStatusInfo); returns it.
ToolProgress& SetProgress(Reader& r, const std::string& file, Consent consent) {
  r.progress = std::make_unique<ToolProgress>(file, consent);
  StatusInfo info{};
  info.pProgress = r.progress.get();
  const HRESULT hr = r.status->SetStatusInfo(&info);
  if (FAILED(hr)) ErrorLine("qzv: " + file + ": the plug-in takes no progress object (SetStatusInfo answered " + HrName(hr) + ")");
  return *r.progress;
}

// The frame count behind a duration: the reader gives trunc(frames / fps × 1000).
LONGLONG FramesFromDuration(LONGLONG durationMs, double fps) { return qzvtime::FramesFromDuration(durationMs, fps); }

// Reads the stream facts; on failure prints the message and returns false.
bool ReadFacts(Reader& r, const std::string& file, StreamFacts& f, int& rc) {
  VideoStreamInfo vsi;
  std::memset(&vsi, 0, sizeof vsi);
  vsi.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  HRESULT hr = r.video->GetVideoInfo(&vsi);
  if (FAILED(hr)) {
    rc = Fail(file, "the plug-in gives no video format", "GetVideoInfo", hr);
    return false;
  }
  f.width = vsi.lWidth;
  f.height = vsi.lHeight;
  f.fps = vsi.dFrameRate;
  f.aspect = vsi.dAspectRatio;
  f.fieldOrder = vsi.lFieldOrder;
  f.flags = vsi.ulFlags;
  LONGLONG duration = 0;
  hr = r.video->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &duration);
  if (FAILED(hr)) {
    rc = Fail(file, "the plug-in gives no duration", "GetTime", hr);
    return false;
  }
  f.durationMs = duration;
  f.frames = FramesFromDuration(duration, f.fps);
  return true;
}

// The read-only commands hand the reader a progress object that refuses a rebuild: a file without
// a readable frame table is left exactly as it is, and the command says how to repair it.
int NoTableFailure(const std::string& file, const char* slot, HRESULT hr) {
  return Fail(file, "it has no readable frame table (an interrupted capture?); 'qzv repair " + file + "' rebuilds it",
              slot, hr);
}

bool TableRebuildsInMemory(Session& session, const std::string& file) {
  return SUCCEEDED(OpenWithRebuildInMemory(session, file));
}

HRESULT OpenWithRebuildInMemory(Session& session, const std::string& file) {
  InMemoryRebuild rebuild;
  Reader r;
  if (!MakeReader(session, r)) return E_UNEXPECTED;
  StatusInfo status{};
  status.pProgress = &rebuild;
  r.status->SetStatusInfo(&status);
  const HRESULT hr = r.audio->OpenAudio(file.c_str());
  r.audio->CloseAudio();
  StatusInfo none{};
  r.status->SetStatusInfo(&none);
  return hr;
}

std::string NoTableCanBeBuilt(const std::string& file) {
  qzvlayout::Layout layout;
  qzvlayout::FrameWalk walk;
  std::string error;
  if (!qzvlayout::ReadLayout(file, layout, error) || !layout.framesList ||
      (qzvlayout::WalkFrames(file, layout, walk, error) && walk.video == 0)) {
    return "it holds no whole video frame (a copy cut before the end of its first frame?), so there is no frame table "
           "to rebuild and nothing for 'qzv repair' to keep";
  }
  return "no frame table can be made of its frames, not even in memory; 'qzv salvage " + file +
         " -o NEW' writes what can be read into a new file";
}

int CheckWith(Reader& r, const std::string& file, bool quietSuccess) {
  LONG reserved1 = -1, reserved2 = -1;
  const HRESULT hr = r.video->CheckFile(file.c_str(), &reserved1, &reserved2);
  if (hr == S_OK) {
    if (!quietSuccess) std::printf("%s: a QZV file the plug-in accepts\n", file.c_str());
    return 0;
  }
  if (hr == E_FAIL && !LooksLikeQzv(file)) {
    return Fail(file, kNotQzv, "CheckFile", hr);
  }
  if (hr == E_FAIL) {
    return Fail(file, "not accepted: the plug-in finds no video frame in it, or audio is announced and "
                      "there is no audio frame (an interrupted capture may need 'qzv repair')",
                "CheckFile", hr);
  }
  if (FAILED(hr)) return Fail(file, OpenProblem(file, hr), "CheckFile", hr);
  return Fail(file, "not accepted", "CheckFile", hr);
}

// ---- Ranges ---------------------------------------------------------------------------------------

void AddRangeOptions(CLI::App& app, RangeArgs& range) {
  app.add_option("--start", range.start,
                 "begin at the frame shown at this time: seconds (12.5, 90) or [HH:]MM:SS[.fff] (default: the first frame)");
  app.add_option("--duration", range.duration,
                 "take the frames that begin within this time after --start, in the same forms (default: to the end)");
}

bool ParseRange(const std::string& file, const RangeArgs& args, TimeRange& range, int& rc) {
  range = {};
  const char* forms = "give seconds (12.5, 90), [HH:]MM:SS[.fff] (1:02.5, 00:01:02.500) or a unit (1500ms)";
  if (!args.start.empty() && !qzvtime::ParseTimeUs(args.start, range.startUs)) {
    rc = UsageFail(file, "--start " + args.start + ": " + forms);
    return false;
  }
  if (!args.duration.empty()) {
    if (!qzvtime::ParseTimeUs(args.duration, range.durationUs)) {
      rc = UsageFail(file, "--duration " + args.duration + ": " + forms);
      return false;
    }
    if (range.durationUs == 0) {
      rc = UsageFail(file, "--duration " + args.duration + ": a duration must be longer than 0");
      return false;
    }
  }
  return true;
}

bool FramesOfRange(const std::string& file, const RangeArgs& args, const TimeRange& range, double fps,
                   LONGLONG frames, LONGLONG durationMs, qzvtime::FrameSpan& span, int& rc) {
  std::int64_t num = 0, den = 1;
  if (frames > 0 && qzvtime::RateFraction(fps, num, den) && qzvtime::SpanOfRange(range.startUs, range.durationUs, num, den, frames, span)) {
    return true;
  }
  rc = FailText(file, "--start " + args.start + ": past the end; the stream has frames 0 to " + std::to_string(frames - 1) +
                          " and lasts " + std::to_string(durationMs) + " ms");
  return false;
}

std::string RangeText(const qzvtime::FrameSpan& span, LONGLONG frames, double fps) {
  if (span.first == 0 && span.end == frames) return {};
  return "frames " + std::to_string(span.first) + " to " + std::to_string(span.end - 1) + " from " +
         std::to_string(FrameTime(span.first, fps)) + " ms, ";
}

// The time that maps to frame index (the reader truncates ms × fps / 1000).
LONGLONG FrameTime(LONGLONG index, double fps) { return qzvtime::FrameTimeMs(index, fps); }

// The delivered RGB24 picture as 8-bit R, G, B rows, top row first, exactly as decoded.
bool RgbFromFrame(const BITMAPINFOHEADER* h, LONG width, LONG height, Bytes& rgb, std::string& error) {
  const bool isRgb = (h->biCompression == QZ_CODE_RGB || h->biCompression == QZ_CODE_RGB24) && h->biBitCount == 24;
  if (!isRgb) {
    error = "the delivered frame is not 24-bit RGB";
    return false;
  }
  if (h->biWidth < width || AbsDim(h->biHeight) < static_cast<std::uint64_t>(height) || width <= 0 || height <= 0 ||
      CalcDibStride(h) < 3 * static_cast<std::uint64_t>(width) ||
      GetDibImageSize(h) < static_cast<std::uint64_t>(CalcDibStride(h)) * AbsDim(h->biHeight)) {
    error = "the delivered frame is smaller than the stream or holds fewer bytes than its header describes";
    return false;
  }
  const std::int64_t step = CalcSignedStride(h);
  const BYTE* top = GetFirstDisplayRow(h, GetDibBits(h));
  const std::size_t w = static_cast<std::size_t>(width);
  rgb.resize(w * static_cast<std::size_t>(height) * 3);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    const BYTE* row = top + static_cast<std::int64_t>(y) * step;
    std::uint8_t* to = &rgb[y * w * 3];
    for (std::size_t x = 0; x < w; ++x) {  // the frame's rows are B, G, R
      to[3 * x] = row[3 * x + 2];
      to[3 * x + 1] = row[3 * x + 1];
      to[3 * x + 2] = row[3 * x];
    }
  }
  return true;
}

static const GUID* FormatGuid(PixelFormat f) {
  switch (f) {
    case PixelFormat::YV12: return &QZV_COLOR_YV12;
    case PixelFormat::YUY2: return &QZV_COLOR_YUY2;
    case PixelFormat::YV24: return &QZV_COLOR_YV24;
    case PixelFormat::RGB24: return &QZV_COLOR_RGB24;
  }
  return &QZV_COLOR_RGB24;
}

// One frame through SetColorFormat and GetVideoFrame. A format the plug-in does not offer is
// reported unless quietRefusal is set (refused then tells the caller).
bool GetFrame(Reader& r, const std::string& file, PixelFormat format, LONGLONG ms, const BITMAPINFOHEADER*& header,
              int& rc, bool quietRefusal, bool* refused, FrameAsk* ask) {
  if (format != PixelFormat::RGB24) {
    const HRESULT hr = r.color->SetColorFormat(FormatGuid(format), 0, QZV_COLOR_FORMAT_REQUEST);
    if (FAILED(hr)) {
      if (refused) *refused = hr == E_NOTIMPL;
      if (hr == E_NOTIMPL && quietRefusal) {
        rc = 1;
        return false;
      }
      rc = Fail(file, hr == E_NOTIMPL ? "the plug-in does not deliver this file's frames in that colour format (try --format rgb24)"
                                      : "the colour format was refused",
                "SetColorFormat", hr, false);
      return false;
    }
  }
  header = nullptr;
  const HRESULT hr = r.video->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
  if (FAILED(hr) || !header) {
    if (ask && ask->index >= 0) {
      const qzvlayout::FrameDiagnosis d = qzvlayout::DiagnoseVideoFrame(file, static_cast<std::uint64_t>(ask->index));
      if (d.known && (d.broken || ask->formatProven || format == PixelFormat::RGB24)) {
        ask->damage = "frame " + std::to_string(ask->index) + " (at " + std::to_string(ms) + " ms, byte offset " +
                      std::to_string(d.pos) + ") is damaged: " + d.what;
        rc = ask->quietDamage ? 1 : Fail(file, ask->damage, "GetVideoFrame", FAILED(hr) ? hr : E_POINTER);
        return false;
      }
    }
    std::string what = "no video frame at " + std::to_string(ms) + " ms";
    if (format != PixelFormat::RGB24) what += " in this colour format (field-coded files come as yv12 or rgb24)";
    rc = Fail(file, what, "GetVideoFrame", FAILED(hr) ? hr : E_POINTER);
    return false;
  }
  return true;
}

// Init for frame reading (a file without a readable frame table is left alone); prints the failure.
bool InitVideo(Reader& r, const std::string& file, int& rc) {
  ToolProgress& guard = SetProgress(r, file, Consent::No);
  const HRESULT hr = r.video->Init(file.c_str(), nullptr, 0);
  if (FAILED(hr)) {
    if (guard.Asked()) {
      rc = NoTableFailure(file, "Init", hr);
    } else if (!LooksLikeQzv(file)) {
      rc = Fail(file, kNotQzv, "Init", hr);
    } else {
      rc = Fail(file, hr == E_FAIL ? "the plug-in cannot read frames from it (is the JPEG codec module QZJPEG_x64 there?)"
                                   : OpenProblem(file, hr),
                "Init", hr);
    }
    r.video->Exit();
    return false;
  }
  return true;
}

}  // namespace qzvtool
