// Exports, class factory and module lock count of the statically linked plug-in.
#include <gtest/gtest.h>

#include "support/FakeHost.h"
#include "support/FakeHostVideoDefaults.h"
#include "support/LogCapture.h"
#include "dll/ClassFactory.h"
#include "dll/Exports.h"
#include "dll/ModuleLock.h"
#include "dll/OrvelApp.h"
#include "qzv/qzv.h"

namespace {

// Binds the logger bridge to the capture logger before any test hands QZSetHost a fake host.
class BindLogCapture : public ::testing::Environment {
 public:
  void SetUp() override { qzvtest::LogCapture::Bind(); }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new BindLogCapture);

constexpr GUID kOtherClass = QzGuid("11111111-2222-3333-4444-555555555555");
void* const kSentinel = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xDEADBEEF));

// Every test starts and must end with nothing outstanding.
class DllTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DllGetModuleLockCount(), 0); }
  void TearDown() override { EXPECT_EQ(DllGetModuleLockCount(), 0) << "a test leaked a reader, factory or lock"; }
};

IClassFactory* GetFactory() {
  void* out = nullptr;
  EXPECT_EQ(DllGetClassObject(CLSID_QZVReader, IID_IClassFactory, &out), S_OK);
  return static_cast<IClassFactory*>(out);
}

TEST_F(DllTest, GetClassObjectAnswersByClassAndInterface) {
  struct Case {
    const char* name;
    const CLSID& clsid;
    const IID& iid;
    HRESULT expected;
    bool outCleared;  // false: a result of S_OK hands out the factory, a failure leaves out as it was
  } cases[] = {
      {"plug-in class, IClassFactory", CLSID_QZVReader, IID_IClassFactory, S_OK, false},
      {"plug-in class, IUnknown", CLSID_QZVReader, IID_IUnknown, S_OK, false},
      {"plug-in class, a reader interface (only the factory is handed out)", CLSID_QZVReader, IID_IQZVideoStream,
       E_NOINTERFACE, false},
      {"unknown class", kOtherClass, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, true},
      {"the registration class-ID string is no class of ours", QzGuid("535B2EAE-41A8-4bf4-8188-70FF5026C7D8"),
       IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = kSentinel;
    EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &out), c.expected);
    if (c.expected == S_OK) {
      ASSERT_EQ(out, static_cast<IClassFactory*>(&GetClassFactory()));
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, c.outCleared ? nullptr : kSentinel);
    }
  }
}

