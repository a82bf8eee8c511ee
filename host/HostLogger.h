// The bridge to the host application's logger (IHostLogger on the host object).
#pragma once

#include "platform/comptr.h"
#include "platform/qzwin.h"

struct IHostLogger;

// Binds the bridge once: registers the client, opens the channel and reads the host's threshold.
// Hands HostLogger_Write to the process-wide logger as its sink first. A host threshold of 1 to 4
// lowers the logger's threshold to it, so that the lines the host asked for are not dropped
// before they reach it.
HRESULT HostLogger_Bind(IUnknown* host, REFGUID clientId, const WCHAR* clientName, const WCHAR* channelName) noexcept;
// Writes one line to the host: 0 written or filtered out by the host's threshold, -1 on failure.
int HostLogger_Write(LONG level, ULONG flags, const WCHAR* text) noexcept;
// The host's level threshold, 0 when it cannot be read.
LONG HostLogger_GetLevel() noexcept;

// LOGGER_FLAG bits the host understands; any other bit draws a warning and is dropped.
inline constexpr ULONG HOSTLOGGER_SUPPORTED_FLAGS = 0x33;
// A line of this level is written whatever the host's threshold, with LOGGER_FLAG_ALWAYS.
inline constexpr LONG HOSTLOGGER_LEVEL_ALWAYS = 6;

// The host's flag bits for a set of LOGGER_FLAG bits: 0x01 -> 0x04, 0x02 -> 0x01, 0x10 -> 0x08,
// 0x20 -> 0x02; other bits are dropped.
ULONG HostLogger_TranslateFlags(ULONG flags) noexcept;

// One binding to a host logger. The HostLogger_* functions use the process-wide instance, which
// is bound at most once and keeps its reference to the end of the process.
class CHostLoggerBridge {
 public:
  CHostLoggerBridge() noexcept = default;
  // Releases the host logger (the process-wide instance is never destroyed).
  ~CHostLoggerBridge();
  CHostLoggerBridge(const CHostLoggerBridge&) = delete;
  CHostLoggerBridge& operator=(const CHostLoggerBridge&) = delete;

  HRESULT Bind(IUnknown* host, REFGUID clientId, const WCHAR* clientName, const WCHAR* channelName) noexcept;
  int Write(LONG level, ULONG flags, const WCHAR* text) noexcept;
  LONG GetLevel() noexcept;
  bool IsBound() const noexcept { return static_cast<bool>(m_pLogger); }
  // The host's threshold as binding read it (0 when it could not be read).
  LONG BoundLevel() const noexcept { return m_lBoundLevel; }

 private:
  ComPtr<IHostLogger> m_pLogger;
  LONG m_lBoundLevel = 0;
  GUID m_clientId{};
  GUID m_channelId{};
};
