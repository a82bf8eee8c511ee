// The quiet case of CQZVFrameTable::Check as an incremental scan: fed every video entry in table
// order and every audio entry in table order, Quiet() stays true exactly when no rule of the
// check has anything to report (every entry valid and at most 1 MiB, video positions ascending
// with repeats only as dropped frames, audio positions strictly ascending from above 0, audio
// samples seamless, no audio frame empty). Branch-free, so that the clean table of a long capture
// is accepted at memory speed; any doubt goes to the full rules. Internal to QZVShared.
#pragma once

#include "QZVShared/FrameTable.h"

namespace QzvShared {

inline constexpr ULONG kLargeFrameLimit = 0x100000;  // 1 MiB: exactly this much passes

class CQuietTableScan {
 public:
  void Video(const VFTE& e) noexcept {
    const bool first = m_nVideo == 0;
    const bool repeat = !first && e.ui64Pos == m_videoPos && (e.sztSize == 0 || e.sztSize == m_videoSize);
    m_quiet &= (e.ui64Pos != QZV_INVALID64) & (e.sztSize != QZV_INVALID32) & (e.sztSize <= kLargeFrameLimit) &
               (first | (e.ui64Pos > m_videoPos) | repeat);
    m_videoPos = e.ui64Pos;
    m_videoSize = e.sztSize;
    ++m_nVideo;
  }
  void Audio(const AFTE& e) noexcept {
    if (m_nAudio == 0) m_nextSample = e.ui64StartSample;
    m_quiet &= (e.ui64Pos != QZV_INVALID64) & (e.sztSize != QZV_INVALID32) & (e.ui64StartSample != QZV_INVALID64) &
               (e.ulLengthSamples != QZV_INVALID32) & (e.ulLengthSamples != 0) & (e.sztSize <= kLargeFrameLimit) &
               (e.ui64Pos > m_audioPos) & (e.ui64StartSample == m_nextSample);
    m_audioPos = e.ui64Pos;
    m_nextSample = e.ui64StartSample + e.ulLengthSamples;
    ++m_nAudio;
  }
  bool Quiet() const noexcept { return m_quiet; }

 private:
  bool m_quiet = true;
  ULONGLONG m_videoPos = 0;
  ULONG m_videoSize = 0;
  ULONGLONG m_nVideo = 0;
  ULONGLONG m_audioPos = 0;
  ULONGLONG m_nextSample = 0;
  ULONGLONG m_nAudio = 0;
};

}  // namespace QzvShared
