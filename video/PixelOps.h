// Pixel operations on bitmap blocks: solid fills, YV12 to YUY2 conversion and field weaving.
// Stateless; nothing here allocates or logs. The fills and the weave never touch bytes beyond
// the image size of a header (biSizeImage, or the computed size when that is 0).
#pragma once

#include <cstdint>

#include "platform/qzwin.h"
#include "qzv/frame.h"

struct QzYuv {
  BYTE y, u, v;
};
// BT.601 studio-range Y, Cb, Cr of a colour 0x00BBGGRR, in the fixed integer arithmetic.
QzYuv RgbToYuv(DWORD colour) noexcept;

// Paints the whole image in one colour (0x00BBGGRR). Does nothing for a null header or bits and
// for images it cannot fill. When biSizeImage is 0 the computed size is stored in it.
void FillImage(BITMAPINFOHEADER* header, void* bits, DWORD colour) noexcept;
// FillImage(GetHeader(), GetBits(), colour); nothing for a null frame.
void FillImage(IQZVideoFrame* frame, DWORD colour) noexcept;

// Planar 4:2:0 to packed Y0 U Y1 V. Each chroma row serves two luma rows; an odd last column is
// not converted. Strides in bytes. Always returns 0; the arguments are not validated.
INT32 ConvertYV12ToYUY2(const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width, UINT32 height,
                        UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept;
// The two implementations behind it, exposed so that both can be tested and measured.
INT32 ConvertYV12ToYUY2_Plain(const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width,
                              UINT32 height, UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept;
// True when the vector implementation exists in this build (x86-64 with SSE2).
bool HasVectorYV12ToYUY2() noexcept;
// The vector implementation; the plain one where the build has none.
INT32 ConvertYV12ToYUY2_Vector(const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width,
                               UINT32 height, UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept;

// Copies the lines of a field image into every other display line of a full frame: field 0
// fills lines 0, 2, 4, ..., field 1 lines 1, 3, 5, .... False for mismatched or unsupported
// images, a source with too few lines, or images whose size does not cover their geometry.
bool WeaveField(const BITMAPINFOHEADER* dstHeader, void* dstBits, const BITMAPINFOHEADER* srcHeader,
                const void* srcBits, INT32 field) noexcept;
