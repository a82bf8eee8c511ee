// The loaded plug-in module and the host's logger, as a host sees them: QZSetHost binds the
// module's own bridge to the host's IHostLogger once; lines that pass the module's filters reach
// the host with translated flags, filtered ones cost the host nothing.
#include <gtest/gtest.h>

#include <string>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/LoadedModule.h"

namespace {

using qzvtest::FakeHost;
using qzvtest::FakeHostLogger;
using qzvtest::HostLoggerCall;

// Loaded once for the process and never freed: the module's bridge keeps the first host's
// logger for the life of the process, as a host would see it.
const qzvtest::LoadedModule& TheModule() {
  static qzvtest::LoadedModule module(QZV_MODULE_PATH);
  module.KeepLoaded();
  return module;
}

TEST(ModuleLogging, QZSetHostBindsTheHostLoggerOnceAndFilteredLinesNeverReachIt) {
  const qzvtest::LoadedModule& module = TheModule();
  ASSERT_TRUE(module.Loaded()) << QZV_MODULE_PATH;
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
