/*
 * Saves the bytes that an in-place repair will write over and later puts them back, with checksums
 * that tell a whole record from a broken one. SavePlanRecord turns a plan into ranges for
 * SaveRecord, which copies those bytes into a part file and renames it. After the repair,
 * SealRecord adds the size and hash of the result. ReadRecord parses and checks the record, and
 * its Record drives MatchesSeal, MatchesOriginal and Restore, which use its offsets to find each
 * range in both files. The calls must run in that order: save, repair, seal, then read before
 * comparing or restoring.
 */
#include "undo.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "hostkit.h"

namespace qzvundo {

namespace {

// Nine chars hold eight letters and the terminator; just the first eight are written and compared.
constexpr char kBodyMagic[9] = "QZVUNDO1";
constexpr char kSealMagic[9] = "QZVSEAL1";
constexpr std::uint32_t kFormat = 1;
// 24 bytes in all; the offsets 8, 12 and 16 in WriteBody and ReadRecord follow this order.
constexpr std::size_t kHead = 8 + 4 + 4 + 8;  // magic, format, range count, original size
// Eight bytes each of magic, repaired size, repaired hash and the checksum of those first 24
// bytes.
constexpr std::size_t kSealSize = 32;
#ifdef QZV_FUZZ_WINDOW
constexpr std::size_t kBlock = QZV_FUZZ_WINDOW;  // the fuzz build: small records cross block edges
#else
// ReadAt and WriteAt also cap each system call with this, so it must fit a DWORD.
constexpr std::size_t kBlock = 1 << 20;  // bytes moved per read or write
#endif
// The largest signed 64-bit value. Windows takes positions as LONGLONG, so anything above this
// would turn negative in the cast.
constexpr std::uint64_t kMaxPos = 0x7FFFFFFFFFFFFFFFull;

// Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be read
// in the narrow encoding, which on Windows is the ANSI code page.
std::filesystem::path FsPath(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

std::string LastErrorText() {
  // Read before anything else, since a later system call may overwrite the thread's error code.
  const DWORD code = GetLastError();
  return hostkit::SystemErrorText(code) + " (error " + std::to_string(code) + ")";
}

// FNV-1a, 64 bits.
class Hash {
 public:
  // The state carries over from call to call, so the same bytes give the same value however they
  // are split into blocks. The product wraps modulo 2^64, as the algorithm requires.
  void Add(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) m_h = (m_h ^ p[i]) * 0x100000001B3ull;
  }
  void AddU64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    Add(b, 8);
  }
  std::uint64_t Value() const { return m_h; }

 private:
  std::uint64_t m_h = 0xCBF29CE484222325ull;
};

// Shifts instead of a memory copy keep the record little-endian on any host: 258 becomes 02 01 00
// 00.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one: 02 01 00 00 gives
  // 258 again.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appends bytes at the record's end, hashing them.
class Writer {
 public:
  // Keeps a reference to the file, which must outlive the Writer.
  Writer(RawFile& f, std::uint64_t at) : m_f(f), m_at(at) {}
  bool Put(const void* data, std::size_t size, std::string& error) {
    // Hashed before the write is known to succeed, so after a false the digest and position no
    // longer agree and the Writer must not be used further. WriteBody stops at the first failure.
    m_hash.Add(data, size);
    if (!m_f.WriteAt(m_at, data, size, error)) return false;
    m_at += size;
    return true;
  }
  Hash& Digest() { return m_hash; }
  std::uint64_t At() const { return m_at; }

 private:
  RawFile& m_f;
  std::uint64_t m_at;
  Hash m_hash;
};

// The repaired file's bytes that the seal covers: every range, the last one up to fileSize.
bool HashRepaired(RawFile& f, const std::vector<Range>& ranges, std::uint64_t fileSize, std::uint64_t& out,
                  std::string& error) {
  Hash h;
  std::vector<std::uint8_t> buffer(kBlock);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The repaired file may be shorter than the original, so a range can begin past its end. It
    // then shrinks to nothing: offset 1200 in a file of 1000 bytes gives begin = end = 1000.
    const std::uint64_t begin = std::min(ranges[i].offset, fileSize);
    // The last range follows the repaired file's end, because a repair can change the length. With
    // a last range of offset 900 and length 100 and a repaired size of 1300, bytes 900 to 1299 are
    // hashed, not just 900 to 999.
    const std::uint64_t end = i + 1 == ranges.size() ? fileSize : std::min(ranges[i].offset + ranges[i].length, fileSize);
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at));
      if (!f.ReadAt(at, buffer.data(), n, error)) return false;
      h.Add(buffer.data(), n);
      at += n;
    }
  }
  out = h.Value();
  return true;
}

}  // namespace

