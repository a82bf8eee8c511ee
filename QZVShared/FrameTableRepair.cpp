// The repair of a file whose frame table was rebuilt: CQZVFrameTable::PlanRepair works out every
// step (the cut, each write with its bytes, each flush) before anything is written, and
// CQZVRepairPlan::Apply makes them in that order. AppendFrameTableToFile does both; the reader
// plans the rewrite of its header records into the same plan, and a host sees the plan (and
// saves what it changes) before the first write.
//
// The repair changes the file in an order that leaves, after any one of its calls, after a kill
// between two of them, and after a power cut (which may lose any write since the last flush,
// land such writes out of order or torn at sectors, or leave zeros where the file grew), a file
// whose next open rebuilds the same frames or reads them from a table that agrees with
// everything else:
//
//   1. cut the file at the end of the last whole frame (torn bytes and old tables go) and flush:
//      no later state holds the torn chunk's header again;
//   2. write the first table's 16-byte chunk header there alone and flush: until it is on disk
//      the file holds fewer than 24 bytes behind the last frame (no chunk header at all);
//   3. write both table forms (the first header again, unchanged) and flush: whatever part of
//      them a power cut keeps, the scan meets a frame table chunk behind the last frame and drops
//      nothing for what follows it;
//   4. correct the frames list size and the root size, and flush;
//   5. write the counts and largest sizes of the "QZJVHD64" record, and flush;
//   6. last, those of the "QZJVH264" record, which the reader takes its counts from (counts of
//      0 there make the next open rebuild), flush, and only then report success. Each record is
//      on disk before the next one is written, so no power cut leaves the full record with the
//      table's counts while the sizes or the short record disagree (a check of the header counts
//      alone would call that file intact);
//   7. when the reader asks for it, its whole header record (with the table's counts) into each
//      header record chunk in front of the frames list, and flush. The file is repaired before
//      this step: its failure is reported as the rewrite's, and the next open checks the file.
//
// Until step 6 is through, the header counts are those of the interrupted capture (0), or a
// stored table disagrees with the header, sizes or frames, and the next open rebuilds. Every
// write, cut and flush is checked; the first failure ends the repair with its error and one
// ERROR line (which also reaches the host, at level 5).
//
// Everything the plan reads of the file it reads while it is made; applying it only writes.
#include <algorithm>
#include <cstring>
#include <new>

#include "QZVShared/FileBlocks.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "QZVShared/RepairPlan.h"
#include "QZVShared/SharedLog.h"
#include "platform/boundary.h"
#include "platform/comptr.h"
#include "platform/faultinjection.h"

using QzvShared::SaturatingAdd;

