// Drives the built plug-in module exactly as a host does: load it with the platform's loader,
// bind a host object, create readers through the class factory, use them, let go, unload.
// Only the contract header and the platform loader are used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/LoadedModule.h"

namespace {

// A progress object; the reader keeps the pointer without taking a reference.
struct CountingProgress : IHostProgress {
  // A refusal that leaves the out pointer alone is enough here: the test hands this object over as
  // an IHostProgress pointer in StatusInfo and expects the reader to use it as it is.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // AddRef and Release just count and do not delete, because the test keeps the object on its
  // stack. The count starts at 0, so a value of 0 afterwards means that references taken and given
  // back are in balance.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginProgress(const char*, LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgress(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndProgress() override { return S_OK; }
  LONG refs = 0;
};

// Loads the plug-in anew for each test and unloads it afterwards. The fixture has the same short
// name as the support class, so the member below has to be written qzvtest::LoadedModule.
class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    // The entry points are function pointers that the tests call without another check. A fatal
    // failure in SetUp keeps the test body from running, so a missing export does not end in a
    // call through null.
    ASSERT_TRUE(module.getClassObject && module.canUnloadNow && module.registerServer && module.unregisterServer &&
                module.setHost);
    ASSERT_EQ(module.canUnloadNow(), S_OK);
  }
  void TearDown() override {
    // Some tests free the module themselves to look at the host afterwards; the check keeps
    // TearDown from freeing it a second time.
    if (module.Loaded()) {
      EXPECT_TRUE(module.Free());
    }
  }

  qzvtest::LoadedModule module;
};

// The order matters: the end-to-end test picks interfaces out by position (0, 1, 2, 3 and 6), and
// the seven entries are part of its reference count. A new entry changes both.
const IID* const kReaderInterfaces[] = {&IID_IQZVideoStream,      &IID_IQZVideoImportPlugIn, &IID_IQZStatus,
                                        &IID_IQZClientServerExchange2, &IID_IQZBasicAudioReader,
                                        &IID_IQZColorFormatSupport, &IID_IUnknown};

