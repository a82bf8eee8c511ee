// Video set-up, frame requests and colour-format negotiation.
#include "reader/JpegVideoStream.h"

#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderSource.h"

// ---- IQZVideoStream ------------------------------------------------------------------------------

HRESULT CJpegVideoStream::Init(const char*, void*, LONG) noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::Exit() noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::GetVideoFrame(LONG, const LONGLONG* position, void*, const BITMAPINFOHEADER** header,
                                        FrameRequestExtension*, LONG) noexcept {
  if (!header || !position) return E_POINTER;
  return E_NOTIMPL;
}

// ---- IQZColorFormatSupport ----------------------------------------------------------------------

HRESULT CJpegVideoStream::SetColorFormat(const GUID*, LONG, ULONG) noexcept { return E_NOTIMPL; }

void CJpegVideoStream::ReleaseVideoResources() noexcept {
  m_pDecoder.Reset();
  m_pFrameBuffer.reset();
  m_i64FrameBufferPos = -1;
  m_i64FrameBufferSize = -1;
  m_pDecodedFrame.Reset();
  m_pFieldFrame.Reset();
  m_pConversionFrame.Reset();
}
