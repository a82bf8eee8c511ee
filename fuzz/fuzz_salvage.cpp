// qzv salvage's scan (tools/salvage.h) on any bytes: the ranges it reports cover the file in
// order, every frame it keeps lies in a range of kept frames, and the new file it writes is
// intact: the system reads its frame table with the kept counts, and salvaging it again (with the
// same options: a partial picture stays partial) keeps the same frames and skips nothing.
#include <cstdio>
#include <string>

#include "FuzzInput.h"
#include "QZVShared/FrameTable.h"
#include "salvage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qzvsalvage::ScanOptions options;
  options.keepPartial = data[0] & 1;
  qzvfuzz::InputFile input({data + 1, size - 1}, "salvage.qzv");
  input.Close();
  qzvsalvage::ScanResult r;
  std::string error;
  QZV_FUZZ_REQUIRE(qzvsalvage::Scan(input.Path(), options, r, error));
  QZV_FUZZ_REQUIRE(r.fileSize == size - 1);

  std::uint64_t at = 0, video = 0, audio = 0;
  std::size_t frame = 0;
  for (const qzvsalvage::Range& g : r.ranges) {
    QZV_FUZZ_REQUIRE(g.begin == at && g.end > g.begin);
    at = g.end;
    if (g.kind != qzvsalvage::Range::Kind::Frames) continue;
    video += g.video;
    audio += g.audio;
    for (std::uint64_t n = 0; n < g.video + g.audio; ++n, ++frame) {
      QZV_FUZZ_REQUIRE(frame < r.frames.size());
      const qzvsalvage::Frame& f = r.frames[frame];
      QZV_FUZZ_REQUIRE(f.pos >= g.begin && f.pos + 16 + f.size <= g.end);
    }
  }
  QZV_FUZZ_REQUIRE(at == r.fileSize);
  QZV_FUZZ_REQUIRE(frame == r.frames.size());
  QZV_FUZZ_REQUIRE(video == r.videoKept && audio == r.audioKept);

  const std::string out = qzvfuzz::ScratchDir().Path() + "/salvaged.qzv";
  std::remove(out.c_str());
  if (!qzvsalvage::Write(input.Path(), r, out, error)) return 0;
  const bool withAudio = qzvsalvage::OutputOptions(r).audio.has_value();
  {
    qzvtest::FileHandle f = qzvtest::FileHandle::Open(out);
    QZV_FUZZ_REQUIRE(f.Valid());
    CQZVFrameTable* t = CQZVFrameTable::Read(f.Get(), 6, r.videoKept, withAudio ? r.audioKept : 0);
    QZV_FUZZ_REQUIRE(t != nullptr);
    QZV_FUZZ_REQUIRE(SUCCEEDED(t->Check()));
    CQZVFrameTable::DestroyAndFree(t);
  }
  qzvsalvage::ScanResult again;
  QZV_FUZZ_REQUIRE(qzvsalvage::Scan(out, options, again, error));
  QZV_FUZZ_REQUIRE(again.videoKept == r.videoKept && again.videoPartial == r.videoPartial);
  QZV_FUZZ_REQUIRE(again.audioKept == (withAudio ? r.audioKept : 0));
  for (const qzvsalvage::Range& g : again.ranges) QZV_FUZZ_REQUIRE(g.kind != qzvsalvage::Range::Kind::Skipped);
  return 0;
}
