// qzv repair as a user runs it: into a copy that leaves the file as it was, in place with an undo
// record from which --undo restores the original byte for byte, what it reports, and the files
// it refuses before it scans or writes anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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
using qzvtest::ToolRun;

struct Capture {
  std::string path;
  Bytes bytes;
  std::uint64_t lastEnd = 0;  // where the last whole frame ends
};

// An interrupted capture of 6 video frames, each followed by an audio frame of 1920 samples,
// cut `into` bytes into video frame 3: 3 video and 3 audio frames are whole.
Capture Torn(const qzvtest::TempDir& dir, const std::string& name, std::uint64_t into = 100) {
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  std::string error;
  Capture c;
  for (int pass = 0; pass < 2; ++pass) {
    c.path = dir.Path() + "/" + name;
    auto w = qzvwriter::QzvWriter::Create(c.path, o, error);
    EXPECT_TRUE(w) << error;
    if (!w) return c;
    for (int i = 0; i < 6; ++i) {
      Bytes picture(300 + 10 * i, static_cast<std::uint8_t>(0x40 + i));
      picture.end()[-2] = 0xFF;  // ends like a picture: the rebuild keeps a last frame only when it does
      picture.end()[-1] = 0xD9;
      EXPECT_TRUE(w->AddVideoFrame(picture, error)) << error;
      EXPECT_TRUE(w->AddAudioFrame(Bytes(1920 * 4, static_cast<std::uint8_t>(i)), 1920, error)) << error;
    }
    EXPECT_TRUE(w->Finish(error)) << error;
    c.lastEnd = w->Video()[3].pos;
    o.tornAt = w->Video()[3].pos + into;
  }
  c.bytes = qzvtest::ReadWholeFile(c.path);
  return c;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

TEST(QzvRepair, IntoACopyLeavesTheFileAsItWas) {
  qzvtest::TempDir dir;
  const Capture c = Torn(dir, "torn.qzv");
  const std::string copy = dir.Path() + "/repaired.qzv";
  const ToolRun r = RunQzv("repair " + Q(c.path) + " --output " + Q(copy));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Contains(r.err, "[y/N]")) << "the copy is written without asking";
  EXPECT_EQ(r.out, copy + ": frame table rebuilt and written: 3 video frames (0.120 s)\n"
                   "kept         3 video frames, 3 audio frames (5760 samples)\n"
                   "cut          100 bytes behind the last whole frame (from byte " + std::to_string(c.lastEnd) + " on)\n"
                   "table        " + std::to_string(qzvtest::ReadWholeFile(copy).size() - c.lastEnd) + " bytes written at byte " +
                   std::to_string(c.lastEnd) + " (position table and entry list); the file now has " +
                   std::to_string(qzvtest::ReadWholeFile(copy).size()) + " bytes\n"
                   "original     " + c.path + ", unchanged\n");
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes) << "not a byte of FILE changed";
  EXPECT_EQ(RunQzv("check " + Q(copy)).status, 0);
  EXPECT_EQ(RunQzv("check " + Q(c.path)).status, 3);
  EXPECT_FALSE(Exists(c.path + ".qzv-undo"));
  EXPECT_FALSE(Exists(copy + ".qzv-undo"));

  // Refused before anything is written: FILE and the existing output keep every byte.
  const Bytes repaired = qzvtest::ReadWholeFile(copy);
  const struct {
    const char* name;
    std::string args;
    std::string message;
    int status;  // 2: options that do not go together; 1: an output that is the input
  } refusals[] = {
      {"an existing output", " --output " + Q(copy), "qzv: " + copy + ": the file exists; --force replaces it\n", 1},
      {"FILE itself", " --output " + Q(c.path), "qzv: " + c.path + ": that is the input itself", 1},
      {"standard output", " --output -", "qzv: -: --output needs a file", 2},
      {"--undo with --output", " --undo --output " + Q(copy), "--undo takes no --output", 2},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.name);
    const ToolRun refused = RunQzv("repair " + Q(c.path) + f.args);
    EXPECT_EQ(refused.status, f.status);
    EXPECT_TRUE(Contains(refused.err, f.message)) << refused.err;
    EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes);
    EXPECT_TRUE(qzvtest::ReadWholeFile(copy) == repaired);
  }
  // An intact file makes an exact copy.
  const std::string again = dir.Path() + "/again.qzv";
  const ToolRun intact = RunQzv("repair " + Q(copy) + " -o " + Q(again));
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, again + ": the frame table is intact; nothing to repair\noriginal     " + copy + ", unchanged\n");
  EXPECT_TRUE(qzvtest::ReadWholeFile(again) == repaired);
}