bool RawFile::Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, std::string& error) {
  // Lets one RawFile be opened again without leaking the handle it held.
  Close();
  const hostkit::WString name = hostkit::Wide(path);
  m_handle = CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_handle != INVALID_HANDLE_VALUE) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_SHARING_VIOLATION) {
    error = "another program has it open for writing";
  } else if (code == ERROR_ACCESS_DENIED) {
    error = "permission denied";
  } else if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    error = "the file exists";
  } else {
    // LastErrorText asks the system for the code again, so the saved one is put back first.
    SetLastError(code);
    error = LastErrorText();
  }
  return false;
}

bool RawFile::ReadAt(std::uint64_t pos, void* to, std::size_t size, std::string& error) {
  LARGE_INTEGER p;
  p.QuadPart = static_cast<LONGLONG>(pos);
  if (pos > kMaxPos || !SetFilePointerEx(m_handle, p, nullptr, FILE_BEGIN)) {
    error = "cannot seek: " + LastErrorText();
    return false;
  }
  auto* out = static_cast<std::uint8_t*>(to);
  while (size > 0) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger request is read in pieces.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kBlock));
    if (!ReadFile(m_handle, out, want, &got, nullptr)) {
      error = "cannot read: " + LastErrorText();
      return false;
    }
    // A successful read of no bytes means the end of the file. Without this check the loop would
    // never finish, as size would stop shrinking.
    if (got == 0) {
      error = "it ends early";
      return false;
    }
    out += got;
    size -= got;
  }
  return true;
}

bool RawFile::WriteAt(std::uint64_t pos, const void* from, std::size_t size, std::string& error) {
  LARGE_INTEGER p;
  p.QuadPart = static_cast<LONGLONG>(pos);
  if (pos > kMaxPos || !SetFilePointerEx(m_handle, p, nullptr, FILE_BEGIN)) {
    error = "cannot seek: " + LastErrorText();
    return false;
  }
  const auto* in = static_cast<const std::uint8_t*>(from);
  while (size > 0) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kBlock));
    // A write that succeeds with zero bytes counts as a failure too, else the loop would repeat
    // without progress.
    if (!WriteFile(m_handle, in, want, &put, nullptr) || put == 0) {
      error = "cannot write: " + LastErrorText();
      return false;
    }
    in += put;
    size -= put;
  }
  return true;
}

bool RawFile::Size(std::uint64_t& size, std::string& error) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(m_handle, &s)) {
    error = "cannot read its size: " + LastErrorText();
    return false;
  }
  size = static_cast<std::uint64_t>(s.QuadPart);
  return true;
}

bool RawFile::Resize(std::uint64_t size, std::string& error) {
  LARGE_INTEGER p;
  p.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends at the file pointer, so the seek has to come first. The pointer
  // stays at the new end, which does no harm because ReadAt and WriteAt seek for themselves.
  if (size > kMaxPos || !SetFilePointerEx(m_handle, p, nullptr, FILE_BEGIN) || !SetEndOfFile(m_handle)) {
    error = "cannot set its size: " + LastErrorText();
    return false;
  }
  return true;
}

bool RawFile::Flush(std::string& error) {
  if (FlushFileBuffers(m_handle)) return true;
  error = "cannot flush it to the disk: " + LastErrorText();
  return false;
}

bool RawFile::Close() {
  if (m_handle == INVALID_HANDLE_VALUE) return true;
  const BOOL ok = CloseHandle(m_handle);
  // Cleared even when CloseHandle failed, so that the destructor or a later Open does not close
  // the same handle twice.
  m_handle = INVALID_HANDLE_VALUE;
  return ok != FALSE;
}

bool RawFile::Stamp(QzFileStamp& stamp, std::string& error) {
  if (QzGetFileStamp(m_handle, &stamp)) return true;
  error = "cannot read its size and last-write time: " + LastErrorText();
  return false;
}