namespace {

using What = CQZVRepairPlan::What;
using Part = CQZVRepairPlan::Part;
using Step = CQZVRepairPlan::Step;

bool IdIs(const char* id, const char* what) { return std::memcmp(id, what, 8) == 0; }

// Fields of the video header record that the repair refreshes, as the reader refreshes them.
constexpr std::size_t kHeaderRecordMax = 112;
constexpr std::size_t kNumVideoAt = 16;
constexpr std::size_t kMaxVideoAt = 68;
constexpr std::size_t kNumAudioAt = 72;
constexpr std::size_t kMaxAudioAt = 80;
constexpr std::size_t kVersionAt = 4;

struct HeaderCounts {
  ULONGLONG nVideo;
  ULONG maxVideo;
  ULONGLONG nAudio;
  ULONG maxAudio;
};

// A video header record chunk: where its data lies and how many bytes of the record it holds.
struct HeaderRecordChunk {
  ULONGLONG dataPos = 0;
  std::size_t bytes = 0;
  bool found = false;
};

bool IsFramesList(const R64ChunkInfo& c) { return R64IsList(c.rc_achID) && IdIs(c.rc_achType, R64TYPE_QZJVFL64); }

// The first "QZJVH264" and "QZJVHD64" chunks among the root's children in front of the frames
// list (headerRecords[0] the full form, [1] the short form).
void FindHeaderRecords(HANDLE file, const R64ChunkInfo* root, HeaderRecordChunk headerRecords[2]) noexcept {
  R64ChunkInfo cursor{};
  while (R64NextChunk(file, &cursor, root)) {
    if (IsFramesList(cursor)) break;
    const int which = IdIs(cursor.rc_achID, R64ID_QZJVH264) ? 0 : IdIs(cursor.rc_achID, R64ID_QZJVHD64) ? 1 : -1;
    if (which >= 0 && !headerRecords[which].found) {
      HeaderRecordChunk& r = headerRecords[which];
      r.found = true;
      r.dataPos = cursor.rc_ui64Pos + R64_CHUNK_HEADER_SIZE;
      r.bytes = cursor.rc_ui64Size < kHeaderRecordMax ? static_cast<std::size_t>(cursor.rc_ui64Size) : kHeaderRecordMax;
      if (headerRecords[0].found && headerRecords[1].found) break;
    }
  }
}

bool ReadRecordBytes(HANDLE file, const HeaderRecordChunk& r, BYTE* out) noexcept {
  DWORD got = 0;
  return QzReadFileAt(file, r.dataPos, out, static_cast<DWORD>(r.bytes), &got) && got == r.bytes;
}

template <class T>
void PutField(BYTE* record, std::size_t bytes, std::size_t at, T value) noexcept {
  if (at + sizeof(T) <= bytes) std::memcpy(record + at, &value, sizeof(T));
}

template <class T>
bool FieldIs(const BYTE* record, std::size_t bytes, std::size_t at, T value) noexcept {
  if (at + sizeof(T) > bytes) return true;
  T stored;
  std::memcpy(&stored, record + at, sizeof(T));
  return stored == value;
}

// A largest size the record keeps bounds the table's when it is at least as large; 0 is one the
// writer did not record (the reader takes it from the table).
template <class T>
bool FieldBounds(const BYTE* record, std::size_t bytes, std::size_t at, T value) noexcept {
  if (at + sizeof(T) > bytes) return true;
  T stored;
  std::memcpy(&stored, record + at, sizeof(T));
  return stored == 0 || stored >= value;
}

HeaderCounts CountsOf(const CQZVFrameTable& table) noexcept {
  return HeaderCounts{table.ft_nVideoFrames, table.MaxVideoFrameSize(), table.ft_nAudioFrames,
                      table.MaxAudioFrameSize()};
}

// The end of the last whole frame of the table (0 when its last video entry has none): behind
// the last usable video frame, or behind the last audio frame when that lies further on.
ULONGLONG EndOfLastFrame(const CQZVFrameTable& table) noexcept {
  const ULONGLONG nVideo = table.ft_pvfte ? table.ft_nVideoFrames : 0;
  const ULONGLONG nAudio = table.ft_pafte ? table.ft_nAudioFrames : 0;
  if (nVideo == 0) return 0;
  const VFTE& v = table.VideoFrameTableEntry(static_cast<LONGLONG>(nVideo) - 1);
  if (v.ui64Pos == QZV_INVALID64 || v.ui64Pos == 0 || v.sztSize == QZV_INVALID32 || v.sztSize == 0) return 0;
  ULONGLONG lastEnd = SaturatingAdd(v.ui64Pos, v.sztSize);
  if (nAudio) {
    const AFTE& a = table.ft_pafte[nAudio - 1];
    if (a.ui64Pos != QZV_INVALID64 && a.ui64Pos != 0 && a.sztSize != QZV_INVALID32 && a.sztSize != 0) {
      const ULONGLONG audioEnd = SaturatingAdd(a.ui64Pos, a.sztSize);
      if (audioEnd > lastEnd) lastEnd = audioEnd;
    }
  }
  return lastEnd;
}

// The bytes the table writer lays down for this table: every form, header and payload.
ULONGLONG TableBytes(const CQZVFrameTable& table) noexcept {
  const ULONGLONG nVideo = table.ft_pvfte ? table.ft_nVideoFrames : 0;
  const ULONGLONG nAudio = table.ft_pafte ? table.ft_nAudioFrames : 0;
  ULONGLONG bytes = 0;
  for (const qzvformat::TableFormRule& form : qzvformat::kTableForms) {
    const ULONGLONG header = qzvformat::HeaderSize(qzvformat::Rule(form.chunk).id.data());
    bytes = SaturatingAdd(bytes, SaturatingAdd(header, form.payloadSize(nVideo, nAudio)));
  }
  return bytes;
}

// One ERROR line for the step that failed, through the trace and at level 5 (so that it reaches
// the host); the result for the error.
HRESULT RepairFailed(const WCHAR* step, DWORD error, LONG line) noexcept {
  const WCHAR* format = TEXT("%s(%ld) CQZVFrameTable::Repair:  ERROR %s failed - GetLastError() = %u. The file is left for the next open to rebuild.\n");
  LogTrace(format, QZV_SHARED_SOURCE, line, step, error);
  LogLevel(5, format, QZV_SHARED_SOURCE, line, step, error);
  if (error == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

#define QZV_REPAIR_FAILED(step) RepairFailed(TEXT(step), GetLastError(), static_cast<LONG>(__LINE__))

// The rewrite of the header records comes after a repair that is already on disk: a failed write
// or flush of them fails the repair all the same (the host hears of it at level 5), and the next
// open checks the file again.
HRESULT HeaderRewriteFailed(const WCHAR* step, DWORD error, LONG line) noexcept {
  const WCHAR* format = TEXT("%s(%ld) CQZVFrameTable::Repair:  ERROR %s failed - GetLastError() = %u. The frame table and counts were already on disk; the next open checks the file again.\n");
  QzvTraceAtLevel(5, line, format, step, error);
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The root's recorded size against the end of the last whole frame (a warning where they
// differ); the root is then walked to the end of the file.
void NoteRootSize(R64ChunkInfo& root, ULONGLONG lastEnd) noexcept {
  const ULONGLONG rootEnd = SaturatingAdd(SaturatingAdd(root.rc_ui64Pos, R64_LIST_HEADER_SIZE), root.rc_ui64Size);
  if (root.rc_ui64Size == 0) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk is empty\n"));
  } else if (lastEnd > rootEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk does not contain all frames (EndOfRiffChunk = %I64u, EndOfLastFrame = %I64d, RiffChunkSize = %I64u)\n"),
              rootEnd, static_cast<LONGLONG>(lastEnd), ULONGLONG{root.rc_ui64Size});
  } else if (lastEnd < rootEnd) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk ends beyond last frame (EndOfRiffChunk = %I64u, EndOfLastFrame = %I64d, RiffChunkSize = %I64u)\n"),
              rootEnd, static_cast<LONGLONG>(lastEnd), ULONGLONG{root.rc_ui64Size});
  }
  R64SetUnboundedSize(&root);
}

