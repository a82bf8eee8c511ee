// The tool's own reader of QZV bytes (toolkit/qzvlayout.h), which `info` and `repair` use beside
// the plug-in, on any bytes: ReadLayout, WalkFrames, FirstPictureChroma, DiagnoseVideoFrame and
// JpegChroma, each answer compared with the plug-in's where both read the file, and the quick
// look at the first 24 bytes (qzvformat::BeginsQzvFile) that the tool takes before it opens one.
// Input: the file.
// Invariants: the layout's chunks lie in order inside the file; where the system's rebuild
// (CQZVFrameTable::Build) makes a table, the walk finds the frames it keeps, with the same counts, samples, first video frame
// and last whole frame (the repair's undo record is cut at that frame); a file the reader opens
// has the header version, field coding and data mask the layout reads; a frame the diagnosis
// finds whole is a whole video frame chunk inside the file; a chroma is only named for a picture
// the walk found. No crash, hang or sanitizer report; nothing is written.
#include <cstring>

#include "FuzzReader.h"
#include "format/Container.h"
#include "QZVShared/FrameTable.h"
#include "qzvlayout.h"
#include "reader/ReaderHeaders.h"

namespace {

struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};

void CompareWithTheRebuild(const std::string& path, const qzvlayout::FrameWalk& walk) {
  qzvtest::FileHandle f = qzvtest::FileHandle::Open(path);
  QZV_FUZZ_REQUIRE(f.Valid());
  std::unique_ptr<CQZVFrameTable, TableDeleter> built(CQZVFrameTable::Build(f.Get(), nullptr));
  // No table (none found, or one whose check fails, e.g. on its audio samples): nothing to
  // repair, nor an undo record to cut.
  if (!built) return;
  QZV_FUZZ_REQUIRE(walk.video == built->ft_nVideoFrames);
  QZV_FUZZ_REQUIRE(walk.audio == built->ft_nAudioFrames);
  std::uint64_t samples = 0, lastEnd = 0, lastStart = 0;
  if (built->ft_nVideoFrames > 0) {
    const VFTE& v = built->ft_pvfte[built->ft_nVideoFrames - 1];
    lastEnd = v.ui64Pos + v.sztSize;
    lastStart = v.ui64Pos;
    QZV_FUZZ_REQUIRE(walk.firstVideoPos == built->ft_pvfte[0].ui64Pos);
    QZV_FUZZ_REQUIRE(walk.firstVideoSize == built->ft_pvfte[0].sztSize - 16);
  } else {
    QZV_FUZZ_REQUIRE(!walk.firstVideoPos);
  }
  for (ULONGLONG i = 0; i < built->ft_nAudioFrames; ++i) samples += built->ft_pafte[i].ulLengthSamples;
  if (built->ft_nAudioFrames > 0) {
    const AFTE& a = built->ft_pafte[built->ft_nAudioFrames - 1];
    if (a.ui64Pos + a.sztSize > lastEnd) {
      lastEnd = a.ui64Pos + a.sztSize;
      lastStart = a.ui64Pos;
    }
  }
  QZV_FUZZ_REQUIRE(walk.audioSamples == samples);
  QZV_FUZZ_REQUIRE(walk.lastEnd == lastEnd && walk.lastStart == lastStart);
}

void CompareWithTheReader(const std::string& path, const qzvlayout::Layout& layout) {
  CJpegVideoStream* reader = qzvfuzz::NewReader(0);
  IQZBasicAudioReader* audio = nullptr;
  QZV_FUZZ_REQUIRE(static_cast<IQZVideoStream*>(reader)->QueryInterface(IID_IQZBasicAudioReader,
                                                                          reinterpret_cast<void**>(&audio)) == S_OK);
  if (SUCCEEDED(audio->OpenAudio(path.c_str()))) {
    if (const JPEGVIDEOHEADER* h = reader->State().m_pVideoHeader.get()) {
      if (layout.version) QZV_FUZZ_REQUIRE(*layout.version == h->jpgvh_ulVersion);
      QZV_FUZZ_REQUIRE(layout.fieldCoded == reader->Headers().IsFieldCoded());
    }
    QZV_FUZZ_REQUIRE(layout.mask.value_or(0) == reader->Headers().FrameDataMask());
  }
  QZV_FUZZ_REQUIRE(audio->CloseAudio() == S_OK);
  audio->Release();
  qzvfuzz::ReleaseReader(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qzvlayout::JpegChroma(data, size);
  const std::string path = qzvfuzz::ScratchDir().Write("layout.qzv", {data, size});
  // The tool's quick look at a file's first bytes says QZV exactly where the layout reader does.
  const bool begins = size >= 24 && qzvformat::BeginsQzvFile(data);
  if (begins) QZV_FUZZ_REQUIRE(qzvformat::HeaderSize(data) == 24);
  qzvlayout::Layout layout;
  std::string error;
  const bool read = qzvlayout::ReadLayout(path, layout, error);
  QZV_FUZZ_REQUIRE(read == begins);
  if (!read) {
    QZV_FUZZ_REQUIRE(!error.empty());
    QZV_FUZZ_REQUIRE(!qzvlayout::DiagnoseVideoFrame(path, 0).known);
    return 0;
  }
  QZV_FUZZ_REQUIRE(layout.fileSize == size);
  std::uint64_t at = 24;
  for (const auto* list : {&layout.records, &layout.behind}) {
    for (const qzvlayout::Chunk& c : *list) {
      QZV_FUZZ_REQUIRE(c.pos >= at && c.pos + c.HeaderSize() <= size && c.id.size() == 8);
      at = c.pos + c.HeaderSize();
    }
    if (list == &layout.records && layout.framesList) {
      QZV_FUZZ_REQUIRE(layout.framesList->pos >= at && layout.framesList->pos + 24 <= size);
      at = layout.framesList->pos + 24;
    }
  }

  qzvlayout::FrameWalk walk;
  if (layout.framesList && qzvlayout::WalkFrames(path, layout, walk, error)) {
    QZV_FUZZ_REQUIRE(walk.lastEnd <= size && walk.lastStart <= walk.lastEnd);
    QZV_FUZZ_REQUIRE(walk.lastEnd == 0 || walk.lastStart >= layout.FrontEnd());
    CompareWithTheRebuild(path, walk);
    const std::string chroma = qzvlayout::FirstPictureChroma(path, layout, walk);
    QZV_FUZZ_REQUIRE(chroma.empty() || walk.firstVideoPos);
  }
  for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1}, walk.video, walk.video + 1}) {
    const qzvlayout::FrameDiagnosis d = qzvlayout::DiagnoseVideoFrame(path, index);
    QZV_FUZZ_REQUIRE(!d.broken || d.known);
    if (d.known) QZV_FUZZ_REQUIRE(!d.what.empty());
    if (d.known && !d.broken) {
      QZV_FUZZ_REQUIRE(d.pos <= size && size - d.pos >= 16 + 4);
      QZV_FUZZ_REQUIRE(std::memcmp(data + d.pos, "QZJVVF64", 8) == 0);
    }
  }
  CompareWithTheReader(path, layout);
  const qzvtest::Bytes after = qzvtest::ReadWholeFile(path);
  QZV_FUZZ_REQUIRE(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
  return 0;
}
