/*
 * Binds the shared reader state to one file at a time and counts its users. StartRead attaches
 * through OpenFileInfo when nothing is attached yet, checks that a handle and a video header are
 * there, and adds a user; StopRead takes one away and releases the file at zero. A successful
 * StartRead therefore has to be paired with a StopRead, while a failed one must not be.
 * ReadFrameTable swaps in a second file info that carries the frame table. The host operations
 * that attach for one call wrap their work in such a pair.
 */
#include "reader/ReaderAttachment.h"

#include <cstring>
#include <new>
#include <utility>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzFileName.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "qzv/host.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderModule.h"
#include "reader/ReaderSource.h"

// ---- IQZVideoStream: the host's file probe ----------------------------------------------------------

HRESULT CReaderAttachment::CheckFile(const char* fileName, LONG* reserved1, LONG* reserved2) noexcept {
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
      CReaderHeaders headers(m_s);
      // StartRead has just cleared m_bHasAudio for a finished file without audio frames, so such a
      // file passes as video only. The audio test matters for a growing capture, which keeps the
      // flag while its audio count is still 0 and is refused here.
      if (SUCCEEDED(result))
        result = (headers.NumVideoFrames() > 0 && (!m_s.m_bHasAudio || headers.NumAudioFrames() > 0)) ? S_OK : E_FAIL;
      StopRead();
    }
    return result;
  });
  if (reserved1) *reserved1 = 0;
  if (reserved2) *reserved2 = 0;
  return hr;
}

// ---- Attachment -----------------------------------------------------------------------------------

HRESULT CReaderAttachment::StartRead(const WCHAR* fileName) noexcept {
  if (m_s.m_pFileInfo && m_s.m_pFileInfo->fi_pwszFileName && fileName &&
      !QzSameFileName(m_s.m_pFileInfo->fi_pwszFileName, fileName)) {
    // A file info can be attached with no users: it stays after its headers failed to read.
    // Another name may then replace it; with users present the switch is refused, since they would
    // lose their file.
    if (m_s.m_lNumReaders > 0) return E_FAIL;
    ReleaseFileInfo();
  }
  HRESULT hr = S_OK;
  if (!m_s.m_pFileInfo) {
    hr = OpenFileInfo(fileName);
    if (FAILED(hr)) return hr;
  }
  if (!m_s.m_pFileInfo || m_s.m_pFileInfo->fi_hFile == INVALID_HANDLE_VALUE || m_s.m_pFileInfo->fi_hFile == nullptr ||
      !m_s.m_pVideoHeader)
    return E_FAIL;
  CReaderHeaders(m_s).UpdateAudioFlag();
  // Counted last, so a failed StartRead leaves no user behind and needs no StopRead.
  InterlockedIncrement(&m_s.m_lNumReaders);
  return hr;
}

void CReaderAttachment::StopRead() noexcept {
  if (m_s.m_lNumReaders <= 0) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::StopRead:  WARNING more calls to StopRead than successful calls to "
             "StartRead.\n"));
    return;
  }
  if (!m_s.m_pFileInfo) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::StopRead:  WARNING invalid file info (StopRead called for a StartRead "
             "that failed?)\n"));
  }
  // InterlockedDecrement returns the new count, so of two users leaving at once only the one that
  // gets 0 releases.
  if (InterlockedDecrement(&m_s.m_lNumReaders) == 0) ReleaseFileInfo();
}

HRESULT CReaderAttachment::OpenFileInfo(const WCHAR* fileName) noexcept {
  if (m_s.m_pFileInfo) return S_OK;
  if (!fileName) {
    // This is how StartRead(nullptr) finds a file after CheckFile has stored its name and detached
    // again.
    if (m_s.m_strFileName.empty()) return E_FAIL;
    fileName = m_s.m_strFileName.c_str();
  }
  if (FAILED(GetCaptureFileInfo(fileName))) {
    CFileInfoRef info;
    const HRESULT hr = CQZVFileInfo::Create(info.Put(), fileName, FI_READ, INVALID_HANDLE_VALUE);
    if (FAILED(hr)) return hr;
    SetFileInfo(std::move(info));
  }
  const HRESULT hr = CReaderHeaders(m_s).ReadHeaders();
  if (FAILED(hr)) {
    // The file info stays attached without a header, so that StartRead keeps failing for this
    // file until the file info is released; records read before the failure are dropped.
    m_s.FreeRecords();
    StopRead();
    return hr;
  }
  return S_OK;
}

