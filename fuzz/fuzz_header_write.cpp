// Writes a video header record (the first 112 input bytes) into the header chunks of the file
// (the rest of the input) through the file info, then compares the file with what it was: only
// the data of "QZJVH264" and "QZJVHD64" children of the root may change, and no byte is lost.
#include <cstring>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"

namespace {

using Range = std::pair<ULONGLONG, ULONGLONG>;  // [begin, end)

// Where the header chunks' data lie, as far as the record may reach into them.
std::vector<Range> HeaderRanges(HANDLE file) {
  std::vector<Range> ranges;
  R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64);
  if (!root) return ranges;
  R64ChunkInfo cursor{};
  for (int budget = 20000; budget > 0 && R64NextChunk(file, &cursor, root); --budget) {
    const ULONGLONG data = cursor.rc_ui64Pos + R64HeaderSize(&cursor);
    ULONGLONG reach = 0;
    if (std::memcmp(cursor.rc_achID, R64ID_QZJVH264, 8) == 0) reach = JPGVH_SIZE;
    if (std::memcmp(cursor.rc_achID, R64ID_QZJVHD64, 8) == 0) reach = JPGVH_SHORT_SIZE;
    if (reach) ranges.emplace_back(data, data + (cursor.rc_ui64Size < reach ? cursor.rc_ui64Size : reach));
  }
  R64FreeInfo(&root);
  return ranges;
}

bool Inside(const std::vector<Range>& ranges, ULONGLONG at) {
  for (const Range& r : ranges) {
    if (at >= r.first && at < r.second) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JPEGVIDEOHEADER record{};
  const std::size_t recordBytes = size < sizeof record ? size : sizeof record;
  if (recordBytes) std::memcpy(&record, data, recordBytes);
  const std::span<const std::uint8_t> file(data + recordBytes, size - recordBytes);

  qzvfuzz::InputFile input(file, "header.qzv");
  const std::vector<Range> ranges = HeaderRanges(input.Get());
  const std::u16string name = qzvtest::WidePath(input.Path());
  input.Close();

  CQZVFileInfo* info = nullptr;
  if (FAILED(CQZVFileInfo::Create(&info, name.c_str(), FI_READ, INVALID_HANDLE_VALUE)) || !info) return 0;
  const HRESULT hr = info->WriteHeader(&record);
  QZV_FUZZ_REQUIRE(hr == S_OK || hr == E_FAIL);
  // The handle is open again in the info's own mode, at the position it had.
  QZV_FUZZ_REQUIRE(info->fi_hFile != INVALID_HANDLE_VALUE);
  QZV_FUZZ_REQUIRE(FileSeek64(info->fi_hFile, 0, FILE_CURRENT) == 0);
  CQZVFileInfo::Release(info);

  const qzvtest::Bytes after = qzvtest::ReadWholeFile(input.Path());
  QZV_FUZZ_REQUIRE(after.size() >= file.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i >= file.size() || after[i] != file[i]) QZV_FUZZ_REQUIRE(Inside(ranges, i));
  }
  return 0;
}
