// Runs the built qzv tool as a user runs it, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace qzvtest {

struct ToolRun {
  int status;       // the exit code
  std::string out;  // standard output as text ("\r\n" read as "\n")
  std::string err;
  Bytes raw;        // standard output as written, for binary outputs through "-"
};

// A path in double quotes, for a command line.
inline std::string Q(const std::string& path) { return "\"" + path + "\""; }

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text file's content with Windows line ends read as "\n".
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

// Runs qzv with args; standard input comes from a file holding input (empty: no answer).
inline ToolRun RunQzv(const std::string& args, const std::string& input = "") {
  // CTest runs tests in parallel processes, and other builds may run the same tests at once:
  // each test of each process writes files of its own.
  static const std::string process = std::to_string(std::random_device{}());
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string base =
      ::testing::TempDir() + "qzv_run_" + test->test_suite_name() + "_" + test->name() + "_" + process;
  const std::string inFile = base + ".in", outFile = base + ".out", errFile = base + ".err";
  std::ofstream(inFile, std::ios::binary) << input;
  const std::string command = "\"" QZV_BIN_DIR "/qzv\" " + args + " < \"" + inFile + "\" > \"" + outFile + "\" 2> \"" +
                              errFile + "\"";
  ToolRun r;
  // cmd.exe drops the first and the last quote of a command line that holds several.
  const int raw = std::system((QZ_PLATFORM_WINDOWS ? "\"" + command + "\"" : command).c_str());
  // The exit code: std::system gives it as it is on Windows, in bits 8 to 15 of a wait status on
  // POSIX (a signal there counts as 128 + its number).
  r.status = QZ_PLATFORM_WINDOWS ? raw : (raw & 0x7F) == 0 ? (raw >> 8) & 0xFF : 128 + (raw & 0x7F);
  r.out = Slurp(outFile);
  r.err = Slurp(errFile);
  r.raw = ReadWholeFile(outFile);
  std::remove(inFile.c_str());
  std::remove(outFile.c_str());
  std::remove(errFile.c_str());
  return r;
}

}  // namespace qzvtest
