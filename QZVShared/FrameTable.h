// The frame table of a QZV file: where every video frame and every audio frame lies.
//
// CQZVFrameTable holds two growable arrays of fixed-size packed entries (VFTE for video, AFTE for
// audio) and knows the table's two on-disk forms: the position-only table (chunk "QZJVFT64", one
// 64-bit position per video frame plus the end of the last frame) and the entry list (a
// "QZLIST32" list of type "QZJVTL32" holding one 32-bit chunk "VFTE" per video frame, then one
// "AFTE" per audio frame). It also checks a table, rebuilds one by scanning the frames list of a
// file and writes a rebuilt table back into a damaged file.
//
// The table is a plain record without virtual operations: the member order and widths and the
// entry layouts are a binary contract with the host's capture component, which may fill the
// table of a file it is still capturing. Records made by Create, Read, ReadVersion0, Build and
// CreateEmpty are allocated with `new` and freed with DestroyAndFree (Destroy, then delete); the
// entry arrays are allocated with std::malloc and freed with std::free.
//
// The table has no lock of its own: a table reachable through a file info is used only under
// that file info's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "format/Container.h"
#include "platform/qzwin.h"

struct IHostProgress;
struct JPEGVIDEOHEADER;
class CQZVRepairPlan;

#pragma pack(push, 1)
// Video frame table entry: the file position of the frame's "QZJVVF64" chunk header and the
// number of bytes to read there. All ones in a field means unset.
struct VFTE {
  ULONGLONG ui64Pos;
  ULONG sztSize;
};

// Audio frame table entry: position and whole-chunk size of the "QZJVAF64" chunk, its first
// sample (from the frame's audio frame header) and its length in samples.
struct AFTE {
  ULONGLONG ui64Pos;
  ULONG sztSize;
  ULONGLONG ui64StartSample;
  ULONG ulLengthSamples;
};
#pragma pack(pop)

static_assert(sizeof(VFTE) == qzvformat::Rule(qzvformat::Chunk::VideoEntry).size);
static_assert(offsetof(VFTE, ui64Pos) == 0);
static_assert(offsetof(VFTE, sztSize) == 8);
static_assert(sizeof(AFTE) == qzvformat::Rule(qzvformat::Chunk::AudioEntry).size);
static_assert(offsetof(AFTE, ui64Pos) == 0);
static_assert(offsetof(AFTE, sztSize) == 8);
static_assert(offsetof(AFTE, ui64StartSample) == 12);
static_assert(offsetof(AFTE, ulLengthSamples) == 20);

// The invalid marker of a 64-bit and of a 32-bit field.
inline constexpr ULONGLONG QZV_INVALID64 = ~0ULL;
inline constexpr ULONG QZV_INVALID32 = ~0U;

// Growth step of the entry arrays.
inline constexpr ULONGLONG QZV_FRAME_TABLE_GROWTH = 1000;

// Bit value of the flags of Write / WriteVersion0 that selects the ID "QZRVFT64".
inline constexpr ULONG QZV_FT_WRITE_ALTERNATIVE_ID = 0x2;

struct CQZVFrameTable {
  VFTE* ft_pvfte;
  ULONGLONG ft_nVideoCapacity;
  ULONGLONG ft_nVideoFrames;
  AFTE* ft_pafte;
  ULONGLONG ft_nAudioCapacity;
  ULONGLONG ft_nAudioFrames;

  // ---- construction and entries ------------------------------------------------------------

  // New table holding exactly nVideo and nAudio invalid entries (counts = capacities = them);
  // null when nVideo is 0 or the arrays cannot be allocated (the size in bytes would overflow,
  // or the allocation fails: reported as an ERROR line).
  static CQZVFrameTable* Create(ULONGLONG nVideo, ULONGLONG nAudio) noexcept;
  // New zero-initialised table without entries, or null when the record cannot be allocated.
  static CQZVFrameTable* CreateEmpty() noexcept;
  // Destroy followed by delete of the record; nothing for null.
  static void DestroyAndFree(CQZVFrameTable* table) noexcept;

  // Frees both arrays and clears the counts; the record itself stays.
  void Destroy() noexcept;

  bool AppendVideoFrame(ULONGLONG pos, ULONG size) noexcept;
  bool AppendAudioFrame(ULONGLONG pos, ULONG size, ULONGLONG startSample, ULONG lengthSamples) noexcept;
  bool RemoveVideoFrames(ULONGLONG first, ULONGLONG count) noexcept;
  bool RemoveAudioFrames(ULONGLONG first, ULONGLONG count) noexcept;

  // ---- lookups -------------------------------------------------------------------------------