Step FlushStep(const WCHAR* name, Part part = Part::Table) {
  Step s;
  s.what = What::Flush;
  s.part = part;
  s.name = name;
  return s;
}

Step WriteStep(What what, ULONGLONG offset, const void* bytes, std::size_t n, const WCHAR* name, Part part = Part::Table) {
  Step s;
  s.what = what;
  s.part = part;
  s.offset = offset;
  s.length = n;
  s.bytes.assign(static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + n);
  s.name = name;
  return s;
}

// A list header (ID, size, type) with the given size, as it lies on disk.
Step ListHeader(What what, const R64ChunkInfo& list, ULONGLONG size, const WCHAR* name) {
  R64ChunkInfo header = list;
  header.rc_ui64Size = size;
  return WriteStep(what, list.rc_ui64Pos, &header, static_cast<std::size_t>(R64_LIST_HEADER_SIZE), name);
}

// Steps 5 and 6, the counts of each header record found, "QZJVHD64" first and on disk before
// "QZJVH264" is written (the reader takes its counts from the full record, so it must never hold
// them while the short one does not); the flush of the full record is step 6's.
HRESULT PlanHeaderCounts(HANDLE file, const HeaderRecordChunk headerRecords[2], const HeaderCounts& counts,
                         CQZVRepairPlan& plan) {
  for (int which : {1, 0}) {
    const HeaderRecordChunk& r = headerRecords[which];
    if (!r.found || r.bytes <= kNumVideoAt) continue;
    BYTE record[kHeaderRecordMax];
    if (!ReadRecordBytes(file, r, record)) {
      return which ? QZV_REPAIR_FAILED("reading the QZJVHD64 header record")
                   : QZV_REPAIR_FAILED("reading the QZJVH264 header record");
    }
    PutField(record, r.bytes, kNumVideoAt, counts.nVideo);
    PutField(record, r.bytes, kMaxVideoAt, counts.maxVideo);
    PutField(record, r.bytes, kNumAudioAt, counts.nAudio);
    PutField(record, r.bytes, kMaxAudioAt, counts.maxAudio);
    const std::size_t end = r.bytes < kMaxAudioAt + 4 ? r.bytes : kMaxAudioAt + 4;
    plan.Add(WriteStep(What::HeaderCounts, r.dataPos + kNumVideoAt, record + kNumVideoAt, end - kNumVideoAt,
                   which ? TEXT("writing the counts of the QZJVHD64 header record")
                         : TEXT("writing the counts of the QZJVH264 header record")));
    if (which == 1) plan.Add(FlushStep(TEXT("flushing the counts of the QZJVHD64 header record to disk")));
  }
  return S_OK;
}

