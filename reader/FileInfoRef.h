// Holder of one reference of a shared file info. A file info the reader receives (from
// CQZVFileInfo::Create or from the host) comes with one reference, which Attach or Put takes over
// without raising the count; Reset drops it through CQZVFileInfo::Release, so the holder that
// brings the count to 0 destroys the record.
#pragma once

#include <utility>

#include "platform/qzwin.h"

class CQZVFileInfo;

class CFileInfoRef {
 public:
  CFileInfoRef() noexcept = default;
  CFileInfoRef(const CFileInfoRef&) = delete;
  CFileInfoRef& operator=(const CFileInfoRef&) = delete;
  CFileInfoRef(CFileInfoRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  CFileInfoRef& operator=(CFileInfoRef&& o) noexcept {
    if (this != &o) {
      Reset();
      m_p = std::exchange(o.m_p, nullptr);
    }
    return *this;
  }
  ~CFileInfoRef() { Reset(); }

  // Takes over a reference the caller holds.
  void Attach(CQZVFileInfo* p) noexcept {
    Reset();
    m_p = p;
  }
  [[nodiscard]] CQZVFileInfo* Detach() noexcept { return std::exchange(m_p, nullptr); }
  // Drops what is held and returns the slot for an out-parameter (CQZVFileInfo::Create).
  CQZVFileInfo** Put() noexcept {
    Reset();
    return &m_p;
  }
  // Drops the reference (the slot is cleared first); the count left, 0 when nothing was held.
  LONG Reset() noexcept;

  CQZVFileInfo* Get() const noexcept { return m_p; }
  CQZVFileInfo* operator->() const noexcept { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

 private:
  CQZVFileInfo* m_p = nullptr;
};
static_assert(sizeof(CFileInfoRef) == sizeof(void*));
