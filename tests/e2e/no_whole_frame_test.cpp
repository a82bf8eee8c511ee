// A copy cut before the end of its first frame holds no frame at all: check, info and repair
// agree that it is unreadable (not repairable), whatever its header records count, and repair
// leaves it exactly as it was. A copy that keeps one whole frame stays repairable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "QzvWriter.h"
#include "e2e/QzvRun.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;
using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;

// A picture the size of a small JPEG: start and end markers around filler.
Bytes Picture(int i) {
  Bytes b(600, static_cast<std::uint8_t>(0x20 + i));
  b[0] = 0xFF, b[1] = 0xD8, b[b.size() - 2] = 0xFF, b[b.size() - 1] = 0xD9;
  return b;
}

// A capture of `frames` video frames with audio; finished (header records count them), or
// interrupted (tornAt: nothing patched). frame1 gets where frame 1's chunk starts, if any.
std::string Write(const qzvtest::TempDir& dir, const std::string& name, int frames, std::optional<std::uint64_t> tornAt,
                  std::uint64_t* frame0 = nullptr, std::uint64_t* frame1 = nullptr) {
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  o.tornAt = tornAt;
  const std::string path = dir.Path() + "/" + name;
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  if (!w) return path;
  for (int i = 0; i < frames; ++i) {
    EXPECT_TRUE(w->AddVideoFrame(Picture(i), error)) << error;
    EXPECT_TRUE(w->AddAudioFrame(Bytes(1920 * 4, 0), 1920, error)) << error;
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  if (frame0) *frame0 = w->Video()[0].pos;
  if (frame1 && frames > 1) *frame1 = w->Video()[1].pos;
  return path;
}

void CutTo(const std::string& path, std::uint64_t size) { std::filesystem::resize_file(path, size); }

TEST(NoWholeFrame, ACopyCutBeforeItsFirstWholeFrameIsUnreadableEverywhere) {
  qzvtest::TempDir dir;
  std::uint64_t frame0 = 0;
  Write(dir, "probe.qzv", 1, std::nullopt, &frame0);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      // The header records of a finished capture count 1 frame that the copy no longer holds.
      {"a finished capture cut inside its frame", [&] {
         const std::string p = Write(dir, "finished.qzv", 1, std::nullopt);
         CutTo(p, frame0 + 100);
         return p;
       }()},
      {"a finished capture cut at its first chunk", [&] {
         const std::string p = Write(dir, "at_chunk.qzv", 2, std::nullopt);
         CutTo(p, frame0);
         return p;
       }()},
      // Nothing patched: header counts 0, sizes 0.
      {"an interrupted capture torn inside its first frame", Write(dir, "torn.qzv", 2, frame0 + 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = qzvtest::ReadWholeFile(c.path);
    const ToolRun check = RunQzv("check " + Q(c.path));
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_TRUE(Contains(check.err, "qzv: " + c.path + ": unreadable: it holds no whole video frame")) << check.err;

    const ToolRun info = RunQzv("info " + Q(c.path));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Contains(info.out, "state        unreadable: it holds no whole video frame")) << info.out;
    EXPECT_FALSE(Contains(info.out, "frames       1")) << "no frame it does not hold:\n" << info.out;
    const ToolRun json = RunQzv("info --json " + Q(c.path));
    EXPECT_TRUE(Contains(json.out, "\"state\": \"unreadable\"")) << json.out;
    EXPECT_FALSE(Contains(json.out, "\"frames\": 1,")) << json.out;

    for (const char* repair : {"repair --yes ", "repair --output \"{dir}/copy.qzv\" "}) {
      std::string args = repair;
      if (const std::size_t at = args.find("{dir}"); at != std::string::npos) args.replace(at, 5, dir.Path());
      const ToolRun r = RunQzv(args + Q(c.path));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, "not repaired: it holds no whole video frame")) << r.err;
      EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == before) << "not a byte changed";
      EXPECT_FALSE(std::filesystem::exists(c.path + ".qzv-undo")) << "no undo record of a repair that wrote nothing";
      EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/copy.qzv")) << "no copy of a failed repair";
    }
  }
}

// The other side of the line: one whole frame is something to keep.
TEST(NoWholeFrame, ACopyThatKeepsOneWholeFrameIsRepairable) {
  qzvtest::TempDir dir;
  std::uint64_t frame1 = 0;
  const std::string path = Write(dir, "two.qzv", 2, std::nullopt, nullptr, &frame1);
  CutTo(path, frame1 + 100);
  EXPECT_EQ(RunQzv("check " + Q(path)).status, 3);
  const ToolRun info = RunQzv("info " + Q(path));
  EXPECT_TRUE(Contains(info.out, "state        repairable")) << info.out;
  EXPECT_TRUE(Contains(info.out, "frames       1\n")) << info.out;
  const ToolRun repair = RunQzv("repair --yes " + Q(path));
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(RunQzv("check " + Q(path)).status, 0);
}

}  // namespace
