/*
 * Runs a plug-in module from path lookup to unloading, answers the calls it makes back to its
 * host, and converts text between UTF-16 and UTF-8 on the way. DefaultPluginPath yields a path for
 * Plugin::Load, which maps the module, resolves three entry points, binds the Host and fetches the
 * class factory. CreateReader and Describe then work through that factory. Meanwhile the module
 * calls into Host, where one mutex guards the reference count, features and texts. Host and
 * readers are tied to the module's lifetime: the Host must outlive the Plugin, and readers must be
 * released before it.
 */
#include "hostkit.h"

#include <new>
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

namespace hostkit {

// ---- Text ---------------------------------------------------------------------------------------

std::string Utf8(const WString& w) {
  if (w.empty()) return {};
  // The first call only measures. As the length is passed explicitly, n counts no terminator and
  // the string gets exactly n bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

WString Wide(const std::string& utf8) {
  // The conversion takes its length as an int, so longer input gives an empty result instead of a
  // wrapped length.
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  WString w(static_cast<size_t>(n), WCHAR(0));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string GuidText(const GUID& g) {
  // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) plus the terminator, so 40 is
  // enough.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string HResultText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string SystemErrorText(DWORD code) {
  WCHAR text[512] = {};
  // System messages may contain placeholders such as %1. No arguments are passed here, so inserts
  // must be ignored.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
  // A code the system has no text for still gives a usable message, for example "error 1234".
  std::string s = n ? Utf8(WString(text, n)) : "error " + std::to_string(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

WString DefaultPluginPath() {
  std::vector<WCHAR> buf(4096);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return TEXT("" QZV_READER_MODULE_NAME ".dll");
    // A truncated path returns the full buffer size, so only a smaller n proves the path complete.
    // Otherwise the buffer doubles, 4096 to 8192 and so on, and the call is repeated.
    if (n < buf.size()) {
      WString exe(buf.data(), n);
      const size_t slash = exe.find_last_of(TEXT("/\\"));
      // The separator stays on the folder: C:\tools\qzv.exe gives C:\tools\. Without a separator
      // the folder is empty and the module name stands alone.
      const WString dir = slash == WString::npos ? WString() : exe.substr(0, slash + 1);
      // Beside qzv (the build folder, the Windows install) or else where cmake --install puts it
      // relative to qzv (lib/qzv on POSIX). The platform loader finds the module under its own
      // suffix when the ".dll" file is absent.
      const WString installed = dir + TEXT("" QZV_INSTALLED_PLUGIN_DIR);
      std::error_code ec;
      // The installed folder wins only when the module is absent beside the executable and present
      // there. If it is in neither place, the path beside the executable is returned, and Load
      // reports the failure. The error_code overloads keep exists from throwing.
      if (installed != dir && !std::filesystem::exists(Utf8(dir) + QZV_READER_MODULE_NAME QZV_MODULE_SUFFIX, ec) &&
          std::filesystem::exists(Utf8(installed) + QZV_READER_MODULE_NAME QZV_MODULE_SUFFIX, ec)) {
        return installed + TEXT("" QZV_READER_MODULE_NAME ".dll");
      }
      return dir + TEXT("" QZV_READER_MODULE_NAME ".dll");
    }
    buf.resize(buf.size() * 2);
  }
}

// ---- Host ---------------------------------------------------------------------------------------

HRESULT Host::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  // Host has two interface bases, so a plain IUnknown request must always go through the same one:
  // COM compares IUnknown pointers to tell whether two objects are the same.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IHostQuery)) {
    *out = static_cast<IHostQuery*>(this);
  } else if (IsEqualIID(iid, IID_IHostLogger)) {
    *out = static_cast<IHostLogger*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef takes the mutex itself and the mutex is not recursive, so it must not be held here.
  AddRef();
  return S_OK;
}

ULONG Host::AddRef() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<ULONG>(++m_refs);
}

ULONG Host::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<ULONG>(--m_refs);
}

LONG Host::RefCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_refs;
}

void Host::SetFeature(LONG feature, bool present) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (present) {
    m_features.insert(feature);
  } else {
    m_features.erase(feature);
  }
}

void Host::SetText(ULONG id, WString text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Texts are appended, not replaced. Query takes the first match, so for a repeated id the
  // earliest text stands.
  m_texts.emplace_back(id, std::move(text));
}

