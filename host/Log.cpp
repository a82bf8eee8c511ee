/*
 * Passes log lines to the process-wide logger, either formatted there or already composed here.
 * The call-site methods build a whole line from file, line number, message and, for errors, the
 * code with the system's text for it, then send it through LogText. Exceptions while composing are
 * swallowed, so a line that runs out of memory is lost and the caller carries on.
 */
#include "host/Log.h"

#include "host/Logger.h"

using QzOSAL::QzFormat;
using QzOSAL::QzFormatAppend;
using QzOSAL::QzFormatArgs;
using QzOSAL::QzWideText;

namespace {

constexpr LONG kSystemErrorLevel = 5;
// The system allocates the text, so FormatMessageW is given the address of a pointer and the
// buffer goes back through LocalFree. Inserts are ignored because no arguments exist for
// placeholders such as %1.
constexpr DWORD kSystemTextFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// The system's text for a code, or false when it has none.
bool SystemMessage(DWORD code, QzWideText& text) {
  WCHAR* buffer = nullptr;
  const DWORD n =
      FormatMessageW(kSystemTextFlags, nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    if (buffer) LocalFree(buffer);
    return false;
  }
  // Frees the buffer even when the assignment below throws.
  struct Freer {
    WCHAR* p;
    ~Freer() { LocalFree(p); }
  } freer{buffer};
  text.assign(buffer, n);
  return true;
}

// Formats the caller's message and takes off one trailing line feed, reporting whether it did.
bool FormatMessageBody(QzWideText& message, const WCHAR* format, QzFormatArgs args) {
  if (format) QzFormatAppend(message, format, args);
  // The line feed is taken off so that the error details can follow the message on the same line;
  // the callers put it back at the very end.
  if (!message.empty() && message.back() == TEXT('\n')) {
    message.pop_back();
    return true;
  }
  return false;
}

}  // namespace

int LogV(LONG level, ULONG flags, const WCHAR* format, const QzFormatArgs* args) noexcept {
  CLogger* logger = QzGetLogger();
  return logger ? logger->WriteV(level, flags, format, args) : -1;
}

int LogTraceV(const WCHAR* format, const QzFormatArgs* args) noexcept {
  return LogV(QzTraceLoggingCategory().GetLevel(), 0, format, args);
}

// The text is not formatted again, so percent signs in a composed line stay as they are. This path
// also skips the logger's own threshold; the host's threshold still applies.
int LogText(LONG level, ULONG flags, const WCHAR* text) noexcept {
  CLogger* logger = QzGetLogger();
  return logger ? logger->WriteText(level, flags, text) : -1;
}

void CLogSite::WriteLastErrorV(const WCHAR* format, QzFormatArgs args) const noexcept {
  // The code as the caller left it, before anything here can touch it.
  const DWORD code = GetLastError();
  try {
    QzWideText message;
    const bool lineFeed = FormatMessageBody(message, format, args);
    QzWideText line;
    QzWideText system;
    if (SystemMessage(code, system)) {
      // Only the part before the first carriage return is kept, so a system text of several lines
      // does not split the log line.
      const size_t cr = system.find(TEXT('\r'));
      if (cr != QzWideText::npos) system.resize(cr);
      line = QzFormat(TEXT("%hs(%ld) %s (LastError = %d(0x%08lX) - %s)"), m_file, m_line, message.c_str(), code, code,
                      system.c_str());
    } else {
      line = QzFormat(TEXT("%hs(%ld) %s (LastError = %d(0x%08lX))"), m_file, m_line, message.c_str(), code, code);
    }
    if (lineFeed) line.push_back(TEXT('\n'));
    LogText(kSystemErrorLevel, LOGGER_FLAG_SITE, line.c_str());
  } catch (...) {
  }
}

void CLogSite::WriteHResultV(HRESULT hr, const WCHAR* format, QzFormatArgs args) const noexcept {
  try {
    QzWideText message;
    const bool lineFeed = FormatMessageBody(message, format, args);
    const DWORD code = static_cast<DWORD>(hr);
    QzWideText text;
    if (SystemMessage(code, text)) {
      // The size check leaves at least one character after the line feed is removed, so that
      // back() can be called again.
      if (text.size() > 1 && text.back() == TEXT('\n')) {
        text.pop_back();
        if (text.back() == TEXT('\r')) text.pop_back();
      }
    } else if (code >= 0x80040201u && code <= 0x8004FFFFu) {
      // Counts from 0x80040200: 0x80040201 gives #1 and 0x8004020A gives #10.
      text = QzFormat(TEXT("IDispatch error #%d"), static_cast<LONG>(code - 0x80040200u));
    } else {
      text = QzFormat(TEXT("Unknown error 0x%0lX"), code);
    }
    QzWideText line = QzFormat(TEXT("%hs(%ld) %s (HRESULT = 0x%08lX - %s)"), m_file, m_line, message.c_str(), code,
                               text.c_str());
    if (lineFeed) line.push_back(TEXT('\n'));
    LogText(kSystemErrorLevel, LOGGER_FLAG_SITE, line.c_str());
  } catch (...) {
  }
}

void CLogSite::WriteV(const WCHAR* format, QzFormatArgs args) const noexcept {
  try {
    QzWideText message;
    if (format) QzFormatAppend(message, format, args);
    const QzWideText line = QzFormat(TEXT("%hs(%ld) %s"), m_file, m_line, message.c_str());
    LogText(m_level, LOGGER_FLAG_SITE, line.c_str());
  } catch (...) {
  }
}
