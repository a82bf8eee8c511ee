// CQZVFileInfo: the shared per-file record (see FileInfo.h).
#include "QZVShared/FileInfo.h"

#include <cstring>
#include <new>

#include "QZVShared/RepairPlan.h"
#include "QZVShared/Riff64.h"
#include "QZVShared/SharedLog.h"
#include "platform/faultinjection.h"
#include "QzOSAL/QzFileName.h"
#include "platform/comptr.h"
#include "qzv/host.h"

namespace {

// Returns null both for a null name and for a failed allocation, so a caller tells the two apart
// by looking at its own argument, as Create does. The copy includes the terminator, hence n + 1
// characters.
WCHAR* CopyName(const WCHAR* name) noexcept {
  if (!name) return nullptr;
  std::size_t n = 0;
  while (name[n]) ++n;
  WCHAR* copy = QzFaultAllocationFails() ? nullptr : new (std::nothrow) WCHAR[n + 1];
  if (copy) std::memcpy(copy, name, (n + 1) * sizeof(WCHAR));
  return copy;
}

// Gives the %s in the messages an empty string when the info has no name.
const WCHAR* NameText(const WCHAR* name) noexcept { return name ? name : TEXT(""); }

// True when the file's stamp through handle is still before; otherwise logs why nothing is written
// (the file changed while it was scanned: a capture program that takes no lock is still writing
// it; or its stamp cannot be read), also at level 5 for the host, and the plan says so.
bool StillUnchanged(HANDLE handle, bool stamped, const QzFileStamp& before, const WCHAR* fileName,
                    CQZVRepairPlan& plan) noexcept {
  QzFileStamp now{};
  if (!stamped || !QzGetFileStamp(handle, &now)) {
    const DWORD error = GetLastError();
    const WCHAR* format = TEXT("%s(%ld) CQZVFrameTable::Repair:  ERROR reading the file's size and last-write time failed - GetLastError() = %u. The frame table is not written back to %s.\n");
    QZV_TRACE_AT_LEVEL(5, format, error, NameText(fileName));
    plan.StoppedBeforeWriting(TEXT("reading the file's size and last-write time"), E_FAIL, error);
    return false;
  }
  if (QzSameFileStamp(before, now)) return true;
  const WCHAR* format = TEXT("%s(%ld) CQZVFileInfo::ReadFrameTable:  ERROR the file is still being written (it grew during the scan) - the frame table is not written back to %s.\n");
  QZV_TRACE_AT_LEVEL(5, format, NameText(fileName));
  plan.FileChanged();
  return false;
}

// The host's review of the plan (IRepairPlanReview on its progress object): S_OK to apply it. A
// host without the interface applies every plan it consented to.
HRESULT ReviewPlan(IHostProgress* progress, CQZVRepairPlan& plan) noexcept {
  ComPtr<IRepairPlanReview> review;
  if (!progress || FAILED(progress->QueryInterface(IID_IRepairPlanReview, review.PutVoid())) || !review) return S_OK;
  return review->ReviewPlan(&plan);
}

}  // namespace

