// qzv for archives and scripts, run as a user runs it: check --frames names every frame that does
// not read (which the table check alone calls intact), many files and folders in one run with a
// line or a JSON object each, the exit status of the worst, --jobs, and one JSON key style.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "e2e/QzvRun.h"
#include "platform/qzwin.h"
#include "support/JpegEncode.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;

bool HaveCodecModule() {
  std::error_code ec;
  return std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.so", ec) || std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.dll", ec);
}

Bytes NoisyJpeg(int width, int height, int seed) {
  std::string error;
  Bytes out = qzvtest::NoisyJpegPicture(width, height, seed, TJSAMP_420, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// The name as a JSON string holds it (Windows paths have backslashes).
std::string JsonQuoted(const std::string& s) {
  std::string q;
  for (const char c : s) q += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return q;
}

// A capture of 8 noisy 96 x 64 pictures at 25 fps, each followed by 40 ms of 48 kHz stereo audio.
struct Chunk {
  std::uint64_t pos, size;  // the whole chunk, header included
};
struct Capture {
  std::string path;
  std::vector<Chunk> video, audio;
};
Capture WriteCapture(const std::string& path) {
  qzvwriter::Options o;
  o.width = 96;
  o.height = 64;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  if (!w) return {};
  for (int n = 0; n < 8; ++n) {
    EXPECT_TRUE(w->AddVideoFrame(NoisyJpeg(96, 64, n), error)) << error;
    EXPECT_TRUE(w->AddAudioFrame(Bytes(1920 * 4, static_cast<std::uint8_t>(n + 1)), 1920, error)) << error;
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  Capture c{path, {}, {}};
  for (const auto& v : w->Video()) c.video.push_back({v.pos, v.size});
  for (const auto& a : w->Audio()) c.audio.push_back({a.pos, a.size});
  return c;
}

// One frame's chunk destroyed in a way the frame table does not show: the table check calls the
// file intact, check --frames names the frame by index, time and byte offset, says why, and
// exits 4; with decoding ahead on four workers and on the host's thread alike.
TEST(QzvCheckFrames, EveryDamagedFrameIsNamedWhereTheTableCheckSeesNone) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const Capture c = WriteCapture(dir.Path() + "/take.qzv");
  ASSERT_EQ(c.video.size(), 8u);
  ASSERT_EQ(c.audio.size(), 8u);
  const Bytes original = qzvtest::ReadWholeFile(c.path);

  ToolRun r = RunQzv("check --frames " + Q(c.path));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.path + ": a QZV file the plug-in accepts; its 8 video frames decode and its 8 audio frames read\n");

  struct Case {
    const char* name;
    bool audio;
    int index;
    std::uint64_t offset;  // from the chunk's start
    Bytes bytes;           // written there
    const char* why;
  } cases[] = {
      {"a video chunk header overwritten", false, 5, 0, Bytes(8, 'X'), "its chunk header is overwritten (\"XXXXXXXX\""},
      {"the first picture's entropy data zeroed", false, 0, 16 + 600, Bytes(200, 0), "its picture does not decode"},
      {"a picture without its end marker", false, 7, 0, {}, "its JPEG picture is cut short (no end marker)"},
      {"a picture whose start marker is gone", false, 3, 16, Bytes(2, 0), "its data is no JPEG picture (no start marker)"},
      {"an audio chunk header overwritten", true, 2, 0, Bytes(8, 'Y'), "its chunk header is overwritten (\"YYYYYYYY\""},
      {"an audio frame header's size field", true, 6, 16, Bytes(4, 0x7F), "its audio frame header is damaged"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Chunk& f = (k.audio ? c.audio : c.video)[static_cast<std::size_t>(k.index)];
    Bytes b = original;
    if (k.bytes.empty()) {
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(f.pos + f.size - 2), 2, 0);  // FF D9 gone
    } else {
      std::copy(k.bytes.begin(), k.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(f.pos + k.offset));
    }
    const std::string file = dir.Write("damaged.qzv", b);
    EXPECT_EQ(RunQzv("check " + Q(file)).status, 0) << "the table alone does not show it";

    const std::string named = std::string(k.audio ? "audio frame " : "frame ") + std::to_string(k.index) + " (at " +
                              std::to_string(k.index * 40) + " ms, byte offset " + std::to_string(f.pos) + ") is damaged: " + k.why;
    for (const char* workers : {"4", "0"}) {
      SCOPED_TRACE(std::string("QZV_DECODE_AHEAD=") + workers);
      ASSERT_TRUE(SetEnvironmentVariableA("QZV_DECODE_AHEAD", workers));
      r = RunQzv("check --frames " + Q(file));
      EXPECT_EQ(r.status, 4) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(Contains(r.err, "qzv: " + file + ": " + named)) << r.err;
      EXPECT_TRUE(Contains(r.err, std::string("qzv: ") + file + ": damaged: " + (k.audio ? "0" : "1") + " of 8 video frames and " +
                                      (k.audio ? "1" : "0") + " of 8 audio frames do not read; 'qzv salvage "))
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "one line for the frame, one for the file:\n" << r.err;
    }
    ASSERT_TRUE(SetEnvironmentVariableA("QZV_DECODE_AHEAD", nullptr));
    r = RunQzv("check --frames --json " + Q(file));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(Contains(r.out, "  \"state\": \"damaged\",\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("      \"stream\": \"") + (k.audio ? "audio" : "video") + "\",\n      \"index\": " +
                                    std::to_string(k.index) + ",\n      \"time_ms\": " + std::to_string(k.index * 40) +
                                    ",\n      \"byte_offset\": " + std::to_string(f.pos) + ",\n"))
        << r.out;
    EXPECT_TRUE(qzvtest::ReadWholeFile(file) == b) << "check writes nothing";
  }
}

