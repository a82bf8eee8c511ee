/*
 * Tests read what reached the fake host through one logger shared by the whole process. A capture
 * holds no lines itself: its constructor binds, saves and sets both thresholds and then notes the
 * logger's call count, and the queries fetch everything from that count on. The destructor
 * restores the saved thresholds, so nested captures have to end in reverse order.
 */
#include "LogCapture.h"

#include <gtest/gtest.h>

#include "host/HostLogger.h"
#include "host/Logger.h"
#include "qzv/guids.h"

namespace qzvtest {

FakeHostLogger& LogCapture::Logger() {
  // Never destroyed: the bridge keeps its reference to the end of the process.
  static FakeHostLogger* logger = new FakeHostLogger;
  return *logger;
}

// The static result makes the bind happen once per process; after a failure, each later call adds
// a test failure again and returns false.
bool LogCapture::Bind() {
  // Bound as a host at the logger's own threshold of 5, so that binding leaves it as it is.
  static const HRESULT bound = [] {
    const LONG threshold = Logger().Threshold();
    Logger().SetThreshold(5);
    const HRESULT hr = HostLogger_Bind(&Logger(), CLSID_QZVReader, TEXT("QZV Reader DLL"), TEXT("QZV Reader"));
    Logger().SetThreshold(threshold);
    return hr;
  }();
  if (FAILED(bound)) {
    ADD_FAILURE() << "LogCapture could not bind the host logger bridge (0x" << std::hex << static_cast<ULONG>(bound)
                  << "): something else bound it first in this process";
    return false;
  }
  return true;
}

LogCapture::LogCapture(LONG loggerLevel, LONG hostThreshold) {
  Bind();
  CLogger* logger = QzGetLogger();
  m_oldLoggerLevel = logger ? logger->GetLevel() : 0;
  m_oldHostThreshold = Logger().Threshold();
  if (logger) logger->SetLevel(loggerLevel);
  Logger().SetThreshold(hostThreshold);
  // Taken last, so anything logged while binding or changing thresholds falls before the mark.
  m_from = Logger().CallCount();
}

LogCapture::~LogCapture() {
  if (CLogger* logger = QzGetLogger()) logger->SetLevel(m_oldLoggerLevel);
  Logger().SetThreshold(m_oldHostThreshold);
}

std::vector<FakeHostLogger::Line> LogCapture::Lines() const { return Logger().Lines(m_from); }

std::vector<WideText> LogCapture::Texts() const {
  std::vector<WideText> texts;
  for (auto& line : Lines()) texts.push_back(line.text);
  return texts;
}

bool LogCapture::Contains(WideView part) const {
  for (const auto& line : Lines()) {
    if (line.text.find(part) != WideText::npos) return true;
  }
  return false;
}

std::string LogCapture::Dump() const {
  std::string out;
  // A line break is added just where the text lacks one, so no blank lines appear.
  for (const auto& line : Lines()) out += Utf8(line.text) + (line.text.ends_with(TEXT('\n')) ? "" : "\n");
  return out;
}

void LogCapture::Clear() { m_from = Logger().CallCount(); }

}  // namespace qzvtest
