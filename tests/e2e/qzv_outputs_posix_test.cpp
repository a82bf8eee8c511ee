// What qzv takes as an output and as an input beyond plain files: /dev/null, /dev/stdout and a
// FIFO are written without --force and never removed, a folder is named as one, and standard
// input is no QZV file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "e2e/QzvRun.h"
#include "support/JpegEncode.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;
using Bytes = std::vector<std::uint8_t>;

bool HaveCodecModule() {
  std::error_code ec;
  return std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.so", ec);
}

// Five frames of 96 x 64 with audio; with damaged, the chunk header of frame 3 is overwritten.
std::string WriteCapture(const qzvtest::TempDir& dir, const std::string& name, bool damaged) {
  const std::string path = dir.Path() + "/" + name;
  qzvwriter::Options o;
  o.width = 96;
  o.height = 64;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  std::vector<unsigned char> rgb(96 * 64 * 3, 128);
  const Bytes jpeg = qzvtest::EncodeJpegPicture(rgb.data(), 96, 64, TJPF_RGB, TJSAMP_420, 90);
  for (int n = 0; n < 5 && w; ++n) {
    EXPECT_TRUE(w->AddVideoFrame(jpeg, error)) << error;
    EXPECT_TRUE(w->AddAudioFrame(Bytes(1920 * 4, static_cast<std::uint8_t>(n)), 1920, error)) << error;
  }
  EXPECT_TRUE(w && w->Finish(error)) << error;
  if (damaged && w) {
    Bytes b = qzvtest::ReadWholeFile(path);
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(w->Video()[3].pos), 8, '.');
    dir.Write(name, b);
  }
  return path;
}

bool IsCharacterDevice(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

TEST(QzvOutputs, DevicesAndPipesAreWrittenWithoutForceAndNeverRemoved) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const std::string good = WriteCapture(dir, "good.qzv", false);
  const std::string bad = WriteCapture(dir, "bad.qzv", true);
  // Character devices: written as they are, no "the file exists".
  for (const std::string& args : {"export " + Q(good) + " --video /dev/null", "export " + Q(good) + " --audio /dev/null",
                                  "frame " + Q(good) + " --frame 1 -o /dev/null",
                                  "sheet " + Q(good) + " --count 2 -o /dev/null"}) {
    SCOPED_TRACE(args);
    const ToolRun r = RunQzv(args);
    if (Contains(r.err, "cannot write PNG")) continue;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "exists")) << r.err;
  }
  EXPECT_TRUE(IsCharacterDevice("/dev/null"));
  // /dev/stdout that the shell sends into a file would cut that file when opened anew: "-" is
  // the way there (the tests run qzv with standard output in a file), also with --force.
  for (const char* force : {"", " --force"}) {
    const ToolRun r = RunQzv("export " + Q(good) + " --video /dev/stdout" + force);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "qzv: /dev/stdout: that is standard output, which goes into a file; give - to write there"))
        << r.err;
  }
  // A FIFO with a reader: written whole; and a failed export leaves the FIFO where it was.
  const std::string fifo = dir.Path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [file, status] : {std::pair<std::string, int>{good, 0}, {bad, 1}}) {
    SCOPED_TRACE(file);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // the frames before the damaged one fit the pipe
    ASSERT_GE(reader, 0);
    const ToolRun r = RunQzv("export " + Q(file) + " --video " + Q(fifo));
    EXPECT_EQ(r.status, status) << r.err;
    Bytes got(1 << 20);
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    EXPECT_GT(n, 0) << "the Y4M went into the pipe";
    if (status == 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(58 + 5 * (6 + 96 * 64 * 3 / 2))) << "the header and every frame";
    } else {
      EXPECT_TRUE(Contains(r.err, "frame 3 (at 120 ms, byte offset ")) << r.err;
    }
    struct stat st;
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0) << "the FIFO is not removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

TEST(QzvOutputs, AFolderAndStandardInputAreNamedForWhatTheyAre) {
  qzvtest::TempDir dir;
  const std::string good = WriteCapture(dir, "good.qzv", false);
  const std::string folder = dir.Path() + "/out";
  std::filesystem::create_directory(folder);
  const struct Case {
    const char* name;
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"export into a folder", "export " + Q(good) + " --video " + Q(folder), 1,
       "qzv: " + folder + ": a folder, not a file; give the name of a file to write (in it: " + folder + "/NAME)"},
      {"the same with --force", "export " + Q(good) + " --audio " + Q(folder) + " --force", 1, "qzv: " + folder + ": a folder, not a file"},
      {"frame into a folder", "frame " + Q(good) + " --frame 0 -o " + Q(folder), 1, "qzv: " + folder + ": a folder, not a file"},
      {"make into a folder", "make " + Q(folder) + " --force", 1, "qzv: " + folder + ": a folder, not a file"},
      {"salvage into a folder", "salvage " + Q(good) + " -o " + Q(folder) + " --force", 1, "qzv: " + folder + ": a folder, not a file"},
      {"info of standard input", "info -", 1, "qzv: -: standard input cannot be read as a QZV file: the reader needs a seekable file"},
      {"check of standard input", "check -", 1, "the reader needs a seekable file"},
      {"salvage of standard input", "salvage - -o " + Q(dir.Path() + "/s.qzv"), 1, "qzv: -: standard input cannot be read"},
      {"remux of standard input", "remux - " + Q(dir.Path() + "/s.mkv"), 1, "qzv: -: standard input cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing written into it";
  }
  const std::string fifo = dir.Path() + "/in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ToolRun r = RunQzv("info " + Q(fifo));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "qzv: " + fifo + ": a pipe, not a regular file: the reader needs a seekable file")) << r.err;
}

}  // namespace
