// qzv repair of a file that another program is still writing without taking the file lock (as
// a capture program does on POSIX): the test appends while qzv waits for the user's answer, so
// the growth falls between qzv's first look at the file and its first write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/QzvRun.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::Slurp;

TEST(QzvRepair, AFileThatGrowsBeforeTheFirstWriteIsRefusedWithoutAnUndoRecord) {
  qzvtest::TempDir dir;
  qzvtest::CaptureSpec spec = qzvtest::InterleavedCapture(3, true);
  spec.tables = qzvtest::TableForms::None;
  spec.closeFramesList = spec.closeRoot = false;
  const Bytes torn = qzvtest::BuildCapture(spec).bytes;
  const std::string file = dir.Write("live.qzv", torn), err = dir.Path() + "/repair.err";
  // Once the question is on standard error: append, then answer yes.
  const std::string command = "( n=0; while ! grep -q 'Rebuild it' " + Q(err) + " 2>/dev/null && [ $n -lt 600 ]; do sleep 0.1; "
                              "n=$((n + 1)); done; printf 'QZJVVF64' >> " + Q(file) + "; echo y ) | \"" QZV_BIN_DIR "/qzv\" repair " +
                              Q(file) + " > /dev/null 2> " + Q(err);
  const int raw = std::system(command.c_str());
  const std::string message = Slurp(err);
  EXPECT_EQ((raw >> 8) & 0xFF, 1) << message;
  EXPECT_TRUE(Contains(message, "qzv: " + file + ": the file is still being written (it grew during the scan); nothing was "
                                "written into it: repair it once the program that writes it has closed it\n"))
      << message;
  Bytes grown = torn;
  for (const char c : std::string("QZJVVF64")) grown.push_back(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(qzvtest::ReadWholeFile(file) == grown) << "only the other program's bytes were added";
  EXPECT_FALSE(std::filesystem::exists(file + ".qzv-undo"));
  EXPECT_FALSE(std::filesystem::exists(file + ".qzv-undo.part"));
  // Once the writer is done, the repair goes ahead.
  const qzvtest::ToolRun later = qzvtest::RunQzv("repair --yes " + Q(file));
  EXPECT_EQ(later.status, 0) << later.err;
}

}  // namespace