// Step 7, the reader's header record (with the table's counts): into every "QZJVH264" and
// "QZJVHD64" chunk in front of the frames list, in file order, until one of each is written. A
// "QZJVH264" chunk takes as much of the record as the record's own size field says (never more
// than the record), a "QZJVHD64" chunk the short record's size; each no more than the chunk holds.
void PlanHeaderRecords(HANDLE file, const R64ChunkInfo* root, const JPEGVIDEOHEADER& record, CQZVRepairPlan& plan) {
  const ULONG size = record.jpgvh_ulSize < JPGVH_SIZE ? record.jpgvh_ulSize : JPGVH_SIZE;
  bool full = false, shortForm = false;
  R64ChunkInfo cursor{};
  while (!(full && shortForm) && R64NextChunk(file, &cursor, root)) {
    if (IsFramesList(cursor)) break;
    const bool isFull = IdIs(cursor.rc_achID, R64ID_QZJVH264);
    if (!isFull && !IdIs(cursor.rc_achID, R64ID_QZJVHD64)) continue;
    const ULONG most = isFull ? size : JPGVH_SHORT_SIZE;
    const auto n = static_cast<std::size_t>(cursor.rc_ui64Size < most ? cursor.rc_ui64Size : most);
    plan.Add(WriteStep(What::HeaderRecord, cursor.rc_ui64Pos + R64_CHUNK_HEADER_SIZE, &record, n,
                   TEXT("rewriting the header records"), Part::HeaderRecords));
    (isFull ? full : shortForm) = true;
  }
  if (full || shortForm) {
    plan.Add(FlushStep(TEXT("flushing the rewritten header records to disk"), Part::HeaderRecords));
  } else {
    plan.SetNoHeaderRecords(E_FAIL);  // a file without header records has none to rewrite
  }
}

// The reader's header record with the table's counts and largest sizes, as the reader refreshes
// its own.
JPEGVIDEOHEADER WithCounts(const JPEGVIDEOHEADER& header, const HeaderCounts& counts) noexcept {
  JPEGVIDEOHEADER record = header;
  record.jpgvh_i64NumVideoFrames = static_cast<LONGLONG>(counts.nVideo);
  record.jpgvh_ulMaxVideoFrameSize = counts.maxVideo;
  record.jpgvh_i64NumAudioFrames = static_cast<LONGLONG>(counts.nAudio);
  record.jpgvh_ulMaxAudioFrameSize = counts.maxAudio;
  return record;
}

void CopyName(WCHAR (&to)[QZV_REPAIR_NAME_LENGTH], const WCHAR* name) noexcept {
  std::size_t i = 0;
  for (; name && name[i] && i + 1 < QZV_REPAIR_NAME_LENGTH; ++i) to[i] = name[i];
  to[i] = 0;
}

}  // namespace

// ---- planning ------------------------------------------------------------------------------------

