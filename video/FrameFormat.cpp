/*
 * Translates between frame formats, which name their colour format by GUID, and the colour codes
 * and bitmap headers of DibGeometry. LookupColorFormat is the bridge: header building, image size
 * and chroma code start from the table entry it finds. A nonzero lBufferWidth replaces lWidth for
 * memory geometry, while the aspect functions work with the visible size. An aspect of 0:1 means
 * that none is stated, and GetFormatAspectRatio then derives it from width and height. A format
 * holds a COM reference in pExtension, which copying and resetting keep balanced.
 */
#include "video/FrameFormat.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "QzOSAL/QzRound.h"

// Linear search; the result points into the table itself, so callers must not free it. Null means
// the GUID is not listed.
const QzColorFormatEntry* LookupColorFormat(REFGUID guid) noexcept {
  for (const auto& entry : kQzColorFormats) {
    if (IsEqualGUID(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

HRESULT HeaderFromFormat(BITMAPINFOHEADER* header, REFGUID guid, SIZE size, LONG bufferWidth) noexcept {
  if (!header) return E_POINTER;
  // Cleared before any check can fail, so on E_INVALIDARG the caller finds a zeroed header, not
  // old contents.
  std::memset(header, 0, sizeof *header);
  const QzColorFormatEntry* entry = LookupColorFormat(guid);
  if (!entry) return E_INVALIDARG;
  if (!InitDibHeader(header, bufferWidth ? bufferWidth : size.cx, size.cy, entry->wBitCount, 0, false)) {
    return E_INVALIDARG;
  }
  // Has to follow InitDibHeader, which sets BI_RGB.
  header->biCompression = entry->dwCode;
  return S_OK;
}

LONG EffectiveWidth(const VideoFrameFormat& format) noexcept {
  return format.lBufferWidth ? format.lBufferWidth : format.lWidth;
}

// An unlisted GUID goes on as 0 bits and code 0xFFFFFFFF; CalcImageSize answers 0 for a code it
// has no row for.
std::uint64_t FormatImageSize(const VideoFrameFormat& format) noexcept {
  const QzColorFormatEntry* entry = LookupColorFormat(format.guidColorFormat);
  const WORD bits = entry ? entry->wBitCount : 0;
  const DWORD code = entry ? entry->dwCode : 0xFFFFFFFFu;
  return CalcImageSize(EffectiveWidth(format), format.lHeight, bits, code);
}

// Stricter than InitDibHeader: a negative height is refused here.
bool IsValidVideoFrameFormat(const VideoFrameFormat& format) noexcept {
  return !IsEqualGUID(format.guidColorFormat, GUID_NULL) && EffectiveWidth(format) > 0 && format.lHeight > 0;
}

bool SameFrameGeometry(const VideoFrameFormat& a, const VideoFrameFormat& b) noexcept {
  return EffectiveWidth(a) == EffectiveWidth(b) && a.lHeight == b.lHeight &&
         IsEqualGUID(a.guidColorFormat, b.guidColorFormat);
}

// Overwrites every field set here without reading it, so an extension that out still owns must be
// released beforehand.
void BuildVideoFrameFormat(VideoFrameFormat& out, REFGUID guid, SIZE size, double aspectRatio,
                           LONG bufferWidth) noexcept {
  out.ulSize = QZV_VIDEO_FRAME_FORMAT_SIZE;
  out.ulReserved = 0;
  out.ulFlags = 0;
  out.guidColorFormat = guid;
  out.lWidth = size.cx;
  out.lHeight = size.cy;
  // A ratio that merely restates the frame size is stored as 0:1. For 640 x 480, 4:3 lies between
  // 639/481 and 641/479 and is dropped; for 720 x 576 the upper limit is about 1.254, so 4:3 is
  // kept.
  if (IsSquarePixelRatio(size.cx, size.cy, aspectRatio)) aspectRatio = -1.0;
  const QzAspect aspect = AspectFromRatio(aspectRatio);
  out.ulAspectX = aspect.x;
  out.ulAspectY = aspect.y;
  out.lBufferWidth = bufferWidth;
  out.rcValid = RECT{0, 0, size.cx, size.cy};
  out.pExtension = nullptr;
}

void ResetVideoFrameFormat(VideoFrameFormat& format) noexcept {
  if (IUnknown* ext = format.pExtension) {
    // The pointer is cleared before Release, so code run by the release cannot find it in the
    // format. Both must precede the memset, which would lose the reference.
    format.pExtension = nullptr;
    ext->Release();
  }
  std::memset(&format, 0, QZV_VIDEO_FRAME_FORMAT_SIZE);
  format.ulSize = QZV_VIDEO_FRAME_FORMAT_SIZE;
  format.guidColorFormat = GUID_NULL;
  const QzAspect aspect = AspectFromRatio(-1.0);
  format.ulAspectX = aspect.x;
  format.ulAspectY = aspect.y;
}

void CopyVideoFrameFormat(VideoFrameFormat& dst, const VideoFrameFormat& src) noexcept {
  if (&dst == &src) return;
  IUnknown* ext = src.pExtension;
  // The new reference is taken before the old one is dropped. If both formats share one extension,
  // the reverse order could destroy it midway.
  if (ext) ext->AddRef();
  // Saved because memcpy overwrites the pointer.
  IUnknown* old = dst.pExtension;
  std::memcpy(&dst, &src, QZV_VIDEO_FRAME_FORMAT_SIZE);
  dst.pExtension = ext;
  if (old) old->Release();
}

QzAspect AspectFromRatio(double ratio) noexcept {
  // Written as a negation so that NaN also ends here, along with zero and negative ratios.
  if (!(ratio > 0.0)) return {0, 1};
  struct Known {
    double r;
    QzAspect a;
  };
  static constexpr Known kKnown[] = {
      {4.0 / 3.0, {4, 3}}, {16.0 / 9.0, {16, 9}}, {1.6, {16, 10}},  {1.5, {3, 2}},
      {1.25, {5, 4}},      {5.0 / 3.0, {5, 3}},   {14.0 / 9.0, {14, 9}}, {1.75, {7, 4}},
      {2.0, {2, 1}},       {1.0, {1, 1}},         {2.0 / 3.0, {2, 3}},   {8.0 / 9.0, {8, 9}},
  };
  for (const auto& k : kKnown) {
    // Known ratios lie further apart than the tolerance, so at most one matches: 1.778 becomes
    // 16:9. Anything else is stored in thousandths, unreduced, as 2.35 becomes 2350:1000.
    if (std::fabs(ratio - k.r) < 0.001) return k.a;
  }
  return {static_cast<ULONG>(RoundToInt(ratio * 1000.0, 0.5)), 1000};
}

double GetFormatAspectRatio(const VideoFrameFormat& format) noexcept {
  if (format.ulAspectX != 0 && format.ulAspectY != 0) {
    return static_cast<double>(format.ulAspectX) / static_cast<double>(format.ulAspectY);
  }
  if (format.lHeight != 0) return static_cast<double>(format.lWidth) / static_cast<double>(format.lHeight);
  return -1.0;
}

// Accepts a ratio that the dimensions could give if each were off by less than one pixel; both
// limits are exclusive. Heights of 1 and -1 would divide by zero, so DBL_MAX stands in for that
// limit.
bool IsSquarePixelRatio(LONG width, LONG height, double ratio) noexcept {
  if (height == 0) return ratio == DBL_MAX;
  const double w = width;
  const double h = height;
  const double lower = height == -1 ? DBL_MAX : (w - 1.0) / (h + 1.0);
  const double upper = height == 1 ? DBL_MAX : (w + 1.0) / (h - 1.0);
  return lower < ratio && ratio < upper;
}

// Only exact sizes match, and ratio is left unchanged when false is returned.
bool DefaultAspectForSize(LONG width, LONG height, double& ratio) noexcept {
  struct Size {
    LONG w, h;
    double r;
  };
  static constexpr Size kSizes[] = {
      {720, 480, 4.0 / 3.0}, {720, 576, 4.0 / 3.0}, {360, 288, 4.0 / 3.0}, {352, 288, 4.0 / 3.0},
      {352, 240, 4.0 / 3.0}, {640, 576, 4.0 / 3.0}, {360, 576, 4.0 / 3.0}, {480, 576, 4.0 / 3.0},
      {480, 288, 4.0 / 3.0}, {1440, 1080, 16.0 / 9.0},
  };
  for (const auto& s : kSizes) {
    if (s.w == width && s.h == height) {
      ratio = s.r;
      return true;
    }
  }
  return false;
}

LONG ChromaCodeFromGuid(REFGUID guid) noexcept {
  const QzColorFormatEntry* entry = LookupColorFormat(guid);
  const QzPixelFormat* format = entry ? FindPixelFormat(entry->dwCode) : nullptr;
  // Unlisted GUIDs and formats without YUV bits give 0, which also keeps a null format out of the
  // division.
  if (!format || format->yuvBits == 0) return 0;
  return 4 / (format->fx * format->fy);  // 4:4:4 4, 4:2:2 2, 4:2:0 1
}
