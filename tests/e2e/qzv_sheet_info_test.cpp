// qzv sheet (a contact sheet of evenly spaced frames with their times) and what qzv info reads
// from the file's own layout: chroma subsampling, data mask, stored table forms and why a table
// is rebuilt.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if QZV_TEST_HAS_PNG
#include <png.h>
#endif

#include "e2e/QzvRun.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; in a helper it would leave only the helper. The argument is evaluated once, so a
// RunQzv call can be passed straight in.
#define REQUIRE_ENCODER(r) \
  if (Contains((r).err, "cannot encode JPEG")) GTEST_SKIP() << "this build of qzv has no JPEG encoder"

// Looks for the codec module under either platform's file name. The error_code overload turns a
// file system error into "not there" instead of an exception.
bool HaveCodecModule() {
  std::error_code ec;
  return std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.so", ec) || std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.dll", ec);
}

#if QZV_TEST_HAS_PNG
// An 8-bit RGB picture with rows packed without padding, which the index in At relies on.
struct Picture {
  unsigned width = 0, height = 0;
  Bytes rgb;
  // No bounds check: x must be below width and y below height. In a picture 152 wide, At(80, 77)
  // points at byte (77 * 152 + 80) * 3 = 35352.
  const std::uint8_t* At(unsigned x, unsigned y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// Decodes a whole PNG from memory through libpng's simplified API. On false, p may already have
// its size and a partly filled buffer, so callers stop there.
bool ReadPng(const Bytes& png, Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // The format has to be set before PNG_IMAGE_SIZE, which computes the buffer size from it: 152 x
  // 146 in RGB takes 66576 bytes.
  image.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  p.width = image.width;
  p.height = image.height;
  return png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) != 0;
}
#endif

// Pictures at their own size (--width of the stream): each is its frame exactly, the first, the
// last and one evenly between; the time is written under each, and the empty cell stays empty.
TEST(QzvSheet, HoldsEvenlySpacedFramesWithTheirTimes) {
  qzvtest::TempDir dir;
  const std::string file = dir.Path() + "/pattern.qzv";
  const ToolRun make = RunQzv("make " + Q(file) + " --frames 10 --size 64x48 --audio none");
  // Stands before the status assertion, because a build without the encoder should skip here, not
  // fail.
  REQUIRE_ENCODER(make);
  ASSERT_EQ(make.status, 0) << make.err;
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  const std::string sheet = dir.Path() + "/sheet.png";
  const ToolRun r = RunQzv("sheet " + Q(file) + " -o " + Q(sheet) + " --count 3 --width 64");
  if (Contains(r.err, "cannot write PNG")) GTEST_SKIP() << "this build of qzv has no PNG writer";
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares all of standard error, so an extra warning fails the test too.
  EXPECT_EQ(r.err, file + ": a sheet of 3 frames (2 x 2, each 64 x 48) written to " + sheet + "\n");
  const ToolRun piped = RunQzv("sheet " + Q(file) + " -o - --count 3 --width 64");
  EXPECT_TRUE(piped.raw == qzvtest::ReadWholeFile(sheet)) << "the same PNG on standard output";
#if QZV_TEST_HAS_PNG
  Picture s;
  ASSERT_TRUE(ReadPng(qzvtest::ReadWholeFile(sheet), s));
  // Two columns of cells 64 + 8 wide, two rows of 48 + 13 (the label) + 8 high, 8 around.
  ASSERT_EQ(s.width, 2u * 72 + 8);
  ASSERT_EQ(s.height, 2u * 69 + 8);
  // Picture k of 3 over frames 0 to 9 is frame k * 9 / 2 in whole numbers: 0, 4 (from 4.5) and 9.
  const int frames[] = {0, 4, 9};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("picture " + std::to_string(k) + ", frame " + std::to_string(frames[k]));
    // The reference picture comes from a separate command, so the sheet is not compared with its
    // own output.
    const ToolRun frame = RunQzv("frame " + Q(file) + " --frame " + std::to_string(frames[k]) + " -o -");
    ASSERT_EQ(frame.status, 0) << frame.err;
    Picture f;
    ASSERT_TRUE(ReadPng(frame.raw, f));
    // Cells fill row by row: k = 1 starts at 80, 8 and k = 2 at 8, 77.
    const unsigned x0 = 8 + (k % 2) * 72, y0 = 8 + (k / 2) * 69;
    bool same = true;
    // Compared row by row because a sheet row is 152 pixels long and a frame row 64.
    for (unsigned y = 0; y < 48; ++y) same = same && std::memcmp(s.At(x0, y0 + y), f.At(0, y), 64 * 3) == 0;
    EXPECT_TRUE(same) << "the picture is the frame, pixel for pixel";
    // Counts the pixels with red at exactly 235 in the 64 x 13 strip below the picture; more than
    // 40 of its 832 must have it.
    int textPixels = 0;
    for (unsigned y = y0 + 48; y < y0 + 48 + 13; ++y) {
      for (unsigned x = x0; x < x0 + 64; ++x) textPixels += s.At(x, y)[0] == 235;
    }
    EXPECT_GT(textPixels, 40) << "a time under the picture";
  }
  bool empty = true;
  // Runs from 80, 77 to the sheet's edges, 72 x 69 pixels, so the margin beside and below the
  // empty cell is covered as well.
  for (unsigned y = 8 + 69; y < s.height; ++y) {
    for (unsigned x = 8 + 72; x < s.width; ++x) empty = empty && s.At(x, y)[0] == 32 && s.At(x, y)[1] == 32;
  }
  EXPECT_TRUE(empty) << "the fourth cell has no picture";
#endif
  // The rows with a bad number also pass --force, so that the existing sheet can't be the reason
  // for the refusal. Status 1 goes with the existing file, 2 with a wrong command line.
  const struct {
    const char* name;
    std::string args;
    int status;
    std::string err;  // part of it
  } refused[] = {
      {"an existing output", "-o " + Q(sheet), 1, "qzv: " + sheet + ": the file exists; --force replaces it\n"},
      {"--count 0", "-o " + Q(sheet) + " --force --count 0", 2, ""},
      {"--width 8", "-o " + Q(sheet) + " --force --width 8", 2, ""},
      {"no output", "", 2, ""},
  };
  const Bytes before = qzvtest::ReadWholeFile(sheet);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ToolRun x = RunQzv("sheet " + Q(file) + " " + c.args);
    EXPECT_EQ(x.status, c.status) << x.err;
    EXPECT_TRUE(Contains(x.err, c.err)) << x.err;
    // Holds for the --force rows too: a refused command must not have touched the old sheet.
    EXPECT_TRUE(qzvtest::ReadWholeFile(sheet) == before);
  }
  // More pictures than frames: every frame once.
  const ToolRun all = RunQzv("sheet " + Q(file) + " -o " + Q(sheet) + " --force --count 50 --width 32");
  // 10 pictures in 4 x 3 cells leave two empty, and 64 x 48 scaled to width 32 is 24 high.
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(Contains(all.err, "a sheet of 10 frames (4 x 3, each 32 x 24)")) << all.err;
}

