// qzv check FILE: exit 0 when the plug-in accepts the file and reads its frame table as stored,
// 3 when 'qzv repair' makes it whole, 1 when nothing in it can be read.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cmd_common.h"
#include "commands.h"

namespace qzvtool {

namespace {

// Exit status of check for a file that 'qzv repair' makes whole (2 is a usage error).
constexpr int kCheckNeedsRepair = 3;

}  // namespace

int RunCheck(Session& session, const CheckArgs& a) {
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  Reader r;
  if (!MakeReader(session, r)) return 1;
  LONG reserved1 = -1, reserved2 = -1;
  if (r.video->CheckFile(a.file.c_str(), &reserved1, &reserved2) == E_FAIL && LooksLikeQzv(a.file)) {
    const HRESULT rebuilt = OpenWithRebuildInMemory(session, a.file);
    if (SUCCEEDED(rebuilt)) {
      std::fprintf(stderr, "qzv: %s: repairable: its header records are unfinished (an interrupted capture?); "
                           "'qzv repair %s' rebuilds them\n", a.file.c_str(), a.file.c_str());
      return kCheckNeedsRepair;
    }
    if (rebuilt == E_FAIL) return FailText(a.file, "unreadable: " + NoTableCanBeBuilt(a.file));
  }
  const int rc = CheckWith(r, a.file, true);
  if (rc != 0) return rc;
  // CheckFile reads only the header records. The file is intact when its frame table also reads
  // without a rebuild: a reader that has to rebuild asks first, and the refusal keeps every byte.
  const ToolProgress& progress = SetProgress(r, a.file, Consent::No);
  const HRESULT hr = r.audio->OpenAudio(a.file.c_str());
  r.audio->CloseAudio();
  // Repairable only when a rebuild finds frames: a copy cut before its first whole frame has none,
  // whatever its header records count.
  if (progress.Asked() && OpenWithRebuildInMemory(session, a.file) == E_FAIL) {
    return FailText(a.file, "unreadable: " + NoTableCanBeBuilt(a.file));
  }
  if (progress.Asked()) {
    std::fprintf(stderr, "qzv: %s: repairable: its frame table is missing or disagrees with its frames; "
                         "'qzv repair %s' rebuilds it\n", a.file.c_str(), a.file.c_str());
    return kCheckNeedsRepair;
  }
  if (FAILED(hr)) return Fail(a.file, OpenProblem(a.file, hr), "OpenAudio", hr);
  std::printf("%s: a QZV file the plug-in accepts\n", a.file.c_str());
  return 0;
}

Command CheckCommand() {
  static CheckArgs check;  // CLI11 writes into it while parsing
  return {"check", "tell intact (exit 0), repairable (3) and unreadable (1) files apart",
          [](CLI::App& app) {
            app.add_option("FILE", check.file, "the QZV file")->required();
            app.footer("Exit status: 0 intact, 3 repairable ('qzv repair' rebuilds its frame table), 1 unreadable, 2 a usage error.\n"
                       "Example:\n  qzv check capture.qzv && echo intact");
          },
          [](Session& s) { return RunCheck(s, check); }};
}

}  // namespace qzvtool
