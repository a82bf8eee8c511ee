// The reader's log calls. Its lines name the source path reader/qzvreader and the line of the call
// that wrote them; these helpers fill both in, so that a call site gives only its format and
// arguments.
#pragma once

#include "host/Log.h"
#include "platform/qzwin.h"

inline const WCHAR* const kReaderSource = TEXT("reader/qzvreader");
// The same path for call-site records (CLogSite takes a narrow file name).
inline constexpr const char* kReaderSourceNarrow = "reader/qzvreader";

// A format in the reader's message format ("%s(%ld) Class::Method:  ...") with the line of the
// call it is written at.
struct ReaderLogFormat {
  // Implicit, so that a call passes the format text alone and the line is the caller's.
  // __builtin_LINE() in a default argument is the line of the call (every compiler the project
  // uses has it; std::source_location is missing from clang 14 with libstdc++).
  ReaderLogFormat(const WCHAR* text, int at = __builtin_LINE()) noexcept : format(text), line(static_cast<LONG>(at)) {}
  const WCHAR* format;
  LONG line;
};

// LogTrace with the source path and the caller's line as the first two arguments.
template <class... A>
int ReaderTrace(ReaderLogFormat f, const A&... a) noexcept {
  return LogTrace(f.format, kReaderSource, f.line, a...);
}

// The call-site record of the caller's line at a level.
inline CLogSite ReaderSite(LONG level, int at = __builtin_LINE()) noexcept {
  return CLogSite(kReaderSourceNarrow, static_cast<LONG>(at), level);
}
