// The built module exports exactly the five entry points, as its export table in the module file
// lists them.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "support/ExportTable.h"

namespace {

TEST(ModuleExports, ExactlyTheFiveEntryPoints) {
  const std::optional<std::set<std::string>> exports = qzvtest::ModuleExports(QZV_MODULE_PATH);
  ASSERT_TRUE(exports.has_value());
  const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                          "DllUnregisterServer", "QZSetHost"};
  EXPECT_EQ(*exports, expected);
}

}  // namespace
