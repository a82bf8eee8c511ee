// An export whose output device fills up: the pictures are written on a thread of their own
// while the next ones are decoded, and the first failed write still ends the export with its
// error, never with the success line.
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

TEST(QzvFiles, AnExportOntoAFullDeviceFailsWithTheWriteError) {
  qzvtest::TempDir dir;
  const std::string file = dir.Path() + "/pattern.qzv", err = dir.Path() + "/export.err";
  const qzvtest::ToolRun make = qzvtest::RunQzv("make " + Q(file) + " --frames 40 --size 320x240");
  if (Contains(make.err, "cannot encode JPEG")) GTEST_SKIP() << "this build of qzv has no JPEG encoder";
  ASSERT_EQ(make.status, 0) << make.err;
  std::error_code ec;
  if (!std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.so", ec)) GTEST_SKIP() << "no JPEG codec module in this build";
  for (const char* ahead : {"0", "2"}) {
    SCOPED_TRACE(std::string("QZV_DECODE_AHEAD=") + ahead);
    const std::string command = std::string("QZV_DECODE_AHEAD=") + ahead + " \"" QZV_BIN_DIR "/qzv\" export " + Q(file) +
                                " --video - > /dev/full 2> " + Q(err);
    const int raw = std::system(command.c_str());
    const std::string message = Slurp(err);
    EXPECT_EQ((raw >> 8) & 0xFF, 1) << message;
    EXPECT_TRUE(Contains(message, "qzv: " + file + ": frame 0: cannot write standard output: No space left on device\n"))
        << message;
    EXPECT_FALSE(Contains(message, "written to")) << message;
  }
}

}  // namespace
