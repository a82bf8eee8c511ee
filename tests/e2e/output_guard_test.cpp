// No qzv command writes over what it reads: every command that writes an output refuses one that
// is its input, whatever name leads to it (the same path, another spelling, a hard or symbolic
// link, standard output appended onto it), with or without --force, and the input keeps every
// byte. A name that only differs in case is another file on Linux and the same on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "e2e/QzvRun.h"
#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Replaces every {in} and {out} of a command template.
std::string Fill(std::string text, const std::string& in, const std::string& out) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// The commands that write an output, with the name ending their input and output must have.
struct Writer {
  const char* name;
  const char* args;  // {in} the input, {out} the output
  const char* ext;
};
const Writer kWriters[] = {
    {"export --video", "export {in} --video {out}", ".qzv"},
    {"export --audio", "export {in} --audio {out}", ".qzv"},
    {"frame", "frame {in} --frame 0 -o {out}", ".qzv"},
    {"sheet", "sheet {in} -o {out} --count 2", ".qzv"},
    {"salvage", "salvage {in} -o {out}", ".qzv"},
    {"repair --output", "repair {in} --output {out}", ".qzv"},
    {"remux", "remux {in} {out}", ".mkv"},                 // the output's name picks the container
    {"make --from", "make --from {in} {out}", ".mkv"},     // refused before the input is read
    {"make --from-y4m", "make {out} --from-y4m {in}", ".y4m"},
};

// A capture of 3 frames with audio, made by qzv itself; empty when this build cannot encode.
Bytes MakeCapture(const qzvtest::TempDir& dir) {
  const std::string path = dir.Path() + "/made.qzv";
  const ToolRun made = RunQzv("make " + Q(path) + " --frames 3 --size 64x48");
  if (made.status != 0) return {};
  Bytes bytes = qzvtest::ReadWholeFile(path);
  std::filesystem::remove(path);
  return bytes;
}

TEST(OutputGuard, NoCommandWritesOverItsInputByAnyName) {
  qzvtest::TempDir dir;
  const Bytes capture = MakeCapture(dir);
  if (capture.empty()) GTEST_SKIP() << "this build of qzv cannot make a capture (no JPEG encoder)";

  for (const Writer& w : kWriters) {
    const std::string in = dir.Write(std::string("cap") + w.ext, capture);
    const std::string hard = dir.Path() + "/hard" + w.ext, soft = dir.Path() + "/soft" + w.ext;
    std::filesystem::create_hard_link(in, hard);
    std::error_code symlinkError;
    std::filesystem::create_symlink(in, soft, symlinkError);
    const struct {
      const char* name;
      std::string out;
      bool same;  // the same file as the input
    } spellings[] = {
        {"the same path", in, true},
        {"./ in the path", dir.Path() + "/./cap" + w.ext, true},
        {"a folder and back", dir.Path() + "/../" + std::filesystem::path(dir.Path()).filename().string() + "/cap" + w.ext, true},
        {"a hard link", hard, true},
        {"a symbolic link", soft, true},
        // Windows compares names ignoring case; on Linux this is a new file.
        {"another case", dir.Path() + "/CAP" + std::string(w.ext == std::string(".y4m") ? ".Y4M" : w.ext), QZ_PLATFORM_WINDOWS != 0},
    };
    for (const auto& s : spellings) {
      if (s.out == soft && symlinkError) continue;  // a Windows account without the right to make links
      for (const char* force : {"", " --force"}) {
        SCOPED_TRACE(std::string(w.name) + " to " + s.name + force);
        const std::set<std::string> before = Listing(dir.Path());
        const ToolRun r = RunQzv(Fill(w.args, Q(in), Q(s.out)) + force);
        EXPECT_TRUE(qzvtest::ReadWholeFile(in) == capture) << "the input keeps every byte";
        if (s.same) {
          EXPECT_EQ(r.status, 1) << r.err;
          EXPECT_TRUE(Contains(r.err, "qzv: " + s.out + ": that is the input")) << r.err;
          EXPECT_TRUE(Contains(r.err, "never writes over its input")) << r.err;
          EXPECT_EQ(Listing(dir.Path()), before) << "nothing made or removed";
        } else {
          EXPECT_FALSE(Contains(r.err, "that is the input")) << r.err;
          std::filesystem::remove(s.out);
        }
      }
    }
    std::filesystem::remove(in);
    std::filesystem::remove(hard);
    std::filesystem::remove(soft);
  }
}

// Runs qzv with standard output appended to a file, as 'qzv ... >> FILE' does.
ToolRun RunAppendingTo(const std::string& args, const std::string& file) {
  const std::string err = ::testing::TempDir() + "qzv_output_guard.err";
  const std::string command = "\"" QZV_BIN_DIR "/qzv\" " + args + " >> " + Q(file) + " 2> " + Q(err);
  const int raw = std::system((QZ_PLATFORM_WINDOWS ? "\"" + command + "\"" : command).c_str());
  ToolRun r;
  r.status = QZ_PLATFORM_WINDOWS ? raw : (raw & 0x7F) == 0 ? (raw >> 8) & 0xFF : 128 + (raw & 0x7F);
  r.err = qzvtest::Slurp(err);
  std::remove(err.c_str());
  return r;
}

// '>' is the shell's truncation, done before qzv starts; '>>' is not, so standard output is
// compared with the inputs too.
TEST(OutputGuard, StandardOutputAppendedOntoTheInputIsRefused) {
  qzvtest::TempDir dir;
  const Bytes capture = MakeCapture(dir);
  if (capture.empty()) GTEST_SKIP() << "this build of qzv cannot make a capture (no JPEG encoder)";
  const std::string in = dir.Write("cap.qzv", capture);
  for (const char* args : {"export {in} --video -", "export {in} --audio -", "frame {in} --frame 0 -o -", "sheet {in} -o -",
                           "remux {in} -"}) {
    SCOPED_TRACE(args);
    const ToolRun r = RunAppendingTo(Fill(args, Q(in), ""), in);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "qzv: standard output: it is redirected onto the input " + in)) << r.err;
    EXPECT_TRUE(qzvtest::ReadWholeFile(in) == capture) << "not a byte appended";
  }
  // Appended to another file, standard output carries the data as always.
  const std::string other = dir.Path() + "/other.y4m";
  const ToolRun ok = RunAppendingTo("export " + Q(in) + " --video -", other);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_FALSE(qzvtest::ReadWholeFile(other).empty());
}

// The in-place repair writes FILE.qzv-undo beside FILE: a record name that leads to FILE itself
// would overwrite the capture with its own undo record.
TEST(OutputGuard, AnUndoRecordThatIsTheCaptureIsRefused) {
  qzvtest::TempDir dir;
  const Bytes capture = MakeCapture(dir);
  if (capture.empty()) GTEST_SKIP() << "this build of qzv cannot make a capture (no JPEG encoder)";
  const std::string in = dir.Write("cap.qzv", capture);
  std::filesystem::create_hard_link(in, in + ".qzv-undo");
  for (const char* args : {"repair {in} --yes --force", "repair --undo {in} --force"}) {
    SCOPED_TRACE(args);
    const ToolRun r = RunQzv(Fill(args, Q(in), ""));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "qzv: " + in + ".qzv-undo: that is the input " + in)) << r.err;
    EXPECT_TRUE(qzvtest::ReadWholeFile(in) == capture);
  }
}

}  // namespace