HRESULT CQZVFileInfo::Create(CQZVFileInfo** out, const WCHAR* fileName, ULONG flags, HANDLE handle) noexcept {
  if (!out) return E_POINTER;
  CQZVFileInfo* info = QzFaultAllocationFails() ? nullptr : new (std::nothrow) CQZVFileInfo{};
  if (!info) return E_OUTOFMEMORY;
  info->fi_lRefCount = 1;
  info->fi_ui64StructSize = QZV_FILE_INFO_SIZE;
  // Value-initialisation leaves a null handle, but OpenFile and WriteHeader recognise a file that
  // did not open by INVALID_HANDLE_VALUE.
  info->fi_hFile = INVALID_HANDLE_VALUE;
  info->fi_ui64FilePos = QZV_INVALID64;

  // The request for an empty table concerns this call alone and must not stay in fi_ulFlags: flags
  // of 0x23 are stored as 0x03.
  const ULONG stored = flags & ~FI_NEW_FRAME_TABLE;
  HRESULT result = S_OK;
  // Neither lock nor name exists yet. OpenFile copes with that: without a name it cannot take the
  // reuse path, and Lock and Unlock do nothing without a critical section.
  if (handle == INVALID_HANDLE_VALUE) handle = info->OpenFile(fileName, stored);
  info->fi_hFile = handle;
  if (handle == INVALID_HANDLE_VALUE) {
    result = E_ACCESSDENIED;
  } else {
    // OpenFile has not run for a handle that was passed in, so the mode is recorded here for both
    // cases.
    info->fi_ulFlags = stored;
    info->fi_pCritSec = QzFaultAllocationFails() ? nullptr : new (std::nothrow) CRITICAL_SECTION;
    if (info->fi_pCritSec) InitializeCriticalSection(info->fi_pCritSec);
    info->fi_pwszFileName = CopyName(fileName);
    // A null name is allowed and leaves the member null; only a copy that was wanted and not
    // obtained is an error.
    if (!info->fi_pCritSec || (fileName && !info->fi_pwszFileName)) result = E_OUTOFMEMORY;
    if (SUCCEEDED(result) && (flags & FI_NEW_FRAME_TABLE)) {
      info->fi_pFrameTable = CQZVFrameTable::CreateEmpty();
      if (!info->fi_pFrameTable) result = E_OUTOFMEMORY;
    }
  }
  if (FAILED(result)) {
    // One cleanup serves every failure, because Destroy accepts a record with any of its members
    // missing. It also closes a handle the caller passed in.
    info->Destroy();
    delete info;
    *out = nullptr;
    return result;
  }
  *out = info;
  return S_OK;
}

LONG CQZVFileInfo::Release(CQZVFileInfo* info) noexcept {
  if (!info) return 0;
  // The decision rests on the value the decrement returns, not on a second read of the field, so
  // exactly one of several releasing threads sees 0 and deletes the record.
  const LONG left = InterlockedDecrement(&info->fi_lRefCount);
  if (left == 0) {
    info->Destroy();
    delete info;
  }
  return left;
}

// Detaches all members under the lock and frees them after leaving it, so a thread that looks at
// the record in between finds no table and no file rather than pointers being freed.
void CQZVFileInfo::Destroy() noexcept {
  Lock();
  WCHAR* name = fi_pwszFileName;
  HANDLE handle = fi_hFile;
  CQZVFrameTable* table = fi_pFrameTable;
  CRITICAL_SECTION* lock = fi_pCritSec;
  fi_pwszFileName = nullptr;
  fi_hFile = INVALID_HANDLE_VALUE;
  fi_pFrameTable = nullptr;
  fi_pCritSec = nullptr;
  // fi_pCritSec is already null here, so Unlock would do nothing; the section has to be left
  // through the local copy.
  if (lock) LeaveCriticalSection(lock);
  delete[] name;
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  CQZVFrameTable::DestroyAndFree(table);
  if (lock) {
    // A thread still inside the lock finishes before it goes.
    EnterCriticalSection(lock);
    LeaveCriticalSection(lock);
    DeleteCriticalSection(lock);
    delete lock;
  }
}

HANDLE CQZVFileInfo::OpenFile(const WCHAR* fileName, ULONG flags) noexcept {
  // Only the two mode bits are compared. A request for the same file and mode returns the current
  // handle with its position unmoved, whatever disposition flags it carries.
  if (fi_hFile != INVALID_HANDLE_VALUE && fi_pwszFileName && QzSameFileName(fi_pwszFileName, fileName) &&
      (flags & FI_MODE_MASK) == (fi_ulFlags & FI_MODE_MASK)) {
    return fi_hFile;
  }
  // The old handle must go first: one opened below shares the file for reading only, so a second
  // open with write access would end in a sharing violation. The price is that a failed open
  // leaves the info without a file.
  CloseFile();
  const DWORD access = (flags & FI_WRITE) ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  // Without either disposition flag the file must exist and keeps its contents. ReadFrameTable and
  // WriteHeader depend on this when they reopen the file for writing.
  const DWORD disposition = (flags & FI_OPEN_ALWAYS) ? OPEN_ALWAYS : (flags & FI_CREATE_ALWAYS) ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE handle = CreateFileW(fileName, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::OpenFile:  ERROR failed to open file - GetLastError() = ERROR_SHARING_VIOLATION\n"));
    } else {
      QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::OpenFile:  ERROR failed to open file - GetLastError() = %u\n"), error);
    }
    return INVALID_HANDLE_VALUE;
  }
  fi_hFile = handle;
  // The mode changes only after a successful open. After a failed one fi_ulFlags still holds the
  // previous mode, which ReadFrameTable and WriteHeader use to decide whether to reopen for
  // reading.
  fi_ulFlags = flags;
  return handle;
}

