/*
 * Creates and tears down the reader object, hands out its interfaces and keeps the small settings
 * the host passes in. CreateReader returns the first pointer, and QueryInterface leads from it to
 * the other interfaces of the same object. The status callback, the frame-rate override and the
 * file name are only stored here; the attachment and reading code picks them up later. Teardown
 * reports readings still open, then releases the file info and the video resources.
 */
#include "reader/JpegVideoStream.h"

#include <cstring>
#include <new>

#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderSource.h"

namespace {

bool IsFrameRateOverride(REFGUID key, LONG id) noexcept {
  return IsEqualGUID(key, QZV_KEY_FRAME_RATE_OVERRIDE) && id == QZV_FRAME_RATE_OVERRIDE_ID;
}

}  // namespace

IUnknown* CreateReader() noexcept {
  auto* reader = new (std::nothrow) CJpegVideoStream();
  if (!reader) return nullptr;
  reader->AddRef();
  // This is the same base that QueryInterface returns for IID_IUnknown, so the object has one COM
  // identity. The caller owns the reference taken above.
  return static_cast<IQZVideoStream*>(reader);
}

CJpegVideoStream::CJpegVideoStream() noexcept : m_guidRequestedColorFormat(QZV_COLOR_RGB24) {
  // Runs before a file can be attached, because GetCaptureFileInfo and CReaderFileLock go by these
  // flags.
  RefreshHostFeatureFlags();
}

CJpegVideoStream::~CJpegVideoStream() {
  // Tested first, since ReleaseFileInfo sets m_lNumReaders to 0 and would hide the imbalance.
  if (m_lNumReaders > 0 || m_lNumVideoReaders > 0) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::~CQZVideoStream:  WARNING destroying QZV video stream while m_lNumReaders = "
             "%ld and m_lNumVideoReaders = %ld\n"),
        m_lNumReaders, m_lNumVideoReaders);
    m_lNumReaders = 0;
    m_lNumVideoReaders = 0;
  }
  // Has to come before m_strFileName is cleared, as its warning prints that name.
  ReleaseFileInfo();
  ReleaseVideoResources();
  m_audioFrameBuffer.Free();
  m_strFileName.clear();
  m_pAllocator.Reset();
  m_pDeliveredFrame.Reset();
  m_frameCache.Clear();
}

// ---- IUnknown ---------------------------------------------------------------------------------

HRESULT CJpegVideoStream::QueryInterface(REFIID iid, void** out) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!out) return E_POINTER;
    IUnknown* p = nullptr;
    // Each interface is a separate base with its own address inside the object, so every branch
    // needs its own cast.
    if (IsEqualIID(iid, IID_IQZStatus)) {
      p = static_cast<IQZStatus*>(this);
    } else if (IsEqualIID(iid, IID_IQZBasicAudioReader)) {
      p = static_cast<IQZBasicAudioReader*>(this);
    } else if (IsEqualIID(iid, IID_IQZColorFormatSupport)) {
      p = static_cast<IQZColorFormatSupport*>(this);
    } else if (IsEqualIID(iid, IID_IQZClientServerExchange2)) {
      p = static_cast<IQZClientServerExchange2*>(this);
    } else if (IsEqualIID(iid, IID_IQZVideoStream) || IsEqualIID(iid, IID_IUnknown)) {
      p = static_cast<IQZVideoStream*>(this);
    } else if (IsEqualIID(iid, IID_IQZVideoImportPlugIn)) {
      p = static_cast<IQZVideoImportPlugIn*>(this);
    } else {
      return E_NOINTERFACE;
    }
    *out = p;
    p->AddRef();
    return S_OK;
  });
}

// ---- IQZVideoStream -----------------------------------------------------------------------------

HRESULT CJpegVideoStream::Reserved7() noexcept { return S_OK; }
HRESULT CJpegVideoStream::Reserved8() noexcept { return S_OK; }

HRESULT CJpegVideoStream::Reserved10() noexcept { return E_NOTIMPL; }

// ---- IQZStatus ----------------------------------------------------------------------------------

HRESULT CJpegVideoStream::Reserved3() noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::Reserved4() noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::SetStatusInfo(const StatusInfo* info) noexcept {
  // Cleared ahead of the checks, so a rejected call also drops the earlier callback.
  // ReadFrameTable hands pProgress to the frame table load.
  std::memset(&m_StatusInfo, 0, sizeof(m_StatusInfo));
  if (!info) return E_POINTER;
  if (!info->pProgress) return E_INVALIDARG;
  std::memcpy(&m_StatusInfo, info, sizeof(m_StatusInfo));
  return S_OK;
}

// ---- IQZClientServerExchange2 -------------------------------------------------------------------

HRESULT CJpegVideoStream::Set(REFGUID key, LONG id, ULONG size, const void* data) noexcept {
  if (!IsFrameRateOverride(key, id)) return E_NOTIMPL;
  if (!data) return E_POINTER;
  if (size != QZV_FRAME_RATE_OVERRIDE_SIZE) return E_INVALIDARG;
  // Copying bytes puts no alignment demand on the host's pointer.
  std::memcpy(&m_dFrameRateOverride, data, sizeof(m_dFrameRateOverride));
  return S_OK;
}

HRESULT CJpegVideoStream::Get(REFGUID key, LONG id, ULONG* size, void* data) noexcept {
  if (!IsFrameRateOverride(key, id)) return E_NOTIMPL;
  if (!size) return E_POINTER;
  // A null data pointer asks for the size only; the caller then comes back with a buffer and that
  // size in *size.
  if (!data) {
    *size = QZV_FRAME_RATE_OVERRIDE_SIZE;
    return S_OK;
  }
  // The size must match exactly: a larger buffer is refused too.
  if (*size != QZV_FRAME_RATE_OVERRIDE_SIZE) return E_INVALIDARG;
  std::memcpy(data, &m_dFrameRateOverride, sizeof(m_dFrameRateOverride));
  return S_OK;
}

HRESULT CJpegVideoStream::Reserved5() noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::IsSupported(REFGUID key, LONG id) noexcept {
  return IsFrameRateOverride(key, id) ? S_OK : E_NOTIMPL;
}

// The assignment can throw when memory runs out, so this method is not noexcept. CheckFile and
// CheckAudioFile call it inside QzComBoundary so that their StopRead is still reached.
void CJpegVideoStream::SetFileName(const WCHAR* name) {
  if (!name || !name[0]) return;
  m_strFileName.assign(name);
}
