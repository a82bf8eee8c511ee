// Codec objects from the sibling module: the sibling's path next to this module's file, the
// failures on the way (each with its fixed line), the reference counts of factory, object and
// host, and the host hand-over to the sibling's QZSetHost. The siblings are small fake modules
// (tests/host/siblings) built into QZV_TEST_SIBLING_DIR; the module file name GetModulePath asks
// for is scripted, except in the test of the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "dll/Exports.h"
#include "dll/OrvelApp.h"
#include "host/CodecLoader.h"
#include "host/HostDefaults.h"
#include "host/siblings/fake_sibling.h"
#include "platform/qzwin.h"
#include "qzv/guids.h"
#include "support/FakeHost.h"
#include "support/LogCapture.h"

namespace {

using qzvtest::LogCapture;
using qzvtest::WideText;

constexpr ULONG kHostFlagSite = 0x08;  // LOGGER_FLAG 0x10 as the host sees it

WideText Wide(const char* s) {
  WideText w;
  for (; *s; ++s) w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
  return w;
}

constexpr WCHAR kSep = QzOSAL::kQzPlatformPathStyle == QzOSAL::QzPathStyle::Windows ? TEXT('\\') : TEXT('/');

// A path written with '/' in the platform's own separators (the path rules of the Windows style
// only look for backslashes).
WideText Native(WideText path) {
  std::replace(path.begin(), path.end(), TEXT('/'), kSep);
  return path;
}

// The sibling folder as the system names loaded modules (on Windows with its drive: the loader
// takes only full paths).
const WideText& SiblingDir() {
  static const WideText dir = [] {
    const WideText given = Native(Wide(QZV_TEST_SIBLING_DIR));
    const WideText fake = given + kSep + TEXT("QZJPEG_x64.dll");
    const HMODULE module = LoadLibraryExW(fake.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    WCHAR file[4096] = {};
    const DWORD n = module ? GetModuleFileNameW(module, file, 4096) : 0;
    if (n == 0 || n >= 4096) return given;
    const WideText full(file, n);
    return full.substr(0, full.find_last_of(kSep));
  }();
  return dir;
}

WideText InSiblingDir(const WideText& relative) { return SiblingDir() + kSep + Native(relative); }

// ---- The scripted module file name -------------------------------------------------------------
struct ScriptedModuleName {
  WideText file;          // what the call reports
  bool fail = false;      // return 0 with the error below
  DWORD error = 0;
  std::vector<HMODULE> modules;  // the module handle of every call
};
ScriptedModuleName g_moduleName;

// Behaves like GetModuleFileNameW: a name that does not fit is cut, and the size returned.
DWORD ScriptedModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) {
  g_moduleName.modules.push_back(module);
  if (g_moduleName.fail) {
    SetLastError(g_moduleName.error);
    return 0;
  }
  const WideText& file = g_moduleName.file;
  if (file.size() >= size) {
    std::copy_n(file.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(file.begin(), file.end(), buffer);
  buffer[file.size()] = 0;
  return static_cast<DWORD>(file.size());
}

// ---- A loaded fake sibling ---------------------------------------------------------------------
class Sibling {
 public:
  explicit Sibling(const WCHAR* name) {
    // The same name and rules the loader uses; the module stays loaded like the loader's.
    const HMODULE module = LoadLibraryExW(InSiblingDir(name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module) {
      m_get = reinterpret_cast<PFN_FakeSiblingGetControl>(
          reinterpret_cast<void (*)()>(GetProcAddress(module, "FakeSiblingGetControl")));
    }
  }
  bool Loaded() const { return m_get != nullptr; }
  // The script at its defaults and an empty record.
  FakeSiblingControl& Reset() { return *m_get(true); }
  // The control block with the live counts as they are now.
  const FakeSiblingControl& Now() const { return *m_get(false); }

 private:
  PFN_FakeSiblingGetControl m_get = nullptr;
};

// A host kept by this module's QZSetHost for the scope (dropped before the host goes).
class KeptHost {
 public:
  explicit KeptHost(bool keep = true) {
    if (keep) QZSetHost(&host, nullptr);
  }
  ~KeptHost() { QZSetHost(nullptr, nullptr); }
  KeptHost(const KeptHost&) = delete;
  KeptHost& operator=(const KeptHost&) = delete;
  qzvtest::FakeHost host;
};

// An object pointer that the loader must overwrite.
void* const kSentinel = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5A5A5A5A));

class CodecLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LogCapture::Bind());
    QZSetHost(nullptr, nullptr);  // no host kept
    g_moduleName = ScriptedModuleName{};
    ModuleAt(TEXT("QZVReader_x64.dll"));
    CodecLoader_SetModuleFileNameFunc(&ScriptedModuleFileName);
    ASSERT_TRUE(codec.Loaded()) << "fake sibling missing in " << QZV_TEST_SIBLING_DIR;
    codec.Reset();
  }
  void TearDown() override {
    CodecLoader_SetModuleFileNameFunc(nullptr);
    QZSetHost(nullptr, nullptr);
  }

  // This module's file, relative to the sibling folder.
  static void ModuleAt(const WCHAR* relative) { g_moduleName.file = InSiblingDir(relative); }

  // Exactly one captured line: it starts with head, ends with tail and carries the site flag.
  static void ExpectOneLine(const LogCapture& capture, const WideText& head, const WideText& tail) {
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << capture.Dump();
    const WideText& text = lines[0].text;
    EXPECT_EQ(text.substr(0, head.size()), head) << capture.Dump();
    ASSERT_GE(text.size(), head.size() + tail.size()) << capture.Dump();
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << capture.Dump();
    EXPECT_EQ(lines[0].flags, kHostFlagSite);
  }

  Sibling codec{TEXT("QZJPEG_x64.dll")};
};

