// The repair's undo record (toolkit/undo.h) on any bytes, and on records written by SaveRecord
// and SealRecord that a repair then followed: ReadRecord, MatchesSeal, MatchesOriginal and, where
// `qzv repair` would restore, Restore into a scratch copy of the file.
// Input: flag byte, then
//   bit 0 clear: record size (2 bytes), the record, the file. Bit 1 puts the right body checksum in,
//     bit 2 a seal with the right checksum behind the body, bit 3 the file's own size and range
//     hash into that seal (so that it matches).
//   bit 0 set: front end and tail start of the ranges (2 bytes each), a size change of the repair
//     (1 byte, signed), up to 7 patches of the repair (2-byte place inside the ranges, 1-byte
//     value), then the original file. The record is saved, the patches and the size change are
//     made inside the ranges, bit 1 seals the record, bit 2 changes one more byte anywhere
//     afterwards (2-byte place, 1-byte value to add).
// Invariants: a record read back has ranges in order, apart, inside the original and inside the
// record; the matches agree with a comparison made here in memory; reading and matching write
// nothing; a restore is only made where the tool makes one (a sealed record whose seal matches,
// or an unsealed one whose original does not match) and gives exactly the file with every range
// put back, the original size and zeros for any new bytes outside the ranges; it changes no byte
// outside the ranges, drops the seal and leaves a record that reads back the same; a record saved
// here and matched by the repaired file restores the original byte for byte.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "undo.h"

namespace {

using qzvtest::Bytes;

std::uint64_t Fnv(const std::uint8_t* p, std::size_t n, std::uint64_t h = 0xCBF29CE484222325ull) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
std::uint64_t Get64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The hash the seal keeps of a file: its bytes in the ranges, the last range up to its end.
std::uint64_t RangeHash(const Bytes& file, const std::vector<qzvundo::Range>& ranges) {
  std::uint64_t h = Fnv(nullptr, 0);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t begin = std::min<std::uint64_t>(ranges[i].offset, file.size());
    const std::uint64_t end =
        i + 1 == ranges.size() ? file.size() : std::min<std::uint64_t>(ranges[i].offset + ranges[i].length, file.size());
    if (end > begin) h = Fnv(file.data() + begin, static_cast<std::size_t>(end - begin), h);
  }
  return h;
}

// Puts the checksums a well-formed record would hold into raw record bytes, as far as the
// structure they describe lies inside them.
void FixRecord(Bytes& rec, std::uint8_t flags, const Bytes& file) {
  if (rec.size() < 24 + 8) return;
  const std::uint32_t count = Get32(rec, 12);
  std::size_t at = 24;
  std::vector<qzvundo::Range> ranges;
  for (std::uint32_t i = 0; i < count && i < 64; ++i) {
    if (rec.size() - at < 16 + 8) return;
    const std::uint64_t length = Get64(rec, at + 8);
    if (length > rec.size() - at - 16 - 8) return;
    ranges.push_back({Get64(rec, at), length});
    at += 16 + static_cast<std::size_t>(length);
  }
  if (ranges.size() != count) return;
  if (flags & 2) Put64(rec, at, Fnv(rec.data(), at));
  at += 8;
  if (!(flags & 4) || rec.size() - at < 32) return;
  std::memcpy(rec.data() + at, "QZVSEAL1", 8);
  if (flags & 8) {
    Put64(rec, at + 8, file.size());
    Put64(rec, at + 16, RangeHash(file, ranges));
  }
  Put64(rec, at + 24, Fnv(rec.data() + at, 24));
}

// What a restore makes of file: the original size, each range's saved bytes, the rest as it was
// (zeros where the file was shorter).
Bytes Restored(const Bytes& file, const Bytes& rec, const qzvundo::Record& r) {
  Bytes out(static_cast<std::size_t>(r.originalSize), 0);
  std::copy_n(file.begin(), std::min(file.size(), out.size()), out.begin());
  for (std::size_t i = 0; i < r.ranges.size(); ++i) {
    std::copy_n(rec.begin() + static_cast<std::ptrdiff_t>(r.dataAt[i]), r.ranges[i].length,
                out.begin() + static_cast<std::ptrdiff_t>(r.ranges[i].offset));
  }
  return out;
}

bool InRanges(const std::vector<qzvundo::Range>& ranges, std::uint64_t pos) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const qzvundo::Range& g) { return pos >= g.offset && pos - g.offset < g.length; });
}