HRESULT CQZVFrameTable::PlanRepair(HANDLE file, ULONG flags, const JPEGVIDEOHEADER* header,
                                   CQZVRepairPlan& plan) const noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const ULONGLONG nVideo = ft_pvfte ? ft_nVideoFrames : 0;
    const ULONGLONG nAudio = ft_pafte ? ft_nAudioFrames : 0;
    if (nVideo == 0 && nAudio == 0) return E_FAIL;
    const ULONGLONG lastEnd = EndOfLastFrame(*this);
    if (lastEnd == 0) return E_FAIL;

    SetLastError(ERROR_SUCCESS);
    const R64RecordPtr<R64ChunkInfo> root(R64OpenRiff(file, R64TYPE_QZJVID64));
    if (!root) return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? QZV_REPAIR_FAILED("reading the root chunk") : E_FAIL;
    NoteRootSize(*root, lastEnd);

    SetLastError(ERROR_SUCCESS);
    const R64RecordPtr<R64ChunkInfo> list(R64FindList64(file, root.get(), R64TYPE_QZJVFL64));
    if (!list) return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? QZV_REPAIR_FAILED("finding the frames list") : E_FAIL;
    const ULONGLONG firstChild = SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE);
    if (lastEnd <= firstChild) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR FRAMES LIST CHUNK starts beyond the end of last frame\n"));
      return E_FAIL;
    }
    HeaderRecordChunk headerRecords[2];
    FindHeaderRecords(file, root.get(), headerRecords);
    const HeaderCounts counts = CountsOf(*this);
    const LONGLONG fileSize = FileSize64(file);
    const ULONGLONG tableBytes = TableBytes(*this);
    const ULONGLONG tablesEnd = SaturatingAdd(lastEnd, tableBytes);
    plan.Begin(*this, flags, fileSize > 0 ? static_cast<ULONGLONG>(fileSize) : 0, lastEnd, tableBytes);

    // 1. The torn end goes, on disk.
    Step cut;
    cut.what = What::CutTail;
    cut.offset = lastEnd;
    cut.name = TEXT("cutting the file behind the last whole frame");
    plan.Add(std::move(cut));
    plan.Add(FlushStep(TEXT("flushing the cut to disk")));

    // 2. The first table's header as the table writer begins it (its ID, size 0), on disk.
    BYTE first[R64_CHUNK_HEADER_SIZE] = {};
    const qzvformat::TableFormRule& form = qzvformat::kTableForms[0];
    const bool alternative = (flags & QZV_FT_WRITE_ALTERNATIVE_ID) && form.alternative != qzvformat::Chunk::None;
    std::memcpy(first, qzvformat::Rule(alternative ? form.alternative : form.chunk).id.data(), 8);
    plan.Add(WriteStep(What::FirstTableHeader, lastEnd, first, sizeof first, TEXT("writing the frame table")));
    plan.Add(FlushStep(TEXT("flushing the first frame table header to disk")));

    // 3. The tables, on disk.
    Step table;
    table.what = What::Table;
    table.offset = lastEnd;
    table.length = tableBytes;
    table.name = TEXT("writing the frame table");
    plan.Add(std::move(table));
    plan.Add(FlushStep(TEXT("flushing the frame table to disk")));

    // 4. The sizes, on disk: the frames list's becomes that of its frames when it says otherwise,
    // the root's runs to the end of the tables.
    if (const ULONGLONG listEnd = SaturatingAdd(firstChild, list->rc_ui64Size); lastEnd != listEnd) {
      Step size = ListHeader(What::FramesListSize, *list, lastEnd - firstChild, TEXT("writing the frames list size"));
      size.was = list->rc_ui64Size;
      plan.Add(std::move(size));
    }
    plan.Add(ListHeader(What::RootSize, *root, tablesEnd - (root->rc_ui64Pos + R64_LIST_HEADER_SIZE),
                        TEXT("writing the root size")));
    plan.Add(FlushStep(TEXT("flushing the corrected sizes to disk")));

    // 5. and 6. The counts, the full record last, on disk; then success.
    if (const HRESULT hr = PlanHeaderCounts(file, headerRecords, counts, plan); FAILED(hr)) return hr;
    plan.Add(FlushStep(TEXT("flushing the corrected sizes and counts to disk")));

    // 7. The reader's header records, with the table's counts.
    if (header) PlanHeaderRecords(file, root.get(), WithCounts(*header, counts), plan);
    plan.Finish();
    return S_OK;
  });
}

HRESULT CQZVRepairPlan::PlanHeaderRewrite(HANDLE file, const JPEGVIDEOHEADER& record, CQZVRepairPlan& plan) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const R64RecordPtr<R64ChunkInfo> root(R64OpenRiff(file, R64TYPE_QZJVID64));
    if (root) {
      PlanHeaderRecords(file, root.get(), record, plan);
    } else {
      plan.SetNoHeaderRecords(E_FAIL);
    }
    plan.Finish();
    return S_OK;
  });
}

