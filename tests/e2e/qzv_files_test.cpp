// The qzv tool's file commands, run as a user runs them, on files written by the tool's own QZV
// writer (toolkit/QzvWriter.h) or by `qzv make`: the plug-in reads back what was written, a torn
// capture is repaired only with consent, exports carry the pictures and samples of the file,
// and every failure names the file and the plug-in's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if QZV_TEST_HAS_PNG
#include <png.h>
#endif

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
using qzvtest::Slurp;
using qzvtest::ToolRun;

// 16-bit stereo sample frame k of the files written here: never 0, different in every frame.
Bytes Samples(std::uint64_t first, std::uint32_t count) {
  // The words are computed from the absolute index, so consecutive calls join without a seam: ten
  // calls of 1764 samples give the same bytes as one Samples(0, 17640). The audio export test
  // relies on this when it compares a whole WAV with a single call.
  Bytes b;
  for (std::uint64_t k = first; k < first + count; ++k) {
    // The product is taken in 64 bits and cut to its low 32. The OR sets the lowest bit of both
    // 16-bit halves, so neither channel can be 0: k = 0 gives 0x00010001, k = 1 gives 0x9E3779B1.
    const auto v = static_cast<std::uint32_t>(k * 2654435761u) | 0x00010001u;
    // Low byte first, so k = 1 is stored as B1 79 37 9E: two little-endian 16-bit samples, the low
    // half being the first channel.
    for (int s = 0; s < 4; ++s) b.push_back(static_cast<std::uint8_t>(v >> (8 * s)));
  }
  return b;
}

// A capture of nVideo frames with stand-in picture bytes (check, info, repair and audio never
// decode a picture), each followed by one audio frame of samplesPerFrame when audio is set.
std::unique_ptr<qzvwriter::QzvWriter> WriteFile(const std::string& path, const qzvwriter::Options& o, int nVideo,
                                                std::uint32_t samplesPerFrame = 1920) {
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  // EXPECT_TRUE only records the failure, and the ASSERT macros cannot be used in a function that
  // returns a value. The null return lets the callers stop with their own ASSERT_TRUE.
  if (!w) return nullptr;
  Bytes picture(300, 0x5A);
  // FF D9 is JPEG's end-of-image marker; it fills the last two of the 300 bytes.
  picture[298] = 0xFF;  // ends like a picture: the rebuild keeps a last frame only when it does
  picture[299] = 0xD9;
  for (int i = 0; i < nVideo; ++i) {
    EXPECT_TRUE(o.fieldFlag ? w->AddVideoFields(picture, picture, error) : w->AddVideoFrame(picture, error)) << error;
    if (o.audio) {
      // The writer's running total is the first index of the next block, so the samples continue
      // across frames: 0, 1920, 3840 and so on with the default size. The audio is added after its
      // picture, which makes an audio chunk the last one of such a file; tests that cut off the
      // tables depend on that order.
      EXPECT_TRUE(w->AddAudioFrame(Samples(w->TotalSamples(), samplesPerFrame), samplesPerFrame, error)) << error;
    }
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  // The writer is handed back after Finish because callers still ask it where the chunks lie,
  // through Video() and Audio(). Callers that need no positions drop it at once.
  return w;
}

// Each case writes a file through WriteFile, then compares the answers of check and info with
// figures worked out by hand from the options. Options left unset are tested too: the last case
// sets only the field flag and expects 320 x 240 at 25 fps.
TEST(QzvFiles, CheckAndInfoReadBackAWrittenFile) {
  struct Case {
    const char* name;
    qzvwriter::Options options;
    int frames;
    std::vector<std::string> lines;  // lines info must print
  } cases[] = {
      {"PAL fields with audio and a stored aspect",
       [] {
         qzvwriter::Options o;
         o.width = 720;
         o.height = 576;
         o.fieldFlag = qzvwriter::kFlagFieldsFirst;
         // This is the aspect of the whole picture. The pixel aspect info must derive from it is
         // (16/9) x (576/720) = 64:45. The 50 frames at 25 fps last 2.000 s and carry 50 x 1920 =
         // 96000 samples.
         o.aspectRatio = 16.0 / 9.0;
         o.audio = qzvwriter::AudioFormat{48000, 2, 16};
         return o;
       }(),
       50,
       {"size         720 x 576\n", "frame rate   25.000 fps (25/1)\n", "frames       50\n", "duration     2.000 s (2000 ms)\n",
        "aspect       1.7778\n", "pixel aspect 64:45 (picture 16:9)\n", "state        intact\n",
        "field order  two fields per frame, field A on the even lines (1)\n",
        "audio        PCM, 48000 Hz, 2 channels, 16 bit\n", "audio length 96000 samples (2.000 s)\n"}},
      {"NTSC rate, video only",
       [] {
         qzvwriter::Options o;
         o.width = 640;
         o.height = 480;
         // The rate is stored as a floating-point number, yet info must give back the exact
         // fraction 30000/1001. The 30 frames then last 30 x 1001 / 30000 = 1.001 s. No aspect is
         // set, so 640/480 = 1.3333 with square pixels is expected.
         o.frameRate = 30000.0 / 1001.0;
         return o;
       }(),
       30,
       {"size         640 x 480\n", "frame rate   29.970 fps (30000/1001)\n", "frames       30\n", "duration     1.001 s (1001 ms)\n",
        "aspect       1.3333\n", "pixel aspect 1:1 (picture 4:3)\n", "field order  progressive\n", "audio        none\n"}},
      {"second field first, odd frame count",
       [] {
         qzvwriter::Options o;
         // Seven frames at the default 25 fps last 7 x 40 = 280 ms.
         o.fieldFlag = qzvwriter::kFlagFieldsSecond;
         return o;
       }(),
       7,
       {"size         320 x 240\n", "frames       7\n", "duration     0.280 s (280 ms)\n",
        "field order  two fields per frame, field A on the odd lines (2)\n"}},
  };
  qzvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path() + "/written.qzv";
    // The returned writer is a temporary that is destroyed at the end of this statement, before
    // the tool opens the file. The path is the same for each case, so the file of the case before
    // is written over.
    ASSERT_TRUE(WriteFile(file, c.options, c.frames));
    const ToolRun check = RunQzv("check " + Q(file));
    EXPECT_EQ(check.status, 0) << check.err;
    // The whole output is compared here, so an extra line would fail the test; for info below,
    // only the listed lines have to be present.
    EXPECT_EQ(check.out, file + ": a QZV file the plug-in accepts\n");
    const ToolRun info = RunQzv("info " + Q(file));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Contains(info.out, "file         " + file + "\n")) << info.out;
    for (const std::string& line : c.lines) EXPECT_TRUE(Contains(info.out, line)) << line << "in:\n" << info.out;
  }
}

