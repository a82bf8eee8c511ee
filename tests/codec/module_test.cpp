// The codec module as a host sees it: its export table, the class object, the factory and the
// decoder's identity with exact reference counts, and the host object kept by QZSetHost.
#ifdef QZV_CODEC_PATH

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "CodecTestKit.h"
#include "support/FakeHost.h"

namespace {

using namespace codectest;

// ---- Export table: the dynamic symbols of an ELF module, the export directory of a PE one. ----
class Bytes {
 public:
  explicit Bytes(std::vector<unsigned char> b) : m_b(std::move(b)) {}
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

#define REQUIRE(expr)                                   \
  ({                                                    \
    auto _v = (expr);                                   \
    if (!_v) {                                          \
      ADD_FAILURE() << "malformed module file: " #expr; \
      return {};                                        \
    }                                                   \
    *_v;                                                \
  })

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

TEST(CodecModuleExports, ExactlyDllGetClassObjectAndQZSetHost) {
  std::ifstream in(QZV_CODEC_PATH, std::ios::binary);
  ASSERT_TRUE(in) << QZV_CODEC_PATH;
  Bytes file({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  std::optional<std::set<std::string>> exports;
  if (file.U(0, 4) == std::optional<std::uint64_t>(0x464C457F)) {  // "\x7F" "ELF"
    exports = ElfExports(file);
  } else if (file.U(0, 2) == std::optional<std::uint64_t>(0x5A4D)) {  // "MZ"
    exports = PeExports(file);
  } else {
    FAIL() << "neither an ELF nor a PE module";
  }
  ASSERT_TRUE(exports.has_value());
  EXPECT_EQ(*exports, (std::set<std::string>{"DllGetClassObject", "QZSetHost"}));
}

class CodecModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module.Loaded()) << QZV_CODEC_PATH; }
  CodecModule module;
};

TEST_F(CodecModuleTest, DllGetClassObjectAnswersOnlyForTheDecoderClass) {
  struct Case {
    const char* name;
    CLSID clsid;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"class factory", CLSID_QZJpegCodec, IID_IClassFactory, S_OK},
      {"IUnknown of the factory", CLSID_QZJpegCodec, IID_IUnknown, S_OK},
      {"the factory is no decoder", CLSID_QZJpegCodec, IID_IJpegDecoder, E_NOINTERFACE},
      {"the reader's class is not here", CLSID_QZVReader, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"an unknown class", IID_IQZVideoFrame, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(&module);  // garbage that must be overwritten
    EXPECT_EQ(module.getClassObject(c.clsid, c.iid, &out), c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(module.getClassObject(CLSID_QZJpegCodec, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(CodecModuleTest, FactoryAndDecoderCountReferencesExactly) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(module.getClassObject(CLSID_QZJpegCodec, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IClassFactory* again = nullptr;
  ASSERT_EQ(module.getClassObject(CLSID_QZJpegCodec, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, factory) << "one factory";
  EXPECT_EQ(RefCount(factory), 2u);
  EXPECT_EQ(again->Release(), 1u);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);

  struct Case {
    const char* name;
    bool outer;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"decoder", false, IID_IJpegDecoder, S_OK},
      {"IUnknown of a decoder", false, IID_IUnknown, S_OK},
      {"decoders are no frames", false, IID_IQZVideoFrame, E_NOINTERFACE},
      {"no aggregation", true, IID_IJpegDecoder, CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(&module);
    EXPECT_EQ(factory->CreateInstance(c.outer ? factory : nullptr, c.iid, &out), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    auto* object = static_cast<IUnknown*>(out);
    EXPECT_EQ(RefCount(object), 1u);
    IJpegDecoder* decoder = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IJpegDecoder, reinterpret_cast<void**>(&decoder)), S_OK);
    EXPECT_EQ(RefCount(object), 2u);
    void* none = reinterpret_cast<void*>(&module);
    EXPECT_EQ(object->QueryInterface(IID_IQZVideoAllocator, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(decoder->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
  }
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IJpegDecoder, nullptr), E_POINTER);
  EXPECT_EQ(factory->Release(), 0u);
}

// QZSetHost keeps one reference to the host it is given and lets go of it when unbound or
// replaced; null is allowed. It always answers S_OK.
TEST_F(CodecModuleTest, QZSetHostKeepsOneHostReference) {
  qzvtest::FakeHost first;
  qzvtest::FakeHost second;
  EXPECT_EQ(module.setHost(&first, nullptr), S_OK);
  EXPECT_EQ(first.RefCount(), 1);
  EXPECT_EQ(module.setHost(&first, nullptr), S_OK);
  EXPECT_EQ(first.RefCount(), 1) << "the same host again";
  EXPECT_EQ(module.setHost(&second, reinterpret_cast<void*>(1)), S_OK);
  EXPECT_EQ(first.RefCount(), 0);
  EXPECT_EQ(second.RefCount(), 1);
  EXPECT_EQ(module.setHost(nullptr, nullptr), S_OK);
  EXPECT_EQ(second.RefCount(), 0);
  EXPECT_EQ(module.setHost(nullptr, nullptr), S_OK);
}

}  // namespace

#endif  // QZV_CODEC_PATH
