// What every qzv subcommand starts from: the global options, the host object and the plug-in,
// loaded on first use.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit.h"

namespace CLI {
class App;
}

namespace qzvtool {

struct Options {
  std::string pluginPath;  // empty: QZVReader_x64 beside this executable
  int logLevel = 0;        // 0: quiet
};

class Session {
 public:
  explicit Session(const Options& options) : m_options(options) {}
  ~Session() {
    m_plugin.reset();  // unbinds the host and unloads the module before the host goes away
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the plug-in on first use; prints the reason and returns null on failure.
  hostkit::Plugin* Plugin() {
    if (m_plugin) return m_plugin.get();
    if (m_options.logLevel > 0) m_host.SetLogThreshold(m_options.logLevel, stderr);
    const hostkit::WString path =
        m_options.pluginPath.empty() ? hostkit::DefaultPluginPath() : hostkit::Wide(m_options.pluginPath);
    std::string error;
    m_plugin = hostkit::Plugin::Load(path, m_host, error);
    if (!m_plugin) std::fprintf(stderr, "qzv: %s\n", error.c_str());
    return m_plugin.get();
  }
  hostkit::Host& Host() { return m_host; }

 private:
  const Options& m_options;
  hostkit::Host m_host;
  std::unique_ptr<hostkit::Plugin> m_plugin;
};

// One subcommand: its name, a one-line description, a function that adds its options to its
// CLI11 subcommand (may be empty) and the function that runs it (the exit status).
struct Command {
  const char* name;
  const char* description;
  std::function<void(CLI::App&)> addOptions;
  std::function<int(Session&)> run;
};

}  // namespace qzvtool