// Runs check, repair and check again on a fresh torn file for each way of giving or withholding
// consent. Where consent is given, the file must end up intact with the whole frames only;
// otherwise it must keep its bytes.
TEST(QzvFiles, RepairWritesTheTableOfATornCaptureOnlyWithConsent) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  // Where the frames of the complete capture lie: cut inside video frame 3.
  auto full = WriteFile(dir.Path() + "/full.qzv", o, 6);
  ASSERT_TRUE(full);
  // The same options and frame count give the torn file the layout of the complete one, so
  // positions taken from there hold here. Frames 0 to 2 and their audio stay whole, hence the 3
  // frames, 0.120 s and 3 x 1920 = 5760 samples expected below.
  o.tornAt = full->Video()[3].pos + 100;

  struct Case {
    const char* name;
    // Appended directly after the quoted path, so a non-empty value must begin with a blank.
    std::string flags;
    std::string answer;  // on standard input
    // Whether the answer or the flag counts as consent. An answer must be a bare yes, with case
    // and surrounding blanks ignored: "  Yes " passes, "yes, please" does not.
    bool written;
  } cases[] = {
      {"no answer on the terminal", "", "", false},
      {"answer no", "", "n\n", false},
      {"answer y", "", "y\n", true},
      {"answer Yes among blanks", "", "  Yes \n", true},
      {"answer yes, please", "", "yes, please\n", false},
      {"--yes", " --yes", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path() + "/torn.qzv";
    // Written anew for each case, because a case with consent leaves a repaired file at this path.
    ASSERT_TRUE(WriteFile(file, o, 6));

    const ToolRun before = RunQzv("check " + Q(file));
    // Status 3 stands for a file that can be repaired, as distinct from 0 for an intact one.
    EXPECT_EQ(before.status, 3);
    EXPECT_TRUE(Contains(before.err, "qzv: " + file + ": repairable: its header records are unfinished")) << before.err;

    // Taken before the repair, so that the refused cases can be compared byte for byte afterwards.
    const Bytes torn = qzvtest::ReadWholeFile(file);
    const ToolRun repair = RunQzv("repair " + Q(file) + c.flags, c.answer);
    const ToolRun after = RunQzv("check " + Q(file));
    if (c.written) {
      // Standard error is a file here: the result line is there, the percentages are not.
      EXPECT_FALSE(Contains(repair.err, "Rebuilding the frame table:")) << repair.err;
      EXPECT_FALSE(Contains(repair.err, "%")) << repair.err;
      EXPECT_EQ(repair.status, 0) << repair.err;
      // Only the first line is compared, its line end included; more text may follow it. Without
      // any line end, find gives npos, npos + 1 wraps to 0 and the empty string fails the
      // comparison.
      EXPECT_EQ(repair.out.substr(0, repair.out.find('\n') + 1), file + ": frame table rebuilt and written: 3 video frames (0.120 s)\n");
      // remove returns false when there is nothing to delete, so this one call both proves that
      // the undo record was there and clears it away before the next case.
      EXPECT_TRUE(std::filesystem::remove(file + ".qzv-undo")) << "a repair in place leaves its undo record";
      EXPECT_EQ(after.status, 0) << after.err;
      const ToolRun info = RunQzv("info " + Q(file));
      EXPECT_TRUE(Contains(info.out, "frames       3\n")) << info.out;
      EXPECT_TRUE(Contains(info.out, "audio length 5760 samples (0.120 s)\n")) << info.out;
      // Run without --yes and without an answer on standard input: if the tool still asked for
      // consent here, it would get none and could not exit with 0.
      const ToolRun again = RunQzv("repair " + Q(file));
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, file + ": the frame table is intact; nothing to repair\n");
      EXPECT_FALSE(Contains(again.err, "Rebuild it")) << "an intact table needs no consent";
    } else {
      EXPECT_NE(repair.status, 0);
      EXPECT_TRUE(Contains(repair.err, "qzv: " + file + ": not repaired")) << repair.err;
      EXPECT_TRUE(Contains(repair.err, "Rebuild it and write it into the file? [y/N]")) << repair.err;
      // The question itself contains "Rebuild it" but not "Rebuilding", so this text can only come
      // from a rebuild that has begun.
      EXPECT_FALSE(Contains(repair.err, "Rebuilding")) << "no rebuild without consent";
      EXPECT_NE(after.status, 0);
      EXPECT_EQ(qzvtest::ReadWholeFile(file), torn) << "not a byte changed";
    }
  }
}

// The reader rewrites its header records after a rebuild; a file with only the full record
// ("QZJVH264", no "QZJVHD64") is repaired all the same.
TEST(QzvFiles, RepairOfAFileWithOnlyTheFullHeaderRecord) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  // Everything else stays at the defaults: no audio, progressive, 25 fps. The missing second
  // record is thus the one difference from an ordinary torn file.
  o.legacyHeader = false;
  auto full = WriteFile(dir.Path() + "/full.qzv", o, 5);
  ASSERT_TRUE(full);
  // The cut lies in the fifth and last picture, so 4 frames remain, and 4 x 40 ms gives the 0.160
  // s expected below.
  o.tornAt = full->Video()[4].pos + 20;
  const std::string file = dir.Path() + "/torn.qzv";
  ASSERT_TRUE(WriteFile(file, o, 5));
  const ToolRun repair = RunQzv("repair --yes " + Q(file));
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_TRUE(Contains(repair.out, file + ": frame table rebuilt and written: 4 video frames (0.160 s)\n")) << repair.out;
  // Checked in a new process, so the result rests on what the repair wrote to the file and not on
  // anything the repairing process held in memory.
  EXPECT_EQ(RunQzv("check " + Q(file)).status, 0);
  EXPECT_EQ(RunQzv("repair " + Q(file)).out, file + ": the frame table is intact; nothing to repair\n");
}

// Exports the same file once to a path and once to standard output, and compares both the
// container fields and the samples with what was written.
TEST(QzvFiles, AudioExportCarriesEverySample) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{44100, 2, 16};
  const std::string file = dir.Path() + "/tone.qzv";
  // At 25 fps a frame lasts 1/25 s, which is 44100 / 25 = 1764 samples; ten frames make the 17640
  // samples named in the status line.
  auto w = WriteFile(file, o, 10, 1764);
  ASSERT_TRUE(w);
  const std::string wav = dir.Path() + "/tone.wav";
  const ToolRun r = RunQzv("export " + Q(file) + " --audio " + Q(wav));
  ASSERT_EQ(r.status, 0) << r.err;
  // The status line goes to standard error, so that standard output can carry the data.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, file + ": 17640 samples (44100 Hz, 2 channels, 16 bit) written to " + wav + "\n");
  const Bytes b = qzvtest::ReadWholeFile(wav);
  // "-" is standard output: the same bytes, no file named "-".
  const ToolRun piped = RunQzv("export " + Q(file) + " --audio -");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The piped bytes are compared through raw, since this output is binary data and not text.
  EXPECT_EQ(piped.raw, b);
  EXPECT_EQ(piped.err, file + ": 17640 samples (44100 Hz, 2 channels, 16 bit) written to standard output\n");
  EXPECT_FALSE(std::filesystem::exists("-"));
  // A 44-byte header and 17640 sample frames of 4 bytes (2 channels of 2 bytes) make 70604 bytes.
  // This must be an ASSERT: the reads at fixed offsets below, and the std::equal at the end, need
  // a buffer of exactly this length.
  ASSERT_EQ(b.size(), 44u + 17640u * 4u);
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  std::uint32_t rate = 0, dataSize = 0;
  std::uint16_t channels = 0, bits = 0;
  // These are the fixed offsets of a WAV header with a 16-byte format chunk: channels at 22,
  // sample rate at 24, bits per sample at 34, length of the data at 40. WAV stores them low byte
  // first, and memcpy reads them as they are on a little-endian machine.
  std::memcpy(&channels, b.data() + 22, 2);
  std::memcpy(&rate, b.data() + 24, 4);
  std::memcpy(&bits, b.data() + 34, 2);
  std::memcpy(&dataSize, b.data() + 40, 4);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(dataSize, 17640u * 4u);
  // std::equal takes only the start of the second range, so the two lengths must agree beforehand,
  // as the size check above ensures.
  EXPECT_TRUE(std::equal(b.begin() + 44, b.end(), Samples(0, 17640).begin())) << "the samples as written";
}

