/*
 * Keeps one process-wide copy of the module's entries and forwards lock, unlock and host-query
 * calls to it, skipping entries that are null.
 */
#include "reader/ReaderModule.h"

namespace {
ReaderModule g_module{nullptr, nullptr, nullptr};
}  // namespace

void Reader_SetModule(const ReaderModule& module) noexcept { g_module = module; }

void Reader_LockModule() noexcept {
  if (g_module.lockModule) g_module.lockModule();
}

void Reader_UnlockModule() noexcept {
  if (g_module.unlockModule) g_module.unlockModule();
}

IHostQuery* Reader_GetHostQuery() noexcept { return g_module.hostQuery ? g_module.hostQuery() : nullptr; }
