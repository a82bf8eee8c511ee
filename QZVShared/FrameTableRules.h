// A sure sign that CQZVFrameTable::Check has nothing to report, as an incremental scan: fed every
// video entry in table order and every audio entry in table order, Quiet() stays true only while
// every entry is valid and at most 1 MiB, positions ascend strictly from above 0, audio samples
// are seamless and no audio frame is empty. When it is true no rule can fire; when it is false the
// full rules decide (a dropped frame, for one, is silent there). Branch-free, so that the clean
// table of a long capture is accepted at memory speed. Internal to QZVShared.
#pragma once

#include "QZVShared/FrameTable.h"

namespace QzvShared {

inline constexpr ULONG kLargeFrameLimit = 0x100000;  // 1 MiB: exactly this much passes

class CQuietTableScan {
 public:
  // Positions strictly ascending from above 0; a size of at most 1 MiB is never the invalid
  // marker. A repeated position (a dropped frame) is left to the full rules.
  void Video(const VFTE& e) noexcept {
    m_quiet &= (e.ui64Pos != QZV_INVALID64) & (e.ui64Pos > m_videoPos) & (e.sztSize <= kLargeFrameLimit);
    m_videoPos = e.ui64Pos;
  }
  void Audio(const AFTE& e) noexcept {
    if (m_firstAudio) {
      m_nextSample = e.ui64StartSample;
      m_firstAudio = false;
    }
    // Length neither 0 nor the invalid marker: length - 1 below 0xFFFFFFFE.
    m_quiet &= (e.ui64Pos != QZV_INVALID64) & (e.ui64Pos > m_audioPos) & (e.sztSize <= kLargeFrameLimit) &
               (e.ui64StartSample != QZV_INVALID64) & (e.ui64StartSample == m_nextSample) &
               (static_cast<ULONG>(e.ulLengthSamples - 1) < 0xFFFFFFFEu);
    m_audioPos = e.ui64Pos;
    m_nextSample = e.ui64StartSample + e.ulLengthSamples;
  }
  bool Quiet() const noexcept { return m_quiet; }

 private:
  bool m_quiet = true;
  bool m_firstAudio = true;
  ULONGLONG m_videoPos = 0;
  ULONGLONG m_audioPos = 0;
  ULONGLONG m_nextSample = 0;
};

}  // namespace QzvShared
