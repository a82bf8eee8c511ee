// qzv salvage's scan (toolkit/salvage.h) on any bytes: the ranges it reports cover the file in
// order, every frame it keeps lies in a range of kept frames, and the new file it writes is
// intact: the system reads its frame table with the kept counts, and salvaging it again (with the
// same options) keeps the same frames and header records, byte for byte, the same dropped-frame
// entries, and skips nothing. A partial picture stays
// partial unless the bytes kept of it end with EOI: NEW holds it in a chunk of its own size, and
// nothing in a file can say that the picture was cut.
#include <algorithm>
#include <cstdio>
#include <fstream>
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
    CQZVFrameTable* t = CQZVFrameTable::Read(f.Get(), 6, r.videoKept + r.videoDropped,
                                             withAudio ? r.audioKept + r.audioSilenceFrames : 0);
    QZV_FUZZ_REQUIRE(t != nullptr);
    QZV_FUZZ_REQUIRE(SUCCEEDED(t->Check()));
    CQZVFrameTable::DestroyAndFree(t);
  }
  qzvsalvage::ScanResult again;
  QZV_FUZZ_REQUIRE(qzvsalvage::Scan(out, options, again, error));
  QZV_FUZZ_REQUIRE(again.videoKept == r.videoKept);
  // The places of lost frames stay: NEW's own table holds them as dropped frames.
  QZV_FUZZ_REQUIRE(again.videoDropped == r.videoDropped && again.videoLost == 0);
  // Silence written for lost audio is kept as audio frames of zeros; NEW's audio has no gaps.
  QZV_FUZZ_REQUIRE(again.audioKept == (withAudio ? r.audioKept + r.audioSilenceFrames : 0));
  QZV_FUZZ_REQUIRE(again.audioSilence == 0);
  for (const qzvsalvage::Range& g : again.ranges) QZV_FUZZ_REQUIRE(g.kind != qzvsalvage::Range::Kind::Skipped);
  std::ifstream first(input.Path(), std::ios::binary), second(out, std::ios::binary);
  qzvwriter::Bytes a, b;
  std::size_t k = 0;
  for (const qzvsalvage::Frame& f : r.frames) {
    if (!f.video && !withAudio) continue;
    std::uint64_t silence = 0;
    for (std::uint64_t n = f.video ? 0 : qzvsalvage::SilenceFrames(f); n > 0; --n) {
      QZV_FUZZ_REQUIRE(k < again.frames.size() && !again.frames[k].video);
      silence += again.frames[k++].samples;
    }
    QZV_FUZZ_REQUIRE(silence == (f.video ? 0 : f.silenceBefore));
    QZV_FUZZ_REQUIRE(k < again.frames.size());
    const qzvsalvage::Frame& g = again.frames[k++];
    QZV_FUZZ_REQUIRE(g.video == f.video);
    QZV_FUZZ_REQUIRE(qzvsalvage::ReadPayload(first, input.Path(), r, f, a, error) &&
                     qzvsalvage::ReadPayload(second, out, again, g, b, error));
    // NEW numbers its audio frames afresh: the samples and their count are the same.
    const std::size_t from = f.video ? 0 : 16;
    QZV_FUZZ_REQUIRE(a.size() == b.size() && std::equal(a.begin() + from, a.end(), b.begin() + from));
    QZV_FUZZ_REQUIRE(g.samples == f.samples);
    const bool endsWithEoi = a.size() >= 4 && a[a.size() - 2] == 0xFF && a.back() == 0xD9;
    QZV_FUZZ_REQUIRE(g.partial == (f.partial && !endsWithEoi));
  }
  QZV_FUZZ_REQUIRE(k == again.frames.size());
  // The further header records come over byte for byte.
  QZV_FUZZ_REQUIRE(again.records.size() == r.records.size());
  for (std::size_t i = 0; i < r.records.size(); ++i) {
    const qzvsalvage::RecordRef &x = r.records[i], &y = again.records[i];
    QZV_FUZZ_REQUIRE(x.id == y.id && x.size == y.size);
    a.resize(static_cast<std::size_t>(x.size));
    b.resize(a.size());
    first.clear();
    second.clear();
    first.seekg(static_cast<std::streamoff>(x.pos + 16));
    second.seekg(static_cast<std::streamoff>(y.pos + 16));
    first.read(reinterpret_cast<char*>(a.data()), static_cast<std::streamsize>(a.size()));
    second.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    QZV_FUZZ_REQUIRE(first && second && a == b);
  }
  return 0;
}