HRESULT CQZVFrameTable::AppendFrameTableToFile(HANDLE file, ULONG flags) const noexcept {
  ComPtr<CQZVRepairPlan> plan;
  plan.Attach(CQZVRepairPlan::Create(nullptr, nullptr));
  if (!plan) return E_OUTOFMEMORY;
  if (const HRESULT hr = PlanRepair(file, flags, nullptr, *plan.Get()); FAILED(hr)) return hr;
  return plan->Apply(file);
}

// ---- the plan --------------------------------------------------------------------------------------

CQZVRepairPlan* CQZVRepairPlan::Create(ModuleLockFn lock, ModuleLockFn unlock) noexcept {
  return new (std::nothrow) CQZVRepairPlan(lock, unlock);
}

CQZVRepairPlan::CQZVRepairPlan(ModuleLockFn lock, ModuleLockFn unlock) noexcept : m_unlock(unlock) {
  if (lock) lock();
  m_result.ulSize = QZV_REPAIR_RESULT_SIZE;
  m_result.ulState = QZV_REPAIR_PLANNED;
  m_result.hrResult = S_FALSE;
  m_result.ulFailedStep = QZV_REPAIR_NO_STEP;
}

CQZVRepairPlan::~CQZVRepairPlan() {
  if (m_unlock) m_unlock();
}

void CQZVRepairPlan::Begin(const CQZVFrameTable& table, ULONG flags, ULONGLONG fileSize, ULONGLONG cutAt,
                           ULONGLONG tableBytes) noexcept {
  m_table = &table;
  m_flags = flags;
  m_fileSize = fileSize;
  m_cutAt = cutAt;
  m_tableBytes = tableBytes;
  m_nVideo = table.ft_nVideoFrames;
  m_nAudio = table.ft_nAudioFrames;
  m_steps.clear();
  m_ranges.clear();
  m_result.ui64FileSize = fileSize;
}

void CQZVRepairPlan::Add(Step step) { m_steps.push_back(std::move(step)); }

void CQZVRepairPlan::Finish() {
  std::vector<RepairRange> changed;
  ULONGLONG cut = m_fileSize;
  for (const Step& s : m_steps) {
    if (s.what == What::CutTail) cut = std::min(cut, s.offset);
    // A write beyond the file's size changes none of its bytes (the cut removes what lies there).
    if (s.what == What::Flush || s.what == What::CutTail || s.length == 0 || s.offset >= m_fileSize) continue;
    changed.push_back({s.offset, std::min(s.length, m_fileSize - s.offset)});
  }
  if (cut < m_fileSize) changed.push_back({cut, m_fileSize - cut});
  std::sort(changed.begin(), changed.end(),
            [](const RepairRange& a, const RepairRange& b) { return a.ui64Offset < b.ui64Offset; });
  m_ranges.clear();
  for (const RepairRange& r : changed) {
    if (!m_ranges.empty() && r.ui64Offset <= m_ranges.back().ui64Offset + m_ranges.back().ui64Length) {
      RepairRange& last = m_ranges.back();
      last.ui64Length = std::max(last.ui64Offset + last.ui64Length, r.ui64Offset + r.ui64Length) - last.ui64Offset;
    } else {
      m_ranges.push_back(r);
    }
  }
}

HRESULT CQZVRepairPlan::StepFailed(const Step& step, DWORD error) noexcept {
  m_stepError = error;  // the lines below may change the thread's last error
  switch (step.what) {
    case What::CutTail:
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  WARNING  SetEndOfFile FAILED\n"));
      break;
    case What::FramesListSize:
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to write corrected frames list chunk\n"));
      break;
    case What::RootSize:
      QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR FAILED to update RIFF chunk size to include frame table\n"));
      break;
    default:
      break;
  }
  if (step.part == Part::HeaderRecords) return HeaderRewriteFailed(step.name, error, static_cast<LONG>(__LINE__));
  return RepairFailed(step.name, error, static_cast<LONG>(__LINE__));
}