HRESULT CReaderAttachment::GetCaptureFileInfo(const WCHAR* fileName) noexcept {
  if (!fileName) return E_INVALIDARG;
  IHostQuery* query = Reader_GetHostQuery();
  if (!query || !(GetHostFeatureFlags() & HFF_CAPTURE_SHARING)) return E_NOTIMPL;
  // Zeroed, so that a pointer the host did not write reads as null and ends in E_FAIL below; the
  // assertion keeps the copy inside the block.
  alignas(8) BYTE block[8] = {};
  static_assert(sizeof(CQZVFileInfo*) <= sizeof(block));
  LONG type = QZV_QUERY_CAPTURE_FILE_INFO_TYPE;
  ULONG size = sizeof(block);
  const HRESULT hr = query->Query(QZV_QUERY_CAPTURE_FILE_INFO, &type, block, &size, 0);
  if (FAILED(hr)) return hr;
  CQZVFileInfo* handed = nullptr;
  std::memcpy(&handed, block, sizeof(handed));
  CFileInfoRef info;
  info.Attach(handed);  // the host's reference becomes the reader's
  if (!info) return E_FAIL;
  if (!QzSameFileName(info->fi_pwszFileName, fileName)) return E_FAIL;  // dropped here
  SetFileInfo(std::move(info));
  return S_OK;
}

void CReaderAttachment::SetFileInfo(CFileInfoRef info) noexcept {
  CQZVFileInfo* old = m_s.m_pFileInfo.Get();
  if (!old) {
    m_s.m_pFileInfo = std::move(info);
    return;
  }
  CQZVFileInfo* fresh = info.Get();
  if (fresh) fresh->Lock();
  old->Lock();
  // previous keeps the old file info alive until both locks are released; dropping its last
  // reference here would destroy the object while its lock is held.
  CFileInfoRef previous = std::move(m_s.m_pFileInfo);
  m_s.m_pFileInfo = std::move(info);
  old->Unlock();
  if (fresh) fresh->Unlock();
  previous.Reset();
}

void CReaderAttachment::ReleaseFileInfo() noexcept {
  m_s.m_lNumReaders = 0;
  if (m_s.m_pFileInfo) {
    // Asked before the move, because IsGrowingCaptureFile looks at the attached file info. Reset
    // returns the references left: 0 is expected for an ordinary file, 1 for a capture, which has
    // another holder.
    const bool capture = IsGrowingCaptureFile(m_s);
    CFileInfoRef info = std::move(m_s.m_pFileInfo);
    const LONG left = info.Reset();
    if (left != (capture ? 1 : 0)) {
      ReaderTrace(
          TEXT("%s(%ld) CQZVideoStream::ReleaseFileInfo:  WARNING reader finished with file info and ref. count "
               "(%ld) too big for %s %s.  File info may not be properly deleted.\n"),
          left, capture ? TEXT("capture file") : TEXT("file"), m_s.m_strFileName.c_str());
    }
  }
  m_s.FreeRecords();
}

