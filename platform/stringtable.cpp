/*
 * Keeps a process-wide list of string tables per module and answers lookups by string id.
 * Registering appends a record that points at the caller's entries without copying them; lookup
 * walks the list from the newest end, and the copy helper turns a found text into a
 * LoadStringW-style result. One mutex guards the list, but not the text returned from it.
 */
#include "platform/qzwin.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Registration {
  HMODULE module;
  const QzStringTableEntry* entries;
  SIZE_T count;
};

// Function-local statics are built on first use, so registering from another file's static
// initializer works whatever the initialization order.
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::vector<Registration>& Tables() {
  static std::vector<Registration> tables;
  return tables;
}

}  // namespace

BOOL QzRegisterStringTable(HMODULE module, const QzStringTableEntry* entries, SIZE_T count) noexcept {
  if (!entries && count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(TableLock());
  try {
    Tables().push_back({module, entries, count});
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL QzUnregisterStringTable(HMODULE module, const QzStringTableEntry* entries) noexcept {
  std::lock_guard<std::mutex> guard(TableLock());
  auto& tables = Tables();
  // Searching from the end removes the newest of identical registrations, the one that lookups
  // meet first.
  for (auto it = tables.end(); it != tables.begin();) {
    --it;
    if (it->module == module && it->entries == entries) {
      tables.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

const WCHAR* QzFindRegisteredString(HMODULE module, UINT id) noexcept {
  std::lock_guard<std::mutex> guard(TableLock());
  const auto& tables = Tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (it->module != module) continue;
    for (SIZE_T i = 0; i < it->count; ++i) {
      // An entry with null text does not end the search, so an older table can still supply the
      // id.
      if (it->entries[i].id == id && it->entries[i].text) return it->entries[i].text;
    }
  }
  return nullptr;
}

int QzCopyStringResource(const WCHAR* text, LPWSTR buffer, int bufferMax) noexcept {
  SIZE_T length = 0;
  while (text[length]) ++length;
  // A string resource is at most 65535 characters on Windows; a longer registered text is served
  // in full through the pointer form and cut to what an int can count.
  const SIZE_T maxCount = 0x7FFFFFFF;
  if (length > maxCount) length = maxCount;
  if (bufferMax == 0) {
    std::memcpy(buffer, &text, sizeof text);  // buffer is the caller's pointer slot
    return static_cast<int>(length);
  }
  // With bufferMax 4, "hello" gives n = 3: "hel", a zero, and a return of 3.
  const SIZE_T n = length < static_cast<SIZE_T>(bufferMax) - 1 ? length : static_cast<SIZE_T>(bufferMax) - 1;
  std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}
