// What the file commands of qzv (tools/cmd_*.cpp) share: messages, input and output checks,
// progress on a terminal and Ctrl-C, the host's progress object, and a reader with its interfaces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "media.h"
#include "session.h"
#include "time_range.h"

namespace qzvtool {

// ---- Messages ---------------------------------------------------------------------------------

// One line for standard error ("qzv: ..."), or for the thread's capture while one is active.
void ErrorLine(const std::string& line);
// While it lives, this thread's ErrorLine messages collect in a string instead (a batch worker
// keeps each file's messages together, to print them in the order the files were named);
// progress lines are shown only when progress is set (one file at a time).
class MessageCapture {
 public:
  MessageCapture(std::string& into, bool progress);
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  static bool ProgressShown();

 private:
  std::string* m_previous;
  bool m_progress;
};

// "0x80004005 E_FAIL": the HRESULT and its name where it has one.
std::string HrName(HRESULT hr);
// "qzv: FILE: what (Slot answered 0x80004005 E_FAIL)" on standard error; returns 1.
// E_NOTIMPL from most slots means the plug-in lacks the operation; SetColorFormat answers it for a
// format it does not offer (notImplemented false).
int Fail(const std::string& file, const std::string& what, const char* slot, HRESULT hr, bool notImplemented = true);
// "qzv: FILE: what" on standard error; returns 1.
int FailText(const std::string& file, const std::string& what);
// The same for a usage error (options that do not go together, a value of the wrong form); returns 2.
int UsageFail(const std::string& file, const std::string& what);

std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Path(const std::filesystem::path& p);

// What an open failure most likely means, for the message.
std::string OpenProblem(const std::string& file, HRESULT hr);
// Why an input file cannot be read, in words; empty when it opens for reading.
std::string InputProblem(const std::string& file);
// Prints the problem of an input file that cannot be read; true when it can.
bool InputReadable(const std::string& file, int& rc);
// True when the file begins with the root header of a QZV file.
bool LooksLikeQzv(const std::string& file);
// The message for a file that does not begin with a QZV root.
inline constexpr const char kNotQzv[] = "not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)";


// ---- Long jobs: progress on a terminal, Ctrl-C ------------------------------------------------

// Exit status of a job stopped by Ctrl-C, as shells report a SIGINT.
constexpr int kInterrupted = 130;

// While it lives, Ctrl-C asks the job to stop (Interrupted()), so that it removes its unfinished
// output, instead of ending the process at once.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool Interrupted();

 private:
  void (*m_previous)(int);
};

// "OUT: 120/500 frames, 48 fps, 8 s left" on one line of standard error, when it is a terminal;
// nothing otherwise. The line is cleared at the end.
class ProgressLine {
 public:
  ProgressLine(std::string what, long long total);
  ~ProgressLine() { Done(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Clears the line.
  void Done();
  void Update(long long done);

 private:
  std::string m_what;
  long long m_total;
  bool m_on;
  bool m_shown = false;
  std::size_t m_width = 0;  // of the longest line shown
  std::chrono::steady_clock::time_point m_start, m_last;
};

// True when out names an existing file that writing it would replace: not standard output, a
// character device (/dev/null, /dev/stdout, a terminal) or a pipe, which are written as they are.
bool ReplacesAFile(const std::string& out);
// An output that exists is replaced only with --force (standard output, a device such as
// /dev/null and a pipe are always written); a folder is refused with a message that says so.
// False with the message printed and rc 1.
bool MayWrite(const std::string& out, bool force, int& rc);

// No command writes over what it reads: every output must be a file other than each input and
// each other output. Files are compared by identity (device and inode, volume and file index),
// so that a hard link, a symbolic link or another spelling of a name is caught; "-" stands for
// the file standard output is written to (a '>> FILE' of the shell). --force does not change
// this. False with "qzv: OUT: ..." printed and rc 1; nothing is created or removed.
bool OutputsApart(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, int& rc);

// ---- The host's progress object and consent ---------------------------------------------------

// Yes: write a rebuilt table back. Ask: ask on the terminal. No: do not rebuild at all.
enum class Consent { Yes, Ask, No };

// IHostProgress with IRepairPermission and IRepairPlanReview, as a host hands it over in
// StatusInfo. Owned by the Reader it is given to (which outlives the plug-in's reader); Release
// never deletes it.
class ToolProgress final : public IHostProgress, public IRepairPermission, public IRepairPlanReview {
 public:
  ToolProgress(std::string file, Consent consent) : m_file(std::move(file)), m_consent(consent) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }

  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginProgress(const char* caption, LONG minimum, LONG maximum) override;
  HRESULT STDMETHODCALLTYPE SetProgress(LONG position) override;
  HRESULT STDMETHODCALLTYPE EndProgress() override;

  // Exactly S_OK lets the reader rebuild the table and write it back. Without consent the answer
  // is a failure, which stops the rebuild (a success other than S_OK would let the reader rebuild
  // for this session only, in memory): the read-only commands then say how to repair the file.
  HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT, LONG_PTR, LONG_PTR) override;

