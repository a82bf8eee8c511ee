// The current module on Windows.
#include "platform/qzwin.h"

// The linker's symbol for the start of the image this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

HMODULE QzGetCurrentModule() noexcept { return reinterpret_cast<HMODULE>(&__ImageBase); }

DWORD QzGetModuleLoadErrorText(char* buffer, DWORD size) noexcept {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  const DWORD code = GetLastError();
  WCHAR text[512] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
  while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
  if (n == 0) return 0;
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), buffer, static_cast<int>(size - 1), nullptr, nullptr);
  const DWORD len = written > 0 ? static_cast<DWORD>(written) : 0;
  buffer[len] = 0;
  SetLastError(code);
  return len;
}
