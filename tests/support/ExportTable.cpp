#include "ExportTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace qzvtest {
namespace {

class Bytes {
 public:
  explicit Bytes(std::vector<unsigned char> b) : m_b(std::move(b)) {}
  // Little-endian unsigned value of n bytes at off; nullopt past the end.
  std::optional<std::uint64_t> U(std::uint64_t off, unsigned n) const {
    if (off > m_b.size() || n > m_b.size() - off) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(m_b[off + i]) << (8 * i);
    return v;
  }
  std::optional<std::string> Str(std::uint64_t off) const {
    if (off >= m_b.size()) return std::nullopt;
    auto end = std::find(m_b.begin() + static_cast<std::ptrdiff_t>(off), m_b.end(), 0);
    if (end == m_b.end()) return std::nullopt;
    return std::string(m_b.begin() + static_cast<std::ptrdiff_t>(off), end);
  }

 private:
  std::vector<unsigned char> m_b;
};

// The value of an optional read, or a test failure and an empty answer from the calling function.
#define REQUIRE(expr)                                   \
  ({                                                    \
    auto _v = (expr);                                   \
    if (!_v) {                                          \
      ADD_FAILURE() << "malformed module file: " #expr; \
      return {};                                        \
    }                                                   \
    *_v;                                                \
  })

// Defined global symbols of the ELF64 dynamic symbol table.
std::optional<std::set<std::string>> ElfExports(const Bytes& f) {
  const std::uint64_t shoff = REQUIRE(f.U(0x28, 8));
  const std::uint64_t shentsize = REQUIRE(f.U(0x3A, 2));
  const std::uint64_t shnum = REQUIRE(f.U(0x3C, 2));
  std::set<std::string> names;
  bool found = false;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint64_t sh = shoff + i * shentsize;
    if (REQUIRE(f.U(sh + 4, 4)) != 11) continue;  // SHT_DYNSYM
    found = true;
    const std::uint64_t symOff = REQUIRE(f.U(sh + 24, 8));
    const std::uint64_t symSize = REQUIRE(f.U(sh + 32, 8));
    const std::uint64_t link = REQUIRE(f.U(sh + 40, 4));
    const std::uint64_t entsize = REQUIRE(f.U(sh + 56, 8));
    if (entsize < 24) return std::nullopt;
    const std::uint64_t strOff = REQUIRE(f.U(shoff + link * shentsize + 24, 8));
    for (std::uint64_t s = symOff; s + entsize <= symOff + symSize; s += entsize) {
      const std::uint64_t info = REQUIRE(f.U(s + 4, 1));
      const std::uint64_t shndx = REQUIRE(f.U(s + 6, 2));
      const std::uint64_t bind = info >> 4;
      if (shndx == 0 || (bind != 1 && bind != 2)) continue;  // undefined, or local
      names.insert(REQUIRE(f.Str(strOff + REQUIRE(f.U(s, 4)))));
    }
  }
  if (!found) return std::nullopt;
  return names;
}

// Names of the PE32+ export directory.
std::optional<std::set<std::string>> PeExports(const Bytes& f) {
  const std::uint64_t pe = REQUIRE(f.U(0x3C, 4));
  if (REQUIRE(f.U(pe, 4)) != 0x00004550) return std::nullopt;  // "PE\0\0"
  const std::uint64_t sections = REQUIRE(f.U(pe + 6, 2));
  const std::uint64_t optSize = REQUIRE(f.U(pe + 20, 2));
  const std::uint64_t opt = pe + 24;
  if (REQUIRE(f.U(opt, 2)) != 0x20B) return std::nullopt;  // PE32+
  const std::uint64_t exportRva = REQUIRE(f.U(opt + 112, 4));
  const std::uint64_t sectionTable = opt + optSize;
  auto fileOffset = [&](std::uint64_t rva) -> std::optional<std::uint64_t> {
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::uint64_t s = sectionTable + i * 40;
      auto vsize = f.U(s + 8, 4), vaddr = f.U(s + 12, 4), raw = f.U(s + 20, 4);
      if (!vsize || !vaddr || !raw) return std::nullopt;
      if (rva >= *vaddr && rva < *vaddr + *vsize) return rva - *vaddr + *raw;
    }
    return std::nullopt;
  };
  std::set<std::string> names;
  if (exportRva == 0) return names;
  const std::uint64_t dir = REQUIRE(fileOffset(exportRva));
  const std::uint64_t count = REQUIRE(f.U(dir + 24, 4));
  const std::uint64_t nameTable = REQUIRE(fileOffset(REQUIRE(f.U(dir + 32, 4))));
  for (std::uint64_t i = 0; i < count; ++i) {
    names.insert(REQUIRE(f.Str(REQUIRE(fileOffset(REQUIRE(f.U(nameTable + 4 * i, 4)))))));
  }
  return names;
}

#undef REQUIRE

}  // namespace

std::optional<std::set<std::string>> ModuleExports(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::nullopt;
  }
  const Bytes file({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  if (file.U(0, 4) == std::optional<std::uint64_t>(0x464C457F)) {  // "\x7F" "ELF"
    if (file.U(4, 1) != std::optional<std::uint64_t>(2)) {
      ADD_FAILURE() << path << " is no 64-bit module";
      return std::nullopt;
    }
    return ElfExports(file);
  }
  if (file.U(0, 2) == std::optional<std::uint64_t>(0x5A4D)) return PeExports(file);  // "MZ"
  ADD_FAILURE() << path << " is neither an ELF nor a PE module";
  return std::nullopt;
}

}  // namespace qzvtest
