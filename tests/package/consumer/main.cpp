// Loads the installed plug-in, creates a reader and asks it what it is; with a file name, has
// the reader check that file too. Exit 0 only when all of it works and the module can unload.
#include <qzv/qzv.h>

#if !QZ_PLATFORM_WINDOWS
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

// Follows a COM client's whole route: load the module, get the class factory, create a reader,
// query it, release everything and unload. The class check is declared by hand because its
// definition sits in headers_only.cpp, which ties both sources into one program. Each failing step
// returns through Fail at once, while a file that does not pass the check only sets the exit code,
// so the release and unload steps still run.
bool IsReaderClass(const CLSID& clsid);

namespace {
// The module loader of the platform (qzv/abi.h has the Windows headers on Windows).
#if QZ_PLATFORM_WINDOWS
using Module = HMODULE;
Module Load(const char* path) { return LoadLibraryA(path); }
void* Symbol(Module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
void Unload(Module m) { FreeLibrary(m); }
const char* LoadError() { return "LoadLibrary failed"; }
#else
using Module = void*;
Module Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(Module m, const char* name) { return dlsym(m, name); }
void Unload(Module m) { dlclose(m); }
const char* LoadError() { return dlerror(); }
#endif
}  // namespace

static int Fail(const char* what, HRESULT hr = S_OK) {
  std::fprintf(stderr, "qzv_consumer: %s (0x%08X)\n", what, static_cast<unsigned>(hr));
  return 1;
}

int main(int argc, char** argv) {
  Module module = Load(QZV_READER_MODULE);
  if (!module) return Fail(LoadError());
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(Symbol(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(Symbol(module, "DllCanUnloadNow"));
  if (!getClassObject || !canUnloadNow) return Fail("no DllGetClassObject/DllCanUnloadNow");

  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(CLSID_QZVReader, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return Fail("DllGetClassObject", hr);
  IQZVideoImportPlugIn* plugin = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IQZVideoImportPlugIn, reinterpret_cast<void**>(&plugin));
  factory->Release();
  if (FAILED(hr)) return Fail("CreateInstance", hr);

  PlugInInfo info{};
  info.ulSize = QZV_PLUGIN_INFO_SIZE;
  hr = plugin->GetPlugInInfo(&info);
  if (FAILED(hr) || !IsReaderClass(info.guidPlugInId) || !info.pszFormatName) return Fail("GetPlugInInfo", hr);
  std::printf("reader: %s\n", info.pszFormatName);

  int rc = 0;
  if (argc > 1) {
    IQZVideoStream* stream = nullptr;
    hr = plugin->QueryInterface(IID_IQZVideoStream, reinterpret_cast<void**>(&stream));
    if (FAILED(hr)) return Fail("no IQZVideoStream", hr);
    hr = stream->CheckFile(argv[1], nullptr, nullptr);
    std::printf("check %s: 0x%08X\n", argv[1], static_cast<unsigned>(hr));
    if (hr != S_OK) rc = 1;
    stream->Release();
  }
  plugin->Release();
  if (canUnloadNow() != S_OK) return Fail("the module holds on after every reader is released");
  Unload(module);
  return rc;
}
