// A sibling codec module for tests (see fake_sibling.h). Built with:
//   FAKE_SIBLING_CLASS_OBJECT 1 when DllGetClassObject is exported
//   FAKE_SIBLING_SET_HOST     1 when QZSetHost is exported
#include "fake_sibling.h"

#include <atomic>
#include <new>

#include "qzv/codec.h"

namespace {

// Three exported functions and the factory share one control block, g_control. A test gets its
// address from FakeSiblingGetControl and writes the script there; the loader's calls then read
// their results from it and leave their arguments and call counts in it. The two live counts are
// kept outside the block and copied in only when FakeSiblingGetControl runs, so a test has to call
// it again, without reset, to see current numbers.
FakeSiblingControl g_control{};
std::atomic<long> g_factoryRefs{0};
std::atomic<long> g_liveObjects{0};

// g_factoryRefs and g_liveObjects are left alone: they describe references and objects that still
// exist, and a later Release or destructor would push a zeroed count below zero.
void ResetControl() {
  g_control = FakeSiblingControl{};
  g_control.getClassObjectResult = S_OK;
  g_control.createInstanceResult = S_OK;
}

// The object every CreateInstance makes: a decoder that takes its allocator and decodes nothing.
struct Object final : IJpegDecoder {
  // The first reference belongs to the caller of CreateInstance, whose single Release takes the
  // count from 1 to 0 and destroys the object.
  std::atomic<ULONG> refs{1};
  Object() { ++g_liveObjects; }
  ~Object() { --g_liveObjects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result is kept in a local because refs no longer exists once the object has deleted
    // itself.
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame**, const void*, ULONG, LONG*, LONG, LONG, LONG, LONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetAllocator(IQZVideoAllocator* allocator, LONG) override {
    ++g_control.setAllocatorCalls;
    return allocator ? S_OK : E_POINTER;
  }
};

struct Factory final : IClassFactory {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_factoryRefs); }
  // The factory is a static object, so reaching zero deletes nothing; the count is only there to
  // be reported.
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_factoryRefs); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    ++g_control.createInstanceCalls;
    g_control.objectIid = iid;
    g_control.outerWasNull = outer == nullptr;
    if (FAILED(g_control.createInstanceResult)) {
      *out = g_control.garbageOnFailure ? static_cast<void*>(&g_control) : nullptr;
      return g_control.createInstanceResult;
    }
    *out = static_cast<IJpegDecoder*>(new (std::nothrow) Object);
    // Another success code such as S_FALSE is passed on together with a real object.
    return *out ? g_control.createInstanceResult : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" {

QZ_DLLEXPORT FakeSiblingControl* FakeSiblingGetControl(bool reset) noexcept {
  if (reset) ResetControl();
  g_control.factoryRefs = g_factoryRefs.load();
  g_control.liveObjects = g_liveObjects.load();
  return &g_control;
}

#if FAKE_SIBLING_CLASS_OBJECT
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
  ++g_control.getClassObjectCalls;
  g_control.clsid = clsid;
  g_control.factoryIid = iid;
  *out = nullptr;
  // The test is for S_OK exactly, so a scripted S_FALSE hands out a null factory unless
  // factoryWithFailure is set.
  if (g_control.getClassObjectResult == S_OK || g_control.factoryWithFailure) {
    g_factory.AddRef();
    *out = static_cast<IClassFactory*>(&g_factory);
  }
  return g_control.getClassObjectResult;
}
#endif

#if FAKE_SIBLING_SET_HOST
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE QZSetHost(IUnknown* host, void* reserved) noexcept {
  ++g_control.setHostCalls;
  g_control.host = host;
  g_control.reserved = reserved;
  g_control.hostRefsSeen = 0;
  if (host) {
    // AddRef returns the count including the new reference: a host held once answers 2, and 1 is
    // recorded. The Release that follows leaves the host's count as it was.
    g_control.hostRefsSeen = host->AddRef() - 1;
    host->Release();
  }
  return S_OK;
}
#endif

}  // extern "C"