// A table of commands that must fail, each with the parts its message has to contain. Most
// messages name the file the user gave; where the plug-in refused, its numeric answer is checked
// as well.
TEST(QzvFiles, FailuresNameTheFileAndThePlugInsAnswer) {
  qzvtest::TempDir dir;
  // Only the name is made here; no file is ever written at this path.
  const std::string missing = dir.Path() + "/missing.qzv";
  const std::string text = dir.Path() + "/notes.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the tool reads it.
  std::ofstream(text) << "these are notes, not a capture\n";
  const std::string videoOnly = dir.Path() + "/video.qzv";
  // Default options have no audio format, so this file serves the cases about missing audio. It is
  // also the existing file that make must refuse to replace.
  ASSERT_TRUE(WriteFile(videoOnly, qzvwriter::Options{}, 3));
  // Y4M sources are untrusted input too.
  auto y4m = [&](const char* name, const std::string& content) {
    const std::string path = dir.Path() + "/" + name;
    // Binary mode keeps the line ends as single "\n" bytes on every platform, as the Y4M format
    // has them.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string notY4m = y4m("not.y4m", "RIFF....WAVE");
  // "It" declares interlaced pictures, top field first. The rest of the header is well formed, so
  // the interlacing is the only reason to refuse it.
  const std::string interlaced = y4m("interlaced.y4m", "YUV4MPEG2 W64 H48 F25:1 It C420jpeg\nFRAME\n");
  // The header declares 4:1:1 chroma (C411), and the message must name that tag.
  const std::string nv12 = y4m("nv12.y4m", "YUV4MPEG2 W64 H48 F25:1 Ip C411\nFRAME\n");
  const std::string noSize = y4m("nosize.y4m", "YUV4MPEG2 F25:1 Ip\nFRAME\n");
  const std::string hugeSize = y4m("huge.y4m", "YUV4MPEG2 W99999999 H48 F25:1\nFRAME\n");
  // The rate is a fraction, and here its denominator is 0.
  const std::string noRate = y4m("norate.y4m", "YUV4MPEG2 W64 H48 F25:0\nFRAME\n");
  struct Case {
    const char* name;
    std::string args;
    // All parts must occur, in any order; the message may hold more than them.
    std::vector<std::string> err;  // parts of the message on standard error
  } cases[] = {
      {"check a file that does not exist", "check " + Q(missing),
       {"qzv: " + missing + ": no such file\n"}},
      {"a folder", "info " + Q(dir.Path()), {"qzv: " + dir.Path() + ": a folder, not a file\n"}},
      {"a frame of a text file", "frame " + Q(text) + " --frame 0 -o " + Q(dir.Path() + "/t.png"),
       {"qzv: " + text + ": not a QZV file"}},
      {"info of a text file", "info --json " + Q(text), {"qzv: " + text + ": not a QZV file"}},
      {"info on a file that does not exist", "info " + Q(missing), {"qzv: " + missing + ": no such file"}},
      {"repair a file that does not exist", "repair --yes " + Q(missing), {"qzv: " + missing + ": no such file"}},
      {"check a text file", "check " + Q(text), {"qzv: " + text + ": not a QZV file", "0x80004005 E_FAIL"}},
      {"repair a text file", "repair --yes " + Q(text), {"qzv: " + text + ": not a QZV file"}},
      {"audio of a file without audio", "export " + Q(videoOnly) + " --audio " + Q(dir.Path() + "/x.wav"),
       {"qzv: " + videoOnly + ": the file has no audio", "CheckAudioFile answered 0x80004005 E_FAIL"}},
      {"export without a target", "export " + Q(videoOnly), {"give exactly one of --video OUT.y4m and --audio OUT.wav"}},
      {"export to both targets", "export " + Q(videoOnly) + " --video a.y4m --audio a.wav", {"give exactly one"}},
      {"make with a size that is no size", "make " + Q(dir.Path() + "/m.qzv") + " --size 20", {"--size must be WxH"}},
      {"make with an audio rate that is no rate", "make " + Q(dir.Path() + "/m.qzv") + " --audio loud",
       {"--audio must be a sample rate"}},
      {"make into a folder that does not exist", "make " + Q(dir.Path() + "/no/such/m.qzv"), {"no/such/m.qzv"}},
      {"export in an unknown colour format", "export " + Q(videoOnly) + " --video a.y4m --format nv12", {"nv12"}},
      {"Y4M source that is no Y4M file", "make " + Q(dir.Path() + "/y.qzv") + " --from-y4m " + Q(notY4m),
       {"qzv: " + notY4m + ": " + notY4m + " is not a Y4M file"}},
      {"interlaced Y4M source", "make " + Q(dir.Path() + "/y.qzv") + " --from-y4m " + Q(interlaced), {"only progressive"}},
      {"Y4M source in 4:1:1", "make " + Q(dir.Path() + "/y.qzv") + " --from-y4m " + Q(nv12), {"C411 is not supported"}},
      {"Y4M source without a size", "make " + Q(dir.Path() + "/y.qzv") + " --from-y4m " + Q(noSize), {"size is missing or out of range"}},
      {"Y4M source of an absurd width", "make " + Q(dir.Path() + "/y.qzv") + " --from-y4m " + Q(hugeSize), {"size is missing or out of range"}},
      {"Y4M source with a zero frame rate", "make " + Q(dir.Path() + "/y.qzv") + " --from-y4m " + Q(noRate), {"frame rate is missing"}},
      {"make over an existing file", "make " + Q(videoOnly), {"qzv: " + videoOnly + ": the file exists; --force replaces it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    // Only a non-zero status is asked for, because the table mixes usage errors with files that
    // fail. The exact codes are tested elsewhere.
    EXPECT_NE(r.status, 0);
    // (--json still gives the file its object, which says it failed.)
    EXPECT_TRUE(r.out.empty() || Contains(r.out, "  \"state\": \"failed\",\n")) << "nothing claims success:\n" << r.out;
    // The message must be on standard error, so that standard output stays free for data.
    for (const std::string& part : c.err) EXPECT_TRUE(Contains(r.err, part)) << part << " in:\n" << r.err;
  }
  EXPECT_EQ(RunQzv("check " + Q(videoOnly)).status, 0) << "make left the existing file alone";
}

// A finished capture whose tables were cut off keeps its header counts, so the plug-in accepts
// it; the commands that only read write nothing. info answers fully from a table rebuilt in
// memory and points to repair; the others refuse and point to repair.
TEST(QzvFiles, ReadOnlyCommandsLeaveAFileWithoutTablesAlone) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  const std::string file = dir.Path() + "/untabled.qzv";
  auto w = WriteFile(file, o, 4);
  ASSERT_TRUE(w);
  Bytes bytes = qzvtest::ReadWholeFile(file);
  // The last chunk of the file is the audio of the last frame, so cutting at its end drops just
  // what Finish wrote behind the frames. The header at the front, with its counts, stays.
  bytes.resize(static_cast<std::size_t>(w->Audio().back().pos + w->Audio().back().size));
  // Write puts the shortened bytes under the same name; the comparison confirms that the path used
  // by all commands below is this file.
  ASSERT_EQ(dir.Write("untabled.qzv", bytes), file);
  // The header counts are there, so the plug-in accepts the file; it is not intact all the same.
  const ToolRun check = RunQzv("check " + Q(file));
  // Acceptance by the plug-in is not enough for status 0: check also compares the table with the
  // frames, and answers 3 when it is missing.
  EXPECT_EQ(check.status, 3) << check.err;
  EXPECT_TRUE(Contains(check.err, "qzv: " + file + ": repairable: its frame table is missing or disagrees with its frames; 'qzv repair " +
                                      file + "' rebuilds it"))
      << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(qzvtest::ReadWholeFile(file), bytes) << "check changed no byte";
  const ToolRun info = RunQzv("info " + Q(file));
  // Unlike check, info exits with 0 here, since it can describe the file. The 4 frames of 1920
  // samples give 7680 samples, or 0.160 s at 48000 Hz.
  EXPECT_EQ(info.status, 0) << info.err;
  const std::vector<std::string> lines = {
      "frames       4\n", "audio        PCM, 48000 Hz, 2 channels, 16 bit\n", "audio length 7680 samples (0.160 s)\n",
      "stored table none\n",
      "frame table  rebuilt in memory, the file is unchanged ('qzv repair " + file +
          "' writes it): the file holds no frame table (an interrupted capture?)\n"};
  for (const std::string& line : lines) EXPECT_TRUE(Contains(info.out, line)) << line << "in:\n" << info.out;
  EXPECT_EQ(qzvtest::ReadWholeFile(file), bytes) << "info changed no byte";
  // A copy cut inside its third picture: the header still counts 4, the copy holds 2 whole frames,
  // and info tells those, as a host that opens it sees them.
  const std::string cut = dir.Path() + "/cut.qzv";
  Bytes cutBytes = bytes;
  // Half of the third video chunk remains. Before it lie two whole frames with their audio: 2 x 40
  // = 80 ms and 2 x 1920 = 3840 samples.
  cutBytes.resize(static_cast<std::size_t>(w->Video()[2].pos + w->Video()[2].size / 2));
  ASSERT_EQ(dir.Write("cut.qzv", cutBytes), cut);
  EXPECT_EQ(RunQzv("check " + Q(cut)).status, 3) << "a truncated copy does not pass";
  const ToolRun cutInfo = RunQzv("info " + Q(cut));
  EXPECT_EQ(cutInfo.status, 0) << cutInfo.err;
  for (const char* line : {"state        repairable: its frame table is missing", "\nframes       2\n",
                                  "\nduration     0.080 s (80 ms)\n", "\naudio length 3840 samples (0.080 s)\n"}) {
    // Three of the texts start with a line end, which ties the label to the start of a line, so
    // the same words within another line do not count.
    EXPECT_TRUE(Contains(cutInfo.out, line)) << line << " in:\n" << cutInfo.out;
  }

  const std::string repairHint = "it has no readable frame table (an interrupted capture?); 'qzv repair " + file + "' rebuilds it";
  struct Case {
    const char* name;
    std::string args;
    // The plug-in method that refused and its answer. It differs between opening the audio and
    // opening the video, while the hint before it is the same.
    const char* slot;
  } cases[] = {
      {"audio export", "export " + Q(file) + " --audio " + Q(dir.Path() + "/a.wav"), "(OpenAudio answered 0x80004005 E_FAIL)"},
      {"video export", "export " + Q(file) + " --video " + Q(dir.Path() + "/a.y4m"), "(Init answered 0x80004005 E_FAIL)"},
      {"frame", "frame " + Q(file) + " --at 0 -o " + Q(dir.Path() + "/a.png"), "(Init answered 0x80004005 E_FAIL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    EXPECT_NE(r.status, 0);
    // The hint and the slot are joined into one text, so their order and the single blank between
    // them are tested too.
    EXPECT_TRUE(Contains(r.err, "qzv: " + file + ": " + repairHint + " " + c.slot)) << r.err;
    EXPECT_EQ(qzvtest::ReadWholeFile(file), bytes) << "not a byte changed";
  }
}

// --log-level n shows the plug-in's lines of level n and above: at 1 the trace lines of a
// rebuild, which a host at the production threshold of 5 never gets.
TEST(QzvFiles, LogLevelShowsThePlugInsLinesFromThatLevelOn) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  const std::string file = dir.Path() + "/untabled.qzv";
  auto w = WriteFile(file, o, 3);
  ASSERT_TRUE(w);
  Bytes bytes = qzvtest::ReadWholeFile(file);
  // Cut at the end of the last audio chunk, so the file has no table. That makes info rebuild one
  // in memory, which is what produces the trace line looked for.
  bytes.resize(static_cast<std::size_t>(w->Audio().back().pos + w->Audio().back().size));
  ASSERT_EQ(dir.Write("untabled.qzv", bytes), file);
  // The plug-in's line exactly as it is logged, with its two blanks after the colon; the file name
  // that follows is left out.
  const std::string trace = "CQZVFileInfo::ReadFrameTable:  WARNING unable to read frame table for file ";
  const struct {
    const char* level;
    bool shown;
  } cases[] = {{"1", true}, {"5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--log-level ") + c.level);
    // The option belongs to qzv itself and not to info, so it stands before the command.
    const ToolRun r = RunQzv(std::string("--log-level ") + c.level + " info " + Q(file));
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares two truth values, so one line covers both directions: the text must be there at
    // level 1 and must be absent at level 5.
    EXPECT_EQ(Contains(r.err, trace), c.shown) << r.err;
  }
}

// ---- Commands that encode or decode pictures ---------------------------------------------------

bool HaveCodecModule() {
  // With an error code passed in, exists reports a failed lookup as false instead of throwing, so
  // the test is then skipped and not broken. Either platform's module name will do.
  std::error_code ec;
  return std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.so", ec) || std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.dll", ec);
}

