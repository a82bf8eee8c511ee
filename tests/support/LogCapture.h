// Observing log lines in tests.
//
//   qzvtest::LogCapture capture;          // lowers the logger threshold to 1 for this scope
//   ... code that logs ...
//   EXPECT_TRUE(capture.Contains(TEXT("CQZVFrameTable::Check:  ERROR")));
//   for (const auto& line : capture.Lines()) ...   // text and host flags, in order
//
// The first LogCapture of a test process binds the process-wide logger bridge to a fake host
// logger (qzvtest::LogCapture::Logger()) and keeps it bound; every capture then lowers the
// process-wide logger's threshold and the fake host's threshold to the level given, collects
// the lines that reach the host during its life and restores both thresholds at its end.
// Only lines written in this process through the statically linked core are seen, not lines
// of a module loaded with LoadLibraryExW (that module has its own bridge: bind a
// FakeHostLogger to it through QZSetHost).
//
// Tests that call QZSetHost of the linked core themselves bind the bridge to their host; call
// LogCapture::Bind() first in such a test program if it should still capture lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "FakeHostLogger.h"

namespace qzvtest {

class LogCapture {
 public:
  // level: the threshold of the logger and of the fake host for this scope (1: every line).
  explicit LogCapture(LONG level = 1) : LogCapture(level, level) {}
  // Separate thresholds for the process-wide logger and for the fake host.
  LogCapture(LONG loggerLevel, LONG hostThreshold);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that reached the host since this capture began (text and translated host flags).
  std::vector<FakeHostLogger::Line> Lines() const;
  std::vector<WideText> Texts() const;
  // True when some captured line contains the text.
  bool Contains(WideView part) const;
  // Every captured line in UTF-8, one after the other (for failure messages).
  std::string Dump() const;
  // Forgets the lines captured so far.
  void Clear();

  // The process-wide fake host logger; binds the bridge to it on first use. False (with a test
  // failure) when the bridge was already bound to another host.
  static bool Bind();
  static FakeHostLogger& Logger();

 private:
  size_t m_from;
  LONG m_oldLoggerLevel;
  LONG m_oldHostThreshold;
};

}  // namespace qzvtest
