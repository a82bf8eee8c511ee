/*
 * Connects the module's parts at load and holds the host object for them. InitInstance passes
 * function pointers, not interfaces, to the host services and the reader, so each call sees what
 * SetHost stored last, or null without a host.
 */
#include "dll/OrvelApp.h"

#include "dll/ModuleLock.h"
#include "host/HostDefaults.h"
#include "reader/ReaderModule.h"

namespace {
HINSTANCE g_hInstance = nullptr;

IHostVideoDefaults* HostVideoDefaultsAccessor() { return OrvelApp_GetHostVideoDefaults(); }
IHostQuery* HostQueryAccessor() { return OrvelApp_GetHostQuery(); }
}  // namespace

// Constructed at module load; InitInstance runs right after, ExitInstance at unload.
static COrvelApp theApp;
QZ_MODULE_APPLICATION(theApp);

COrvelApp::~COrvelApp() { ReleaseHost(); }

BOOL COrvelApp::InitInstance() {
  g_hInstance = QzGetCurrentModule();
  HostServices_SetAccessors(&HostVideoDefaultsAccessor, &HostQueryAccessor);
  HostServices_SetModuleAccessors(&OrvelApp_GetInstanceHandle, &OrvelApp_GetHost);
  Reader_SetModule(ReaderModule{&DllLockModule, &DllUnlockModule, &OrvelApp_GetHostQuery});
  return TRUE;
}

int COrvelApp::ExitInstance() {
  ReleaseHost();
  return 0;
}

// Runs from ExitInstance and again from the destructor; the second pass finds the pointers already
// empty.
void COrvelApp::ReleaseHost() noexcept {
  m_pHost.Reset();
  m_pHostVideoDefaults.Reset();
  m_pHostQuery.Reset();
}

void COrvelApp::SetHost(IUnknown* host) noexcept {
  // Clearing first keeps an interface of the previous host from surviving when the new one does
  // not offer it.
  ReleaseHost();
  if (!host) return;
  m_pHost = ComPtr<IUnknown>(host);
  // What a failing QueryInterface leaves in its out-pointer is not ours to release.
  void* p = nullptr;
  // Attach adopts the reference QueryInterface already took, so no further one is added.
  if (SUCCEEDED(host->QueryInterface(IID_IHostVideoDefaults, &p))) m_pHostVideoDefaults.Attach(static_cast<IHostVideoDefaults*>(p));
  p = nullptr;
  if (SUCCEEDED(host->QueryInterface(IID_IHostQuery, &p))) m_pHostQuery.Attach(static_cast<IHostQuery*>(p));
}

COrvelApp& OrvelApp() noexcept { return theApp; }
IUnknown* OrvelApp_GetHost() noexcept { return theApp.GetHost(); }
IHostVideoDefaults* OrvelApp_GetHostVideoDefaults() noexcept { return theApp.GetHostVideoDefaults(); }
IHostQuery* OrvelApp_GetHostQuery() noexcept { return theApp.GetHostQuery(); }
HINSTANCE OrvelApp_GetInstanceHandle() noexcept { return g_hInstance; }