std::string UndoPath(const std::string& file) { return file + ".qzv-undo"; }
// The part file lies in the same folder as the record, so the rename in SaveRecord stays within
// one volume.
std::string PartPath(const std::string& undoPath) { return undoPath + ".part"; }

bool FlushFolderOf(const std::string& path, std::string& error) {
  const hostkit::WString name = hostkit::Wide(path);
  if (QzFlushFolderOf(name.c_str())) return true;
  error = "cannot flush its folder to the disk: " + LastErrorText();
  return false;
}

bool RemoveRecord(const std::string& undoPath, std::string& error) {
  std::error_code ec;
  // A missing file is no error here: remove returns false and leaves ec clear. The part file goes
  // first, and if it cannot be removed the record is left in place.
  const bool part = std::filesystem::remove(FsPath(PartPath(undoPath)), ec);
  if (ec) {
    error = PartPath(undoPath) + ": cannot remove it: " + ec.message();
    return false;
  }
  const bool record = std::filesystem::remove(FsPath(undoPath), ec);
  if (ec) {
    error = undoPath + ": cannot remove it: " + ec.message();
    return false;
  }
  // The folder is flushed only when a name really went. If that flush fails the result is false
  // although the files are already gone.
  if ((part || record) && !FlushFolderOf(undoPath, error)) {
    error = undoPath + ": removed, but " + error;
    return false;
  }
  return true;
}

bool FileStamp(const std::string& file, QzFileStamp& stamp, std::string& error) {
  RawFile f;
  // Sharing with writers lets the stamp be taken while another program still has the file open for
  // writing.
  return f.Open(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error) && f.Stamp(stamp, error);
}

// Returns ranges in rising order without overlap, as ReadRecord demands. For 1000 bytes with
// frontEnd 200 and tailStart 700 they are {0, 200} and {700, 300}; with tailStart 1000 or more,
// only {0, 200}.
std::vector<Range> RepairRanges(std::uint64_t fileSize, std::uint64_t frontEnd, std::uint64_t tailStart) {
  frontEnd = std::min(frontEnd, fileSize);
  tailStart = std::min(tailStart, fileSize);
  // Touching or overlapping parts become one range over the whole file: frontEnd 200 and tailStart
  // 150 give {0, 1000}. An empty file gives {0, 0}.
  if (tailStart <= frontEnd) return {{0, fileSize}};
  std::vector<Range> ranges{{0, frontEnd}};
  if (tailStart < fileSize) ranges.push_back({tailStart, fileSize - tailStart});
  return ranges;
}

namespace {

// The record's body into out: its head, each range with its bytes from in, the checksum, flushed.
bool WriteBody(const std::string& file, RawFile& in, std::uint64_t size, const std::vector<Range>& ranges, RawFile& out,
               std::string& error) {
  std::uint8_t head[kHead];
  std::memcpy(head, kBodyMagic, 8);
  PutU32(head + 8, kFormat);
  PutU32(head + 12, static_cast<std::uint32_t>(ranges.size()));
  PutU64(head + 16, size);
  Writer w(out, 0);
  bool ok = w.Put(head, sizeof head, error);
  std::vector<std::uint8_t> buffer(kBlock);
  for (const Range& r : ranges) {
    if (!ok) break;
    // Compared by subtraction, since offset + length could wrap around. The first test ensures
    // that size - r.offset does not wrap either, and the copy loop below relies on both.
    if (r.offset > size || r.length > size - r.offset) {
      error = "a range lies beyond the file";
      ok = false;
      break;
    }
    std::uint8_t rh[16];
    PutU64(rh, r.offset);
    PutU64(rh + 8, r.length);
    ok = w.Put(rh, sizeof rh, error);
    for (std::uint64_t at = r.offset; ok && at < r.offset + r.length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, r.offset + r.length - at));
      if (!in.ReadAt(at, buffer.data(), n, error)) {
        // Read errors get the source file's name here, to tell them from write errors; SaveRecord
        // puts the record's name before both.
        error = file + ": " + error;
        ok = false;
        break;
      }
      ok = w.Put(buffer.data(), n, error);
      at += n;
    }
  }
  if (ok) {
    std::uint8_t sum[8];
    PutU64(sum, w.Digest().Value());
    // Written past the Writer so that the checksum does not enter its own hash. The flush must
    // come before SaveRecord renames the file, or the final name could stand for bytes that are
    // not yet on the disk.
    ok = out.WriteAt(w.At(), sum, sizeof sum, error) && out.Flush(error);
  }
  return ok;
}

}  // namespace

