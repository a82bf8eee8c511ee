// Reads the frame table of the input in both forms and through the file info, with the header's
// version and frame counts taken from the first 17 input bytes (version 1 byte, video and audio
// counts 8 bytes each), then checks the table and runs every lookup over it.
#include <cstring>

#include "FuzzInput.h"
#include "QZVShared/FileInfo.h"
#include "QZVShared/FrameTable.h"

namespace {

// Small counts most of the time, so that a table can be matched; any 64-bit count otherwise.
ULONGLONG Count(std::uint64_t raw) { return (raw >> 63) ? raw : raw & 0xFFFF; }

void Exercise(const CQZVFrameTable* table, ULONGLONG nVideo, ULONGLONG nAudio) {
  QZV_FUZZ_REQUIRE(table->ft_nVideoFrames == nVideo);
  QZV_FUZZ_REQUIRE(nAudio == ~0ULL || table->ft_nAudioFrames == nAudio);
  QZV_FUZZ_REQUIRE(table->ft_nVideoFrames <= table->ft_nVideoCapacity);
  QZV_FUZZ_REQUIRE(table->ft_nAudioFrames <= table->ft_nAudioCapacity);
  // A table that was accepted passes its own check.
  QZV_FUZZ_REQUIRE(SUCCEEDED(table->Check()));
  const LONGLONG n = static_cast<LONGLONG>(table->ft_nVideoFrames);
  for (LONGLONG i : {LONGLONG{-1}, LONGLONG{0}, n / 2, n - 1, n, n + 1}) {
    const VFTE& e = table->VideoFrameTableEntry(i);
    const bool invalid = &e == &CQZVFrameTable::InvalidEntry();
    QZV_FUZZ_REQUIRE(invalid || (i >= 0 && i < n));
  }
  (void)table->MaxVideoFrameSize();
  (void)table->MaxAudioFrameSize();
  const ULONGLONG na = table->ft_nAudioFrames;
  for (ULONGLONG i = 0; i < na && i < 64; ++i) {
    const LONGLONG start = table->AudioFrameStartSample(i);
    const LONGLONG end = table->AudioFrameEndSample(i);
    if (start >= 0 && end > start) {
      const LONGLONG found = table->FindAudioFrame(static_cast<ULONGLONG>(start));
      // Not found only where the samples do not run on; found: a frame that ends behind it.
      QZV_FUZZ_REQUIRE(found < static_cast<LONGLONG>(na));
      if (found >= 0) QZV_FUZZ_REQUIRE(static_cast<ULONGLONG>(start) < static_cast<ULONGLONG>(table->AudioFrameEndSample(static_cast<ULONGLONG>(found))));
    }
  }
  QZV_FUZZ_REQUIRE(table->AudioFrameStartSample(na) == -1);
  (void)table->FindAudioFrame(~0ULL);
  (void)table->FindAudioFrame(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const ULONG version = static_cast<ULONG>(params.Take(1) % 4);
  const ULONGLONG nVideo = Count(params.Take(8));
  const ULONGLONG nAudio = Count(params.Take(8));
  qzvfuzz::InputFile input(params.Rest(), "read.qzv");

  if (CQZVFrameTable* table = CQZVFrameTable::Read(input.Get(), version, nVideo, nAudio)) {
    Exercise(table, nVideo, version < 2 && table->ft_nAudioFrames == 0 ? 0 : nAudio);
    CQZVFrameTable::DestroyAndFree(table);
  }
  if (CQZVFrameTable* table = CQZVFrameTable::ReadVersion0(input.Get(), nVideo)) {
    Exercise(table, nVideo, 0);
    CQZVFrameTable::DestroyAndFree(table);
  }

  // Through the file info: read, or rebuilt by the scan when the read fails, never written back.
  const std::u16string name = qzvtest::WidePath(input.Path());
  input.Close();
  CQZVFileInfo* info = nullptr;
  if (SUCCEEDED(CQZVFileInfo::Create(&info, name.c_str(), FI_READ,
                                     INVALID_HANDLE_VALUE)) && info) {
    const HRESULT hr = info->ReadFrameTable(version, nVideo, nAudio, nullptr, true);
    if (hr == S_OK) Exercise(info->fi_pFrameTable, nVideo, ~0ULL);
    if (SUCCEEDED(hr)) {
      QZV_FUZZ_REQUIRE(info->fi_pFrameTable != nullptr);
      QZV_FUZZ_REQUIRE(info->NumVideoFrames() == static_cast<LONGLONG>(info->fi_pFrameTable->ft_nVideoFrames));
      (void)info->AudioTotalLengthSamples();
      (void)info->CheckFrameTable();
    }
    CQZVFileInfo::Release(info);
  }
  return 0;
}