// Takes the handle out of the record under the lock and closes it afterwards, so that two
// concurrent calls cannot both close the same handle.
void CQZVFileInfo::CloseFile() noexcept {
  Lock();
  HANDLE handle = fi_hFile;
  fi_hFile = INVALID_HANDLE_VALUE;
  Unlock();
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
}

// Does nothing when the record has no critical section, as during Create. The owning thread may
// enter again, which WriteHeader needs: it holds the lock while OpenFile calls CloseFile.
void CQZVFileInfo::Lock() noexcept {
  if (fi_pCritSec) EnterCriticalSection(fi_pCritSec);
}

void CQZVFileInfo::Unlock() noexcept {
  if (fi_pCritSec) LeaveCriticalSection(fi_pCritSec);
}

// The result carries three answers for ReadFrameTable: a failure code forbids even the rebuild,
// S_OK allows rebuilding and writing back, and any other success code, including S_FALSE for a
// missing host, allows a rebuild in memory only.
HRESULT CQZVFileInfo::AskRepair(IHostProgress* progress, bool* pAgreed) noexcept {
  if (pAgreed) *pAgreed = false;
  if (!progress) return S_FALSE;
  ComPtr<IRepairPermission> permission;
  if (FAILED(progress->QueryInterface(IID_IRepairPermission, permission.PutVoid())) || !permission) return S_FALSE;
  const HRESULT result = permission->RequestPermission(S_FRAME_TABLE_REBUILT, 0, 0);
  if (pAgreed) *pAgreed = result == S_OK;
  return result;
}

HRESULT CQZVFileInfo::WriteBack(IHostProgress* progress, bool stamped, const QzFileStamp& before,
                                CQZVRepairRequest* request) noexcept {
  ComPtr<CQZVRepairPlan> plan;
  plan.Attach(CQZVRepairPlan::Create(request ? request->lockModule : nullptr, request ? request->unlockModule : nullptr));
  if (!plan) return E_OUTOFMEMORY;
  if (const HRESULT hr = fi_pFrameTable->PlanRepair(fi_hFile, 0, request ? request->header : nullptr, *plan.Get()); FAILED(hr)) {
    return hr;
  }
  if (request && ReviewPlan(progress, *plan.Get()) != S_OK) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFrameTable::Repair:  INFO the host declined the repair's plan - the frame table is not written back to %s.\n"),
              NameText(fi_pwszFileName));
    return E_ABORT;
  }
  if (!StillUnchanged(fi_hFile, stamped, before, fi_pwszFileName, *plan.Get())) return E_FAIL;
  fi_hFile = OpenFile(fi_pwszFileName, FI_READ | FI_WRITE);
  if (fi_hFile == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const WCHAR* format = TEXT("%s(%ld) CQZVFrameTable::Repair:  ERROR opening the file for writing failed - the frame table is not written back to %s.\n");
    QZV_TRACE_AT_LEVEL(5, format, NameText(fi_pwszFileName));
    plan->StoppedBeforeWriting(TEXT("opening the file for writing"), E_ACCESSDENIED, error);
    return E_ACCESSDENIED;
  }
  // Checked again just before the first write, through the handle that writes.
  if (!StillUnchanged(fi_hFile, stamped, before, fi_pwszFileName, *plan.Get())) return E_FAIL;
  const HRESULT repaired = plan->Apply(fi_hFile);
  if (request) request->headerRewrite = plan->HeaderResult();
  return repaired;
}