// The place n (modulo their length) inside the ranges.
std::uint64_t PlaceInRanges(const std::vector<qzvundo::Range>& ranges, std::uint64_t n) {
  std::uint64_t total = 0;
  for (const qzvundo::Range& g : ranges) total += g.length;
  if (total == 0) return 0;
  n %= total;
  for (const qzvundo::Range& g : ranges) {
    if (n < g.length) return g.offset + n;
    n -= g.length;
  }
  return 0;
}

// Reads, matches and restores where the tool would; checks every answer against file and rec.
// Returns whether a restore was made (and checked).
bool Check(const std::string& filePath, const std::string& undoPath) {
  const Bytes file = qzvtest::ReadWholeFile(filePath);
  const Bytes rec = qzvtest::ReadWholeFile(undoPath);
  qzvundo::Record r;
  std::string error;
  if (!qzvundo::ReadRecord(undoPath, r, error)) {
    QZV_FUZZ_REQUIRE(!error.empty());
    QZV_FUZZ_REQUIRE(qzvtest::ReadWholeFile(undoPath) == rec);
    return false;
  }
  QZV_FUZZ_REQUIRE(r.ranges.size() == r.dataAt.size());
  QZV_FUZZ_REQUIRE(r.bodyEnd <= rec.size() && r.bodyEnd >= 24 + 8);
  std::uint64_t previousEnd = 0, dataEnd = 24;
  for (std::size_t i = 0; i < r.ranges.size(); ++i) {
    const qzvundo::Range& g = r.ranges[i];
    QZV_FUZZ_REQUIRE(g.offset >= previousEnd && g.offset <= r.originalSize && g.length <= r.originalSize - g.offset);
    QZV_FUZZ_REQUIRE(r.dataAt[i] == dataEnd + 16);
    dataEnd = r.dataAt[i] + g.length;
    previousEnd = g.offset + g.length;
  }
  QZV_FUZZ_REQUIRE(dataEnd + 8 == r.bodyEnd);
  QZV_FUZZ_REQUIRE(Get64(rec, dataEnd) == Fnv(rec.data(), static_cast<std::size_t>(dataEnd)));

  bool original = file.size() == r.originalSize;
  for (std::size_t i = 0; original && i < r.ranges.size(); ++i) {
    original = std::equal(rec.begin() + static_cast<std::ptrdiff_t>(r.dataAt[i]),
                          rec.begin() + static_cast<std::ptrdiff_t>(r.dataAt[i] + r.ranges[i].length),
                          file.begin() + static_cast<std::ptrdiff_t>(r.ranges[i].offset));
  }
  QZV_FUZZ_REQUIRE(qzvundo::MatchesOriginal(filePath, undoPath, r, error) == original);
  const bool seal = r.sealed && file.size() == r.repairedSize && RangeHash(file, r.ranges) == r.repairedHash;
  if (r.sealed) QZV_FUZZ_REQUIRE(qzvundo::MatchesSeal(filePath, r, error) == seal);
  QZV_FUZZ_REQUIRE(qzvtest::ReadWholeFile(filePath) == file);
  QZV_FUZZ_REQUIRE(qzvtest::ReadWholeFile(undoPath) == rec);

  // `repair --undo` restores a sealed record only while the file is the repaired one; a repair in
  // place restores from an unsealed record when the file is not the original.
  if (r.sealed ? !seal : original) return false;
  QZV_FUZZ_REQUIRE(qzvundo::Restore(filePath, undoPath, r, error));
  const Bytes after = qzvtest::ReadWholeFile(filePath);
  QZV_FUZZ_REQUIRE(after == Restored(file, rec, r));
  for (std::uint64_t pos = 0; pos < after.size(); ++pos) {
    if (!InRanges(r.ranges, pos)) QZV_FUZZ_REQUIRE(after[pos] == (pos < file.size() ? file[pos] : 0));
  }
  const Bytes recAfter = qzvtest::ReadWholeFile(undoPath);
  QZV_FUZZ_REQUIRE(recAfter.size() == (r.sealed ? r.bodyEnd : rec.size()));
  QZV_FUZZ_REQUIRE(std::equal(recAfter.begin(), recAfter.end(), rec.begin()));
  qzvundo::Record again;
  QZV_FUZZ_REQUIRE(qzvundo::ReadRecord(undoPath, again, error));
  QZV_FUZZ_REQUIRE(!again.sealed || !r.sealed);
  QZV_FUZZ_REQUIRE(again.originalSize == r.originalSize && again.dataAt == r.dataAt && again.bodyEnd == r.bodyEnd);
  QZV_FUZZ_REQUIRE(qzvundo::MatchesOriginal(filePath, undoPath, again, error));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const auto flags = static_cast<std::uint8_t>(params.Take(1));
  const qzvtest::TempDir& dir = qzvfuzz::ScratchDir();
  const std::string undoPath = dir.Path() + "/undo.qzv-undo";
  std::remove(qzvundo::PartPath(undoPath).c_str());

  if (!(flags & 1)) {
    const std::size_t recordSize = static_cast<std::size_t>(params.Take(2) % (params.Rest().size() + 1));
    const std::span<const std::uint8_t> rest = params.Rest();
    Bytes rec(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(recordSize));
    const Bytes file(rest.begin() + static_cast<std::ptrdiff_t>(recordSize), rest.end());
    FixRecord(rec, flags, file);
    dir.Write("undo.qzv-undo", rec);
    Check(dir.Write("file.qzv", file), undoPath);
    return 0;
  }

  const std::uint64_t front = params.Take(2), tail = params.Take(2);
  const auto change = static_cast<std::int8_t>(params.Take(1));
  std::vector<std::pair<std::uint64_t, std::uint8_t>> patches(params.Take(1) % 8);
  for (auto& p : patches) {
    p.first = params.Take(2);
    p.second = static_cast<std::uint8_t>(params.Take(1));
  }
  const std::uint64_t laterAt = params.Take(2);
  const auto laterAdd = static_cast<std::uint8_t>(params.Take(1) | 1);
  const Bytes original(params.Rest().begin(), params.Rest().end());
  const std::string filePath = dir.Write("file.qzv", original);
  const std::vector<qzvundo::Range> ranges =
      qzvundo::RepairRanges(original.size(), front % (original.size() + 1), tail % (original.size() + 1));
  std::string error;
  std::remove(undoPath.c_str());
  QZV_FUZZ_REQUIRE(qzvundo::SaveRecord(filePath, ranges, undoPath, false, error));
  QZV_FUZZ_REQUIRE(qzvtest::ReadWholeFile(filePath) == original);

  // The repair: bytes inside the ranges, and the size when the last range runs to the end.
  Bytes repaired = original;
  std::uint64_t rangeBytes = 0;
  for (const qzvundo::Range& g : ranges) rangeBytes += g.length;
  if (rangeBytes > 0) {
    for (const auto& [at, value] : patches) repaired[PlaceInRanges(ranges, at)] = value;
  }
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == original.size()) {
    const auto wanted = static_cast<std::int64_t>(original.size()) + change;
    repaired.resize(static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(ranges.back().offset), wanted)),
                    0x5A);
  }
  dir.Write("file.qzv", repaired);
  const bool sealed = flags & 2;
  if (sealed) QZV_FUZZ_REQUIRE(qzvundo::SealRecord(filePath, undoPath, error));
  bool changedLater = false;
  if ((flags & 4) && !repaired.empty()) {
    const std::uint64_t at = laterAt % repaired.size();
    repaired[at] = static_cast<std::uint8_t>(repaired[at] + laterAdd);
    changedLater = InRanges(ranges, at) || (!ranges.empty() && at >= ranges.back().offset);
    dir.Write("file.qzv", repaired);
  }
  qzvundo::Record r;
  QZV_FUZZ_REQUIRE(qzvundo::ReadRecord(undoPath, r, error));
  QZV_FUZZ_REQUIRE(r.sealed == sealed && r.originalSize == original.size());
  QZV_FUZZ_REQUIRE(r.ranges.size() == ranges.size());
  if (sealed) QZV_FUZZ_REQUIRE(qzvundo::MatchesSeal(filePath, r, error) == !changedLater);
  const bool restored = Check(filePath, undoPath);
  // A repair that touched only its ranges is undone exactly.
  if (restored && !(flags & 4)) QZV_FUZZ_REQUIRE(qzvtest::ReadWholeFile(filePath) == original);
  bool asOriginal = repaired.size() == original.size();
  for (std::uint64_t pos = 0; asOriginal && pos < original.size(); ++pos) {
    asOriginal = !InRanges(ranges, pos) || repaired[pos] == original[pos];
  }
  QZV_FUZZ_REQUIRE(restored == (sealed ? !changedLater : !asOriginal));
  return 0;
}
