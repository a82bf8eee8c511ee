#include "ExportTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qzvtest {
namespace {

class Bytes {
 public:
  explicit Bytes(ModuleBytes b) : m_b(b) {}
  std::uint64_t Size() const { return m_b.size(); }
  // Little-endian unsigned value of n bytes at off; nullopt past the end.
  std::optional<std::uint64_t> U(std::uint64_t off, unsigned n) const {
    if (off > m_b.size() || n > m_b.size() - off) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(m_b[off + i]) << (8 * i);
    return v;
  }
  // The NUL-terminated text at off; nullopt when it runs to the end of the file.
  std::optional<std::string> Str(std::uint64_t off) const {
    if (off >= m_b.size()) return std::nullopt;
    auto end = std::find(m_b.begin() + static_cast<std::ptrdiff_t>(off), m_b.end(), 0);
    if (end == m_b.end()) return std::nullopt;
    return std::string(m_b.begin() + static_cast<std::ptrdiff_t>(off), end);
  }
  // n bytes at off as text, cut at the first NUL.
  std::optional<std::string> Field(std::uint64_t off, unsigned n) const {
    if (off > m_b.size() || n > m_b.size() - off) return std::nullopt;
    const auto first = m_b.begin() + static_cast<std::ptrdiff_t>(off);
    return std::string(first, std::find(first, first + n, 0));
  }

