/*
 * Presents the reader to the host as one COM object and passes most calls to small part objects,
 * made for the call and working on the shared m_state. Frame delivery, status info and the
 * frame-rate override are handled here directly. A delivered frame is held in the state, so the
 * header pointer given to the host is good until the next GetVideoFrame at the latest.
 */
#include "reader/JpegVideoStream.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderSource.h"

namespace {

// The one property the exchange interface knows; Set, Get and IsSupported all ask here, so their
// answers agree.
bool IsFrameRateOverride(REFGUID key, LONG id) noexcept {
  return IsEqualGUID(key, QZV_KEY_FRAME_RATE_OVERRIDE) && id == QZV_FRAME_RATE_OVERRIDE_ID;
}

}  // namespace

// The checks happen at compile time, so nothing has to call this; as a member it may name the
// private m_state.
void CJpegVideoStream::CheckLayout() noexcept {
  // Six interface tables with the reference count among them, then the state (its own fields are
  // checked in ReaderState.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(CJpegVideoStream, m_state) == 56);
#pragma GCC diagnostic pop
  // Six table pointers of 8 bytes make 48, and the count with its padding fills up to 56; the
  // state then has 368 bytes up to 424. A new field in the state can break this check.
  static_assert(sizeof(CJpegVideoStream) == 424);
}

IUnknown* CreateReader() noexcept {
  auto* reader = new (std::nothrow) CJpegVideoStream();
  if (!reader) return nullptr;
  reader->AddRef();
  // The object has several IUnknown bases, so the cast must name one. This is the same one
  // QueryInterface returns for IID_IUnknown.
  return static_cast<IQZVideoStream*>(reader);
}

CJpegVideoStream::CJpegVideoStream() noexcept { RefreshHostFeatureFlags(); }

CJpegVideoStream::~CJpegVideoStream() {
  CReaderState& s = m_state;
  // Counts above 0 mean that the host did not end all its reads; they are cleared before the
  // releases below.
  if (s.m_lNumReaders > 0 || s.m_lNumVideoReaders > 0) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::~CQZVideoStream:  WARNING destroying QZV video stream while m_lNumReaders = "
             "%ld and m_lNumVideoReaders = %ld\n"),
        s.m_lNumReaders, s.m_lNumVideoReaders);
    s.m_lNumReaders = 0;
    s.m_lNumVideoReaders = 0;
  }
  // The state is still whole while this body runs, so the parts can work on it. Releasing by hand
  // fixes the order, which would otherwise follow the declarations in CReaderState.
  Attachment().ReleaseFileInfo();
  Frames().ReleaseVideoResources();
  s.m_audioFrameBuffer.Free();
  s.m_strFileName.clear();
  s.m_pAllocator.Reset();
  s.m_pDeliveredFrame.Reset();
  s.m_frameCache.Clear();
}

// ---- IUnknown ---------------------------------------------------------------------------------

HRESULT CJpegVideoStream::QueryInterface(REFIID iid, void** out) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!out) return E_POINTER;
    // Each interface has its own table pointer inside the object, so every branch casts to the
    // wanted interface first. p keeps that address, and the host must receive it unchanged.
    IUnknown* p = nullptr;
    if (IsEqualIID(iid, IID_IQZStatus)) {
      p = static_cast<IQZStatus*>(this);
    } else if (IsEqualIID(iid, IID_IQZBasicAudioReader)) {
      p = static_cast<IQZBasicAudioReader*>(this);
    } else if (IsEqualIID(iid, IID_IQZColorFormatSupport)) {
      p = static_cast<IQZColorFormatSupport*>(this);
    } else if (IsEqualIID(iid, IID_IQZClientServerExchange2)) {
      p = static_cast<IQZClientServerExchange2*>(this);
    } else if (IsEqualIID(iid, IID_IQZVideoStream) || IsEqualIID(iid, IID_IUnknown)) {
      // COM compares objects by their IUnknown pointer, so this ID must get the same address on
      // every call.
      p = static_cast<IQZVideoStream*>(this);
    } else if (IsEqualIID(iid, IID_IQZVideoImportPlugIn)) {
      // This base is not in the class's own list; it comes in through VideoStream.
      p = static_cast<IQZVideoImportPlugIn*>(this);
    } else {
      return E_NOINTERFACE;
    }
    *out = p;
    // The new reference belongs to the caller, who gives it back with Release.
    p->AddRef();
    return S_OK;
  });
}

// ---- IQZVideoStream -----------------------------------------------------------------------------

HRESULT CJpegVideoStream::CheckFile(const char* fileName, LONG* reserved1, LONG* reserved2) noexcept {
  return Attachment().CheckFile(fileName, reserved1, reserved2);
}

HRESULT CJpegVideoStream::Init(const char* fileName, void*, LONG flags) noexcept {
  return Session().Init(fileName, flags);
}

HRESULT CJpegVideoStream::Exit() noexcept { return Session().Exit(); }

HRESULT CJpegVideoStream::GetVideoInfo(VideoStreamInfo* info) noexcept { return Attachment().GetVideoInfo(info); }

HRESULT CJpegVideoStream::Reserved7() noexcept { return S_OK; }
HRESULT CJpegVideoStream::Reserved8() noexcept { return S_OK; }