// The ranges must be in rising order and must not overlap, because ReadRecord refuses a record
// where they are not. An existing part file is overwritten, whatever replace says.
bool SaveRecord(const std::string& file, const std::vector<Range>& ranges, const std::string& undoPath, bool replace,
                std::string& error) {
  RawFile in, out;
  std::uint64_t size = 0;
  if (!in.Open(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error) || !in.Size(size, error)) {
    error = file + ": " + error;
    return false;
  }
  // Written whole under a name of its own and only then given the record's name: a record under
  // that name is always whole, and one left under the other name was never needed (nothing is
  // written into the file before the record has its name).
  const std::string part = PartPath(undoPath);
  std::error_code ec;
  // Checked up front because the rename further down replaces an existing file without asking.
  if (!replace && std::filesystem::exists(FsPath(undoPath), ec)) {
    error = undoPath + ": cannot create the undo record: the file exists";
    return false;
  }
  if (!out.Open(part, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, error)) {
    error = undoPath + ": cannot create the undo record: " + part + ": " + error;
    return false;
  }
  bool ok = WriteBody(file, in, size, ranges, out, error);
  // Closed before the rename or the removal, as Windows does neither to a file held open without
  // delete sharing.
  const bool closed = out.Close();
  // A failed close counts only when the writing went well, so that an earlier reason is not
  // overwritten.
  if (ok && !closed) {
    error = "cannot close it";
    ok = false;
  }
  if (!ok) {
    error = undoPath + ": cannot write the undo record: " + error;
    std::filesystem::remove(FsPath(part), ec);  // a record that is not whole is no record
    return false;
  }
  std::filesystem::rename(FsPath(part), FsPath(undoPath), ec);
  if (ec) {
    error = undoPath + ": cannot create the undo record: " + ec.message();
    std::filesystem::remove(FsPath(part), ec);
    return false;
  }
  // The new name must outlive a power cut before the file is changed.
  if (!FlushFolderOf(undoPath, error)) {
    error = undoPath + ": cannot make the undo record last: " + error;
    // The cleanup reports into a string of its own, so the caller sees why the flush failed and
    // not how the removal went.
    std::string ignored;
    RemoveRecord(undoPath, ignored);
    return false;
  }
  return true;
}

bool SavePlanRecord(const std::string& file, IRepairPlan& plan, const std::string& undoPath, bool replace,
                    std::string& error) {
  RepairPlanInfo info{};
  info.ulSize = QZV_REPAIR_PLAN_INFO_SIZE;
  HRESULT hr = plan.GetInfo(&info);
  std::vector<Range> ranges;
  // A failed GetInfo skips the loop and a failed GetRange ends it. The empty range pushed by that
  // last round does no harm, since the list is dropped when hr is a failure.
  for (ULONG i = 0; SUCCEEDED(hr) && i < info.ulRanges; ++i) {
    RepairRange r{};
    hr = plan.GetRange(i, &r);
    ranges.push_back({r.ui64Offset, r.ui64Length});
  }
  if (FAILED(hr)) {
    error = undoPath + ": cannot create the undo record: the repair's plan cannot be read (error " + std::to_string(static_cast<unsigned long>(hr)) + ")";
    return false;
  }
  return SaveRecord(file, ranges, undoPath, replace, error);
}

bool RecordPlaceFree(const std::string& undoPath, bool replace, std::string& error) {
  std::error_code ec;
  // Looks at the name itself without following a link, so a link whose target is gone still counts
  // as taken.
  const std::filesystem::file_status status = std::filesystem::symlink_status(FsPath(undoPath), ec);
  if (!std::filesystem::exists(status)) return true;
  if (!replace) {
    error = undoPath + ": cannot create the undo record: the file exists";
    return false;
  }
  // With replace set, only a regular file may give way; a folder, a device or a link is refused.
  if (!std::filesystem::is_regular_file(status)) {
    error = undoPath + ": cannot create the undo record: the name is taken by something that is not a file";
    return false;
  }
  return true;
}

