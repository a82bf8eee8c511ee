// The tool's own reading of a file's layout (toolkit/qzvlayout.h) and the repair's undo record
// (toolkit/undo.h): the walk finds the end of the last whole frame exactly where the system's
// rebuild does, at every byte a capture can stop at; a record restores the original exactly from
// any state a repair can leave, and a record that is cut short or damaged anywhere is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QzvWriter.h"
#include "qzvlayout.h"
#include "support/QzvFileBuilder.h"
#include "undo.h"

namespace {

using qzvtest::Bytes;

struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using Table = std::unique_ptr<CQZVFrameTable, TableDeleter>;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// A picture of n bytes: pattern bytes ending with the JPEG end marker (the rebuild keeps a last
// video frame only when its picture ends).
Bytes Picture(std::size_t n, std::uint8_t seed) {
  Bytes b = Pattern(n, seed);
  b[n - 2] = 0xFF;
  b[n - 1] = 0xD9;
  return b;
}

std::unique_ptr<qzvwriter::QzvWriter> WriteCapture(const std::string& path, const qzvwriter::Options& o, int nVideo) {
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  if (!w) return nullptr;
  for (int i = 0; i < nVideo; ++i) {
    EXPECT_TRUE(w->AddVideoFrame(Picture(90 + 17 * i, static_cast<std::uint8_t>(i)), error)) << error;
    if (o.audio) { EXPECT_TRUE(w->AddAudioFrame(Pattern(40 * o.audio->BlockAlign(), 5), 40, error)) << error; }
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  return w;
}

// At every length an interrupted capture can have, the walk counts the frames the rebuild keeps
// and ends where the rebuild's last whole frame ends (where the repair writes its tables).
TEST(QzvLayout, WalkEndsWhereTheRebuildsLastWholeFrameEnds) {
  qzvtest::TempDir dir;
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{8000, 1, 16};
  auto full = WriteCapture(dir.Path() + "/full.qzv", o, 4);
  ASSERT_TRUE(full);
  const Bytes whole = qzvtest::ReadWholeFile(dir.Path() + "/full.qzv");
  int compared = 0;
  for (std::uint64_t cut = full->FramesListPos() + 24; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = dir.Write("cut.qzv", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    qzvlayout::Layout layout;
    qzvlayout::FrameWalk walk;
    std::string error;
    ASSERT_TRUE(qzvlayout::ReadLayout(path, layout, error)) << error;
    ASSERT_TRUE(qzvlayout::WalkFrames(path, layout, walk, error)) << error;
    qzvtest::FileHandle f = qzvtest::FileHandle::Open(path);
    Table built(CQZVFrameTable::Build(f.Get(), nullptr));
    if (!built) {
      EXPECT_EQ(walk.video, 0u);
      continue;
    }
    ++compared;
    ASSERT_EQ(walk.video, built->ft_nVideoFrames);
    ASSERT_EQ(walk.audio, built->ft_nAudioFrames);
    std::uint64_t lastEnd = 0, lastStart = 0;
    const VFTE& v = built->ft_pvfte[built->ft_nVideoFrames - 1];
    lastEnd = v.ui64Pos + v.sztSize;
    lastStart = v.ui64Pos;
    if (built->ft_nAudioFrames > 0) {
      const AFTE& a = built->ft_pafte[built->ft_nAudioFrames - 1];
      if (a.ui64Pos + a.sztSize > lastEnd) {
        lastEnd = a.ui64Pos + a.sztSize;
        lastStart = a.ui64Pos;
      }
    }
    EXPECT_EQ(walk.lastEnd, lastEnd);
    EXPECT_EQ(walk.lastStart, lastStart);
  }
  EXPECT_GT(compared, 100);
}

TEST(QzvLayout, TellsTheStoredTablesTheMaskAndTheHeaderCounts) {
  qzvtest::TempDir dir;
  struct Case {
    const char* name;
    bool mask;
    bool cutTables;  // the file ends at its last frame
    bool form1, form2;
  } cases[] = {
      {"finished, no mask", false, false, true, true},
      {"finished, masked", true, false, true, true},
      {"tables cut off", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzvwriter::Options o;
    if (c.mask) o.mask = 0xA5C30F01u;
    auto w = WriteCapture(dir.Path() + "/f.qzv", o, 3);
    ASSERT_TRUE(w);
    Bytes b = qzvtest::ReadWholeFile(dir.Path() + "/f.qzv");
    if (c.cutTables) b.resize(static_cast<std::size_t>(w->Video().back().pos + w->Video().back().size));
    const std::string path = dir.Write("f.qzv", b);
    qzvlayout::Layout l;
    std::string error;
    ASSERT_TRUE(qzvlayout::ReadLayout(path, l, error)) << error;
    EXPECT_EQ(l.positionTable, c.form1);
    EXPECT_EQ(l.entryList, c.form2);
    if (c.form2) { EXPECT_EQ(l.entryListVideo, 3u); }
    EXPECT_EQ(l.mask.has_value(), c.mask);
    if (c.mask) { EXPECT_EQ(*l.mask, 0xA5C30F01u); }
    ASSERT_TRUE(l.headerVideoFrames);
    EXPECT_EQ(*l.headerVideoFrames, 3);
    ASSERT_TRUE(l.framesList);
    EXPECT_EQ(l.framesList->pos, w->FramesListPos());
  }
  const std::string text = dir.Write("text.qzv", Bytes(100, 'x'));
  qzvlayout::Layout l;
  std::string error;
  EXPECT_FALSE(qzvlayout::ReadLayout(text, l, error));
  EXPECT_NE(error.find("not a QZV file"), std::string::npos) << error;
}

// A JPEG frame header: SOI, then SOF0 with the components' sampling factors.
Bytes Jpeg(std::vector<std::uint8_t> sampling) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46, 0xFF, 0xC0};
  const auto length = static_cast<std::uint8_t>(8 + 3 * sampling.size());
  for (std::uint8_t b : {std::uint8_t{0}, length, std::uint8_t{8}, std::uint8_t{0}, std::uint8_t{16}, std::uint8_t{0},
                         std::uint8_t{16}, static_cast<std::uint8_t>(sampling.size())}) {
    j.push_back(b);
  }
  for (std::size_t i = 0; i < sampling.size(); ++i) {
    j.push_back(static_cast<std::uint8_t>(i + 1));
    j.push_back(sampling[i]);
    j.push_back(0);
  }
  j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x02});
  return j;
}

