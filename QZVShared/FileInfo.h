// CQZVFileInfo: everything the readers of one QZV file share — the file name, the open handle, the
// frame table, the critical section that guards them, the open mode and a reference count — and
// the two write paths a reader may need (writing a rebuilt frame table back with the host's
// consent, and rewriting the video header records).
//
// The record is a plain struct without virtual operations: the host can hand the reader the file
// info of a capture in progress, made by another component, so the fields, their order and
// widths and the size value 72 are a binary contract (checked below). Records made by Create are
// allocated with `new`; the holder whose release brings fi_lRefCount to 0 calls Destroy and
// deletes the record (CQZVFileInfo::Release does both).
#pragma once

#include <cstddef>
#include <type_traits>

#include "QZVShared/FileFormat.h"
#include "QZVShared/FrameTable.h"
#include "platform/qzwin.h"

struct IHostProgress;

// fi_ulFlags and the flags of Create and OpenFile. The two low bits are the open mode.
inline constexpr ULONG FI_READ = 0x01;             // read access
inline constexpr ULONG FI_WRITE = 0x02;            // read and write access
inline constexpr ULONG FI_OPEN_ALWAYS = 0x04;      // disposition OPEN_ALWAYS
inline constexpr ULONG FI_CREATE_ALWAYS = 0x08;    // disposition CREATE_ALWAYS (unless FI_OPEN_ALWAYS)
inline constexpr ULONG FI_CAPTURE_FILE = 0x10;     // the file is being captured
inline constexpr ULONG FI_NEW_FRAME_TABLE = 0x20;  // Create gives the info an empty table; never stored
inline constexpr ULONG FI_MODE_MASK = 0x03;

inline constexpr ULONGLONG QZV_FILE_INFO_SIZE = 72;

// What a reader adds to the repair of a rebuilt table (ReadFrameTable), and what it learns of it.
struct CQZVRepairRequest {
  // The reader's video header record: the repair rewrites the header records with it, the
  // table's counts set in it, as its last step. Null: the header records get the counts only.
  const JPEGVIDEOHEADER* header = nullptr;
  // Hold the module while a plan handed to the host lives (may be null).
  void (*lockModule)() noexcept = nullptr;
  void (*unlockModule)() noexcept = nullptr;
  // Out: the rewrite of the header records, once the table went back (E_FAIL for a file without
  // header records; a failed write or flush of them with its error).
  HRESULT headerRewrite = S_OK;
};

class CQZVFileInfo {
 public:
  ULONGLONG fi_ui64Reserved0;
  ULONGLONG fi_ui64Reserved1;
  ULONGLONG fi_ui64StructSize;
  WCHAR* fi_pwszFileName;
  HANDLE fi_hFile;
  ULONGLONG fi_ui64FilePos;
  CQZVFrameTable* fi_pFrameTable;
  CRITICAL_SECTION* fi_pCritSec;
  ULONG fi_ulFlags;
  LONG fi_lRefCount;

  // New file info with reference count 1 in *out. handle INVALID_HANDLE_VALUE: the file is opened
  // with fileName and flags; any other handle is taken over (and closed if creation fails).
  // E_POINTER, E_OUTOFMEMORY (*out untouched when the record itself cannot be had), or
  // E_ACCESSDENIED when the file does not open (*out null).
  static HRESULT Create(CQZVFileInfo** out, const WCHAR* fileName, ULONG flags, HANDLE handle) noexcept;
  // Drops one reference; the release that brings the count to 0 destroys and deletes the record.
  // Returns the new count.
  static LONG Release(CQZVFileInfo* info) noexcept;

  // Closes and frees the members (name, handle, table, lock), not the record.
  void Destroy() noexcept;

  // Makes the info's handle an open handle of that file in that mode, reusing the current one when
  // it already is. INVALID_HANDLE_VALUE (with a message) when the file does not open.
  HANDLE OpenFile(const WCHAR* fileName, ULONG flags) noexcept;
  void CloseFile() noexcept;
  void Lock() noexcept;
  void Unlock() noexcept;

  // Gives the info its frame table: read from the file, or (when that fails and the host does not
  // refuse) rebuilt by scanning and, with the host's consent and unless noWriteBack, written back.
  // A stored table is taken only when it agrees with the header counts and chunk sizes.
  // S_OK read, S_FALSE already there, S_FRAME_TABLE_REBUILT rebuilt (also when writing it back
  // failed: the table is then in memory only), E_OUTOFMEMORY when an allocation of the rebuild
  // or the repair failed, E_FAIL refused or failed.
  // *pWriteBack (when given) tells whether a rebuilt table went back to the file completely (the
  // host consented, writing was allowed and every write reached the disk): only then may the
  // caller write into the file.
  // The write-back is a plan (CQZVRepairPlan) made before the first write. With request (a
  // reader's), the plan also rewrites the reader's header records, and a host whose progress
  // object offers IRepairPlanReview sees the plan before its first write (only its S_OK lets it
  // be applied) and may keep it for the result; request receives the rewrite's result.
  HRESULT ReadFrameTable(ULONG version, ULONGLONG nVideo, ULONGLONG nAudio, IHostProgress* progress,
                         bool noWriteBack, bool* pWriteBack = nullptr, CQZVRepairRequest* request = nullptr) noexcept;

  // Counts under the lock; -1 without a table, or (with a message) without lock or references.
  LONGLONG NumVideoFrames() noexcept;
  LONGLONG NumAudioFrames() noexcept;
  LONGLONG AudioTotalLengthSamples() noexcept;
  // CQZVFrameTable::Check under the lock, or E_FAIL.
  HRESULT CheckFrameTable() noexcept;

  // Writes the reader's 112-byte video header record (its first 32-bit field holds its size) into
  // the file's "QZJVH264" and "QZJVHD64" chunks. S_OK when the "QZJVHD64" chunk was written
  // completely. The file position is what it was before the call.
  HRESULT WriteHeader(const JPEGVIDEOHEADER* header) noexcept;

  // Asks the host, through IRepairPermission on the progress object, whether a rebuilt table may
  // be written back. *pAgreed is true only for S_OK. S_FALSE without progress object or interface.
  static HRESULT AskRepair(IHostProgress* progress, bool* pAgreed) noexcept;

 private:
  // Plans the repair of the rebuilt table, shows the plan to the host, checks that the file is
  // still as it was scanned (stamped: before) and applies the plan through a handle that writes.
  HRESULT WriteBack(IHostProgress* progress, bool stamped, const QzFileStamp& before, CQZVRepairRequest* request) noexcept;
};

static_assert(std::is_standard_layout_v<CQZVFileInfo>);
static_assert(std::is_trivially_copyable_v<CQZVFileInfo>);
static_assert(sizeof(void*) != 8 || sizeof(CQZVFileInfo) == QZV_FILE_INFO_SIZE);
static_assert(offsetof(CQZVFileInfo, fi_ui64Reserved0) == 0);
static_assert(offsetof(CQZVFileInfo, fi_ui64Reserved1) == 8);
static_assert(offsetof(CQZVFileInfo, fi_ui64StructSize) == 16);
static_assert(offsetof(CQZVFileInfo, fi_pwszFileName) == 24);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFileInfo, fi_hFile) == 32);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFileInfo, fi_ui64FilePos) == 40);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFileInfo, fi_pFrameTable) == 48);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFileInfo, fi_pCritSec) == 56);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFileInfo, fi_ulFlags) == 64);
static_assert(sizeof(void*) != 8 || offsetof(CQZVFileInfo, fi_lRefCount) == 68);
