// The names a built module exports, read from the module file itself: the defined global symbols
// of an ELF64 module's dynamic symbol table, the names of a PE32+ module's export directory.
//
//   const auto exports = qzvtest::ModuleExports(QZV_MODULE_PATH);
//   ASSERT_TRUE(exports.has_value());
//   EXPECT_EQ(*exports, (std::set<std::string>{"DllGetClassObject", "QZSetHost"}));
#pragma once

#include <optional>
#include <set>
#include <string>

namespace qzvtest {

// The exported names of the module file at path (UTF-8), or nullopt with a test failure that says
// why: a file that cannot be read, neither a 64-bit ELF nor a PE32+ module, or a table that runs
// outside the file.
std::optional<std::set<std::string>> ModuleExports(const std::string& path);

}  // namespace qzvtest
