#include "host/CodecLoader.h"

#include <cstdint>

#include "host/HostDefaults.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "platform/comptr.h"
#include "qzv/exports.h"

using QzOSAL::QzPath;
using QzOSAL::QzString;

namespace {

// The source path and level every line of codec loading carries; the lines are fixed.
constexpr const char* kSource = "QZJPEGDLL/QZJPEG/QZJPEG";
constexpr LONG kLevel = 5;
constexpr LONG kLineModuleFileName = 40;
constexpr LONG kLineModuleBuffer = 44;
constexpr LONG kLineLoadLibrary = 85;
constexpr LONG kLineGetProcAddress = 92;
constexpr LONG kLineGetClassObject = 99;
constexpr LONG kLineCreateInstance = 108;

constexpr DWORD kModuleNameChars = 2048;

DWORD DefaultModuleFileName(HMODULE module, LPWSTR fileName, DWORD size) {
  return GetModuleFileNameW(module, fileName, size);
}

QzModuleFileNameFunc g_moduleFileName = &DefaultModuleFileName;

CLogSite Site(LONG line) noexcept { return CLogSite(kSource, line, kLevel); }

// "%x-%x-%x-%x-%x": the three leading fields, then bytes 8-11 and 12-15 as little-endian
// 32-bit integers, whatever the byte order of this machine.
QzString GuidText(REFIID iid) {
  const auto le32 = [&](int at) {
    return static_cast<ULONG>(iid.Data4[at]) | static_cast<ULONG>(iid.Data4[at + 1]) << 8 |
           static_cast<ULONG>(iid.Data4[at + 2]) << 16 | static_cast<ULONG>(iid.Data4[at + 3]) << 24;
  };
  QzString text;
  text.Format(TEXT("%x-%x-%x-%x-%x"), static_cast<ULONG>(iid.Data1), static_cast<ULONG>(iid.Data2),
              static_cast<ULONG>(iid.Data3), le32(0), le32(4));
  return text;
}

template <class F>
F Export(HMODULE module, const char* name) noexcept {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

HRESULT CreateFromSibling(const WCHAR* name, REFCLSID clsid, REFIID iid, void** out) {
  const QzString path = ResolveSiblingPath(name);

  // Only the file beside this module is loaded. A name that is no full path (the bare name, when
  // this module's own path is not known) is not handed to the loader: the system would look for
  // it along its search path and load whatever module of that name it met first.
  HMODULE module = nullptr;
  if (QzPath(path).IsFullPath()) {
    module = LoadLibraryExW(path.Text(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
  }
  if (reinterpret_cast<std::uintptr_t>(module) < 32) {
    Site(kLineLoadLibrary).WriteLastError(TEXT("QZCoCreateInstance: ERROR LoadLibraryEx FAILED for library %s\n"), path);
    return E_FAIL;
  }
  // The module is never freed: the system's load count keeps it for the rest of the process.

  const auto getClassObject = Export<PFN_DllGetClassObject>(module, "DllGetClassObject");
  if (!getClassObject) {
    Site(kLineGetProcAddress).WriteLastError(TEXT("QZCoCreateInstance: ERROR GetProcAddress FAILED for DllGetClassObject\n"));
    return E_FAIL;
  }

  ComPtr<IClassFactory> factory;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, factory.PutVoid());
  if (hr != S_OK) {
    // A success code other than S_OK still counts as failure; a factory handed out with it
    // carries a reference that is ours to drop. After a failure code the pointer is not ours.
    if (FAILED(hr)) {
      (void)factory.Detach();
    } else {
      factory.Reset();
    }
    Site(kLineGetClassObject).WriteHResult(hr, TEXT("QZCoCreateInstance: ERROR DllGetClassObject FAILED for IID_IClassFactory"));
    return hr;
  }
  if (!factory) {
    Site(kLineGetClassObject).WriteHResult(E_POINTER, TEXT("QZCoCreateInstance: ERROR DllGetClassObject FAILED for IID_IClassFactory"));
    return E_POINTER;
  }

  hr = factory->CreateInstance(nullptr, iid, out);
  factory.Reset();
  if (FAILED(hr)) {
    *out = nullptr;  // whatever a failing factory left there is not an object of ours
    Site(kLineCreateInstance).WriteHResult(hr, TEXT("QZCoCreateInstance: ERROR IClassFactory::CreateInstance FAILED for interface %s"),
                                           GuidText(iid));
    return hr;
  }

  // The sibling gets the host this module was given (null when QZSetHost has not been called),
  // with a reference held for the duration of the call. Its result does not matter, nor does
  // a missing export.
  const auto setHost = Export<PFN_QZSetHost>(module, "QZSetHost");
  if (setHost) {
    ComPtr<IUnknown> host(HostServices_GetHost());
    setHost(host.Get(), nullptr);
  }
  return hr;
}

}  // namespace

void CodecLoader_SetModuleFileNameFunc(QzModuleFileNameFunc func) noexcept {
  g_moduleFileName = func ? func : &DefaultModuleFileName;
}

QzPath GetModulePath() {
  WCHAR fileName[kModuleNameChars] = {};
  const DWORD n = g_moduleFileName(HostServices_GetModuleInstance(), fileName, kModuleNameChars);
  if (n == 0) {
    Site(kLineModuleFileName).WriteLastError(TEXT("GetModulePath:  ERROR GetModuleFileName FAILED\n"));
    return QzPath();
  }
  if (n >= kModuleNameChars) {
    Site(kLineModuleBuffer).WriteLastError(TEXT("GetModulePath:  ERROR_INSUFFICIENT_BUFFER\n"));
    return QzPath();
  }
  return QzPath(QzString(fileName, static_cast<int>(n)));
}

QzString ResolveSiblingPath(const WCHAR* name) {
  QzPath path = GetModulePath();
  path.SetFileNameAndExtension(name);
  path.Canonicalize();  // only when the path holds "\.\", "\..\" or ".\"
  return path.FullPath();
}

HRESULT QZCoCreateInstance(const WCHAR* name, REFCLSID clsid, REFIID iid, void** out) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!name) return E_POINTER;
  return QzComBoundary([&]() -> HRESULT { return CreateFromSibling(name, clsid, iid, out); });
}

HRESULT CreateJpegCodec(REFCLSID clsid, REFIID iid, void** out, LONG) noexcept {
  return QZCoCreateInstance(QZ_JPEG_CODEC_MODULE, clsid, iid, out);
}
