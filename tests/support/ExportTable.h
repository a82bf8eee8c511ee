// What a built module file says about itself, read from the file: the names it exports (the
// defined global symbols of an ELF64 module's dynamic symbol table, the names of a PE32+ module's
// export directory), and for PE32+ files the DLLs it imports and its section table.
//
//   const auto exports = qzvtest::ModuleExports(QZV_MODULE_PATH);
//   ASSERT_TRUE(exports.has_value());
//   EXPECT_EQ(*exports, (std::set<std::string>{"DllGetClassObject", "QZSetHost"}));
//
// Every read is bounds-checked: a table that runs outside the file, or a file cut short, gives
// nullopt with a test failure that says why, never an answer read from outside the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace qzvtest {

using ModuleBytes = std::span<const unsigned char>;

// The exported names of the module file at path (UTF-8), or nullopt with a test failure: a file
// that cannot be read, neither a 64-bit ELF nor a PE32+ module, or a table outside the file.
std::optional<std::set<std::string>> ModuleExports(const std::string& path);
std::optional<std::set<std::string>> ModuleExports(ModuleBytes file);

// The DLL names of a PE32+ module's import and delay-import directories, as the file spells
// them; nullopt with a test failure for anything else or a directory outside the file.
std::optional<std::set<std::string>> ModuleImports(const std::string& path);
std::optional<std::set<std::string>> ModuleImports(ModuleBytes file);

// One entry of a PE32+ section table. Names longer than eight characters ("/N" in the table)
// are read from the COFF string table.
struct ModuleSection {
  std::string name;
  std::uint64_t fileOffset = 0;  // of the raw data
  std::uint64_t fileSize = 0;    // raw data size
};
std::optional<std::vector<ModuleSection>> ModuleSections(const std::string& path);
std::optional<std::vector<ModuleSection>> ModuleSections(ModuleBytes file);

// The bytes of a file (UTF-8 path), or nullopt with a test failure when it cannot be read.
std::optional<std::vector<unsigned char>> ReadModuleFile(const std::string& path);

}  // namespace qzvtest