// Many files at once: one line each in the order named (on one thread or four), a summary on
// standard error, and the exit status of the worst file: 1 before 4 before 3 before 0.
TEST(QzvBatch, ManyFilesGiveOneLineEachAndTheWorstStatus) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/archive/day2");
  std::filesystem::create_directories(dir.Path() + "/archive/empty/deeper");
  const Capture good = WriteCapture(dir.Path() + "/archive/a.qzv");
  const Capture other = WriteCapture(dir.Path() + "/archive/day2/b.QZV");
  Bytes b = qzvtest::ReadWholeFile(good.path);
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(good.video[4].pos), 8, 'X');
  const std::string damaged = dir.Write("archive/day2/c.qzv", b);
  dir.Write("archive/notes.txt", Bytes(10, 'n'));  // not a .qzv name: not looked at under -r
  // An interrupted capture cut inside its fifth frame: four whole frames, header counts 0.
  std::uint64_t fifth = 0;
  for (const bool tear : {false, true}) {
    qzvwriter::Options t;
    t.width = 96;
    t.height = 64;
    if (tear) t.tornAt = fifth + 10;
    std::string error;
    auto w = qzvwriter::QzvWriter::Create(dir.Path() + "/torn.qzv", t, error);
    ASSERT_TRUE(w) << error;
    for (int n = 0; n < 8; ++n) ASSERT_TRUE(w->AddVideoFrame(NoisyJpeg(96, 64, n), error)) << error;
    ASSERT_TRUE(w->Finish(error)) << error;
    fifth = w->Video()[4].pos;
  }
  const std::string torn = dir.Path() + "/torn.qzv", missing = dir.Path() + "/missing.qzv";
  const std::string archive = dir.Path() + "/archive";
  // What -r finds, named with the platform's own separator below the folder given.
  const std::string sep = QZ_PLATFORM_WINDOWS ? "\\" : "/";
  const std::string foundGood = archive + sep + "a.qzv", foundOther = archive + sep + "day2" + sep + "b.QZV";

  struct Case {
    const char* name;
    std::string args;
    int status;
    std::vector<std::string> out;  // the lines of standard output, in order
    std::string summary;
    std::string err = {};          // a part of standard error
  } cases[] = {
      {"two intact files", "check " + Q(good.path) + " " + Q(other.path), 0,
       {good.path + ": a QZV file the plug-in accepts", other.path + ": a QZV file the plug-in accepts"},
       "qzv: check: 2 files: 2 intact\n"},
      {"repairable beats intact", "check " + Q(torn) + " " + Q(good.path), 3, {good.path + ": a QZV file the plug-in accepts"},
       "qzv: check: 2 files: 1 intact, 1 repairable\n"},
      {"damaged frames beat repairable", "check --frames " + Q(torn) + " " + Q(damaged), 4, {},
       "qzv: check: 2 files: 1 repairable, 1 damaged\n"},
      {"a failure beats damaged frames", "check --frames " + Q(damaged) + " " + Q(missing), 1, {},
       "qzv: check: 2 files: 1 damaged, 1 failed\n"},
      {"a folder with -r: its .qzv files, sorted", "check --frames -r " + Q(archive), 4,
       {foundGood + ": a QZV file the plug-in accepts; its 8 video frames decode and its 8 audio frames read",
        foundOther + ": a QZV file the plug-in accepts; its 8 video frames decode and its 8 audio frames read"},
       "qzv: check: 3 files: 2 intact, 1 damaged\n"},
      {"the same on four jobs", "check --frames -r " + Q(archive) + " --jobs 4", 4,
       {foundGood + ": a QZV file the plug-in accepts; its 8 video frames decode and its 8 audio frames read",
        foundOther + ": a QZV file the plug-in accepts; its 8 video frames decode and its 8 audio frames read"},
       "qzv: check: 3 files: 2 intact, 1 damaged\n"},
      {"--quiet: only what fails", "check --quiet " + Q(good.path) + " " + Q(torn), 3, {}, ""},
      {"a folder without -r is named, not entered", "check " + Q(archive), 1, {}, "", "qzv: " + archive + ": a folder, not a file\n"},
      {"-r over a folder without captures fails", "check -r " + Q(archive + "/empty"), 1, {}, "",
       "qzv: " + archive + "/empty: a folder with no .qzv file in it or below\n"},
      {"info of several files: a line each", "info " + Q(good.path) + " " + Q(torn), 0,
       {good.path + ": intact; 96 x 64, 25.000 fps, 8 frames, 0.320 s, 4:2:0; audio 48000 Hz, 2 ch, 16 bit",
        torn + ": repairable: its header records are unfinished (an interrupted capture?); 'qzv repair " + torn +
            "' rebuilds them; 96 x 64, 25.000 fps, 4 frames, 0.160 s, 4:2:0; no audio"},
       "qzv: info: 2 files: 1 intact, 1 repairable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string expected;
    for (const std::string& line : c.out) expected += line + "\n";
    EXPECT_EQ(r.out, expected);
    if (!c.err.empty()) {
      EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    }
    if (!c.summary.empty()) {
      EXPECT_TRUE(r.err.size() >= c.summary.size() && r.err.compare(r.err.size() - c.summary.size(), c.summary.size(), c.summary) == 0)
          << "the summary comes last:\n" << r.err;
    } else {
      EXPECT_FALSE(Contains(r.err, " files: ")) << r.err;
    }
  }
  // Each file's messages stay together and in the order named, also on four jobs.
  const ToolRun jobs = RunQzv("check --frames --jobs 4 " + Q(damaged) + " " + Q(torn) + " " + Q(damaged));
  const std::string frameLine = "qzv: " + damaged + ": frame 4 (at 160 ms";
  const std::size_t first = jobs.err.find(frameLine), tornAt = jobs.err.find("qzv: " + torn + ": repairable");
  ASSERT_NE(first, std::string::npos) << jobs.err;
  ASSERT_NE(tornAt, std::string::npos) << jobs.err;
  EXPECT_LT(first, tornAt);
  EXPECT_NE(jobs.err.find(frameLine, tornAt), std::string::npos) << jobs.err;
}

