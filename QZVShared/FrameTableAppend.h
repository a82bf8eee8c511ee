// Appending many entries to a table one after another (the rebuild by scan). Internal to
// QZVShared.
//
// The table's fields behave exactly as with CQZVFrameTable::AppendVideoFrame and AppendAudioFrame:
// the counts grow by one per entry, the capacities in steps of QZV_FRAME_TABLE_GROWTH, and the
// entries between count and capacity are invalid. Underneath, each array is reserved by doubling
// (its whole reserve made invalid once), so n appends cost O(n) instead of one copy per step;
// Finish hands the reserve beyond the capacity back. Whether level-3 lines are written is looked
// up once, when the appender is made.
#pragma once

#include "QZVShared/FrameTable.h"

namespace QzvShared {

class CFrameTableAppender {
 public:
  // table: one without entries or with arrays of exactly its capacities (any table the system
  // makes); it must outlive the appender and not be changed beside it but through Remove.
  explicit CFrameTableAppender(CQZVFrameTable& table) noexcept;
  CFrameTableAppender(const CFrameTableAppender&) = delete;
  CFrameTableAppender& operator=(const CFrameTableAppender&) = delete;

  // As the table's own appends: false for an invalid marker in a field or an entry that cannot
  // be had (the table unchanged).
  bool AppendVideo(ULONGLONG pos, ULONG size) noexcept;
  bool AppendAudio(ULONGLONG pos, ULONG size, ULONGLONG startSample, ULONG lengthSamples) noexcept;

  // Shrinks both arrays to the table's capacities; the table then holds arrays of exactly its
  // capacities again. Call it before the table is used elsewhere (or freed: then not at all).
  void Finish() noexcept;

 private:
  CQZVFrameTable& m_table;
  ULONGLONG m_videoReserve;
  ULONGLONG m_audioReserve;
  bool m_logAppends;
};

}  // namespace QzvShared
