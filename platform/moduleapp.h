// The module's application object, shared by both platforms. Derive from it once per module and
// define the object with QZ_MODULE_APPLICATION(object) in the same source file: InitInstance then
// runs when the module's static objects are constructed (at load; for a Windows DLL inside
// DllMain's process attach), right after the object itself, and ExitInstance when they are
// destroyed (at unload), before the object goes. Included by the platform headers.
#pragma once

class CQzModuleApp {
 public:
  CQzModuleApp() noexcept = default;
  virtual ~CQzModuleApp() = default;
  CQzModuleApp(const CQzModuleApp&) = delete;
  CQzModuleApp& operator=(const CQzModuleApp&) = delete;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }
};

class CQzModuleLifetime {
 public:
  explicit CQzModuleLifetime(CQzModuleApp& app) noexcept;
  ~CQzModuleLifetime();
  CQzModuleLifetime(const CQzModuleLifetime&) = delete;
  CQzModuleLifetime& operator=(const CQzModuleLifetime&) = delete;

 private:
  CQzModuleApp& m_app;
};

#define QZ_MODULE_APPLICATION(app) static CQzModuleLifetime s_qzModuleLifetime_##app(app)
