// Rebuilds the frame table of the input by scanning its frames, repairs a copy of the file with
// it, and reads the table back from the repaired file: a repair that reports success must leave a
// table that reads back entry for entry as it was built.
#include <cstring>

#include "FuzzInput.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::InputFile input({data, size}, "rebuild.qzv", true);
  CQZVFrameTable* built = CQZVFrameTable::Build(input.Get(), nullptr);
  if (!built) return 0;
  QZV_FUZZ_REQUIRE(built->ft_nVideoFrames <= built->ft_nVideoCapacity);
  QZV_FUZZ_REQUIRE(built->ft_nAudioFrames <= built->ft_nAudioCapacity);
  const LONGLONG fileSize = FileSize64(input.Get());
  QZV_FUZZ_REQUIRE(fileSize >= 0);
  // Every entry found lies inside the file.
  for (ULONGLONG i = 0; i < built->ft_nVideoFrames; ++i) {
    const VFTE e = built->ft_pvfte[i];
    QZV_FUZZ_REQUIRE(e.ui64Pos <= static_cast<ULONGLONG>(fileSize) &&
                     e.sztSize <= static_cast<ULONGLONG>(fileSize) - e.ui64Pos);
  }
  for (ULONGLONG i = 0; i < built->ft_nAudioFrames; ++i) {
    const AFTE e = built->ft_pafte[i];
    QZV_FUZZ_REQUIRE(e.ui64Pos <= static_cast<ULONGLONG>(fileSize) &&
                     e.sztSize <= static_cast<ULONGLONG>(fileSize) - e.ui64Pos);
  }
  // Every entry is the whole chunk that stands at its position, ID and size as the file says.
  auto headerAt = [&](ULONGLONG pos, R64Chunk* out) {
    DWORD got = 0;
    return FileSeek64(input.Get(), static_cast<LONGLONG>(pos), FILE_BEGIN) == static_cast<LONGLONG>(pos) &&
           ReadFile(input.Get(), out, sizeof *out, &got, nullptr) && got == sizeof *out;
  };
  for (ULONGLONG i = 0; i < built->ft_nVideoFrames && i < 256; ++i) {
    R64Chunk c;
    QZV_FUZZ_REQUIRE(headerAt(built->ft_pvfte[i].ui64Pos, &c));
    QZV_FUZZ_REQUIRE(std::memcmp(c.rc_achID, R64ID_QZJVVF64, 8) == 0);
    QZV_FUZZ_REQUIRE(c.rc_ui64Size + R64_CHUNK_HEADER_SIZE == built->ft_pvfte[i].sztSize);
  }
  for (ULONGLONG i = 0; i < built->ft_nAudioFrames && i < 256; ++i) {
    R64Chunk c;
    QZV_FUZZ_REQUIRE(headerAt(built->ft_pafte[i].ui64Pos, &c));
    QZV_FUZZ_REQUIRE(std::memcmp(c.rc_achID, R64ID_QZJVAF64, 8) == 0);
    QZV_FUZZ_REQUIRE(c.rc_ui64Size + R64_CHUNK_HEADER_SIZE == built->ft_pafte[i].sztSize);
  }
  const bool clean = SUCCEEDED(built->Check());
  (void)built->VideoFrameTableEntry(static_cast<LONGLONG>(built->ft_nVideoFrames) - 1);

  const HRESULT repaired = built->AppendFrameTableToFile(input.Get(), 0);
  // The reader takes the first entry list of the root: one standing before the frames list
  // shadows the table the repair writes behind them (the repaired root size may
  // bring such a list into view).
  bool shadowed = false;
  if (R64ChunkInfo* root = R64OpenRiff(input.Get(), R64TYPE_QZJVID64)) {
    R64ChunkInfo* frames = R64FindList64(input.Get(), root, R64TYPE_QZJVFL64);
    R64ChunkInfo* entries = R64FindList32(input.Get(), root, R64TYPE_QZJVTL32);
    shadowed = entries && (!frames || entries->rc_ui64Pos < frames->rc_ui64Pos);
    R64FreeInfo(&entries);
    R64FreeInfo(&frames);
    R64FreeInfo(&root);
  }

  if (SUCCEEDED(repaired) && clean && !shadowed && built->ft_nVideoFrames > 0) {
    CQZVFrameTable* back = CQZVFrameTable::Read(input.Get(), 2, built->ft_nVideoFrames, built->ft_nAudioFrames);
    QZV_FUZZ_REQUIRE(back != nullptr);
    QZV_FUZZ_REQUIRE(std::memcmp(back->ft_pvfte, built->ft_pvfte, sizeof(VFTE) * built->ft_nVideoFrames) == 0);
    QZV_FUZZ_REQUIRE(built->ft_nAudioFrames == 0 ||
                     std::memcmp(back->ft_pafte, built->ft_pafte, sizeof(AFTE) * built->ft_nAudioFrames) == 0);
    CQZVFrameTable::DestroyAndFree(back);
    // The repaired file's structure walks to its end.
    R64ChunkInfo* root = R64OpenRiff(input.Get(), R64TYPE_QZJVID64);
    QZV_FUZZ_REQUIRE(root != nullptr);
    R64FreeInfo(&root);
  }
  CQZVFrameTable::DestroyAndFree(built);
  return 0;
}