  // The plug-in's plan of the repair, before its first write: kept, and S_OK only when the
  // function given to BeforeApplying (if any) returns true.
  HRESULT STDMETHODCALLTYPE ReviewPlan(IRepairPlan* plan) override;

  bool Asked() const { return m_asked; }
  // The answer ran out of memory (and refused).
  bool OutOfMemory() const { return m_outOfMemory; }
  bool Granted() const { return m_granted; }
  // Runs once consent is given and before the answer goes back (the reader has written nothing
  // yet); when it returns false the answer is a refusal, and nothing is rebuilt or written.
  void BeforeConsent(std::function<bool()> fn) { m_beforeConsent = std::move(fn); }
  // Runs with the plan of the repair before the plug-in writes anything; when it returns false
  // the plan is declined and nothing is written.
  void BeforeApplying(std::function<bool(IRepairPlan&)> fn) { m_beforeApplying = std::move(fn); }
  // The plan last shown, or null: its GetResult tells what the repair did.
  IRepairPlan* Plan() const { return m_plan.Get(); }

 private:
  HRESULT Answer();

  std::function<bool()> m_beforeConsent;
  std::function<bool(IRepairPlan&)> m_beforeApplying;
  hostkit::ComRef<IRepairPlan> m_plan;
  std::string m_file;
  Consent m_consent;
  std::atomic<LONG> m_refs{0};
  LONG m_min = 0, m_max = 1000;
  int m_shown = -1;
  bool m_on = false;  // the progress is shown (standard error is a terminal)
  bool m_asked = false, m_granted = false, m_outOfMemory = false;
};

// A progress object whose answer to the repair question is a success other than S_OK: the reader
// rebuilds a missing or broken frame table in memory, as a host's Init would, and the file keeps
// every byte (the host kit's).
using hostkit::InMemoryRebuild;

// ---- Reader access ----------------------------------------------------------------------------

struct Reader {
  // Declared first, so that it outlives the reader, which keeps a plain pointer to it.
  std::unique_ptr<ToolProgress> progress;
  hostkit::ComRef<IQZVideoStream> video;
  hostkit::ComRef<IQZBasicAudioReader> audio;
  hostkit::ComRef<IQZStatus> status;
  hostkit::ComRef<IQZColorFormatSupport> color;
};

