/*
 * Creates reader objects on request through one shared class factory. CreateInstance looks the
 * requested interface up in the class table and lets the matching row's function build the object.
 * Factory references and server locks feed the same module lock count, so either one keeps the DLL
 * loaded.
 */
#include "dll/ClassFactory.h"

#include "dll/ModuleLock.h"
#include "platform/boundary.h"
#include "platform/comptr.h"
#include "qzv/guids.h"
#include "reader/JpegVideoStream.h"

const CLASS_TABLE_ENTRY g_ClassTable[2] = {
    {CLSID_QZVReader, IID_IQZVideoImportPlugIn, &CreateReader},
    {CLSID_QZVReader, IID_IQZVideoStream, &CreateReader},
};

CTheClassFactory& GetClassFactory() noexcept {
  static CTheClassFactory s_factory(g_ClassTable, kClassTableEntries);
  return s_factory;
}

HRESULT CTheClassFactory::QueryInterface(REFIID iid, void** out) noexcept {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IClassFactory) || IsEqualIID(iid, IID_IUnknown)) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CTheClassFactory::AddRef() noexcept {
  const LONG n = InterlockedIncrement(&m_lRefCount);
  if (n == 1) DllLockModule();
  return static_cast<ULONG>(n);
}

ULONG CTheClassFactory::Release() noexcept {
  const LONG n = InterlockedDecrement(&m_lRefCount);
  if (n == 0) DllUnlockModule();
  return static_cast<ULONG>(n);
}

HRESULT CTheClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!m_pTable) return E_NOINTERFACE;
    for (LONG i = 0; i < m_lEntries; ++i) {
      const CLASS_TABLE_ENTRY& entry = m_pTable[i];
      // The class ID isn't compared here, since DllGetClassObject has already matched it; an
      // unlisted interface is refused before anything is built.
      if (!IsEqualIID(entry.iid, iid) || !entry.pfnCreate) continue;
      ComPtr<IUnknown> object;
      object.Attach(entry.pfnCreate());  // made with one reference
      if (!object) return E_OUTOFMEMORY;
      // The query adds the caller's reference before ComPtr drops the creation one; if it fails,
      // that drop discards the object.
      return object->QueryInterface(iid, out);
    }
    return E_NOINTERFACE;
  });
}

HRESULT CTheClassFactory::LockServer(BOOL lock) noexcept {
  if (lock) {
    // Counts separately from m_lRefCount, so each lock needs its own unlock.
    DllLockModule();
  } else {
    DllUnlockModule();
  }
  return S_OK;
}
