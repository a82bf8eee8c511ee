// String tables registered by the module's own code, shared by both platforms: on POSIX they are
// the only string resources, on Windows they are searched before the module's resources.
// Included by the platform headers after the base types.
#pragma once

struct QzStringTableEntry {
  UINT id;
  const WCHAR* text;  // zero-terminated; owned by the caller, must outlive the registration
};

// Registers entries for a module handle (null is a valid key). Later registrations are searched
// first. FALSE (ERROR_INVALID_PARAMETER / ERROR_NOT_ENOUGH_MEMORY) when it cannot be kept.
BOOL QzRegisterStringTable(HMODULE module, const QzStringTableEntry* entries, SIZE_T count) noexcept;
// Removes a registration made with the same module and entries; FALSE when there was none.
BOOL QzUnregisterStringTable(HMODULE module, const QzStringTableEntry* entries) noexcept;

// The registered text of string id for the module, or null.
const WCHAR* QzFindRegisteredString(HMODULE module, UINT id) noexcept;
// LoadStringW's result for a non-empty text: copies at most bufferMax - 1 characters and a zero,
// or, for bufferMax 0, stores a read-only pointer to the text into *buffer; returns the count.
int QzCopyStringResource(const WCHAR* text, LPWSTR buffer, int bufferMax) noexcept;