HRESULT CReaderAttachment::ReadFrameTable() noexcept {
  if (m_s.m_pFileInfo && m_s.m_pFileInfo->fi_pFrameTable) return S_OK;
  if (!m_s.m_pVideoHeader) return E_FAIL;

  CFileInfoRef fresh;
  // CurrentFileName may point into the old file info, so the new one is created before the old one
  // is let go.
  HRESULT hr = CQZVFileInfo::Create(fresh.Put(), CurrentFileName(), FI_READ, INVALID_HANDLE_VALUE);
  if (FAILED(hr)) return hr;

  // The reader's own handle is closed before the table is read, so that a write-back can open
  // the file for writing; the counts then come from the header.
  if (CQZVFileInfo* old = m_s.m_pFileInfo.Get()) {
    fresh->Lock();
    old->Lock();
    CFileInfoRef previous = std::move(m_s.m_pFileInfo);
    old->Unlock();
    fresh->Unlock();
    previous.Reset();
  }

  const bool singlePicture = (m_s.m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_SINGLE_PICTURE) != 0;
  CReaderHeaders headers(m_s);
  // Both calls answer 0 when the count is unknown, never a negative number, so the casts to
  // unsigned below cannot turn -1 into a huge count.
  const LONGLONG nVideo = headers.NumVideoFrames();
  const LONGLONG nAudio = headers.NumAudioFrames();
  bool writeBack = false;
  // A repair rewrites the header records with the reader's header (the table's counts set in
  // it) as its last step.
  CQZVRepairRequest repair;
  repair.header = m_s.m_pVideoHeader.get();
  repair.lockModule = Reader_LockModule;
  repair.unlockModule = Reader_UnlockModule;
  hr = fresh->ReadFrameTable(m_s.m_pVideoHeader->jpgvh_ulVersion, static_cast<ULONGLONG>(nVideo),
                             static_cast<ULONGLONG>(nAudio), m_s.m_StatusInfo.pProgress, singlePicture, &writeBack,
                             &repair);
  // The old file info is already gone, so after this failure nothing is attached; callers have to
  // test m_pFileInfo again, as AudioTotalLengthSamples does.
  if (FAILED(hr)) return hr;  // the new file info is not adopted
  SetFileInfo(std::move(fresh));

  // A single picture keeps the counts of its header, which NumVideoFrames prefers for it.
  if (!singlePicture) {
    if (hr == S_FRAME_TABLE_REBUILT) {
      headers.RefreshHeaderCounts();
      // The refreshed header went into the file only where the rebuilt table did: without the
      // host's consent a rebuild changes no byte of the file. The answer is then what a
      // successful write gives.
      if (writeBack) {
        hr = repair.headerRewrite;
        if (FAILED(hr)) {
          ReaderTrace(
              TEXT("%s(%ld) CQZVideoStream::ReadFrameTable:  WARNING failed to rewrite header after frame table "
                   "rebuild\n"));
        }
      } else {
        hr = S_OK;
      }
    } else {
      headers.RefreshHeaderCountsIfNeeded();
    }
  }
  // Comes after the counts are settled, because the flag depends on NumAudioFrames.
  headers.UpdateAudioFlag();
  m_s.m_pFileInfo->CheckFrameTable();
  return hr;
}


// Can throw when the copy finds no memory, hence the inner QzComBoundary around it in code that
// owes a StopRead.
void CReaderAttachment::SetFileName(const WCHAR* name) {
  if (!name || !name[0]) return;
  m_s.m_strFileName.assign(name);
}

const WCHAR* CReaderAttachment::CurrentFileName() const noexcept {
  if (m_s.m_pFileInfo) return m_s.m_pFileInfo->fi_pwszFileName;
  return m_s.m_strFileName.empty() ? nullptr : m_s.m_strFileName.c_str();
}

// ---- IQZVideoStream operations that attach for the call --------------------------------------------

HRESULT CReaderAttachment::GetVideoInfo(VideoStreamInfo* info) noexcept {
  // Attaching comes before the argument checks, so without a usable file its error wins over
  // E_POINTER; once attached, each path runs through StopRead.
  HRESULT hr = StartRead(nullptr);
  if (FAILED(hr)) return hr;
  if (!info) {
    hr = E_POINTER;
  } else if (info->ulSize != QZV_VIDEO_STREAM_INFO_SIZE) {
    hr = E_INVALIDARG;
  } else {
    CReaderHeaders(m_s).FillVideoInfo(*info);
  }
  StopRead();
  return hr;
}

HRESULT CReaderAttachment::GetTime(LONG which, LONG timeFormat, LONGLONG* value) noexcept {
  if (!value) return E_POINTER;
  if (timeFormat != QZV_TIME_FORMAT_MS) return QZV_E_TIME_FORMAT;
  if (StartRead(nullptr) != S_OK) return E_FAIL;
  const LONGLONG duration = CReaderHeaders(m_s).DurationMs();
  HRESULT hr = S_OK;
  if (which == 1) {
    *value = 0;
  } else if (which == QZV_TIME_DURATION) {
    *value = duration;
  } else {
    hr = E_FAIL;
  }
  StopRead();
  return hr;
}