// Skips the test when this build of qzv cannot encode JPEG (TurboJPEG is a tool-only dependency).
#define REQUIRE_ENCODER(r)                                                                          \
  if (Contains((r).err, "cannot encode JPEG")) GTEST_SKIP() << "this build of qzv has no JPEG encoder"

struct Y4m {
  int width = 0, height = 0;
  std::string header;
  // Each entry holds the Y plane followed by the two chroma planes, without the FRAME line, so the
  // first width x height bytes are the luma.
  std::vector<Bytes> frames;  // whole frames (all planes)
};

Y4m ReadY4m(const std::string& path) {
  Y4m y;
  const Bytes b = qzvtest::ReadWholeFile(path);
  // Without a line end this is b.end(): the whole content becomes the header, the read position
  // falls behind the data and no frame is returned.
  const auto nl = std::find(b.begin(), b.end(), '\n');
  y.header.assign(b.begin(), nl);
  std::istringstream tokens(y.header);
  std::string t, chroma = "420";
  while (tokens >> t) {
    // Tags are told apart by their first letter. The leading YUV4MPEG2 and the XCOLORRANGE tag
    // begin with other letters and are passed over.
    if (t[0] == 'W') y.width = std::atoi(t.c_str() + 1);
    if (t[0] == 'H') y.height = std::atoi(t.c_str() + 1);
    // Three characters after the C are kept, so "C420jpeg" and "C420" both give "420". A header
    // without the tag counts as 4:2:0.
    if (t[0] == 'C') chroma = t.substr(1, 3);
  }
  const std::size_t luma = static_cast<std::size_t>(y.width) * y.height;
  // For 64 x 48 the luma has 3072 bytes and each chroma plane 3072, 1536 or 768. Plain division
  // fits even sizes only; odd ones round their chroma planes up, so files of odd size should not
  // be read with this function.
  const std::size_t chromaPlane = chroma == "444" ? luma : chroma == "422" ? luma / 2 : luma / 4;
  std::size_t at = static_cast<std::size_t>(nl - b.begin()) + 1;
  // Only a bare FRAME line is accepted. Anything else ends the loop, so damage between frames
  // shows up as too low a frame count in the callers.
  while (at + 6 <= b.size() && std::memcmp(&b[at], "FRAME\n", 6) == 0) {
    at += 6;
    // A frame that is cut off is not counted.
    if (at + luma + 2 * chromaPlane > b.size()) break;
    y.frames.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + luma + 2 * chromaPlane));
    at += luma + 2 * chromaPlane;
  }
  return y;
}

// A 4:2:0 (or 4:2:2) source with a different smooth picture per frame.
std::string WriteSourceY4m(const std::string& path, int w, int h, int frames, bool chroma422 = false) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << w << " H" << h << " F25:1 Ip A1:1 " << (chroma422 ? "C422" : "C420jpeg") << "\n";
  // Samples in one chroma plane: 32 x 24 = 768 for 64 x 48 in 4:2:0, 32 x 48 = 1536 in 4:2:2. The
  // width must be even, and for 4:2:0 the height too.
  const int chromaSamples = (w / 2) * (chroma422 ? h : h / 2);
  for (int n = 0; n < frames; ++n) {
    out << "FRAME\n";
    for (int y = 0; y < h; ++y) {
      // A slope that grows 16 levels brighter with each frame. For 64 x 48 and four frames the
      // highest value is 126 + 47 + 48 = 221, so nothing wraps at 256 and neighbouring frames
      // differ by exactly 16 in each pixel.
      for (int x = 0; x < w; ++x) out.put(static_cast<char>((x * 2 + y + n * 16) & 0xFF));
    }
    for (int p = 0; p < 2; ++p) {
      // Both chroma planes are flat, and they move in opposite directions from frame to frame: the
      // first falls from 160, the second rises from 100, by 8 each time.
      for (int i = 0; i < chromaSamples; ++i) out.put(static_cast<char>(p ? 100 + n * 8 : 160 - n * 8));
    }
  }
  return path;
}

// Peak signal-to-noise ratio of the luma planes.
double LumaPsnr(const Bytes& a, const Bytes& b, std::size_t luma) {
  double sum = 0;
  // Only the first luma bytes are compared, so frames of different chroma formats can be set
  // against each other. Both buffers must hold at least that many bytes.
  for (std::size_t i = 0; i < luma; ++i) sum += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
  // Equal planes would divide by zero, so 99 stands for a perfect match. A uniform difference of
  // 16 gives 10 x log10(65025 / 256), about 24 dB.
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * luma / sum);
}

