// A module string table for POSIX. Windows keeps string resources inside the module file; here the
// module's code registers its table at start-up and LoadStringW serves it.
#pragma once
#include "platform/posix/wintypes.h"

struct QzStringTableEntry {
  UINT id;
  const WCHAR* text;  // zero-terminated; owned by the caller, must outlive the registration
};

// Registers entries for a module handle (null is a valid key). Later registrations are searched
// first. FALSE (ERROR_INVALID_PARAMETER / ERROR_NOT_ENOUGH_MEMORY) when it cannot be kept.
BOOL QzRegisterStringTable(HMODULE module, const QzStringTableEntry* entries, SIZE_T count) noexcept;
// Removes a registration made with the same module and entries; FALSE when there was none.
BOOL QzUnregisterStringTable(HMODULE module, const QzStringTableEntry* entries) noexcept;

// As on Windows: copies string id into buffer (at most bufferMax - 1 characters and a zero) and
// returns the number of characters copied; bufferMax 0 stores a read-only pointer to the text
// (not necessarily zero-terminated) into *buffer and returns the text's length. 0 and
// ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such string (an empty string counts as none).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept;
