// qzv repair FILE [--yes]: lets the plug-in rebuild a missing or broken frame table and, with the
// user's consent, write it into the file; a fresh reader then checks the result.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_common.h"
#include "commands.h"

namespace qzvtool {

namespace {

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

}  // namespace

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

Command RepairCommand() {
  static RepairArgs repair;  // CLI11 writes into it while parsing
  return {"repair", "let the plug-in rebuild a missing or broken frame table and write it into the file",
          [](CLI::App& app) {
            app.add_option("FILE", repair.file, "the QZV file")->required();
            app.add_flag("--yes,-y", repair.yes, "write the rebuilt table without asking");
            app.footer("Example:\n  qzv repair interrupted.qzv --yes");
          },
          [](Session& s) { return RunRepair(s, repair); }};
}

}  // namespace qzvtool
