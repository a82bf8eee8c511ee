// Attachment to files, header records and the stream properties derived from them.
#include "reader/JpegVideoStream.h"

#include "QZVShared/FileInfo.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderSource.h"

// ---- IQZVideoStream ------------------------------------------------------------------------------

HRESULT CJpegVideoStream::CheckFile(const char*, LONG* reserved1, LONG* reserved2) noexcept {
  if (reserved1) *reserved1 = 0;
  if (reserved2) *reserved2 = 0;
  return E_NOTIMPL;
}

HRESULT CJpegVideoStream::GetVideoInfo(VideoStreamInfo*) noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::GetTime(LONG, LONG timeFormat, LONGLONG* value) noexcept {
  if (!value) return E_POINTER;
  if (timeFormat != QZV_TIME_FORMAT_MS) return QZV_E_TIME_FORMAT;
  return E_NOTIMPL;
}

// ---- Attachment -----------------------------------------------------------------------------------

HRESULT CJpegVideoStream::StartRead(const WCHAR*) noexcept { return E_NOTIMPL; }

void CJpegVideoStream::StopRead() noexcept {
  if (m_lNumReaders <= 0) {
    LogTrace(TEXT("%s(%ld) CQZVideoStream::StopRead:  WARNING more calls to StopRead than successful calls to "
                  "StartRead.\n"),
             kReaderSource, static_cast<LONG>(__LINE__));
    return;
  }
  if (!m_pFileInfo) {
    LogTrace(TEXT("%s(%ld) CQZVideoStream::StopRead:  WARNING invalid file info (StopRead called for a StartRead "
                  "that failed?)\n"),
             kReaderSource, static_cast<LONG>(__LINE__));
  }
  if (InterlockedDecrement(&m_lNumReaders) == 0) ReleaseFileInfo();
}

HRESULT CJpegVideoStream::ReadHeaders() noexcept { return E_NOTIMPL; }

void CJpegVideoStream::ReleaseFileInfo() noexcept {
  // No operation attaches a file info yet; the headers are the reader's own blocks.
  m_pFileInfo = nullptr;
  m_pVideoHeader.reset();
  m_pAudioFormat.reset();
  m_pCompressionRecord.reset();
  m_pPDRecord.reset();
  m_pPictureInfoRecord.reset();
}

HRESULT CJpegVideoStream::OpenFileInfo(const WCHAR*) noexcept { return E_NOTIMPL; }
HRESULT CJpegVideoStream::GetCaptureFileInfo(const WCHAR*) noexcept { return E_NOTIMPL; }
void CJpegVideoStream::SetFileInfo(CQZVFileInfo* info) noexcept { m_pFileInfo = info; }
HRESULT CJpegVideoStream::ReadFrameTable() noexcept { return E_NOTIMPL; }
bool CJpegVideoStream::IsGrowingCaptureFile() const noexcept {
  return (GetHostFeatureFlags() & HFF_CAPTURE_SHARING) && m_pFileInfo && (m_pFileInfo->fi_ulFlags & FI_CAPTURE_FILE);
}
CJpegVideoStream::CReaderFileLock::CReaderFileLock(const CJpegVideoStream& reader) noexcept {
  CQZVFileInfo* info = reader.m_pFileInfo;
  if ((GetHostFeatureFlags() & HFF_FILE_LOCK) && info && info->fi_lRefCount > 0) {
    info->Lock();
    m_pLocked = info;
  }
}
CJpegVideoStream::CReaderFileLock::~CReaderFileLock() {
  if (m_pLocked) m_pLocked->Unlock();
}
LONG CJpegVideoStream::DropFileInfoReference(CQZVFileInfo* info) noexcept {
  return info ? CQZVFileInfo::Release(info) : 0;
}
