// Audio reading.
#include "reader/JpegVideoStream.h"

#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderSource.h"

// ---- IQZBasicAudioReader ------------------------------------------------------------------------

HRESULT CJpegVideoStream::CheckAudioFile(const char*) noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::OpenAudio(const char*) noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::CloseAudio() noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::GetAudioInfo(AudioStreamInfo* info) noexcept {
  if (!info) return E_POINTER;
  return E_NOTIMPL;
}

HRESULT CJpegVideoStream::GetAudioBuffer(LONGLONG, void*, LONG) noexcept { return E_NOTIMPL; }

HRESULT CJpegVideoStream::Reserved10(const LONG* option) noexcept {
  if (!option || *option == 0) return E_INVALIDARG;
  if (!m_pAudioFormat) return QZV_E_NOT_OPEN;
  return E_NOTIMPL;
}
