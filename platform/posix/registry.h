// The registry for POSIX: there is none, so a key deletion finds nothing.
#pragma once
#include "platform/posix/wintypes.h"

struct QzRegistryKeyTag;
using HKEY = QzRegistryKeyTag*;
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

// Returns ERROR_FILE_NOT_FOUND for every key (ERROR_INVALID_PARAMETER without a key name), as a
// registry that holds no keys would.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept;
