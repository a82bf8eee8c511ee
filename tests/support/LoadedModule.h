// A built module loaded by its path the way a host loads it (wide path, LoadLibraryExW with
// LOAD_WITH_ALTERED_SEARCH_PATH), its entry points typed, and objects made through its class
// factory. Used by the end-to-end tests and the benchmarks; it asserts nothing itself.
//
//   qzvtest::LoadedModule module(QZV_MODULE_PATH);
//   ASSERT_TRUE(module.Loaded()) << QZV_MODULE_PATH;
//   ASSERT_TRUE(module.setHost && module.getClassObject);
//   ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
//   IQZVideoStream* stream = nullptr;
//   ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)), S_OK);
//   ...
//   EXPECT_TRUE(module.Free());
//
// The destructor frees a module that is still held; KeepLoaded() leaves it loaded for the rest of
// the process instead.
#pragma once

#include <string>

#include "platform/qzwin.h"
#include "qzv/qzv.h"

namespace qzvtest {

class LoadedModule {
 public:
  LoadedModule() = default;
  // Loads the module at path (UTF-8); Loaded() tells whether it was.
  explicit LoadedModule(const std::string& path) { Load(path); }
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Loads the module at path and looks up its entry points; false when the loader refused it.
  // A module held before is freed first.
  bool Load(const std::string& path);
  bool Loaded() const { return m_module != nullptr; }
  HMODULE Handle() const { return m_module; }

  // FreeLibrary's answer; the module and its entry points are forgotten either way.
  bool Free();
  // The module stays loaded for the rest of the process: the destructor does not free it.
  void KeepLoaded() { m_keep = true; }

  // An export as a typed function pointer, null where the module has none.
  template <class F>
  F Proc(const char* name) const {
    return m_module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m_module, name))) : nullptr;
  }

  // A new object of class clsid through the module's class factory, asked for as iid; the
  // factory is released again. The first failing answer is returned.
  HRESULT CreateInstance(REFCLSID clsid, REFIID iid, void** out) const;
  // A new reader (CLSID_QZVReader) asked for as iid.
  HRESULT CreateReader(REFIID iid, void** out) const { return CreateInstance(CLSID_QZVReader, iid, out); }

  // The entry points of the contract, null where the module does not export them.
  PFN_QZSetHost setHost = nullptr;
  PFN_DllGetClassObject getClassObject = nullptr;
  PFN_DllCanUnloadNow canUnloadNow = nullptr;
  PFN_DllRegisterServer registerServer = nullptr;
  PFN_DllUnregisterServer unregisterServer = nullptr;

 private:
  void Forget();

  HMODULE m_module = nullptr;
  bool m_keep = false;
};

}  // namespace qzvtest