// Takes known pictures through make and export in each colour format, and tells by the luma that
// frame n comes out as frame n. At the end come two refusals that must leave no output file
// behind.
TEST(QzvFiles, MadeFilesExportTheirPictures) {
  qzvtest::TempDir dir;
  const std::string source = WriteSourceY4m(dir.Path() + "/source.y4m", 64, 48, 4);
  const std::string source422 = WriteSourceY4m(dir.Path() + "/source422.y4m", 64, 48, 4, true);
  const Y4m src = ReadY4m(source);
  ASSERT_EQ(src.frames.size(), 4u);
  struct Case {
    const char* name;
    // The header part is checked exactly. In the last case a 16:9 picture of 64 x 48 has a pixel
    // aspect of (16/9) x (48/64) = 4:3, and the rounded 1.7777778 must still lead to that
    // fraction.
    std::string source, makeFlags, format, header;  // format empty: the default
  } cases[] = {
      {"YV12 as 4:2:0", source, "", "yv12", "Ip A1:1 C420jpeg"},
      {"YUY2 as 4:2:2, converted by the plug-in", source, "", "yuy2", "Ip A1:1 C422"},
      {"RGB as 4:4:4", source, "", "rgb24", "Ip A1:1 C444"},
      {"field-coded, woven again, top field first", source, " --fields", "rgb24", "It A1:1 C444"},
      {"masked frame data", source, " --mask 5AA5C33C", "yv12", "Ip A1:1 C420jpeg"},
      {"a 4:2:2 file as YUY2", source422, "", "yuy2", "Ip A1:1 C422"},
      {"4:2:0 by default", source, "", "", "Ip A1:1 C420jpeg"},
      {"4:2:2 by default", source422, "", "", "Ip A1:1 C422"},
      {"the exact pixel aspect", source, " --aspect 1.7777778", "", "Ip A4:3 C420jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path() + "/made.qzv";
    // The path is the same for all cases, so --force is needed from the second one on. The high
    // quality keeps the JPEG loss well below the difference between neighbouring frames.
    const ToolRun make = RunQzv("make --force " + Q(file) + " --from-y4m " + Q(c.source) + " --quality 95" + c.makeFlags);
    REQUIRE_ENCODER(make);
    ASSERT_EQ(make.status, 0) << make.err;
    EXPECT_TRUE(Contains(make.out, "4 video frames (64 x 48, 25.000 fps")) << make.out;
    // This comes after the checks on make, so a build with an encoder but no codec module still
    // tests the writing for the first case.
    if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
    const std::string out = dir.Path() + "/export.y4m";
    const std::string format = c.format.empty() ? "" : " --format " + c.format;
    const ToolRun r = RunQzv("export --force " + Q(file) + " --video " + Q(out) + format);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "4 frames (64 x 48, 25.000 fps, ")) << r.err;
    EXPECT_TRUE(Contains(r.err, ") written to " + out + "\n")) << r.err;
    // The export decodes ahead on worker threads; the one-thread path gives the same bytes.
    const std::string alone = dir.Path() + "/alone.y4m";
    SetEnvironmentVariableA("QZV_DECODE_AHEAD", "0");
    const ToolRun oneThread = RunQzv("export --force " + Q(file) + " --video " + Q(alone) + format);
    // A null value deletes the variable again. Left in place, it would also put the first export
    // of the next case on one thread, and the comparison would no longer cover the threaded path.
    SetEnvironmentVariableA("QZV_DECODE_AHEAD", nullptr);
    ASSERT_EQ(oneThread.status, 0) << oneThread.err;
    EXPECT_TRUE(qzvtest::ReadWholeFile(alone) == qzvtest::ReadWholeFile(out));
    const Y4m y = ReadY4m(out);
    EXPECT_EQ(y.header, "YUV4MPEG2 W64 H48 F25:1 " + c.header + " XCOLORRANGE=FULL");
    ASSERT_EQ(y.frames.size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
      // The three luma planes in play, of source and export, have the same 64 x 48 layout whatever
      // the chroma format, so the comparison needs no conversion.
      const double psnr = LumaPsnr(src.frames[n], y.frames[n], 64 * 48);
      EXPECT_GT(psnr, 30.0) << "frame " << n << " is the source's frame " << n;
      // Neighbours in the source differ by 16 levels, about 24 dB, so a frame out of place would
      // fall below the 30 dB as well. Frame 0 has no frame before it to compare with.
      if (n > 0) {
        EXPECT_LT(LumaPsnr(src.frames[n - 1], y.frames[n], 64 * 48), psnr) << "frame " << n << " is not its neighbour";
      }
    }
  }
  // A 4:2:2 file has no YV12 form: the refusal names the slot, and no output is left behind.
  const std::string file = dir.Path() + "/made422.qzv";
  // No skip is needed here: without an encoder or a codec module the loop above has already ended
  // the test.
  ASSERT_EQ(RunQzv("make " + Q(file) + " --from-y4m " + Q(source422)).status, 0);
  const std::string out = dir.Path() + "/refused.y4m";
  const ToolRun r = RunQzv("export " + Q(file) + " --video " + Q(out) + " --format yv12");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "qzv: " + file +
                       ": the plug-in does not deliver this file's frames in that colour format (try --format rgb24) "
                       "(SetColorFormat answered 0x80004001 E_NOTIMPL)\n");
  EXPECT_FALSE(std::ifstream(out).good());

  // A Y4M source whose last frame is cut off: the file is named, and no half-written QZV file stays.
  Bytes cut = qzvtest::ReadWholeFile(source);
  // A 4:2:0 frame of 64 x 48 has 3072 + 2 x 768 = 4608 bytes, so taking off 100 shortens only the
  // last frame; the three before it are read normally, and the failure comes after writing has
  // begun.
  cut.resize(cut.size() - 100);
  const std::string cutSource = dir.Write("cut.y4m", cut);
  const ToolRun fromCut = RunQzv("make " + Q(dir.Path() + "/fromcut.qzv") + " --from-y4m " + Q(cutSource));
  EXPECT_NE(fromCut.status, 0);
  // The path appears twice because the reader's own message starts with it and the tool puts the
  // name of the file in front.
  EXPECT_EQ(fromCut.err, "qzv: " + cutSource + ": " + cutSource + ": the last frame is cut off\n");
  EXPECT_FALSE(std::ifstream(dir.Path() + "/fromcut.qzv").good()) << "the unfinished file is removed";
}

TEST(QzvFiles, FrameWritesAPngOfTheStreamSize) {
  qzvtest::TempDir dir;
  const std::string file = dir.Path() + "/pattern.qzv";
  const ToolRun make = RunQzv("make " + Q(file) + " --frames 10 --size 96x64 --fps 50 --audio none");
  REQUIRE_ENCODER(make);
  ASSERT_EQ(make.status, 0) << make.err;
  // The size in the message must be the size on disk, which is read here after make has ended.
  EXPECT_EQ(make.out, file + ": 10 video frames (96 x 64, 50.000 fps, 4:2:0 JPEG), no audio, " +
                          std::to_string(qzvtest::ReadWholeFile(file).size()) + " bytes\n");
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  const std::string png = dir.Path() + "/frame.png";
  // At 50 fps a frame lasts 20 ms, so 190 ms lies in the middle of frame 9, which starts at 180
  // ms. The status line must give the frame's own start, not the time asked for.
  const ToolRun r = RunQzv("frame " + Q(file) + " --at 190 -o " + Q(png));
  // Must come before the check of the status, since a build without a PNG writer fails this
  // command.
  if (Contains(r.err, "cannot write PNG")) GTEST_SKIP() << "this build of qzv has no PNG writer";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, file + ": frame 9 (at 180 ms) written to " + png + "\n")
      << "the frame shown at 190 ms, by its own time; no log lines without --log-level";
  const Bytes b = qzvtest::ReadWholeFile(png);
  // The 24 bytes are the 8-byte signature, the length and name of the first chunk, and the width
  // and height in it.
  ASSERT_GE(b.size(), 24u);
  EXPECT_EQ(std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(b.data() + 12, "IHDR", 4), 0);
  // PNG stores the width and the height as 4 bytes each, high byte first.
  const std::uint8_t size[8] = {0, 0, 0, 96, 0, 0, 0, 64};
  EXPECT_EQ(std::memcmp(b.data() + 16, size, 8), 0) << "96 x 64";
  // --log-level routes the plug-in's lines to standard error: the reader's level-3 line of the request.
  // An existing output is replaced only with --force.
  const ToolRun again = RunQzv("frame " + Q(file) + " --at 190 -o " + Q(png));
  EXPECT_EQ(again.status, 1);
  // The message names the output and not the capture, for the output is what stands in the way.
  EXPECT_EQ(again.err, "qzv: " + png + ": the file exists; --force replaces it\n");
  const ToolRun logged = RunQzv("--log-level 3 frame " + Q(file) + " --at 190 --force -o " + Q(png));
  EXPECT_EQ(logged.status, 0) << logged.err;
  // The reader logs the requested 190 ms, whereas the tool's status line gives 180 ms for the same
  // frame.
  EXPECT_TRUE(Contains(logged.err, "CQZVVideoStream::GetVideoFrame - getting video frame   9 (MS =   190)\n")) << logged.err;
  EXPECT_FALSE(Contains(RunQzv("--log-level 4 frame " + Q(file) + " --at 190 --force -o " + Q(png)).err, "getting video frame"));
  // 190 ms at 50 fps is frame 9, the last; so is 200 ms, the end of the stream; 220 ms is past it.
  EXPECT_EQ(RunQzv("frame " + Q(file) + " --at 200 --force -o " + Q(png)).status, 0);
  // A time of the wrong form is a usage error (2); one the stream does not reach is not (1).
  struct Refused {
    // The message is given without its "qzv: FILE: " start and without the line end; both are
    // added below, and the whole of standard error must match.
    std::string args, err;
    int status;
  } refused[] = {
      {"--at 220", "--at 220: past the end; the stream has frames 0 to 9 and lasts 200 ms", 1},
      {"--at 0:01", "--at 0:01: past the end; the stream has frames 0 to 9 and lasts 200 ms", 1},
      {"--at -5", "--at -5: a time cannot be negative", 2},
      {"--at 1.5", "--at 1.5: give milliseconds (1500), a time (1:02.5, 00:01:02.500) or HH:MM:SS:FF", 2},
      {"--at 0:75", "--at 0:75: give milliseconds (1500), a time (1:02.5, 00:01:02.500) or HH:MM:SS:FF", 2},
      {"--at 00:00:00:50", "--at 00:00:00:50: the frame number after the seconds must be below the frame rate", 2},
      {"--frame 10", "--frame 10: no such frame; the stream has frames 0 to 9 and lasts 200 ms", 1},
      {"--frame 1 --at 20", "give exactly one of --at TIME and --frame N", 2},
      {"", "give exactly one of --at TIME and --frame N", 2},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args);
    // Since the PNG exists by now, --force rules out its presence as the reason for a refusal;
    // what remains is the time or the frame number.
    const ToolRun r = RunQzv("frame " + Q(file) + " " + c.args + " --force -o " + Q(png));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "qzv: " + file + ": " + c.err + "\n");
  }
}