// A new reader with its interfaces; null plug-in or reader: the message is printed.
bool MakeReader(Session& session, Reader& r);
// Hands the reader a progress object of its own (SetStatusInfo); returns it.
ToolProgress& SetProgress(Reader& r, const std::string& file, Consent consent);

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
LONGLONG FramesFromDuration(LONGLONG durationMs, double fps);
// Reads the stream facts; on failure prints the message and returns false.
bool ReadFacts(Reader& r, const std::string& file, StreamFacts& f, int& rc);
// The read-only commands hand the reader a progress object that refuses a rebuild: a file without
// a readable frame table is left exactly as it is, and the command says how to repair it.
int NoTableFailure(const std::string& file, const char* slot, HRESULT hr);
// True when a reader that may rebuild the frame table in memory reads the file's frames: an
// interrupted capture, which CheckFile refuses for its unfinished header records, that
// 'qzv repair' can finish.
bool TableRebuildsInMemory(Session& session, const std::string& file);
// OpenAudio's answer for a reader that may rebuild the frame table in memory (E_UNEXPECTED when
// no reader can be made; the message is printed). E_FAIL: the rebuild finds no table to make.
HRESULT OpenWithRebuildInMemory(Session& session, const std::string& file);
// Why a QZV file whose frame table cannot even be rebuilt in memory is unreadable, in words:
// "it holds no whole video frame ..." when the file's own frame walk finds none (a copy cut
// before the end of its first frame), else that no frame table can be made of its frames.
std::string NoTableCanBeBuilt(const std::string& file);
// CheckFile with the reason in words on failure; prints the acceptance unless quietSuccess.
int CheckWith(Reader& r, const std::string& file, bool quietSuccess);

// ---- Ranges: --start and --duration ------------------------------------------------------------

// --start TIME and --duration TIME as given (export, remux, sheet); empty: not given.
struct RangeArgs {
  std::string start, duration;
  bool Given() const { return !start.empty() || !duration.empty(); }
};
void AddRangeOptions(CLI::App& app, RangeArgs& range);

// A range read from its options: from startUs, durationUs long (-1: to the end).
struct TimeRange {
  std::int64_t startUs = 0, durationUs = -1;
};
// False for a TIME of the wrong form or a duration of 0, with the message printed and rc 2.
bool ParseRange(const std::string& file, const RangeArgs& args, TimeRange& range, int& rc);
// The whole frames of the range in a stream of frames at fps (qzvtime::SpanOfRange); a start at
// or past the end: false with the message printed and rc 1.
bool FramesOfRange(const std::string& file, const RangeArgs& args, const TimeRange& range, double fps,
                   LONGLONG frames, LONGLONG durationMs, qzvtime::FrameSpan& span, int& rc);
// "frames F to L from T ms, " for a range that is not the whole stream, else "".
std::string RangeText(const qzvtime::FrameSpan& span, LONGLONG frames, double fps);

// ---- Frames -----------------------------------------------------------------------------------

enum class PixelFormat { YV12, YUY2, YV24, RGB24 };

// The time that maps to frame index (the reader truncates ms × fps / 1000).
LONGLONG FrameTime(LONGLONG index, double fps);
// Init for frame reading (a file without a readable frame table is left alone); prints the failure.
bool InitVideo(Reader& r, const std::string& file, int& rc);
// One frame through SetColorFormat and GetVideoFrame. A format the plug-in does not offer is
// reported unless quietRefusal is set (refused then tells the caller).
// With ask, a frame the plug-in does not deliver is named by its index, time and byte offset
// when the file's own frame table holds it, and said to be damaged (what its chunk shows).
struct FrameAsk {
  LONGLONG index = -1;
  bool formatProven = false;  // a frame was delivered in this format before: it is not the format
  bool quietDamage = false;   // a damaged frame is not reported but told in damage (rc 1)
  std::string damage;         // "frame N (at T ms, byte offset O) is damaged: ..."
};
bool GetFrame(Reader& r, const std::string& file, PixelFormat format, LONGLONG ms, const BITMAPINFOHEADER*& header,
              int& rc, bool quietRefusal = false, bool* refused = nullptr, FrameAsk* ask = nullptr);
// The delivered RGB24 picture as 8-bit R, G, B rows, top row first, exactly as decoded.
bool RgbFromFrame(const BITMAPINFOHEADER* h, LONG width, LONG height, Bytes& rgb, std::string& error);

}  // namespace qzvtool