bool ReadRecord(const std::string& undoPath, Record& rec, std::string& error) {
  // Clears what an earlier read left. On a false return rec may be partly filled and must not be
  // used.
  rec = Record{};
  RawFile f;
  std::uint64_t size = 0;
  if (!f.Open(undoPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, error) || !f.Size(size, error)) return false;
  const std::string broken = "not a whole undo record (cut short or damaged)";
  std::uint8_t head[kHead];
  // The smallest record is 32 bytes, a head of 24 and a checksum of 8. Testing that first also
  // keeps size - kHead - 8 below from wrapping.
  if (size < kHead + 8 || !f.ReadAt(0, head, sizeof head, error) || std::memcmp(head, kBodyMagic, 8) != 0) {
    error = broken;
    return false;
  }
  if (GetU32(head + 8) != kFormat) {
    error = "an undo record of format " + std::to_string(GetU32(head + 8)) + ", which this qzv does not read";
    return false;
  }
  const std::uint32_t count = GetU32(head + 12);
  rec.originalSize = GetU64(head + 16);
  // Each range needs at least its 16-byte header, so the size limits the count: a record of 112
  // bytes has room for (112 - 24 - 8) / 16 = 5 ranges at most. The bound on originalSize keeps
  // later sums of offset and length from overflowing.
  if (rec.originalSize > kMaxPos || count > (size - kHead - 8) / 16) {
    error = broken;
    return false;
  }
  Hash h;
  h.Add(head, sizeof head);
  std::uint64_t at = kHead;
  std::vector<std::uint8_t> buffer(kBlock);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t rh[16];
    // At the top of each round at least 8 bytes remain after at, so size - at cannot wrap. Asking
    // for 16 + 8 leaves room for the checksum behind this header.
    if (size - at < 16 + 8 || !f.ReadAt(at, rh, sizeof rh, error)) {
      error = broken;
      return false;
    }
    h.Add(rh, sizeof rh);
    at += 16;
    const Range r{GetU64(rh), GetU64(rh + 8)};
    const std::uint64_t previousEnd = rec.ranges.empty() ? 0 : rec.ranges.back().offset + rec.ranges.back().length;
    // In order, apart, inside the original, and held whole by the record.
    if (r.offset > rec.originalSize || r.length > rec.originalSize - r.offset || (!rec.ranges.empty() && r.offset < previousEnd) ||
        r.length > size - at - 8) {
      error = broken;
      return false;
    }
    rec.ranges.push_back(r);
    // Pushed together with the range, so dataAt[i] belongs to ranges[i]; MatchesOriginal and
    // Restore index both with the same i.
    rec.dataAt.push_back(at);
    for (std::uint64_t end = at + r.length; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at));
      if (!f.ReadAt(at, buffer.data(), n, error)) {
        error = broken;
        return false;
      }
      h.Add(buffer.data(), n);
      at += n;
    }
  }
  std::uint8_t sum[8];
  if (size - at < 8 || !f.ReadAt(at, sum, sizeof sum, error) || GetU64(sum) != h.Value()) {
    error = "a damaged undo record (its checksum does not match)";
    return false;
  }
  rec.bodyEnd = at + 8;
  std::uint8_t seal[kSealSize];
  // A seal that is absent, cut short or damaged is not an error: sealed stays false and the body
  // is still good for a restore.
  if (size - rec.bodyEnd >= kSealSize && f.ReadAt(rec.bodyEnd, seal, sizeof seal, error) &&
      std::memcmp(seal, kSealMagic, 8) == 0) {
    Hash sh;
    sh.Add(seal, 24);
    if (sh.Value() == GetU64(seal + 24)) {
      rec.sealed = true;
      rec.repairedSize = GetU64(seal + 8);
      rec.repairedHash = GetU64(seal + 16);
    }
  }
  // A failed attempt to read the seal may have left a reason behind, though the record itself was
  // accepted.
  error.clear();
  return true;
}

// Call it after the repair's last write, since it hashes the file as it stands now. The record is
// read again for its ranges and for the place where the seal belongs.
bool SealRecord(const std::string& file, const std::string& undoPath, std::string& error) {
  Record rec;
  if (!ReadRecord(undoPath, rec, error)) return false;
  RawFile in;
  std::uint64_t size = 0, hash = 0;
  if (!in.Open(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error) || !in.Size(size, error) ||
      !HashRepaired(in, rec.ranges, size, hash, error)) {
    error = file + ": " + error;
    return false;
  }
  std::uint8_t seal[kSealSize];
  std::memcpy(seal, kSealMagic, 8);
  PutU64(seal + 8, size);
  PutU64(seal + 16, hash);
  Hash h;
  h.Add(seal, 24);
  PutU64(seal + 24, h.Value());
  RawFile out;
  // Opened with no sharing, which works because ReadRecord has closed its own handle. Cutting to
  // bodyEnd first drops an older or half-written seal, so the new one starts right behind the
  // body.
  if (!out.Open(undoPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, error) || !out.Resize(rec.bodyEnd, error) ||
      !out.WriteAt(rec.bodyEnd, seal, sizeof seal, error) || !out.Flush(error) || !out.Close()) {
    error = undoPath + ": cannot seal the undo record: " + error;
    return false;
  }
  return true;
}

