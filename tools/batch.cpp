#include "batch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "cmd_common.h"

namespace qzvtool {

void AddBatchOptions(CLI::App& app, BatchArgs& a, const char* fileHelp) {
  app.add_option("FILE", a.inputs, fileHelp)->required();
  app.add_flag("-r,--recursive", a.recursive, "look at every .qzv file under the folders named");
  app.add_option("-j,--jobs", a.jobs, "files at once (0: one per processor; default 1)")->check(CLI::Range(0u, 1024u));
  CLI::Option* json = app.add_flag("--json", a.json, "print one JSON object per file (an array when more than one file is named)");
  app.add_flag("--json-lines", a.jsonLines, "print one JSON object per file, each on one line")->excludes(json);
  app.add_flag("-q,--quiet", a.quiet, "print nothing for a file that passes, and no summary; failures still go to standard error");
}

namespace {

int Rank(int status) {
  switch (status) {
    case 0: return 0;
    case kCheckNeedsRepair: return 1;
    case kCheckDamagedFrames: return 2;
    case kInterrupted: return 4;
    default: return 3;  // 1, and anything unforeseen, is a failure
  }
}

bool EndsInQzv(const std::filesystem::path& p) {
  std::string ext = Utf8Path(p.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".qzv";
}

// What the file's messages say last, without the "qzv: FILE: " in front.
std::string LastMessage(const std::string& messages, const std::string& file) {
  std::string last = messages;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  if (const std::size_t nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
  const std::string prefix = "qzv: " + file + ": ";
  if (last.compare(0, prefix.size(), prefix) == 0) last.erase(0, prefix.size());
  return last;
}

}  // namespace

int WorseStatus(int a, int b) { return Rank(b) > Rank(a) ? b : a; }

std::vector<Input> ExpandInputs(const BatchArgs& a) {
  std::vector<Input> files;
  for (const std::string& input : a.inputs) {
    std::error_code ec;
    const std::filesystem::path p = PathOf(input);
    if (!a.recursive || !std::filesystem::is_directory(p, ec)) {
      files.push_back({input, {}});
      continue;
    }
    std::vector<std::string> found;
    std::filesystem::recursive_directory_iterator it(p, std::filesystem::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (EndsInQzv(it->path()) && it->is_regular_file(fec)) found.push_back(Utf8Path(it->path()));
    }
    if (ec) ErrorLine("qzv: " + input + ": the folder cannot be read to its end: " + ec.message());
    if (found.empty()) {
      files.push_back({input, "a folder with no .qzv file in it or below"});
      continue;
    }
    std::sort(found.begin(), found.end());
    for (std::string& f : found) files.push_back({std::move(f), {}});
  }
  return files;
}

int RunBatch(Session& session, const BatchArgs& a, const char* command,
             const std::function<FileReport(Session&, const std::string&)>& one) {
  const std::vector<Input> files = ExpandInputs(a);
  const std::size_t n = files.size();
  const bool array = a.json && (a.inputs.size() > 1 || a.recursive);
  unsigned jobs = a.jobs == 0 ? std::max(1u, std::thread::hardware_concurrency()) : a.jobs;
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, n));

  std::vector<FileReport> reports(n);
  std::vector<std::string> messages(n);
  std::vector<char> done(n, 0);
  std::mutex mutex;
  std::condition_variable changed;
  // One file, its messages kept together; what escapes as an exception is that file's failure.
  auto run = [&](std::size_t i, bool progress) {
    FileReport r;
    std::string m;
    {
      MessageCapture capture(m, progress);
      const std::string& file = files[i].file;
      try {
        if (!files[i].problem.empty()) {
          r = FileReport{FailText(file, files[i].problem), "failed", {}, {}};
        } else {
          r = one(session, file);
        }
      } catch (const std::bad_alloc&) {
        ErrorLine("qzv: " + file + ": out of memory");
        r = FileReport{1, "failed", {}, {}};
      } catch (const std::exception& e) {
        ErrorLine("qzv: " + file + ": " + e.what());
        r = FileReport{1, "failed", {}, {}};
      }
    }
    if (r.json.IsNull()) {
      // Nothing could be looked at (no such file, not a QZV file ...): an object all the same,
      // so that every file named has one.
      r.json = Json::Object();
      r.json.Set("schema_version", Json::Int(kJsonSchemaVersion));
      r.json.Set("file", Json::String(files[i].file));
      r.json.Set("state", Json::String("failed"));
      r.json.Set("state_reason", Json::String(LastMessage(m, files[i].file)));
    }
    std::lock_guard<std::mutex> lock(mutex);
    reports[i] = std::move(r);
    messages[i] = std::move(m);
    done[i] = 1;
    changed.notify_all();
  };

  // A file whose report could not even be made (memory ran out in the handler): a failure, set
  // without allocating.
  auto failed = [&](std::size_t i) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    reports[i].status = 1;
    reports[i].state.assign("failed");  // fits the string's own buffer
    done[i] = 1;
    changed.notify_all();
  };
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  // Whatever ends this function, the workers take no further file and are joined first.
  struct JoinAll {
    std::vector<std::thread>& workers;
    std::atomic<std::size_t>& next;
    std::size_t n;
    ~JoinAll() {
      next = n;
      for (std::thread& t : workers) {
        if (t.joinable()) t.join();
      }
    }
  } joinAll{workers, next, n};
  if (jobs > 1) {
    if (!session.Plugin()) return 1;  // loaded once, before the workers share it
    workers.reserve(jobs);
    for (unsigned w = 0; w < jobs; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < n;) {
          try {
            run(i, false);
          } catch (...) {
            failed(i);
          }
        }
      });
    }
  }

  int status = 0;
  std::map<std::string, std::size_t> counts;
  Json all = Json::Array();
  for (std::size_t i = 0; i < n; ++i) {
    if (jobs <= 1) {
      run(i, true);
    } else {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return done[i] != 0; });
    }
    FileReport& r = reports[i];
    std::fputs(messages[i].c_str(), stderr);
    if (a.jsonLines) {
      std::printf("%s\n", r.json.Dump(false).c_str());
    } else if (array) {
      all.Push(std::move(r.json));
    } else if (a.json) {
      std::printf("%s\n", r.json.Dump(true).c_str());
    } else if (!(a.quiet && r.status == 0)) {
      std::fputs(r.text.c_str(), stdout);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    status = WorseStatus(status, r.status);
    ++counts[r.state];
  }
  if (array) std::printf("%s\n", all.Dump(true).c_str());
  if (n > 1 && !a.quiet) {
    std::string summary = "qzv: " + std::string(command) + ": " + std::to_string(n) + " files";
    const char* order[] = {"intact", "repairable", "damaged", "unreadable", "failed"};
    const char* sep = ": ";
    for (const char* state : order) {
      if (!counts.count(state)) continue;
      summary += sep + std::to_string(counts[state]) + " " + state;
      sep = ", ";
      counts.erase(state);
    }
    for (const auto& [state, count] : counts) summary += sep + std::to_string(count) + " " + state, sep = ", ";
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", summary.c_str());
  }
  return status;
}

}  // namespace qzvtool
