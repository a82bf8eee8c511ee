// Attachment to files: obtaining, sharing and releasing the file info, counting the users of the
// attachment, the host's file probe and the reader-level frame table load.
#include <cstring>
#include <new>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzFileName.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "qzv/host.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "reader/ReaderModule.h"
#include "reader/ReaderSource.h"

// ---- File lock and capture state -----------------------------------------------------------------

bool CJpegVideoStream::IsGrowingCaptureFile() const noexcept {
  return (GetHostFeatureFlags() & HFF_CAPTURE_SHARING) && m_pFileInfo && (m_pFileInfo->fi_ulFlags & FI_CAPTURE_FILE);
}

CJpegVideoStream::CReaderFileLock::CReaderFileLock(const CJpegVideoStream& reader) noexcept {
  CQZVFileInfo* info = reader.m_pFileInfo;
  // Other readers of a shared file info change its count atomically: read it the same way.
  if ((GetHostFeatureFlags() & HFF_FILE_LOCK) && info && InterlockedCompareExchange(&info->fi_lRefCount, 0, 0) > 0) {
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

// ---- IQZVideoStream ------------------------------------------------------------------------------

HRESULT CJpegVideoStream::CheckFile(const char* fileName, LONG* reserved1, LONG* reserved2) noexcept {
  const HRESULT hr = QzComBoundary([&]() -> HRESULT {
    QzOSAL::QzWString name(fileName, CP_ACP);
    const WCHAR* wide = name.HasText() ? name.Text() : nullptr;
    HRESULT result = StartRead(wide);
    if (SUCCEEDED(result)) {
      // The user is always given back, even when storing the name runs out of memory.
      result = QzComBoundary([&]() -> HRESULT {
        SetFileName(wide);
        return S_OK;
      });
      if (SUCCEEDED(result)) result = (NumVideoFrames() > 0 && (!m_bHasAudio || NumAudioFrames() > 0)) ? S_OK : E_FAIL;
      StopRead();
    }
    return result;
  });
  if (reserved1) *reserved1 = 0;
  if (reserved2) *reserved2 = 0;
  return hr;
}

// ---- Attachment -----------------------------------------------------------------------------------

HRESULT CJpegVideoStream::StartRead(const WCHAR* fileName) noexcept {
  if (m_pFileInfo && m_pFileInfo->fi_pwszFileName && fileName &&
      !QzSameFileName(m_pFileInfo->fi_pwszFileName, fileName)) {
    if (m_lNumReaders > 0) return E_FAIL;
    ReleaseFileInfo();
  }
  HRESULT hr = S_OK;
  if (!m_pFileInfo) {
    hr = OpenFileInfo(fileName);
    if (FAILED(hr)) return hr;
  }
  if (!m_pFileInfo || m_pFileInfo->fi_hFile == INVALID_HANDLE_VALUE || m_pFileInfo->fi_hFile == nullptr ||
      !m_pVideoHeader)
    return E_FAIL;
  UpdateAudioFlag();
  InterlockedIncrement(&m_lNumReaders);
  return hr;
}

void CJpegVideoStream::StopRead() noexcept {
  if (m_lNumReaders <= 0) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::StopRead:  WARNING more calls to StopRead than successful calls to "
             "StartRead.\n"));
    return;
  }
  if (!m_pFileInfo) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::StopRead:  WARNING invalid file info (StopRead called for a StartRead "
             "that failed?)\n"));
  }
  if (InterlockedDecrement(&m_lNumReaders) == 0) ReleaseFileInfo();
}

HRESULT CJpegVideoStream::OpenFileInfo(const WCHAR* fileName) noexcept {
  if (m_pFileInfo) return S_OK;
  if (!fileName) {
    if (m_strFileName.empty()) return E_FAIL;
    fileName = m_strFileName.c_str();
  }
  if (FAILED(GetCaptureFileInfo(fileName))) {
    CQZVFileInfo* info = nullptr;
    const HRESULT hr = CQZVFileInfo::Create(&info, fileName, FI_READ, INVALID_HANDLE_VALUE);
    if (FAILED(hr)) return hr;
    SetFileInfo(info);
  }
  const HRESULT hr = ReadHeaders();
  if (FAILED(hr)) {
    // The file info stays attached without a header, so that StartRead keeps failing for this
    // file until the file info is released; records read before the failure are dropped.
    m_pVideoHeader.reset();
    m_pCompressionRecord.reset();
    m_pPDRecord.reset();
    m_pPictureInfoRecord.reset();
    m_pAudioFormat.reset();
    StopRead();
    return hr;
  }
  return S_OK;
}

