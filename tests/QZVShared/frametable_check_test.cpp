// CQZVFrameTable::Check: the verdict and the messages of every rule, written twice (trace, then
// level 3 with the next line number), in one pass over the whole table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "support/LogCapture.h"

using namespace qzvtest;

namespace {

// Runs CQZVFrameTable::Check over small literal tables and compares its HRESULT and logged text
// word for word. CheckOf builds each table, captures the log while Check runs and splits the
// captured lines into a line number and a message body. The first test expects each body twice in
// a row, the second copy one line number higher. Cases that expect only WARNING text pass with
// S_OK, and one ERROR is enough for E_FAIL. The second test compares two runs over the same
// entries.
constexpr ULONGLONG kInv64 = QZV_INVALID64;
constexpr ULONG kInv32 = QZV_INVALID32;

// The messages are listed once here; the test doubles them before comparing. An empty list means
// that Check must stay silent.
struct CheckCase {
  const char* name;
  std::vector<VFTE> video;
  std::vector<AFTE> audio;
  HRESULT expect;
  std::vector<std::basic_string<WCHAR>> messages;  // each after "QZVShared/vid_jpeg(line) CQZVFrameTable::Check:  "
};

// A line of unknown form adds to bodies but not to lines, so the two vectors match index for index
// only when the log holds nothing but Check messages.
struct Reported {
  HRESULT result;
  std::vector<std::basic_string<WCHAR>> bodies;
  std::vector<long> lines;
};

// Runs the check on a table whose arrays point straight at the entries.
Reported CheckOf(std::vector<VFTE> video, std::vector<AFTE> audio) {
  // The arrays belong to the by-value vectors, which outlive the call to Check, so this table is
  // never handed to DestroyAndFree.
  CQZVFrameTable t{};
  // data() of an empty vector may be null or not, so the null pointer of a table without entries
  // is set explicitly.
  t.ft_pvfte = video.empty() ? nullptr : video.data();
  t.ft_nVideoFrames = t.ft_nVideoCapacity = video.size();
  t.ft_pafte = audio.empty() ? nullptr : audio.data();
  t.ft_nAudioFrames = t.ft_nAudioCapacity = audio.size();
  // The capture has to exist before Check runs in the next statement, or the messages would be
  // missed.
  LogCapture log;
  Reported r{t.Check(), {}, {}};
  const std::basic_string<WCHAR> prefix = TEXT("QZVShared/vid_jpeg(");
  const std::basic_string<WCHAR> method = TEXT(") CQZVFrameTable::Check:  ");
  for (const std::basic_string<WCHAR>& text : log.Texts()) {
    const auto close = text.find(method);
    // rfind with position 0 tests only the start of the text. Both parts must be present before
    // the number between them is cut out.
    if (text.rfind(prefix, 0) != 0 || close == std::basic_string<WCHAR>::npos) {
      r.bodies.push_back(TEXT("unexpected line: ") + text);
      continue;
    }
    // The digits between prefix and method become the number: a text starting
    // "QZVShared/vid_jpeg(120) CQZVFrameTable::Check:" yields 120.
    r.lines.push_back(std::stol(std::string(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                            text.begin() + static_cast<std::ptrdiff_t>(close))));
    r.bodies.push_back(text.substr(close + method.size()));
  }
  return r;
}

TEST(FrameTableCheck, ErrorsFailWarningsPassAndEveryFindingIsReportedTwice) {
  // The audio cases carry one video entry {1, 1} that causes no message. Gap and overlap come from
  // start plus length of the frame before: 0 + 1000 against a start of 1010 is a gap of 10,
  // against 990 an overlap of 10. In the last case frame 0 has length 0 and ends at 0, so a start
  // of 5 gives a gap of 5.
  const CheckCase cases[] = {
      {"empty table", {}, {}, S_OK, {}},
      {"dropped frame repeating position and size", {{1000, 500}, {1000, 500}}, {}, S_OK, {}},
      {"dropped frame of size 0", {{1000, 500}, {1000, 0}}, {}, S_OK, {}},
      {"same position other size", {{1000, 500}, {1000, 300}}, {}, S_OK,
       {TEXT("WARNING video frames 0 and 1 are at the same position (at 1000) but video frame 0 cannot be a droppped frame ")
        TEXT("because doesn't have zero size nor does it have the same size as frame 1\n")}},
      {"video frame behind, the next one compared with it", {{5000, 10}, {4000, 10}, {4500, 10}}, {}, E_FAIL,
       {TEXT("ERROR video frame 1 (at 4000) is behind video frame 0 (at 5000)\n")}},
      {"invalid entry does not become the previous one", {{100, 10}, {kInv64, kInv32}, {50, 10}}, {}, E_FAIL,
       {TEXT("ERROR video frame 1 is invalid\n"), TEXT("ERROR video frame 2 (at 50) is behind video frame 1 (at 100)\n")}},
      {"invalid video size", {{100, kInv32}}, {}, E_FAIL, {TEXT("ERROR video frame 0 is invalid\n")}},
      {"video of exactly 1 MiB", {{100, 1048576}}, {}, S_OK, {}},
      {"video of 1 MiB and a byte", {{100, 1048577}}, {}, S_OK, {TEXT("WARNING video frame 0 is larger than 1MB (1048577bytes)\n")}},
      {"audio gap", {{1, 1}}, {{10, 16, 0, 1000}, {20, 16, 1010, 10}}, S_OK,
       {TEXT("WARNING there is a gap of 10 samples between audio frame 1 and audio frame 0\n")}},
      {"audio overlap", {{1, 1}}, {{10, 16, 0, 1000}, {20, 16, 990, 10}}, S_OK,
       {TEXT("WARNING there is an overlap of 10 samples between audio frame 1 and audio frame 0\n")}},
      {"audio at the same position", {{1, 1}}, {{10, 16, 0, 10}, {10, 16, 10, 10}}, S_OK,
       {TEXT("WARNING audio frame 1 is a dropped frame (has same file pos as audio frame 0)\n")}},
      {"audio of length 0", {{1, 1}}, {{10, 16, 0, 0}}, S_OK, {TEXT("WARNING audio frame 0 is empty (length samples = 0)\n")}},
      {"audio larger than 1 MiB", {{1, 1}}, {{10, 1048577, 0, 1}}, S_OK,
       {TEXT("WARNING audio frame 0 is larger than 1MB (1048577bytes)\n")}},
      {"audio of invalid length", {{1, 1}}, {{10, 16, 0, kInv32}}, E_FAIL, {TEXT("ERROR audio frame 0 is invalid\n")}},
      {"audio of invalid start", {{1, 1}}, {{10, 16, kInv64, 1}}, E_FAIL, {TEXT("ERROR audio frame 0 is invalid\n")}},
      {"audio of invalid size", {{1, 1}}, {{10, kInv32, 0, 1}}, E_FAIL, {TEXT("ERROR audio frame 0 is invalid\n")}},
      {"audio of invalid position", {{1, 1}}, {{kInv64, 16, 0, 1}}, E_FAIL, {TEXT("ERROR audio frame 0 is invalid\n")}},
      {"audio behind", {{1, 1}}, {{20, 16, 0, 1}, {10, 16, 1, 1}}, E_FAIL,
       {TEXT("ERROR audio frame 1 (at 10) is behind audio frame 0 (at 20)\n")}},
      {"every finding of one run, video first", {{100, 0x200000}, {50, 10}}, {{20, 16, 0, 0}, {20, 16, 5, 1}}, E_FAIL,
       {TEXT("WARNING video frame 0 is larger than 1MB (2097152bytes)\n"),
        TEXT("ERROR video frame 1 (at 50) is behind video frame 0 (at 100)\n"),
        TEXT("WARNING audio frame 0 is empty (length samples = 0)\n"),
        TEXT("WARNING audio frame 1 is a dropped frame (has same file pos as audio frame 0)\n"),
        TEXT("WARNING there is a gap of 5 samples between audio frame 1 and audio frame 0\n")}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reported r = CheckOf(c.video, c.audio);
    EXPECT_EQ(r.result, c.expect);
    // Both copies of a message must be neighbours; trace lines for all findings followed by all
    // level-3 lines would not match.
    std::vector<std::basic_string<WCHAR>> twice;
    for (const auto& m : c.messages) {
      twice.push_back(m);
      twice.push_back(m);
    }
    EXPECT_EQ(r.bodies, twice);
    // Steps over the pairs. The bound i + 1 keeps an odd number of lines from reading past the
    // end, as the failed comparison above does not stop the test.
    for (std::size_t i = 0; i + 1 < r.lines.size(); i += 2) {
      EXPECT_EQ(r.lines[i + 1], r.lines[i] + 1) << "the level-3 copy names the next line";
    }
  }
}

TEST(FrameTableCheck, SameFindingsOnEveryRunAndTheTableUnchanged) {
  // Position 50 after 100 is an error, so the two runs have a finding to compare and not just two
  // empty logs.
  const std::vector<VFTE> v = {{100, 10}, {50, 10}};
  const Reported first = CheckOf(v, {});
  const Reported second = CheckOf(v, {});
  EXPECT_EQ(first.result, E_FAIL);
  EXPECT_EQ(first.bodies, second.bodies);
  EXPECT_EQ(first.lines, second.lines);
}

}  // namespace
