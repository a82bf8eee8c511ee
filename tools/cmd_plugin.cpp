// qzv plugin: the plug-in's own information and the interfaces a new reader answers.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "commands.h"

namespace qzvtool {

namespace {

// Prints what the plug-in says of itself, then creates one reader and queries it for each
// interface in this table. The last line therefore shows what a live reader answers. An interface
// that is not answered is left out of the list and is no error, while a missing description or
// reader ends with exit code 1.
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

}  // namespace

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
  // Runs after the description is printed, so those lines stand even when no reader can be
  // created.
  if (FAILED(plugin->CreateReader(IID_IQZVideoStream, reader.Put()))) {
    std::fprintf(stderr, "qzv: the plug-in creates no reader\n");
    return 1;
  }
  std::string answered;
  for (const auto& i : kReaderInterfaces) {
    // Declared inside the loop so that each query starts from an empty reference.
    hostkit::ComRef<IUnknown> p;
    if (SUCCEEDED(reader.As(i.iid, p))) answered += std::string(answered.empty() ? "" : " ") + i.name;
  }
  std::printf("interfaces   %s\n", answered.c_str());
  return 0;
}


// Needs no static arguments: PrintPlugin takes only the session and serves directly as the run
// callback.
Command PluginCommand() {
  return {"plugin", "print the plug-in information",
          [](CLI::App& app) { app.footer("Example:\n  qzv plugin --plugin ./QZVReader_x64.so"); }, PrintPlugin};
}

}  // namespace qzvtool
