// The log calls through the process-wide logger and bridge, bound to LogCapture's fake host.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/Log.h"
#include "host/Logger.h"
#include "support/LogCapture.h"

namespace {

using qzvtest::LogCapture;

// Follows log calls from formatting to the host. The process-wide logger compares the level with
// its own threshold and formats the line, then the bridge applies the host's threshold and passes
// the line on to LogCapture's fake host. A LogCapture sets both thresholds, the logger's first and
// the host's second, and collects the lines that arrive. LogText and the CLogSite calls get past
// the logger's threshold, so for them the host's decides.
constexpr LONG kLoggerThreshold = 5;  // the process-wide logger's threshold outside a capture

TEST(LogCalls, TraceAndLevelThreeLinesNeverReachTheHostAtTheLoggerThreshold) {
  // The host threshold makes no difference here, because lines below level 5 already stop at the
  // logger. The calls still return 0, so a dropped line is no error.
  for (LONG hostThreshold : {0, 1, 3, 5}) {
    SCOPED_TRACE("host threshold " + std::to_string(hostThreshold));
    LogCapture capture(kLoggerThreshold, hostThreshold);
    EXPECT_EQ(LogTrace(TEXT("%s(%ld) X::Y:  INFO trace\n"), TEXT("reader/qzvreader"), 10), 0);
    EXPECT_EQ(LogLevel(3, TEXT("%s(%ld) X::Y:  WARNING second copy\n"), TEXT("QZVShared/vid_jpeg"), 11), 0);
    EXPECT_EQ(LogLevelFlags(4, 0x10, TEXT("level %d\n"), 4), 0);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
  }
  CLogger* logger = QzGetLogger();
  ASSERT_NE(logger, nullptr);
  // Read after the last capture has ended, so this is the threshold in force outside a capture.
  EXPECT_EQ(logger->GetLevel(), kLoggerThreshold);
}

TEST(LogCalls, FormattedLinesOfLevelFiveOrAlwaysGoOn) {
  LogCapture capture(kLoggerThreshold, 1);
  EXPECT_EQ(LogLevel(5, TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR unable to build frame table.\n"),
                     TEXT("QZVShared/vid_jpeg"), 1234),
            0);
  // The flag carries a level 1 line past the logger's threshold 5. %I64d reads a 64-bit argument,
  // so the cast is needed: a plain int would have the wrong size in the variable argument list.
  EXPECT_EQ(LogLevelFlags(1, LOGGER_FLAG_ALWAYS, TEXT("always %I64d\n"), static_cast<LONGLONG>(-5)), 0);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << capture.Dump();
  EXPECT_EQ(lines[0].text, TEXT("QZVShared/vid_jpeg(1234) CQZVFrameTable::Build:  ERROR unable to build frame table.\n"));
  EXPECT_EQ(lines[0].flags, 0u);
  EXPECT_EQ(lines[1].text, TEXT("always -5\n"));
  EXPECT_EQ(lines[1].flags, 0x02u);
}

TEST(LogCalls, LogTextHasNoLoggerLevelCheck) {
  // Level 3 is written at host thresholds 1 to 3 although the logger's own is 5. Level 6 gets host
  // flag 0x02 without any flag from the caller. Flag 0x04 also draws the bridge's warning, but
  // that is a trace line and stops at the logger, so one line arrives.
  struct Case {
    LONG level;
    ULONG flags;
    LONG hostThreshold;
    bool written;
    ULONG hostFlags;
  } cases[] = {
      {3, 0, 0, false, 0}, {3, 0, 1, true, 0},    {3, 0, 2, true, 0},       {3, 0, 3, true, 0},
      {3, 0, 4, false, 0}, {6, 0, 0, true, 0x02}, {6, 0, 10, true, 0x02},   {5, 0x33, 1, true, 0x0F},
      {5, 0x04, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " flags 0x" << std::hex << c.flags << " host threshold "
                                    << std::dec << c.hostThreshold);
    LogCapture capture(kLoggerThreshold, c.hostThreshold);
    EXPECT_EQ(LogText(c.level, c.flags, TEXT("text line\n")), 0);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << capture.Dump();
    if (c.written) {
      EXPECT_EQ(lines[0].text, TEXT("text line\n"));
      EXPECT_EQ(lines[0].flags, c.hostFlags);
    }
  }
  EXPECT_EQ(LogText(5, 0, nullptr), -1);
}

TEST(LogCalls, LongFormattedLineIsCutTo4095Characters) {
  LogCapture capture(kLoggerThreshold, 1);
  // 905 characters more than fit; the cut is silent and the call still returns 0.
  const qzvtest::WideText body(5000, TEXT('q'));
  ASSERT_EQ(LogLevel(5, TEXT("%s"), body.c_str()), 0);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, body.substr(0, 4095));
  // The buffer is reused: a short line after the long one carries nothing of it.
  ASSERT_EQ(LogLevel(5, TEXT("short %d"), 1), 0);
  EXPECT_EQ(capture.Lines().back().text, TEXT("short 1"));
}

