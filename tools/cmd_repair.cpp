// qzv repair FILE [--yes] [--output NEW] [--undo] [--force]: lets the plug-in rebuild a missing or
// broken frame table and, with the user's consent, write it into the file; a fresh reader then
// checks the result. In place, the bytes the repair may cut or overwrite are saved first into an
// undo record (toolkit/undo.h), from which --undo restores the original; with --output the repair
// is made on a copy and FILE keeps every byte.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cmd_common.h"
#include "commands.h"
#include "qzvlayout.h"
#include "undo.h"
#include "unfinished_file.h"

namespace qzvtool {

namespace {

// What the plug-in's repair did, from its plan (the one the tool was shown, if any).
struct RepairReport {
  bool planned = false;
  RepairPlanInfo info{};
  RepairResult result{};
};

RepairReport ReportOf(const ToolProgress& progress) {
  RepairReport r;
  r.info.ulSize = QZV_REPAIR_PLAN_INFO_SIZE;
  r.result.ulSize = QZV_REPAIR_RESULT_SIZE;
  IRepairPlan* plan = progress.Plan();
  r.planned = plan && SUCCEEDED(plan->GetInfo(&r.info)) && SUCCEEDED(plan->GetResult(&r.result));
  return r;
}

// What the repair reports, for --json: every key from the start (null until it is known), in the
// order they are printed. Report() prints the text lines unless --json or --quiet.
struct JsonReport {
  bool text = true;
  Json json = Json::Object();
  JsonReport() {
    for (const char* key : {"schema_version", "file", "output", "result", "result_reason", "exit_status", "video_frames",
                            "duration", "kept_video_frames", "kept_audio_frames", "kept_audio_samples", "cut_bytes",
                            "cut_from", "table_bytes", "table_at", "table_forms", "file_size", "undo_record", "restored_size"}) {
      json.Set(key, Json::Null());
    }
    json.Set("schema_version", Json::Int(kJsonSchemaVersion));
  }
};
JsonReport g_report;

template <class... A>
void Report(const char* format, A... args) {
  if (g_report.text) std::printf(format, args...);
}

// The step that failed, as the plug-in's result names it ("<step> failed - GetLastError() =
// <code>"), or empty when none did.
std::string FailedRepairStep(const RepairReport& r) {
  if (!r.planned || r.result.ulState != QZV_REPAIR_FAILED || r.result.wszFailed[0] == 0) return {};
  return hostkit::Utf8(r.result.wszFailed) + " failed - GetLastError() = " + std::to_string(r.result.ulLastError);
}

// The repair's outcome as the reader reported it and a fresh reader sees the file: 0 when the
// table is intact or was rebuilt and written; else the message is printed.
int CheckRepairResult(Session& session, const std::string& file, const ToolProgress& progress, HRESULT hr,
                      const RepairReport& report) {
  // With consent, a failure may come after the table was written back (the reader reports the
  // rewrite of its header records too): the fresh reader below decides.
  const HRESULT repairResult = hr;
  if (FAILED(hr) && !progress.Granted()) return Fail(file, OpenProblem(file, hr), "OpenAudio", hr);
  // A repair that failed on its way leaves a file that the next repair rebuilds again; the reader
  // may still have read it from its table in memory.
  std::string step = FailedRepairStep(report);
  // Out of memory before a plan could be made: the rebuild itself (or the plan) failed.
  if (step.empty() && !report.planned && hr == E_OUTOFMEMORY) step = "rebuilding the frame table failed - out of memory";
  if (progress.Granted() && !step.empty()) {
    const std::string what = "not repaired: " + step + "; the file is left for the next 'qzv repair' to rebuild";
    return FAILED(hr) ? Fail(file, what, "OpenAudio", hr) : FailText(file, what);
  }
  if (!progress.Asked()) {
    g_report.json.Set("result", Json::String("nothing_to_repair"));
    Report("%s: the frame table is intact; nothing to repair\n", file.c_str());
    return 0;
  }
  // Check the result as a fresh reader sees it: the table must now be read, not rebuilt.
  Reader again;
  if (!MakeReader(session, again)) return 1;
  ToolProgress& refuse = SetProgress(again, file, Consent::No);
  hr = again.audio->OpenAudio(file.c_str());
  again.audio->CloseAudio();
  if (FAILED(hr) || refuse.Asked()) {
    if (repairResult == E_FAIL && OpenWithRebuildInMemory(session, file) == E_FAIL) {
      return FailText(file, "not repaired: " + NoTableCanBeBuilt(file) + "; the file is unchanged");
    }
    if (FAILED(repairResult)) return Fail(file, "the frame table could not be rebuilt or written back", "OpenAudio", repairResult);
    return Fail(file, "the repaired file still has no readable frame table", "OpenAudio", hr);
  }
  if (const int rc = CheckWith(again, file, true); rc != 0) return rc;
  StreamFacts f;
  int rc = 0;
  if (!ReadFacts(again, file, f, rc)) return rc;
  g_report.json.Set("result", Json::String("repaired"));
  g_report.json.Set("video_frames", Json::Int(f.frames));
  g_report.json.Set("duration", Json::Real(static_cast<double>(f.durationMs) / 1000.0, 3));
  Report("%s: frame table rebuilt and written: %lld video frame%s (%.3f s)\n", file.c_str(),
              static_cast<long long>(f.frames), f.frames == 1 ? "" : "s", static_cast<double>(f.durationMs) / 1000.0);
  if (FAILED(repairResult)) {
    std::fprintf(stderr, "qzv: %s: note: the plug-in answered %s while it rewrote the video header; the file reads fine now\n",
                 file.c_str(), HrName(repairResult).c_str());
  }
  return 0;
}

// What the repair did: the frames the repaired file keeps, and the cut and the table as the
// plug-in's plan made them.
void PrintRepairReport(const std::string& file, const RepairReport& report) {
  qzvlayout::Layout layout;
  qzvlayout::FrameWalk walk;
  std::string error;
  if (!qzvlayout::ReadLayout(file, layout, error) || !layout.framesList || !qzvlayout::WalkFrames(file, layout, walk, error)) {
    Report("kept         (the repaired file's layout cannot be read: %s)\n", error.c_str());
    return;
  }
  const RepairPlanInfo& plan = report.info;
  const std::uint64_t cut = plan.ui64FileSize > plan.ui64CutAt ? plan.ui64FileSize - plan.ui64CutAt : 0;
  {
    Json& j = g_report.json;
    j.Set("kept_video_frames", Json::Uint(walk.video));
    j.Set("kept_audio_frames", Json::Uint(walk.audio));
    j.Set("kept_audio_samples", Json::Uint(walk.audioSamples));
    j.Set("cut_bytes", Json::Uint(cut));
    j.Set("cut_from", Json::Uint(plan.ui64CutAt));
    j.Set("table_bytes", Json::Uint(plan.ui64TableBytes));
    j.Set("table_at", Json::Uint(plan.ui64CutAt));
    Json forms = Json::Array();
    if (layout.positionTable) forms.Push(Json::Int(1));
    if (layout.entryList) forms.Push(Json::Int(2));
    j.Set("table_forms", std::move(forms));
    j.Set("file_size", Json::Uint(report.result.ui64FileSize));
  }
  Report("kept         %llu video frame%s, ", static_cast<unsigned long long>(walk.video), walk.video == 1 ? "" : "s");
  if (walk.audio == 0) {
    Report("no audio\n");
  } else {
    Report("%llu audio frame%s (%llu samples)\n", static_cast<unsigned long long>(walk.audio), walk.audio == 1 ? "" : "s",
                static_cast<unsigned long long>(walk.audioSamples));
  }
  Report("cut          %llu byte%s behind the last whole frame (from byte %llu on)\n", static_cast<unsigned long long>(cut),
         cut == 1 ? "" : "s", static_cast<unsigned long long>(plan.ui64CutAt));
  Report("table        %llu bytes written at byte %llu (%s); the file now has %llu bytes\n",
         static_cast<unsigned long long>(plan.ui64TableBytes), static_cast<unsigned long long>(plan.ui64CutAt),
              layout.positionTable && layout.entryList ? "position table and entry list"
              : layout.entryList                       ? "entry list"
                                                       : "position table",
              static_cast<unsigned long long>(report.result.ui64FileSize));
}

// The message for a file that changed while the repair looked at it (rest: what became of it).
std::string StillWritten(const std::string& rest) {
  return "the file is still being written (it grew during the scan); " + rest;
}
constexpr const char kRepairLater[] = "repair it once the program that writes it has closed it";

// True when file still has the size and last-write time of stamp; else false with the message
// printed (rest: what became of it).
bool StillAsStamped(const std::string& file, const QzFileStamp& stamp, const std::string& rest) {
  QzFileStamp now{};
  std::string error;
  if (!qzvundo::FileStamp(file, now, error)) {
    FailText(file, "not repaired: " + error);
    return false;
  }
  if (QzSameFileStamp(stamp, now)) return true;
  FailText(file, StillWritten(rest));
  return false;
}

// Saves what the plug-in's plan of the repair of file cuts or overwrites (its ranges) into the
// undo record, flushed to the disk, while the file keeps the stamp it had before the repair
// began; false with the message printed (and no record left).
bool SaveUndoRecord(const std::string& file, bool replace, const QzFileStamp& stamp, IRepairPlan& plan) {
  const std::string undo = qzvundo::UndoPath(file);
  std::string error;
  // The plan was made of the file as it is now: the record holds the bytes it changes.
  if (!StillAsStamped(file, stamp, std::string("nothing was written into it: ") + kRepairLater)) return false;
  if (!qzvundo::SavePlanRecord(file, plan, undo, replace, error)) {
    FailText(file, "not repaired: " + error);
    return false;
  }
  // The record holds the file as it was only when nothing wrote into it meanwhile.
  if (!StillAsStamped(file, stamp, std::string("nothing was written into it: ") + kRepairLater)) {
    if (!qzvundo::RemoveRecord(undo, error)) std::fprintf(stderr, "qzv: %s\n", error.c_str());
    return false;
  }
  return true;
}

// After a repair that failed: an undo record of a file that is still the original goes; one of a
// changed file stays, and the message says how to use it.
void SettleUndoRecord(const std::string& file) {
  const std::string undo = qzvundo::UndoPath(file);
  qzvundo::Record record;
  std::string error;
  if (qzvundo::ReadRecord(undo, record, error) && qzvundo::MatchesOriginal(file, undo, record, error)) {
    if (!qzvundo::RemoveRecord(undo, error)) std::fprintf(stderr, "qzv: %s\n", error.c_str());
    return;
  }
  std::fprintf(stderr,
               "qzv: %s: the original's bytes are kept in %s; 'qzv repair %s --yes' finishes the repair, 'qzv repair --undo "
               "%s' restores the original\n",
               file.c_str(), undo.c_str(), file.c_str(), file.c_str());
}

// What to do with an undo record found before a repair in place. Continue: repair (reuse: the
// record there is the original's, keep it); otherwise the exit code, with the message printed.
struct UndoStart {
  bool proceed = false;
  bool reuse = false;
  int rc = 1;
  std::string refusal;  // when the repair comes to write: refused with this message
};

// A sealed record is an earlier, finished repair's: kept unless --force. An unsealed one is a
// repair (or an undo) that was interrupted: the original is restored from it, and the repair
// starts again from there. An unfinished record beside it was never needed and goes.
UndoStart PrepareUndoRecord(const std::string& file, Consent& consent, bool replace, const QzFileStamp& stamp) {
  const std::string undo = qzvundo::UndoPath(file);
  std::error_code ec;
  std::string error;
  if (std::filesystem::exists(PathOf(qzvundo::PartPath(undo)), ec)) {
    // Written before the repair changed anything: the file is as that repair found it.
    std::filesystem::remove(PathOf(qzvundo::PartPath(undo)), ec);
    if (ec || !qzvundo::FlushFolderOf(undo, error)) {
      FailText(file, "not repaired: " + qzvundo::PartPath(undo) + ": cannot remove it: " + (ec ? ec.message() : error));
      return {};
    }
    std::fprintf(stderr, "qzv: %s: note: an earlier repair stopped before it changed the file; its unfinished undo record "
                         "is removed\n", file.c_str());
  }
  if (!std::filesystem::exists(PathOf(undo), ec)) return {true, false, 0, {}};
  // A record that is kept makes no repair, but a file that needs none is still found intact.
  qzvundo::Record record;
  if (!qzvundo::ReadRecord(undo, record, error)) {
    if (replace) return {true, false, 0, {}};
    return {true, false, 0, "not repaired: " + undo + " is " + error + "; --force replaces it"};
  }
  if (record.sealed) {
    if (replace) return {true, false, 0, {}};
    return {true, false, 0,
            "not repaired: " + undo + " holds the undo record of an earlier repair; 'qzv repair --undo " + file +
                "' restores that original, --force replaces the record"};
  }
  if (qzvundo::MatchesOriginal(file, undo, record, error)) return {true, true, 0, {}};
  // The file is a repair's unfinished work: back to the original the record holds.
  if (consent == Consent::Ask) {
    std::fprintf(stderr, "%s: an earlier repair of it was interrupted. Restore the original from %s and repair it again? [y/N] ",
                 file.c_str(), undo.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) std::fprintf(stderr, "\n");
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    if (answer != "y" && answer != "Y" && answer != "yes") {
      FailText(file, "not repaired: it holds an interrupted repair's unfinished work; 'qzv repair " + file +
                         " --yes' finishes the repair, 'qzv repair --undo " + file + "' restores the original");
      return {};
    }
    consent = Consent::Yes;  // asked once
  }
  if (!StillAsStamped(file, stamp, std::string("nothing was written into it: ") + kRepairLater)) return {};
  if (!qzvundo::Restore(file, undo, record, error)) {
    FailText(file, "not repaired: the interrupted repair's original cannot be restored: " + error +
                       "; the record stays for 'qzv repair --undo " + file + "'");
    return {};
  }
  std::fprintf(stderr, "qzv: %s: note: an earlier repair of it was interrupted; the original is restored from %s and "
                       "repaired again\n", file.c_str(), undo.c_str());
  return {true, true, 0, {}};
}

// Out of memory on the way (the exception goes on to main): the record is settled as after a
// failed repair, so that it is gone when the file is still the original and kept, with a note,
// when the reader changed the file.
struct SettleOnException {
  const std::string& file;
  const bool& saved;
  const int exceptions = std::uncaught_exceptions();
  ~SettleOnException() {
    if (!saved || std::uncaught_exceptions() <= exceptions) return;
    try {
      SettleUndoRecord(file);
    } catch (...) {
      std::fprintf(stderr, "qzv: %s: its undo record may hold the original's bytes; 'qzv repair --undo %s' restores it\n",
                   file.c_str(), file.c_str());
    }
  }
};

// The repair of file in place. undo: save the undo record first (replaceUndo: over an old one).
// Its steps: the file's stamp and the undo record found there, the reader's open with the checks
// at the consent, then what came of it. The members are let go in reverse order: a record is
// settled while the reader still holds the file, and Ctrl-C is given back last.
class InPlaceRepair {
 public:
  InPlaceRepair(Session& session, const std::string& file, Consent consent, bool undo, bool replaceUndo)
      : m_session(session), m_file(file), m_consent(consent), m_undo(undo), m_replaceUndo(replaceUndo),
        m_undoPath(qzvundo::UndoPath(file)) {}