HRESULT Host::Query(LONG key, LONG*, void* data, ULONG* size, LONG) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (key == QZV_QUERY_FEATURE) {
    if (!data || !size || *size < sizeof(LONG)) return E_INVALIDARG;
    LONG feature;
    std::memcpy(&feature, data, sizeof(feature));
    // S_FALSE also passes SUCCEEDED, so a caller must compare with S_OK to learn whether the
    // feature is present.
    return m_features.count(feature) ? S_OK : S_FALSE;
  }
  if (key == QZV_QUERY_HOST_TEXT) {
    if (!data || !size || *size < sizeof(HostTextRequest)) return E_INVALIDARG;
    auto* request = static_cast<HostTextRequest*>(data);
    auto it = std::find_if(m_texts.begin(), m_texts.end(), [&](const auto& t) { return t.first == request->ulTextId; });
    if (it == m_texts.end()) return E_FAIL;
    // usLength is 16 bits wide, so a longer text is cut to 65535 characters, keeping the reported
    // length from wrapping.
    const size_t length = std::min<size_t>(it->second.size(), 0xFFFF);
    // A request without a buffer asks for the length, without terminator, so the caller can
    // allocate and ask again.
    if (!request->pszBuffer) {
      request->usLength = static_cast<USHORT>(length);
      return S_OK;
    }
    // On entry usLength is the number of characters wanted, and the terminator comes on top: with
    // usLength 3, "abcde" gives "abc" and a zero at index 3, so the buffer needs room for 4.
    const size_t n = std::min<size_t>(length, request->usLength);
    std::memcpy(request->pszBuffer, it->second.data(), n * sizeof(WCHAR));
    request->pszBuffer[n] = 0;
    return S_OK;
  }
  return E_NOTIMPL;  // no capture in progress, nothing else to tell
}

HRESULT Host::RegisterClient(const WCHAR*, ULONG, GUID) { return S_OK; }

HRESULT Host::OpenChannel(GUID, const WCHAR*, ULONG, LONG, GUID* channelId) {
  // Every client gets the same fixed channel id; Command ignores both ids, so channels are not
  // told apart.
  if (channelId) *channelId = QzGuid("6A0D3C51-8E2F-4B7A-9C14-3F5E7D2B9A60");
  return S_OK;
}

HRESULT Host::Command(GUID, GUID, LONG command, void* data, ULONG size, ULONG) {
  std::lock_guard<std::mutex> lock(m_mutex);
  switch (command) {
    case QZV_LOGGER_CMD_WRITE: {
      if (!m_logStream || m_logThreshold <= 0 || !data) return S_OK;
      try {  // the plug-in calls this where no exception may pass
        // For this command size counts characters, while the level queries below compare it with a
        // byte size. Trailing zeros are dropped, so a count that includes the terminator works
        // too.
        WString text(static_cast<const WCHAR*>(data), size);
        while (!text.empty() && text.back() == WCHAR(0)) text.pop_back();
        std::string line = Utf8(text);
        if (line.empty() || line.back() != '\n') line += '\n';
        std::fputs(line.c_str(), m_logStream);
      } catch (const std::bad_alloc&) {
        // The literal needs no string allocation, so this notice can still be written when memory
        // has run out.
        std::fputs("(a log line of the plug-in is lost: out of memory)\n", m_logStream);
        return E_OUTOFMEMORY;
      }
      return S_OK;
    }
    case QZV_LOGGER_CMD_GET_LEVEL:
    case QZV_LOGGER_CMD_GET_TEXT_LEN: {
      if (!data || size < sizeof(LONG)) return E_INVALIDARG;
      // Without a log stream the threshold is out of reach, so no line is sent at all.
      const LONG value = command == QZV_LOGGER_CMD_GET_TEXT_LEN ? 0 : (m_logStream && m_logThreshold > 0 ? m_logThreshold : 0x7FFFFFFF);
      std::memcpy(data, &value, sizeof(value));
      return S_OK;
    }
    default:
      return S_OK;
  }
}

// ---- Plugin -------------------------------------------------------------------------------------

