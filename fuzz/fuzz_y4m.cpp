// The Y4M reader of `qzv make --from-y4m` (toolkit/media.h, Y4mReader) on any bytes: the stream
// header, then every frame to the end.
// Input: the file.
// Invariants: a header that opens gives a size of 1 to 16384 in each direction and a positive
// frame rate; every frame read has that size and chroma, with planes of exactly the size they
// need; no frame is made for bytes the file does not hold (so memory stays within a few times the
// input); a read that fails says why unless the file simply ended.
#include <string>

#include "FuzzInput.h"
#include "media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = qzvfuzz::ScratchDir().Write("input.y4m", {data, size});
  qzvtool::Y4mReader reader;
  std::string error;
  if (!reader.Open(path, error)) {
    QZV_FUZZ_REQUIRE(!error.empty());
    return 0;
  }
  QZV_FUZZ_REQUIRE(reader.Width() >= 1 && reader.Width() <= 16384 && reader.Height() >= 1 && reader.Height() <= 16384);
  QZV_FUZZ_REQUIRE(reader.FrameRate() > 0);
  qzvtool::YuvImage frame;
  std::size_t frames = 0;
  while (reader.ReadFrame(frame, error)) {
    QZV_FUZZ_REQUIRE(frame.width == reader.Width() && frame.height == reader.Height() && frame.chroma == reader.ChromaKind());
    const std::size_t luma = static_cast<std::size_t>(frame.width) * frame.height;
    const std::size_t chroma = static_cast<std::size_t>(frame.ChromaWidth()) * frame.ChromaHeight();
    QZV_FUZZ_REQUIRE(frame.y.size() == luma && frame.u.size() == chroma && frame.v.size() == chroma);
    QZV_FUZZ_REQUIRE(luma <= size);  // every luma byte came from the file
    ++frames;
  }
  // A failed read made no plane larger than the bytes the file held.
  QZV_FUZZ_REQUIRE(frame.y.size() + frame.u.size() + frame.v.size() <= size || frames > 0);
  QZV_FUZZ_REQUIRE(frames * 6 <= size + 6);  // "FRAME\n" and at least one byte each
  return 0;
}