  int Run() {
    m_session.Host().SetText(QZV_TEXT_REBUILDING_FRAME_TABLE, TEXT("Rebuilding the frame table"));
    if (const std::optional<int> rc = Prepare()) return *rc;
    if (!MakeReader(m_session, m_reader)) return 1;
    m_progress = &SetProgress(m_reader, m_file, m_consent);
    std::error_code ec;
    m_undoExisted = std::filesystem::exists(PathOf(m_undoPath), ec);
    m_progress->BeforeConsent([this] { return AtConsent(); });
    m_progress->BeforeApplying([this](IRepairPlan& plan) { return AtPlan(plan); });
    // Opening for audio reads the frame table, rebuilds it when it must and, with consent, writes
    // it back, without needing the decoder.
    const HRESULT hr = m_reader.audio->OpenAudio(m_file.c_str());
    m_reader.audio->CloseAudio();
    return Outcome(hr);
  }

 private:
  // The stamp before anything reads the file (a file that changes from here on is still being
  // written) and the undo record found beside it; an exit code when the repair ends here.
  std::optional<int> Prepare() {
    if (std::string error; !qzvundo::FileStamp(m_file, m_stamp, error)) return FailText(m_file, "not repaired: " + error);
    if (m_undo) {
      const UndoStart start = PrepareUndoRecord(m_file, m_consent, m_replaceUndo, m_stamp);
      if (!start.proceed) return start.rc;
      m_reuseUndo = start.reuse;
      m_undoRefusal = start.refusal;
      // A restored original was written just now, by this repair.
      if (std::string error; m_reuseUndo && !qzvundo::FileStamp(m_file, m_stamp, error)) {
        return FailText(m_file, "not repaired: " + error);
      }
    }
    return std::nullopt;
  }

