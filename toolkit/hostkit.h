// A small host kit: what a video editor does to use the QZV reader plug-in, for the qzv tool.
//
//   hostkit::Host host;                                  // the host object handed to the plug-in
//   std::string error;
//   auto plugin = hostkit::Plugin::Load(hostkit::DefaultPluginPath(), host, error);
//   hostkit::ComRef<IQZVideoStream> reader;
//   plugin->CreateReader(IID_IQZVideoStream, reader.Put());
//
// The kit sees the plug-in only through the contract header include/qzv and the platform loader.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"

namespace hostkit {

using WString = std::basic_string<WCHAR>;

// One COM reference: the platform layer's ComPtr, whose slot for an out-parameter is the void**
// that QueryInterface and the plug-in's CreateReader take. Not copied: a host's references are
// moved.
template <class T>
class ComRef : public ComPtr<T> {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&&) noexcept = default;
  ComRef& operator=(ComRef&&) noexcept = default;
  void** Put() noexcept { return ComPtr<T>::PutVoid(); }
  // Queries this object for another interface.
  template <class U>
  HRESULT As(REFIID iid, ComRef<U>& out) const {
    return this->Get() ? this->Get()->QueryInterface(iid, out.Put()) : E_POINTER;
  }
};

// The host object: IUnknown, IHostQuery (feature answers and texts) and IHostLogger, whose
// lines go to a stream when a threshold is set. It lives as long as the kit's user keeps it;
// Release never deletes it.
class Host : public IHostQuery, public IHostLogger {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Query(LONG key, LONG* type, void* data, ULONG* size, LONG flags) override;
  HRESULT STDMETHODCALLTYPE RegisterClient(const WCHAR* clientName, ULONG length, GUID clientId) override;
  HRESULT STDMETHODCALLTYPE OpenChannel(GUID clientId, const WCHAR* channelName, ULONG length, LONG kind,
                                        GUID* channelId) override;
  HRESULT STDMETHODCALLTYPE Command(GUID clientId, GUID channelId, LONG command, void* data, ULONG size,
                                    ULONG flags) override;

  // Features the host reports as present (key 28), e.g. QZV_FEATURE_NON_RGB.
  void SetFeature(LONG feature, bool present);
  // Texts by number (key 63).
  void SetText(ULONG id, WString text);
  // Log lines at or above this level go to the stream (0: none; 1: every line).
  void SetLogThreshold(LONG level, std::FILE* stream) {
    m_logThreshold = level;
    m_logStream = stream;
  }
  LONG LogThreshold() const { return m_logThreshold; }
  std::FILE* LogStream() const { return m_logStream; }
  LONG RefCount() const;

 private:
  mutable std::mutex m_mutex;
  LONG m_refs = 0;
  std::set<LONG> m_features;
  std::vector<std::pair<ULONG, WString>> m_texts;
  LONG m_logThreshold = 0;
  std::FILE* m_logStream = nullptr;
};

// A host's progress object for a reader that must never write into the file: asked whether a
// rebuilt frame table may be written back, it answers a success other than S_OK, so the plug-in
// rebuilds a missing or broken table in memory and the file keeps every byte; it remembers that it
// was asked. Not counted: it lives (on the stack or as a member) before the reader it is given to,
// which keeps a plain pointer to it.
class InMemoryRebuild final : public IHostProgress, public IRepairPermission {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginProgress(const char*, LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgress(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndProgress() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT, LONG_PTR, LONG_PTR) override {
    asked = true;
    return S_FALSE;
  }
  bool asked = false;
};

struct PlugInDescription {
  std::string formatName;
  std::string description;
  GUID id{};
  ULONG size = 0;
};

// The loaded plug-in module: exports resolved, host bound, class factory held while in use.
class Plugin {
 public:
  // Loads the module, binds host (QZSetHost) and gets the class factory; null with a message.
  static std::unique_ptr<Plugin> Load(const WString& path, Host& host, std::string& error);
  // Releases the factory, unbinds the host and unloads the module.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // A new reader for IID_IQZVideoStream or IID_IQZVideoImportPlugIn.
  HRESULT CreateReader(REFIID iid, void** out);
  // Reads the plug-in information from a new reader (and frees its texts).
  HRESULT Describe(PlugInDescription& out);
  // Lets go of the class factory (CreateReader gets it again when needed).
  void ReleaseFactory() { m_factory.Reset(); }
  // DllCanUnloadNow == S_OK: no reader, factory reference or server lock is outstanding.
  bool CanUnloadNow() const;
  const WString& Path() const { return m_path; }

 private:
  Plugin() = default;
  HRESULT GetFactory();

  HMODULE m_module = nullptr;
  WString m_path;
  PFN_DllGetClassObject m_getClassObject = nullptr;
  PFN_DllCanUnloadNow m_canUnloadNow = nullptr;
  PFN_QZSetHost m_setHost = nullptr;
  ComRef<IClassFactory> m_factory;
};

// QZVReader_x64 beside the running executable, or else in the installed layout's module folder
// relative to it (lib/qzv on POSIX).
WString DefaultPluginPath();
// The platform's own text for a system error code, without its line end and full stop.
std::string SystemErrorText(DWORD code);
// Text helpers.
std::string Utf8(const WString& w);
WString Wide(const std::string& utf8);
std::string GuidText(const GUID& g);
std::string HResultText(HRESULT hr);

}  // namespace hostkit
