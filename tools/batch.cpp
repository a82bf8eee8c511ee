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

namespace {

// One run over the files: each file's report made on the caller's thread or on workers, and
// printed in the order of the files as soon as it and those before it are done.
class Batch {
 public:
  using One = std::function<FileReport(Session&, const std::string&)>;
  Batch(Session& session, const BatchArgs& a, const One& one)
      : m_session(session), m_args(a), m_one(one), m_files(ExpandInputs(a)), m_reports(m_files.size()),
        m_messages(m_files.size()), m_done(m_files.size(), 0) {}
  ~Batch() { JoinWorkers(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // False when the plug-in cannot be loaded for the workers (the message is printed).
  bool Start(unsigned jobs);
  // The report of file i, once it is made; its messages are printed.
  FileReport& Next(std::size_t i);
  std::size_t Size() const { return m_files.size(); }

 private:
  void Run(std::size_t i, bool progress);
  void Failed(std::size_t i) noexcept;
  void JoinWorkers() noexcept;

  Session& m_session;
  const BatchArgs& m_args;
  const One& m_one;
  const std::vector<Input> m_files;
  std::vector<FileReport> m_reports;
  std::vector<std::string> m_messages;
  std::vector<char> m_done;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::thread> m_workers;
  std::atomic<std::size_t> m_next{0};
};

// One file, its messages kept together; what escapes as an exception is that file's failure.
void Batch::Run(std::size_t i, bool progress) {
  FileReport r;
  std::string m;
  const std::string& file = m_files[i].file;
  {
    MessageCapture capture(m, progress);
    try {
      r = m_files[i].problem.empty() ? m_one(m_session, file) : FileReport{FailText(file, m_files[i].problem), "failed", {}, {}};
    } catch (const std::bad_alloc&) {
      ErrorLine("qzv: " + file + ": out of memory");
      r = FileReport{1, "failed", {}, {}};
    } catch (const std::exception& e) {
      ErrorLine("qzv: " + file + ": " + e.what());
      r = FileReport{1, "failed", {}, {}};
    }
  }
  if (r.json.IsNull()) {
    // Nothing could be looked at (no such file, not a QZV file ...): an object all the same, so
    // that every file named has one.
    r.json = Json::Object();
    r.json.Set("schema_version", Json::Int(kJsonSchemaVersion));
    r.json.Set("file", Json::String(file));
    r.json.Set("state", Json::String("failed"));
    r.json.Set("state_reason", Json::String(LastMessage(m, file)));
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reports[i] = std::move(r);
  m_messages[i] = std::move(m);
  m_done[i] = 1;
  m_changed.notify_all();
}

// A file whose report could not even be made (memory ran out in the handler): a failure, set
// without allocating.
void Batch::Failed(std::size_t i) noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reports[i].status = 1;
  m_reports[i].state.assign("failed");  // fits the string's own buffer
  m_done[i] = 1;
  m_changed.notify_all();
}

bool Batch::Start(unsigned jobs) {
  if (jobs <= 1) return true;
  if (!m_session.Plugin()) return false;  // loaded once, before the workers share it
  m_workers.reserve(jobs);
  for (unsigned w = 0; w < jobs; ++w) {
    m_workers.emplace_back([this] {
      for (std::size_t i; (i = m_next++) < m_files.size();) {
        try {
          Run(i, false);
        } catch (...) {
          Failed(i);
        }
      }
    });
  }
  return true;
}

// Whatever ends the run, the workers take no further file and are joined first.
void Batch::JoinWorkers() noexcept {
  m_next = m_files.size();
  for (std::thread& t : m_workers) {
    if (t.joinable()) t.join();
  }
}

FileReport& Batch::Next(std::size_t i) {
  if (m_workers.empty()) {
    Run(i, true);
  } else {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_done[i] != 0; });
  }
  std::fputs(m_messages[i].c_str(), stderr);
  return m_reports[i];
}

// "qzv: check: 12 files: 10 intact, 1 repairable, 1 damaged" in a fixed order of the states.
std::string Summary(const char* command, std::size_t n, std::map<std::string, std::size_t> counts) {
  std::string summary = "qzv: " + std::string(command) + ": " + std::to_string(n) + " files";
  const char* sep = ": ";
  for (const char* state : {"intact", "repairable", "damaged", "unreadable", "failed"}) {
    if (!counts.count(state)) continue;
    summary += sep + std::to_string(counts[state]) + " " + state;
    sep = ", ";
    counts.erase(state);
  }
  for (const auto& [state, count] : counts) {
    summary += sep + std::to_string(count) + " " + state;
    sep = ", ";
  }
  return summary;
}

}  // namespace

int RunBatch(Session& session, const BatchArgs& a, const char* command,
             const std::function<FileReport(Session&, const std::string&)>& one) {
  Batch batch(session, a, one);
  const std::size_t n = batch.Size();
  const bool array = a.json && (a.inputs.size() > 1 || a.recursive);
  const unsigned jobs = a.jobs == 0 ? std::max(1u, std::thread::hardware_concurrency()) : a.jobs;
  if (!batch.Start(static_cast<unsigned>(std::min<std::size_t>(jobs, n)))) return 1;
  int status = 0;
  std::map<std::string, std::size_t> counts;
  Json all = Json::Array();
  for (std::size_t i = 0; i < n; ++i) {
    FileReport& r = batch.Next(i);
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
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", Summary(command, n, std::move(counts)).c_str());
  }
  return status;
}

}  // namespace qzvtool
