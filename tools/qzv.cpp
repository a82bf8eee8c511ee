// qzv: a command-line host for the QZV reader plug-in. It loads the plug-in exactly as a video
// editor does (toolkit/hostkit.h) and offers its jobs as subcommands.
//
// Each subcommand is one file, tools/cmd_NAME.cpp, whose NAMECommand() gives its name, a one-line
// description, a function that adds its options to its CLI11 subcommand and the function that
// runs it; the table in main lists them.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "alloc_seam.h"
#include "commands.h"
#include "cmd_remux.h"
#include "cmd_salvage.h"
#include "media.h"
#include "remux.h"
#include "session.h"

using qzvtool::Command;
using qzvtool::Options;
using qzvtool::Session;

namespace {

// "qzv 0.1.0", then the libraries this build carries or loads.
std::string VersionText() {
  std::string libraries = qzvtool::ImageLibraryVersions();
  const std::string av = qzvremux::LibraryVersions();
  if (!av.empty()) libraries += (libraries.empty() ? "" : ", ") + av;
  libraries += (libraries.empty() ? "" : ", ") + std::string("CLI11 " CLI11_VERSION);
  return "qzv " QZV_TOOL_VERSION "\nbuilt with " + libraries;
}

int Run(int argc, char** argv) {
  Options options;
  CLI::App app{"qzv: inspect QZV files through the QZV reader plug-in", "qzv"};
  app.add_option("--plugin", options.pluginPath, "the plug-in module to load (default: QZVReader_x64 beside qzv, or where cmake --install puts it)");
  app.add_option("--log-level", options.logLevel, "print the plug-in's log lines at this level and above (1: all)")
      ->check(CLI::Range(0, 0x7FFFFFFF));
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);
  app.fallthrough();  // the options above are accepted after the subcommand too

  // The subcommands, in the order of the help; one line each.
  const std::vector<Command> commands = {
      qzvtool::DemoCommand(),
      qzvtool::PluginCommand(),
      qzvtool::InfoCommand(),
      qzvtool::CheckCommand(),
      qzvtool::RepairCommand(),
      qzvtool::ExportCommand(),
      qzvtool::FrameCommand(),
      qzvtool::SheetCommand(),
      qzvtool::MakeCommand(),
      qzvtool::SalvageCommand(),
      qzvtool::RemuxCommand(),
      qzvtool::EnvCommand(options),
  };
  int rc = 0;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.description);
    if (c.addOptions) c.addOptions(*sub);
    sub->callback([&rc, &options, run = c.run, name = c.name] {
      try {
        Session session(options);
        rc = run(session);
      } catch (const std::bad_alloc&) {
        // The commands' own cleanup (an unfinished output removed, an undo record settled) has
        // run on the way here.
        std::fputs("qzv: out of memory\n", stderr);
        rc = 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "qzv: %s: %s\n", name, e.what());
        rc = 1;
      }
    });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A word that names no command is left over; CLI11 would only say that one is required.
    if (app.get_subcommands().empty() && !app.remaining().empty()) {
      std::fprintf(stderr, "qzv: %s: no such command (qzv --help lists them)\n", app.remaining().front().c_str());
      return 2;
    }
    // --help and --version exit 0; every usage error exits 2, as command-line tools do, with one
    // line that starts as every message of qzv does and names the command.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    const std::vector<CLI::App*> parsed = app.get_subcommands();
    const std::string command = parsed.empty() ? std::string() : parsed.front()->get_name();
    std::fprintf(stderr, "qzv: %s%s%s (qzv %s--help shows the options)\n", command.c_str(), command.empty() ? "" : ": ",
                 e.what(), command.empty() ? "" : (command + " ").c_str());
    return 2;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  qzvtool::CountAllocationsFromHere();
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {  // while the command line is read, or a message is made
    std::fputs("qzv: out of memory\n", stderr);
    return 1;
  }
}
