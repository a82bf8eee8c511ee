#include "dll/Exports.h"

#include <string>

#include "dll/ClassFactory.h"
#include "dll/ModuleLock.h"
#include "dll/OrvelApp.h"
#include "host/HostLogger.h"
#include "platform/boundary.h"
#include "qzv/guids.h"

namespace {

// The registration table: description, class-ID string (without braces), class.
struct REGISTRATION_ENTRY {
  const WCHAR* pszDescription;
  const WCHAR* pszClassId;
  const CLSID* pClsid;
};
const REGISTRATION_ENTRY g_Registration[] = {
    {TEXT("ORVEL QZV Reader"), TEXT("535B2EAE-41A8-4bf4-8188-70FF5026C7D8"), &CLSID_QZVReader},
    {nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    for (LONG i = 0; i < kClassTableEntries; ++i) {
      if (IsEqualCLSID(clsid, g_ClassTable[i].clsid)) return GetClassFactory().QueryInterface(iid, out);
    }
    // No class of ours: the out-pointer is cleared (when there is one).
    if (!out) return E_POINTER;
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  });
}

HRESULT STDMETHODCALLTYPE DllCanUnloadNow() noexcept {
  return QzComBoundary([]() -> HRESULT { return DllGetModuleLockCount() == 0 ? S_OK : S_FALSE; });
}

HRESULT STDMETHODCALLTYPE DllRegisterServer() noexcept {
  // Nothing is written to the registry: the host loads the module and asks for the class directly.
  return QzComBoundary([]() -> HRESULT { return DllGetModuleLockCount() == 0 ? S_OK : S_FALSE; });
}

HRESULT STDMETHODCALLTYPE DllUnregisterServer() noexcept {
  return QzComBoundary([&]() -> HRESULT {
    for (const REGISTRATION_ENTRY* e = g_Registration; e->pClsid; ++e) {
      if (!e->pszDescription || !e->pszClassId) return E_FAIL;
      std::basic_string<WCHAR> key = TEXT("CLSID\\{");
      key += e->pszClassId;
      key += TEXT("}");
      RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());  // a key that cannot be deleted is ignored
    }
    return S_OK;
  });
}

HRESULT STDMETHODCALLTYPE QZSetHost(IUnknown* host, void*) noexcept {
  QzComBoundary([&]() -> HRESULT {
    OrvelApp().SetHost(host);
    if (host) HostLogger_Bind(host, CLSID_QZVReader, TEXT("QZV Reader DLL"), TEXT("QZV Reader"));  // result not used
    return S_OK;
  });
  return S_OK;  // never fails
}

}  // extern "C"