HRESULT CJpegVideoStream::GetCaptureFileInfo(const WCHAR* fileName) noexcept {
  if (!fileName) return E_INVALIDARG;
  IHostQuery* query = Reader_GetHostQuery();
  if (!query || !(GetHostFeatureFlags() & HFF_CAPTURE_SHARING)) return E_NOTIMPL;
  alignas(8) BYTE block[8] = {};
  static_assert(sizeof(CQZVFileInfo*) <= sizeof(block));
  LONG type = QZV_QUERY_CAPTURE_FILE_INFO_TYPE;
  ULONG size = sizeof(block);
  const HRESULT hr = query->Query(QZV_QUERY_CAPTURE_FILE_INFO, &type, block, &size, 0);
  if (FAILED(hr)) return hr;
  CQZVFileInfo* info = nullptr;
  std::memcpy(&info, block, sizeof(info));
  if (!info) return E_FAIL;
  if (!QzSameFileName(info->fi_pwszFileName, fileName)) {
    DropFileInfoReference(info);
    return E_FAIL;
  }
  SetFileInfo(info);
  return S_OK;
}

void CJpegVideoStream::SetFileInfo(CQZVFileInfo* info) noexcept {
  CQZVFileInfo* old = m_pFileInfo;
  if (!old) {
    m_pFileInfo = info;
    return;
  }
  if (info) info->Lock();
  old->Lock();
  m_pFileInfo = info;
  old->Unlock();
  if (info) info->Unlock();
  DropFileInfoReference(old);
}

void CJpegVideoStream::ReleaseFileInfo() noexcept {
  m_lNumReaders = 0;
  if (CQZVFileInfo* info = m_pFileInfo) {
    const bool capture = IsGrowingCaptureFile();
    m_pFileInfo = nullptr;
    const LONG left = DropFileInfoReference(info);
    if (left != (capture ? 1 : 0)) {
      ReaderTrace(
          TEXT("%s(%ld) CQZVideoStream::ReleaseFileInfo:  WARNING reader finished with file info and ref. count "
               "(%ld) too big for %s %s.  File info may not be properly deleted.\n"),
          left, capture ? TEXT("capture file") : TEXT("file"), m_strFileName.c_str());
    }
  }
  m_pVideoHeader.reset();
  m_pCompressionRecord.reset();
  m_pPDRecord.reset();
  m_pPictureInfoRecord.reset();
  m_pAudioFormat.reset();
}

HRESULT CJpegVideoStream::ReadFrameTable() noexcept {
  if (m_pFileInfo && m_pFileInfo->fi_pFrameTable) return S_OK;
  if (!m_pVideoHeader) return E_FAIL;

  const WCHAR* name = m_pFileInfo ? m_pFileInfo->fi_pwszFileName
                                  : (m_strFileName.empty() ? nullptr : m_strFileName.c_str());
  CQZVFileInfo* fresh = nullptr;
  HRESULT hr = CQZVFileInfo::Create(&fresh, name, FI_READ, INVALID_HANDLE_VALUE);
  if (FAILED(hr)) return hr;

  // The reader's own handle is closed before the table is read, so that a write-back can open
  // the file for writing; the counts then come from the header.
  if (CQZVFileInfo* old = m_pFileInfo) {
    fresh->Lock();
    old->Lock();
    m_pFileInfo = nullptr;
    old->Unlock();
    fresh->Unlock();
    DropFileInfoReference(old);
  }

  const bool singlePicture = (m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_SINGLE_PICTURE) != 0;
  const LONGLONG nVideo = NumVideoFrames();
  const LONGLONG nAudio = NumAudioFrames();
  bool writeBack = false;
  hr = fresh->ReadFrameTable(m_pVideoHeader->jpgvh_ulVersion, static_cast<ULONGLONG>(nVideo),
                             static_cast<ULONGLONG>(nAudio), m_StatusInfo.pProgress, singlePicture, &writeBack);
  if (FAILED(hr)) {
    DropFileInfoReference(fresh);  // not adopted
    return hr;
  }
  SetFileInfo(fresh);

  if (!singlePicture) {
    if (hr == S_FRAME_TABLE_REBUILT) {
      RefreshHeaderCounts();
      // The refreshed header goes into the file only where the rebuilt table did: without the
      // host's consent a rebuild changes no byte of the file. The answer is then what a
      // successful write gives.
      if (writeBack) {
        const JPEGVIDEOHEADER copy = *m_pVideoHeader;
        hr = m_pFileInfo->WriteHeader(&copy);
        if (FAILED(hr)) {
          ReaderTrace(
              TEXT("%s(%ld) CQZVideoStream::ReadFrameTable:  WARNING failed to rewrite header after frame table "
                   "rebuild\n"));
        }
      } else {
        hr = S_OK;
      }
    } else {
      RefreshHeaderCountsIfNeeded();
    }
  }
  UpdateAudioFlag();
  m_pFileInfo->CheckFrameTable();
  return hr;
}

bool CJpegVideoStream::ChunkWithinFile(ULONGLONG pos, ULONGLONG size) const noexcept {
  if (!m_pFileInfo || m_pFileInfo->fi_hFile == INVALID_HANDLE_VALUE) return true;
  const LONGLONG fileSize = FileSize64(m_pFileInfo->fi_hFile);
  if (fileSize < 0) return true;
  const auto end = static_cast<ULONGLONG>(fileSize);
  return pos <= end && size <= end - pos;
}
