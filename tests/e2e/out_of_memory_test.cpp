// qzv when memory runs out: every C++ allocation of a command may fail (the fault injection plan
// new:N makes the Nth operator new of the qzv process throw), and the command ends with exit 1
// and a "qzv:" message ("qzv: out of memory" where the tool's own allocation failed), never by
// std::terminate; an unfinished output is removed, the input keeps every byte, and a capture
// repaired in place is the original or the repaired file, or one that the next repair finishes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/QzvRun.h"
#include "platform/faultinjection.h"
#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// qzv with the plan new:N in its environment.
ToolRun RunWithFailedAllocation(const std::string& args, unsigned long long n) {
  const std::string plan = "new:" + std::to_string(n);
  EXPECT_TRUE(QzFaultInjectionSetEnvironment(plan.c_str()));
  ToolRun r = RunQzv(args);
  QzFaultInjectionSetEnvironment(nullptr);
  return r;
}

bool Fired(const ToolRun& r) { return Contains(r.err, "qzv fault injection: new:"); }

struct Row {
  const char* name;
  std::string args;
  std::string output;  // removed unless the command succeeded; empty: none
  bool inPlace;        // the input is repaired in place
};

TEST(OutOfMemory, EveryCommandEndsCleanlyWhereverAnAllocationFails) {
  qzvtest::TempDir dir;
  const std::string capture = dir.Path() + "/capture.qzv", torn = dir.Path() + "/torn.qzv";
  const ToolRun made = RunQzv("make " + Q(capture) + " --frames 4 --size 64x48");
  if (made.status != 0) GTEST_SKIP() << "this build of qzv cannot make a capture (no JPEG encoder)";
  ASSERT_EQ(RunQzv("make " + Q(torn) + " --frames 4 --size 64x48 --torn 24000").status, 0);
  const Bytes captureBytes = qzvtest::ReadWholeFile(capture), tornBytes = qzvtest::ReadWholeFile(torn);
  // What a repair of the torn capture makes when nothing fails.
  ASSERT_EQ(RunQzv("repair " + Q(torn) + " --yes").status, 0);
  const Bytes repairedBytes = qzvtest::ReadWholeFile(torn);
  std::filesystem::remove(torn + ".qzv-undo");

  const std::string out = dir.Path() + "/out";
  const Row rows[] = {
      {"repair in place", "repair " + Q(torn) + " --yes", "", true},
      {"repair --output", "repair " + Q(torn) + " --output " + Q(out + ".qzv"), out + ".qzv", false},
      {"export --video", "export " + Q(capture) + " --video " + Q(out + ".y4m"), out + ".y4m", false},
      {"export --audio", "export " + Q(capture) + " --audio " + Q(out + ".wav"), out + ".wav", false},
      {"frame", "frame " + Q(capture) + " --frame 1 -o " + Q(out + ".png"), out + ".png", false},
      {"salvage", "salvage " + Q(torn) + " -o " + Q(out + ".qzv"), out + ".qzv", false},
      {"make", "make " + Q(out + ".qzv") + " --frames 2 --size 64x48", out + ".qzv", false},
      // An intact file is never called repairable (3) for want of memory, on one thread or two.
      {"check --frames", "check --frames " + Q(capture), "", false},
      {"check --frames --jobs 2", "check --frames --jobs 2 " + Q(capture) + " " + Q(capture), "", false},
  };
  // Every allocation point would take thousands of runs: a fixed stride over the whole command,
  // and the last points one by one (where a repair has written the file and reports).
  const unsigned long long stride = QZ_PLATFORM_WINDOWS ? 301 : 53, tail = QZ_PLATFORM_WINDOWS ? 8 : 24;
  int toolOutOfMemory = 0;
  for (const Row& row : rows) {
    const auto reset = [&] {
      dir.Write("capture.qzv", captureBytes);
      dir.Write("torn.qzv", tornBytes);
      std::filesystem::remove(torn + ".qzv-undo");
      if (!row.output.empty()) std::filesystem::remove(row.output);
    };
    // The number of allocations the command makes: the last N whose plan fires.
    unsigned long long fires = 0, beyond = 512;
    for (;; beyond *= 2) {
      reset();
      if (!Fired(RunWithFailedAllocation(row.args, beyond))) break;
      fires = beyond;
      ASSERT_LT(beyond, 1u << 24) << row.name;
    }
    while (beyond - fires > 1) {
      const unsigned long long mid = fires + (beyond - fires) / 2;
      reset();
      (Fired(RunWithFailedAllocation(row.args, mid)) ? fires : beyond) = mid;
    }
    ASSERT_GT(fires, 0u) << row.name << ": the plan never fired";
    std::vector<unsigned long long> points;
    for (unsigned long long n = 1; n <= fires; n += stride) points.push_back(n);
    for (unsigned long long n = fires > tail ? fires - tail : 1; n <= fires; ++n) points.push_back(n);

    for (const unsigned long long n : points) {
      SCOPED_TRACE(std::string(row.name) + ", new:" + std::to_string(n));
      reset();
      const ToolRun r = RunWithFailedAllocation(row.args, n);
      ASSERT_TRUE(Fired(r)) << r.err;
      EXPECT_FALSE(Contains(r.err, "terminate called")) << r.err;
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
      // Memory that runs out is no damage in the file: no samples become zeros for it.
      EXPECT_FALSE(Contains(r.err, "zeros stand in")) << r.err;
      if (r.status == 1) {
        EXPECT_TRUE(Contains(r.err, "qzv: ")) << "a failure says what failed:\n" << r.err;
      }
      if (r.status == 1 && Contains(r.err, "qzv: out of memory\n")) ++toolOutOfMemory;
      if (!row.output.empty() && r.status != 0) {
        EXPECT_FALSE(Exists(row.output)) << "no unfinished output is left";
      }
      if (!row.inPlace) {
        EXPECT_TRUE(qzvtest::ReadWholeFile(capture) == captureBytes && qzvtest::ReadWholeFile(torn) == tornBytes)
            << "the input keeps every byte";
        continue;
      }
      const Bytes now = qzvtest::ReadWholeFile(torn);
      if (now == tornBytes) {
        EXPECT_FALSE(Exists(torn + ".qzv-undo")) << "no undo record of a file that was not changed";
      } else if (now != repairedBytes) {
        // Stopped in the middle of the plug-in's writes: the next repair finishes it.
        const ToolRun again = RunQzv("repair " + Q(torn) + " --yes --force");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(qzvtest::ReadWholeFile(torn) == repairedBytes) << "the next repair gives the clean repair's file";
      }
    }
  }
  EXPECT_GT(toolOutOfMemory, 0) << "some failures are the tool's own, reported as such";
}

}  // namespace
