// qzv env: the shell lines that let melt, Shotcut, Kdenlive and GStreamer players find the QZV
// modules of this build or installation: eval "$(qzv env)".
//
// MLT takes one module folder (MLT_REPOSITORY) and one data folder (MLT_DATA), each replacing the
// system's, so qzv env keeps two folders of symbolic links beside the producer: <mlt>/repository
// (the system's modules and libmltqzv.so) and <mlt>/data (the system's data, with a core/loader.dict
// of its own that maps *.qzv files to the qzv producer). Nothing is written outside <mlt>.
// GStreamer adds folders (GST_PLUGIN_PATH): the gstreamer folder is named as it is.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"

namespace qzvtool {

namespace fs = std::filesystem;

namespace {

#ifdef QZV_MLT_SYSTEM_MODULEDIR
constexpr const char* kMltModules = QZV_MLT_SYSTEM_MODULEDIR;
constexpr const char* kMltData = QZV_MLT_SYSTEM_DATADIR;
#else
constexpr const char* kMltModules = "";
constexpr const char* kMltData = "";
#endif

struct EnvArgs {
  std::string mltModules = kMltModules;  // the system's MLT module folder
  std::string mltData = kMltData;        // the system's MLT data folder
};

// 'text' for a POSIX shell.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A symbolic link at link to target, replacing a link that points elsewhere; true when it is
// there. Another qzv env making the same link at the same time is no failure.
bool Link(const fs::path& target, const fs::path& link, std::string& error) {
  std::error_code ec;
  // One look at what is there: between two looks another qzv env may have made the link.
  const fs::file_status there = fs::symlink_status(link, ec);
  if (fs::is_symlink(there)) {
    if (fs::read_symlink(link, ec) == target) return true;
    fs::remove(link, ec);
  } else if (fs::exists(there)) {
    error = link.string() + " exists and is not a symbolic link";
    return false;
  }
  fs::create_symlink(target, link, ec);
  if (ec && !(ec == std::errc::file_exists && fs::read_symlink(link, ec) == target)) {
    error = "cannot make " + link.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool MakeFolder(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    error = "cannot make " + dir.string() + ": " + (ec ? ec.message() : std::string("not a folder"));
    return false;
  }
  return true;
}

// Removes the links in dir that point at nothing (a module or data file that went away).
void RemoveDangling(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (fs::is_symlink(it->symlink_status(e)) && !fs::exists(it->path(), e)) fs::remove(it->path(), e);
  }
}

// loader.dict with "*.qzv=qzv" before its last rule (the catch-all "*=avformat").
bool WriteLoaderDict(const fs::path& from, const fs::path& to, std::string& error) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    error = "cannot read " + from.string();
    return false;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::size_t last = lines.size();
  while (last > 0 && lines[last - 1].find_first_not_of(" \t\r") == std::string::npos) --last;
  std::vector<std::string> out;
  bool present = false;
  for (const std::string& l : lines) present = present || l.rfind("*.qzv=", 0) == 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!present && last > 0 && i == last - 1) out.push_back("*.qzv=qzv");
    out.push_back(lines[i]);
  }
  if (!present && last == 0) out.push_back("*.qzv=qzv");
  std::string text;
  for (const std::string& l : out) text += l + "\n";
  // Written beside and renamed over: another qzv env or a running melt never sees half a file.
  const auto tag = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                   static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const fs::path temp = to.string() + ".tmp" + std::to_string(tag);
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    o << text;
    o.flush();
    if (!o) {
      error = "cannot write " + temp.string();
      std::error_code ec;
      fs::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, to, ec);
  if (ec) {
    error = "cannot write " + to.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// The two MLT folders under mlt (the folder of libmltqzv.so).
bool MakeMltFolders(const fs::path& mlt, const EnvArgs& a, std::string& error) {
  const fs::path repository = mlt / "repository", data = mlt / "data", core = data / "core";
  std::error_code ec;
  if (!MakeFolder(repository, error) || !MakeFolder(core, error)) return false;
  RemoveDangling(repository);
  RemoveDangling(data);
  RemoveDangling(core);
  for (fs::directory_iterator it(a.mltModules, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "libmltqzv.so" || it->path().extension() != ".so") continue;
    if (!Link(it->path(), repository / name, error)) return false;
  }
  if (ec) {
    error = "cannot read the MLT module folder " + a.mltModules + ": " + ec.message();
    return false;
  }
  if (!Link("../libmltqzv.so", repository / "libmltqzv.so", error)) return false;
  for (fs::directory_iterator it(a.mltData, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "core") continue;
    if (!Link(it->path(), data / name, error)) return false;
  }
  if (ec) {
    error = "cannot read the MLT data folder " + a.mltData + ": " + ec.message();
    return false;
  }
  const fs::path systemCore = fs::path(a.mltData) / "core";
  for (fs::directory_iterator it(systemCore, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "loader.dict") continue;
    if (!Link(it->path(), core / name, error)) return false;
  }
  return WriteLoaderDict(systemCore / "loader.dict", core / "loader.dict", error);
}

int RunEnv(Session&, const Options& options, const EnvArgs& a) {
  const std::string pluginFile =
      options.pluginPath.empty() ? hostkit::Utf8(hostkit::DefaultPluginPath()) : options.pluginPath;
  std::error_code ec;
  fs::path pluginDir = fs::absolute(fs::path(pluginFile), ec).parent_path();
  pluginDir = fs::weakly_canonical(pluginDir, ec);
  std::string lines;
  int rc = 0;
  const fs::path mlt = pluginDir / "mlt";
  if (fs::exists(mlt / "libmltqzv.so", ec)) {
    std::string error;
    if (a.mltModules.empty() || !fs::is_directory(a.mltModules, ec) || !fs::is_directory(a.mltData, ec)) {
      std::fprintf(stderr, "qzv: MLT's own folders (%s, %s) are not there: install MLT (Debian: melt libmlt-data) "
                           "or name them with --mlt-modules and --mlt-data\n",
                   a.mltModules.empty() ? "modules unknown" : a.mltModules.c_str(), a.mltData.empty() ? "data unknown" : a.mltData.c_str());
      rc = 1;
    } else if (!MakeMltFolders(mlt, a, error)) {
      std::fprintf(stderr, "qzv: %s\n", error.c_str());
      rc = 1;
    } else {
      lines += "export MLT_REPOSITORY=" + Quoted((mlt / "repository").string()) + "\n";
      lines += "export MLT_DATA=" + Quoted((mlt / "data").string()) + "\n";
    }
  }
  const fs::path gst = pluginDir / "gstreamer";
  if (fs::exists(gst / "libgstqzv.so", ec)) {
    const char* old = std::getenv("GST_PLUGIN_PATH");
    std::string path = gst.string();
    // Kept in front of what is there already, once.
    if (old && *old) {
      std::string rest;
      std::stringstream parts(old);
      for (std::string part; std::getline(parts, part, ':');) {
        if (!part.empty() && part != path) rest += ":" + part;
      }
      path += rest;
    }
    lines += "export GST_PLUGIN_PATH=" + Quoted(path) + "\n";
  }
  if (lines.empty() && rc == 0) {
    std::fprintf(stderr, "qzv: no MLT producer (%s) and no GStreamer plug-in (%s) beside the plug-in\n",
                 (mlt / "libmltqzv.so").string().c_str(), (gst / "libgstqzv.so").string().c_str());
    return 1;
  }
  std::fputs(lines.c_str(), stdout);
  return rc;
}

}  // namespace

Command EnvCommand(const Options& options) {
  static EnvArgs envArgs;
  return {"env", "print the shell lines that let MLT (melt, Shotcut, Kdenlive) and GStreamer find the QZV modules",
          [](CLI::App& app) {
            app.add_option("--mlt-modules", envArgs.mltModules, "MLT's own module folder")->capture_default_str();
            app.add_option("--mlt-data", envArgs.mltData, "MLT's own data folder")->capture_default_str();
            app.footer("Example:\n  qzv env\n  eval \"$(qzv env)\"; melt capture.qzv; gst-play-1.0 capture.qzv");
          },
          [&options](Session& s) { return RunEnv(s, options, envArgs); }};
}

}  // namespace qzvtool
