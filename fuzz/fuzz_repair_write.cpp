// Loads the frame table of the input through the file info with the host's consent to a repair,
// as the reader does for a capture whose table is missing or does not match: a table rebuilt and
// written back must leave a file that reads as intact on the next open, with the frames of a
// rebuild of the original bytes in memory; a table read as intact changes no byte of the file.
// Input: version, video and audio counts and the file as fuzz_frametable_read.
#include <algorithm>
#include <optional>

#include "FuzzInput.h"
#include "FuzzTables.h"
#include "QZVShared/FileInfo.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "qzv/records.h"
#include "support/FakeProgress.h"

namespace {

ULONGLONG Count(std::uint64_t raw) { return (raw >> 63) ? raw : raw & 0xFFFF; }

// An entry list standing before the frames list shadows the table a repair writes behind them
// (the reader takes the first one; see docs/fuzzing.md).
bool Shadowed(HANDLE file) {
  bool shadowed = false;
  if (R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64)) {
    R64ChunkInfo* frames = R64FindList64(file, root, R64TYPE_QZJVFL64);
    R64ChunkInfo* entries = R64FindList32(file, root, R64TYPE_QZJVTL32);
    shadowed = entries && (!frames || entries->rc_ui64Pos < frames->rc_ui64Pos);
    R64FreeInfo(&entries);
    R64FreeInfo(&frames);
    R64FreeInfo(&root);
  }
  return shadowed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const ULONG version = static_cast<ULONG>(params.Take(1) % 4);
  const ULONGLONG nVideo = Count(params.Take(8));
  const ULONGLONG nAudio = Count(params.Take(8));
  qzvfuzz::InputFile input(params.Rest(), "repair.qzv");
  const std::u16string name = qzvtest::WidePath(input.Path());

  // The rebuild in memory, of the bytes before any repair.
  std::optional<qzvfuzz::Frames> rebuilt;
  if (CQZVFrameTable* table = CQZVFrameTable::Build(input.Get(), nullptr)) {
    rebuilt = qzvfuzz::Frames::Of(table);
    CQZVFrameTable::DestroyAndFree(table);
  }
  input.Close();

  qzvtest::FakeProgress progress;
  progress.SetPermission(S_OK);
  CQZVFileInfo* info = nullptr;
  QZV_FUZZ_REQUIRE(SUCCEEDED(CQZVFileInfo::Create(&info, name.c_str(), FI_READ, INVALID_HANDLE_VALUE)) && info);
  bool writeBack = false;
  const HRESULT hr = info->ReadFrameTable(version, nVideo, nAudio, &progress, false, &writeBack);
  QZV_FUZZ_REQUIRE(hr == S_OK || hr == S_FRAME_TABLE_REBUILT || hr == E_FAIL || hr == E_OUTOFMEMORY);
  if (hr == S_OK) {
    QZV_FUZZ_REQUIRE(!writeBack);
  } else if (hr == S_FRAME_TABLE_REBUILT) {
    QZV_FUZZ_REQUIRE(rebuilt && qzvfuzz::Frames::Of(info->fi_pFrameTable) == *rebuilt);
  } else {
    QZV_FUZZ_REQUIRE(!writeBack && info->fi_pFrameTable == nullptr);
  }
  CQZVFileInfo::Release(info);
  QZV_FUZZ_REQUIRE(progress.RefCount() == 0);

  if (hr == S_OK || !writeBack) {
    // Nothing written: the file keeps every byte.
    const qzvtest::Bytes after = qzvtest::ReadWholeFile(input.Path());
    const auto rest = params.Rest();
    QZV_FUZZ_REQUIRE(after.size() == rest.size() && std::equal(rest.begin(), rest.end(), after.begin()));
    return 0;
  }

  // Repaired: the next open reads the table as intact, with the frames of the rebuild, and a
  // rebuild of the repaired file finds the same frames.
  input.Reopen(false);
  const bool shadowed = Shadowed(input.Get());
  if (CQZVFrameTable* again = CQZVFrameTable::Build(input.Get(), nullptr)) {
    QZV_FUZZ_REQUIRE(qzvfuzz::Frames::Of(again) == *rebuilt);
    CQZVFrameTable::DestroyAndFree(again);
  } else {
    QZV_FUZZ_REQUIRE(rebuilt->video.empty() && rebuilt->audio.empty());
  }
  input.Close();
  if (shadowed || rebuilt->video.empty()) return 0;
  CQZVFileInfo* reopened = nullptr;
  QZV_FUZZ_REQUIRE(SUCCEEDED(CQZVFileInfo::Create(&reopened, name.c_str(), FI_READ, INVALID_HANDLE_VALUE)) && reopened);
  const HRESULT back = reopened->ReadFrameTable(2, rebuilt->video.size(), rebuilt->audio.size(), nullptr, true);
  QZV_FUZZ_REQUIRE(back == S_OK);
  QZV_FUZZ_REQUIRE(qzvfuzz::Frames::Of(reopened->fi_pFrameTable) == *rebuilt);
  CQZVFileInfo::Release(reopened);
  return 0;
}
