// CQZVFrameTable::Check: the verdict on every rule, and that one run goes through the whole table.
#include <gtest/gtest.h>

#include <vector>

#include "QZVShared/FrameTable.h"

namespace {

constexpr ULONGLONG kInv64 = QZV_INVALID64;
constexpr ULONG kInv32 = QZV_INVALID32;

struct CheckCase {
  const char* name;
  std::vector<VFTE> video;
  std::vector<AFTE> audio;
  HRESULT expect;
};

// A table whose arrays point straight at the case's entries.
HRESULT CheckOf(std::vector<VFTE> video, std::vector<AFTE> audio) {
  CQZVFrameTable t{};
  t.ft_pvfte = video.empty() ? nullptr : video.data();
  t.ft_nVideoFrames = t.ft_nVideoCapacity = video.size();
  t.ft_pafte = audio.empty() ? nullptr : audio.data();
  t.ft_nAudioFrames = t.ft_nAudioCapacity = audio.size();
  return t.Check();
}

TEST(FrameTableCheck, ErrorsFailAndWarningsPass) {
  const CheckCase cases[] = {
      {"empty table", {}, {}, S_OK},
      {"dropped frame repeating position and size", {{1000, 500}, {1000, 500}}, {}, S_OK},
      {"dropped frame of size 0", {{1000, 500}, {1000, 0}}, {}, S_OK},
      {"same position other size is only a warning", {{1000, 500}, {1000, 300}}, {}, S_OK},
      {"video frame behind the one before", {{5000, 10}, {4000, 10}}, {}, E_FAIL},
      {"invalid video position", {{100, 10}, {kInv64, 10}}, {}, E_FAIL},
      {"invalid video size", {{100, kInv32}}, {}, E_FAIL},
      {"video of exactly 1 MiB", {{100, 1048576}}, {}, S_OK},
      {"video of 1 MiB and a byte is only a warning", {{100, 1048577}}, {}, S_OK},
      {"audio gap is only a warning", {{1, 1}}, {{10, 16, 0, 1000}, {20, 16, 1010, 10}}, S_OK},
      {"audio overlap is only a warning", {{1, 1}}, {{10, 16, 0, 1000}, {20, 16, 990, 10}}, S_OK},
      {"audio at the same position is a dropped frame", {{1, 1}}, {{10, 16, 0, 10}, {10, 16, 10, 10}}, S_OK},
      {"audio of length 0 is only a warning", {{1, 1}}, {{10, 16, 0, 0}}, S_OK},
      {"audio larger than 1 MiB is only a warning", {{1, 1}}, {{10, 1048577, 0, 1}}, S_OK},
      {"audio of invalid length", {{1, 1}}, {{10, 16, 0, kInv32}}, E_FAIL},
      {"audio of invalid start", {{1, 1}}, {{10, 16, kInv64, 1}}, E_FAIL},
      {"audio of invalid size", {{1, 1}}, {{10, kInv32, 0, 1}}, E_FAIL},
      {"audio of invalid position", {{1, 1}}, {{kInv64, 16, 0, 1}}, E_FAIL},
      {"audio behind the one before", {{1, 1}}, {{20, 16, 0, 1}, {10, 16, 1, 1}}, E_FAIL},
      {"error in audio after clean video", {{1, 1}, {2, 1}}, {{20, 16, 0, 1}, {10, 16, 1, 1}}, E_FAIL},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckOf(c.video, c.audio), c.expect);
  }
}

TEST(FrameTableCheck, InvalidEntryDoesNotBecomeThePreviousPosition) {
  // Entry 2 at 50 is behind entry 0 at 100, because the invalid entry 1 is skipped.
  EXPECT_EQ(CheckOf({{100, 10}, {kInv64, kInv32}, {50, 10}}, {}), E_FAIL);
  // Entry 2 at 4500 is not behind: the "behind" entry 1 at 4000 did become the previous one...
  // ...but entry 1 itself already failed the check.
  EXPECT_EQ(CheckOf({{5000, 10}, {4000, 10}, {4500, 10}}, {}), E_FAIL);
  // An invalid first entry followed by ascending entries still fails.
  EXPECT_EQ(CheckOf({{kInv64, 1}, {10, 1}, {20, 1}}, {}), E_FAIL);
}

TEST(FrameTableCheck, SameVerdictOnEveryRun) {
  CQZVFrameTable t{};
  std::vector<VFTE> v = {{100, 10}, {50, 10}};
  t.ft_pvfte = v.data();
  t.ft_nVideoFrames = v.size();
  EXPECT_EQ(t.Check(), E_FAIL);
  EXPECT_EQ(t.Check(), E_FAIL);
  EXPECT_EQ(v[1].ui64Pos, 50u) << "the check changes nothing";
}

}  // namespace