  // Once consent is given, Ctrl-C no longer ends the process: the repair runs to its end (or,
  // before it writes, stops), and the message says where the file stands. Before that (the
  // question on the terminal included) it ends the process as ever: nothing was written.
  bool AtConsent() {
    m_interrupt.emplace();
    m_refusedBeforeWriting = true;
    if (InterruptGuard::Interrupted()) {
      m_interruptedBeforeWriting = true;
      return false;
    }
    if (!m_undoRefusal.empty()) {
      FailText(m_file, m_undoRefusal);
      return false;
    }
    if (!StillAsStamped(m_file, m_stamp, std::string("nothing was written into it: ") + kRepairLater)) return false;
    // The record is saved once the plug-in has planned the repair; a name it cannot take
    // refuses the repair before the scan.
    if (std::string error; m_undo && !m_reuseUndo && !qzvundo::RecordPlaceFree(m_undoPath, m_replaceUndo, error)) {
      FailText(m_file, "not repaired: " + error);
      m_undoFailed = true;
      return false;
    }
    m_refusedBeforeWriting = false;
    return true;
  }

  // The plug-in's plan, before its first write: the undo record saves exactly the ranges it
  // changes. False declines the plan: nothing is written.
  bool AtPlan(IRepairPlan& plan) {
    m_refusedBeforeWriting = true;
    if (InterruptGuard::Interrupted()) {
      m_interruptedBeforeWriting = true;
      return false;
    }
    if (m_undo && !m_reuseUndo && !SaveUndoRecord(m_file, m_replaceUndo, m_stamp, plan)) {
      m_undoFailed = true;
      return false;
    }
    m_undoSaved = m_undo;
    if (InterruptGuard::Interrupted()) {
      // The record is made, the file still untouched: the record goes.
      std::string error;
      if (!m_reuseUndo && !qzvundo::RemoveRecord(m_undoPath, error)) std::fprintf(stderr, "qzv: %s\n", error.c_str());
      m_interruptedBeforeWriting = true;
      return false;
    }
    m_refusedBeforeWriting = false;
    return true;
  }

