// A module string table for POSIX. Windows keeps string resources inside the module file; here the
// module's code registers its table at start-up and LoadStringW serves it.
#pragma once
#include "platform/posix/wintypes.h"

#include "platform/stringtable.h"

// As on Windows: copies string id into buffer (at most bufferMax - 1 characters and a zero) and
// returns the number of characters copied; bufferMax 0 stores a read-only pointer to the text
// (not necessarily zero-terminated) into *buffer and returns the text's length. 0 and
// ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such string (an empty string counts as none).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept;
