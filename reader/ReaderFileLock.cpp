#include "reader/ReaderFileLock.h"

#include "QZVShared/FileInfo.h"
#include "reader/HostFeatures.h"

CReaderFileLock::CReaderFileLock(const CReaderState& state) noexcept {
  CQZVFileInfo* info = state.m_pFileInfo.Get();
  // Other readers of a shared file info change its count atomically: read it the same way.
  if ((GetHostFeatureFlags() & HFF_FILE_LOCK) && info && InterlockedCompareExchange(&info->fi_lRefCount, 0, 0) > 0) {
    info->Lock();
    m_pLocked = info;
  }
}

CReaderFileLock::~CReaderFileLock() {
  if (m_pLocked) m_pLocked->Unlock();
}

bool IsGrowingCaptureFile(const CReaderState& state) noexcept {
  const CQZVFileInfo* info = state.m_pFileInfo.Get();
  return (GetHostFeatureFlags() & HFF_CAPTURE_SHARING) && info && (info->fi_ulFlags & FI_CAPTURE_FILE);
}
