// The module's application object: holds the host object handed over by QZSetHost and the two
// host interfaces obtained from it, and the module's own instance handle.
#pragma once

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/host.h"

class COrvelApp : public CQzModuleApp {
 public:
  COrvelApp() noexcept = default;
  ~COrvelApp() override;

  BOOL InitInstance() override;  // keeps the module instance handle; TRUE
  int ExitInstance() override;   // releases the host interfaces; 0

  // Releases what is held, then (for a non-null host) keeps the host with one reference and
  // queries it for IHostVideoDefaults and IHostQuery (absent on failure).
  void SetHost(IUnknown* host) noexcept;
  void ReleaseHost() noexcept;

  // Without references.
  IUnknown* GetHost() const noexcept { return m_pHost.Get(); }
  IHostVideoDefaults* GetHostVideoDefaults() const noexcept { return m_pHostVideoDefaults.Get(); }
  IHostQuery* GetHostQuery() const noexcept { return m_pHostQuery.Get(); }

 private:
  ComPtr<IUnknown> m_pHost;
  ComPtr<IHostVideoDefaults> m_pHostVideoDefaults;
  ComPtr<IHostQuery> m_pHostQuery;
};

// The one application object and the module-wide accessors (no references taken).
COrvelApp& OrvelApp() noexcept;
IUnknown* OrvelApp_GetHost() noexcept;
IHostVideoDefaults* OrvelApp_GetHostVideoDefaults() noexcept;
IHostQuery* OrvelApp_GetHostQuery() noexcept;
// The module instance handle kept by InitInstance (null before).
HINSTANCE OrvelApp_GetInstanceHandle() noexcept;