TEST_F(CodecLoaderTest, SiblingPathIsTheGivenNameInThisModulesFolder) {
  struct Case {
    const char* what;
    const WCHAR* module;  // relative to the sibling folder, '/' for the separator
    const WCHAR* name;
    const WCHAR* expected;
  } const cases[] = {
      {"plain folder", TEXT("QZVReader_x64.dll"), TEXT("QZJPEG_x64.dll"), TEXT("QZJPEG_x64.dll")},
      {"folder reached through ..", TEXT("plugins/../QZVReader_x64.dll"), TEXT("QZJPEG_x64.dll"), TEXT("QZJPEG_x64.dll")},
      {"two levels of ..", TEXT("a/b/../../QZVReader_x64.dll"), TEXT("QZJPEG_x64.dll"), TEXT("QZJPEG_x64.dll")},
      {"folder reached through .", TEXT("./plugins/./QZVReader_x64.dll"), TEXT("QZJPEG_x64.dll"), TEXT("plugins/QZJPEG_x64.dll")},
      {"name without a dot has no extension", TEXT("QZVReader_x64.dll"), TEXT("QZJPEG"), TEXT("QZJPEG")},
      {"name split at its last dot", TEXT("QZVReader_x64.dll"), TEXT("codec.v2.dll"), TEXT("codec.v2.dll")},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleAt(c.module);
    EXPECT_EQ(WideText(ResolveSiblingPath(c.name).Text()), InSiblingDir(c.expected));
  }
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
  // Every call asked for the file of the module handle the application object keeps.
  ASSERT_EQ(g_moduleName.modules.size(), std::size(cases));
  for (HMODULE m : g_moduleName.modules) EXPECT_EQ(m, OrvelApp_GetInstanceHandle());
  EXPECT_NE(OrvelApp_GetInstanceHandle(), nullptr);
}

