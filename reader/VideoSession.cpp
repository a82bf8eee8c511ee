#include "reader/VideoSession.h"

#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzFileName.h"
#include "platform/boundary.h"
#include "reader/ReaderAttachment.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderSource.h"
#include "reader/VideoFramePath.h"

namespace {

// As the file info compares names; no name on either side counts as different.
bool SameFileName(const WCHAR* a, const WCHAR* b) noexcept {
  return a && a[0] && b && b[0] && QzSameFileName(a, b);
}

}  // namespace

// ---- Init and Exit ---------------------------------------------------------------------------------

HRESULT CVideoSession::Init(const char* fileName, LONG flags) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const QzOSAL::QzWString name(fileName, CP_ACP);
    const WCHAR* wide = name.HasText() ? name.Text() : nullptr;
    CReaderAttachment attachment(m_s);

    if (InterlockedIncrement(&m_s.m_lInitCount) > 1) {
      if (!SameFileName(wide, attachment.CurrentFileName())) Exit();
    }
    attachment.SetFileName(wide);
    m_s.m_lInitFlags = flags;

    const HRESULT hr = attachment.StartRead(wide);
    if (FAILED(hr)) return hr;

    const double override = m_s.m_dFrameRateOverride;
    if (m_s.m_pVideoHeader && override >= 0.001 && override <= 1000.0) {
      m_s.m_dFrameRate = override;
      if (CReaderHeaders(m_s).FieldMode() & (QZV_INIT_FIELD_ORDER_0x200 | QZV_INIT_FIELD_ORDER_0x400))
        m_s.m_dFrameRate *= 0.5;
    }
    return localBeginFrameRead();
  });
}

HRESULT CVideoSession::Exit() noexcept {
  EndVideoRead();
  CReaderAttachment(m_s).StopRead();
  m_s.m_dFrameRate = -1.0;
  m_s.m_dFrameRateOverride = -1.0;
  // An Exit without a matching Init leaves the count at 0: a negative count would keep the next
  // Init of another file from detaching the current one.
  if (m_s.m_lInitCount > 0) InterlockedDecrement(&m_s.m_lInitCount);
  return S_OK;
}

// ---- Video set-up and tear-down -----------------------------------------------------------------------

HRESULT CVideoSession::localBeginFrameRead() noexcept {
  m_s.ResetRequestedColorFormat();
  m_s.m_frameCache.Clear();

  const LONG n = InterlockedIncrement(&m_s.m_lNumVideoReaders);
  if (n > 1) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::localBeginFrameRead:  WARNING localBeginFrameRead has already been "
             "called.  Are you sure you know what you are doing?  Video reader is not thread safe and "
             "multiple readers is less efficient.\n"));
    return S_OK;
  }
  if (n == 1) {
    if (SUCCEEDED(CReaderAttachment(m_s).ReadFrameTable()) && SUCCEEDED(BeginVideoRead())) return S_OK;
    EndVideoRead();
  }
  InterlockedExchange(&m_s.m_lNumVideoReaders, 0);
  return E_FAIL;
}

HRESULT CVideoSession::BeginVideoRead() noexcept {
  CVideoFramePath frames(m_s);
  frames.ReleaseVideoResources();
  if (SUCCEEDED(frames.CreateDecoder()) && SUCCEEDED(frames.AllocFrameBuffer())) return S_OK;
  frames.ReleaseVideoResources();
  return E_FAIL;
}

HRESULT CVideoSession::EndVideoRead() noexcept {
  if (m_s.m_lNumVideoReaders > 0 && InterlockedDecrement(&m_s.m_lNumVideoReaders) == 0) {
    CVideoFramePath(m_s).ReleaseVideoResources();
    m_s.m_frameCache.Clear();
  }
  return S_OK;
}

