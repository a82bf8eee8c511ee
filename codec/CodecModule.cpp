// The codec module's entry points: DllGetClassObject hands out the one class factory of the
// decoder class, QZSetHost keeps the host object. Nothing else is exported.
#include "codec/CodecModule.h"

#include <mutex>
#include <new>
#include <utility>

#include "codec/JpegDecoder.h"
#include "platform/boundary.h"
#include "platform/comptr.h"
#include "qzv/codec.h"
#include "qzv/guids.h"

namespace qzjpeg {
namespace {

LONG g_lModuleLocks = 0;

// The host object from QZSetHost (one reference), released when the host unbinds or replaces
// it. At unload the reference is dropped without a call: the reader loads this module and never
// frees it, so it goes only at process exit, when the host object may already be gone.
class CHostHolder {
 public:
  CHostHolder() noexcept = default;
  ~CHostHolder() { (void)m_pHost.Detach(); }
  CHostHolder(const CHostHolder&) = delete;
  CHostHolder& operator=(const CHostHolder&) = delete;

  void Set(IUnknown* host) noexcept {
    ComPtr<IUnknown> held(host);  // after the swap the old host, released outside the lock
    std::lock_guard<std::mutex> guard(m_lock);
    std::swap(m_pHost, held);
  }

 private:
  std::mutex m_lock;
  ComPtr<IUnknown> m_pHost;
};

CHostHolder g_host;

// The decoder class's factory: one static object, never deleted. Its references and server locks
// count in the module lock count.
class CCodecClassFactory final : public IClassFactory {
 public:
  CCodecClassFactory() noexcept = default;
  virtual ~CCodecClassFactory() = default;
  CCodecClassFactory(const CCodecClassFactory&) = delete;
  CCodecClassFactory& operator=(const CCodecClassFactory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IClassFactory) || IsEqualIID(iid, IID_IUnknown)) {
      AddRef();
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override {
    const LONG n = InterlockedIncrement(&m_lRefCount);
    if (n == 1) LockModule();
    return static_cast<ULONG>(n);
  }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const LONG n = InterlockedDecrement(&m_lRefCount);
    if (n == 0) UnlockModule();
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) noexcept override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return CreateDecoder(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) noexcept override {
    if (lock) {
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  }

 private:
  LONG m_lRefCount = 0;
};

CCodecClassFactory g_factory;

}  // namespace

void LockModule() noexcept { InterlockedIncrement(&g_lModuleLocks); }
void UnlockModule() noexcept { InterlockedDecrement(&g_lModuleLocks); }
LONG ModuleLockCount() noexcept { return InterlockedCompareExchange(&g_lModuleLocks, 0, 0); }

HRESULT CreateDecoder(REFIID iid, void** out) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    ComPtr<CJpegDecoder> decoder;
    decoder.Attach(new (std::nothrow) CJpegDecoder());
    if (!decoder) return E_OUTOFMEMORY;
    return decoder->QueryInterface(iid, out);
  });
}

}  // namespace qzjpeg

extern "C" {

QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_QZJpegCodec)) return CLASS_E_CLASSNOTAVAILABLE;
    return qzjpeg::g_factory.QueryInterface(iid, out);
  });
}

// The host object the reader hands over (it may be null). flags is not used. Always S_OK.
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE QZSetHost(IUnknown* host, void*) noexcept {
  qzjpeg::g_host.Set(host);
  return S_OK;
}

}  // extern "C"