 private:
  ModuleBytes m_b;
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
// A condition the file must meet, or a test failure and an empty answer.
#define EXPECT_FILE(cond)                                         \
  do {                                                            \
    if (!(cond)) {                                                \
      ADD_FAILURE() << "malformed module file: expected " #cond; \
      return {};                                                  \
    }                                                             \
  } while (0)

// Defined global symbols of the ELF64 dynamic symbol table.
std::optional<std::set<std::string>> ElfExports(const Bytes& f) {
  EXPECT_FILE(f.U(4, 1) == std::optional<std::uint64_t>(2));  // ELFCLASS64
  const std::uint64_t shoff = REQUIRE(f.U(0x28, 8));
  const std::uint64_t shentsize = REQUIRE(f.U(0x3A, 2));
  const std::uint64_t shnum = REQUIRE(f.U(0x3C, 2));
  EXPECT_FILE(shoff <= f.Size() && shentsize >= 64);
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
    EXPECT_FILE(entsize >= 24 && symOff <= f.Size() && symSize <= f.Size() - symOff && link < shnum);
    const std::uint64_t strOff = REQUIRE(f.U(shoff + link * shentsize + 24, 8));
    for (std::uint64_t s = symOff; s + entsize <= symOff + symSize; s += entsize) {
      const std::uint64_t info = REQUIRE(f.U(s + 4, 1));
      const std::uint64_t shndx = REQUIRE(f.U(s + 6, 2));
      const std::uint64_t bind = info >> 4;
      if (shndx == 0 || (bind != 1 && bind != 2)) continue;  // undefined, or local
      names.insert(REQUIRE(f.Str(strOff + REQUIRE(f.U(s, 4)))));
    }
  }
  EXPECT_FILE(found);
  return names;
}

// The headers of a PE32+ image: where its section table and data directories lie.
struct PeHeaders {
  std::uint64_t fileHeader = 0;    // COFF file header
  std::uint64_t sectionCount = 0;
  std::uint64_t sectionTable = 0;
  std::uint64_t optionalHeader = 0;
  std::uint64_t directoryCount = 0;
};

std::optional<PeHeaders> ReadPeHeaders(const Bytes& f) {
  EXPECT_FILE(f.U(0, 2) == std::optional<std::uint64_t>(0x5A4D));  // "MZ"
  const std::uint64_t pe = REQUIRE(f.U(0x3C, 4));
  EXPECT_FILE(REQUIRE(f.U(pe, 4)) == 0x00004550);  // "PE\0\0"
  PeHeaders h;
  h.fileHeader = pe + 4;
  h.sectionCount = REQUIRE(f.U(h.fileHeader + 2, 2));
  const std::uint64_t optSize = REQUIRE(f.U(h.fileHeader + 16, 2));
  h.optionalHeader = h.fileHeader + 20;
  EXPECT_FILE(REQUIRE(f.U(h.optionalHeader, 2)) == 0x20B);  // PE32+
  h.directoryCount = REQUIRE(f.U(h.optionalHeader + 108, 4));
  EXPECT_FILE(112 + 8 * std::min<std::uint64_t>(h.directoryCount, 16) <= optSize);
  h.sectionTable = h.optionalHeader + optSize;
  return h;
}

// The file offset of an RVA inside one of the sections' raw data.
std::optional<std::uint64_t> FileOffset(const Bytes& f, const PeHeaders& h, std::uint64_t rva) {
  for (std::uint64_t i = 0; i < h.sectionCount; ++i) {
    const std::uint64_t s = h.sectionTable + i * 40;
    const auto vsize = f.U(s + 8, 4), vaddr = f.U(s + 12, 4), rawSize = f.U(s + 16, 4), raw = f.U(s + 20, 4);
    if (!vsize || !vaddr || !rawSize || !raw) return std::nullopt;
    if (rva >= *vaddr && rva - *vaddr < std::min(*vsize, *rawSize)) return rva - *vaddr + *raw;
  }
  return std::nullopt;
}

// RVA of data directory index (0 export, 1 import, 13 delay import); 0 when there is none.
std::optional<std::uint64_t> DirectoryRva(const Bytes& f, const PeHeaders& h, unsigned index) {
  if (index >= h.directoryCount) return 0;
  return f.U(h.optionalHeader + 112 + 8 * index, 4);
}

std::optional<std::set<std::string>> PeExports(const Bytes& f) {
  const PeHeaders h = REQUIRE(ReadPeHeaders(f));
  const std::uint64_t exportRva = REQUIRE(DirectoryRva(f, h, 0));
  std::set<std::string> names;
  if (exportRva == 0) return names;
  const std::uint64_t dir = REQUIRE(FileOffset(f, h, exportRva));
  const std::uint64_t count = REQUIRE(f.U(dir + 24, 4));
  const std::uint64_t nameTable = REQUIRE(FileOffset(f, h, REQUIRE(f.U(dir + 32, 4))));
  for (std::uint64_t i = 0; i < count; ++i) {
    names.insert(REQUIRE(f.Str(REQUIRE(FileOffset(f, h, REQUIRE(f.U(nameTable + 4 * i, 4)))))));
  }
  return names;
}

std::optional<std::set<std::string>> PeImports(const Bytes& f) {
  const PeHeaders h = REQUIRE(ReadPeHeaders(f));
  std::set<std::string> names;
  // Import descriptors are 20 bytes with the name RVA at 12, delay-import descriptors 32 bytes
  // with it at 4; both arrays end with an all-zero descriptor.
  struct Directory {
    unsigned index, size, nameAt;
  };
  for (const Directory d : {Directory{1, 20, 12}, Directory{13, 32, 4}}) {
    const std::uint64_t rva = REQUIRE(DirectoryRva(f, h, d.index));
    if (rva == 0) continue;
    for (std::uint64_t at = REQUIRE(FileOffset(f, h, rva));; at += d.size) {
      bool zero = true;
      for (unsigned k = 0; k < d.size; k += 4) zero = zero && REQUIRE(f.U(at + k, 4)) == 0;
      if (zero) break;
      names.insert(REQUIRE(f.Str(REQUIRE(FileOffset(f, h, REQUIRE(f.U(at + d.nameAt, 4)))))));
    }
  }
  return names;
}

std::optional<std::vector<ModuleSection>> PeSections(const Bytes& f) {
  const PeHeaders h = REQUIRE(ReadPeHeaders(f));
  // The COFF string table follows the symbol table (18 bytes a symbol).
  const std::uint64_t symbols = REQUIRE(f.U(h.fileHeader + 8, 4));
  const std::uint64_t symbolCount = REQUIRE(f.U(h.fileHeader + 12, 4));
  const std::uint64_t strings = symbols + 18 * symbolCount;
  std::vector<ModuleSection> sections;
  for (std::uint64_t i = 0; i < h.sectionCount; ++i) {
    const std::uint64_t s = h.sectionTable + i * 40;
    ModuleSection section;
    section.name = REQUIRE(f.Field(s, 8));
    if (!section.name.empty() && section.name[0] == '/') {
      // "/N": N decimal, the name's offset in the string table.
      const std::string digits = section.name.substr(1);
      EXPECT_FILE(symbols != 0 && !digits.empty() &&
                  std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
      const std::uint64_t offset = std::stoull(digits);
      EXPECT_FILE(offset >= 4 && offset < REQUIRE(f.U(strings, 4)));  // past the table's size field
      section.name = REQUIRE(f.Str(strings + offset));
    }
    section.fileSize = REQUIRE(f.U(s + 16, 4));
    section.fileOffset = REQUIRE(f.U(s + 20, 4));
    EXPECT_FILE(section.fileOffset <= f.Size() && section.fileSize <= f.Size() - section.fileOffset);
    sections.push_back(std::move(section));
  }
  return sections;
}

#undef EXPECT_FILE
#undef REQUIRE

bool IsElf(const Bytes& f) { return f.U(0, 4) == std::optional<std::uint64_t>(0x464C457F); }  // "\x7F" "ELF"

}  // namespace

std::optional<std::vector<unsigned char>> ReadModuleFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::nullopt;
  }
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::set<std::string>> ModuleExports(ModuleBytes file) {
  const Bytes f(file);
  return IsElf(f) ? ElfExports(f) : PeExports(f);
}

std::optional<std::set<std::string>> ModuleImports(ModuleBytes file) { return PeImports(Bytes(file)); }

std::optional<std::vector<ModuleSection>> ModuleSections(ModuleBytes file) { return PeSections(Bytes(file)); }

std::optional<std::set<std::string>> ModuleExports(const std::string& path) {
  const auto file = ReadModuleFile(path);
  if (!file) return std::nullopt;
  return ModuleExports(ModuleBytes(*file));
}

std::optional<std::set<std::string>> ModuleImports(const std::string& path) {
  const auto file = ReadModuleFile(path);
  if (!file) return std::nullopt;
  return ModuleImports(ModuleBytes(*file));
}

std::optional<std::vector<ModuleSection>> ModuleSections(const std::string& path) {
  const auto file = ReadModuleFile(path);
  if (!file) return std::nullopt;
  return ModuleSections(ModuleBytes(*file));
}

}  // namespace qzvtest
