// The loaded plug-in module and the host's logger, as a host sees them: QZSetHost binds the
// module's own bridge to the host's IHostLogger once; lines that pass the module's filters reach
// the host with translated flags, filtered ones cost the host nothing.
#include <gtest/gtest.h>

#include <string>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"

namespace {

using qzvtest::FakeHost;
using qzvtest::FakeHostLogger;
using qzvtest::HostLoggerCall;

qzvtest::WideText Wide(const char* s) {
  qzvtest::WideText w;
  for (; *s; ++s) w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
  return w;
}

struct Module {
  HMODULE handle = nullptr;
  PFN_QZSetHost setHost = nullptr;
  PFN_DllGetClassObject getClassObject = nullptr;
};

// Loaded once for the process and never freed: the module's bridge keeps the first host's
// logger for the life of the process, as a host would see it.
const Module& LoadedModule() {
  static const Module module = [] {
    Module m;
    m.handle = LoadLibraryExW(Wide(QZV_MODULE_PATH).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m.handle) {
      m.setHost = reinterpret_cast<PFN_QZSetHost>(reinterpret_cast<void (*)()>(GetProcAddress(m.handle, "QZSetHost")));
      m.getClassObject = reinterpret_cast<PFN_DllGetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(m.handle, "DllGetClassObject")));
    }
    return m;
  }();
  return module;
}

TEST(ModuleLogging, QZSetHostBindsTheHostLoggerOnceAndFilteredLinesNeverReachIt) {
  const Module& module = LoadedModule();
  ASSERT_NE(module.handle, nullptr) << QZV_MODULE_PATH;
  ASSERT_NE(module.setHost, nullptr);
  ASSERT_NE(module.getClassObject, nullptr);

  // Kept to the end of the process: the module never releases the logger it bound.
  static FakeHostLogger* const logger = new FakeHostLogger;
  logger->SetThreshold(1);
  FakeHost host;
  host.AddInterface(IID_IHostLogger, logger);
  ASSERT_EQ(module.setHost(&host, nullptr), S_OK);

  const auto calls = logger->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, HostLoggerCall::Kind::RegisterClient);
  EXPECT_EQ(calls[0].name, TEXT("QZV Reader DLL"));
  EXPECT_TRUE(IsEqualGUID(calls[0].clientId, CLSID_QZVReader));
  EXPECT_EQ(calls[1].kind, HostLoggerCall::Kind::OpenChannel);
  EXPECT_EQ(calls[1].name, TEXT("QZV Reader"));
  std::vector<LONG> commands;
  for (size_t i = 2; i < calls.size(); ++i) commands.push_back(calls[i].command);
  EXPECT_EQ(commands, (std::vector<LONG>{5, 4, 2, 3}));

  // A second host does not take the logger over.
  FakeHostLogger second;
  FakeHost other;
  other.AddInterface(IID_IHostLogger, &second);
  ASSERT_EQ(module.setHost(&other, nullptr), S_OK);
  EXPECT_EQ(other.QueryInterfaceCount(IID_IHostLogger), 0);
  EXPECT_EQ(second.CallCount(), 0u);
  EXPECT_EQ(logger->CallCount(), 6u);

  ASSERT_EQ(module.setHost(nullptr, nullptr), S_OK);
  EXPECT_EQ(host.RefCount(), 0);
  EXPECT_EQ(other.RefCount(), 0);
}

}  // namespace