TEST(LogCalls, MissingArgumentListWritesTheFormatAsText) {
  LogCapture capture(kLoggerThreshold, 1);
  // Without arguments the format is not expanded: the doubled percent sign stays doubled and %s
  // stays as it is. Expanding it would read an argument that does not exist.
  EXPECT_EQ(LogV(5, 0, TEXT("100%% %s raw\n"), nullptr), 0);
  EXPECT_EQ(LogV(5, 0, nullptr, nullptr), -1) << "no format: nothing to write";
  ASSERT_EQ(capture.Texts(), std::vector<qzvtest::WideText>{TEXT("100%% %s raw\n")});
}

TEST(LogCalls, LineLoggedWhileAnotherIsBeingWrittenLeavesItIntact) {
  // With every threshold at 1, the bridge's unsupported-flag warning is formatted while the
  // formatted line that drew it is on its way to the host.
  LogCapture capture(1, 1);
  const qzvtest::WideText body(3000, TEXT('z'));
  // The long body makes damage visible: a warning formatted over this text would replace its first
  // characters.
  ASSERT_EQ(LogLevelFlags(5, 0x04, TEXT("%s|%d"), body.c_str(), 77), 0);
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 2u) << capture.Dump();
  // The warning arrives first because the bridge sends it before the line that caused it.
  EXPECT_EQ(texts[0], TEXT("QZDLLShared/HostLogger(114) HostLogger_Write WARNING: unsupported LOGGER_FLAG\n"));
  EXPECT_EQ(texts[1], body + TEXT("|77"));
}

TEST(LogCalls, LinesFromManyThreadsArriveWhole) {
  // The formatting buffer is shared; the logger's lock must keep every line in one piece.
  LogCapture capture(kLoggerThreshold, 1);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length (100, 137, 174 and 211 characters), so a mix of
      // two lines cannot pass for a whole one.
      const qzvtest::WideText pad(100 + 37 * t, static_cast<WCHAR>(TEXT('a') + t));
      for (int i = 0; i < kLines; ++i) LogLevel(5, TEXT("%d:%d:%s"), t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
  // Holds the next line number expected from each thread. Lines of different threads may alternate
  // freely; only the order within one thread is checked.
  std::vector<int> next(kThreads, 0);
  for (const auto& text : texts) {
    // One digit is enough to name the thread as long as kThreads is at most 10.
    const int t = text[0] - TEXT('0');
    ASSERT_TRUE(t >= 0 && t < kThreads) << qzvtest::Utf8(text);
    const qzvtest::WideText pad(100 + 37 * t, static_cast<WCHAR>(TEXT('a') + t));
    const std::string expected = std::to_string(t) + ":" + std::to_string(next[t]++) + ":" + qzvtest::Utf8(pad);
    ASSERT_EQ(qzvtest::Utf8(text), expected) << "lines of one thread arrive whole and in order";
  }
}

// The system's one-line text for a code without its line end (the platform layer's own texts are
// checked in the error text tests), empty when it has none.
qzvtest::WideText SystemText(DWORD code) {
  WCHAR* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // If the code has no text, buffer is still null and n is 0, which gives an empty string.
  qzvtest::WideText text(buffer ? buffer : TEXT(""), n);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == TEXT('\n') || text.back() == TEXT('\r'))) text.pop_back();
  return text;
}

TEST(LogSite, WriteLastErrorAddsTheCodeAndTheSystemTextBeforeTheLineFeed) {
  // Host threshold 5 would stop a line of level 4, so the arrival of this one proves the level
  // used.
  LogCapture capture(kLoggerThreshold, 5);  // level 5 whatever the record's level
  // Set after the capture is in place and right before the call that reads it, so that no other
  // call can replace the code.
  SetLastError(ERROR_FILE_NOT_FOUND);
  CLogSite("reader/qzvreader.cpp", 321, 4)
      .WriteLastError(TEXT("%s(%ld) CJpegVideoStream::Init:  ERROR cannot open %s\n"), TEXT("reader/qzvreader"), 320,
                      TEXT("a.qzv"));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u) << capture.Dump();
  const qzvtest::WideText systemText = SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(systemText.empty());
  EXPECT_EQ(lines[0].text,
            TEXT("reader/qzvreader.cpp(321) reader/qzvreader(320) CJpegVideoStream::Init:  ERROR cannot open a.qzv ")
            TEXT("(LastError = 2(0x00000002) - ") + systemText + TEXT(")\n"));
  EXPECT_EQ(lines[0].flags, 0x08u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "logging leaves the last error alone";
}

