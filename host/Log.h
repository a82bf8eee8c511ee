// The log calls every part of the system reports through. Lines are composed by the caller in
// the system's message format ("%s(%ld) Class::Method:  ERROR ...\n") and reach the host's logger
// once QZSetHost has bound it; before that they are lost. Results: 0 written or filtered out,
// -1 on failure; callers ignore them.
#pragma once

#include "QzOSAL/QzFormat.h"
#include "platform/qzwin.h"

// LOGGER_FLAG bits.
inline constexpr ULONG LOGGER_FLAG_TRACE = 0x01;
inline constexpr ULONG LOGGER_FLAG_0x02 = 0x02;
inline constexpr ULONG LOGGER_FLAG_SITE = 0x10;
inline constexpr ULONG LOGGER_FLAG_ALWAYS = 0x20;

// Formatted path through the process-wide logger. A null args means "no argument list": the
// format is then written as text.
int LogV(LONG level, ULONG flags, const WCHAR* format, const QzOSAL::QzFormatArgs* args) noexcept;
// LogV at the level of the "Trace logging" category.
int LogTraceV(const WCHAR* format, const QzOSAL::QzFormatArgs* args) noexcept;
// Unformatted path.
int LogText(LONG level, ULONG flags, const WCHAR* text) noexcept;

template <class... A>
int LogTrace(const WCHAR* format, const A&... a) noexcept {
  auto list = QzOSAL::QzMakeFormatArgs(a...);
  QzOSAL::QzFormatArgs args(list.data(), list.size());
  return LogTraceV(format, &args);
}

template <class... A>
int LogLevel(LONG level, const WCHAR* format, const A&... a) noexcept {
  auto list = QzOSAL::QzMakeFormatArgs(a...);
  QzOSAL::QzFormatArgs args(list.data(), list.size());
  return LogV(level, 0, format, &args);
}

template <class... A>
int LogLevelFlags(LONG level, ULONG flags, const WCHAR* format, const A&... a) noexcept {
  auto list = QzOSAL::QzMakeFormatArgs(a...);
  QzOSAL::QzFormatArgs args(list.data(), list.size());
  return LogV(level, flags, format, &args);
}

// A call site: source file (as the build gives it), line and level of one composed line.
class CLogSite {
 public:
  CLogSite(const char* file, LONG line, LONG level) noexcept : m_file(file), m_line(line), m_level(level) {}

  template <class... A>
  void WriteLastError(const WCHAR* format, const A&... a) const noexcept {
    auto list = QzOSAL::QzMakeFormatArgs(a...);
    WriteLastErrorV(format, QzOSAL::QzFormatArgs(list.data(), list.size()));
  }
  template <class... A>
  void WriteHResult(HRESULT hr, const WCHAR* format, const A&... a) const noexcept {
    auto list = QzOSAL::QzMakeFormatArgs(a...);
    WriteHResultV(hr, format, QzOSAL::QzFormatArgs(list.data(), list.size()));
  }
  template <class... A>
  void Write(const WCHAR* format, const A&... a) const noexcept {
    auto list = QzOSAL::QzMakeFormatArgs(a...);
    WriteV(format, QzOSAL::QzFormatArgs(list.data(), list.size()));
  }

  void WriteLastErrorV(const WCHAR* format, QzOSAL::QzFormatArgs args) const noexcept;
  void WriteHResultV(HRESULT hr, const WCHAR* format, QzOSAL::QzFormatArgs args) const noexcept;
  void WriteV(const WCHAR* format, QzOSAL::QzFormatArgs args) const noexcept;

  const char* File() const noexcept { return m_file; }
  LONG Line() const noexcept { return m_line; }
  LONG Level() const noexcept { return m_level; }

 private:
  const char* m_file;
  LONG m_line;
  LONG m_level;
};

// A call-site record for the current line.
#define QZ_LOG_SITE(level) CLogSite(__FILE__, __LINE__, (level))