  int Outcome(HRESULT hr) {
    if (m_interruptedBeforeWriting) {
      std::fprintf(stderr, "qzv: %s: interrupted before the repair changed it; the file is as it was%s\n", m_file.c_str(),
                   m_reuseUndo ? " (the original, restored from its undo record)" : "");
      return kInterrupted;
    }
    // Refused when the record could not be saved whole (or the answer ran out of memory): the
    // reader wrote nothing, and a record begun in this run goes.
    ToolProgress& progress = *m_progress;
    if ((m_undoFailed || progress.OutOfMemory()) && m_undo && !m_reuseUndo && !m_undoExisted) {
      std::error_code ec;
      std::filesystem::remove(PathOf(m_undoPath), ec);
      std::filesystem::remove(PathOf(qzvundo::PartPath(m_undoPath)), ec);
    }
    if (progress.OutOfMemory()) throw std::bad_alloc();
    if (m_refusedBeforeWriting) return 1;  // said why; the reader rebuilt nothing and wrote nothing
    if (progress.Asked() && !progress.Granted()) {
      return FailText(m_file, "not repaired: the frame table was neither rebuilt nor written (answer y, or run 'qzv repair " +
                                  m_file + " --yes')");
    }
    // The plug-in found the file changing under its scan and wrote nothing.
    const RepairReport report = ReportOf(progress);
    if (report.planned && report.result.ulState == QZV_REPAIR_FILE_CHANGED) {
      std::string error;
      if (m_undoSaved && !m_reuseUndo && !qzvundo::RemoveRecord(m_undoPath, error)) std::fprintf(stderr, "qzv: %s\n", error.c_str());
      if (m_undoSaved && m_reuseUndo) SettleUndoRecord(m_file);
      return FailText(m_file, StillWritten(std::string("nothing was written into it: ") + kRepairLater));
    }
    const int rc = CheckRepairResult(m_session, m_file, progress, hr, report);
    if (rc != 0) return Failed(rc);
    if (!progress.Asked()) {
      // Intact as it stands (an interrupted repair's original, restored, can be too): a record of
      // a file that is still the original is not needed.
      if (m_reuseUndo) SettleUndoRecord(m_file);
      return 0;
    }
    return Repaired(report);
  }