TEST(QzvLayout, ChromaFromTheJpegFrameHeader) {
  Bytes field = {'F', 'L', 'D', 'A', 0, 0, 0, 0};
  const Bytes j422 = Jpeg({0x21, 0x11, 0x11});
  field.insert(field.end(), j422.begin(), j422.end());
  Bytes cut = Jpeg({0x22, 0x11, 0x11});
  cut.resize(14);  // inside the frame header
  Bytes longSegment = Jpeg({0x22, 0x11, 0x11});
  longSegment[4] = 0x7F;  // the APP0 segment claims more bytes than there are
  Bytes noSoi = Jpeg({0x22, 0x11, 0x11});
  noSoi[1] = 0x00;
  const struct {
    const char* name;
    Bytes data;
    std::string chroma;
  } cases[] = {
      {"4:2:0", Jpeg({0x22, 0x11, 0x11}), "4:2:0"},
      {"4:2:2", Jpeg({0x21, 0x11, 0x11}), "4:2:2"},
      {"4:4:4", Jpeg({0x11, 0x11, 0x11}), "4:4:4"},
      {"4:1:1", Jpeg({0x41, 0x11, 0x11}), "4:1:1"},
      {"grey", Jpeg({0x11}), "gray"},
      {"unusual factors", Jpeg({0x22, 0x21, 0x11}), "Y 2x2, Cb 2x1, Cr 1x1"},
      {"4:2:2 with chroma 1x2 (ffmpeg's)", Jpeg({0x22, 0x12, 0x12}), "4:2:2 (Y 2x2, Cb 1x2, Cr 1x2)"},
      {"4:4:4 with every factor 1x2", Jpeg({0x12, 0x12, 0x12}), "4:4:4 (Y 1x2, Cb 1x2, Cr 1x2)"},
      {"a field payload: field A's header", field, "4:2:2"},
      {"cut inside the frame header: unknown", cut, ""},
      {"a segment longer than the data: unknown", longSegment, ""},
      {"no SOI: unknown", noSoi, ""},
      {"nothing", Bytes{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qzvlayout::JpegChroma(c.data.data(), c.data.size()), c.chroma);
  }
}

TEST(UndoRecord, RangesCoverTheFrontAndTheTail) {
  const struct {
    std::uint64_t size, front, tail;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } cases[] = {
      {1000, 200, 800, {{0, 200}, {800, 200}}},
      {1000, 200, 1000, {{0, 200}}},       // nothing behind the last frame
      {1000, 200, 150, {{0, 1000}}},       // the tail reaches into the front: the whole file
      {1000, 2000, 3000, {{0, 1000}}},     // beyond the file: clamped
      {0, 0, 0, {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.front) + " " + std::to_string(c.tail));
    const std::vector<qzvundo::Range> r = qzvundo::RepairRanges(c.size, c.front, c.tail);
    ASSERT_EQ(r.size(), c.ranges.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].offset, c.ranges[i].first);
      EXPECT_EQ(r[i].length, c.ranges[i].second);
    }
  }
}