std::unique_ptr<Plugin> Plugin::Load(const WString& path, Host& host, std::string& error) {
  // Owned from the start, so each early return runs the destructor, which copes with a partly
  // filled object.
  std::unique_ptr<Plugin> p(new Plugin());
  p->m_path = path;
  p->m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!p->m_module) {
    // Read at once, because later calls may overwrite the thread's last error.
    const DWORD code = GetLastError();
    // The name the loader tried: on POSIX it takes the module under its own suffix for ".dll".
    WString tried = path;
    const WString dll = TEXT(".dll");
    if (!QZ_PLATFORM_WINDOWS && tried.size() > dll.size() && tried.compare(tried.size() - dll.size(), dll.size(), dll) == 0) {
      tried.replace(tried.size() - dll.size(), dll.size(), TEXT(".so"));
    }
    char loader[1024] = {};
    const DWORD words = QzGetModuleLoadErrorText(loader, sizeof loader);
    const std::string system = SystemErrorText(code);
    error = "cannot load the plug-in " + Utf8(tried) + ": " + system + " (error " + std::to_string(code) + ")";
    // What the loader itself said (the missing library a module needs, a wrong architecture ...).
    if (words > 0 && system != loader) error += "; the loader says: " + std::string(loader, words);
    return nullptr;
  }
  WCHAR loaded[4096];
  const DWORD n = GetModuleFileNameW(p->m_module, loaded, 4096);
  // On failure or truncation (n is 0 or 4096) the path stays as the caller gave it.
  if (n > 0 && n < 4096) p->m_path.assign(loaded, n);
  p->m_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(p->m_module, "DllGetClassObject")));
  p->m_canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(reinterpret_cast<void (*)()>(GetProcAddress(p->m_module, "DllCanUnloadNow")));
  p->m_setHost = reinterpret_cast<PFN_QZSetHost>(reinterpret_cast<void (*)()>(GetProcAddress(p->m_module, "QZSetHost")));
  if (!p->m_getClassObject || !p->m_canUnloadNow || !p->m_setHost) {
    error = Utf8(p->m_path) + " is not a QZV reader plug-in (an entry point is missing)";
    return nullptr;
  }
  // The host is bound before the first object is requested from the module; the destructor undoes
  // the two in reverse order.
  p->m_setHost(static_cast<IHostQuery*>(&host), nullptr);
  const HRESULT hr = p->GetFactory();
  if (FAILED(hr)) {
    error = "the plug-in has no reader class (" + HResultText(hr) + ")";
    return nullptr;
  }
  return p;
}

Plugin::~Plugin() {
  // The factory's code lives in the module, so its reference must go before FreeLibrary. After a
  // failed load the other two members are null and are skipped.
  m_factory.Reset();
  if (m_setHost) m_setHost(nullptr, nullptr);
  if (m_module) FreeLibrary(m_module);
}

HRESULT Plugin::GetFactory() {
  // Does nothing while the factory is held; after ReleaseFactory the next CreateReader fetches it
  // again.
  if (m_factory) return S_OK;
  return m_getClassObject(CLSID_QZVReader, IID_IClassFactory, m_factory.Put());
}

HRESULT Plugin::CreateReader(REFIID iid, void** out) {
  const HRESULT hr = GetFactory();
  if (FAILED(hr)) return hr;
  return m_factory->CreateInstance(nullptr, iid, out);
}

HRESULT Plugin::Describe(PlugInDescription& out) {
  ComRef<IQZVideoImportPlugIn> reader;
  HRESULT hr = CreateReader(IID_IQZVideoImportPlugIn, reader.Put());
  if (FAILED(hr)) return hr;
  PlugInInfo info{};
  hr = reader->GetPlugInInfo(&info);
  if (FAILED(hr)) return hr;
  out.size = info.ulSize;
  out.id = info.guidPlugInId;
  out.formatName = info.pszFormatName ? info.pszFormatName : "";
  out.description = info.pszDescription ? info.pszDescription : "";
  // The texts belong to the caller once GetPlugInInfo succeeds, so they are freed after copying.
  // CoTaskMemFree accepts null.
  CoTaskMemFree(info.pszFormatName);
  CoTaskMemFree(info.pszDescription);
  return hr;
}

// A factory still held by this object counts as a reference too, so call ReleaseFactory before
// expecting true.
bool Plugin::CanUnloadNow() const { return m_canUnloadNow && m_canUnloadNow() == S_OK; }

HRESULT InMemoryRebuild::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // No AddRef follows, as the object is not counted. Each cast selects the base whose method table
  // the caller will use.
  if (IsEqualIID(iid, IID_IUnknown)) *out = static_cast<IHostProgress*>(this);
  if (IsEqualIID(iid, IID_IRepairPermission)) *out = static_cast<IRepairPermission*>(this);
  return *out ? S_OK : E_NOINTERFACE;
}

}  // namespace hostkit