// One step; its failure with its ERROR line. The file pointer ends behind the tables, as the
// table writer leaves it (the positioned writes keep it).
HRESULT CQZVRepairPlan::ApplyStep(HANDLE file, const Step& step) noexcept {
  switch (step.what) {
    case What::CutTail: {
      const auto at = static_cast<LONGLONG>(step.offset);
      if (at < 0 || FileSeek64(file, at, FILE_BEGIN) != at) {
        m_stepError = GetLastError();
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  ERROR unable to seek to end of last frame\n"));
        return E_FAIL;
      }
      if (!SetEndOfFile(file)) return StepFailed(step, GetLastError());
      return S_OK;
    }
    case What::Table: {
      SetLastError(ERROR_SUCCESS);
      const auto at = static_cast<LONGLONG>(step.offset);
      if (!m_table || FileSeek64(file, at, FILE_BEGIN) != at || FAILED(m_table->Write(file, m_flags, nullptr))) {
        return StepFailed(step, GetLastError());
      }
      // The root's size was planned for tables of exactly this length.
      const LONGLONG end = FileSeek64(file, 0, FILE_CURRENT);
      if (end < 0 || static_cast<ULONGLONG>(end) != step.offset + step.length) return StepFailed(step, GetLastError());
      return S_OK;
    }
    case What::Flush:
      return FlushFileBuffers(file) ? S_OK : StepFailed(step, GetLastError());
    case What::FramesListSize:
      if (const ULONGLONG expected = m_cutAt - (step.offset + R64_LIST_HEADER_SIZE); step.was > expected) {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK larger than frame table expected (%I64u > %I64d) - video file corrupted in middle - truncating...\n"),
                  step.was, static_cast<LONGLONG>(expected));
      } else {
        QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK smaller than frame table expected (%I64u < %I64d) - video file write may have been interupted - correcting...\n"),
                  step.was, static_cast<LONGLONG>(expected));
      }
      [[fallthrough]];
    default: {
      DWORD written = 0;
      const auto n = static_cast<DWORD>(step.bytes.size());
      if (!QzWriteFileAt(file, step.offset, step.bytes.data(), n, &written) || written != n) {
        return StepFailed(step, GetLastError());
      }
      return S_OK;
    }
  }
}

HRESULT CQZVRepairPlan::Apply(HANDLE file) noexcept {
  HRESULT table = S_OK;
  m_headerResult = m_noHeaderRecords;
  ULONG done = 0;
  for (const Step& step : m_steps) {
    m_stepError = ERROR_SUCCESS;
    const HRESULT hr = ApplyStep(file, step);
    if (FAILED(hr)) {
      (step.part == Part::Table ? table : m_headerResult) = hr;
      Record(QZV_REPAIR_FAILED, hr, m_stepError, step.name, done);
      break;
    }
    ++done;
  }
  m_table = nullptr;
  m_result.ulStepsDone = done;
  const LONGLONG size = FileSize64(file);
  m_result.ui64FileSize = size >= 0 ? static_cast<ULONGLONG>(size) : 0;
  if (done == m_steps.size()) {
    // (A file without header records answers the rewrite with E_FAIL: every step was made.)
    Record(QZV_REPAIR_DONE, m_headerResult, 0, nullptr, QZV_REPAIR_NO_STEP);
  }
  return table;
}

void CQZVRepairPlan::Record(ULONG state, HRESULT hr, DWORD error, const WCHAR* what, ULONG failedStep) noexcept {
  m_result.ulState = state;
  m_result.hrResult = hr;
  m_result.ulLastError = error;
  m_result.ulFailedStep = failedStep;
  CopyName(m_result.wszFailed, what);
}

void CQZVRepairPlan::StoppedBeforeWriting(const WCHAR* what, HRESULT hr, DWORD error) noexcept {
  m_table = nullptr;
  Record(QZV_REPAIR_FAILED, hr, error, what, QZV_REPAIR_NO_STEP);
}

void CQZVRepairPlan::FileChanged() noexcept {
  m_table = nullptr;
  Record(QZV_REPAIR_FILE_CHANGED, E_FAIL, 0, nullptr, QZV_REPAIR_NO_STEP);
}

// ---- IRepairPlan -------------------------------------------------------------------------------------

HRESULT CQZVRepairPlan::QueryInterface(REFIID iid, void** out) noexcept {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IRepairPlan)) {
    *out = static_cast<IRepairPlan*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CQZVRepairPlan::AddRef() noexcept { return static_cast<ULONG>(++m_refs); }

ULONG CQZVRepairPlan::Release() noexcept {
  const LONG left = --m_refs;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CQZVRepairPlan::GetInfo(RepairPlanInfo* info) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!info) return E_POINTER;
    if (info->ulSize != QZV_REPAIR_PLAN_INFO_SIZE) return E_INVALIDARG;
    info->ulSteps = static_cast<ULONG>(m_steps.size());
    info->ulRanges = static_cast<ULONG>(m_ranges.size());
    info->ulReserved = 0;
    info->ui64FileSize = m_fileSize;
    info->ui64CutAt = m_cutAt;
    info->ui64TableBytes = m_tableBytes;
    info->ui64RepairedSize = SaturatingAdd(m_cutAt, m_tableBytes);
    info->ui64NumVideoFrames = m_nVideo;
    info->ui64NumAudioFrames = m_nAudio;
    return S_OK;
  });
}

