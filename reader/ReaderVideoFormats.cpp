// Colour formats the reader offers, the decoder's own ("raw") format, and the field order.
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"

namespace {

inline constexpr ULONG kFieldFlagFirst = 0x8;    // field mode 0x200
inline constexpr ULONG kFieldFlagSecond = 0x10;  // field mode 0x400
inline constexpr LONG kFieldModeFirst = 0x200;
inline constexpr LONG kFieldModeSecond = 0x400;
inline constexpr LONG kFieldModeNone = 0x8000;
inline constexpr LONG kFieldModeOverride = 0x8600;  // init flags that choose the field mode

constexpr LONG Code(DWORD code) noexcept { return static_cast<LONG>(code); }

}  // namespace

// RGB needs no host feature: code RGB or RGB24 with 24 bits or 0 is accepted at once, while RGB
// with 8 bits is treated as RGB8 and depends on the decoder's own format. The YUV codes ignore
// bitCount.
bool CJpegVideoStream::IsColorFormatSupported(LONG code, LONG bitCount) noexcept {
  const LONG rgb = Code(QZ_CODE_RGB), rgb24 = Code(QZ_CODE_RGB24), rgb8 = Code(QZ_CODE_RGB8);
  if ((code == rgb || code == rgb24) && (bitCount == 24 || bitCount == 0)) return true;
  if ((code == rgb8 && bitCount == 0) || ((code == rgb || code == rgb8) && bitCount == 8)) {
    return IsRawColorFormat(rgb8);
  }
  const ULONG features = GetHostFeatureFlags();
  if (!(features & HFF_NON_RGB_FORMATS)) return false;
  const auto code32 = static_cast<DWORD>(code);
  switch (code32) {
    case QZ_CODE_YV12:
    case QZ_CODE_I420:
    case QZ_CODE_IYUV:
      return IsRawColorFormat(Code(QZ_CODE_YV12));
    default:
      break;
  }
  const bool packed422 =
      code32 == QZ_CODE_V422 || code32 == QZ_CODE_YUY2 || code32 == QZ_CODE_YUNV || code32 == QZ_CODE_YUYV;
  // GetFrameCached can turn YV12 into YUY2, so with this flag the packed codes depend on a YV12
  // stream and the YV16 test below is not reached for them.
  if (packed422 && (features & HFF_YV12_TO_YUY2)) return IsRawColorFormat(Code(QZ_CODE_YV12));
  if (packed422 || code32 == QZ_CODE_YV16) return IsRawColorFormat(Code(QZ_CODE_YV16));
  if (code32 == QZ_CODE_YV24) return IsRawColorFormat(Code(QZ_CODE_YV24));
  if (code32 == QZ_CODE_YVU9) return IsRawColorFormat(Code(QZ_CODE_YVU9));
  return false;
}

bool CJpegVideoStream::IsRawColorFormat(LONG code) noexcept {
  if (m_lRawColorFormat == -1) {
    // Learn the decoder's own format from frame 0; the frame stays in the cache.
    ComPtr<IQZVideoFrame> probe;
    // Decode code -1 leaves the choice to the decoder, and DecodeFrame stores the answer in
    // m_lRawColorFormat. If nothing could be decoded the member stays -1 and the next call tries
    // again.
    GetFrameCached(probe.Put(), 0, -1, -1, 0, 0, 1);
  }
  return code == m_lRawColorFormat;
}

LONG CJpegVideoStream::RequestedColorCode() const noexcept {
  const QzColorFormatEntry* entry = LookupColorFormat(m_guidRequestedColorFormat);
  return entry ? static_cast<LONG>(entry->dwCode) : -1;
}

LONG CJpegVideoStream::FieldMode() const noexcept {
  const ULONG flags = m_pVideoHeader ? m_pVideoHeader->jpgvh_ulFlags : 0;
  LONG mode = kFieldModeNone;
  if (flags & kFieldFlagFirst) {
    mode = kFieldModeFirst;
  } else if (flags & kFieldFlagSecond) {
    mode = kFieldModeSecond;
  }
  // The init flags can only replace the mode of a stream that has a field flag. Header flag 0x10
  // gives 0x400, but with init flag 0x200 the result is 0x200.
  if ((flags & (kFieldFlagFirst | kFieldFlagSecond)) && (m_lInitFlags & kFieldModeOverride)) {
    mode = m_lInitFlags & kFieldModeOverride;
  }
  return mode;
}

// Mode 0x200 gives field 0 parity 0 and field 1 parity 1; mode 0x400 swaps them. With 0x8000 both
// are 0.
LONG CJpegVideoStream::FieldParity(LONG field) const noexcept {
  const LONG mode = FieldMode();
  const LONG bit = field == 0 ? kFieldModeSecond : kFieldModeFirst;
  return (mode & bit) ? 1 : 0;
}
