// The reader's one-frame cache: the last frame delivered, with the frame index and request mode it
// was delivered for. Whether the cached frame also fits a request's colour code and size is the
// frame path's decision (CJpegVideoStream::GetFrameCached).
#pragma once

#include <utility>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/frame.h"

class CVideoFrameCache {
 public:
  // A frame is cached for this index and mode.
  bool Holds(LONGLONG index, LONG mode) const noexcept { return m_pFrame && m_i64Index == index && m_lMode == mode; }
  const ComPtr<IQZVideoFrame>& Frame() const noexcept { return m_pFrame; }
  LONGLONG Index() const noexcept { return m_i64Index; }  // -1: none

  void Keep(ComPtr<IQZVideoFrame> frame, LONGLONG index, LONG mode) noexcept {
    m_pFrame = std::move(frame);
    m_i64Index = index;
    m_lMode = mode;
  }
  void Clear() noexcept {
    m_i64Index = -1;
    m_lMode = 0;
    m_pFrame.Reset();
  }

 private:
  LONGLONG m_i64Index = -1;
  LONG m_lMode = 0;
  ComPtr<IQZVideoFrame> m_pFrame;
};
// The reader's object layout keeps the three fields this record stands for: frame index, request
// mode, frame.
static_assert(sizeof(CVideoFrameCache) == 24 && alignof(CVideoFrameCache) == 8);
