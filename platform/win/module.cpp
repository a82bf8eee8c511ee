// The current module on Windows.
#include "platform/qzwin.h"

// The linker's symbol for the start of the image this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

HMODULE QzGetCurrentModule() noexcept { return reinterpret_cast<HMODULE>(&__ImageBase); }
