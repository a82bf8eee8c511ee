// The contract header's GUID texts become the bytes a host built elsewhere compares with.
#include <gtest/gtest.h>

#include <cstring>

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
                       &IID_IHostQuery, &IID_IHostLogger, &IID_IRepairPermission, &CLSID_QZJpegCodec,
                       &IID_IJpegDecoder, &QZV_KEY_FRAME_RATE_OVERRIDE, &QZV_KEY_FRAME_TRANSFER_DATA,
                       &QZV_COLOR_RGB24, &QZV_COLOR_RGB8, &QZV_COLOR_RGB32, &QZV_COLOR_YUY2, &QZV_COLOR_NV12,
                       &QZV_COLOR_YV12, &QZV_COLOR_YV16, &QZV_COLOR_YV24, &QZV_COLOR_COMPRESSED};
  for (size_t i = 0; i < std::size(all); ++i)
    for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_FALSE(IsEqualGUID(*all[i], *all[j])) << i << " vs " << j;
  // The FourCC media subtypes carry the code as their first word.
  EXPECT_EQ(QZV_COLOR_YUY2.Data1, 0x32595559u);
  EXPECT_EQ(QZV_COLOR_YV12.Data1, 0x32315659u);
}

}  // namespace