HRESULT CQZVFileInfo::ReadFrameTable(ULONG version, ULONGLONG nVideo, ULONGLONG nAudio, IHostProgress* progress,
                                     bool noWriteBack, bool* pWriteBack, CQZVRepairRequest* request) noexcept {
  if (pWriteBack) *pWriteBack = false;
  if (fi_pFrameTable) return S_FALSE;
  SetLastError(ERROR_SUCCESS);
  CQZVFrameTablePtr stored(CQZVFrameTable::Read(fi_hFile, version, nVideo, nAudio));
  if (!stored && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
    // A table that could not be read for want of memory is no damaged file: no rebuild, no repair.
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::ReadFrameTable:  ERROR out of memory reading the frame table of file %s.\n"),
              NameText(fi_pwszFileName));
    return E_OUTOFMEMORY;
  }
  // A table that disagrees with the header counts or the chunk sizes is not taken as intact:
  // the file is rebuilt (and, with consent, repaired) as one without a readable table.
  const HRESULT agrees = stored ? stored->CheckAgainstFile(fi_hFile) : E_FAIL;
  if (agrees == E_OUTOFMEMORY) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::ReadFrameTable:  ERROR out of memory checking the frame table of file %s.\n"),
              NameText(fi_pwszFileName));
    return E_OUTOFMEMORY;
  }
  if (SUCCEEDED(agrees)) {
    fi_pFrameTable = stored.release();
    return S_OK;
  }
  stored.reset();
  // The file's size and last-write time before the host is asked and the file scanned: a repair
  // writes only into a file that stayed as it was until its first write.
  QzFileStamp before{};
  const bool stamped = QzGetFileStamp(fi_hFile, &before) != FALSE;
  bool agreed = false;
  if (FAILED(AskRepair(progress, &agreed))) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::ReadFrameTable:  ERROR unable to read frame table for file %s.\n"),
              NameText(fi_pwszFileName));
    return E_FAIL;
  }
  QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::ReadFrameTable:  WARNING unable to read frame table for file %s.  Rebuilding ...\n"),
            NameText(fi_pwszFileName));
  HRESULT built = E_FAIL;
  fi_pFrameTable = CQZVFrameTable::Build(fi_hFile, progress, &built);
  if (!fi_pFrameTable) {
    if (built != E_OUTOFMEMORY) return E_FAIL;
    // Also at level 5: a host hears of it.
    const WCHAR* format = TEXT("%s(%ld) CQZVFileInfo::ReadFrameTable:  ERROR rebuilding the frame table failed - out of memory. Nothing is written to %s.\n");
    QZV_TRACE_AT_LEVEL(5, format, NameText(fi_pwszFileName));
    return E_OUTOFMEMORY;
  }
  if (agreed && !noWriteBack) {
    const HRESULT repaired = WriteBack(progress, stamped, before, request);
    if ((fi_ulFlags & FI_MODE_MASK) == FI_READ) fi_hFile = OpenFile(fi_pwszFileName, FI_READ);
    // Only a repair that reached the disk lets the caller write into the file. A failed one
    // leaves the table in memory for reading, unless memory ran out or the file is gone: that
    // fails the load.
    if (SUCCEEDED(repaired)) {
      if (pWriteBack) *pWriteBack = true;
    } else if (repaired == E_OUTOFMEMORY || fi_hFile == INVALID_HANDLE_VALUE) {
      CQZVFrameTable::DestroyAndFree(fi_pFrameTable);
      fi_pFrameTable = nullptr;
      return repaired == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_FAIL;
    }
  }
  return S_FRAME_TABLE_REBUILT;
}