HRESULT CQZVRepairPlan::GetStep(ULONG index, RepairStep* step) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!step) return E_POINTER;
    if (index >= m_steps.size()) return E_INVALIDARG;
    const Step& s = m_steps[index];
    step->ulKind = s.what == What::Flush     ? QZV_REPAIR_STEP_FLUSH
                   : s.what == What::CutTail ? QZV_REPAIR_STEP_CUT
                                             : QZV_REPAIR_STEP_WRITE;
    step->ulReserved = 0;
    step->ui64Offset = s.offset;
    step->ui64Length = s.length;
    CopyName(step->wszName, s.name);
    return S_OK;
  });
}

HRESULT CQZVRepairPlan::GetRange(ULONG index, RepairRange* range) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!range) return E_POINTER;
    if (index >= m_ranges.size()) return E_INVALIDARG;
    *range = m_ranges[index];
    return S_OK;
  });
}

HRESULT CQZVRepairPlan::GetResult(RepairResult* result) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!result) return E_POINTER;
    if (result->ulSize != QZV_REPAIR_RESULT_SIZE) return E_INVALIDARG;
    *result = m_result;
    return S_OK;
  });
}

// ---- the check ---------------------------------------------------------------------------------------

HRESULT CQZVFrameTable::CheckAgainstFile(HANDLE file) const noexcept {
  // The root runs to the end of the file, the frames list ends with the last whole frame, and
  // every header record holds the table's counts (and, from version 2 on, largest sizes no
  // smaller than the table's).
  const LONGLONG fileSize = FileSize64(file);
  const ULONGLONG lastEnd = EndOfLastFrame(*this);
  // A record that cannot be made for want of memory says nothing of the file.
  const auto missing = [] { return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : E_FAIL; };
  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> root(fileSize > 0 && lastEnd ? R64OpenRiff(file, R64TYPE_QZJVID64) : nullptr);
  if (!root) return missing();
  const ULONGLONG rootEnd = SaturatingAdd(SaturatingAdd(root->rc_ui64Pos, R64_LIST_HEADER_SIZE), root->rc_ui64Size);
  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> list(R64FindList64(file, root.get(), R64TYPE_QZJVFL64));
  if (!list) return missing();
  const ULONGLONG listEnd = SaturatingAdd(SaturatingAdd(list->rc_ui64Pos, R64_LIST_HEADER_SIZE), list->rc_ui64Size);
  bool agrees = rootEnd == static_cast<ULONGLONG>(fileSize) && listEnd == lastEnd;

  HeaderRecordChunk headerRecords[2];
  FindHeaderRecords(file, root.get(), headerRecords);
  const HeaderCounts counts = CountsOf(*this);
  for (const HeaderRecordChunk& r : headerRecords) {
    if (!agrees || !r.found) continue;
    BYTE record[kHeaderRecordMax];
    if (!ReadRecordBytes(file, r, record)) {
      agrees = false;
      break;
    }
    ULONG version = 0;
    if (r.bytes >= kVersionAt + 4) std::memcpy(&version, record + kVersionAt, 4);
    agrees = FieldIs(record, r.bytes, kNumVideoAt, counts.nVideo) && FieldIs(record, r.bytes, kNumAudioAt, counts.nAudio) &&
             (version < 2 || (FieldBounds(record, r.bytes, kMaxVideoAt, counts.maxVideo) &&
                              FieldBounds(record, r.bytes, kMaxAudioAt, counts.maxAudio)));
  }
  if (agrees) return S_OK;
  QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::CheckAgainstFile:  WARNING the frame table disagrees with the header counts or chunk sizes of the file (RIFF chunk end %I64u, file size %I64d, frames list end %I64u, end of last frame %I64u)\n"),
            rootEnd, fileSize, listEnd, lastEnd);
  return E_FAIL;
}
