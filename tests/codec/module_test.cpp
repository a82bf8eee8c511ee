// The codec module as a host sees it: its export table, the class object, the factory and the
// decoder's identity with exact reference counts, and the host object kept by QZSetHost.
#ifdef QZV_CODEC_PATH

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "CodecTestKit.h"
#include "support/ExportTable.h"
#include "support/FakeHost.h"

namespace {

using namespace codectest;

// Drives the codec module through its raw entry points and checks the HRESULTs, output pointers
// and reference counts that come back. The export test needs only the module's path, while the
// others run on a fixture that holds a loaded module for each test. References are taken and given
// back in a fixed order, and the count returned by each Release is compared, so a leaked or
// missing reference shows up at the step that follows it.
TEST(CodecModuleExports, ExactlyDllGetClassObjectAndQZSetHost) {
  const std::optional<std::set<std::string>> exports = qzvtest::ModuleExports(QZV_CODEC_PATH);
  ASSERT_TRUE(exports.has_value());
  EXPECT_EQ(*exports, (std::set<std::string>{"DllGetClassObject", "QZSetHost"}));
}

class CodecModuleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can call the module's entry
  // points without checking them first.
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
  // The failing rows keep two refusals apart: the right class with an unsupported interface gives
  // E_NOINTERFACE, while a wrong class gives CLASS_E_CLASSNOTAVAILABLE even when the interface
  // asked for is IClassFactory.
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
  // The lock and unlock must cancel out, since the last Release of the factory below still has to
  // reach 0.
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
    // The factory stands in as a non-null outer object; a refused aggregation must leave no
    // reference on it.
    EXPECT_EQ(factory->CreateInstance(c.outer ? factory : nullptr, c.iid, &out), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    auto* object = static_cast<IUnknown*>(out);
    EXPECT_EQ(RefCount(object), 1u);
    IJpegDecoder* decoder = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IJpegDecoder, reinterpret_cast<void**>(&decoder)), S_OK);
    // The count seen through the first pointer goes from 1 to 2, so both interfaces share one
    // count. The failed queries below must not add to it: the two releases then return 1 and 0.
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
  // Both hosts are locals and die before the fixture's module, so the module has to be unbound
  // before the body ends.
  qzvtest::FakeHost first;
  qzvtest::FakeHost second;
  EXPECT_EQ(module.setHost(&first, nullptr), S_OK);
  EXPECT_EQ(first.RefCount(), 1);
  EXPECT_EQ(module.setHost(&first, nullptr), S_OK);
  EXPECT_EQ(first.RefCount(), 1) << "the same host again";
  // The second argument is non-null but points at no object, and the call must still succeed. The
  // counts swap: first goes from 1 to 0, second from 0 to 1.
  EXPECT_EQ(module.setHost(&second, reinterpret_cast<void*>(1)), S_OK);
  EXPECT_EQ(first.RefCount(), 0);
  EXPECT_EQ(second.RefCount(), 1);
  EXPECT_EQ(module.setHost(nullptr, nullptr), S_OK);
  EXPECT_EQ(second.RefCount(), 0);
  EXPECT_EQ(module.setHost(nullptr, nullptr), S_OK);
}

}  // namespace

#endif  // QZV_CODEC_PATH