HRESULT CJpegVideoStream::GetVideoFrame(LONG timeFormat, const LONGLONG* position, void*,
                                        const BITMAPINFOHEADER** header, FrameRequestExtension* extension,
                                        LONG) noexcept {
  // With either pointer null nothing is touched, and the frame delivered last stays held.
  if (!header || !position) return E_POINTER;
  // The header handed out last belongs to the frame released here: never leave it behind.
  *header = nullptr;
  return QzComBoundary([&]() -> HRESULT {
    ComPtr<IQZVideoFrame>& delivered = m_state.m_pDeliveredFrame;
    // Dropped before any check, so even a refused request ends the life of the previous header.
    delivered.Reset();
    CVideoFramePath frames = Frames();
    // Tested before the time format: a reader that is not open answers QZV_E_NOT_OPEN even when
    // the format is wrong too.
    if (!frames.IsOpen()) return QZV_E_NOT_OPEN;
    if (timeFormat != QZV_TIME_FORMAT_MS) return QZV_E_TIME_FORMAT;
    // Planned anew for each request, so no colour decision is kept in this method between frames.
    const SFramePlan plan = Formats().PlanRequest();
    const HRESULT hr = frames.RequestFrame(*position, plan, delivered, extension);
    // A success that brings no frame leaves *header null, so the host must test the pointer as
    // well as the result. The header belongs to the frame, which delivered keeps alive.
    if (SUCCEEDED(hr) && delivered) *header = delivered->GetHeader();
    return hr;
  });
}

HRESULT CJpegVideoStream::Reserved10() noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::GetTime(LONG which, LONG timeFormat, LONGLONG* value) noexcept {
  return Attachment().GetTime(which, timeFormat, value);
}

// ---- IQZStatus ----------------------------------------------------------------------------------

HRESULT CJpegVideoStream::Reserved3() noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::Reserved4() noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::SetStatusInfo(const StatusInfo* info) noexcept {
  // Cleared before the checks, so a failed call also removes the earlier progress receiver;
  // passing null does this although it returns E_POINTER.
  std::memset(&m_state.m_StatusInfo, 0, sizeof(m_state.m_StatusInfo));
  if (!info) return E_POINTER;
  if (!info->pProgress) return E_INVALIDARG;
  // pProgress is copied as a bare pointer without taking a reference. The frame table load passes
  // it on, so its target must live as long as it is set here.
  std::memcpy(&m_state.m_StatusInfo, info, sizeof(m_state.m_StatusInfo));
  return S_OK;
}

// ---- IQZClientServerExchange2 -------------------------------------------------------------------

HRESULT CJpegVideoStream::Set(REFGUID key, LONG id, ULONG size, const void* data) noexcept {
  if (!IsFrameRateOverride(key, id)) return E_NOTIMPL;
  if (!data) return E_POINTER;
  // The size must match exactly; a refused call leaves the earlier override in force.
  if (size != QZV_FRAME_RATE_OVERRIDE_SIZE) return E_INVALIDARG;
  std::memcpy(&m_state.m_dFrameRateOverride, data, sizeof(m_state.m_dFrameRateOverride));
  return S_OK;
}

HRESULT CJpegVideoStream::Get(REFGUID key, LONG id, ULONG* size, void* data) noexcept {
  if (!IsFrameRateOverride(key, id)) return E_NOTIMPL;
  if (!size) return E_POINTER;
  // A null data pointer asks for the size alone: *size is written whatever it held before.
  if (!data) {
    *size = QZV_FRAME_RATE_OVERRIDE_SIZE;
    return S_OK;
  }
  // With a buffer, *size is an input and must be exact; a larger buffer is refused too.
  if (*size != QZV_FRAME_RATE_OVERRIDE_SIZE) return E_INVALIDARG;
  std::memcpy(data, &m_state.m_dFrameRateOverride, sizeof(m_state.m_dFrameRateOverride));
  return S_OK;
}

HRESULT CJpegVideoStream::Reserved5() noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::IsSupported(REFGUID key, LONG id) noexcept {
  return IsFrameRateOverride(key, id) ? S_OK : E_NOTIMPL;
}

// ---- IQZBasicAudioReader ------------------------------------------------------------------------

HRESULT CJpegVideoStream::CheckAudioFile(const char* fileName) noexcept { return Audio().CheckAudioFile(fileName); }
HRESULT CJpegVideoStream::OpenAudio(const char* fileName) noexcept { return Audio().OpenAudio(fileName); }
HRESULT CJpegVideoStream::CloseAudio() noexcept { return Audio().CloseAudio(); }
HRESULT CJpegVideoStream::GetAudioInfo(AudioStreamInfo* info) noexcept { return Audio().GetAudioInfo(info); }

HRESULT CJpegVideoStream::GetAudioBuffer(LONGLONG startSample, void* buffer, LONG byteCount) noexcept {
  return Audio().GetAudioBuffer(startSample, buffer, byteCount);
}

// An overload of the Reserved10 without parameters: this one fills the audio interface's slot, and
// only the parameter tells the two apart.
HRESULT CJpegVideoStream::Reserved10(const LONG* option) noexcept { return Audio().Reserved10(option); }

// ---- IQZColorFormatSupport ----------------------------------------------------------------------

HRESULT CJpegVideoStream::SetColorFormat(const GUID* colorFormat, LONG bufferWidth, ULONG flags) noexcept {
  // The temporary CVideoFormats ends with this call, so a choice can last only in m_state, which
  // the part made for the next frame request shares.
  return Formats().SetColorFormat(colorFormat, bufferWidth, flags);
}

// ---- VideoStream --------------------------------------------------------------------------------

HRESULT CJpegVideoStream::StartRead(const WCHAR* fileName) noexcept { return Attachment().StartRead(fileName); }
// Gives back the user that a successful StartRead counted; the file info is released when the last
// one goes, so the calls must pair up.
void CJpegVideoStream::StopRead() noexcept { Attachment().StopRead(); }
HRESULT CJpegVideoStream::ReadHeaders() noexcept { return Headers().ReadHeaders(); }
