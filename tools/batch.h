// Many files in one run of info or check: the files and folders named (a folder's QZV files with
// -r), each file's report in the order named, on one thread or on --jobs threads, a summary
// and one exit status for the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "session.h"

namespace CLI {
class App;
}

namespace qzvtool {

// Exit status of check for a file that 'qzv repair' makes whole (2 is a usage error).
constexpr int kCheckNeedsRepair = 3;
// Exit status of check --frames for a file with damaged frames ('qzv salvage' drops them).
constexpr int kCheckDamagedFrames = 4;

// The options every command that takes many files has.
struct BatchArgs {
  std::vector<std::string> inputs;  // files, and with recursive folders
  bool recursive = false;
  unsigned jobs = 1;                // files at once; 0: one per processor
  bool json = false;                // one object, or an array of them when more than one file is named
  bool jsonLines = false;           // one object a line
  bool quiet = false;               // no line for a file that passes, no summary
};
// Adds FILE..., -r, --jobs, --json, --json-lines and --quiet to a subcommand.
void AddBatchOptions(CLI::App& app, BatchArgs& a, const char* fileHelp);

// What one file gives: its exit status, its state for the summary ("intact", "repairable",
// "unreadable", "damaged", "failed"), its lines for standard output (text; not shown under
// --quiet when the status is 0) and its JSON object (null: the file could not be looked at, and
// RunBatch makes the short object of a failure from its last message).
struct FileReport {
  int status = 0;
  std::string state;
  std::string text;  // whole lines, each ending in '\n'
  Json json;
};

// The worst of two exit statuses: 130 (interrupted) before 1 (a failure), 4 (damaged frames),
// 3 (repairable) and 0.
int WorseStatus(int a, int b);

// The files to look at, in order: each name given as it is, and with recursive the files under a
// named folder whose names end in .qzv (any case), sorted by path, links to folders not followed.
// A folder named without recursive is kept as it is (the command then says it is a folder); one
// in which recursive finds no such file is kept with the reason (problem), and fails.
struct Input {
  std::string file;
  std::string problem;  // empty: look at it
};
std::vector<Input> ExpandInputs(const BatchArgs& a);

// Runs one(file) for every file (on a.jobs threads, each file's messages kept together), prints
// the reports in the order of the files and the summary, and returns the run's exit status.
int RunBatch(Session& session, const BatchArgs& a, const char* command,
             const std::function<FileReport(Session&, const std::string&)>& one);

}  // namespace qzvtool