// In place, the undo record holds what the repair cut and overwrote: --undo gives back the
// original exactly, wherever the capture was cut, and removes the record.
TEST(QzvRepair, UndoRestoresTheOriginalExactly) {
  qzvtest::TempDir dir;
  for (const std::uint64_t into : {std::uint64_t{1}, std::uint64_t{20}, std::uint64_t{100}, std::uint64_t{329}}) {
    SCOPED_TRACE("cut " + std::to_string(into) + " bytes into frame 3");
    const Capture c = Torn(dir, "torn.qzv", into);
    const std::string undo = c.path + ".qzv-undo";
    const ToolRun repair = RunQzv("repair --yes " + Q(c.path));
    ASSERT_EQ(repair.status, 0) << repair.err;
    EXPECT_TRUE(Contains(repair.out, "undo         " + undo + " ('qzv repair --undo " + c.path + "' restores the original)\n"))
        << repair.out;
    EXPECT_EQ(RunQzv("check " + Q(c.path)).status, 0);
    const Bytes repaired = qzvtest::ReadWholeFile(c.path);
    EXPECT_TRUE(Exists(undo));

    const ToolRun restored = RunQzv("repair --undo " + Q(c.path));
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, c.path + ": the original (" + std::to_string(c.bytes.size()) + " bytes) restored from " + undo + "\n");
    EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes) << "byte for byte the original";
    EXPECT_FALSE(Exists(undo));
    const ToolRun nothing = RunQzv("repair --undo " + Q(c.path));
    EXPECT_EQ(nothing.status, 1);
    EXPECT_TRUE(Contains(nothing.err, "nothing to undo")) << nothing.err;
    // The same repair again gives the same file.
    ASSERT_EQ(RunQzv("repair --yes " + Q(c.path)).status, 0);
    EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == repaired);
    std::filesystem::remove(undo);
  }
}

// A capture that died while its last pictures were still being filled (zeros where their ends
// should be): the rebuild keeps the frames in front of them. The report counts what the table
// holds, and the undo record holds every byte the repair writes over, however many frames go.
TEST(QzvRepair, LastPicturesThatDoNotEndAreDroppedAndUndoable) {
  qzvtest::TempDir dir;
  for (const std::uint32_t mask : {0u, 0x5A3C0FF1u}) {
    SCOPED_TRACE(mask ? "masked" : "no mask");
    qzvwriter::Options o;
    if (mask) o.mask = mask;
    std::string error;
    const std::string path = dir.Path() + "/unfinished.qzv";
    std::uint64_t keptEnd = 0;
    for (int pass = 0; pass < 2; ++pass) {
      auto w = qzvwriter::QzvWriter::Create(path, o, error);
      ASSERT_TRUE(w) << error;
      for (int i = 0; i < 6; ++i) {
        Bytes picture(301 + 10 * i, static_cast<std::uint8_t>(0x40 + i));
        if (i < 3) {  // frames 3 to 5 end in zeros
          picture.end()[-2] = 0xFF;
          picture.end()[-1] = 0xD9;
        }
        ASSERT_TRUE(w->AddVideoFrame(picture, error)) << error;
      }
      ASSERT_TRUE(w->Finish(error)) << error;
      keptEnd = w->Video()[3].pos;
      o.tornAt = w->Video()[5].pos + w->Video()[5].size;  // the file ends with frame 5's chunk
    }
    const Bytes original = qzvtest::ReadWholeFile(path);
    const ToolRun repair = RunQzv("repair --yes " + Q(path));
    ASSERT_EQ(repair.status, 0) << repair.err;
    EXPECT_TRUE(Contains(repair.out, "kept         3 video frames, no audio\n")) << repair.out;
    EXPECT_TRUE(Contains(repair.out, "(from byte " + std::to_string(keptEnd) + " on)")) << repair.out;
    const ToolRun restored = RunQzv("repair --undo " + Q(path));
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(qzvtest::ReadWholeFile(path) == original) << "byte for byte the original";
    std::filesystem::remove(path);
  }
}

TEST(QzvRepair, TheUndoRecordIsKeptAndTrustedOnlyWhereItShouldBe) {
  qzvtest::TempDir dir;
  const Capture c = Torn(dir, "torn.qzv");
  const std::string undo = c.path + ".qzv-undo";
  ASSERT_EQ(RunQzv("repair --yes " + Q(c.path)).status, 0);
  const Bytes repaired = qzvtest::ReadWholeFile(c.path);

  // A file changed after the repair is not overwritten with the saved bytes unless asked to.
  Bytes changed = repaired;
  changed[changed.size() - 1] ^= 1;
  dir.Write("torn.qzv", changed);
  const ToolRun refused = RunQzv("repair --undo " + Q(c.path));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "it is not the file the repair left")) << refused.err;
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == changed);
  EXPECT_TRUE(Exists(undo));
  ASSERT_EQ(RunQzv("repair --undo --force " + Q(c.path)).status, 0);
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes);

  // An undo record of an earlier repair is not replaced by a new one unless asked to.
  ASSERT_EQ(RunQzv("repair --yes " + Q(c.path)).status, 0);
  const Bytes record = qzvtest::ReadWholeFile(undo);
  dir.Write("torn.qzv", c.bytes);
  const ToolRun kept = RunQzv("repair --yes " + Q(c.path));
  EXPECT_EQ(kept.status, 1);
  EXPECT_TRUE(Contains(kept.err, "holds the undo record of an earlier repair")) << kept.err;
  EXPECT_FALSE(Contains(kept.err, "Rebuilding")) << "refused before the scan";
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes);
  EXPECT_TRUE(qzvtest::ReadWholeFile(undo) == record);
  ASSERT_EQ(RunQzv("repair --yes --force " + Q(c.path)).status, 0);
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == repaired);

  // A damaged record restores nothing.
  Bytes damaged = qzvtest::ReadWholeFile(undo);
  damaged[50] ^= 0x40;  // a saved byte
  dir.Write("torn.qzv.qzv-undo", damaged);
  const ToolRun broken = RunQzv("repair --undo " + Q(c.path));
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(Contains(broken.err, "not restored: a damaged undo record")) << broken.err;
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == repaired);
}

