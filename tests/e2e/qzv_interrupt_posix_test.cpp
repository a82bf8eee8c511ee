// Ctrl-C during a make, sent as SIGINT through the POSIX shell: the unfinished output goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/QzvRun.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::Slurp;


TEST(QzvFiles, CtrlCRemovesTheUnfinishedOutput) {
  qzvtest::TempDir dir;
  const std::string file = dir.Path() + "/long.qzv", err = dir.Path() + "/make.err";
  // At this size the make runs for minutes. The interrupt goes once frames are being written
  // (a slow start, as under a sanitizer, must not meet the default handler), within 60 s.
  const std::string command = "\"" QZV_BIN_DIR "/qzv\" make " + Q(file) + " --frames 100000 --size 1920x1080 2> " + Q(err) +
                              " & pid=$!; n=0; while kill -0 $pid 2>/dev/null && [ \"$(stat -c %s " + Q(file) + " 2>/dev/null || echo 0)\" -lt 500000 ] && "
                              "[ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done; kill -INT $pid; "
                              // A qzv that ignored the interrupt is ended after 20 s instead of hanging the test.
                              "(sleep 20; kill -KILL $pid) >/dev/null 2>&1 & watchdog=$!; wait $pid; rc=$?; "
                              "kill $watchdog 2>/dev/null; exit $rc";
  const int raw = std::system(command.c_str());
  const std::string message = Slurp(err);
  if (Contains(message, "cannot encode JPEG")) GTEST_SKIP() << "this build of qzv has no JPEG encoder";
  EXPECT_EQ((raw >> 8) & 0xFF, 130) << message;
  EXPECT_TRUE(Contains(message, "qzv: " + file + ": interrupted; the unfinished file is removed\n")) << message;
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
