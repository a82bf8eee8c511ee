// Frame formats: lookups in the colour-GUID table (video/PixelFormat.h) that maps the host's colour
// GUIDs to colour codes and bit counts, the VideoFrameFormat record with its extension reference and aspect-ratio rules,
// and the small lookup tables of the reader. Pure functions: nothing here logs.
#pragma once

#include <cstdint>

#include "qzv/guids.h"
#include "qzv/records.h"
#include "video/DibGeometry.h"

// The first entry whose GUID equals guid in all 16 bytes, or null.
const QzColorFormatEntry* LookupColorFormat(REFGUID guid) noexcept;

// A BI_RGB-style header for the colour format (width: bufferWidth when not 0), with the table's
// code and bit count. E_INVALIDARG and a zeroed header for a GUID not in the table, and also for
// dimensions the header cannot describe (width <= 0 or height 0).
HRESULT HeaderFromFormat(BITMAPINFOHEADER* header, REFGUID guid, SIZE size, LONG bufferWidth) noexcept;

// lBufferWidth when not 0, else lWidth.
LONG EffectiveWidth(const VideoFrameFormat& format) noexcept;
// Pixel bytes of a frame of this format; 0 for GUIDs outside the table and compressed frames.
std::uint64_t FormatImageSize(const VideoFrameFormat& format) noexcept;
bool IsValidVideoFrameFormat(const VideoFrameFormat& format) noexcept;
// Same effective width, height and colour GUID; flags, aspect and rectangle are not compared.
bool SameFrameGeometry(const VideoFrameFormat& a, const VideoFrameFormat& b) noexcept;

// Fills out for a frame of this colour format and size; out.pExtension is set to null (any
// reference it held is not released: out is taken to be uninitialised).
void BuildVideoFrameFormat(VideoFrameFormat& out, REFGUID guid, SIZE size, double aspectRatio,
                           LONG bufferWidth) noexcept;
// Releases the extension and empties the record (size 64, GUID_NULL, aspect 0 : 1).
void ResetVideoFrameFormat(VideoFrameFormat& format) noexcept;
// Copies the 64 bytes and the extension reference (the new one is taken before the old one goes).
void CopyVideoFrameFormat(VideoFrameFormat& dst, const VideoFrameFormat& src) noexcept;

struct QzAspect {
  ULONG x;
  ULONG y;
};
QzAspect AspectFromRatio(double ratio) noexcept;
double GetFormatAspectRatio(const VideoFrameFormat& format) noexcept;
// Whether ratio is what width / height already gives, within one pixel.
bool IsSquarePixelRatio(LONG width, LONG height, double ratio) noexcept;
// The picture aspect of ten standard capture sizes; ratio untouched and false for other sizes.
bool DefaultAspectForSize(LONG width, LONG height, double& ratio) noexcept;
// Chroma sampling code of the frame transfer record: 1 for NV12 and YV12, 2 for YUY2 and YV16,
// 4 for YV24, 0 for every other GUID.
LONG ChromaCodeFromGuid(REFGUID guid) noexcept;
