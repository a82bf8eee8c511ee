// The file commands of qzv: make, check, info, repair, export, frame. Each one drives the plug-in
// through include/qzv exactly as a video editor would; a reader slot that answers an error is
// reported with the file name and the HRESULT, and the command fails.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <numeric>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "media.h"
#include "remux_command.h"
#include "session.h"
#include "video/DibGeometry.h"

namespace qzvtool {

namespace {

// ---- Messages -------------------------------------------------------------------------------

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
int Fail(const std::string& file, const std::string& what, const char* slot, HRESULT hr, bool notImplemented = true) {
  std::string reason = what;
  if (hr == E_NOTIMPL && notImplemented) reason += " (this plug-in does not implement it yet)";
  std::fprintf(stderr, "qzv: %s: %s (%s answered %s)\n", file.c_str(), reason.c_str(), slot, HrName(hr).c_str());
  return 1;
}

int FailText(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "qzv: %s: %s\n", file.c_str(), what.c_str());
  return 1;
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
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(PathOf(file), ec);
  if (st.type() == std::filesystem::file_type::not_found) return "no such file";
  if (std::filesystem::is_directory(st)) return "a folder, not a file";
  if (ec) return "cannot be opened: " + ec.message();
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
  std::fprintf(stderr, "qzv: %s: %s\n", file.c_str(), problem.c_str());
  rc = 1;
  return false;
}

// True when the file begins with the root header of a QZV file.
bool LooksLikeQzv(const std::string& file) {
  std::ifstream in(PathOf(file), std::ios::binary);
  char head[24] = {};
  const bool whole = in.read(head, sizeof head) && in.gcount() == static_cast<std::streamsize>(sizeof head);
  return whole && std::memcmp(head, "QZRIFF64", 8) == 0 && std::memcmp(head + 16, "QZJVID64", 8) == 0;
}

// ---- Long jobs: progress on a terminal, Ctrl-C --------------------------------------------------

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// Exit status of a job stopped by Ctrl-C, as shells report a SIGINT.
constexpr int kInterrupted = 130;

// While it lives, Ctrl-C asks the job to stop (Interrupted()), so that it removes its unfinished
// output, instead of ending the process at once.
class InterruptGuard {
 public:
  InterruptGuard() : m_previous(std::signal(SIGINT, OnInterrupt)) { g_interrupted = 0; }
  ~InterruptGuard() { std::signal(SIGINT, m_previous == SIG_ERR ? SIG_DFL : m_previous); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool Interrupted() { return g_interrupted != 0; }

 private:
  void (*m_previous)(int);
};

// "OUT: 120/500 frames, 48 fps, 8 s left" on one line of standard error, when it is a terminal;
// nothing otherwise. The line is cleared at the end.
class ProgressLine {
 public:
  ProgressLine(std::string what, long long total)
      : m_what(std::move(what)), m_total(total), m_on(IsTerminal(stderr)), m_start(std::chrono::steady_clock::now()) {}
  ~ProgressLine() { Done(); }
  // Clears the line.
  void Done() {
    if (m_on && m_shown) std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_width), "");
    m_shown = false;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void Update(long long done) {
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

 private:
  std::string m_what;
  long long m_total;
  bool m_on;
  bool m_shown = false;
  std::size_t m_width = 0;  // of the longest line shown
  std::chrono::steady_clock::time_point m_start, m_last;
};

// An output that exists is replaced only with --force (standard output is always written).
bool MayWrite(const std::string& out, bool force, int& rc) {
  std::error_code ec;
  if (force || IsStandardOutput(out) || !std::filesystem::exists(PathOf(out), ec)) return true;
  rc = FailText(out, "the file exists; --force replaces it");
  return false;
}

// ---- The host's progress object and consent -------------------------------------------------

// Yes: write a rebuilt table back. Ask: ask on the terminal. No: do not rebuild at all.
enum class Consent { Yes, Ask, No };

// IHostProgress with IRepairPermission, as a host hands it over in StatusInfo. Owned by the
// Reader it is given to (which outlives the plug-in's reader); Release never deletes it.
class ToolProgress final : public IHostProgress, public IRepairPermission {
 public:
  ToolProgress(std::string file, Consent consent) : m_file(std::move(file)), m_consent(consent) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IHostProgress*>(this);
    } else if (IsEqualIID(iid, IID_IRepairPermission)) {
      *out = static_cast<IRepairPermission*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }

  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginProgress(const char* caption, LONG minimum, LONG maximum) override {
    m_min = minimum;
    m_max = maximum > minimum ? maximum : minimum + 1;
    m_shown = -1;
    std::fprintf(stderr, "%s:", caption && *caption ? caption : "rebuilding the frame table");
    std::fflush(stderr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProgress(LONG position) override {
    const long long span = static_cast<long long>(m_max) - m_min;
    const long long percent = std::clamp(100LL * (static_cast<long long>(position) - m_min) / span, 0LL, 100LL);
    if (percent / 10 > m_shown / 10) {
      m_shown = static_cast<int>(percent);
      std::fprintf(stderr, " %lld%%", percent);
      std::fflush(stderr);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndProgress() override {
    std::fprintf(stderr, " done\n");
    return S_OK;
  }

  // Exactly S_OK lets the reader rebuild the table and write it back. Without consent the answer
  // is a failure, which stops the rebuild (a success other than S_OK would let the reader rebuild
  // for this session only, in memory): the read-only commands then say how to repair the file.
  HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT, LONG_PTR, LONG_PTR) override {
    m_asked = true;
    if (m_consent == Consent::Yes) {
      m_granted = true;
    } else if (m_consent == Consent::Ask) {
      std::fprintf(stderr, "%s has no readable frame table. Rebuild it and write it into the file? [y/N] ",
                   m_file.c_str());
      std::fflush(stderr);
      std::string answer;
      if (!std::getline(std::cin, answer)) std::fprintf(stderr, "\n");
      answer.erase(0, answer.find_first_not_of(" \t"));
      answer.erase(answer.find_last_not_of(" \t\r") + 1);
      for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      m_granted = answer == "y" || answer == "yes";
    }
    return m_granted ? S_OK : E_ABORT;
  }

  bool Asked() const { return m_asked; }
  bool Granted() const { return m_granted; }

 private:
  std::string m_file;
  Consent m_consent;
  std::atomic<LONG> m_refs{0};
  LONG m_min = 0, m_max = 1000;
  int m_shown = -1;
  bool m_asked = false, m_granted = false;
};


// ---- Reader access --------------------------------------------------------------------------

struct Reader {
  // Declared first, so that it outlives the reader, which keeps a plain pointer to it.
  std::unique_ptr<ToolProgress> progress;
  hostkit::ComRef<IQZVideoStream> video;
  hostkit::ComRef<IQZBasicAudioReader> audio;
  hostkit::ComRef<IQZStatus> status;
  hostkit::ComRef<IQZColorFormatSupport> color;
};

// A new reader with its interfaces; null plug-in or reader: the message is printed.
bool MakeReader(Session& session, Reader& r) {
  hostkit::Plugin* plugin = session.Plugin();
  if (!plugin) return false;
  const HRESULT hr = plugin->CreateReader(IID_IQZVideoStream, r.video.Put());
  if (FAILED(hr)) {
    std::fprintf(stderr, "qzv: the plug-in creates no reader (%s)\n", HrName(hr).c_str());
    return false;
  }
  r.video.As(IID_IQZBasicAudioReader, r.audio);
  r.video.As(IID_IQZStatus, r.status);
  r.video.As(IID_IQZColorFormatSupport, r.color);
  if (!r.audio || !r.status || !r.color) {
    std::fprintf(stderr, "qzv: the plug-in's reader lacks one of its interfaces\n");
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
  if (FAILED(hr)) std::fprintf(stderr, "qzv: %s: the plug-in takes no progress object (SetStatusInfo answered %s)\n", file.c_str(), HrName(hr).c_str());
  return *r.progress;
}

// The video stream's properties, as GetVideoInfo and GetTime give them.
struct StreamFacts {
  LONG width = 0, height = 0;
  double fps = 0, aspect = 0;
  LONG fieldOrder = 0;
  ULONG flags = 0;
  LONGLONG durationMs = 0;
  LONGLONG frames = 0;
};

// The frame count behind a duration: the reader gives trunc(frames / fps × 1000).
LONGLONG FramesFromDuration(LONGLONG durationMs, double fps) {
  if (!(fps > 0) || durationMs <= 0) return 0;
  const auto guess = static_cast<LONGLONG>(std::floor(static_cast<double>(durationMs) * fps / 1000.0));
  for (LONGLONG n = std::max<LONGLONG>(0, guess - 1); n <= guess + 2; ++n) {
    if (static_cast<LONGLONG>(static_cast<double>(n) / fps * 1000.0) == durationMs) return n;
  }
  return guess;
}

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

// ---- check ----------------------------------------------------------------------------------

// A progress object whose answer to the repair question is a success other than S_OK: the reader
// rebuilds a missing or broken frame table in memory, as a host's Init would, and the file keeps
// every byte. Lives on the caller's stack, before the reader it is given to.
class InMemoryRebuild final : public IHostProgress, public IRepairPermission {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) *out = static_cast<IHostProgress*>(this);
    if (IsEqualIID(iid, IID_IRepairPermission)) *out = static_cast<IRepairPermission*>(this);
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginProgress(const char*, LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgress(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndProgress() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT, LONG_PTR, LONG_PTR) override {
    asked = true;
    return S_FALSE;
  }
  bool asked = false;
};

// True when a reader that may rebuild the frame table in memory reads the file's frames: an
// interrupted capture, which CheckFile refuses for its unfinished header records, that
// 'qzv repair' can finish.
bool TableRebuildsInMemory(Session& session, const std::string& file) {
  InMemoryRebuild rebuild;
  Reader r;
  if (!MakeReader(session, r)) return false;
  StatusInfo status{};
  status.pProgress = &rebuild;
  r.status->SetStatusInfo(&status);
  const HRESULT hr = r.audio->OpenAudio(file.c_str());
  r.audio->CloseAudio();
  StatusInfo none{};
  r.status->SetStatusInfo(&none);
  return SUCCEEDED(hr);
}


struct FileArg {
  std::string file;
  bool json = false;
};

int CheckWith(Reader& r, const std::string& file, bool quietSuccess) {
  LONG reserved1 = -1, reserved2 = -1;
  const HRESULT hr = r.video->CheckFile(file.c_str(), &reserved1, &reserved2);
  if (hr == S_OK) {
    if (!quietSuccess) std::printf("%s: a QZV file the plug-in accepts\n", file.c_str());
    return 0;
  }
  if (hr == E_FAIL && !LooksLikeQzv(file)) {
    return Fail(file, "not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)", "CheckFile", hr);
  }
  if (hr == E_FAIL) {
    return Fail(file, "not accepted: the plug-in finds no video frame in it, or audio is announced and "
                      "there is no audio frame (an interrupted capture may need 'qzv repair')",
                "CheckFile", hr);
  }
  if (FAILED(hr)) return Fail(file, OpenProblem(file, hr), "CheckFile", hr);
  return Fail(file, "not accepted", "CheckFile", hr);
}

// Exit status of check for a file that 'qzv repair' makes whole (2 is a usage error).
constexpr int kCheckNeedsRepair = 3;

int RunCheck(Session& session, const FileArg& a) {
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  Reader r;
  if (!MakeReader(session, r)) return 1;
  LONG reserved1 = -1, reserved2 = -1;
  if (r.video->CheckFile(a.file.c_str(), &reserved1, &reserved2) == E_FAIL && LooksLikeQzv(a.file) &&
      TableRebuildsInMemory(session, a.file)) {
    std::fprintf(stderr, "qzv: %s: repairable: its header records are unfinished (an interrupted capture?); "
                         "'qzv repair %s' rebuilds them\n", a.file.c_str(), a.file.c_str());
    return kCheckNeedsRepair;
  }
  const int rc = CheckWith(r, a.file, true);
  if (rc != 0) return rc;
  // CheckFile reads only the header records. The file is intact when its frame table also reads
  // without a rebuild: a reader that has to rebuild asks first, and the refusal keeps every byte.
  const ToolProgress& progress = SetProgress(r, a.file, Consent::No);
  const HRESULT hr = r.audio->OpenAudio(a.file.c_str());
  r.audio->CloseAudio();
  if (progress.Asked()) {
    std::fprintf(stderr, "qzv: %s: repairable: its frame table is missing or disagrees with its frames; "
                         "'qzv repair %s' rebuilds it\n", a.file.c_str(), a.file.c_str());
    return kCheckNeedsRepair;
  }
  if (FAILED(hr)) return Fail(a.file, OpenProblem(a.file, hr), "OpenAudio", hr);
  std::printf("%s: a QZV file the plug-in accepts\n", a.file.c_str());
  return 0;
}

// ---- info -----------------------------------------------------------------------------------

std::string FieldOrderText(LONG order) {
  switch (order) {
    case 0: return "progressive";
    case 1: return "two fields per frame, field A on the even lines (1)";
    case 2: return "two fields per frame, field A on the odd lines (2)";
    default: return "unknown (" + std::to_string(order) + ")";
  }
}

// What info reports: everything the plug-in's interfaces give, and the file's state.
struct InfoFacts {
  std::uintmax_t size = 0;
  bool haveVideo = false;
  StreamFacts f;
  enum class Audio { None, Unknown, Pcm } audio = Audio::None;
  WAVEFORMATEX wfx{};
  LONGLONG samples = 0;
  bool tableRebuilt = false;   // the frame table had to be rebuilt (in memory here)
  std::string state;           // intact, repairable, unreadable
  std::string why;             // for repairable and unreadable
};

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Ratio(long long num, long long den, char separator) {
  return std::to_string(num) + separator + std::to_string(den);
}

// The frame rate as a fraction: the NTSC family exactly, others as the nearest small fraction.
void RateRatio(double fps, long long& num, long long& den) {
  if (std::fabs(fps * 1.001 - std::round(fps * 1.001)) < 1e-6) {
    num = std::llround(fps * 1.001) * 1000;
    den = 1001;
  } else if (!ExactRatio(fps, num, den)) {
    num = std::llround(fps * 1000.0);
    den = 1000;
  }
  const long long g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
}

void PrintInfoJson(const std::string& file, const InfoFacts& i) {
  const StreamFacts& f = i.f;
  std::printf("{\n  \"file\": %s,\n  \"size\": %llu,\n  \"container\": \"QZV\",\n  \"state\": \"%s\",\n", JsonString(file).c_str(),
              static_cast<unsigned long long>(i.size), i.state.c_str());
  if (!i.why.empty()) std::printf("  \"state_reason\": %s,\n", JsonString(i.why).c_str());
  std::printf("  \"frame_table\": \"%s\",\n", i.state == "unreadable" ? "unknown" : i.tableRebuilt ? "needs rebuild" : "intact");
  if (!i.haveVideo) {
    std::printf("  \"video\": null,\n");
  } else {
    long long rn = 0, rd = 1, sn = 0, sd = 0, pn = 0, pd = 0;
    RateRatio(f.fps, rn, rd);
    const bool aspect = SampleAspect(f.aspect, f.width, f.height, sn, sd) && ExactRatio(f.aspect, pn, pd);
    std::printf("  \"video\": {\n    \"codec\": \"jpeg\",\n    \"width\": %ld,\n    \"height\": %ld,\n", static_cast<long>(f.width),
                static_cast<long>(f.height));
    if (aspect) {
      std::printf("    \"sample_aspect_ratio\": \"%s\",\n    \"display_aspect_ratio\": \"%s\",\n", Ratio(sn, sd, ':').c_str(),
                  Ratio(pn, pd, ':').c_str());
    } else {
      std::printf("    \"sample_aspect_ratio\": null,\n    \"display_aspect_ratio\": null,\n");
    }
    std::printf("    \"aspect\": %.6f,\n    \"frame_rate\": \"%s\",\n    \"frame_rate_value\": %.6f,\n", f.aspect,
                Ratio(rn, rd, '/').c_str(), f.fps);
    std::printf("    \"frames\": %lld,\n    \"duration_ms\": %lld,\n    \"duration\": %.3f,\n", static_cast<long long>(f.frames),
                static_cast<long long>(f.durationMs), static_cast<double>(f.durationMs) / 1000.0);
    if (f.durationMs > 0) {
      std::printf("    \"bit_rate\": %llu,\n",
                  static_cast<unsigned long long>(static_cast<double>(i.size) * 8000.0 / static_cast<double>(f.durationMs)));
    } else {
      std::printf("    \"bit_rate\": null,\n");
    }
    std::printf("    \"field_order\": \"%s\",\n    \"growing\": %s,\n    \"color_range\": \"full\"\n  },\n",
                f.fieldOrder == 0 ? "progressive" : f.fieldOrder == 1 ? "tt" : f.fieldOrder == 2 ? "bb" : "unknown",
                f.flags & QZV_VSI_FLAG_GROWING ? "true" : "false");
  }
  if (i.audio == InfoFacts::Audio::None) {
    std::printf("  \"audio\": null\n}\n");
  } else if (i.audio == InfoFacts::Audio::Unknown) {
    std::printf("  \"audio\": \"unknown\"\n}\n");
  } else {
    std::printf("  \"audio\": {\n    \"codec\": \"%s\",\n    \"sample_rate\": %lu,\n    \"channels\": %u,\n"
                "    \"bits_per_sample\": %u,\n    \"samples\": %lld\n  }\n}\n",
                i.wfx.wFormatTag == WAVE_FORMAT_PCM ? "pcm" : "other", static_cast<unsigned long>(i.wfx.nSamplesPerSec),
                i.wfx.nChannels, i.wfx.wBitsPerSample, static_cast<long long>(i.samples));
  }
}

void PrintInfoText(const std::string& file, const InfoFacts& i) {
  const StreamFacts& f = i.f;
  std::printf("file         %s\n", file.c_str());
  std::printf("file size    %llu bytes\n", static_cast<unsigned long long>(i.size));
  std::printf("state        %s%s%s\n", i.state.c_str(), i.why.empty() ? "" : ": ", i.why.c_str());
  if (!i.haveVideo) return;
  std::printf("size         %ld x %ld\n", static_cast<long>(f.width), static_cast<long>(f.height));
  long long rn = 0, rd = 1;
  RateRatio(f.fps, rn, rd);
  std::printf("frame rate   %.3f fps (%s)\n", f.fps, Ratio(rn, rd, '/').c_str());
  std::printf("frames       %lld\n", static_cast<long long>(f.frames));
  std::printf("duration     %.3f s (%lld ms)\n", static_cast<double>(f.durationMs) / 1000.0,
              static_cast<long long>(f.durationMs));
  if (f.durationMs > 0) {
    std::printf("bit rate     %llu kb/s\n",
                static_cast<unsigned long long>(static_cast<double>(i.size) * 8.0 / static_cast<double>(f.durationMs)));
  }
  long long sn = 0, sd = 0, pn = 0, pd = 0;
  if (f.aspect > 0) {
    std::printf("aspect       %.4f\n", f.aspect);
    if (SampleAspect(f.aspect, f.width, f.height, sn, sd) && ExactRatio(f.aspect, pn, pd)) {
      std::printf("pixel aspect %lld:%lld (picture %lld:%lld)\n", sn, sd, pn, pd);
    }
  } else {
    std::printf("aspect       unknown\n");
  }
  std::printf("field order  %s\n", FieldOrderText(f.fieldOrder).c_str());
  if (f.flags & QZV_VSI_FLAG_GROWING) std::printf("capture      still being written\n");
  if (i.tableRebuilt) {
    std::printf("frame table  none in the file: rebuilt in memory, the file is unchanged ('qzv repair %s' writes it)\n",
                file.c_str());
  }
  if (i.audio == InfoFacts::Audio::None) {
    std::printf("audio        none\n");
  } else if (i.audio == InfoFacts::Audio::Unknown) {
    std::printf("audio        unknown: the plug-in does not read audio yet\n");
  } else {
    const WAVEFORMATEX& w = i.wfx;
    std::printf("audio        %s, %lu Hz, %u channel%s, %u bit\n", w.wFormatTag == WAVE_FORMAT_PCM ? "PCM" : "not PCM",
                static_cast<unsigned long>(w.nSamplesPerSec), w.nChannels, w.nChannels == 1 ? "" : "s", w.wBitsPerSample);
    const double seconds = w.nSamplesPerSec ? static_cast<double>(i.samples) / w.nSamplesPerSec : 0.0;
    std::printf("audio length %lld samples (%.3f s)\n", static_cast<long long>(i.samples), seconds);
  }
}

int RunInfo(Session& session, const FileArg& a, bool json) {
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  if (!LooksLikeQzv(a.file)) return FailText(a.file, "not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)");
  InfoFacts i;
  std::error_code ec;
  i.size = std::filesystem::file_size(PathOf(a.file), ec);
  InMemoryRebuild rebuild;
  Reader r;
  if (!MakeReader(session, r)) return 1;
  StatusInfo status{};
  status.pProgress = &rebuild;
  r.status->SetStatusInfo(&status);  // without it the reader rebuilds in memory all the same
  struct Unhook {
    Reader& r;
    ~Unhook() {
      StatusInfo none{};
      r.status->SetStatusInfo(&none);  // clears the reader's pointer (and answers E_INVALIDARG)
    }
  } unhook{r};
  LONG reserved1 = -1, reserved2 = -1;
  const HRESULT accepted = r.video->CheckFile(a.file.c_str(), &reserved1, &reserved2);
  // The frame table: read as stored, or rebuilt in memory (an interrupted capture's header counts
  // are 0, so CheckFile refuses it; the rebuilt table still describes its whole frames).
  const HRESULT opened = r.audio->OpenAudio(a.file.c_str());
  i.tableRebuilt = rebuild.asked;
  const HRESULT audioCheck = r.audio->CheckAudioFile(a.file.c_str());
  if (SUCCEEDED(opened) && audioCheck == S_OK) {
    AudioStreamInfo asi;
    std::memset(&asi, 0, sizeof asi);
    if (SUCCEEDED(r.audio->GetAudioInfo(&asi))) {
      i.audio = InfoFacts::Audio::Pcm;
      i.wfx = asi.wfx;
      i.samples = asi.llTotalSamples;
    }
  } else if (audioCheck == E_NOTIMPL) {
    i.audio = InfoFacts::Audio::Unknown;
  }
  r.audio->CloseAudio();
  int rc = 0;
  if (accepted == S_OK) {
    i.haveVideo = ReadFacts(r, a.file, i.f, rc);
    if (!i.haveVideo) return rc;
  } else if (SUCCEEDED(opened)) {
    // What a host's Init makes of it, from the table rebuilt in memory.
    const HRESULT init = r.video->Init(a.file.c_str(), nullptr, 0);
    if (SUCCEEDED(init)) i.haveVideo = ReadFacts(r, a.file, i.f, rc);
    r.video->Exit();
  }
  if (accepted != S_OK && SUCCEEDED(opened)) {
    i.state = "repairable";
    i.why = "its header records are unfinished (an interrupted capture?); 'qzv repair " + a.file + "' rebuilds them";
  } else if (accepted != S_OK) {
    i.state = "unreadable";
    i.why = "the plug-in finds no video frame in it (CheckFile answered " + HrName(accepted) + ")";
  } else if (i.tableRebuilt) {
    i.state = "repairable";
    i.why = "its frame table is missing or disagrees with its frames; 'qzv repair " + a.file + "' rebuilds it";
  } else {
    i.state = "intact";
  }
  if (json) {
    PrintInfoJson(a.file, i);
  } else {
    PrintInfoText(a.file, i);
  }
  return 0;
}

// ---- repair ---------------------------------------------------------------------------------

struct RepairArgs {
  std::string file;
  bool yes = false;
};

// The plug-in's lines of level 5 and above (its errors) while fn runs, gathered from the host's
// logger; lines the user asked for with --log-level still go to their stream.
template <class F>
std::vector<std::string> PlugInErrorLines(hostkit::Host& host, F&& fn) {
  const LONG level = host.LogThreshold();
  std::FILE* const stream = host.LogStream();
  std::FILE* capture = std::tmpfile();
  if (capture) host.SetLogThreshold(level > 0 && stream ? std::min<LONG>(level, 5) : 5, capture);
  fn();
  std::vector<std::string> lines;
  if (!capture) return lines;
  host.SetLogThreshold(level, stream);
  std::rewind(capture);
  char buffer[2048];
  while (std::fgets(buffer, sizeof buffer, capture)) {
    if (stream && level > 0) std::fputs(buffer, stream);
    lines.emplace_back(buffer);
  }
  std::fclose(capture);
  return lines;
}

// The step that failed, from the repair's ERROR line ("... ERROR <step> failed - GetLastError() =
// <code>. ..."), or empty.
std::string FailedRepairStep(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    for (const char* marker : {"CQZVFrameTable::Repair:  ERROR ", "CQZVFileInfo::ReadFrameTable:  ERROR "}) {
      const std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string step = line.substr(at + std::strlen(marker));
      const std::size_t end = step.find(". ");
      if (end != std::string::npos) step.resize(end);
      while (!step.empty() && (step.back() == '\n' || step.back() == '\r' || step.back() == '.')) step.pop_back();
      return step;
    }
  }
  return {};
}

int RunRepair(Session& session, const RepairArgs& a) {
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  session.Host().SetText(QZV_TEXT_REBUILDING_FRAME_TABLE, TEXT("Rebuilding the frame table"));
  Reader r;
  if (!MakeReader(session, r)) return 1;
  ToolProgress& progress = SetProgress(r, a.file, a.yes ? Consent::Yes : Consent::Ask);

  // Opening for audio reads the frame table, rebuilds it when it must and, with consent, writes
  // it back, without needing the decoder.
  HRESULT hr = E_FAIL;
  const std::vector<std::string> errors = PlugInErrorLines(session.Host(), [&] {
    hr = r.audio->OpenAudio(a.file.c_str());
    r.audio->CloseAudio();
  });
  if (progress.Asked() && !progress.Granted()) {
    return FailText(a.file, "not repaired: the frame table was neither rebuilt nor written (answer y, or run 'qzv repair " +
                                a.file + " --yes')");
  }
  // With consent, a failure may come after the table was written back (the reader reports the
  // rewrite of its header records too): the fresh reader below decides.
  const HRESULT repairResult = hr;
  if (FAILED(hr) && !progress.Granted()) return Fail(a.file, OpenProblem(a.file, hr), "OpenAudio", hr);
  // A repair that failed on its way leaves a file that the next repair rebuilds again; the reader
  // may still have read it from its table in memory.
  if (const std::string step = FailedRepairStep(errors); progress.Granted() && !step.empty()) {
    const std::string what = "not repaired: " + step + "; the file is left for the next 'qzv repair' to rebuild";
    return FAILED(hr) ? Fail(a.file, what, "OpenAudio", hr) : FailText(a.file, what);
  }
  if (!progress.Asked()) {
    std::printf("%s: the frame table is intact; nothing to repair\n", a.file.c_str());
    return 0;
  }
  // Check the result as a fresh reader sees it: the table must now be read, not rebuilt.
  Reader again;
  if (!MakeReader(session, again)) return 1;
  ToolProgress& refuse = SetProgress(again, a.file, Consent::No);
  hr = again.audio->OpenAudio(a.file.c_str());
  again.audio->CloseAudio();
  if (FAILED(hr) || refuse.Asked()) {
    if (FAILED(repairResult)) return Fail(a.file, "the frame table could not be rebuilt or written back", "OpenAudio", repairResult);
    return Fail(a.file, "the repaired file still has no readable frame table", "OpenAudio", hr);
  }
  if (const int rc = CheckWith(again, a.file, true); rc != 0) return rc;
  StreamFacts f;
  int rc = 0;
  if (!ReadFacts(again, a.file, f, rc)) return rc;
  std::printf("%s: frame table rebuilt and written: %lld video frame%s (%.3f s)\n", a.file.c_str(),
              static_cast<long long>(f.frames), f.frames == 1 ? "" : "s", static_cast<double>(f.durationMs) / 1000.0);
  if (FAILED(repairResult)) {
    std::fprintf(stderr, "qzv: %s: note: the plug-in answered %s while it rewrote the video header; the file reads fine now\n",
                 a.file.c_str(), HrName(repairResult).c_str());
  }
  return 0;
}

// ---- export and frame -----------------------------------------------------------------------

enum class PixelFormat { YV12, YUY2, RGB24 };

struct ExportArgs {
  std::string file, video, audio, format;  // format empty: the one that suits the file
  bool force = false;                      // replace an existing output
};

struct FrameArgs {
  std::string file, out;
  std::string at;                   // milliseconds, or a time [[HH:]MM:]SS[.fff] or HH:MM:SS:FF
  std::optional<LONGLONG> frame;    // a frame index instead
  bool force = false;               // replace an existing output
};

// The time that maps to frame index (the reader truncates ms × fps / 1000).
LONGLONG FrameTime(LONGLONG index, double fps) {
  auto ms = static_cast<LONGLONG>(std::ceil(static_cast<double>(index) * 1000.0 / fps));
  while (ms > 0 && static_cast<LONGLONG>(static_cast<double>(ms - 1) * fps / 1000.0) >= index) --ms;
  while (static_cast<LONGLONG>(static_cast<double>(ms) * fps / 1000.0) < index) ++ms;
  return ms;
}

// Copies the delivered picture into a planar image of the visible size; false with a message
// when the frame is not in the expected format or smaller than the stream.
bool PictureFromFrame(const BITMAPINFOHEADER* h, PixelFormat format, LONG width, LONG height, YuvImage& out,
                      std::string& error) {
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
  const BYTE* bits = GetDibBits(h);
  const std::size_t w = static_cast<std::size_t>(width), hh = static_cast<std::size_t>(height);
  switch (format) {
    case PixelFormat::YV12: {
      if (h->biCompression != QZ_CODE_YV12) break;
      const std::size_t stride = static_cast<std::size_t>(h->biWidth);
      const std::size_t cStride = ChromaSamples(h->biWidth, 2), cRows = ChromaSamples(h->biHeight, 2);
      const BYTE* vPlane = bits + stride * rows;
      const BYTE* uPlane = vPlane + cStride * cRows;
      out.Allocate(width, height, Chroma::k420);
      const std::size_t cw = static_cast<std::size_t>(out.ChromaWidth()), ch = static_cast<std::size_t>(out.ChromaHeight());
      for (std::size_t y = 0; y < hh; ++y) std::memcpy(&out.y[y * w], bits + y * stride, w);
      for (std::size_t y = 0; y < ch; ++y) {
        std::memcpy(&out.u[y * cw], uPlane + y * cStride, cw);
        std::memcpy(&out.v[y * cw], vPlane + y * cStride, cw);
      }
      return true;
    }
    case PixelFormat::YUY2: {
      if (h->biCompression != QZ_CODE_YUY2) break;
      const std::size_t stride = CalcDibStride(h);
      out.Allocate(width, height, Chroma::k422);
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
      out.Allocate(width, height, Chroma::k444);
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

const GUID* FormatGuid(PixelFormat f) {
  switch (f) {
    case PixelFormat::YV12: return &QZV_COLOR_YV12;
    case PixelFormat::YUY2: return &QZV_COLOR_YUY2;
    case PixelFormat::RGB24: return &QZV_COLOR_RGB24;
  }
  return &QZV_COLOR_RGB24;
}

// One frame through SetColorFormat and GetVideoFrame. A format the plug-in does not offer is
// reported unless quietRefusal is set (refused then tells the caller).
bool GetFrame(Reader& r, const std::string& file, PixelFormat format, LONGLONG ms, const BITMAPINFOHEADER*& header,
              int& rc, bool quietRefusal = false, bool* refused = nullptr) {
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
      rc = Fail(file, "not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)", "Init", hr);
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
  // The first frame shows whether the format is offered, before the output file is made.
  const BITMAPINFOHEADER* header = nullptr;
  refused = false;
  bool notOffered = false;
  if (!GetFrame(r, a.file, format, FrameTime(0, f.fps), header, rc, quiet, &notOffered)) {
    r.video->Exit();
    refused = quiet && notOffered;
    return rc;
  }
  Y4mWriter out;
  std::string error;
  Y4mStream stream;
  stream.width = f.width;
  stream.height = f.height;
  stream.fps = f.fps;
  stream.chroma = format == PixelFormat::YV12 ? Chroma::k420 : format == PixelFormat::YUY2 ? Chroma::k422 : Chroma::k444;
  // The plug-in weaves the two fields into one frame: field A on the even lines is the top field.
  stream.interlace = f.fieldOrder == 1 ? 't' : f.fieldOrder == 2 ? 'b' : 'p';
  // The exact sample aspect (64:45 for 720 x 576 at 16:9); square pixels when the aspect is unknown.
  if (!SampleAspect(f.aspect, f.width, f.height, stream.sarNum, stream.sarDen)) stream.sarNum = stream.sarDen = 1;
  if (!out.Open(a.video, stream, error)) {
    r.video->Exit();
    return FailText(a.video, error);
  }
  YuvImage picture;
  {
    InterruptGuard interrupt;
    ProgressLine progress(OutputName(a.video), f.frames);
    for (LONGLONG i = 0; i < f.frames && rc == 0; ++i) {
      if (InterruptGuard::Interrupted()) {
        rc = kInterrupted;
        std::fprintf(stderr, "\nqzv: %s: interrupted; the unfinished output is removed\n", OutputName(a.video).c_str());
        break;
      }
      if (i > 0 && !GetFrame(r, a.file, format, FrameTime(i, f.fps), header, rc)) break;
      if (!PictureFromFrame(header, format, f.width, f.height, picture, error) || !out.WriteFrame(picture, error)) {
        rc = FailText(a.file, "frame " + std::to_string(i) + ": " + error);
      }
      progress.Update(i + 1);
    }
  }
  r.video->Exit();
  if (!out.Close(error) && rc == 0) rc = FailText(OutputName(a.video), error);
  std::error_code ignored;
  if (rc != 0 && !IsStandardOutput(a.video)) std::filesystem::remove(PathOf(a.video), ignored);  // no half an export
  if (rc == 0) {
    std::fprintf(stderr, "%s: %lld frames (%ld x %ld, %.3f fps, %s) written to %s\n", a.file.c_str(),
                 static_cast<long long>(f.frames), static_cast<long>(f.width), static_cast<long>(f.height), f.fps,
                 format == PixelFormat::YV12 ? "yv12" : format == PixelFormat::YUY2 ? "yuy2" : "rgb24",
                 OutputName(a.video).c_str());
  }
  return rc;
}

// Without --format, the first of YV12 (4:2:0 files), YUY2 (4:2:2) and RGB24 (written as 4:4:4)
// that the plug-in delivers for the file.
int ExportVideo(Session& session, const ExportArgs& a) {
  bool refused = false;
  if (a.format == "yuy2") {
    const int rc = ExportVideoOnce(session, a, PixelFormat::YUY2, true, true, refused);
    return refused ? ExportVideoOnce(session, a, PixelFormat::YUY2, false, false, refused) : rc;
  }
  if (a.format == "yv12") return ExportVideoOnce(session, a, PixelFormat::YV12, false, false, refused);
  if (a.format == "rgb24") return ExportVideoOnce(session, a, PixelFormat::RGB24, false, false, refused);
  int rc = ExportVideoOnce(session, a, PixelFormat::YV12, false, true, refused);
  if (refused) rc = ExportVideoOnce(session, a, PixelFormat::YUY2, false, true, refused);
  if (refused) rc = ExportVideoOnce(session, a, PixelFormat::RGB24, false, false, refused);
  return rc;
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
  const std::uint64_t total = asi.llTotalSamples > 0 ? static_cast<std::uint64_t>(asi.llTotalSamples) : 0;
  if (total > (0xFFFFFFFFull - 36) / frameBytes) return FailText(a.file, "the audio is too long for a WAV file (4 GiB)");
  std::FILE* out = OpenOutput(a.audio);
  if (!out) return FailText(a.audio, std::string("cannot create it: ") + std::strerror(errno));
  bool ok = WriteWavHeader(out, w.nChannels, w.nSamplesPerSec, w.wBitsPerSample, total * frameBytes);
  // At most 16 MiB per call, whatever the file's format record claims.
  const std::uint64_t kChunk = std::max<std::uint64_t>(1, std::min<std::uint64_t>(65536, (16u << 20) / frameBytes));
  Bytes buffer(static_cast<std::size_t>(kChunk * frameBytes));
  bool zeros = false;
  int rc = 0;
  InterruptGuard interrupt;
  for (std::uint64_t start = 0; ok && start < total; start += kChunk) {
    if (InterruptGuard::Interrupted()) {
      rc = kInterrupted;
      std::fprintf(stderr, "\nqzv: %s: interrupted; the unfinished output is removed\n", OutputName(a.audio).c_str());
      break;
    }
    const std::uint64_t n = std::min(kChunk, total - start);
    hr = r.audio->GetAudioBuffer(static_cast<LONGLONG>(start), buffer.data(), static_cast<LONG>(n * frameBytes));
    if (FAILED(hr)) {
      rc = Fail(a.file, "no audio at sample " + std::to_string(start), "GetAudioBuffer", hr);
      break;
    }
    if (hr == S_FALSE) zeros = true;
    ok = std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n * frameBytes), out) == n * frameBytes;
  }
  if (!CloseOutput(out)) ok = false;
  if (!ok && rc == 0) rc = FailText(OutputName(a.audio), std::string("cannot write it: ") + std::strerror(errno));
  if (rc != 0) {
    std::error_code ignored;
    if (!IsStandardOutput(a.audio)) std::filesystem::remove(PathOf(a.audio), ignored);  // no half an export
    return rc;
  }
  if (zeros) std::fprintf(stderr, "qzv: %s: some audio frames could not be read; zeros stand in their place\n", a.file.c_str());
  std::fprintf(stderr, "%s: %llu samples (%lu Hz, %u channels, %u bit) written to %s\n", a.file.c_str(),
               static_cast<unsigned long long>(total), static_cast<unsigned long>(w.nSamplesPerSec), w.nChannels,
               w.wBitsPerSample, OutputName(a.audio).c_str());
  return 0;
}

int RunExport(Session& session, const ExportArgs& a) {
  if (a.video.empty() == a.audio.empty()) return FailText(a.file, "give exactly one of --video OUT.y4m and --audio OUT.wav");
  if (int rc = 0; !InputReadable(a.file, rc) || !MayWrite(a.audio.empty() ? a.video : a.audio, a.force, rc)) return rc;
  if (!a.audio.empty()) return ExportAudio(session, a);
  return ExportVideo(session, a);
}

// The time a --at text names: whole milliseconds, [[HH:]MM:]SS[.fff], or HH:MM:SS:FF (FF frames
// at the stream's rate). False with the reason for anything else, a negative time among them.
bool ParseTime(const std::string& text, double fps, LONGLONG& ms, std::string& error) {
  if (!text.empty() && text[0] == '-') {
    error = "--at " + text + ": a time cannot be negative";
    return false;
  }
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  auto whole = [](const std::string& t, LONGLONG& v) {
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoll(t);
    return true;
  };
  const std::string usage = "--at " + text + ": give milliseconds (1500), a time (1:02.5, 00:01:02.500) or HH:MM:SS:FF";
  LONGLONG v = 0;
  if (parts.size() == 1) {
    if (!whole(text, v)) {
      error = usage;
      return false;
    }
    ms = v;
    return true;
  }
  if (parts.size() > 4) {
    error = usage;
    return false;
  }
  // Seconds, with a fraction unless the last part counts frames.
  const bool frames = parts.size() == 4;
  std::string secondsText = frames ? parts[2] : parts.back();
  std::string fraction;
  if (const std::size_t dot = secondsText.find('.'); dot != std::string::npos && !frames) {
    fraction = secondsText.substr(dot + 1);
    secondsText.resize(dot);
    if (fraction.empty() || fraction.size() > 3 || fraction.find_first_not_of("0123456789") != std::string::npos) {
      error = usage;
      return false;
    }
    fraction.resize(3, '0');
  }
  LONGLONG total = 0;
  const std::size_t units = frames ? 3 : parts.size();
  for (std::size_t i = 0; i < units; ++i) {
    if (!whole(i + 1 == units ? secondsText : parts[i], v) || (i > 0 && v >= 60)) {
      error = usage;
      return false;
    }
    total = total * 60 + v;
  }
  if (frames) {
    LONGLONG ff = 0;
    if (!whole(parts[3], ff) || !(fps > 0) || static_cast<double>(ff) >= std::ceil(fps)) {
      error = "--at " + text + ": the frame number after the seconds must be below the frame rate";
      return false;
    }
    ms = FrameTime(static_cast<LONGLONG>(std::llround(static_cast<double>(total) * fps)) + ff, fps);
    return true;
  }
  ms = total * 1000 + (fraction.empty() ? 0 : std::stoll(fraction));
  return true;
}

int RunFrame(Session& session, const FrameArgs& a) {
  if (a.at.empty() == !a.frame.has_value()) return FailText(a.file, "give exactly one of --at TIME and --frame N");
  if (int rc = 0; !InputReadable(a.file, rc) || !MayWrite(a.out, a.force, rc)) return rc;
  Reader r;
  if (!MakeReader(session, r)) return 1;
  int rc = 0;
  if (!InitVideo(r, a.file, rc)) return rc;
  struct Exit {
    Reader& r;
    ~Exit() { r.video->Exit(); }
  } exitVideo{r};
  if (!HavePngWriter()) return FailText(a.out, "this build of qzv cannot write PNG files (libpng was not found)");
  StreamFacts f;
  if (!ReadFacts(r, a.file, f, rc)) return rc;
  if (f.frames <= 0) return FailText(a.file, "the stream has no frames");
  LONGLONG ms = 0;
  std::string error;
  const std::string range = "the stream has frames 0 to " + std::to_string(f.frames - 1) + " and lasts " +
                            std::to_string(f.durationMs) + " ms";
  if (a.frame) {
    if (*a.frame >= f.frames) return FailText(a.file, "--frame " + std::to_string(*a.frame) + ": no such frame; " + range);
    ms = FrameTime(*a.frame, f.fps);
  } else {
    if (!ParseTime(a.at, f.fps, ms, error)) return FailText(a.file, error);
    // The end time of the stream still gives the last frame, as the reader maps it.
    if (ms > f.durationMs) return FailText(a.file, "--at " + a.at + ": past the end; " + range);
  }
  const BITMAPINFOHEADER* header = nullptr;
  if (!GetFrame(r, a.file, PixelFormat::RGB24, ms, header, rc)) return rc;
  Bytes rgb;
  if (!RgbFromFrame(header, f.width, f.height, rgb, error)) return FailText(a.file, error);
  if (!WritePng(a.out, f.width, f.height, rgb, error)) return FailText(OutputName(a.out), error);
  std::fprintf(stderr, "%s: the frame at %lld ms written to %s\n", a.file.c_str(), static_cast<long long>(ms),
               OutputName(a.out).c_str());
  return 0;
}

// ---- make -----------------------------------------------------------------------------------

struct MakeArgs {
  std::string out;
  int frames = 50;
  std::string size = "320x240";
  double fps = 25.0;
  std::string audio = "48000";
  bool fields = false;
  std::optional<std::uint64_t> torn;
  std::string fromY4m;
  std::string from;  // an MJPEG file in another container (make_from.h)
  int quality = 85;
  std::string chroma = "420";
  std::string mask;  // hexadecimal; empty: no QZRVPI64 record
  double aspect = -1.0;
  bool force = false;  // replace an existing file
};

bool ParseSize(const std::string& text, int& w, int& h) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  char* end = nullptr;
  const long a = std::strtol(text.c_str(), &end, 10);
  if (end != text.c_str() + x) return false;
  const long b = std::strtol(text.c_str() + x + 1, &end, 10);
  if (*end != '\0' || a < 16 || b < 16 || a > 16384 || b > 16384) return false;
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

int RunMake(Session&, const MakeArgs& a, bool sizeGiven, bool fpsGiven, bool framesGiven) {
  if (!a.from.empty()) {
    if (sizeGiven || fpsGiven || framesGiven || !a.fromY4m.empty()) {
      return FailText(a.out, "--from takes the size, the frame rate and the frames from its file");
    }
    return RunMakeFrom(a.from, a.out, a.force);
  }
  qzvwriter::Options o;
  Chroma chroma = a.chroma == "444" ? Chroma::k444 : a.chroma == "422" ? Chroma::k422 : Chroma::k420;
  int width = 320, height = 240;
  double fps = a.fps;
  Y4mReader y4m;
  std::string error;
  if (!a.fromY4m.empty()) {
    if (sizeGiven) return FailText(a.out, "--size cannot be combined with --from-y4m (the Y4M file gives the size)");
    if (!y4m.Open(a.fromY4m, error)) return FailText(a.fromY4m, error);
    width = y4m.Width();
    height = y4m.Height();
    chroma = y4m.ChromaKind();
    if (!fpsGiven) fps = y4m.FrameRate();
    if (y4m.PixelAspect() > 0) o.aspectRatio = y4m.PixelAspect() * width / height;
  } else if (!ParseSize(a.size, width, height)) {
    return FailText(a.out, "--size must be WxH with each side from 16 to 16384 (got '" + a.size + "')");
  }
  if (!(fps > 0.001 && fps <= 1000.0)) return FailText(a.out, "--fps must lie above 0.001 and at most 1000");
  if (a.fields && height % 2 != 0) return FailText(a.out, "--fields needs an even picture height");
  if (a.aspect > 0) o.aspectRatio = a.aspect;
  o.width = width;
  o.height = height;
  o.frameRate = fps;
  o.fieldFlag = a.fields ? qzvwriter::kFlagFieldsFirst : 0;
  o.colorFormat = chroma == Chroma::k420 ? qzvwriter::kColorYV12 : chroma == Chroma::k422 ? 0x36315659u : 0x34325659u;
  std::uint32_t rate = 0;
  if (a.audio != "none") {
    char* end = nullptr;
    const long value = std::strtol(a.audio.c_str(), &end, 10);
    if (*end != '\0' || value < 1000 || value > 384000) {
      return FailText(a.out, "--audio must be a sample rate from 1000 to 384000, or none (got '" + a.audio + "')");
    }
    rate = static_cast<std::uint32_t>(value);
    o.audio = qzvwriter::AudioFormat{rate, 2, 16};
  }
  if (!a.mask.empty()) {
    char* end = nullptr;
    const unsigned long m = std::strtoul(a.mask.c_str(), &end, 16);
    if (*end != '\0' || m > 0xFFFFFFFFul) return FailText(a.out, "--mask must be a 32-bit hexadecimal number");
    o.mask = static_cast<std::uint32_t>(m);
  }
  o.tornAt = a.torn;
  const int frames = a.fromY4m.empty() || framesGiven ? a.frames : -1;  // -1: every frame of the Y4M file
  if (frames == 0 || frames < -1) return FailText(a.out, "--frames must be at least 1");
  std::error_code ec;
  if (!a.force && std::filesystem::exists(PathOf(a.out), ec)) {
    return FailText(a.out, "the file exists; --force replaces it");
  }
  if (!HaveJpegEncoder()) return FailText(a.out, "this build of qzv cannot encode JPEG (TurboJPEG was not found)");

  auto writer = qzvwriter::QzvWriter::Create(a.out, o, error);
  if (!writer) return FailText(a.out, error);
  // A file that could not be finished is removed: no half-written file is left to look like a capture.
  struct RemoveUnlessKept {
    std::unique_ptr<qzvwriter::QzvWriter>& writer;
    const std::string& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      writer.reset();
      std::error_code ignored;
      std::filesystem::remove(PathOf(path), ignored);
    }
  } cleanup{writer, a.out};
  std::uint64_t samplesDone = 0;
  int n = 0;
  InterruptGuard interrupt;
  ProgressLine progress(a.out, frames);
  for (; frames < 0 || n < frames; ++n) {
    if (InterruptGuard::Interrupted()) {
      std::fprintf(stderr, "\nqzv: %s: interrupted; the unfinished file is removed\n", a.out.c_str());
      return kInterrupted;
    }
    if (n > 0) progress.Update(n);
    YuvImage picture;
    if (!a.fromY4m.empty()) {
      if (!y4m.ReadFrame(picture, error)) {
        if (!error.empty()) return FailText(a.fromY4m, error);
        break;
      }
    } else {
      picture = TestPattern(width, height, chroma, n);
    }
    Bytes jpegA, jpegB;
    bool ok;
    if (a.fields) {
      ok = EncodeJpeg(FieldOf(picture, 0), a.quality, jpegA, error) && EncodeJpeg(FieldOf(picture, 1), a.quality, jpegB, error) &&
           writer->AddVideoFields(jpegA, jpegB, error);
    } else {
      ok = EncodeJpeg(picture, a.quality, jpegA, error) && writer->AddVideoFrame(jpegA, error);
    }
    if (ok && rate) {
      // The audio of this frame's period: the samples up to the end of frame n.
      const auto until = static_cast<std::uint64_t>(std::floor(static_cast<double>(n + 1) * rate / fps));
      if (until > samplesDone) {
        const auto count = static_cast<std::uint32_t>(until - samplesDone);
        ok = writer->AddAudioFrame(ToneSamples(samplesDone, count, rate, 2), count, error);
        samplesDone = until;
      }
    }
    if (!ok) return FailText(a.out, error);
  }
  progress.Done();
  if (n == 0) return FailText(a.fromY4m, "the Y4M file holds no frame");
  if (!writer->Finish(error)) return FailText(a.out, error);
  cleanup.keep = true;
  std::printf("%s: %d video frames (%d x %d, %.3f fps, %s JPEG%s), ", a.out.c_str(), n, width, height, fps,
              chroma == Chroma::k420 ? "4:2:0" : chroma == Chroma::k422 ? "4:2:2" : "4:4:4", a.fields ? ", two fields each" : "");
  if (rate) {
    std::printf("%zu audio frames (%u Hz stereo 16-bit, %llu samples), ", writer->Audio().size(), rate,
                static_cast<unsigned long long>(writer->TotalSamples()));
  } else {
    std::printf("no audio, ");
  }
  std::printf("%llu bytes", static_cast<unsigned long long>(writer->FileSize()));
  if (writer->Torn()) {
    std::printf(" (torn: the capture stops at byte %llu of %llu)", static_cast<unsigned long long>(writer->FileSize()),
                static_cast<unsigned long long>(writer->StreamSize()));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

std::vector<Command> FileCommands() {
  // Option storage lives as long as the program: CLI11 writes into it while parsing.
  static FileArg check, info;
  static RepairArgs repair;
  static ExportArgs exportArgs;
  static FrameArgs frame;
  static MakeArgs make;
  static CLI::Option *sizeOption = nullptr, *fpsOption = nullptr, *framesOption = nullptr;
  auto fileArg = [](CLI::App& app, std::string& into) {
    app.add_option("FILE", into, "the QZV file")->required();
  };
  return {
      {"info", "print the size, frame rate, length, aspect, field order and audio of a QZV file",
       [&](CLI::App& app) {
         fileArg(app, info.file);
         app.add_flag("--json", info.json, "print one JSON object");
         app.footer("Examples:\n  qzv info capture.qzv\n  qzv info --json capture.qzv");
       },
       [](Session& s) { return RunInfo(s, info, info.json); }},
      {"check", "exit 0 when the plug-in accepts the file, else print why not",
       [&](CLI::App& app) {
         fileArg(app, check.file);
         app.footer("Exit status: 0 intact, 2 repairable ('qzv repair' rebuilds its frame table), 1 unreadable.\n"
                    "Example:\n  qzv check capture.qzv && echo intact");
       },
       [](Session& s) { return RunCheck(s, check); }},
      {"repair", "let the plug-in rebuild a missing or broken frame table and write it into the file",
       [&](CLI::App& app) {
         fileArg(app, repair.file);
         app.add_flag("--yes,-y", repair.yes, "write the rebuilt table without asking");
         app.footer("Example:\n  qzv repair interrupted.qzv --yes");
       },
       [](Session& s) { return RunRepair(s, repair); }},
      {"export", "write the video as Y4M or the audio as WAV",
       [&](CLI::App& app) {
         fileArg(app, exportArgs.file);
         app.add_option("--video", exportArgs.video, "the Y4M file to write (- for standard output)");
         app.add_option("--audio", exportArgs.audio, "the WAV file to write (- for standard output)");
         app.add_flag("--force", exportArgs.force, "replace the output when it exists");
         app.add_option("--format", exportArgs.format,
                        "the colour format to ask the plug-in for (default: yv12, yuy2 or rgb24, as the file's chroma allows)")
             ->check(CLI::IsMember({"yv12", "yuy2", "rgb24"}));
         app.footer("Examples:\n  qzv export capture.qzv --video capture.y4m\n  qzv export capture.qzv --video - | ffplay -\n"
                    "  qzv export capture.qzv --audio capture.wav");
       },
       [](Session& s) { return RunExport(s, exportArgs); }},
      {"frame", "write the frame at a time as PNG",
       [&](CLI::App& app) {
         fileArg(app, frame.file);
         app.add_option("--at", frame.at, "the time: milliseconds, [[HH:]MM:]SS[.fff] or HH:MM:SS:FF");
         app.add_option("--frame", frame.frame, "the frame number (0 is the first)")->check(CLI::NonNegativeNumber);
         app.add_flag("--force", frame.force, "replace the output when it exists");
         app.add_option("-o,--output", frame.out, "the PNG file to write (- for standard output)")->required();
         app.footer("Examples:\n  qzv frame capture.qzv --at 00:00:01.500 -o still.png\n  qzv frame capture.qzv --frame 0 -o first.png");
       },
       [](Session& s) { return RunFrame(s, frame); }},
      {"make", "write a QZV file: a moving test pattern and a tone, or the frames of a Y4M file",
       [&](CLI::App& app) {
         app.add_option("OUT", make.out, "the QZV file to write")->required();
         framesOption = app.add_option("--frames", make.frames, "number of video frames (default 50)")
                            ->check(CLI::Range(1, 1000000));
         sizeOption = app.add_option("--size", make.size, "picture size WxH (default 320x240)");
         fpsOption = app.add_option("--fps", make.fps, "frames per second (default 25)");
         app.add_option("--audio", make.audio, "audio sample rate, or none (default 48000)");
         app.add_flag("--fields", make.fields, "store every frame as two fields (FLDA/FLDB)");
         app.add_option("--torn", make.torn, "stop writing at this byte, as an interrupted capture does");
         app.add_option("--from-y4m", make.fromY4m, "take the frames from this Y4M file");
         app.add_option("--from", make.from, "copy the MJPEG pictures and PCM audio of this file (MKV, AVI, MOV ...) without re-encoding");
         app.add_option("--quality", make.quality, "JPEG quality (default 85)")->check(CLI::Range(1, 100));
         app.add_option("--chroma", make.chroma, "chroma subsampling (default 420)")
             ->check(CLI::IsMember({"420", "422", "444"}));
         app.add_option("--mask", make.mask, "mask the frame data with this 32-bit value (hexadecimal)");
         app.add_option("--aspect", make.aspect, "picture aspect ratio (width / height)");
         app.add_flag("--force", make.force, "replace OUT when it exists");
         app.footer("Example:\n  qzv make sample.qzv --frames 100 --size 720x576 --fields --aspect 1.7777778");
       },
       [](Session& s) {
         return RunMake(s, make, sizeOption && sizeOption->count() > 0, fpsOption && fpsOption->count() > 0,
                        framesOption && framesOption->count() > 0);
       }},
  };
}

int DemoSample(Session& session, const std::string& folder) {
  if (!HaveJpegEncoder()) {
    std::printf("(this build cannot encode JPEG: no sample file)\n");
    return 0;
  }
  // The files stay for the user to open; each run replaces the last one's.
  std::error_code ec;
  std::filesystem::path dir = folder.empty() ? std::filesystem::temp_directory_path(ec) / "qzv-demo" : PathOf(folder);
  if (ec) return FailText("demo", "no temporary folder: " + ec.message());
  std::filesystem::create_directories(dir, ec);
  if (ec) return FailText(Utf8Path(dir), "cannot make the folder: " + ec.message());
  const std::string file = Utf8Path(dir / "sample.qzv");
  MakeArgs make;
  make.out = file;
  make.frames = 25;
  make.force = true;
  std::printf("\nqzv make %s --frames 25\n", file.c_str());
  int rc = RunMake(session, make, false, false, true);
  if (rc != 0) return rc;
  std::printf("\nqzv check %s\n", file.c_str());
  rc = RunCheck(session, FileArg{file});
  if (rc == 0) {
    std::printf("\nqzv info %s\n", file.c_str());
    rc = RunInfo(session, FileArg{file}, false);
  }
  // A decoded frame, through the codec module beside the plug-in.
  const std::string png = file.substr(0, file.size() - 4) + ".png";
  if (rc == 0 && HavePngWriter()) {
    std::printf("\nqzv frame %s --at 500 -o %s\n", file.c_str(), png.c_str());
    FrameArgs frame;
    frame.file = file;
    frame.out = png;
    frame.at = "500";
    frame.force = true;
    rc = RunFrame(session, frame);
  }
  // The same capture as an interruption leaves it: no frame table, the last frame cut; the
  // repair rebuilds the table from the whole frames and writes it back.
  const std::string torn = file.substr(0, file.size() - 4) + "-torn.qzv";
  if (rc == 0) {
    MakeArgs cut = make;
    cut.out = torn;
    const std::uintmax_t size = std::filesystem::file_size(PathOf(file), ec);
    cut.torn = ec ? 200000 : size * 3 / 4;
    std::printf("\nqzv make %s --frames 25 --torn %llu\n", torn.c_str(), static_cast<unsigned long long>(*cut.torn));
    rc = RunMake(session, cut, false, false, true);
  }
  if (rc == 0) {
    std::printf("\nqzv repair %s --yes\n", torn.c_str());
    RepairArgs repair;
    repair.file = torn;
    repair.yes = true;
    rc = RunRepair(session, repair);
  }
  if (rc == 0) {
    std::printf("\nqzv info %s\n", torn.c_str());
    rc = RunInfo(session, FileArg{torn}, false);
  }
  if (rc == 0) {
    std::printf("\nThe demo's files are in %s:\n  %s  the sample\n  %s  its frame at 500 ms\n"
                "  %s  the torn copy, repaired\nTry: qzv info %s\n",
                Utf8Path(dir).c_str(), file.c_str(), png.c_str(), torn.c_str(), file.c_str());
  }
  return rc;
}

}  // namespace qzvtool
