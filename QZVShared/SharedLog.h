// Reporting helpers of the container layer (frame table, check, rebuild, file info). Every line
// names the source path "QZVShared/vid_jpeg" and the line of the reporting statement.
#pragma once

#include "host/Log.h"

inline constexpr const WCHAR* QZV_SHARED_SOURCE = TEXT("QZVShared/vid_jpeg");

// One line through LogTrace, with the source path and the line of the call.
#define QZV_TRACE(fmt, ...) LogTrace((fmt), QZV_SHARED_SOURCE, static_cast<LONG>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)

// The frame table's doubled report: the line through LogTrace, then the same format and
// arguments through LogLevel(3, ...) with the next source line number.
#define QZV_TRACE_AND_LEVEL3(fmt, ...)                                                              \
  do {                                                                                              \
    LogTrace((fmt), QZV_SHARED_SOURCE, static_cast<LONG>(__LINE__) __VA_OPT__(, ) __VA_ARGS__);     \
    LogLevel(3, (fmt), QZV_SHARED_SOURCE, static_cast<LONG>(__LINE__ + 1) __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// A report the host also hears of: the line through LogTrace and through LogLevel(level, ...),
// both with the line of the call.
#define QZV_TRACE_AT_LEVEL(level, fmt, ...) QzvTraceAtLevel((level), static_cast<LONG>(__LINE__), (fmt) __VA_OPT__(, ) __VA_ARGS__)

// The same report for a line a caller passes on (a helper that reports for its caller's site).
template <typename... A>
inline void QzvTraceAtLevel(LONG level, LONG line, const WCHAR* fmt, const A&... a) noexcept {
  LogTrace(fmt, QZV_SHARED_SOURCE, line, a...);
  LogLevel(level, fmt, QZV_SHARED_SOURCE, line, a...);
}
