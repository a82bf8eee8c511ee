// Pixel formats as rows: the colour codes (biCompression) the system knows, the colour GUIDs a
// host names, and one row of facts per code - how an image of it is sized and addressed, its
// chroma sampling, how it is filled and woven, which decoded format serves it, and what the codec
// decodes into. The geometry (DibGeometry), the pixel operations (PixelOps), the reader's format
// negotiation and the codec read these rows instead of switching over codes.
//
// A new colour format is a code constant and a row here, a GUID row where hosts name it by GUID
// (and the GUID in the contract header); a new conversion also names its kernel in PixelKernels.
// Pure constexpr data; nothing here logs or allocates.
#pragma once

#include <cstdint>

#include "platform/qzwin.h"
#include "qzv/guids.h"

constexpr DWORD QzMakeFourCC(char a, char b, char c, char d) noexcept {
  return static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
         (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) | (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}

// ---- Colour codes (biCompression) ----------------------------------------------------------
inline constexpr DWORD QZ_CODE_RGB = BI_RGB;              // 0
inline constexpr DWORD QZ_CODE_BITFIELDS = BI_BITFIELDS;  // 3
inline constexpr DWORD QZ_CODE_JPEG = BI_JPEG;            // 4
inline constexpr DWORD QZ_CODE_RGB8 = 0xE436EB7Au;   // first word of the RGB8 media-subtype GUID
inline constexpr DWORD QZ_CODE_RGB24 = 0xE436EB7Du;  // first word of the RGB24 media-subtype GUID
inline constexpr DWORD QZ_CODE_RGBA = QzMakeFourCC('R', 'G', 'B', 'A');
inline constexpr DWORD QZ_CODE_YUY2 = QzMakeFourCC('Y', 'U', 'Y', '2');
inline constexpr DWORD QZ_CODE_YUYV = QzMakeFourCC('Y', 'U', 'Y', 'V');
inline constexpr DWORD QZ_CODE_YUNV = QzMakeFourCC('Y', 'U', 'N', 'V');
inline constexpr DWORD QZ_CODE_V422 = QzMakeFourCC('V', '4', '2', '2');
inline constexpr DWORD QZ_CODE_UYVY = QzMakeFourCC('U', 'Y', 'V', 'Y');
inline constexpr DWORD QZ_CODE_UYNV = QzMakeFourCC('U', 'Y', 'N', 'V');
inline constexpr DWORD QZ_CODE_Y422 = QzMakeFourCC('Y', '4', '2', '2');
inline constexpr DWORD QZ_CODE_YVYU = QzMakeFourCC('Y', 'V', 'Y', 'U');
inline constexpr DWORD QZ_CODE_VYUY = QzMakeFourCC('V', 'Y', 'U', 'Y');
inline constexpr DWORD QZ_CODE_YV12 = QzMakeFourCC('Y', 'V', '1', '2');
inline constexpr DWORD QZ_CODE_I420 = QzMakeFourCC('I', '4', '2', '0');
inline constexpr DWORD QZ_CODE_IYUV = QzMakeFourCC('I', 'Y', 'U', 'V');
inline constexpr DWORD QZ_CODE_NV12 = QzMakeFourCC('N', 'V', '1', '2');
inline constexpr DWORD QZ_CODE_YV16 = QzMakeFourCC('Y', 'V', '1', '6');
inline constexpr DWORD QZ_CODE_YV24 = QzMakeFourCC('Y', 'V', '2', '4');
inline constexpr DWORD QZ_CODE_YVU9 = QzMakeFourCC('Y', 'V', 'U', '9');
inline constexpr DWORD QZ_CODE_Y411 = QzMakeFourCC('Y', '4', '1', '1');
inline constexpr DWORD QZ_CODE_Y440 = QzMakeFourCC('Y', '4', '4', '0');

// The YVU9 colour GUID: offered by the reader, not part of the host contract.
inline constexpr GUID QZ_COLOR_YVU9 = QzGuid("39555659-0000-0010-8000-00AA00389B71");

// ---- Colour GUIDs -----------------------------------------------------------------------------
// What a host's colour GUID means for a frame header: its colour code and bit count.
struct QzColorFormatEntry {
  GUID guid;
  DWORD dwCode;    // colour code (biCompression)
  WORD wBitCount;  // bits per pixel
};

// The nine entries, in lookup order.
inline constexpr QzColorFormatEntry kQzColorFormats[9] = {
    {QZV_COLOR_RGB24, QZ_CODE_RGB, 24},   {QZV_COLOR_RGB8, QZ_CODE_RGB, 8},    {QZV_COLOR_RGB32, QZ_CODE_RGBA, 32},
    {QZV_COLOR_YUY2, QZ_CODE_YUY2, 16},   {QZV_COLOR_NV12, QZ_CODE_NV12, 12},  {QZV_COLOR_YV12, QZ_CODE_YV12, 12},
    {QZV_COLOR_YV16, QZ_CODE_YV16, 16},   {QZV_COLOR_YV24, QZ_CODE_YV24, 24},  {QZV_COLOR_COMPRESSED, QZ_CODE_JPEG, 12},
};

// ---- The facts of a colour code -----------------------------------------------------------------
// How the image size is computed.
enum class QzSizeRule : BYTE {
  None,        // no pixel geometry: size 0
  PackedRows,  // rows of width * bits rounded up to 4 bytes, times |height|
  Planes,      // a Y plane of |w| * |h| and two chroma planes at the chroma factors
};

// The byte layout FillImage paints. An image is only painted at the row's yuvBits (RGB at any
// bit count); at any other bit count, and for codes without a row, its bytes are set to 0.
enum class QzFill : BYTE {
  Zero,           // set to 0
  Rgb,            // BGR triples (24 bits), or one grey byte value
  Skip,           // a known YUV layout that is left as it is
  Yuy2,           // Y0 U Y1 V words
  PlanesYVU,      // Y plane, then V, then U
  PlanesYUV,      // Y plane, then U, then V
  PlaneYPairsUV,  // Y plane, then one plane of U V pairs
};

// How WeaveField copies the lines of a field.
enum class QzWeave : BYTE {
  None,    // not woven
  Rows,    // display rows of CalcDibStride bytes (bottom-up where the code says so)
  Planes,  // each of the three planes line by line
};

// What the codec decodes into for a requested colour code.
enum class QzDecode : BYTE {
  None,    // not decoded: E_NOTIMPL
  Rgb24,   // 24-bit BGR, bottom-up
  Grey8,   // 8-bit grey with a 256-entry grey colour table, bottom-up
  Planar,  // Y and two chroma planes at the row's chroma factors and plane order
  Yuy2,    // Y0 U Y1 V words, top-down
};

// A bit count as a bit of a mask of bit counts (counts up to 31).
constexpr DWORD QzBits(WORD bits) noexcept { return bits < 32 ? DWORD{1} << bits : 0; }

struct QzPixelFormat {
  DWORD code;
  QzSizeRule size;
  bool rows;       // rows addressable with CalcDibStride
  bool bottomUp;   // bottom-up when biHeight > 0
  bool creatable;  // CreateDib makes blocks of it
  BYTE fx, fy;     // luma pixels per chroma sample across and down
  WORD yuvBits;    // bit count of its YUV layout; 0 for RGB codes and codes without pixel geometry
  QzFill fill;
  QzWeave weave;
  DWORD weaveBits;      // bit counts that can be woven (QzBits mask)
  DWORD servedBy;       // the decoder's own code that delivers it as it is; 0: none
  DWORD convertedFrom;  // a decoded code converted into it when the host allows; 0: none
  QzDecode decode;      // what the codec makes of a request for it
  const GUID* guid;     // the colour GUID of frames of it; null: none
  bool offered;         // a host may ask for it by that GUID (IQZColorFormatSupport::SetColorFormat)
};

namespace qzpix {
using S = QzSizeRule;
using F = QzFill;
using W = QzWeave;
using D = QzDecode;
inline constexpr DWORD kRgbWeave = QzBits(24) | QzBits(8);
}  // namespace qzpix

// One row per code. Codes not here have no geometry, no fill (their bytes are zeroed), no weave,
// and are neither served nor decoded.
// clang-format off
inline constexpr QzPixelFormat kQzPixelFormats[] = {
//   code             size            rows   bottomUp creat  fx fy yuvBits fill                  weave        weaveBits          servedBy      convertedFrom decode      guid                offered
    {QZ_CODE_RGB,       qzpix::S::PackedRows, true,  true,  true,  1, 1,  0, qzpix::F::Rgb,           qzpix::W::Rows,   qzpix::kRgbWeave, 0,            0,            qzpix::D::Rgb24,  &QZV_COLOR_RGB24, false},
    {QZ_CODE_BITFIELDS, qzpix::S::PackedRows, true,  false, true,  1, 1,  0, qzpix::F::Zero,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_RGB8,      qzpix::S::PackedRows, true,  true,  true,  1, 1,  0, qzpix::F::Zero,          qzpix::W::Rows,   QzBits(8),        0,            0,            qzpix::D::Grey8,  &QZV_COLOR_RGB8,  true},
    {QZ_CODE_RGB24,     qzpix::S::PackedRows, true,  true,  true,  1, 1,  0, qzpix::F::Zero,          qzpix::W::Rows,   QzBits(24),       0,            0,            qzpix::D::Rgb24,  &QZV_COLOR_RGB24, true},
    {QZ_CODE_RGBA,      qzpix::S::PackedRows, true,  false, true,  1, 1,  0, qzpix::F::Zero,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   &QZV_COLOR_RGB32, false},
    {QZ_CODE_JPEG,      qzpix::S::None,       false, false, false, 1, 1,  0, qzpix::F::Zero,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   &QZV_COLOR_COMPRESSED, false},
    {QZ_CODE_YUY2,      qzpix::S::PackedRows, true,  false, true,  2, 1, 16, qzpix::F::Yuy2,          qzpix::W::Rows,   QzBits(16),       QZ_CODE_YV16, QZ_CODE_YV12, qzpix::D::Yuy2,   &QZV_COLOR_YUY2,  true},
    {QZ_CODE_YUYV,      qzpix::S::PackedRows, true,  false, true,  2, 1, 16, qzpix::F::Yuy2,          qzpix::W::Rows,   QzBits(16),       QZ_CODE_YV16, QZ_CODE_YV12, qzpix::D::None,   nullptr,          false},
    {QZ_CODE_YUNV,      qzpix::S::PackedRows, true,  false, true,  2, 1, 16, qzpix::F::Yuy2,          qzpix::W::Rows,   QzBits(16),       QZ_CODE_YV16, QZ_CODE_YV12, qzpix::D::None,   nullptr,          false},
    {QZ_CODE_V422,      qzpix::S::PackedRows, true,  false, true,  2, 1, 16, qzpix::F::Yuy2,          qzpix::W::Rows,   QzBits(16),       QZ_CODE_YV16, QZ_CODE_YV12, qzpix::D::None,   nullptr,          false},
    {QZ_CODE_UYVY,      qzpix::S::PackedRows, false, false, true,  1, 1, 16, qzpix::F::Skip,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_UYNV,      qzpix::S::PackedRows, false, false, true,  1, 1, 16, qzpix::F::Skip,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_Y422,      qzpix::S::PackedRows, false, false, true,  1, 1, 16, qzpix::F::Skip,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_YVYU,      qzpix::S::PackedRows, false, false, true,  1, 1, 16, qzpix::F::Skip,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_VYUY,      qzpix::S::PackedRows, false, false, true,  1, 1, 16, qzpix::F::Skip,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_YV12,      qzpix::S::Planes,     false, false, true,  2, 2, 12, qzpix::F::PlanesYVU,     qzpix::W::Planes, QzBits(12),       QZ_CODE_YV12, 0,            qzpix::D::Planar, &QZV_COLOR_YV12,  true},
    {QZ_CODE_I420,      qzpix::S::Planes,     false, false, true,  2, 2, 12, qzpix::F::PlanesYUV,     qzpix::W::Planes, QzBits(12),       QZ_CODE_YV12, 0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_IYUV,      qzpix::S::Planes,     false, false, true,  2, 2, 12, qzpix::F::PlanesYUV,     qzpix::W::Planes, QzBits(12),       QZ_CODE_YV12, 0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_NV12,      qzpix::S::Planes,     false, false, true,  2, 2, 12, qzpix::F::PlaneYPairsUV, qzpix::W::None,   0,                0,            0,            qzpix::D::None,   &QZV_COLOR_NV12,  false},
    {QZ_CODE_YV16,      qzpix::S::Planes,     false, false, true,  2, 1, 16, qzpix::F::PlanesYUV,     qzpix::W::Planes, QzBits(16),       QZ_CODE_YV16, 0,            qzpix::D::Planar, &QZV_COLOR_YV16,  true},
    {QZ_CODE_YV24,      qzpix::S::Planes,     false, false, false, 1, 1, 24, qzpix::F::PlanesYUV,     qzpix::W::Planes, QzBits(24),       QZ_CODE_YV24, 0,            qzpix::D::Planar, &QZV_COLOR_YV24,  true},
    {QZ_CODE_YVU9,      qzpix::S::Planes,     false, false, true,  4, 4,  9, qzpix::F::Skip,          qzpix::W::Planes, QzBits(9),        QZ_CODE_YVU9, 0,            qzpix::D::None,   &QZ_COLOR_YVU9,   true},
    {QZ_CODE_Y411,      qzpix::S::None,       false, false, true,  1, 1,  0, qzpix::F::Zero,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
    {QZ_CODE_Y440,      qzpix::S::None,       false, false, true,  1, 1,  0, qzpix::F::Zero,          qzpix::W::None,   0,                0,            0,            qzpix::D::None,   nullptr,          false},
};
// clang-format on

// The row of a colour code, or null.
constexpr const QzPixelFormat* FindPixelFormat(DWORD code) noexcept {
  for (const QzPixelFormat& row : kQzPixelFormats) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The row a host asks for by this colour GUID (SetColorFormat), or null.
inline const QzPixelFormat* FindOfferedPixelFormat(REFGUID guid) noexcept {
  for (const QzPixelFormat& row : kQzPixelFormats) {
    if (row.offered && row.guid && IsEqualGUID(*row.guid, guid)) return &row;
  }
  return nullptr;
}

// The decoded code converted into this one where the host allows it (YV12 into the "YUY2"
// family), or 0.
constexpr DWORD ConversionSource(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row ? row->convertedFrom : 0;
}

// The planar layouts whose U plane comes before the V plane.
constexpr bool HasUPlaneFirst(const QzPixelFormat& row) noexcept { return row.fill == QzFill::PlanesYUV; }

// The first row the codec decodes as planes sampled at (fx, fy), or null.
constexpr const QzPixelFormat* FindPlanarDecodeFormat(std::uint32_t fx, std::uint32_t fy) noexcept {
  for (const QzPixelFormat& row : kQzPixelFormats) {
    if (row.decode == QzDecode::Planar && row.fx == fx && row.fy == fy) return &row;
  }
  return nullptr;
}
