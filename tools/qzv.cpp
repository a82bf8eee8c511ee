// qzv: a command-line host for the QZV reader plug-in. It loads the plug-in exactly as a video
// editor does (tools/hostkit.h) and offers its jobs as subcommands.
//
// Each subcommand is one entry of kCommands: a name, a one-line description, a function that
// adds its options to its CLI11 subcommand, and the function that runs it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "hostkit.h"
#include "remux_command.h"
#include "salvage_command.h"
#include "session.h"

namespace {

using qzvtool::Command;
using qzvtool::Options;
using qzvtool::Session;

const struct {
  const char* name;
  const IID& iid;
} kReaderInterfaces[] = {
    {"IQZVideoStream", IID_IQZVideoStream},
    {"IQZVideoImportPlugIn", IID_IQZVideoImportPlugIn},
    {"IQZStatus", IID_IQZStatus},
    {"IQZClientServerExchange2", IID_IQZClientServerExchange2},
    {"IQZBasicAudioReader", IID_IQZBasicAudioReader},
    {"IQZColorFormatSupport", IID_IQZColorFormatSupport},
};

// Prints the plug-in information and the interfaces a new reader answers.
int PrintPlugin(Session& session) {
  hostkit::Plugin* plugin = session.Plugin();
  if (!plugin) return 1;
  hostkit::PlugInDescription d;
  const HRESULT hr = plugin->Describe(d);
  if (FAILED(hr)) {
    std::fprintf(stderr, "qzv: the plug-in gave no plug-in information (%s)\n", hostkit::HResultText(hr).c_str());
    return 1;
  }
  std::printf("plug-in      %s\n", hostkit::Utf8(plugin->Path()).c_str());
  std::printf("format       %s\n", d.formatName.c_str());
  std::printf("description  %s\n", d.description.c_str());
  std::printf("plug-in ID   %s\n", hostkit::GuidText(d.id).c_str());

  hostkit::ComRef<IQZVideoStream> reader;
  if (FAILED(plugin->CreateReader(IID_IQZVideoStream, reader.Put()))) {
    std::fprintf(stderr, "qzv: the plug-in creates no reader\n");
    return 1;
  }
  std::string answered;
  for (const auto& i : kReaderInterfaces) {
    hostkit::ComRef<IUnknown> p;
    if (SUCCEEDED(reader.As(i.iid, p))) answered += std::string(answered.empty() ? "" : " ") + i.name;
  }
  std::printf("interfaces   %s\n", answered.c_str());
  return 0;
}

int RunPlugin(Session& session) { return PrintPlugin(session); }

std::string demoFolder;  // qzv demo --dir

// The tool's main job on its built-in sample: load the plug-in and show what it is, write a
// sample QZV file (kept, in demoFolder) and let the plug-in check and describe it, then check
// that the plug-in lets go of everything.
int RunDemo(Session& session) {
  std::printf("qzv demo: loading the QZV reader plug-in as a video editor does\n\n");
  int rc = PrintPlugin(session);
  if (rc != 0) return rc;
  rc = qzvtool::DemoSample(session, demoFolder);
  if (rc != 0) return rc;
  session.Plugin()->ReleaseFactory();
  const bool unload = session.Plugin()->CanUnloadNow();
  std::printf("\nreaders released, module can unload: %s\n", unload ? "yes" : "no");
  return unload ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"qzv: inspect QZV files through the QZV reader plug-in", "qzv"};
  app.add_option("--plugin", options.pluginPath, "the plug-in module to load (default: QZVReader_x64 beside qzv, or where cmake --install puts it)");
  app.add_option("--log-level", options.logLevel, "print the plug-in's log lines at this level and above (1: all)")
      ->check(CLI::Range(0, 0x7FFFFFFF));
  app.set_version_flag("--version", "qzv " QZV_TOOL_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // the options above are accepted after the subcommand too

  std::vector<Command> commands = {
      {"demo", "load the plug-in and show what it is (the built-in sample)",
       [](CLI::App& app) {
         app.add_option("--dir", demoFolder, "the folder for the sample and its picture (default: qzv-demo in the temporary folder)");
         app.footer("Example:\n  qzv demo --dir ./qzv-demo");
       },
       RunDemo},
      {"plugin", "print the plug-in information",
       [](CLI::App& app) { app.footer("Example:\n  qzv plugin --plugin ./QZVReader_x64.so"); }, RunPlugin},
  };
  for (Command& c : qzvtool::FileCommands()) commands.push_back(std::move(c));
  commands.push_back(qzvtool::SalvageCommand());
  commands.push_back(qzvtool::RemuxCommand());
  int rc = 0;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.description);
    if (c.addOptions) c.addOptions(*sub);
    sub->callback([&rc, &options, run = c.run, name = c.name] {
      try {
        Session session(options);
        rc = run(session);
      } catch (const std::exception& e) {  // out of memory for a huge picture, for example
        std::fprintf(stderr, "qzv %s: %s\n", name, e.what());
        rc = 1;
      }
    });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; every usage error exits 2, as command-line tools do.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return rc;
}