  // The usable entry for video frame index: a dropped frame (size 0, or the same position and
  // size as the entry before it) resolves to the nearest earlier usable frame; an invalid entry
  // passed on the way is reported. The invalid entry when there is none.
  const VFTE& VideoFrameTableEntry(LONGLONG index) const noexcept;
  // The process-wide entry whose fields are all ones.
  static const VFTE& InvalidEntry() noexcept;

  ULONG MaxVideoFrameSize() const noexcept;
  ULONG MaxAudioFrameSize() const noexcept;
  // Sample numbers relative to the first audio frame; -1 for an index without an entry.
  LONGLONG AudioFrameStartSample(ULONGLONG i) const noexcept;
  LONGLONG AudioFrameEndSample(ULONGLONG i) const noexcept;
  // Index of the audio frame holding the relative sample, or -1.
  LONGLONG FindAudioFrame(ULONGLONG sample) const noexcept;

  // ---- check ---------------------------------------------------------------------------------

  // S_OK when the table has no error, E_FAIL otherwise; reports every finding in one pass.
  HRESULT Check() const noexcept;

  // ---- on-disk forms -------------------------------------------------------------------------

  // Position-only table at the current file position. S_OK or E_FAIL.
  HRESULT WriteVersion0(HANDLE file, ULONG flags, ULONG* pMaxFrameSize) const noexcept;
  // Position-only table, then the entry list, at the current file position. S_OK or E_FAIL.
  HRESULT Write(HANDLE file, ULONG flags, ULONG* pMaxFrameSize) const noexcept;
  // Reads the entry list; falls back to the position-only table for header versions below 2.
  // The table is accepted only with exactly nVideo and nAudio entries and a passing check.
  static CQZVFrameTable* Read(HANDLE file, ULONG version, ULONGLONG nVideo, ULONGLONG nAudio) noexcept;
  static CQZVFrameTable* ReadVersion0(HANDLE file, ULONGLONG nVideo) noexcept;

  // ---- rebuild and repair --------------------------------------------------------------------

  // Rebuilds the table by scanning the frames list to the end of the file; drops a last frame
  // that is torn or overwritten. Reports progress per mille through progress (may be null).
  // *pResult (when given): S_OK with a table, E_OUTOFMEMORY when an allocation failed (a frame
  // whose entry cannot be had ends the rebuild), else E_FAIL.
  static CQZVFrameTable* Build(HANDLE file, IHostProgress* progress, HRESULT* pResult = nullptr) noexcept;
  // Repairs the file behind the last whole frame: cuts the file there, writes both table forms,
  // flushes, corrects the frames list size, the root size and the counts and largest sizes of
  // the header records, and flushes again. S_OK only when all of it reached the disk; otherwise
  // the error of the first call that failed (E_OUTOFMEMORY for an allocation), with an ERROR
  // line, and a file that the next open rebuilds. Every intermediate state, also after a kill,
  // rebuilds to the same frames. It is PlanRepair, then the plan applied (CQZVRepairPlan::Apply).
  HRESULT AppendFrameTableToFile(HANDLE file, ULONG flags) const noexcept;
  // Works out that repair into plan, reading the file but writing nothing: the cut, each write
  // with its bytes and each flush, in the order they are made. With header (the reader's video
  // header record), the plan also rewrites the header records with it, the table's counts set
  // in it. S_OK, or the error that keeps the repair from being made (with its line).
  HRESULT PlanRepair(HANDLE file, ULONG flags, const JPEGVIDEOHEADER* header, CQZVRepairPlan& plan) const noexcept;
  // S_OK when the file agrees with this (stored) table: the root runs to the end of the file,
  // the frames list ends at the end of the last whole frame, and the header records hold the
  // table's counts (from header version 2 on also its largest sizes). E_FAIL, with a WARNING
  // line, otherwise: such a file is not intact.
  HRESULT CheckAgainstFile(HANDLE file) const noexcept;
};

static_assert(std::is_standard_layout_v<CQZVFrameTable>);
static_assert(std::is_trivially_copyable_v<CQZVFrameTable>);
static_assert(sizeof(void*) != 8 || sizeof(CQZVFrameTable) == 48);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFrameTable, ft_pvfte) == 0);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFrameTable, ft_nVideoCapacity) == 8);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFrameTable, ft_nVideoFrames) == 16);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFrameTable, ft_pafte) == 24);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFrameTable, ft_nAudioCapacity) == 32);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFrameTable, ft_nAudioFrames) == 40);

// Owns a table made by Create, CreateEmpty, Read, ReadVersion0 or Build (DestroyAndFree).
struct CQZVFrameTableFree {
  void operator()(CQZVFrameTable* table) const noexcept { CQZVFrameTable::DestroyAndFree(table); }
};
using CQZVFrameTablePtr = std::unique_ptr<CQZVFrameTable, CQZVFrameTableFree>;