TEST_F(CodecLoaderTest, ModuleFileNameFailuresLoadNothing) {
  const WideText longFolder(2044 - SiblingDir().size(), TEXT('d'));  // "<dir>/ddd/x": 2047 characters
  struct Case {
    const char* what;
    bool fail;
    WideText file;
    const char* head;  // of the one line written; null: none
  } const cases[] = {
      {"no file name (error 6)", true, WideText(),
       "QZJPEGDLL/QZJPEG/QZJPEG(40) GetModulePath:  ERROR GetModuleFileName FAILED (LastError = 6(0x00000006)"},
      {"exactly 2048 characters do not fit", false, InSiblingDir(longFolder + TEXT("/xy")),
       "QZJPEGDLL/QZJPEG/QZJPEG(44) GetModulePath:  ERROR_INSUFFICIENT_BUFFER (LastError = 122(0x0000007A)"},
      {"2047 characters fit", false, InSiblingDir(longFolder + TEXT("/x")), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_moduleName.fail = c.fail;
    g_moduleName.error = ERROR_INVALID_HANDLE;
    g_moduleName.file = c.file;
    LogCapture capture;
    const QzOSAL::QzPath path = GetModulePath();
    if (!c.head) {
      EXPECT_EQ(WideText(path.Text()), c.file);
      EXPECT_EQ(path.FullPath().Length(), 2047);
      EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
      continue;
    }
    EXPECT_TRUE(path.IsEmpty());
    ExpectOneLine(capture, Wide(c.head), TEXT(")\n"));
    capture.Clear();
    EXPECT_EQ(WideText(ResolveSiblingPath(TEXT("QZJPEG_x64.dll")).Text()), WideText(TEXT("QZJPEG_x64.dll")));
    // The bare name is not handed to the loader: the system would take any module of that name
    // along its search path, here the fake codec this test program has already loaded.
    capture.Clear();
    void* out = kSentinel;
    EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(codec.Now().getClassObjectCalls, 0) << "a module found by its bare name was used";
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u) << capture.Dump();
    EXPECT_EQ(lines[1].text.rfind(Wide("QZJPEGDLL/QZJPEG/QZJPEG(85) QZCoCreateInstance: ERROR LoadLibraryEx FAILED for "
                                       "library QZJPEG_x64.dll (LastError = 126(0x0000007E)"),
                                  0),
              0u)
        << capture.Dump();
  }
}

TEST_F(CodecLoaderTest, ModuleFileNameThatIsNoFullPathLoadsNothing) {
  // A module file name reported relative to some folder gives a sibling path that the system
  // would look for along its search path.
  g_moduleName.file = Native(TEXT("plugins/QZVReader_x64.dll"));
  LogCapture capture;
  void* out = kSentinel;
  EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(codec.Now().getClassObjectCalls, 0);
  ExpectOneLine(capture,
                Wide("QZJPEGDLL/QZJPEG/QZJPEG(85) QZCoCreateInstance: ERROR LoadLibraryEx FAILED for library ") +
                    Native(TEXT("plugins/QZJPEG_x64.dll")) + Wide(" (LastError = 126(0x0000007E)"),
                TEXT(")\n"));
}

TEST_F(CodecLoaderTest, MissingSiblingFailsAndLogsAtLevelFiveOnEveryCall) {
  ModuleAt(TEXT("empty/QZVReader_x64.dll"));  // a folder without the codec
  const WideText head = Wide("QZJPEGDLL/QZJPEG/QZJPEG(85) QZCoCreateInstance: ERROR LoadLibraryEx FAILED for library ") +
                        InSiblingDir(TEXT("empty/QZJPEG_x64.dll")) + Wide(" (LastError = 126(0x0000007E)");
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call == 1 ? "first call" : "second call: nothing was kept from the first");
    LogCapture capture(1, 5);  // the host takes level 5 and above
    void* out = kSentinel;
    EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), E_FAIL);
    EXPECT_EQ(out, nullptr);
    ExpectOneLine(capture, head, TEXT(")\n"));
  }
  LogCapture above(1, 6);  // a host that only takes level 6: the line is level 5
  void* out = nullptr;
  EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), E_FAIL);
  EXPECT_TRUE(above.Lines().empty()) << above.Dump();
}

