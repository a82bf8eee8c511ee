// The pixel-format table is read by the geometry, the pixel operations, the reader and the codec
// alike, so a row that contradicts itself shows up far from where it was written. These checks
// hold every row to the rules the readers of the table rely on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "video/PixelFormat.h"

namespace {

std::string CodeName(DWORD code) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s + " (" + std::to_string(code) + ")";
}

TEST(PixelFormatTable, EveryRowIsReachableAndConsistent) {
  std::set<DWORD> codes;
  for (const QzPixelFormat& row : kQzPixelFormats) {
    SCOPED_TRACE(CodeName(row.code));
    // A second row of a code would never be found.
    EXPECT_TRUE(codes.insert(row.code).second) << "code listed twice";
    EXPECT_EQ(FindPixelFormat(row.code), &row);
    // Addressable rows are computed from the packed row length.
    if (row.rows) {
      EXPECT_EQ(row.size, QzSizeRule::PackedRows);
    }
    if (row.bottomUp) {
      EXPECT_TRUE(row.rows) << "bottom-up rows must be addressable";
    }
    // The plane weave and plane fills walk three planes sized at the chroma factors.
    if (row.weave == QzWeave::Planes || row.fill == QzFill::PlanesYUV || row.fill == QzFill::PlanesYVU ||
        row.fill == QzFill::PlaneYPairsUV) {
      EXPECT_EQ(row.size, QzSizeRule::Planes);
    }
    if (row.weave == QzWeave::Rows) {
      EXPECT_TRUE(row.rows) << "a row weave needs addressable rows";
    }
    if (row.weave != QzWeave::None) {
      EXPECT_NE(row.weaveBits, 0u) << "a weave at no bit count";
    }
    // A planar layout's bit count is its luma byte plus two chroma samples per fx * fy pixels.
    if (row.size == QzSizeRule::Planes && row.yuvBits != 0) {
      EXPECT_EQ(row.yuvBits * row.fx * row.fy, 8 * row.fx * row.fy + 16) << "bits disagree with the sampling";
    }
    // The only conversion there is packs into Y0 U Y1 V words.
    if (row.convertedFrom != 0) {
      EXPECT_EQ(row.fill, QzFill::Yuy2);
      const QzPixelFormat* from = FindPixelFormat(row.convertedFrom);
      ASSERT_NE(from, nullptr);
      EXPECT_EQ(from->fill, QzFill::PlanesYVU) << "the conversion reads Y, V, U planes";
    }
    if (row.servedBy != 0) {
      EXPECT_NE(FindPixelFormat(row.servedBy), nullptr) << "served by an unknown code";
    }
    // The codec makes frames of the row's GUID; a host names an offered row by it.
    if (row.decode != QzDecode::None || row.offered) {
      EXPECT_NE(row.guid, nullptr);
    }
    if (row.offered && row.guid) {
      EXPECT_EQ(FindOfferedPixelFormat(*row.guid), &row) << "GUID offered by two rows";
    }
    if (row.decode == QzDecode::Planar) {
      EXPECT_TRUE(row.fill == QzFill::PlanesYUV || row.fill == QzFill::PlanesYVU) << "no plane order";
    }
  }
}

TEST(PixelFormatTable, ColourGuidsNameCodesWithRows) {
  for (const QzColorFormatEntry& entry : kQzColorFormats) {
    SCOPED_TRACE(CodeName(entry.dwCode));
    EXPECT_NE(FindPixelFormat(entry.dwCode), nullptr) << "a host format whose code has no facts";
  }
}

}  // namespace
