// The undo record of an in-place repair (FILE.qzv-undo): every byte range of FILE that the repair
// cuts or overwrites (the ranges of the plug-in's plan of it), saved before the repair writes
// anything, from which the original is
// restored exactly. Layout, all numbers little-endian:
//
//   body   "QZVUNDO1"  u32 format (1)  u32 range count  u64 original size
//          per range: u64 offset, u64 length, the original bytes
//          u64 FNV-1a 64 of everything before it in the body
//   seal   "QZVSEAL1"  u64 repaired size  u64 FNV-1a 64 of the repaired file's bytes in the ranges
//          (the last one up to the repaired size)  u64 FNV-1a 64 of the 24 bytes before it
//
// The seal is appended once the repair succeeded; without a valid seal the repair (or an undo)
// was interrupted, and the undo restores without comparing; the next repair restores the
// original from it and repairs that again. The record is untrusted when read:
// every count, offset and length is checked against the record's own size before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/host.h"

namespace qzvundo {

// A file handle through the platform layer (CreateFileW and friends), closed on destruction.
class RawFile {
 public:
  RawFile() = default;
  ~RawFile() { Close(); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  // access: GENERIC_READ and/or GENERIC_WRITE; share: FILE_SHARE_READ or 0; disposition as for
  // CreateFileW. False with the platform's reason.
  bool Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, std::string& error);
  bool ReadAt(std::uint64_t pos, void* to, std::size_t size, std::string& error);  // exactly size bytes
  bool WriteAt(std::uint64_t pos, const void* from, std::size_t size, std::string& error);
  bool Size(std::uint64_t& size, std::string& error);
  bool Resize(std::uint64_t size, std::string& error);  // cuts or extends
  bool Flush(std::string& error);                       // to the disk
  bool Stamp(QzFileStamp& stamp, std::string& error);   // size and last-write time, from the system
  bool Close();                                         // false when the close failed
  bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// "FILE.qzv-undo", and "FILE.qzv-undo.part", the name a record is written under until it is whole.
std::string UndoPath(const std::string& file);
std::string PartPath(const std::string& undoPath);

// The file's size and last-write time now; two stamps that differ tell a file that is still
// being written.
bool FileStamp(const std::string& file, QzFileStamp& stamp, std::string& error);
// Flushes the folder that holds path to the disk (a name made or removed there then lasts).
bool FlushFolderOf(const std::string& path, std::string& error);
// Removes the record and an unfinished one beside it, then flushes their folder.
bool RemoveRecord(const std::string& undoPath, std::string& error);

struct Range {
  std::uint64_t offset = 0, length = 0;
};

// The ranges that a repair of a file of fileSize bytes may write: the front (root, header records
// and frames list header, up to frontEnd) and everything from tailStart on (the bytes behind the
// last whole frame, which the tables overwrite and the cut removes). Joined where they meet.
std::vector<Range> RepairRanges(std::uint64_t fileSize, std::uint64_t frontEnd, std::uint64_t tailStart);

// Writes the record of those ranges of file into undoPath (replace: an existing one is replaced,
// else it fails): written and flushed under PartPath, then renamed, and the folder flushed, before
// it returns true. A record under undoPath is therefore always whole.
bool SaveRecord(const std::string& file, const std::vector<Range>& ranges, const std::string& undoPath, bool replace,
                std::string& error);
// SaveRecord of the ranges of the plug-in's plan of the repair of file (IRepairPlan::GetRange):
// the record holds exactly what that repair cuts or overwrites. False with the reason, and no
// record, when the plan's ranges cannot be read.
bool SavePlanRecord(const std::string& file, IRepairPlan& plan, const std::string& undoPath, bool replace,
                    std::string& error);
// True when SaveRecord can give a record the name undoPath: no record is there (or replace), and
// nothing that is not a file holds the name. False with SaveRecord's reason. Changes nothing.
bool RecordPlaceFree(const std::string& undoPath, bool replace, std::string& error);
// Appends the seal: file is now the repaired file.
bool SealRecord(const std::string& file, const std::string& undoPath, std::string& error);

// A record as read back and checked.
struct Record {
  std::uint64_t originalSize = 0;
  std::vector<Range> ranges;
  std::vector<std::uint64_t> dataAt;  // where each range's bytes lie in the record
  std::uint64_t bodyEnd = 0;
  bool sealed = false;
  std::uint64_t repairedSize = 0, repairedHash = 0;
};
// Reads and checks the record; false with the reason when it is not a whole, valid record.
bool ReadRecord(const std::string& undoPath, Record& record, std::string& error);
// True when file is still the file the repair left (size and the bytes of the ranges).
bool MatchesSeal(const std::string& file, const Record& record, std::string& error);
// True when file holds the original's size and bytes in every range (nothing was changed).
bool MatchesOriginal(const std::string& file, const std::string& undoPath, const Record& record, std::string& error);
// Restores the original: opens both files, drops the seal (so an interrupted restore is taken up
// again without comparing), sets the original size, writes the saved bytes back, flushes; the
// record stays. Refused before the seal goes when the file cannot be opened for writing.
bool Restore(const std::string& file, const std::string& undoPath, const Record& record, std::string& error);

}  // namespace qzvundo