TEST_F(DllTest, GetClassObjectWithNullOutPointerFailsCleanly) {
  // The framework's own lookup would clear a null out-pointer; a null pointer is refused instead.
  EXPECT_EQ(DllGetClassObject(kOtherClass, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(DllGetClassObject(CLSID_QZVReader, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(DllTest, FactoryReferencesHoldTheModuleOnce) {
  IClassFactory* a = GetFactory();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(DllGetModuleLockCount(), 1);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  IClassFactory* b = GetFactory();
  EXPECT_EQ(a, b);  // one factory per process
  EXPECT_EQ(GetClassFactory().RefCount(), 2);
  EXPECT_EQ(DllGetModuleLockCount(), 1) << "only the first factory reference counts in the module";
  EXPECT_EQ(b->Release(), 1u);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  // The factory is static: a later lookup hands out the same object again.
  IClassFactory* c = GetFactory();
  EXPECT_EQ(c, a);
  EXPECT_EQ(c->Release(), 0u);
}

TEST_F(DllTest, FactoryQueryInterface) {
  IClassFactory* f = GetFactory();
  void* out = kSentinel;
  EXPECT_EQ(f->QueryInterface(IID_IQZVideoStream, &out), E_NOINTERFACE);
  EXPECT_EQ(out, kSentinel) << "the factory leaves the out-pointer alone on failure";
  EXPECT_EQ(f->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  ASSERT_EQ(f->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IClassFactory*>(f));
  EXPECT_EQ(GetClassFactory().RefCount(), 2);
  static_cast<IUnknown*>(out)->Release();
  f->Release();
}

TEST_F(DllTest, LockServerHoldsTheModuleUntilUnlocked) {
  IClassFactory* f = GetFactory();
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a server lock is outstanding";
  EXPECT_EQ(DllRegisterServer(), S_FALSE);
  f = GetFactory();
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(DllTest, CreateInstanceRefusals) {
  IClassFactory* f = GetFactory();
  IUnknown* outer = static_cast<IUnknown*>(f);  // any object will do as an outer object
  struct Case {
    const char* name;
    IUnknown* outer;
    const IID& iid;
    bool nullOut;
    HRESULT expected;
  } cases[] = {
      {"null out-pointer", nullptr, IID_IQZVideoStream, true, E_INVALIDARG},
      {"aggregation is not supported", outer, IID_IQZVideoStream, false, CLASS_E_NOAGGREGATION},
      {"IUnknown is not a creatable interface", nullptr, IID_IUnknown, false, E_NOINTERFACE},
      {"IQZStatus is reached through QueryInterface only", nullptr, IID_IQZStatus, false, E_NOINTERFACE},
      {"IQZBasicAudioReader is reached through QueryInterface only", nullptr, IID_IQZBasicAudioReader, false,
       E_NOINTERFACE},
      {"IClassFactory", nullptr, IID_IClassFactory, false, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = kSentinel;
    EXPECT_EQ(f->CreateInstance(c.outer, c.iid, c.nullOut ? nullptr : &out), c.expected);
    if (!c.nullOut) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(DllGetModuleLockCount(), 1) << "no reader may outlive a refused request";
  }
  f->Release();
}

TEST_F(DllTest, CreateInstanceGivesReaderWithOneReference) {
  IClassFactory* f = GetFactory();
  const LONG before = DllGetModuleLockCount();
  for (const IID* iid : {&IID_IQZVideoImportPlugIn, &IID_IQZVideoStream}) {
    void* out = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, *iid, &out), S_OK);
    ASSERT_NE(out, nullptr);
    auto* reader = static_cast<IUnknown*>(out);
    EXPECT_EQ(DllGetModuleLockCount(), before + 1) << "one reader reference";
    EXPECT_EQ(reader->AddRef(), 2u);
    EXPECT_EQ(reader->Release(), 1u);
    EXPECT_EQ(reader->Release(), 0u);
    EXPECT_EQ(DllGetModuleLockCount(), before);
  }
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(DllTest, ReaderKeepsModuleLoadedAfterFactoryIsReleased) {
  IClassFactory* f = GetFactory();
  void* out = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IQZVideoStream, &out), S_OK);
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a reader reference is outstanding";
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(DllTest, RegistrationWritesNothing) {
  EXPECT_EQ(DllRegisterServer(), S_OK);
  // The one registration entry is complete; the key it deletes does not exist here.
  EXPECT_EQ(DllUnregisterServer(), S_OK);
}

// ---- QZSetHost --------------------------------------------------------------------------------

// A host that notes, on the first reference it receives, how many references another host
// still has.
class WatchingHost : public qzvtest::FakeHost {
 public:
  explicit WatchingHost(const qzvtest::FakeHost* other) : m_other(other) {}
  ULONG STDMETHODCALLTYPE AddRef() override {
    if (m_otherRefsAtFirstAddRef < 0) m_otherRefsAtFirstAddRef = m_other->RefCount();
    return FakeHost::AddRef();
  }
  LONG m_otherRefsAtFirstAddRef = -1;

 private:
  const qzvtest::FakeHost* m_other;
};

// Each test unbinds its hosts before they go out of scope.
using SetHostTest = DllTest;

TEST_F(SetHostTest, KeepsHostAndItsInterfaces) {
  qzvtest::FakeHostVideoDefaults defaults;  // outlives the host, which holds a reference to it
  qzvtest::FakeHost host;
  host.AddInterface(IID_IHostVideoDefaults, &defaults);
  const LONG defaultsRefs = defaults.RefCount();
  EXPECT_EQ(QZSetHost(&host, nullptr), S_OK);
  EXPECT_EQ(OrvelApp_GetHost(), static_cast<IUnknown*>(&host));
  EXPECT_EQ(OrvelApp_GetHostQuery(), static_cast<IHostQuery*>(&host));
  EXPECT_EQ(OrvelApp_GetHostVideoDefaults(), static_cast<IHostVideoDefaults*>(&defaults));
  EXPECT_EQ(host.RefCount(), 2) << "the host object and its IHostQuery";
  EXPECT_EQ(defaults.RefCount(), defaultsRefs + 1);
  EXPECT_EQ(host.QueryInterfaceCount(IID_IHostVideoDefaults), 1);
  EXPECT_EQ(host.QueryInterfaceCount(IID_IHostQuery), 1);

  EXPECT_EQ(QZSetHost(nullptr, nullptr), S_OK);
  EXPECT_EQ(OrvelApp_GetHost(), nullptr);
  EXPECT_EQ(OrvelApp_GetHostQuery(), nullptr);
  EXPECT_EQ(OrvelApp_GetHostVideoDefaults(), nullptr);
  EXPECT_EQ(host.RefCount(), 0);
  EXPECT_EQ(defaults.RefCount(), defaultsRefs);
}

TEST_F(SetHostTest, AbsentHostInterfacesStayNull) {
  qzvtest::FakeHost host;
  host.SetHasHostQuery(false);
  EXPECT_EQ(QZSetHost(&host, nullptr), S_OK);
  EXPECT_EQ(OrvelApp_GetHost(), static_cast<IUnknown*>(&host));
  EXPECT_EQ(OrvelApp_GetHostQuery(), nullptr);
  EXPECT_EQ(OrvelApp_GetHostVideoDefaults(), nullptr);
  EXPECT_EQ(host.RefCount(), 1) << "only the host object itself";
  QZSetHost(nullptr, nullptr);  // before the host goes out of scope
}

TEST_F(SetHostTest, SecondHostReplacesFirstAfterReleasingIt) {
  qzvtest::FakeHost first;
  WatchingHost second(&first);
  ASSERT_EQ(QZSetHost(&first, nullptr), S_OK);
  ASSERT_EQ(first.RefCount(), 2);
  EXPECT_EQ(QZSetHost(&second, nullptr), S_OK);
  EXPECT_EQ(second.m_otherRefsAtFirstAddRef, 0) << "the first host's references go before the second's are taken";
  EXPECT_EQ(first.RefCount(), 0);
  EXPECT_EQ(second.RefCount(), 2);
  EXPECT_EQ(first.AddRefCount(), first.ReleaseCount());
  EXPECT_EQ(OrvelApp_GetHostQuery(), static_cast<IHostQuery*>(&second));
  // The same host again: its old references are dropped and taken anew, the count stays exact.
  EXPECT_EQ(QZSetHost(&second, nullptr), S_OK);
  EXPECT_EQ(second.RefCount(), 2);
  QZSetHost(nullptr, nullptr);  // before the hosts go out of scope
}

TEST(ModuleApplication, InitInstanceRanAtLoad) {
  // The core is linked into this test program, so the module is the executable itself.
  HINSTANCE h = OrvelApp_GetInstanceHandle();
  ASSERT_NE(h, nullptr);
  WCHAR mine[4096];
  WCHAR exe[4096];
  ASSERT_GT(GetModuleFileNameW(h, mine, 4096), 0u);
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, 4096), 0u);
  EXPECT_EQ(std::basic_string<WCHAR>(mine), std::basic_string<WCHAR>(exe));
}

}  // namespace
