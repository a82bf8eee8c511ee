// CQZVFrameTable::Check: decides whether a table can be trusted and reports everything odd in it.
// An ERROR makes the check fail, a WARNING is only reported; the check never stops early.
#include "QZVShared/FrameTable.h"
#include "QZVShared/FrameTableRules.h"
#include "QZVShared/SharedLog.h"

using QzvShared::kLargeFrameLimit;

// Passes over the table twice at most. A scan without messages returns S_OK at once for a quiet
// table; otherwise one loop walks the video entries and a second the audio entries, to name each
// oddity by its index. Both loops compare an entry with the position of the last valid one before
// it, and the audio loop also compares sample ranges of neighbours. The table is only read, and a
// null array counts as empty whatever its frame count says, so a table without entries passes.
HRESULT CQZVFrameTable::Check() const noexcept {
  {
    // This scan has to be at least as strict as the loops below: whatever it calls quiet is
    // accepted without any message.
    QzvShared::CQuietTableScan quiet;
    for (ULONGLONG i = 0; ft_pvfte && i < ft_nVideoFrames; ++i) quiet.Video(ft_pvfte[i]);
    for (ULONGLONG j = 0; ft_pafte && j < ft_nAudioFrames; ++j) quiet.Audio(ft_pafte[j]);
    if (quiet.Quiet()) return S_OK;  // nothing to report
  }
  HRESULT result = S_OK;

  ULONGLONG previous = 0;  // position of the last valid video entry seen
  for (ULONGLONG i = 0; ft_pvfte && i < ft_nVideoFrames; ++i) {
    const VFTE& e = ft_pvfte[i];
    const LONGLONG n = static_cast<LONGLONG>(i);
    if (e.ui64Pos == QZV_INVALID64 || e.sztSize == QZV_INVALID32) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  ERROR video frame %I64d is invalid\n"), n);
      result = E_FAIL;
      // Leaves previous alone, so the invalid marker is never used as a position to measure the
      // next entry against.
      continue;
    }
    // Equal positions are legal, since a dropped frame repeats its predecessor's. After an entry
    // at 500 with size 40, another at 500 passes silently with size 0 or 40, but size 60 draws the
    // warning. The i > 0 test keeps a first entry at position 0 from reading index -1.
    if (e.ui64Pos < previous) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  ERROR video frame %I64d (at %I64d) is behind video frame %I64d (at %I64d)\n"),
                           n, static_cast<LONGLONG>(e.ui64Pos), n - 1, static_cast<LONGLONG>(previous));
      result = E_FAIL;
    } else if (e.ui64Pos == previous && i > 0 && e.sztSize != 0 && e.sztSize != ft_pvfte[i - 1].sztSize) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING video frames %I64d and %I64d are at the same position (at %I64d) but video frame %I64d cannot be a droppped frame because doesn't have zero size nor does it have the same size as frame %I64ld\n"),
                           n - 1, n, static_cast<LONGLONG>(e.ui64Pos), n - 1, n);
    }
    // Moves on even after a backward step, so positions 100, 50, 60 give one error, not two.
    previous = e.ui64Pos;
    if (e.sztSize > kLargeFrameLimit) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING video frame %I64d is larger than 1MB (%ldbytes)\n"),
                           n, static_cast<LONG>(e.sztSize));
    }
  }

  // Audio order is judged on its own; audio positions are never compared with video positions.
  previous = 0;
  for (ULONGLONG j = 0; ft_pafte && j < ft_nAudioFrames; ++j) {
    const AFTE& e = ft_pafte[j];
    const LONGLONG n = static_cast<LONGLONG>(j);
    if (e.ui64Pos == QZV_INVALID64 || e.sztSize == QZV_INVALID32 || e.ui64StartSample == QZV_INVALID64 ||
        e.ulLengthSamples == QZV_INVALID32) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  ERROR audio frame %I64d is invalid\n"), n);
      result = E_FAIL;
      continue;
    }
    if (e.ui64Pos < previous) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  ERROR audio frame %I64d (at %I64d) is behind audio frame %I64d (at %I64d)\n"),
                           n, static_cast<LONGLONG>(e.ui64Pos), n - 1, static_cast<LONGLONG>(previous));
      result = E_FAIL;
    } else if (e.ui64Pos == previous) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING audio frame %I64d is a dropped frame (has same file pos as audio frame %I64d)\n"),
                           n, n - 1);
    }
    previous = e.ui64Pos;
    if (e.sztSize > kLargeFrameLimit) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING audio frame %I64d is larger than 1MB (%ldbytes)\n"),
                           n, static_cast<LONG>(e.sztSize));
    }
    if (j > 0) {
      // AudioFrameStartSample(j) and AudioFrameEndSample(j - 1), without their bounds checks.
      const ULONGLONG firstSample = ft_pafte[0].ui64StartSample;
      const AFTE& before = ft_pafte[j - 1];
      const LONGLONG start = static_cast<LONGLONG>(e.ui64StartSample - firstSample);
      // The entry before may have been rejected above, so its length can be the invalid marker,
      // which must not be added as a sample count.
      const LONGLONG end = before.ulLengthSamples == QZV_INVALID32
                               ? static_cast<LONGLONG>(QZV_INVALID64 - firstSample)
                               : static_cast<LONGLONG>(before.ui64StartSample + before.ulLengthSamples - firstSample);
      // With firstSample 1000 and a previous entry of 500 samples from 1000, end is 500. A start
      // sample of 1520 gives 520, a gap of 20; 1480 gives 480, an overlap of 20.
      if (static_cast<ULONGLONG>(start) > static_cast<ULONGLONG>(end)) {
        QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING there is a gap of %I64d samples between audio frame %I64d and audio frame %I64ld\n"),
                             static_cast<LONGLONG>(static_cast<ULONGLONG>(start) - static_cast<ULONGLONG>(end)), n, n - 1);
      } else if (static_cast<ULONGLONG>(start) < static_cast<ULONGLONG>(end)) {
        QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING there is an overlap of %I64d samples between audio frame %I64d and audio frame %I64ld\n"),
                             static_cast<LONGLONG>(static_cast<ULONGLONG>(end) - static_cast<ULONGLONG>(start)), n, n - 1);
      }
    }
    if (e.ulLengthSamples == 0) {
      QZV_TRACE_AND_LEVEL3(TEXT("%s(%ld) CQZVFrameTable::Check:  WARNING audio frame %I64d is empty (length samples = 0)\n"), n);
    }
  }
  return result;
}