// --json gives one object for one file and an array for several (or -r), --json-lines one
// object a line; every file named has its object, also one that cannot be read.
TEST(QzvBatch, JsonShapesFollowTheFilesNamed) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  std::string error;
  const std::string file = dir.Path() + "/a.qzv", missing = dir.Path() + "/missing.qzv";
  {
    auto w = qzvwriter::QzvWriter::Create(file, o, error);
    ASSERT_TRUE(w) << error;
    Bytes picture(300, 0x5A);
    picture[0] = 0xFF, picture[1] = 0xD8, picture[298] = 0xFF, picture[299] = 0xD9;
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(w->AddVideoFrame(picture, error)) << error;
    ASSERT_TRUE(w->Finish(error)) << error;
  }
  for (const char* command : {"info", "check"}) {
    SCOPED_TRACE(command);
    const std::string c = command;
    ToolRun r = RunQzv(c + " --json " + Q(file));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 25), "{\n  \"schema_version\": 1,\n") << r.out;
    EXPECT_TRUE(Contains(r.out, "  \"state\": \"intact\",\n  \"state_reason\": null,\n")) << r.out;
    EXPECT_EQ(r.out.back(), '\n');

    r = RunQzv(c + " --json " + Q(file) + " " + Q(missing));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 6), "[\n  {\n") << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "  }\n]\n") << r.out;
    EXPECT_TRUE(Contains(r.out, "    \"file\": \"" + JsonQuoted(missing) + "\",\n    \"state\": \"failed\",\n    \"state_reason\": \"no such file\""))
        << r.out;

    r = RunQzv(c + " --json -r " + Q(dir.Path()));
    EXPECT_EQ(r.out.substr(0, 2), "[\n") << "an array for a folder, whatever it holds:\n" << r.out;

    r = RunQzv(c + " --json-lines " + Q(file) + " " + Q(missing) + " " + Q(file));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_EQ(r.out.rfind("{\"schema_version\": 1, \"file\": \"" + JsonQuoted(file) + "\", ", 0), 0u) << r.out;

    r = RunQzv(c + " --json --json-lines " + Q(file));
    EXPECT_EQ(r.status, 2) << "the two JSON forms do not go together";
  }
}

