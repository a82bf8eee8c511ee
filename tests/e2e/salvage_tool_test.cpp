// qzv salvage run as a user runs it: the new file it writes from a damaged capture is one the
// plug-in accepts as intact, the damaged file keeps every byte, and the report names the ranges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "QzvWriter.h"
#include "e2e/QzvRun.h"
#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;

using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::Slurp;
using qzvtest::ToolRun;


Bytes Picture(int i) {
  Bytes p = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
             0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x02};
  for (int k = 0; k < 2000 + 100 * i; ++k) p.push_back(static_cast<std::uint8_t>(1 + (i + k * 5) % 250));
  p.push_back(0xFF);
  p.push_back(0xD9);
  return p;
}

TEST(QzvSalvage, WritesANewFileThePlugInAcceptsAndLeavesTheDamagedOneAlone) {
  qzvtest::TempDir dir;
  const std::string damaged = dir.Path() + "/damaged.qzv", out = dir.Path() + "/new.qzv";
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(damaged, o, error);
  ASSERT_TRUE(w) << error;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w->AddVideoFrame(Picture(i), error)) << error;
    ASSERT_TRUE(w->AddAudioFrame(Bytes(1920 * 4, static_cast<std::uint8_t>(i)), 1920, error)) << error;
  }
  ASSERT_TRUE(w->Finish(error)) << error;
  // A flipped bit in the ID of frame 3 (kept), the chunk header of frame 6 zeroed (lost, its place
  // kept); the capture's file was preallocated: zeros where its tables would be.
  Bytes bytes = qzvtest::ReadWholeFile(damaged);
  bytes[w->Video()[3].pos + 5] ^= 0x08;
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(w->Video()[6].pos), 16, 0);
  const std::uint64_t listEnd = w->Audio().back().pos + w->Audio().back().size;
  bytes.resize(listEnd);
  bytes.resize(listEnd + 50000, 0);
  dir.Write("damaged.qzv", bytes);

  const ToolRun r = RunQzv("salvage " + Q(damaged) + " -o " + Q(out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "video: 9 frames kept (0 partial, 1 under a damaged chunk header), 1 lost\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "(1 under a damaged chunk header)\n")) << r.out;
  // The lost frame keeps its place (the audio beside the damage shows it), so NEW plays in step.
  EXPECT_TRUE(Contains(r.out, "video: 1 dropped-frame entry where frames are missing (places from the start samples of "
                              "the audio frames), so the pictures stay in step with the sound\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "audio: 10 frames kept (0 under a damaged chunk header), 19200 samples\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, " (" + std::to_string(w->Video()[6].size) + " bytes): unreadable header, 1 video frame lost\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "  skipped  " + std::to_string(listEnd) + ".." + std::to_string(listEnd + 50000) +
                                  " (50000 bytes): zeros\n"))
      << r.out;
  EXPECT_TRUE(r.err.empty()) << "no progress when standard error is not a terminal: " << r.err;
  EXPECT_EQ(qzvtest::ReadWholeFile(damaged), bytes);

  const ToolRun check = RunQzv("check " + Q(out));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const ToolRun info = RunQzv("info " + Q(out));
  EXPECT_TRUE(Contains(info.out, "frames       10\n")) << info.out;

  // The same report as JSON; an existing output is kept unless --force; the damaged file is never
  // the output.
  const ToolRun json = RunQzv("salvage --force --json " + Q(damaged) + " -o " + Q(out));
  EXPECT_EQ(json.status, 0) << json.err;
  // One key style with the other commands: placed_by, lost_video (placedBy, lostVideo before).
  EXPECT_TRUE(Contains(json.out, "{\n  \"schema_version\": 1,\n")) << json.out;
  EXPECT_TRUE(Contains(json.out, "  \"result\": \"written\",\n  \"result_reason\": null,\n  \"exit_status\": 0,\n")) << json.out;
  EXPECT_TRUE(Contains(json.out, "\"video\": {\n    \"kept\": 9,\n    \"partial\": 0,\n    \"mended\": 1,\n    \"lost\": 1,\n"
                                 "    \"dropped\": 1,\n    \"placed_by\": \"audio\"\n  }"))
      << json.out;
  EXPECT_TRUE(Contains(json.out, "\"audio\": {\n    \"kept\": 10,\n    \"mended\": 0,\n    \"samples\": 19200,\n    \"silence\": 0,\n"
                                 "    \"format\": \"file\",\n    \"written\": true\n  }"))
      << json.out;
  EXPECT_TRUE(Contains(json.out, "\"kind\": \"skipped\",\n      \"begin\": " + std::to_string(listEnd) + ",\n      \"end\": " +
                                     std::to_string(listEnd + 50000) + ",\n      \"video\": null,\n      \"audio\": null,\n"
                                     "      \"mended\": null,\n      \"reason\": \"zeros\",\n      \"lost_video\": 0\n"))
      << json.out;
  EXPECT_FALSE(Contains(json.out, "placedBy") || Contains(json.out, "lostVideo") || Contains(json.out, "frameRate")) << json.out;
  const ToolRun quiet = RunQzv("salvage --force --quiet " + Q(damaged) + " -o " + Q(out));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  const ToolRun again = RunQzv("salvage " + Q(damaged) + " -o " + Q(out));
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "already exists")) << again.err;
  const ToolRun self = RunQzv("salvage --force " + Q(damaged) + " -o " + Q(damaged));
  EXPECT_EQ(self.status, 1);
  EXPECT_TRUE(Contains(self.err, "qzv never writes over its input")) << self.err;
  EXPECT_EQ(qzvtest::ReadWholeFile(damaged), bytes);
}

}  // namespace