TEST(QzvFiles, TornMadeFileIsRepairedToItsWholeFrames) {
  qzvtest::TempDir dir;
  const std::string file = dir.Path() + "/torn.qzv";
  // The frame sizes depend on the encoder, so the number of whole frames within 30000 bytes is not
  // fixed here. The test instead requires repair, info and export to agree on it.
  const ToolRun make = RunQzv("make " + Q(file) + " --frames 20 --size 64x48 --torn 30000");
  REQUIRE_ENCODER(make);
  ASSERT_EQ(make.status, 0) << make.err;
  // The text stops before the full length of the capture, which varies with the encoder too.
  EXPECT_TRUE(Contains(make.out, "30000 bytes (torn: the capture stops at byte 30000 of ")) << make.out;
  EXPECT_EQ(qzvtest::ReadWholeFile(file).size(), 30000u);
  EXPECT_NE(RunQzv("check " + Q(file)).status, 0);
  const ToolRun repair = RunQzv("repair --yes " + Q(file));
  ASSERT_EQ(repair.status, 0) << repair.err;
  // The scan keeps the whole frames: as many as a fresh reader then finds.
  const ToolRun info = RunQzv("info " + Q(file));
  ASSERT_EQ(info.status, 0) << info.err;
  const std::size_t at = info.out.find("frames       ");
  ASSERT_NE(at, std::string::npos) << info.out;
  // The label is 13 characters long with its blanks, so the number starts right behind it.
  const int frames = std::atoi(info.out.c_str() + at + 13);
  EXPECT_GT(frames, 0);
  // Fewer than the 20 frames made, or the cut would have removed nothing; more than 0, or the
  // comparisons below would prove little.
  EXPECT_LT(frames, 20);
  EXPECT_TRUE(Contains(repair.out, "frame table rebuilt and written: " + std::to_string(frames) + " video frames")) << repair.out;
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  const ToolRun exported = RunQzv("export " + Q(file) + " --video " + Q(dir.Path() + "/torn.y4m"));
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(ReadY4m(dir.Path() + "/torn.y4m").frames.size(), static_cast<std::size_t>(frames));
}

// A JPEG of a noisy picture (so that a decoder's rounding shows), different for every seed.
Bytes NoisyJpeg(int width, int height, int seed, int subsampling = TJSAMP_420) {
  std::string error;
  Bytes out = qzvtest::NoisyJpegPicture(width, height, seed, subsampling, &error);
  // On failure the picture is empty and the encoder's message is reported here, at the source of
  // the trouble, though the caller goes on.
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// The RGB pixels TurboJPEG decodes from a JPEG, top row first.
Bytes DecodedRgb(const Bytes& jpeg, int width, int height) {
  Bytes rgb(static_cast<std::size_t>(width) * height * 3);
  tjhandle tj = tjInitDecompress();
  // A pitch of 0 means rows of exactly width x 3 bytes without padding, which is how the buffer is
  // sized; flags of 0 give the top row first.
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return rgb;
}

// The pictures are encoded by the test and not by qzv, so the exact JPEG bytes are known and can
// be decoded independently as the reference. That is why no check for the tool's encoder is
// needed.
TEST(QzvFiles, FrameIsTheDecodedPictureExactly) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const std::string file = dir.Path() + "/noise.qzv";
  qzvwriter::Options o;
  o.width = 96;
  o.height = 64;
  std::vector<Bytes> jpegs;
  std::string error;
  {
    // The writer lives in a block of its own, so it is destroyed before the tool opens the file.
    auto w = qzvwriter::QzvWriter::Create(file, o, error);
    ASSERT_TRUE(w) << error;
    for (int n = 0; n < 3; ++n) {
      jpegs.push_back(NoisyJpeg(96, 64, n));
      ASSERT_TRUE(w->AddVideoFrame(jpegs.back(), error)) << error;
    }
    ASSERT_TRUE(w->Finish(error)) << error;
  }
  const std::string png = dir.Path() + "/one.png";
  const ToolRun r = RunQzv("frame " + Q(file) + " --frame 1 -o " + Q(png));
  if (Contains(r.err, "cannot write PNG")) GTEST_SKIP() << "this build of qzv has no PNG writer";
  ASSERT_EQ(r.status, 0) << r.err;
  // Frame 1 starts at 40 ms at the default 25 fps.
  EXPECT_EQ(r.err, file + ": frame 1 (at 40 ms) written to " + png + "\n");
  // Kept for all builds: without libpng the pixels are not examined, but the piped PNGs below are
  // still compared with these bytes.
  const Bytes written = qzvtest::ReadWholeFile(png);
#if QZV_TEST_HAS_PNG
  png_image image{};
  // libpng's simplified interface needs the version set before reading begins. The output format
  // is set between the two read calls, as the buffer size is computed from it.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, written.data(), written.size()));
  image.format = PNG_FORMAT_RGB;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(image.width, 96u);
  EXPECT_EQ(image.height, 64u);
  // Every byte as TurboJPEG decodes the frame's JPEG: no colour conversion on the way.
  EXPECT_TRUE(pixels == DecodedRgb(jpegs[1], 96, 64)) << "the PNG differs from the decoded JPEG";
  // The counterpart: frame 0 must not match, which shows that the pictures differ and that the
  // comparison can tell a wrong frame.
  EXPECT_FALSE(pixels == DecodedRgb(jpegs[0], 96, 64));
#endif
  // The same frame by its time in every form, to standard output.
  for (const char* at : {"40", "0:00.04", "00:00:00.040", "00:00:00:01", "79"}) {
    // Frame 1 covers 40 to 79 ms, so both ends of that range are among the forms. In 00:00:00:01
    // the last field counts frames, not hundredths.
    SCOPED_TRACE(at);
    const ToolRun piped = RunQzv("frame " + Q(file) + " --at " + at + " -o -");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.raw == written) << "the PNG on standard output is the PNG of frame 1";
    EXPECT_TRUE(Contains(piped.err, ": frame 1 (at 40 ms) written to standard output\n")) << piped.err;
  }
  EXPECT_FALSE(std::filesystem::exists("-"));
}

