// The bridge to the host application's logger (IHostLogger on the host object).
#pragma once

#include "platform/qzwin.h"

// Binds the bridge once: registers the client, opens the channel and reads the host's threshold.
HRESULT HostLogger_Bind(IUnknown* host, REFGUID clientId, const WCHAR* clientName, const WCHAR* channelName) noexcept;
// Writes one line to the host: 0 written or filtered out by the host's threshold, -1 on failure.
int HostLogger_Write(LONG level, ULONG flags, const WCHAR* text) noexcept;
// The host's level threshold, 0 when it cannot be read.
LONG HostLogger_GetLevel() noexcept;