TEST(LogSite, WriteLastErrorWithoutSystemTextUsesTheShortForm) {
  LogCapture capture(kLoggerThreshold, 1);
  SetLastError(0xE0001234u);
  // QZ_LOG_SITE fills in the position itself, so the test compares only the part after it.
  QZ_LOG_SITE(5).WriteLastError(TEXT("no line feed"));
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The code appears as a signed decimal and in hex: 0xE0001234 is 3758101044, and minus 2^32 that
  // is -536866252. With no system text the dash and the text are left out, and no line feed is
  // added to a format that has none.
  EXPECT_TRUE(texts[0].ends_with(TEXT(") no line feed (LastError = -536866252(0xE0001234))"))) << qzvtest::Utf8(texts[0]);
}

TEST(LogSite, WriteHResultTextsAndFallbacks) {
  // The number in the IDispatch text is the distance from 0x80040200: 0x80040205 gives 5 and
  // 0x8004FFFF gives 0xFDFF = 65023. Distance 0 does not count as part of the range and gets the
  // unknown form.
  struct Case {
    HRESULT hr;
    const WCHAR* text;
    const char* why;
  } cases[] = {
      {QZ_HR(0x80040205u), TEXT("IDispatch error #5"), "interface range without system text"},
      {QZ_HR(0x80040201u), TEXT("IDispatch error #1"), "first code of the range"},
      {QZ_HR(0x8004FFFFu), TEXT("IDispatch error #65023"), "last code of the range"},
      {QZ_HR(0x80040200u), TEXT("Unknown error 0x80040200"), "just below the range"},
      {QZ_HR(0x80050000u), TEXT("Unknown error 0x80050000"), "just above the range"},
      // null: the system's text for the code
      {QZ_HR(0x00000005u), nullptr, "a Windows code has its text"},
      {E_FAIL, nullptr, "system text without its line end"},
      {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), nullptr, "wrapped Windows code"},
  };
  LogCapture capture(kLoggerThreshold, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // One capture serves all cases, so it is emptied to make index 0 the line of the current case.
    capture.Clear();
    CLogSite("QZJPEGDLL/QZJPEG/QZJPEG", 77, 1).WriteHResult(c.hr, TEXT("%s CreateInstance failed\n"), TEXT("codec"));
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    char hex[16];
    // Eight upper-case digits with leading zeros, so code 5 is expected as 00000005.
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(c.hr));
    qzvtest::WideText expected = TEXT("QZJPEGDLL/QZJPEG/QZJPEG(77) codec CreateInstance failed (HRESULT = 0x");
    for (const char* p = hex; *p; ++p) expected += static_cast<WCHAR>(*p);
    expected += TEXT(" - ");
    // Taken from the system at run time, which keeps the test independent of the wording.
    const qzvtest::WideText systemText = c.text ? qzvtest::WideText() : SystemText(static_cast<DWORD>(c.hr));
    if (!c.text) {
      // An empty text here would let a line with nothing after the dash pass.
      ASSERT_FALSE(systemText.empty());
    }
    expected += c.text ? qzvtest::WideText(c.text) : systemText;
    expected += TEXT(")\n");
    EXPECT_EQ(lines[0].text, expected) << qzvtest::Utf8(lines[0].text);
    EXPECT_EQ(lines[0].flags, 0x08u);
  }
}

TEST(LogSite, WriteUsesTheRecordLevelAndKeepsTheMessage) {
  {
    LogCapture capture(kLoggerThreshold, 4);
    // Level 4 is below the logger's threshold 5 and still arrives, so the host's threshold alone
    // decides: 4 lets the line through, and 5 in the next block stops it.
    CLogSite("reader/qzvreader.cpp", 9, 4).Write(TEXT("%s(%ld) W:  WARNING %d\n"), TEXT("reader/qzvreader"), 8, 3);
    ASSERT_EQ(capture.Texts(), std::vector<qzvtest::WideText>{TEXT("reader/qzvreader.cpp(9) reader/qzvreader(8) W:  WARNING 3\n")});
    EXPECT_EQ(capture.Lines()[0].flags, 0x08u);
  }
  {
    LogCapture capture(kLoggerThreshold, 5);
    CLogSite("reader/qzvreader.cpp", 9, 4).Write(TEXT("below the host threshold"));
    EXPECT_TRUE(capture.Lines().empty());
  }
}

}  // namespace