TEST_F(CodecLoaderTest, SiblingWithoutDllGetClassObjectFails) {
  Sibling sibling(TEXT("fake_no_class_object.dll"));
  ASSERT_TRUE(sibling.Loaded());
  sibling.Reset();
  KeptHost kept;
  LogCapture capture;
  void* out = kSentinel;
  EXPECT_EQ(QZCoCreateInstance(TEXT("fake_no_class_object.dll"), CLSID_QZJpegCodec, IID_IJpegDecoder, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  ExpectOneLine(capture,
                Wide("QZJPEGDLL/QZJPEG/QZJPEG(92) QZCoCreateInstance: ERROR GetProcAddress FAILED for DllGetClassObject "
                     "(LastError = 127(0x0000007F)"),
                TEXT(")\n"));
  EXPECT_EQ(sibling.Now().setHostCalls, 0) << "no hand-over without an object";
}

TEST_F(CodecLoaderTest, DllGetClassObjectOtherThanSOkIsReturned) {
  struct Case {
    const char* what;
    HRESULT result;
    bool factoryHandedOut;  // with the failing result
    const char* hex;
  } const cases[] = {
      {"S_FALSE", S_FALSE, false, "0x00000001"},
      {"S_FALSE with a factory: its reference is dropped", S_FALSE, true, "0x00000001"},
      {"class not available", QZ_HR(0x80040111u), false, "0x80040111"},
  };
  KeptHost kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSiblingControl& control = codec.Reset();
    control.getClassObjectResult = c.result;
    control.factoryWithFailure = c.factoryHandedOut;
    LogCapture capture;
    void* out = kSentinel;
    EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), c.result);
    EXPECT_EQ(out, nullptr);
    // Without a line feed of its own, the line has none.
    ExpectOneLine(capture,
                  Wide("QZJPEGDLL/QZJPEG/QZJPEG(99) QZCoCreateInstance: ERROR DllGetClassObject FAILED for "
                       "IID_IClassFactory (HRESULT = ") + Wide(c.hex) + Wide(" - "),
                  TEXT(")"));
    const FakeSiblingControl& now = codec.Now();
    EXPECT_EQ(now.getClassObjectCalls, 1);
    EXPECT_TRUE(now.clsid == CLSID_QZJpegCodec);
    EXPECT_TRUE(now.factoryIid == IID_IClassFactory);
    EXPECT_EQ(now.createInstanceCalls, 0);
    EXPECT_EQ(now.factoryRefs, 0);
    EXPECT_EQ(now.setHostCalls, 0);
  }
}

TEST_F(CodecLoaderTest, CreateInstanceFailureNamesTheInterface) {
  struct Case {
    const char* what;
    const IID* iid;
    const char* text;
  } const cases[] = {
      {"decoder interface: bytes 8-15 as two little-endian numbers", &IID_IJpegDecoder, "f9a822e4-baf6-48c0-846851a9-249e8abc"},
      {"no leading zeros", &IID_IClassFactory, "1-0-0-c0-46000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSiblingControl& control = codec.Reset();
    control.createInstanceResult = E_NOINTERFACE;
    control.garbageOnFailure = true;  // a failing factory that writes into the out-pointer anyway
    LogCapture capture;
    void* out = kSentinel;
    EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, *c.iid, &out, 1), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ExpectOneLine(capture,
                  Wide("QZJPEGDLL/QZJPEG/QZJPEG(108) QZCoCreateInstance: ERROR IClassFactory::CreateInstance FAILED "
                       "for interface ") + Wide(c.text) + Wide(" (HRESULT = 0x80004002 - "),
                  TEXT(")"));
    const FakeSiblingControl& now = codec.Now();
    EXPECT_EQ(now.createInstanceCalls, 1);
    EXPECT_TRUE(now.objectIid == *c.iid);
    EXPECT_TRUE(now.outerWasNull);
    EXPECT_EQ(now.factoryRefs, 0) << "the factory is released";
    EXPECT_EQ(now.setHostCalls, 0);
  }
}

