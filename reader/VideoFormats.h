// The colour formats the reader offers (IQZColorFormatSupport), the decoder's own ("raw") format,
// and what a frame request asks the frame path for.
#pragma once

#include "reader/ReaderState.h"
#include "reader/VideoFramePath.h"

class CVideoFormats {
 public:
  explicit CVideoFormats(CReaderState& state) noexcept : m_s(state) {}

  // IQZColorFormatSupport::SetColorFormat.
  HRESULT SetColorFormat(const GUID* colorFormat, LONG bufferWidth, ULONG flags) noexcept;
  // bitCount 0: none asked for. Learns the raw format from frame 0 where the answer needs it.
  bool IsColorFormatSupported(LONG code, LONG bitCount) noexcept;
  bool IsRawColorFormat(LONG code) noexcept;
  LONG RequestedColorCode() const noexcept;  // -1 when the requested GUID is not in the table
  // The codes and width of the next frame request from the requested colour format and the host
  // features: RGB unless non-RGB formats are offered; YUY2 decoded as YV12 where that is allowed.
  SFramePlan PlanRequest() noexcept;

 private:
  CReaderState& m_s;
};
