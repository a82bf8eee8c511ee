// Modules for POSIX: loading, symbol lookup and module file names over the dynamic loader, and
// the module application object whose start-up and shut-down hooks run at module load and unload.
#pragma once
#include "platform/posix/wintypes.h"

// Exported entry points of a module (the version script lists them; hidden visibility is the
// default for everything else).
#define QZ_DLLEXPORT __attribute__((visibility("default")))

// LoadLibraryExW flags. They select Windows search orders; here a name with a directory part is
// loaded from there and a bare name is found by the dynamic loader's search.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Loads a module. Like Windows, a file name without extension gets the platform's module suffix
// (".so"); a name ending in ".dll" that does not exist is tried with ".so" in its place.
// Failure: null, last error ERROR_BAD_EXE_FORMAT for a file that is no shared object (a folder,
// or no ELF header), else ERROR_MOD_NOT_FOUND (the file or one it needs is missing), or
// ERROR_INVALID_PARAMETER for a null name.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) noexcept;
HMODULE LoadLibraryW(LPCWSTR fileName) noexcept;
// The loader's own words for the last LoadLibraryExW of this thread that failed (dlerror's text
// here, the system's message on Windows), UTF-8 and terminated, cut to fit; the number of bytes
// written without the terminator, 0 when there is none. Call it right after the failed load,
// before any other module call of the thread; it gives the text once.
DWORD QzGetModuleLoadErrorText(char* buffer, DWORD size) noexcept;
// Failure: null, last error ERROR_PROC_NOT_FOUND (ERROR_INVALID_HANDLE for a null module).
FARPROC GetProcAddress(HMODULE module, LPCSTR name) noexcept;
BOOL FreeLibrary(HMODULE module) noexcept;
// The full path of the module's file; a null module is the process executable. Returns the
// number of characters written without the terminator; when the buffer is too small the path
// is cut, terminated, the buffer size returned and ERROR_INSUFFICIENT_BUFFER set.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept;
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, name is an address inside the module wanted;
// otherwise a null name is the process executable. Without UNCHANGED_REFCOUNT the module's load
// count is raised (the caller frees it with FreeLibrary).
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) noexcept;

// The handle of the module this code is linked into (the plug-in module, or the executable when
// the system is linked statically), without a reference.
HMODULE QzGetCurrentModule() noexcept;

#include "platform/moduleapp.h"
