/*
 * Loads a module by path, looks up its entry points and creates COM objects through its class
 * factory. The entry points are valid only while the module stays loaded, so Free clears them
 * together with the handle.
 */
#include "LoadedModule.h"

#include "QzvFileBuilder.h"

namespace qzvtest {

LoadedModule::~LoadedModule() {
  // m_keep holds back the unload here only; Free unloads regardless.
  if (m_module && !m_keep) FreeLibrary(m_module);
}

bool LoadedModule::Load(const std::string& path) {
  if (m_module) Free();
  // The altered search path makes Windows look for the DLLs this module depends on in the module's
  // own directory first.
  m_module = LoadLibraryExW(WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m_module) return false;
  setHost = Proc<PFN_QZSetHost>("QZSetHost");
  getClassObject = Proc<PFN_DllGetClassObject>("DllGetClassObject");
  canUnloadNow = Proc<PFN_DllCanUnloadNow>("DllCanUnloadNow");
  registerServer = Proc<PFN_DllRegisterServer>("DllRegisterServer");
  unregisterServer = Proc<PFN_DllUnregisterServer>("DllUnregisterServer");
  return true;
}

bool LoadedModule::Free() {
  const bool freed = m_module && FreeLibrary(m_module);
  Forget();
  return freed;
}

void LoadedModule::Forget() {
  m_module = nullptr;
  m_keep = false;
  setHost = nullptr;
  getClassObject = nullptr;
  canUnloadNow = nullptr;
  registerServer = nullptr;
  unregisterServer = nullptr;
}

HRESULT LoadedModule::CreateInstance(REFCLSID clsid, REFIID iid, void** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!getClassObject) return E_FAIL;
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (hr != S_OK) {
    // A success code such as S_FALSE also ends the call, so a factory delivered with it is
    // released here.
    if (SUCCEEDED(hr) && factory) factory->Release();
    return hr;
  }
  hr = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  return hr;
}

}  // namespace qzvtest