// A frame whose chunk header is overwritten (its table entry still points at it): export and
// frame name it by index, time and byte offset, and remove what they wrote; export --keep-going
// repeats the frame before it (a black frame for the first) and exits 0 with a warning.
TEST(QzvFiles, ADamagedFrameIsNamedAndKeepGoingRepeatsTheOneBefore) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  // Frame 3 has one before it to repeat; frame 0 has none and needs the black picture.
  for (const int damaged : {3, 0}) {
    SCOPED_TRACE("frame " + std::to_string(damaged) + " damaged");
    const std::string file = dir.Path() + "/damaged.qzv";
    qzvwriter::Options o;
    o.width = 96;
    o.height = 64;
    std::string error;
    std::uint64_t pos = 0;
    {
      auto w = qzvwriter::QzvWriter::Create(file, o, error);
      ASSERT_TRUE(w) << error;
      for (int n = 0; n < 5; ++n) ASSERT_TRUE(w->AddVideoFrame(NoisyJpeg(96, 64, n), error)) << error;
      ASSERT_TRUE(w->Finish(error)) << error;
      // The position is asked for while the writer still exists; it is needed afterwards to damage
      // the file and to predict the byte offset in the message.
      pos = w->Video()[damaged].pos;
    }
    Bytes b = qzvtest::ReadWholeFile(file);
    // Overwrites 16 bytes in place. The file keeps its length and its table, so the fault only
    // shows when the frame itself is read.
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(pos), 16, 'X');
    dir.Write("damaged.qzv", b);
    // At 25 fps frame n starts at n x 40 ms, so frame 3 is named with 120 ms.
    const std::string named = file + ": frame " + std::to_string(damaged) + " (at " + std::to_string(damaged * 40) +
                              " ms, byte offset " + std::to_string(pos) + ") is damaged: its chunk header is overwritten";

    // A name of its own for each round, since the output of --keep-going from the round before
    // remains and would block an export without --force.
    const std::string out = dir.Path() + "/out" + std::to_string(damaged) + ".y4m";
    ToolRun r = RunQzv("export " + Q(file) + " --video " + Q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "qzv: " + named + " (\"XXXXXXXX\" where \"QZJVVF64\" belongs) (GetVideoFrame answered"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    r = RunQzv("frame " + Q(file) + " --frame " + std::to_string(damaged) + " -o " + Q(dir.Path() + "/f.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "qzv: " + named)) << r.err;
    // Five pictures from five frames, so the damaged one is bound to be among them.
    r = RunQzv("sheet " + Q(file) + " --count 5 -o " + Q(dir.Path() + "/s.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "qzv: " + named)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/s.png"));

    // Writes to the same path without --force, which works only because the failed export above
    // removed its output.
    r = RunQzv("export " + Q(file) + " --video " + Q(out) + " --keep-going");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "qzv: " + named)) << r.err;
    EXPECT_TRUE(Contains(r.err, damaged ? "; the frame before it is repeated\n" : "; a black frame stands in\n")) << r.err;
    // (A file whose first picture does not read is offered as rgb24 only.)
    EXPECT_TRUE(Contains(r.err, "5 frames (96 x 64, 25.000 fps, ")) << r.err;
    // The summary uses the same words in both rounds, even when a black frame stood in; only the
    // line for the single frame tells the two apart.
    EXPECT_TRUE(Contains(r.err, "qzv: " + file + ": warning: 1 damaged frame replaced by the frame before (--keep-going)\n"))
        << r.err;
    const Y4m y = ReadY4m(out);
    ASSERT_EQ(y.frames.size(), 5u);
    if (damaged > 0) {
      EXPECT_TRUE(y.frames[damaged] == y.frames[damaged - 1]) << "the frame before is repeated";
      // The frame after the damaged one must be its own picture again, so the repeat is limited to
      // one frame.
      EXPECT_FALSE(y.frames[damaged + 1] == y.frames[damaged - 1]);
    } else {
      const std::size_t luma = 96 * 64;
      EXPECT_EQ(std::count(y.frames[0].begin(), y.frames[0].begin() + luma, 0), static_cast<std::ptrdiff_t>(luma)) << "black";
      // Black in full-range YUV is Y = 0 with both chroma values at 128. Everything after the luma
      // is counted, so the check holds whatever the chroma format.
      EXPECT_EQ(std::count(y.frames[0].begin() + luma, y.frames[0].end(), 128),
                static_cast<std::ptrdiff_t>(y.frames[0].size() - luma));
    }
  }
}

TEST(QzvFiles, Y4mHeadersAreExact) {
  qzvtest::TempDir dir;
  // Interlacing and the sample aspect of made files; the exported pictures are piped.
  struct Case {
    const char* name;
    // The A tag is the pixel aspect, worked out from the picture aspect and the size: 720 x 576 at
    // 4:3 gives (4/3) x (576/720) = 16:15, and 720 x 480 gives (4/3) x (480/720) = 8:9.
    std::string makeFlags, header;
  } cases[] = {
      {"PAL 16:9, fields", " --size 720x576 --fields --aspect 1.7777778", "YUV4MPEG2 W720 H576 F25:1 It A64:45 C420jpeg"},
      {"PAL 4:3", " --size 720x576 --aspect 1.3333333", "YUV4MPEG2 W720 H576 F25:1 Ip A16:15 C420jpeg"},
      {"NTSC 4:3, 4:2:2", " --size 720x480 --fps 29.97002997 --aspect 1.3333333 --chroma 422",
       "YUV4MPEG2 W720 H480 F30000:1001 Ip A8:9 C422"},
      {"square pixels", " --size 320x240", "YUV4MPEG2 W320 H240 F25:1 Ip A1:1 C420jpeg"},
      {"4:4:4 by default", " --size 97x61 --chroma 444", "YUV4MPEG2 W97 H61 F25:1 Ip A1:1 C444"},
      // Odd sizes of subsampled pictures: the encoder reads rows to its padded plane width.
      {"odd size, 4:2:0", " --size 161x97", "YUV4MPEG2 W161 H97 F25:1 Ip A1:1 C420jpeg"},
      {"odd width, 4:2:2", " --size 161x96 --chroma 422", "YUV4MPEG2 W161 H96 F25:1 Ip A1:1 C422"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path() + "/made.qzv";
    const ToolRun make = RunQzv("make --force " + Q(file) + " --frames 2 --audio none" + c.makeFlags);
    REQUIRE_ENCODER(make);
    ASSERT_EQ(make.status, 0) << make.err;
    if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
    const ToolRun r = RunQzv("export " + Q(file) + " --video -");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header(r.raw.begin(), std::find(r.raw.begin(), r.raw.end(), '\n'));
    EXPECT_EQ(header, c.header + " XCOLORRANGE=FULL");
    EXPECT_TRUE(Contains(r.err, "written to standard output\n")) << r.err;
    // One line end means the status line alone; a progress display would add more, or the carriage
    // returns excluded next.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "no progress line when standard error is no terminal";
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    // The piped stream is the exported file.
    const std::string y4m = dir.Path() + "/made.y4m";
    // Exported a second time to a file, with --force because all cases share the name.
    ASSERT_EQ(RunQzv("export --force " + Q(file) + " --video " + Q(y4m)).status, 0);
    EXPECT_TRUE(qzvtest::ReadWholeFile(y4m) == r.raw);
  }
  // Second field first: the bottom field.
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvwriter::Options o;
  o.width = 64;
  o.height = 48;
  o.fieldFlag = qzvwriter::kFlagFieldsSecond;
  const std::string file = dir.Path() + "/bottom.qzv";
  std::string error;
  {
    auto w = qzvwriter::QzvWriter::Create(file, o, error);
    ASSERT_TRUE(w) << error;
    // Each field holds every other row, so a frame 48 rows high takes two pictures of 24. This one
    // frame is enough, as only the header line is examined.
    ASSERT_TRUE(w->AddVideoFields(NoisyJpeg(64, 24, 1), NoisyJpeg(64, 24, 2), error)) << error;
    ASSERT_TRUE(w->Finish(error)) << error;
  }
  const ToolRun r = RunQzv("export " + Q(file) + " --video -");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::string(r.raw.begin(), std::find(r.raw.begin(), r.raw.end(), '\n')),
            "YUV4MPEG2 W64 H48 F25:1 Ib A1:1 C420jpeg XCOLORRANGE=FULL");
}