  // The repair failed (or was interrupted after it began to write): the record says where the
  // file stands.
  int Failed(int rc) {
    if (m_undoSaved) SettleUndoRecord(m_file);
    if (!InterruptGuard::Interrupted()) return rc;
    std::error_code gone;
    if (m_undoSaved && std::filesystem::exists(PathOf(m_undoPath), gone)) {
      std::fprintf(stderr, "qzv: %s: interrupted; the repair did not finish: 'qzv repair %s --yes' finishes it, 'qzv "
                           "repair --undo %s' restores the original\n", m_file.c_str(), m_file.c_str(), m_file.c_str());
    } else {
      std::fprintf(stderr, "qzv: %s: interrupted; the repair did not finish\n", m_file.c_str());
    }
    return kInterrupted;
  }

  int Repaired(const RepairReport& report) {
    PrintRepairReport(m_file, report);
    if (m_undoSaved) {
      std::string error;
      if (!qzvundo::SealRecord(m_file, m_undoPath, error)) {
        std::fprintf(stderr, "qzv: %s: note: %s; 'qzv repair --undo' still restores the original\n", m_file.c_str(), error.c_str());
      }
      g_report.json.Set("undo_record", Json::String(m_undoPath));
      Report("undo         %s ('qzv repair --undo %s' restores the original)\n", m_undoPath.c_str(), m_file.c_str());
    }
    if (InterruptGuard::Interrupted()) {
      std::fprintf(stderr, "qzv: %s: interrupted after the repair had begun to write; it was finished first: the file is "
                           "repaired%s\n", m_file.c_str(),
                   m_undoSaved ? (", and 'qzv repair --undo " + m_file + "' restores the original").c_str() : "");
      return kInterrupted;
    }
    return 0;
  }

