/*
 * Gives back a held reference; Release needs the full CQZVFileInfo, which the header only
 * declares.
 */
#include "reader/FileInfoRef.h"

#include "QZVShared/FileInfo.h"

LONG CFileInfoRef::Reset() noexcept {
  CQZVFileInfo* p = std::exchange(m_p, nullptr);
  return p ? CQZVFileInfo::Release(p) : 0;
}
