// What the module hands the reader: its lock count, raised and lowered by every reader
// reference, and the host's query interface in force. The module registers it once when it
// starts; until then a reader counts nowhere and sees no host query interface.
#pragma once

#include "platform/qzwin.h"

struct IHostQuery;

struct ReaderModule {
  void (*lockModule)() noexcept;
  void (*unlockModule)() noexcept;
  IHostQuery* (*hostQuery)() noexcept;  // without a reference; null when the host gave none
};

// Keeps a copy of the module's entries; a null entry falls back to doing nothing.
void Reader_SetModule(const ReaderModule& module) noexcept;

void Reader_LockModule() noexcept;
void Reader_UnlockModule() noexcept;
IHostQuery* Reader_GetHostQuery() noexcept;