// Checks the JSON as literal text, with its indentation and the order of the fields, so a change
// of layout fails here. Then it puts an interrupted capture through check, export, info and JSON.
TEST(QzvFiles, InfoAnswersFullyAsJsonAndForATornFile) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  o.width = 720;
  o.height = 576;
  o.fieldFlag = qzvwriter::kFlagFieldsFirst;
  o.aspectRatio = 16.0 / 9.0;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  const std::string file = dir.Path() + "/pal.qzv";
  ASSERT_TRUE(WriteFile(file, o, 50));
  const std::string size = std::to_string(qzvtest::ReadWholeFile(file).size());
  const ToolRun r = RunQzv("info --json " + Q(file));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string quoted;  // the name as a JSON string holds it (Windows paths have backslashes)
  // Only backslashes are escaped, which is enough for the temporary paths used here; a quote in a
  // path would need the same.
  for (const char c : file) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  for (const std::string& part :
       {"{\n  \"schema_version\": 1,\n  \"file\": \"" + quoted + "\",\n  \"size\": " + size +
            ",\n  \"container\": \"QZV\",\n  \"state\": \"intact\",\n  \"state_reason\": null,\n",
        std::string("  \"frame_table\": \"intact\",\n"), std::string("    \"width\": 720,\n    \"height\": 576,\n"),
        std::string("    \"sample_aspect_ratio\": \"64:45\",\n    \"display_aspect_ratio\": \"16:9\",\n"),
        std::string("    \"frame_rate\": \"25/1\",\n    \"frame_rate_value\": 25.000000,\n"),
        std::string("    \"frames\": 50,\n    \"duration_ms\": 2000,\n"), std::string("    \"field_order\": \"tt\",\n"),
        std::string("    \"sample_rate\": 48000,\n    \"channels\": 2,\n    \"bits_per_sample\": 16,\n    \"samples\": 96000\n  },\n"),
        std::string("  \"streams\": [\n    {\n      \"index\": 0,\n      \"codec_type\": \"video\",\n      \"codec_name\": \"mjpeg\",\n"),
        std::string("      \"index\": 1,\n      \"codec_type\": \"audio\",\n      \"codec_name\": \"pcm_s16le\",\n"),
        std::string("      \"field_order\": \"tt\",\n"), std::string("      \"nb_frames\": 50,\n      \"dropped_frames\": 0,\n"),
        std::string("      \"nb_frames\": 50,\n      \"nb_samples\": 96000,\n      \"duration\": 2.000000,\n      \"bit_rate\": 1536000\n")}) {
    // The figures follow from the options: 50 frames at 25 fps are 2000 ms, 50 x 1920 are 96000
    // samples, and 48000 x 2 x 16 is the bit rate of 1536000.
    EXPECT_TRUE(Contains(r.out, part)) << part << " in:\n" << r.out;
  }
  // A rough test that each object is closed. It counts the braces only and does not look at their
  // order.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), std::count(r.out.begin(), r.out.end(), '}'));

  // An interrupted capture: header counts 0, no tables, the last frame cut. check calls it
  // repairable, and info still describes its whole frames.
  auto w = [&] {
    qzvwriter::Options t = o;
    // Byte 166000. A frame holds two 300-byte pictures and 1920 x 4 = 7680 bytes of audio, 8280 in
    // all before any chunk headers, so the cut falls near the middle of the 40 frames.
    t.tornAt = 300 * 20 + 20 * 8000;
    return WriteFile(dir.Path() + "/torn.qzv", t, 40, 1920);
  }();
  ASSERT_TRUE(w);
  const std::string torn = dir.Path() + "/torn.qzv";
  // Compared at the very end, so the audio export that fails in between is covered as well as
  // check and both forms of info.
  const Bytes before = qzvtest::ReadWholeFile(torn);
  const ToolRun check = RunQzv("check " + Q(torn));
  EXPECT_EQ(check.status, 3) << check.err;
  EXPECT_EQ(check.err, "qzv: " + torn + ": repairable: its header records are unfinished (an interrupted capture?); 'qzv repair " +
                           torn + "' rebuilds them\n");
  // Its audio is there, after a repair: the export does not call it a file without audio.
  const ToolRun audio = RunQzv("export " + Q(torn) + " --audio " + Q(dir.Path() + "/torn.wav"));
  EXPECT_EQ(audio.status, 1);
  EXPECT_TRUE(Contains(audio.err, "qzv: " + torn + ": its header records are unfinished (an interrupted capture?), so the "
                                  "plug-in reads no audio; 'qzv repair " + torn + "' rebuilds them")) << audio.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/torn.wav"));
  const ToolRun info = RunQzv("info " + Q(torn));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "state        repairable: its header records are unfinished")) << info.out;
  // The size and the aspect must still be known although the header was never finished.
  EXPECT_TRUE(Contains(info.out, "size         720 x 576\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "pixel aspect 64:45 (picture 16:9)\n")) << info.out;
  const ToolRun json = RunQzv("info --json " + Q(torn));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(Contains(json.out, "  \"state\": \"repairable\",\n")) << json.out;
  EXPECT_TRUE(Contains(json.out, "  \"frame_table\": \"needs rebuild\",\n")) << json.out;
  EXPECT_TRUE(qzvtest::ReadWholeFile(torn) == before) << "info and check change no byte";
}

// Nothing creates x.qzv, so the failing cases must be refused for their arguments, with status 2,
// before a missing file could become the reason.
TEST(QzvFiles, UsageErrorsExit2AndEveryCommandShowsAnExample) {
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
  } cases[] = {
      // CLI11's own findings, in qzv's form: "qzv: COMMAND: what (qzv COMMAND --help shows the options)".
      {"no subcommand", "", 2, "", "qzv: A subcommand is required (qzv --help shows the options)\n"},
      {"unknown subcommand", "frobnicate", 2, "", "qzv: frobnicate: no such command (qzv --help lists them)\n"},
      {"unknown option", "info --frobnicate x.qzv", 2, "",
       "qzv: info: The following argument was not expected: --frobnicate (qzv info --help shows the options)\n"},
      {"missing file", "info", 2, "", "qzv: info: FILE is required (qzv info --help shows the options)\n"},
      {"a value out of range", "sheet x.qzv -o x.png --count 0", 2, "", "qzv: sheet: --count: "},
      {"a global option's value", "--log-level x info x.qzv", 2, "", "qzv: "},
      {"a frame rate of 0", "make x.qzv --fps 0", 2, "", "qzv: x.qzv: --fps 0: give frames per second"},
      {"a malformed start", "remux x.qzv x.mkv --start 1:2:3:4", 2, "", "qzv: x.qzv: --start 1:2:3:4: give seconds"},
      {"a malformed duration", "sheet x.qzv -o x.png --duration soon", 2, "", "qzv: x.qzv: --duration soon: give seconds"},
      {"a negative frame number", "frame x.qzv --frame -1 -o x.png", 2, "", "--frame: -1 is no frame number (0 is the first)"},
      {"neither --at nor --frame", "frame x.qzv -o x.png", 2, "", "qzv: x.qzv: give exactly one of --at TIME and --frame N\n"},
      {"export without a target", "export x.qzv", 2, "", "give exactly one of --video OUT.y4m and --audio OUT.wav"},
      {"an unknown colour format", "export x.qzv --video - --format nv12", 2, "", "nv12"},
      {"undo into a copy", "repair x.qzv --undo --output y.qzv", 2, "", "--undo takes no --output"},
      {"repair into standard output", "repair x.qzv --output -", 2, "", "--output needs a file"},
      {"version", "--version", 0, "qzv ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    // Standard error is attached to the failure message, since it usually tells which other check
    // stopped the command.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
  }
  // Every command the help lists ("  NAME  description" under "Subcommands:") shows an example.
  const ToolRun help = RunQzv("--help");
  ASSERT_EQ(help.status, 0);
  const std::size_t list = help.out.find("Subcommands:\n");
  ASSERT_NE(list, std::string::npos) << help.out;
  std::vector<std::string> commands;
  // The list starts 13 characters on, after the heading and its line end, and goes on while lines
  // are indented by two blanks; the first other line ends it.
  for (std::size_t at = list + 13; at < help.out.size() && help.out.compare(at, 2, "  ") == 0;) {
    const std::size_t end = help.out.find_first_of(" \n", at + 2);
    // The name runs from behind the indentation to the next blank or line end; the description
    // after it is skipped.
    commands.push_back(help.out.substr(at + 2, end - at - 2));
    at = help.out.find('\n', at) + 1;
  }
  // Guards the loop below: if the layout of the help changed and no names were found, the loop
  // would have nothing to check and the test would pass without testing.
  EXPECT_GE(commands.size(), 10u) << help.out;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const ToolRun r = RunQzv(command + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(r.out, "Example")) << r.out;
    // The example must call the command by the name in the list, so a text copied from another
    // command does not pass.
    EXPECT_TRUE(Contains(r.out, "  qzv " + command)) << r.out;
  }
  EXPECT_TRUE(Contains(RunQzv("check --help").out, "Exit status: 0 intact, 3 repairable")) << "check's codes as it exits";
}

}  // namespace
