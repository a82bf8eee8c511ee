// qzv demo [--dir DIR]: loads the plug-in and shows what it is, then makes a sample file and runs
// check, info and frame on it, and check and repair on a torn copy; the files stay for the user
// to open, and a second run replaces them.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd_common.h"
#include "commands.h"

namespace qzvtool {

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
  make.framesGiven = true;
  make.force = true;
  std::printf("\nqzv make %s --frames 25\n", file.c_str());
  int rc = RunMake(session, make);
  if (rc != 0) return rc;
  std::printf("\nqzv check %s\n", file.c_str());
  rc = RunCheck(session, CheckArgs::Of(file));
  if (rc == 0) {
    std::printf("\nqzv info %s\n", file.c_str());
    rc = RunInfo(session, InfoArgs::Of(file));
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
  // The same capture as an interruption leaves it: no frame table, the last frame cut. check
  // calls it repairable; the repair rebuilds the table from the whole frames into a new file, so
  // that the torn copy stays for the user to try 'qzv check' and 'qzv repair' on.
  const std::string torn = file.substr(0, file.size() - 4) + "-torn.qzv";
  const std::string repaired = file.substr(0, file.size() - 4) + "-repaired.qzv";
  if (rc == 0) {
    MakeArgs cut = make;
    cut.out = torn;
    const std::uintmax_t size = std::filesystem::file_size(PathOf(file), ec);
    cut.torn = ec ? 200000 : size * 3 / 4;
    std::printf("\nqzv make %s --frames 25 --torn %llu\n", torn.c_str(), static_cast<unsigned long long>(*cut.torn));
    rc = RunMake(session, cut);
  }
  if (rc == 0) {
    std::printf("\nqzv check %s\n", torn.c_str());
    std::fflush(stdout);
    rc = RunCheck(session, CheckArgs::Of(torn));
    std::printf("(exit %d)\n", rc);
    rc = rc == 3 ? 0 : 1;  // repairable, as an interrupted capture is
  }
  if (rc == 0) {
    std::printf("\nqzv repair %s --output %s --force\n", torn.c_str(), repaired.c_str());
    RepairArgs repair;
    repair.file = torn;
    repair.output = repaired;
    repair.force = true;
    rc = RunRepair(session, repair);
  }
  if (rc == 0) {
    std::printf("\nqzv info %s\n", repaired.c_str());
    rc = RunInfo(session, InfoArgs::Of(repaired));
  }
  if (rc == 0) {
    std::printf("\nThe demo's files are in %s:\n  %s  the sample\n  %s  its frame at 500 ms\n"
                "  %s  a torn copy, as an interrupted capture leaves it\n  %s  the torn copy repaired\n"
                "Try: qzv info %s\n",
                Utf8Path(dir).c_str(), file.c_str(), png.c_str(), torn.c_str(), repaired.c_str(), file.c_str());
  }
  return rc;
}

namespace {

std::string demoFolder;  // qzv demo --dir

// The tool's main job on its built-in sample: load the plug-in and show what it is, write a
// sample QZV file (kept, in demoFolder) and let the plug-in check and describe it, then check
// that the plug-in lets go of everything.
int RunDemo(Session& session) {
  std::printf("qzv demo: loading the QZV reader plug-in as a video editor does\n\n");
  int rc = PrintPlugin(session);
  if (rc != 0) return rc;
  rc = DemoSample(session, demoFolder);
  if (rc != 0) return rc;
  session.Plugin()->ReleaseFactory();
  const bool unload = session.Plugin()->CanUnloadNow();
  std::printf("\nreaders released, module can unload: %s\n", unload ? "yes" : "no");
  return unload ? 0 : 1;
}

}  // namespace

Command DemoCommand() {
  return {"demo", "load the plug-in and show what it is (the built-in sample)",
          [](CLI::App& app) {
            app.add_option("--dir", demoFolder, "the folder for the sample and its picture (default: qzv-demo in the temporary folder)");
            app.footer("Example:\n  qzv demo --dir ./qzv-demo");
          },
          RunDemo};
}

}  // namespace qzvtool
