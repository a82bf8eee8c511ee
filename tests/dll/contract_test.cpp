// The contract header: GUID texts become the bytes a host built elsewhere compares with, and
// every method is one an MSVC-built host calls the way our compiler expects.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "qzv/qzv.h"

namespace {

TEST(Contract, GuidTextsGiveTheRegistryByteOrder) {
  struct Case {
    const char* name;
    GUID parsed;
    GUID expected;
  } cases[] = {
      {"IUnknown", QzGuid("00000000-0000-0000-C000-000000000046"), IID_IUnknown},
      {"IClassFactory", QzGuid("00000001-0000-0000-C000-000000000046"), IID_IClassFactory},
      {"plug-in class", CLSID_QZVReader,
       {0x4D50CF6F, 0x1664, 0x46D9, {0xB3, 0xAB, 0xDC, 0x32, 0x67, 0xF3, 0xA0, 0x24}}},
      {"lower-case digits", QzGuid("535b2eae-41a8-4bf4-8188-70ff5026c7d8"),
       {0x535B2EAE, 0x41A8, 0x4BF4, {0x81, 0x88, 0x70, 0xFF, 0x50, 0x26, 0xC7, 0xD8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::memcmp(&c.parsed, &c.expected, sizeof(GUID)), 0);
  }
  // In memory: Data1 to Data3 little-endian, Data4 as written.
  const unsigned char bytes[16] = {0x6F, 0xCF, 0x50, 0x4D, 0x64, 0x16, 0xD9, 0x46,
                                   0xB3, 0xAB, 0xDC, 0x32, 0x67, 0xF3, 0xA0, 0x24};
  EXPECT_EQ(std::memcmp(&CLSID_QZVReader, bytes, 16), 0);
}

TEST(Contract, IdentitiesAreDistinct) {
  const GUID* all[] = {&CLSID_QZVReader, &IID_IQZVideoImportPlugIn, &IID_IQZVideoStream, &IID_IQZStatus,
                       &IID_IQZClientServerExchange2, &IID_IQZBasicAudioReader, &IID_IQZColorFormatSupport,
                       &IID_IQZVideoFrame, &IID_IQZVideoframeID, &IID_IQZVideoAllocator, &IID_IHostVideoDefaults,
                       &IID_IHostQuery, &IID_IHostLogger, &IID_IRepairPermission, &IID_IRepairPlanReview,
                       &IID_IRepairPlan, &CLSID_QZJpegCodec,
                       &IID_IJpegDecoder, &QZV_KEY_FRAME_RATE_OVERRIDE, &QZV_KEY_FRAME_TRANSFER_DATA,
                       &QZV_COLOR_RGB24, &QZV_COLOR_RGB8, &QZV_COLOR_RGB32, &QZV_COLOR_YUY2, &QZV_COLOR_NV12,
                       &QZV_COLOR_YV12, &QZV_COLOR_YV16, &QZV_COLOR_YV24, &QZV_COLOR_COMPRESSED};
  for (size_t i = 0; i < std::size(all); ++i)
    for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_FALSE(IsEqualGUID(*all[i], *all[j])) << i << " vs " << j;
  // The FourCC media subtypes carry the code as their first word.
  EXPECT_EQ(QZV_COLOR_YUY2.Data1, 0x32595559u);
  EXPECT_EQ(QZV_COLOR_YV12.Data1, 0x32315659u);
}

std::string WithoutLineComments(const std::string& text) {
  return std::regex_replace(text, std::regex("//[^\n]*"), "");
}

// A structure returned by value travels differently under MSVC (a hidden pointer after `this`)
// than under GCC and Clang for mingw, so the contract returns only scalars and pointers. The two
// exceptions, IQZVideoFrame's slots 9 and 12, are declared by value only where both sides agree
// and in the explicit return-pointer form for mingw (include/qzv/frame.h).
TEST(Contract, MethodsReturnOnlyScalarsOrPointers) {
  const std::set<std::string> scalars = {"HRESULT", "ULONG", "LONG", "DWORD", "BOOL", "double", "void"};
  const std::set<std::string> byValueSlots = {"SIZE GetDimensions", "RECT GetValidRect"};
  const std::set<std::string> explicitForms = {"SIZE* GetDimensions(SIZE* result)",
                                               "RECT* GetValidRect(RECT* result)"};
  const std::regex virtualWord(R"(\bvirtual\b)");
  const std::regex method(R"(\bvirtual\s+([^;(]*?)\s*\bSTDMETHODCALLTYPE\s+(\w+)\s*\(([^)]*)\))");
  std::set<std::string> byValueSeen, explicitSeen;
  int methods = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QZV_SOURCE_DIR "/include/qzv")) {
    const std::string file = entry.path().filename().string();
    SCOPED_TRACE(file);
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << entry.path();
    std::ostringstream text;
    text << in.rdbuf();
    const std::string code = WithoutLineComments(text.str());

    const auto begin = std::sregex_iterator(code.begin(), code.end(), method);
    const auto words = std::distance(std::sregex_iterator(code.begin(), code.end(), virtualWord), {});
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), words)
        << "every virtual method is declared `virtual <type> STDMETHODCALLTYPE <name>(...)`";
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      ++methods;
      const std::string type = (*it)[1], name = (*it)[2], params = (*it)[3];
      if (!type.empty() && type.back() == '*') {
        if (explicitForms.count(type + " " + name + "(" + params + ")")) explicitSeen.insert(name);
        continue;
      }
      if (scalars.count(type)) continue;
      if (byValueSlots.count(type + " " + name)) {
        byValueSeen.insert(name);
        continue;
      }
      ADD_FAILURE() << name << " returns " << type << " by value: an MSVC-built host would pass a hidden "
                    << "result pointer the method does not expect. Return a scalar or fill an out-pointer.";
    }
  }
  EXPECT_GT(methods, 40) << "the contract's methods were found";
  // The two structure slots keep both forms, chosen by QZV_STRUCT_RETURN_BY_POINTER.
  EXPECT_EQ(byValueSeen, (std::set<std::string>{"GetDimensions", "GetValidRect"}));
  EXPECT_EQ(explicitSeen, (std::set<std::string>{"GetDimensions", "GetValidRect"}));
}

}  // namespace