TEST_F(CodecLoaderTest, CreatedObjectComesWithTheHostHandedToTheSibling) {
  struct Case {
    const char* what;
    bool hostSet;  // QZSetHost of this module called with a host
    HRESULT createResult;
  } const cases[] = {
      {"QZSetHost not called: the sibling gets null", false, S_OK},
      {"the kept host, with a reference for the call", true, S_OK},
      {"a success code of CreateInstance is the result", true, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptHost kept(c.hostSet);
    qzvtest::FakeHost& host = kept.host;
    const LONG hostRefs = host.RefCount();
    FakeSiblingControl& control = codec.Reset();
    control.createInstanceResult = c.createResult;
    LogCapture capture;

    // Nothing is cached: each call asks for a factory again and hands the host over again.
    for (int call = 1; call <= 2; ++call) {
      void* out = nullptr;
      EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), c.createResult);
      ASSERT_NE(out, nullptr);
      const FakeSiblingControl& now = codec.Now();
      EXPECT_EQ(now.getClassObjectCalls, call);
      EXPECT_EQ(now.setHostCalls, call);
      EXPECT_EQ(now.host, c.hostSet ? static_cast<IUnknown*>(&host) : nullptr);
      EXPECT_EQ(now.reserved, nullptr);
      if (c.hostSet) {
        EXPECT_EQ(now.hostRefsSeen, static_cast<ULONG>(hostRefs + 1));
      }
      EXPECT_EQ(now.factoryRefs, 0);
      EXPECT_EQ(now.liveObjects, 1) << "one reference for the caller";
      static_cast<IUnknown*>(out)->Release();
      EXPECT_EQ(codec.Now().liveObjects, 0);
    }
    EXPECT_EQ(host.RefCount(), hostRefs);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
    QZSetHost(nullptr, nullptr);
    EXPECT_EQ(host.RefCount(), 0);
    EXPECT_EQ(host.AddRefCount(), host.ReleaseCount());
  }
}

TEST_F(CodecLoaderTest, SiblingWithoutQZSetHostStillGivesTheObject) {
  Sibling sibling(TEXT("fake_no_set_host.dll"));
  ASSERT_TRUE(sibling.Loaded());
  sibling.Reset();
  KeptHost kept;
  const LONG hostRefs = kept.host.RefCount();
  LogCapture capture;
  void* out = nullptr;
  EXPECT_EQ(QZCoCreateInstance(TEXT("fake_no_set_host.dll"), CLSID_QZJpegCodec, IID_IJpegDecoder, &out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(sibling.Now().liveObjects, 1);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(sibling.Now().liveObjects, 0);
  EXPECT_EQ(sibling.Now().factoryRefs, 0);
  EXPECT_EQ(kept.host.RefCount(), hostRefs);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

TEST_F(CodecLoaderTest, ModuleFolderThroughMissingFolderIsCanonicalisedBeforeLoading) {
  // "<dir>/not-there/../QZJPEG_x64.dll" cannot be opened as it stands on POSIX (the folder does
  // not exist); the canonical "<dir>/QZJPEG_x64.dll" can.
  ModuleAt(TEXT("not-there/../QZVReader_x64.dll"));
  LogCapture capture;
  void* out = nullptr;
  EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, &out, 1), S_OK) << capture.Dump();
  ASSERT_NE(out, nullptr);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(codec.Now().getClassObjectCalls, 1);
}

TEST_F(CodecLoaderTest, NullArgumentsAreRefusedBeforeLoading) {
  void* out = kSentinel;
  EXPECT_EQ(QZCoCreateInstance(nullptr, CLSID_QZJpegCodec, IID_IJpegDecoder, &out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, nullptr, 1), E_POINTER);
  EXPECT_EQ(codec.Now().getClassObjectCalls, 0);
  EXPECT_TRUE(g_moduleName.modules.empty());
}

TEST(CodecLoaderModulePath, DefaultIsThisModulesOwnFile) {
  // The core is linked into this test program: this module's file is the executable.
  WCHAR exe[4096] = {};
  const DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 2048u);
  QzOSAL::QzPath expected{QzOSAL::QzString(exe)};
  EXPECT_EQ(WideText(GetModulePath().Text()), WideText(expected.Text()));
  expected.SetFileNameAndExtension(TEXT("QZJPEG_x64.dll"));
  EXPECT_EQ(WideText(ResolveSiblingPath(TEXT("QZJPEG_x64.dll")).Text()), WideText(expected.Text()));
  EXPECT_EQ(HostServices_GetModuleInstance(), OrvelApp_GetInstanceHandle());
}

}  // namespace