// Every state a repair can leave between two of its writes, and the repaired file itself, is
// restored to the original exactly; a sealed record refuses a file changed after the repair.
TEST(UndoRecord, RestoresTheOriginalFromEveryStateARepairLeaves) {
  qzvtest::TempDir dir;
  const Bytes original = Pattern(3000, 1);
  const std::vector<qzvundo::Range> ranges = qzvundo::RepairRanges(original.size(), 300, 2500);
  Bytes repaired(original.begin(), original.begin() + 2500);  // cut at the last frame's start ...
  for (int i = 0; i < 700; ++i) repaired.push_back(static_cast<std::uint8_t>(i));  // ... and tables written behind it
  for (int i = 8; i < 16; ++i) repaired[static_cast<std::size_t>(i)] = 0xEE;         // the root size patched
  repaired[120] = 0x42;                                                             // a header count patched
  Bytes tailOnly = original;  // tables written over the tail, not yet cut, header not yet patched
  std::copy(repaired.begin() + 2500, repaired.begin() + 3000, tailOnly.begin() + 2500);
  tailOnly.insert(tailOnly.end(), repaired.begin() + 3000, repaired.end());
  Bytes frontOnly = original;  // the header patched, the tail not yet written
  std::copy(repaired.begin(), repaired.begin() + 300, frontOnly.begin());
  const struct {
    const char* name;
    Bytes file;
    bool seal;  // sealed after the repair (the repair finished)
  } cases[] = {
      {"the repair finished", repaired, true},
      {"killed before the seal", repaired, false},
      {"killed before the first write", original, false},
      {"killed after the tables, before the header", tailOnly, false},
      {"killed after the header, before the tables", frontOnly, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write("capture.qzv", original);
    const std::string undo = qzvundo::UndoPath(file);
    std::remove(undo.c_str());
    std::string error;
    ASSERT_TRUE(qzvundo::SaveRecord(file, ranges, undo, false, error)) << error;
    EXPECT_FALSE(qzvundo::SaveRecord(file, ranges, undo, false, error)) << "an existing record is kept";
    dir.Write("capture.qzv", c.file);
    if (c.seal) { ASSERT_TRUE(qzvundo::SealRecord(file, undo, error)) << error; }
    qzvundo::Record rec;
    ASSERT_TRUE(qzvundo::ReadRecord(undo, rec, error)) << error;
    EXPECT_EQ(rec.sealed, c.seal);
    EXPECT_EQ(rec.originalSize, original.size());
    if (c.seal) { EXPECT_TRUE(qzvundo::MatchesSeal(file, rec, error)); }
    ASSERT_TRUE(qzvundo::Restore(file, undo, rec, error)) << error;
    EXPECT_TRUE(qzvtest::ReadWholeFile(file) == original);
    EXPECT_TRUE(qzvundo::MatchesOriginal(file, undo, rec, error));
    // Restored once, the record no longer claims the repaired file: a second restore is the same.
    ASSERT_TRUE(qzvundo::ReadRecord(undo, rec, error)) << error;
    EXPECT_FALSE(rec.sealed);
    ASSERT_TRUE(qzvundo::Restore(file, undo, rec, error)) << error;
    EXPECT_TRUE(qzvtest::ReadWholeFile(file) == original);
  }
  // A sealed record knows the repaired file: one changed since does not match.
  const std::string file = dir.Write("capture.qzv", original);
  const std::string undo = qzvundo::UndoPath(file);
  std::remove(undo.c_str());
  std::string error;
  ASSERT_TRUE(qzvundo::SaveRecord(file, ranges, undo, false, error)) << error;
  dir.Write("capture.qzv", repaired);
  ASSERT_TRUE(qzvundo::SealRecord(file, undo, error)) << error;
  Bytes edited = repaired;
  edited[2600] ^= 1;
  dir.Write("capture.qzv", edited);
  qzvundo::Record rec;
  ASSERT_TRUE(qzvundo::ReadRecord(undo, rec, error)) << error;
  EXPECT_FALSE(qzvundo::MatchesSeal(file, rec, error));
  EXPECT_FALSE(qzvundo::MatchesOriginal(file, undo, rec, error));
}

// The plug-in's plan of a repair, as a host sees it: its ranges, a range whose read fails
// (failAt), and a reference count.
class FakePlan : public IRepairPlan {
 public:
  explicit FakePlan(std::vector<RepairRange> ranges, ULONG failAt = ~0u) : m_ranges(std::move(ranges)), m_failAt(failAt) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }
  HRESULT STDMETHODCALLTYPE GetInfo(RepairPlanInfo* info) override {
    if (info->ulSize != QZV_REPAIR_PLAN_INFO_SIZE) return E_INVALIDARG;
    info->ulRanges = static_cast<ULONG>(m_ranges.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStep(ULONG, RepairStep*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRange(ULONG index, RepairRange* range) override {
    if (index == m_failAt) return E_UNEXPECTED;
    if (index >= m_ranges.size()) return E_INVALIDARG;
    *range = m_ranges[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResult(RepairResult*) override { return E_NOTIMPL; }
  LONG m_refs = 1;

 private:
  std::vector<RepairRange> m_ranges;
  ULONG m_failAt;
};

// The record saves exactly the plan's ranges, wherever the repair writes: a plan that patches
// bytes in the middle of the frames (where no guess from the file's layout looks) is restored
// exactly, while a record of the guessed front and tail loses those bytes.
TEST(UndoRecord, HoldsExactlyThePlansRanges) {
  qzvtest::TempDir dir;
  const Bytes original = Pattern(3000, 9);
  const std::vector<RepairRange> planned = {{8, 8}, {700, 40}, {2500, 500}};
  Bytes repaired(original.begin(), original.begin() + 2500);  // cut ...
  for (int i = 0; i < 600; ++i) repaired.push_back(static_cast<std::uint8_t>(i * 7));  // ... tables behind it
  for (std::size_t i = 8; i < 16; ++i) repaired[i] = 0xEE;                             // the root size
  for (std::size_t i = 700; i < 740; ++i) repaired[i] = 0x11;                          // inside the frames
  const struct {
    const char* name;
    bool fromPlan;
  } cases[] = {{"the plan's ranges", true}, {"the front and tail a layout walk guesses", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write("capture.qzv", original);
    const std::string undo = qzvundo::UndoPath(file);
    std::remove(undo.c_str());
    std::string error;
    FakePlan plan(planned);
    ASSERT_TRUE(c.fromPlan ? qzvundo::SavePlanRecord(file, plan, undo, false, error)
                           : qzvundo::SaveRecord(file, qzvundo::RepairRanges(original.size(), 300, 2500), undo, false, error))
        << error;
    EXPECT_EQ(plan.m_refs, 1) << "no reference kept";
    dir.Write("capture.qzv", repaired);
    qzvundo::Record rec;
    ASSERT_TRUE(qzvundo::ReadRecord(undo, rec, error)) << error;
    if (c.fromPlan) {
      ASSERT_EQ(rec.ranges.size(), planned.size());
      for (std::size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(rec.ranges[i].offset, planned[i].ui64Offset);
        EXPECT_EQ(rec.ranges[i].length, planned[i].ui64Length);
      }
    }
    ASSERT_TRUE(qzvundo::Restore(file, undo, rec, error)) << error;
    EXPECT_EQ(qzvtest::ReadWholeFile(file) == original, c.fromPlan);
  }
  // A plan whose ranges cannot be read makes no record.
  const std::string file = dir.Write("capture.qzv", original);
  const std::string undo = qzvundo::UndoPath(file);
  std::remove(undo.c_str());
  FakePlan broken(planned, 1);
  std::string error;
  EXPECT_FALSE(qzvundo::SavePlanRecord(file, broken, undo, false, error));
  EXPECT_NE(error.find("the repair's plan cannot be read"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(undo));
  EXPECT_FALSE(std::filesystem::exists(qzvundo::PartPath(undo)));
}

// A restore refused because another program holds the file leaves the record as it was, seal and
// all: a later undo of a changed file is still refused.
TEST(UndoRecord, ARefusedRestoreKeepsTheSeal) {
  qzvtest::TempDir dir;
  const Bytes original = Pattern(600, 7);
  const std::string file = dir.Write("capture.qzv", original);
  const std::string undo = qzvundo::UndoPath(file);
  std::string error;
  ASSERT_TRUE(qzvundo::SaveRecord(file, qzvundo::RepairRanges(original.size(), 60, 500), undo, false, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(qzvundo::PartPath(undo))) << "the record has its name only when whole";
  Bytes repaired = original;
  repaired.resize(520, 0x5A);
  dir.Write("capture.qzv", repaired);
  ASSERT_TRUE(qzvundo::SealRecord(file, undo, error)) << error;
  const Bytes sealed = qzvtest::ReadWholeFile(undo);
  qzvundo::Record rec;
  ASSERT_TRUE(qzvundo::ReadRecord(undo, rec, error)) << error;
  ASSERT_TRUE(rec.sealed);
  {
    qzvtest::FileHandle reader = qzvtest::FileHandle::Open(file);  // shares reading only
    ASSERT_TRUE(reader.Valid());
    EXPECT_FALSE(qzvundo::Restore(file, undo, rec, error));
    EXPECT_NE(error.find("cannot be opened for writing"), std::string::npos) << error;
  }
  EXPECT_TRUE(qzvtest::ReadWholeFile(undo) == sealed) << "the seal stays";
  EXPECT_TRUE(qzvtest::ReadWholeFile(file) == repaired);
  ASSERT_TRUE(qzvundo::ReadRecord(undo, rec, error)) << error;
  EXPECT_TRUE(rec.sealed);
}

// The record is untrusted: cut short anywhere or with any one byte changed, its body is refused
// (no restore can come from it); in its seal, the record stays usable but unsealed.
TEST(UndoRecord, ACutOrDamagedRecordIsRefused) {
  qzvtest::TempDir dir;
  const Bytes original = Pattern(400, 3);
  const std::string file = dir.Write("capture.qzv", original);
  const std::string undo = qzvundo::UndoPath(file);
  std::string error;
  ASSERT_TRUE(qzvundo::SaveRecord(file, qzvundo::RepairRanges(original.size(), 40, 350), undo, false, error)) << error;
  ASSERT_TRUE(qzvundo::SealRecord(file, undo, error)) << error;
  const Bytes record = qzvtest::ReadWholeFile(undo);
  const std::size_t body = record.size() - 32;
  qzvundo::Record rec;
  for (std::size_t n = 0; n < record.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
    dir.Write("capture.qzv.qzv-undo", Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(n)));
    const bool read = qzvundo::ReadRecord(undo, rec, error);
    EXPECT_EQ(read, n >= body);
    if (read) { EXPECT_FALSE(rec.sealed); }
  }
  for (std::size_t at = 0; at < record.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    Bytes damaged = record;
    damaged[at] ^= 0x10;
    dir.Write("capture.qzv.qzv-undo", damaged);
    const bool read = qzvundo::ReadRecord(undo, rec, error);
    EXPECT_EQ(read, at >= body);
    if (read) { EXPECT_FALSE(rec.sealed); }
  }
  // Counts and lengths far beyond the record are refused before anything is allocated for them.
  for (const auto& [at, value] : {std::pair<std::size_t, std::uint8_t>{12, 0xFF}, {15, 0x7F}, {24 + 15, 0x7F}, {23, 0x7F}}) {
    SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value));
    Bytes hostile = record;
    hostile[at] = value;
    dir.Write("capture.qzv.qzv-undo", hostile);
    EXPECT_FALSE(qzvundo::ReadRecord(undo, rec, error));
  }
}

}  // namespace
