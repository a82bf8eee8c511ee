#include "host/HostLogger.h"

#include <new>
#include <vector>

#include "host/Log.h"
#include "host/Logger.h"
#include "qzv/host.h"

namespace {

// The source path and line the bridge's own warning names.
constexpr const WCHAR* kHostLoggerSource = TEXT("QZDLLShared/HostLogger");
constexpr LONG kUnsupportedFlagLine = 114;

constexpr ULONG kMaxNameLength = 0x7FFFFFFF;

ULONG CappedLength(const WCHAR* text, ULONG cap) noexcept {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n > cap ? cap : static_cast<ULONG>(n);
}

CHostLoggerBridge* ProcessBridge() noexcept {
  // Never destroyed: the host logger reference is kept for the life of the module. The bridge
  // lives in the module's static storage, so unloading the module frees it without running its
  // destructor, and nothing is left on the heap.
  alignas(CHostLoggerBridge) static unsigned char storage[sizeof(CHostLoggerBridge)];
  static CHostLoggerBridge* bridge = new (storage) CHostLoggerBridge;
  return bridge;
}

}  // namespace

ULONG HostLogger_TranslateFlags(ULONG flags) noexcept {
  ULONG host = 0;
  if (flags & LOGGER_FLAG_TRACE) host |= 0x04;
  if (flags & LOGGER_FLAG_0x02) host |= 0x01;
  if (flags & LOGGER_FLAG_SITE) host |= 0x08;
  if (flags & LOGGER_FLAG_ALWAYS) host |= 0x02;
  return host;
}

CHostLoggerBridge::~CHostLoggerBridge() = default;

HRESULT CHostLoggerBridge::Bind(IUnknown* host, REFGUID clientId, const WCHAR* clientName,
                                const WCHAR* channelName) noexcept {
  if (m_pLogger) return E_UNEXPECTED;
  m_clientId = clientId;
  if (host == nullptr) return E_POINTER;
  void* found = nullptr;
  HRESULT hr = host->QueryInterface(IID_IHostLogger, &found);
  if (FAILED(hr)) return hr;
  if (found == nullptr) return E_NOINTERFACE;
  m_pLogger.Attach(static_cast<IHostLogger*>(found));

  hr = m_pLogger->RegisterClient(clientName, CappedLength(clientName, kMaxNameLength), m_clientId);
  if (FAILED(hr)) return hr;
  m_pLogger->OpenChannel(m_clientId, channelName, CappedLength(channelName, kMaxNameLength), QZV_LOGGER_CHANNEL_KIND,
                         &m_channelId);

  LONG textLength = 0;
  if (SUCCEEDED(m_pLogger->Command(m_clientId, m_channelId, QZV_LOGGER_CMD_GET_TEXT_LEN, &textLength,
                                   sizeof(textLength), 0)) &&
      textLength >= 0) {
    // The host's text is read and not used; a length it cannot back with memory is skipped.
    try {
      const ULONG chars = static_cast<ULONG>(textLength) + 1;
      std::vector<WCHAR> text(chars, 0);
      m_pLogger->Command(m_clientId, m_channelId, QZV_LOGGER_CMD_GET_TEXT, text.data(), chars, 0);
    } catch (...) {
    }
  }

  LONG level = 0;
  hr = m_pLogger->Command(m_clientId, m_channelId, QZV_LOGGER_CMD_GET_LEVEL, &level, sizeof(level), 0);
  if (FAILED(hr)) return hr;
  m_lBoundLevel = level;
  return m_pLogger->Command(m_clientId, m_channelId, QZV_LOGGER_CMD_SET_LEVEL, &level, sizeof(level), 0);
}

LONG CHostLoggerBridge::GetLevel() noexcept {
  if (!m_pLogger) return 0;
  LONG level = 0;
  const HRESULT hr = m_pLogger->Command(m_clientId, m_channelId, QZV_LOGGER_CMD_GET_LEVEL, &level, sizeof(level), 0);
  return FAILED(hr) ? 0 : level;
}

int CHostLoggerBridge::Write(LONG level, ULONG flags, const WCHAR* text) noexcept {
  if (!m_pLogger || text == nullptr) return -1;
  if (level == HOSTLOGGER_LEVEL_ALWAYS) {
    flags |= LOGGER_FLAG_ALWAYS;
  } else {
    const LONG threshold = GetLevel();
    if (threshold < 1 || level < threshold) return 0;
  }
  if (flags & ~HOSTLOGGER_SUPPORTED_FLAGS) {
    LogTrace(TEXT("%s(%ld) HostLogger_Write WARNING: unsupported LOGGER_FLAG\n"), kHostLoggerSource,
             kUnsupportedFlagLine);
  }
  const HRESULT hr = m_pLogger->Command(m_clientId, m_channelId, QZV_LOGGER_CMD_WRITE, const_cast<WCHAR*>(text),
                                        CappedLength(text, 0xFFFFFFFFu), HostLogger_TranslateFlags(flags));
  return FAILED(hr) ? -1 : 0;
}

HRESULT HostLogger_Bind(IUnknown* host, REFGUID clientId, const WCHAR* clientName, const WCHAR* channelName) noexcept {
  CHostLoggerBridge* bridge = ProcessBridge();
  if (bridge == nullptr) return E_OUTOFMEMORY;
  // The logger's lines reach the bridge from here on; it writes them once it holds a host logger.
  QzSetLogSink(&HostLogger_Write);
  const HRESULT hr = bridge->Bind(host, clientId, clientName, channelName);
  // The logger's threshold (5) only saves formatting: a host that asks for lower levels gets
  // them. It is never raised; the host still decides every line.
  const LONG level = bridge->BoundLevel();
  if (SUCCEEDED(hr) && level >= 1) {
    if (CLogger* logger = QzGetLogger(); logger && level < logger->GetLevel()) logger->SetLevel(level);
  }
  return hr;
}

int HostLogger_Write(LONG level, ULONG flags, const WCHAR* text) noexcept {
  CHostLoggerBridge* bridge = ProcessBridge();
  return bridge ? bridge->Write(level, flags, text) : -1;
}

LONG HostLogger_GetLevel() noexcept {
  CHostLoggerBridge* bridge = ProcessBridge();
  return bridge ? bridge->GetLevel() : 0;
}
