/*
 * Decides which colour formats can be delivered and turns the host's choice into the codes and
 * width of a frame request. SetColorFormat checks and stores a choice, which PlanRequest later
 * reads; both ask IsColorFormatSupported, which may decode frame 0 to learn the decoder's own
 * format. That decode, like each pass through GetFrameCached, resets the stored choice, so the
 * order of reads and writes matters.
 */
#include "reader/VideoFormats.h"

#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"

namespace {

// SetColorFormat flags beyond QZV_COLOR_FORMAT_REQUEST: bufferWidth is meant.
inline constexpr ULONG kColorFormatBufferWidth = 0x8;

constexpr LONG Code(DWORD code) noexcept { return static_cast<LONG>(code); }

}  // namespace

HRESULT CVideoFormats::SetColorFormat(const GUID* colorFormat, LONG bufferWidth, ULONG flags) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!CVideoFramePath(m_s).IsOpen()) return QZV_E_NOT_OPEN;
    if (!colorFormat) return E_POINTER;
    const GUID& guid = *colorFormat;

    const QzPixelFormat* offered = FindOfferedPixelFormat(guid);
    // This check must come before the store below: learning the raw format would wipe a choice
    // already written.
    const bool accepted = offered && IsColorFormatSupported(static_cast<LONG>(offered->code), 0);
    if (!accepted) return E_NOTIMPL;

    const JPEGVIDEOHEADER* h = m_s.m_pVideoHeader.get();
    if ((flags & kColorFormatBufferWidth) && bufferWidth != 0) {
      if (!h || static_cast<ULONG>(bufferWidth) < static_cast<ULONG>(h->jpgvh_lWidth)) return E_INVALIDARG;
    }
    // Without the request flag the call is only a question: S_OK means the format would be
    // accepted, and nothing is stored.
    if (flags & QZV_COLOR_FORMAT_REQUEST) {
      m_s.m_guidRequestedColorFormat = guid;
      m_s.m_lRequestedBufferWidth = 0;
      // The picture's own width is kept as 0: for a picture 1920 wide, 1920 stores 0 and 2048
      // stores 2048.
      if ((flags & kColorFormatBufferWidth) && h && bufferWidth != h->jpgvh_lWidth) {
        m_s.m_lRequestedBufferWidth = bufferWidth;
      }
    }
    return S_OK;
  });
}

bool CVideoFormats::IsColorFormatSupported(LONG code, LONG bitCount) noexcept {
  const LONG rgb = Code(QZ_CODE_RGB), rgb24 = Code(QZ_CODE_RGB24), rgb8 = Code(QZ_CODE_RGB8);
  if ((code == rgb || code == rgb24) && (bitCount == 24 || bitCount == 0)) return true;
  // Eight-bit RGB is never converted to, so it needs a decoder whose own format it is.
  if ((code == rgb8 && bitCount == 0) || ((code == rgb || code == rgb8) && bitCount == 8)) {
    return IsRawColorFormat(rgb8);
  }
  const ULONG features = GetHostFeatureFlags();
  if (!(features & HFF_NON_RGB_FORMATS)) return false;
  // A decoded format converted into this one where the host allows it, else the decoder's own
  // format that is this one.
  const QzPixelFormat* format = FindPixelFormat(static_cast<DWORD>(code));
  if (!format) return false;
  if (format->convertedFrom && (features & HFF_YV12_TO_YUY2)) return IsRawColorFormat(Code(format->convertedFrom));
  if (format->servedBy) return IsRawColorFormat(Code(format->servedBy));
  return false;
}

bool CVideoFormats::IsRawColorFormat(LONG code) noexcept {
  // A failed decode leaves -1 in place, so the next question tries again.
  if (m_s.m_lRawColorFormat == -1) CVideoFramePath(m_s).LearnRawColorFormat();
  return code == m_s.m_lRawColorFormat;
}

LONG CVideoFormats::RequestedColorCode() const noexcept {
  const QzColorFormatEntry* entry = LookupColorFormat(m_s.m_guidRequestedColorFormat);
  return entry ? static_cast<LONG>(entry->dwCode) : -1;
}

SFramePlan CVideoFormats::PlanRequest() noexcept {
  SFramePlan plan;
  const ULONG features = GetHostFeatureFlags();
  if (!(features & HFF_NON_RGB_FORMATS)) return plan;
  // Read before the support check, whose learning decode would turn a YUY2 request into RGB24.
  const LONG code = RequestedColorCode();
  // Learning the raw format (in IsColorFormatSupported) resets the requested format: the width is
  // read after it.
  if (IsColorFormatSupported(code, 0) &&
      (m_s.m_lRequestedBufferWidth == 0 || m_s.m_lRequestedBufferWidth >= m_s.m_pVideoHeader->jpgvh_lWidth)) {
    plan.finalCode = plan.decodeCode = code;
    plan.width = m_s.m_lRequestedBufferWidth;
  }
  const DWORD from = ConversionSource(static_cast<DWORD>(plan.finalCode));
  if (from && (features & HFF_YV12_TO_YUY2) && IsColorFormatSupported(Code(from), 0)) {
    plan.decodeCode = Code(from);
    // The width is meant for the converted frame, not the decoded one; GetConversionFrame takes it
    // from the state.
    plan.width = 0;
  }
  return plan;
}
