// CQZVRepairPlan: the repair of a file whose frame table was rebuilt, as a list of steps worked
// out before the first write (CQZVFrameTable::PlanRepair) and applied in that order (Apply).
//
// A change to how the repair writes is a change to PlanRepair's list (FrameTableRepair.cpp):
// the ranges a host saves before the repair (GetRange), the steps it shows and the order Apply
// makes them in all come from that list, so they cannot disagree.
//
// The plan is also the host's IRepairPlan: created with one reference, handed to the host's
// IRepairPlanReview before anything is written, and read by the host for its result afterwards.
// It holds a lock on the module while it lives (the host may release it last).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "QZVShared/FileFormat.h"
#include "platform/qzwin.h"
#include "qzv/host.h"

class CQZVFrameTable;

class CQZVRepairPlan final : public IRepairPlan {
 public:
  // What a step does; each kind has its own log lines when it fails.
  enum class What {
    CutTail,            // the file ends at offset
    FirstTableHeader,   // the first table's chunk header, alone
    Table,              // both table forms, by the table writer, from offset on
    FramesListSize,     // the frames list's header with its corrected size
    RootSize,           // the root's header with its size up to the end of the tables
    HeaderCounts,       // the counts and largest sizes of one header record
    HeaderRecord,       // the reader's header record, whole, into one header record chunk
    Flush,
  };
  // The repair proper (table, sizes, counts: the next open reads the table) or the rewrite of
  // the reader's header records behind it, whose failure leaves a repaired file.
  enum class Part { Table, HeaderRecords };

  struct Step {
    What what = What::Flush;
    Part part = Part::Table;
    ULONGLONG offset = 0;
    ULONGLONG length = 0;        // bytes written
    std::vector<BYTE> bytes;     // what a write writes (not the table's: its writer makes them)
    const WCHAR* name = nullptr;  // as the ERROR line names it
    ULONGLONG was = 0;           // FramesListSize: the size the list had
  };

  using ModuleLockFn = void (*)() noexcept;

  // A new, empty plan with one reference; null when it cannot be allocated. lock and unlock (may
  // be null) hold the module while the plan lives.
  static CQZVRepairPlan* Create(ModuleLockFn lock, ModuleLockFn unlock) noexcept;

  // A plan of the rewrite of the header records alone: record, as it is, into every "QZJVH264"
  // and "QZJVHD64" chunk in front of the frames list (the last step of a repair). S_OK, or
  // E_OUTOFMEMORY.
  static HRESULT PlanHeaderRewrite(HANDLE file, const JPEGVIDEOHEADER& record, CQZVRepairPlan& plan) noexcept;

  // ---- made by CQZVFrameTable::PlanRepair ------------------------------------------------------
  void Begin(const CQZVFrameTable& table, ULONG flags, ULONGLONG fileSize, ULONGLONG cutAt, ULONGLONG tableBytes) noexcept;
  void Add(Step step);  // may throw std::bad_alloc
  // When the plan rewrites no header record: the answer of that rewrite (a file without header
  // records).
  void SetNoHeaderRecords(HRESULT result) noexcept { m_noHeaderRecords = result; }

  // The plan is whole: works out the ranges it changes (may throw std::bad_alloc).
  void Finish();

  const std::vector<Step>& Steps() const noexcept { return m_steps; }
  // The ranges of the file as planned that the steps overwrite or cut away: every write clipped
  // to the file's size and everything from the cut on, in file order, joined where they meet.
  const std::vector<RepairRange>& Ranges() const noexcept { return m_ranges; }

  // ---- applying ----------------------------------------------------------------------------------
  // Makes the steps in order; the first that fails ends it, with its ERROR line. The result of
  // the table's part (S_OK when the table, sizes and counts reached the disk); HeaderResult then
  // gives that of the rewrite of the header records.
  HRESULT Apply(HANDLE file) noexcept;
  HRESULT HeaderResult() const noexcept { return m_headerResult; }
  // The repair stopped before its first step: what failed and why (E_FAIL, error 0, when the file
  // changed since it was planned).
  void StoppedBeforeWriting(const WCHAR* what, HRESULT hr, DWORD error) noexcept;
  void FileChanged() noexcept;

  // ---- IRepairPlan ---------------------------------------------------------------------------------
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  HRESULT STDMETHODCALLTYPE GetInfo(RepairPlanInfo* info) noexcept override;
  HRESULT STDMETHODCALLTYPE GetStep(ULONG index, RepairStep* step) noexcept override;
  HRESULT STDMETHODCALLTYPE GetRange(ULONG index, RepairRange* range) noexcept override;
  HRESULT STDMETHODCALLTYPE GetResult(RepairResult* result) noexcept override;

 private:
  CQZVRepairPlan(ModuleLockFn lock, ModuleLockFn unlock) noexcept;
  ~CQZVRepairPlan();

  HRESULT ApplyStep(HANDLE file, const Step& step) noexcept;
  HRESULT StepFailed(const Step& step, DWORD error) noexcept;
  void Record(ULONG state, HRESULT hr, DWORD error, const WCHAR* what, ULONG failedStep) noexcept;

  std::atomic<LONG> m_refs{1};
  ModuleLockFn m_unlock;
  const CQZVFrameTable* m_table = nullptr;  // while it is applied
  ULONG m_flags = 0;
  ULONGLONG m_fileSize = 0, m_cutAt = 0, m_tableBytes = 0, m_nVideo = 0, m_nAudio = 0;
  std::vector<Step> m_steps;
  std::vector<RepairRange> m_ranges;
  DWORD m_stepError = ERROR_SUCCESS;  // the Windows error of the step that failed
  HRESULT m_noHeaderRecords = S_OK;
  HRESULT m_headerResult = S_OK;
  RepairResult m_result{};
};