  Session& m_session;
  const std::string& m_file;
  Consent m_consent;
  const bool m_undo, m_replaceUndo;
  const std::string m_undoPath;
  QzFileStamp m_stamp{};
  bool m_reuseUndo = false;
  std::string m_undoRefusal;
  std::optional<InterruptGuard> m_interrupt;
  Reader m_reader;
  ToolProgress* m_progress = nullptr;
  bool m_undoSaved = false, m_undoFailed = false, m_refusedBeforeWriting = false, m_interruptedBeforeWriting = false;
  bool m_undoExisted = false;
  SettleOnException m_settle{m_file, m_undoSaved};
};

int RepairInPlace(Session& session, const std::string& file, Consent consent, bool undo, bool replaceUndo) {
  return InPlaceRepair(session, file, consent, undo, replaceUndo).Run();
}

// Copies file to out, flushed to the disk; false with the message printed (out removed).
bool CopyWhole(const std::string& file, const std::string& out, bool force) {
  qzvundo::RawFile in, to;
  std::string error;
  std::uint64_t size = 0;
  if (!in.Open(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error) || !in.Size(size, error)) {
    FailText(file, error);
    return false;
  }
  if (!to.Open(out, GENERIC_READ | GENERIC_WRITE, 0, force ? CREATE_ALWAYS : CREATE_NEW, error)) {
    FailText(out, "cannot create it: " + error);
    return false;
  }
  QzFileStamp before{}, after{};
  if (!in.Stamp(before, error)) {
    FailText(file, error);
    return false;
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    ok = in.ReadAt(at, buffer.data(), n, error) && to.WriteAt(at, buffer.data(), n, error);
    at += n;
  }
  ok = ok && to.Flush(error);
  if (!to.Close() && ok) {
    error = "cannot close it";
    ok = false;
  }
  ok = ok && qzvundo::FlushFolderOf(out, error);  // the new name lasts
  // A copy of a file that changed while it was read is no copy of one file.
  const bool grew = ok && in.Stamp(after, error) && !QzSameFileStamp(before, after);
  if (!ok || grew) {
    if (grew) {
      FailText(file, StillWritten("no copy is made: " + std::string(kRepairLater)));
    } else {
      FailText(out, "cannot write the copy: " + error);
    }
    std::error_code ec;
    std::filesystem::remove(PathOf(out), ec);
    return false;
  }
  return true;
}

// The repair written into a copy: FILE is only read.
int RepairIntoCopy(Session& session, const RepairArgs& a) {
  std::error_code ec;
  if (int rc = 0; !OutputsApart({a.file}, {a.output}, rc) || !MayWrite(a.output, a.force, rc)) return rc;
  // No half-made or half-repaired copy is left, also when memory runs out on the way.
  UnfinishedFile copy(a.output);
  if (!std::filesystem::exists(PathOf(a.output), ec)) copy.Arm();
  if (!CopyWhole(a.file, a.output, a.force)) return 1;
  copy.Arm();
  const int rc = RepairInPlace(session, a.output, Consent::Yes, false, false);
  if (rc != 0) return rc;
  copy.Keep();
  Report("original     %s, unchanged\n", a.file.c_str());
  return 0;
}

// --undo: the original back from the undo record, which is then removed.
int Undo(const RepairArgs& a) {
  const std::string undo = qzvundo::UndoPath(a.file);
  std::error_code ec;
  std::string error;
  if (!std::filesystem::exists(PathOf(undo), ec)) {
    if (std::filesystem::exists(PathOf(qzvundo::PartPath(undo)), ec)) {
      // A record that never got its name: the repair stopped before it changed the file.
      if (!qzvundo::RemoveRecord(undo, error)) return FailText(a.file, error);
      g_report.json.Set("result", Json::String("nothing_to_undo"));
      Report("%s: nothing to undo: the repair stopped before it changed the file, which is the original; its "
                  "unfinished undo record is removed\n", a.file.c_str());
      return 0;
    }
    return FailText(a.file, "nothing to undo: there is no " + undo);
  }
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  QzFileStamp stamp{};
  if (!qzvundo::FileStamp(a.file, stamp, error)) return FailText(a.file, "not restored: " + error);
  qzvundo::Record record;
  if (!qzvundo::ReadRecord(undo, record, error)) return FailText(undo, "not restored: " + error);
  if (record.sealed && !a.force && !qzvundo::MatchesSeal(a.file, record, error)) {
    return FailText(a.file, "not restored: it is not the file the repair left (changed since?); --force writes the "
                            "saved bytes back all the same");
  }
  if (!StillAsStamped(a.file, stamp, "nothing was restored; undo it once the program that writes it has closed it")) return 1;
  if (!qzvundo::Restore(a.file, undo, record, error)) return FailText(a.file, error);
  g_report.json.Set("result", Json::String("restored"));
  g_report.json.Set("restored_size", Json::Uint(record.originalSize));
  Report("%s: the original (%llu bytes) restored from %s\n", a.file.c_str(),
              static_cast<unsigned long long>(record.originalSize), undo.c_str());
  if (!qzvundo::RemoveRecord(undo, error)) std::fprintf(stderr, "qzv: note: %s\n", error.c_str());
  return 0;
}

int RunRepairOnce(Session& session, const RepairArgs& a) {
  if (a.undo && !a.output.empty()) return UsageFail(a.file, "--undo takes no --output");
  if (IsStandardOutput(a.output)) return UsageFail(a.output, "--output needs a file: the repair writes into it in place");
  // The undo record is written by the repair in place and read by --undo.
  const auto undoApart = [&](int& rc) { return OutputsApart({a.file}, {qzvundo::UndoPath(a.file)}, rc); };
  if (int rc = 0; a.undo && !undoApart(rc)) return rc;
  if (a.undo) return Undo(a);
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  if (!LooksLikeQzv(a.file)) return FailText(a.file, kNotQzv);
  if (!a.output.empty()) return RepairIntoCopy(session, a);
  if (int rc = 0; !undoApart(rc)) return rc;
  // Refused before the scan: a file that cannot be written cannot be repaired in place.
  {
    qzvundo::RawFile probe;
    std::string error;
    if (!probe.Open(a.file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, error)) {
      return FailText(a.file, "not repaired: it cannot be opened for writing (" + error + "); 'qzv repair " + a.file +
                                  " --output NEW' writes the repaired file elsewhere");
    }
  }
  return RepairInPlace(session, a.file, a.yes ? Consent::Yes : Consent::Ask, true, a.force);
}

}  // namespace

int RunRepair(Session& session, const RepairArgs& a) {
  g_report = JsonReport{};
  g_report.text = !a.json && !a.quiet;
  if (!a.json) return RunRepairOnce(session, a);
  // The messages are passed on as they come, and the last one is the reason of a failure.
  std::string said;
  int rc = 0;
  {
    MessageCapture capture(said, true);
    rc = RunRepairOnce(session, a);
  }
  if (!said.empty()) std::fputs(said.c_str(), stderr);
  Json& j = g_report.json;
  j.Set("file", Json::String(a.file));
  j.Set("output", a.output.empty() ? Json::Null() : Json::String(a.output));
  j.Set("exit_status", Json::Int(rc));
  if (rc != 0) {
    std::string last = said;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    if (const std::size_t nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
    if (last.compare(0, 5, "qzv: ") == 0) last.erase(0, 5);
    for (const std::string& name : {a.file, a.output}) {
      if (!name.empty() && last.compare(0, name.size() + 2, name + ": ") == 0) last.erase(0, name.size() + 2);
    }
    j.Set("result", Json::String(rc == kInterrupted ? "interrupted" : "failed"));
    j.Set("result_reason", last.empty() ? Json::Null() : Json::String(last));
  }
  std::printf("%s\n", j.Dump(true).c_str());
  return rc;
}

Command RepairCommand() {
  static RepairArgs repair;  // CLI11 writes into it while parsing
  return {"repair", "let the plug-in rebuild a missing or broken frame table and write it into the file",
          [](CLI::App& app) {
            app.add_option("FILE", repair.file, "the QZV file")->required();
            app.add_flag("--yes,-y", repair.yes, "write the rebuilt table without asking");
            app.add_option("-o,--output", repair.output, "write the repaired file here and leave FILE as it is");
            app.add_flag("--undo", repair.undo, "restore the original from FILE.qzv-undo, which a repair in place saved");
            app.add_flag("--force", repair.force, "replace an existing --output or undo record; undo a changed file");
            app.add_flag("--json", repair.json, "print the report as one JSON object");
            app.add_flag("-q,--quiet", repair.quiet, "print no report; failures still go to standard error");
            app.footer("In place, the bytes the repair cuts or overwrites are saved first into FILE.qzv-undo.\n"
                       "Examples:\n  qzv repair interrupted.qzv --yes\n  qzv repair interrupted.qzv --output repaired.qzv\n"
                       "  qzv repair --undo interrupted.qzv");
          },
          [](Session& s) { return RunRepair(s, repair); }};
}

}  // namespace qzvtool