TEST_F(LoadedModule, HostDrivesReadersFromEndToEnd) {
  qzvtest::FakeHostLogger logger;  // outlives the host, which holds a reference to it
  qzvtest::FakeHost host;
  host.AddInterface(IID_IHostLogger, &logger);
  host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
  ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
  EXPECT_EQ(host.RefCount(), 2) << "the host object and its IHostQuery";

  // The logger bridge registered this plug-in with the host's logger.
  bool registered = false, opened = false;
  // The two flags prove that the calls took place. Without them an empty call list would pass,
  // since the checks inside the loop would not run.
  for (const auto& call : logger.Calls()) {
    if (call.kind == qzvtest::HostLoggerCall::Kind::RegisterClient) {
      registered = true;
      EXPECT_EQ(call.name, TEXT("QZV Reader DLL"));
      EXPECT_TRUE(IsEqualGUID(call.clientId, CLSID_QZVReader));
    }
    if (call.kind == qzvtest::HostLoggerCall::Kind::OpenChannel) {
      opened = true;
      EXPECT_EQ(call.name, TEXT("QZV Reader"));
    }
  }
  EXPECT_TRUE(registered);
  EXPECT_TRUE(opened);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(module.getClassObject(CLSID_QZVReader, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(module.canUnloadNow(), S_FALSE);

  CountingProgress progress;
  for (const IID* creatable : {&IID_IQZVideoImportPlugIn, &IID_IQZVideoStream}) {
    SCOPED_TRACE(IsEqualIID(*creatable, IID_IQZVideoStream) ? "created as IQZVideoStream" : "created as IQZVideoImportPlugIn");
    // Forgets the queries of the pass before; otherwise the second creation would be compared
    // against the features asked by both.
    host.ClearQueryCalls();
    IUnknown* created = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, *creatable, reinterpret_cast<void**>(&created)), S_OK);
    EXPECT_EQ(host.FeaturesAsked(), (std::vector<LONG>{44, 45, 46, 47}));

    std::vector<IUnknown*> held;
    for (const IID* iid : kReaderInterfaces) {
      void* p = nullptr;
      ASSERT_EQ(created->QueryInterface(*iid, &p), S_OK);
      // The cast from void* holds because a COM interface pointer can be used as an IUnknown
      // pointer. The casts further down turn the same address back into the interface it was
      // queried for.
      held.push_back(static_cast<IUnknown*>(p));
    }
    EXPECT_EQ(static_cast<void*>(held[0]), static_cast<void*>(held[6])) << "IQZVideoStream is the IUnknown";
    // 1 from CreateInstance + 7 from the loop + 1 from this AddRef = 9. The Release that follows
    // takes the last one back at once.
    EXPECT_EQ(created->AddRef(), 9u) << "creation reference plus seven queries plus this one";
    created->Release();

    auto* plugin = static_cast<IQZVideoImportPlugIn*>(held[1]);
    PlugInInfo info{};
    ASSERT_EQ(plugin->GetPlugInInfo(&info), S_OK);
    EXPECT_EQ(info.ulSize, 48u);
    EXPECT_TRUE(IsEqualGUID(info.guidPlugInId, CLSID_QZVReader));
    EXPECT_STREQ(info.pszFormatName, "QZV");
    EXPECT_STREQ(info.pszDescription, "Internal QZV Import");
    CoTaskMemFree(info.pszFormatName);  // the host's own free for the plug-in's blocks
    CoTaskMemFree(info.pszDescription);

    StatusInfo status{};
    status.pProgress = &progress;
    EXPECT_EQ(static_cast<IQZStatus*>(held[2])->SetStatusInfo(&status), S_OK);
    EXPECT_EQ(progress.refs, 0) << "the progress object is used without a reference";

    auto* exchange = static_cast<IQZClientServerExchange2*>(held[3]);
    const double fps = 23.976;
    EXPECT_EQ(exchange->Set(QZV_KEY_FRAME_RATE_OVERRIDE, QZV_FRAME_RATE_OVERRIDE_ID, sizeof(fps), &fps), S_OK);
    double back = 0;
    ULONG size = sizeof(back);
    EXPECT_EQ(exchange->Get(QZV_KEY_FRAME_RATE_OVERRIDE, QZV_FRAME_RATE_OVERRIDE_ID, &size, &back), S_OK);
    EXPECT_EQ(back, fps);

    // Gives back the seven queried references, which leaves the one from CreateInstance; the next
    // Release must therefore answer 0.
    for (IUnknown* p : held) p->Release();
    EXPECT_EQ(created->Release(), 0u);
  }
  EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "the factory is still held";
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(module.canUnloadNow(), S_OK);
  EXPECT_EQ(module.registerServer(), S_OK);
  EXPECT_EQ(module.unregisterServer(), S_OK);

  EXPECT_EQ(module.setHost(nullptr, nullptr), S_OK);
  EXPECT_EQ(host.RefCount(), 0);
  // Unload while the host logger still exists: the module's bridge may hold it until then.
  ASSERT_TRUE(module.Free());
}

// The host is deliberately not taken back with setHost(nullptr, nullptr): unloading has to drop
// both references itself, while the host object on the test's stack still exists.
TEST_F(LoadedModule, UnloadReleasesTheHost) {
  qzvtest::FakeHost host;
  ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
  ASSERT_EQ(host.RefCount(), 2);
  ASSERT_EQ(module.canUnloadNow(), S_OK) << "a bound host does not keep the module";
  ASSERT_TRUE(module.Free());
  EXPECT_EQ(host.RefCount(), 0) << "the application object's shut-down hook dropped the host";
}

TEST_F(LoadedModule, UnknownClassIsRefused) {
  // Starts as a non-null value, so that the null found afterwards shows the failing call cleared
  // it.
  void* out = reinterpret_cast<void*>(static_cast<ULONG_PTR>(1));
  EXPECT_EQ(module.getClassObject(CLSID_QZJpegCodec, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(module.canUnloadNow(), S_OK);
}

}  // namespace
