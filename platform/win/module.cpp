// The current module and the module application object on Windows.
#include "platform/qzwin.h"

// The linker's symbol for the start of the image this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

HMODULE QzGetCurrentModule() noexcept { return reinterpret_cast<HMODULE>(&__ImageBase); }

// Static objects of a DLL are constructed and destroyed by the runtime inside DllMain (process
// attach and detach), of an executable around main: the same points as on POSIX.
CQzModuleLifetime::CQzModuleLifetime(CQzModuleApp& app) noexcept : m_app(app) {
  try {
    m_app.InitInstance();
  } catch (...) {
  }
}

CQzModuleLifetime::~CQzModuleLifetime() {
  try {
    m_app.ExitInstance();
  } catch (...) {
  }
}
