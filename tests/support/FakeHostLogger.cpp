/*
 * Stands in for the host's logger: each registration, channel opening and command becomes one
 * HostLoggerCall, is answered from the scripted results and is appended to a list that Calls and
 * Lines copy out for the test. Calls answered with a failure are recorded too. The mutex covers
 * only that list. The reference count starts at 1 and merely counts, so reaching zero deletes
 * nothing.
 */
#include "FakeHostLogger.h"

namespace qzvtest {

namespace {
WideText CopyText(const WCHAR* text, size_t length) {
  // Keeps a null pointer with a nonzero length away from the string constructor, which may not be
  // given one.
  if (text == nullptr) return {};
  return WideText(text, length);
}
}  // namespace

FakeHostLogger::FakeHostLogger() = default;

HRESULT FakeHostLogger::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IHostLogger)) {
    // A scripted failure hides only IHostLogger; IUnknown is still answered. A scripted success
    // code other than S_OK is not passed on, the answer stays S_OK.
    if (FAILED(m_qiResult)) {
      *ppv = nullptr;
      return m_qiResult;
    }
  } else if (!IsEqualIID(riid, IID_IUnknown)) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<IHostLogger*>(this);
  AddRef();
  return S_OK;
}

ULONG FakeHostLogger::AddRef() { return static_cast<ULONG>(++m_refs); }
ULONG FakeHostLogger::Release() { return static_cast<ULONG>(--m_refs); }

HRESULT FakeHostLogger::RegisterClient(const WCHAR* clientName, ULONG length, GUID clientId) {
  HostLoggerCall c;
  c.kind = HostLoggerCall::Kind::RegisterClient;
  c.name = CopyText(clientName, length);
  c.length = length;
  c.clientId = clientId;
  Record(std::move(c));
  return m_registerResult;
}

HRESULT FakeHostLogger::OpenChannel(GUID clientId, const WCHAR* channelName, ULONG length, LONG kind,
                                    GUID* channelId) {
  HostLoggerCall c;
  c.kind = HostLoggerCall::Kind::OpenChannel;
  c.clientId = clientId;
  c.name = CopyText(channelName, length);
  c.length = length;
  c.channelKind = kind;
  c.channelId = kChannelId;
  // Handed out even when m_openResult is a failure.
  if (channelId) *channelId = kChannelId;
  Record(std::move(c));
  return m_openResult;
}

HRESULT FakeHostLogger::Command(GUID clientId, GUID channelId, LONG command, void* data, ULONG size, ULONG flags) {
  HostLoggerCall c;
  c.kind = HostLoggerCall::Kind::Command;
  c.clientId = clientId;
  c.channelId = channelId;
  c.command = command;
  c.size = size;
  c.flags = flags;
  c.dataNull = data == nullptr;
  HRESULT hr = E_NOTIMPL;
  switch (command) {
    case QZV_LOGGER_CMD_WRITE:
      c.text = CopyText(static_cast<const WCHAR*>(data), size);
      hr = m_writeResult;
      break;
    case QZV_LOGGER_CMD_GET_LEVEL:
      hr = m_getLevelResult;
      // With a wrong size or null data the scripted result is returned all the same, but nothing
      // is written and value stays 0.
      if (SUCCEEDED(hr) && data && size == sizeof(LONG)) {
        c.value = m_threshold;
        *static_cast<LONG*>(data) = c.value;
      }
      break;
    case QZV_LOGGER_CMD_SET_LEVEL:
      // The level is only recorded: m_threshold keeps its value, so a later level query does not
      // hand back what was passed here.
      if (data && size == sizeof(LONG)) c.value = *static_cast<const LONG*>(data);
      hr = m_setLevelResult;
      break;
    case QZV_LOGGER_CMD_GET_TEXT: {
      const auto* chars = static_cast<const WCHAR*>(data);
      c.bufferZeroed = chars != nullptr;
      // Looks at size characters, not bytes, and leaves the buffer as it was. A non-null buffer
      // with size 0 counts as zeroed.
      for (ULONG i = 0; chars && i < size; ++i) c.bufferZeroed = c.bufferZeroed && chars[i] == 0;
      hr = S_OK;
      break;
    }
    case QZV_LOGGER_CMD_GET_TEXT_LEN:
      hr = m_textLengthResult;
      if (SUCCEEDED(hr) && data && size == sizeof(LONG)) {
        c.value = m_textLength;
        *static_cast<LONG*>(data) = c.value;
      }
      break;
    default:
      break;
  }
  Record(std::move(c));
  return hr;
}

void FakeHostLogger::Record(HostLoggerCall call) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(std::move(call));
}

std::vector<HostLoggerCall> FakeHostLogger::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

size_t FakeHostLogger::CallCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls.size();
}

std::vector<FakeHostLogger::Line> FakeHostLogger::Lines(size_t from) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Line> lines;
  // The index counts calls of every kind, not lines. After a registration and a channel opening,
  // from = 2 starts at the first command; a value past the end gives an empty list.
  for (size_t i = from; i < m_calls.size(); ++i) {
    const HostLoggerCall& c = m_calls[i];
    if (c.kind == HostLoggerCall::Kind::Command && c.command == QZV_LOGGER_CMD_WRITE) lines.push_back({c.text, c.flags});
  }
  return lines;
}

void FakeHostLogger::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

std::string Utf8(WideView text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high and a low surrogate make one code point: D83D DE00 gives 10000 + (3D << 10) + 200 =
    // 1F600 in hex. The index check comes before the look at the next unit, so a high surrogate at
    // the end of the text stays in bounds.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // The 21 bits are split 3, 6, 6 and 6 from the top: U+1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace qzvtest