// Returns the first line that begins with label, without its newline, or an empty string. The
// newline put before the label ties the match to a line start, so the very first line of out is
// never found. In "a\nfps 25\n", "fps" is found at 1 and the next newline at 8, giving 8 - 1 - 1 =
// 6 characters: "fps 25".
std::string InfoLine(const std::string& out, const std::string& label) {
  const std::size_t at = out.find("\n" + label);
  if (at == std::string::npos) return {};
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST(QzvInfo, TellsChromaMaskStoredTablesAndWhyATableIsRebuilt) {
  qzvtest::TempDir dir;
  const std::string probe = dir.Path() + "/probe.qzv";
  // This file serves only to find out whether the encoder is there; the later make runs are
  // asserted to succeed.
  REQUIRE_ENCODER(RunQzv("make " + Q(probe) + " --frames 1"));
  // A finished file whose header counts one video frame more than its entry list holds.
  const std::string miscounted = dir.Path() + "/miscounted.qzv";
  ASSERT_EQ(RunQzv("make " + Q(miscounted) + " --frames 4 --audio none").status, 0);
  Bytes m = qzvtest::ReadWholeFile(miscounted);
  // Only this byte changes, so the entry list still holds 4 entries, and the last case expects
  // both numbers in the reason.
  m[24 + 16 + 16] = 5;  // the video header record's frame count
  dir.Write("miscounted.qzv", m);
  const struct {
    const char* name;
    std::string make;  // qzv make options; empty: the file above
    std::string file;
    // Whole lines as info prints them, column padding included; the first 12 characters double as
    // the label to search for.
    std::vector<std::string> lines;
    // Fragments that may stand anywhere in the JSON output.
    std::vector<std::string> json;
  } cases[] = {
      {"4:2:2, masked", "--frames 3 --chroma 422 --mask 1234ABCD", "masked.qzv",
       {"chroma       4:2:2", "data mask    0x1234ABCD", "stored table forms 1 and 2 (position table and entry list)"},
       {"\"chroma_subsampling\": \"4:2:2\"", "\"data_mask\": \"0x1234ABCD\"", "\"frame_table_forms\": [1, 2]",
        "\"frame_table_rebuilt_because\": null"}},
      {"fields at 4:4:4", "--frames 2 --fields --chroma 444", "fields.qzv",
       {"chroma       4:4:4", "data mask    none"},
       {"\"chroma_subsampling\": \"4:4:4\"", "\"data_mask\": null"}},
      {"interrupted", "--frames 20 --torn 20000", "torn.qzv",
       {"chroma       4:2:0", "stored table none",
        "frame table  rebuilt in memory, the file is unchanged ('qzv repair " + dir.Path() +
            "/torn.qzv' writes it): the file holds no frame table (an interrupted capture?)"},
       {"\"frame_table_forms\": []", "\"frame_table_rebuilt_because\": \"the file holds no frame table (an interrupted capture?)\""}},
      {"miscounted", "", "miscounted.qzv",
       {"stored table forms 1 and 2 (position table and entry list)",
        "frame table  rebuilt in memory, the file is unchanged ('qzv repair " + miscounted +
            "' writes it): its entry list holds 4 video entries, its header counts 5"},
       {"\"frame_table\": \"needs rebuild\"",
        "\"frame_table_rebuilt_because\": \"its entry list holds 4 video entries, its header counts 5\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path() + "/" + c.file;
    // The miscounted file must not be made again, which would undo the changed byte.
    if (!c.make.empty()) {
      ASSERT_EQ(RunQzv("make " + Q(file) + " " + c.make).status, 0);
    }
    // Read after make and before the first info run, so that the comparison at the end covers both
    // the text and the JSON run.
    const Bytes before = qzvtest::ReadWholeFile(file);
    const ToolRun text = RunQzv("info " + Q(file));
    ASSERT_EQ(text.status, 0) << text.err;
    for (const std::string& line : c.lines) {
      // "stored table forms 1 and 2..." is looked up as "stored table", then compared in full, so
      // a missing line or extra text at its end fails.
      EXPECT_EQ(InfoLine(text.out, line.substr(0, 12)), line) << text.out;
    }
    const ToolRun json = RunQzv("info --json " + Q(file));
    ASSERT_EQ(json.status, 0) << json.err;
    for (const std::string& part : c.json) EXPECT_TRUE(Contains(json.out, part)) << part << " in:\n" << json.out;
    EXPECT_TRUE(qzvtest::ReadWholeFile(file) == before) << "info changes no byte";
  }
}

}  // namespace
