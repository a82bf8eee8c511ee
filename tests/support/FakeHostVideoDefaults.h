// The host's default video format for tests: implements IHostVideoDefaults with a scriptable
// record and results, and records what the plug-in passed.
#pragma once

#include <atomic>

#include "platform/qzwin.h"
#include "qzv/host.h"

namespace qzvtest {

class FakeHostVideoDefaults : public IHostVideoDefaults {
 public:
  FakeHostVideoDefaults();
  virtual ~FakeHostVideoDefaults() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetDefaultsHandle(LONG which, ULONGLONG* handle) override;
  HRESULT STDMETHODCALLTYPE GetVideoDefaults(ULONGLONG handle, HostVideoDefaults* record, LONG reserved) override;

  // Script: the fields the host writes (every field except ulSize is copied into the caller's
  // record, ulFlags included, so clear a group's bit to report it missing), and the results.
  HostVideoDefaults reply{};
  HRESULT handleResult = S_OK;
  ULONGLONG handle = 0x5150AB12CD34EF56ull;
  HRESULT defaultsResult = S_OK;

  // What the plug-in passed.
  struct Seen {
    int handleCalls = 0;
    LONG which = -1;
    int defaultsCalls = 0;
    ULONGLONG handle = 0;
    LONG reserved = -1;
    ULONG size = 0;   // record size on entry
    ULONG flags = 0;  // record flags on entry
  } seen;

  LONG RefCount() const { return m_refs.load(); }

 private:
  std::atomic<LONG> m_refs{1};
};

}  // namespace qzvtest
