// The one buffer the reader reads audio frame chunks into, and which frame it holds. Audio frames
// are never cached beyond it: each request reads its frames afresh.
#pragma once

#include <memory>

#include "platform/qzwin.h"

class CAudioFrameBuffer {
 public:
  // Room for size bytes: the buffer while it is large enough, else a new one (null when the
  // allocation fails). A new buffer holds no frame.
  BYTE* Reserve(ULONGLONG size) noexcept;
  // Frees the memory; no frame is held.
  void Free() noexcept;

  BYTE* Data() const noexcept { return m_pData.get(); }
  ULONGLONG Capacity() const noexcept { return m_ui64Capacity; }
  // The audio frame whose whole chunk the buffer holds; -1 none.
  LONGLONG Frame() const noexcept { return m_i64Frame; }
  void SetFrame(LONGLONG frame) noexcept { m_i64Frame = frame; }

 private:
  std::unique_ptr<BYTE[]> m_pData;
  ULONGLONG m_ui64Capacity = 0;
  LONGLONG m_i64Frame = -1;
};
// The reader's object layout keeps the three fields this record stands for: pointer, capacity,
// frame index.
static_assert(sizeof(CAudioFrameBuffer) == 24 && alignof(CAudioFrameBuffer) == 8);