// A file name that is not valid UTF-8 comes out as valid JSON: each byte that is not part of a
// valid sequence as \ufffd, valid multi-byte characters as they are.
TEST(QzvBatch, NamesThatAreNotUtf8AreValidJson) {
  if (QZ_PLATFORM_WINDOWS) GTEST_SKIP() << "Windows file names are UTF-16";
  qzvtest::TempDir dir;
  const std::string name = dir.Path() + "/caf\xc3\xa9-\xff\xfe-\xc3.qzv";  // é, two stray bytes, a cut sequence
  std::ofstream(name) << "not a capture";
  const ToolRun r = RunQzv("info --json-lines " + Q(name));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "\"file\": \"" + dir.Path() + "/caf\xc3\xa9-\\ufffd\\ufffd-\\ufffd.qzv\"")) << r.out;
  for (const char c : r.out) {
    EXPECT_FALSE(static_cast<unsigned char>(c) == 0xFF || static_cast<unsigned char>(c) == 0xFE) << "a raw byte in the JSON";
  }
}

// repair --json: one object with every key in both outcomes (null where the outcome has no
// value), the reason of a failure without the "qzv: FILE: " in front; --quiet prints nothing.
TEST(QzvBatch, RepairReportsAsJsonWithEveryKey) {
  qzvtest::TempDir dir;
  qzvwriter::Options t;
  t.tornAt = 2000;
  std::string error;
  {
    auto w = qzvwriter::QzvWriter::Create(dir.Path() + "/torn.qzv", t, error);
    ASSERT_TRUE(w) << error;
    Bytes picture(300, 0x5A);
    picture[0] = 0xFF, picture[1] = 0xD8, picture[298] = 0xFF, picture[299] = 0xD9;
    for (int n = 0; n < 8; ++n) ASSERT_TRUE(w->AddVideoFrame(picture, error)) << error;
    ASSERT_TRUE(w->Finish(error)) << error;
  }
  const std::string torn = dir.Path() + "/torn.qzv", copy = dir.Path() + "/copy.qzv";
  const char* keys[] = {"schema_version", "file", "output", "result", "result_reason", "exit_status", "video_frames",
                        "duration", "kept_video_frames", "kept_audio_frames", "kept_audio_samples", "cut_bytes",
                        "cut_from", "table_bytes", "table_at", "table_forms", "file_size", "undo_record", "restored_size"};
  auto keysInOrder = [&](const std::string& out) {
    std::size_t at = 0;
    for (const char* key : keys) {
      at = out.find(std::string("\n  \"") + key + "\": ", at);
      if (at == std::string::npos) return false;
    }
    return true;
  };
  ToolRun r = RunQzv("repair --json " + Q(torn) + " --output " + Q(copy));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(keysInOrder(r.out)) << r.out;
  EXPECT_TRUE(Contains(r.out, "  \"result\": \"repaired\",\n  \"result_reason\": null,\n  \"exit_status\": 0,\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  \"table_forms\": [1, 2],\n")) << r.out;
  r = RunQzv("repair --json --yes " + Q(copy));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(keysInOrder(r.out)) << r.out;
  EXPECT_TRUE(Contains(r.out, "  \"result\": \"nothing_to_repair\",\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  \"kept_video_frames\": null,\n")) << r.out;
  r = RunQzv("repair --json --yes " + Q(dir.Path() + "/missing.qzv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(keysInOrder(r.out)) << r.out;
  EXPECT_TRUE(Contains(r.out, "  \"result\": \"failed\",\n  \"result_reason\": \"no such file\",\n  \"exit_status\": 1,\n")) << r.out;
  EXPECT_TRUE(Contains(r.err, "qzv: " + dir.Path() + "/missing.qzv: no such file\n")) << "the message still goes to standard error";
  r = RunQzv("repair --quiet --yes " + Q(torn));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(RunQzv("check " + Q(torn)).status, 0) << "repaired all the same";
}

}  // namespace