// Means something only when rec.sealed is true. A mismatch returns false without setting error, so
// a caller that passes an empty string can tell it from a failed read.
bool MatchesSeal(const std::string& file, const Record& rec, std::string& error) {
  RawFile in;
  std::uint64_t size = 0, hash = 0;
  if (!in.Open(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error) || !in.Size(size, error)) {
    return false;
  }
  // Compared first because it spares the hashing when the length alone shows a difference.
  if (size != rec.repairedSize) return false;
  return HashRepaired(in, rec.ranges, size, hash, error) && hash == rec.repairedHash;
}

// rec must come from undoPath, as dataAt holds positions in that record. Bytes outside the ranges
// are not compared, and as in MatchesSeal a plain difference leaves error alone.
bool MatchesOriginal(const std::string& file, const std::string& undoPath, const Record& rec, std::string& error) {
  RawFile in, saved;
  std::uint64_t size = 0;
  if (!in.Open(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, error) || !in.Size(size, error) ||
      !saved.Open(undoPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, error)) {
    return false;
  }
  if (size != rec.originalSize) return false;
  std::vector<std::uint8_t> a(kBlock), b(kBlock);
  for (std::size_t i = 0; i < rec.ranges.size(); ++i) {
    for (std::uint64_t done = 0; done < rec.ranges[i].length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, rec.ranges[i].length - done));
      if (!in.ReadAt(rec.ranges[i].offset + done, a.data(), n, error) || !saved.ReadAt(rec.dataAt[i] + done, b.data(), n, error)) {
        return false;
      }
      if (std::memcmp(a.data(), b.data(), n) != 0) return false;
      done += n;
    }
  }
  return true;
}

bool Restore(const std::string& file, const std::string& undoPath, const Record& rec, std::string& error) {
  RawFile record, out;
  // Both files open before anything changes: a restore refused here (another program holds the
  // file) leaves the record as it was, seal and all.
  if (!record.Open(undoPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, error)) {
    error = undoPath + ": " + error;
    return false;
  }
  if (!out.Open(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, error)) {
    error = file + ": cannot be opened for writing: " + error;
    return false;
  }
  // Without its seal the record no longer claims the file is the repaired one: a restore that is
  // interrupted from here on is simply run again.
  if (rec.sealed && (!record.Resize(rec.bodyEnd, error) || !record.Flush(error))) {
    error = undoPath + ": " + error;
    return false;
  }
  // Works both ways: a file the repair shortened from 1000 to 900 bytes grows back and gets its
  // last 100 from the saved ranges, while one that grew is cut.
  bool ok = out.Resize(rec.originalSize, error);
  std::vector<std::uint8_t> buffer(kBlock);
  // The test and the decrement are one step, so the body sees the index already lowered: two
  // ranges run as 1, then 0, and an empty list runs not at all.
  for (std::size_t i = rec.ranges.size(); ok && i-- > 0;) {  // the tail first, the front last
    for (std::uint64_t done = 0; ok && done < rec.ranges[i].length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, rec.ranges[i].length - done));
      // The read comes first and stops the chain when it fails, so a block that was not fully read
      // is not written into the file.
      ok = record.ReadAt(rec.dataAt[i] + done, buffer.data(), n, error) &&
           out.WriteAt(rec.ranges[i].offset + done, buffer.data(), n, error);
      done += n;
    }
  }
  ok = ok && out.Flush(error);
  // Close runs even after a failure, but its own error is reported only when nothing went wrong
  // before it.
  if (!out.Close() && ok) {
    error = "cannot close it";
    ok = false;
  }
  if (!ok) error = file + ": not restored: " + error;
  return ok;
}

}  // namespace qzvundo