// A repair that stopped before it sealed its record (the record without its last 32 bytes): asked,
// the user decides whether the original is restored and repaired again; a refusal changes
// nothing, consent asks once and ends with the repaired file and a sealed record.
TEST(QzvRepair, AnInterruptedRepairIsFinishedOnlyWithConsent) {
  qzvtest::TempDir dir;
  const Capture c = Torn(dir, "torn.qzv");
  const std::string undo = c.path + ".qzv-undo";
  ASSERT_EQ(RunQzv("repair --yes " + Q(c.path)).status, 0);
  const Bytes repaired = qzvtest::ReadWholeFile(c.path);
  Bytes unsealed = qzvtest::ReadWholeFile(undo);
  ASSERT_GT(unsealed.size(), 32u);
  unsealed.resize(unsealed.size() - 32);
  dir.Write("torn.qzv.qzv-undo", unsealed);
  Bytes half = repaired;  // the repair's work half done: the tables written, the header not yet
  std::copy(c.bytes.begin(), c.bytes.begin() + 200, half.begin());
  dir.Write("torn.qzv", half);

  const ToolRun no = RunQzv("repair " + Q(c.path), "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_TRUE(Contains(no.err, "an earlier repair of it was interrupted. Restore the original")) << no.err;
  EXPECT_TRUE(Contains(no.err, "not repaired: it holds an interrupted repair's unfinished work; 'qzv repair " + c.path +
                                   " --yes' finishes the repair, 'qzv repair --undo " + c.path + "' restores the original"))
      << no.err;
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == half);
  EXPECT_TRUE(qzvtest::ReadWholeFile(undo) == unsealed);

  const ToolRun yes = RunQzv("repair " + Q(c.path), "y\n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_FALSE(Contains(yes.err, "Rebuild it and write it into the file?")) << "asked once: " << yes.err;
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == repaired);
  const ToolRun back = RunQzv("repair --undo " + Q(c.path));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes);
}

// Where the undo record cannot be written, nothing is repaired: the file keeps every byte.
TEST(QzvRepair, NoUndoRecordNoRepair) {
  qzvtest::TempDir dir;
  const Capture c = Torn(dir, "torn.qzv");
  std::filesystem::create_directory(c.path + ".qzv-undo");  // a folder where the record would go
  const ToolRun r = RunQzv("repair --yes --force " + Q(c.path));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "qzv: " + c.path + ": not repaired: " + c.path + ".qzv-undo: cannot create the undo record"))
      << r.err;
  EXPECT_FALSE(Contains(r.err, "Rebuilding")) << "the reader was refused before its scan";
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes);
  EXPECT_EQ(RunQzv("check " + Q(c.path)).status, 3);
}

// A file that another program holds open for writing cannot be repaired in place: refused at
// once, before the scan, with the way out; --output still works.
TEST(QzvRepair, AFileThatCannotBeWrittenIsRefusedBeforeTheScan) {
  qzvtest::TempDir dir;
  const Capture c = Torn(dir, "torn.qzv");
  const std::basic_string<WCHAR> name(c.path.begin(), c.path.end());  // an ASCII path
  HANDLE writer = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const ToolRun r = RunQzv("repair --yes " + Q(c.path));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qzv: " + c.path + ": not repaired: it cannot be opened for writing (another program has it open for "
                   "writing); 'qzv repair " + c.path + " --output NEW' writes the repaired file elsewhere\n");
  EXPECT_FALSE(Exists(c.path + ".qzv-undo"));
  const ToolRun copy = RunQzv("repair " + Q(c.path) + " -o " + Q(dir.Path() + "/copy.qzv"));
  EXPECT_EQ(copy.status, 0) << copy.err;
  CloseHandle(writer);
  EXPECT_TRUE(qzvtest::ReadWholeFile(c.path) == c.bytes);
}

}  // namespace
