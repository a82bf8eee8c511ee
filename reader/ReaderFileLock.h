// The file lock of a reader operation, and whether the attached file is a capture still growing.
#pragma once

#include "reader/ReaderState.h"

class CQZVFileInfo;

// The file lock for a scope: the attached file info's lock when host feature 0x8 is set and the
// info's reference count is above 0; otherwise nothing is locked.
class CReaderFileLock {
 public:
  explicit CReaderFileLock(const CReaderState& state) noexcept;
  ~CReaderFileLock();
  CReaderFileLock(const CReaderFileLock&) = delete;
  CReaderFileLock& operator=(const CReaderFileLock&) = delete;

 private:
  CQZVFileInfo* m_pLocked = nullptr;
};

// Capture sharing is on (host feature 0x4) and the attached file info is flagged FI_CAPTURE_FILE.
bool IsGrowingCaptureFile(const CReaderState& state) noexcept;
