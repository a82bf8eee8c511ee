#include "platform/posix/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/lasterror.h"
#include "platform/posix/text.h"

namespace {

// Module paths go through the ANSI code page, which keeps bytes that are not UTF-8 (see text.h):
// a path with such bytes names the file it named before, never another one.
bool ToNativePath(LPCWSTR w, std::string& out) {
  // A source length of -1 makes the count include the terminator: "abc" gives 4, the string is
  // sized to 4, and pop_back leaves 3.
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, w, -1, out.data(), n, nullptr, nullptr) != n) return false;
  out.pop_back();  // the terminator
  return true;
}

// Lets unique_ptr own the buffer realpath returns, which comes from malloc and so must go to free,
// not delete.
struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file is there, but it is not an ELF object (what Windows answers with ERROR_BAD_EXE_FORMAT).
bool IsNoSharedObject(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  unsigned char magic[4] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const std::size_t n = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  return n != sizeof magic || magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F';
}

bool EndsWithDll(const std::string& s) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".dll";
}

// A dot counts only after the last slash, so "mods.d/plug" has no extension, while "libplug.so.2"
// has one and is left as it is.
bool HasExtension(const std::string& s) {
  std::size_t slash = s.find_last_of('/');
  std::size_t dot = s.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

HMODULE ToModule(void* h) { return static_cast<HMODULE>(h); }
void* ToHandle(HMODULE m) { return static_cast<void*>(m); }

// The name the module that holds this code was loaded by, and that name made absolute while the
// module is being loaded (static initialisation runs inside dlopen). A relative name resolved
// later would follow the host's working folder to whatever file has that name there.
struct LoadedName {
  std::string raw, full;
};
const char kOwnNameAnchor = 0;

// Starts from an address inside this module and fills raw and full together or leaves both empty;
// GetModuleFileNameW relies on that when it tests only full.
LoadedName ResolveOwnName() noexcept {
  LoadedName name;
  try {
    Dl_info info{};
    if (::dladdr(&kOwnNameAnchor, &info) != 0 && info.dli_fname && info.dli_fname[0]) {
      const std::unique_ptr<char, FreeDeleter> full(::realpath(info.dli_fname, nullptr));
      if (full) {
        name.raw = info.dli_fname;
        name.full = full.get();
      }
    }
  } catch (...) {
    name = LoadedName();
  }
  return name;
}

const LoadedName g_ownName = ResolveOwnName();

bool ExecutablePath(std::string& out) {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD) noexcept {
  ::dlerror();  // a failure below leaves the loader's own text, for QzGetModuleLoadErrorText
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::string path;
    if (!ToNativePath(fileName, path) || path.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (!HasExtension(path)) {
      path += ".so";
    } else if (EndsWithDll(path) && !FileExists(path)) {
      path.replace(path.size() - 4, 4, ".so");
    }
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      SetLastError(IsNoSharedObject(path) ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return ToModule(h);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

DWORD QzGetModuleLoadErrorText(char* buffer, DWORD size) noexcept {
  if (!buffer || size == 0) return 0;
  // The dynamic loader keeps the text of the last failure of this thread until it is read; a
  // module so large in thread-local storage would not load into every host.
  const char* text = ::dlerror();
  const std::size_t n = text ? std::min<std::size_t>(std::strlen(text), size - 1) : 0;
  if (n) std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

HMODULE LoadLibraryW(LPCWSTR fileName) noexcept { return LoadLibraryExW(fileName, nullptr, 0); }

FARPROC GetProcAddress(HMODULE module, LPCSTR name) noexcept {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ::dlerror();
  void* p = ::dlsym(ToHandle(module), name);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module) noexcept {
  if (!module || ::dlclose(ToHandle(module)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept {
  if (!fileName && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::string path;
    if (module) {
      struct link_map* lm = nullptr;
      if (::dlinfo(ToHandle(module), RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
      // The loader gives the main program an empty name; path then stays empty and ExecutablePath
      // supplies it below.
      if (lm->l_name && lm->l_name[0]) {
        if (!g_ownName.full.empty() && g_ownName.raw == lm->l_name) {
          path = g_ownName.full;
        } else {
          // Freed also when the copy below runs out of memory.
          const std::unique_ptr<char, FreeDeleter> full(::realpath(lm->l_name, nullptr));
          path = full ? full.get() : lm->l_name;
        }
      }
    }
    if (path.empty() && !ExecutablePath(path)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return 0;
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), wide.data(), n);
    if (size == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // The terminator needs a slot too: a 10-character path with size 10 is cut to 9 characters and
    // returns 10.
    if (wide.size() >= size) {
      wide.copy(fileName, size - 1);
      fileName[size - 1] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    wide.copy(fileName, wide.size());
    fileName[wide.size()] = 0;
    // The same 10-character path with size 11 is copied whole and also returns 10, so the last
    // error must be cleared for a caller to tell the two results apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) noexcept {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  void* h = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!name || ::dladdr(reinterpret_cast<const void*>(name), &info) == 0 || !info.dli_fname) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // RTLD_NOLOAD yields a handle only for a module that is already loaded, but still raises its
    // load count.
    h = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) h = ::dlopen(nullptr, RTLD_LAZY);  // the executable itself
  } else if (!name) {
    h = ::dlopen(nullptr, RTLD_LAZY);
  } else {
    try {
      std::string path;
      if (ToNativePath(name, path)) {
        if (!HasExtension(path)) path += ".so";
        h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      }
    } catch (...) {
    }
  }
  // A name that can't be converted, or an exception caught above, leaves h null and is reported
  // here as not found.
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Gives back the count that dlopen added, so a caller passing this flag must not free the
  // handle.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) ::dlclose(h);  // still loaded: we live in it
  *module = ToModule(h);
  return TRUE;
}

// The address of a static object in this function identifies the module; m stays null when the
// lookup fails.
HMODULE QzGetCurrentModule() noexcept {
  static const char s_anchor = 0;
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&s_anchor), &m);
  return m;
}