LONGLONG CQZVFileInfo::NumVideoFrames() noexcept {
  // Exchanging 0 for 0 reads the count atomically and never changes it.
  if (InterlockedCompareExchange(&fi_lRefCount, 0, 0) <= 0 || !fi_pCritSec) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::NumVideoFrames:  ERROR no critical section -> no access to frame table -> can't get NumVideoFrames\n"));
    return -1;
  }
  Lock();
  const LONGLONG n = fi_pFrameTable ? static_cast<LONGLONG>(fi_pFrameTable->ft_nVideoFrames) : -1;
  Unlock();
  return n;
}

LONGLONG CQZVFileInfo::NumAudioFrames() noexcept {
  if (InterlockedCompareExchange(&fi_lRefCount, 0, 0) <= 0 || !fi_pCritSec) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::NumAudioFrames:  ERROR no critical section -> no access to frame table -> can't get NumAudioFrames\n"));
    return -1;
  }
  Lock();
  const LONGLONG n = fi_pFrameTable ? static_cast<LONGLONG>(fi_pFrameTable->ft_nAudioFrames) : -1;
  Unlock();
  return n;
}

LONGLONG CQZVFileInfo::AudioTotalLengthSamples() noexcept {
  if (InterlockedCompareExchange(&fi_lRefCount, 0, 0) <= 0 || !fi_pCritSec) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::AudioTotalLengthSamples:  ERROR no critical section -> no access to frame table -> can't get AudioTotalLengthSamples\n"));
    return -1;
  }
  Lock();
  LONGLONG total = -1;
  if (const CQZVFrameTable* t = fi_pFrameTable) {
    // The end is counted from the first frame's start sample. Two frames of 480 samples starting
    // at 1000 and 1480 give 1480 + 480 - 1000 = 960. A table without audio gives 0, no table -1.
    total = t->ft_nAudioFrames ? t->AudioFrameEndSample(t->ft_nAudioFrames - 1) : 0;
  }
  Unlock();
  return total;
}

HRESULT CQZVFileInfo::CheckFrameTable() noexcept {
  if (InterlockedCompareExchange(&fi_lRefCount, 0, 0) <= 0 || !fi_pCritSec) {
    QZV_TRACE(TEXT("%s(%ld) CQZVFileInfo::CheckFrameTable:  ERROR no critical section -> no access to frame table -> can't get Check frame table\n"));
    return E_FAIL;
  }
  Lock();
  const HRESULT result = fi_pFrameTable ? fi_pFrameTable->Check() : E_FAIL;
  Unlock();
  return result;
}

HRESULT CQZVFileInfo::WriteHeader(const JPEGVIDEOHEADER* header) noexcept {
  if (fi_hFile == INVALID_HANDLE_VALUE || fi_hFile == nullptr) return E_HANDLE;
  if (InterlockedCompareExchange(&fi_lRefCount, 0, 0) <= 0 || !fi_pCritSec) return E_FAIL;
  if (!header) return E_POINTER;
  Lock();
  const LONGLONG position = FileSeek64(fi_hFile, 0, FILE_CURRENT);
  HRESULT result = E_FAIL;
  fi_hFile = OpenFile(fi_pwszFileName, FI_READ | FI_WRITE);
  if (fi_hFile == INVALID_HANDLE_VALUE) {
    result = E_ACCESSDENIED;
  } else {
    // The last step of a repair, alone. Success means every header chunk the file has was
    // written, and is on disk: a file with only the full record (what captures write) is as
    // rewritten as one with both.
    ComPtr<CQZVRepairPlan> plan;
    plan.Attach(CQZVRepairPlan::Create(nullptr, nullptr));
    result = plan ? CQZVRepairPlan::PlanHeaderRewrite(fi_hFile, *header, *plan.Get()) : E_OUTOFMEMORY;
    if (SUCCEEDED(result)) {
      plan->Apply(fi_hFile);
      result = plan->HeaderResult();
    }
  }
  if ((fi_ulFlags & FI_MODE_MASK) == FI_READ) fi_hFile = OpenFile(fi_pwszFileName, FI_READ);
  if (fi_hFile != INVALID_HANDLE_VALUE && position >= 0) FileSeek64(fi_hFile, position, FILE_BEGIN);
  Unlock();
  return result;
}
