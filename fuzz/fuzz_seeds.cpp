// Writes the seed corpora of the fuzz targets: small captures of every layout the file builder
// knows, whole and damaged. Usage: fuzz_seeds OUTDIR (makes OUTDIR/<target>/ folders).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/QzvFileBuilder.h"

#ifdef QZV_FUZZ_JPEG_SEEDS
#include <turbojpeg.h>
#endif

using namespace qzvtest;

namespace {

struct Seed {
  std::string name;
  Capture capture;
  std::uint32_t version = 2;
};

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  auto add = [&](std::string name, const CaptureSpec& spec, std::uint32_t version = 2) {
    seeds.push_back({std::move(name), BuildCapture(spec), version});
  };
  add("interleaved", InterleavedCapture(3, true, 16, 10));
  add("video_only", InterleavedCapture(4, false, 8));
  {
    CaptureSpec s = InterleavedCapture(2, true, 8, 5);
    s.tables = TableForms::PositionsOnly;
    s.writeHD = true;
    add("positions_only_v1", s, 1);
  }
  {
    CaptureSpec s = InterleavedCapture(2, false, 8);
    s.tables = TableForms::EntryListOnly;
    add("entry_list_only", s);
  }
  {
    CaptureSpec s = InterleavedCapture(2, false, 8);
    s.tables = TableForms::PositionsOnly;
    s.alternativePositionId = true;
    add("alternative_id", s, 0);
  }
  {
    CaptureSpec s = InterleavedCapture(0, false);
    s.fieldCoded = true;
    s.frames = {FrameSpec::VideoFields(6, 5), FrameSpec::Audio(0, 4), FrameSpec::VideoFields(3, 7)};
    s.mask = 0x5A5A5A5A;
    s.writeExtraRecords = true;
    add("fields_masked", s);
  }
  {
    CaptureSpec s = InterleavedCapture(3, true, 8, 4);
    s.tables = TableForms::None;
    s.closeFramesList = false;
    s.closeRoot = false;
    add("unclosed_no_table", s);
  }
  {
    CaptureSpec s = InterleavedCapture(2, true, 8, 4);
    s.frames.insert(s.frames.begin() + 1, FrameSpec::RawChunk("GARBAGE!", 5));
    add("raw_chunk", s);
  }
  {
    Seed torn{"torn", BuildCapture(InterleavedCapture(3, true, 16, 8))};
    torn.capture.CutTables();
    torn.capture.CutAt(torn.capture.listEnd - 5);
    seeds.push_back(torn);
  }
  {
    Seed garbage{"garbage_tail", BuildCapture(InterleavedCapture(2, false, 8))};
    garbage.capture.CutTables();
    garbage.capture.AppendGarbage(40);
    seeds.push_back(garbage);
  }
  return seeds;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The read target's input: version, video count and audio count in front of the file.
Bytes ReadInput(const Seed& seed) {
  QzvFileBuilder b;
  b.U8(static_cast<std::uint8_t>(seed.version));
  b.U64(seed.capture.video.size());
  b.U64(seed.capture.audio.size());
  b.Raw(seed.capture.bytes);
  return b.Take();
}

// The header write target's input: the record to write in front of the file.
Bytes HeaderInput(const Seed& seed) {
  VideoHeaderRecord record = seed.capture.header;
  record.lWidth = 720;
  record.dFrameRate = 29.97;
  QzvFileBuilder b;
  b.Raw(&record, sizeof record);
  b.Raw(seed.capture.bytes);
  return b.Take();
}

// The frames target's input: host byte, choice byte, then the file.
Bytes FramesInput(std::uint8_t host, std::uint8_t choice, const Bytes& file) {
  QzvFileBuilder b;
  b.U8(host);
  b.U8(choice);
  b.Raw(file);
  return b.Take();
}

// Captures whose pictures the frames target's fake decoder decodes: first payload byte 0 (a
// picture of the header's size) or 5 (a size from the next bytes), 7 (a failing decode) on one.
std::vector<std::pair<std::string, Bytes>> FrameFiles() {
  std::vector<std::pair<std::string, Bytes>> files;
  auto picture = [](std::uint8_t mode, std::uint8_t fill) {
    Bytes b(24, fill);
    b[0] = mode;
    b[1] = fill;
    b[2] = 0;
    b[3] = 7;
    b[4] = 0;
    return b;
  };
  {
    CaptureSpec s;
    s.header.lWidth = 17;
    s.header.lHeight = 9;
    for (std::uint8_t i = 0; i < 4; ++i) {
      FrameSpec f = FrameSpec::Video(0);
      f.picture = picture(i == 2 ? 7 : 0, static_cast<std::uint8_t>(40 + i));
      s.frames.push_back(f);
    }
    files.emplace_back("progressive", BuildCapture(s).bytes);
    s.mask = 0x3C3C3C3C;
    s.frames[1].picture[0] = 5;
    files.emplace_back("masked_sizes", BuildCapture(s).bytes);
  }
  {
    CaptureSpec s;
    s.header.lWidth = 16;
    s.header.lHeight = 8;
    s.fieldCoded = true;
    for (std::uint8_t i = 0; i < 3; ++i) {
      FrameSpec f = FrameSpec::Video(0);
      f.fieldA = picture(0, static_cast<std::uint8_t>(20 + i));
      f.fieldB = picture(i == 1 ? 5 : 0, static_cast<std::uint8_t>(60 + i));
      s.frames.push_back(f);
      s.frames.push_back(FrameSpec::Audio(i * 10, 10));
    }
    files.emplace_back("fields_audio", BuildCapture(s).bytes);
  }
  return files;
}

#ifdef QZV_FUZZ_JPEG_SEEDS
// Small pictures in each layout the reader meets, at odd sizes, compressed by TurboJPEG.
std::vector<std::pair<std::string, Bytes>> JpegFiles() {
  struct Layout {
    const char* name;
    int subsamp, width, height;
  };
  const Layout layouts[] = {{"420_17x9", TJSAMP_420, 17, 9}, {"422_13x7", TJSAMP_422, 13, 7},
                            {"444_9x5", TJSAMP_444, 9, 5},   {"grey_11x3", TJSAMP_GRAY, 11, 3},
                            {"420_1x1", TJSAMP_420, 1, 1},   {"440_7x11", TJSAMP_440, 7, 11}};
  std::vector<std::pair<std::string, Bytes>> files;
  tjhandle tj = tjInitCompress();
  if (!tj) return files;
  for (const Layout& l : layouts) {
    std::vector<unsigned char> bgr(static_cast<std::size_t>(l.width) * l.height * 3);
    for (std::size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<unsigned char>(i * 37 + i / 3);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, bgr.data(), l.width, 0, l.height, TJPF_BGR, &jpeg, &size, l.subsamp, 75, 0) == 0) {
      files.emplace_back(l.name, Bytes(jpeg, jpeg + size));
    }
    tjFree(jpeg);
  }
  tjDestroy(tj);
  return files;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  for (const char* target : {"chunk_walk", "frametable_read", "rebuild", "header_write", "reader_open",
                             "reader_frames", "codec_decode", "salvage", "alloc_fail", "repair_write"}) {
    std::filesystem::create_directories(out / target);
  }
  for (const Seed& seed : Seeds()) {
    WriteFile(out / "chunk_walk" / seed.name, seed.capture.bytes);
    WriteFile(out / "rebuild" / seed.name, seed.capture.bytes);
    WriteFile(out / "frametable_read" / seed.name, ReadInput(seed));
    WriteFile(out / "repair_write" / seed.name, ReadInput(seed));
    {
      // Counts the table does not match: the table is rebuilt and written back.
      QzvFileBuilder b;
      b.U8(2);
      b.U64(seed.capture.video.size() + 1);
      b.U64(seed.capture.audio.size());
      b.Raw(seed.capture.bytes);
      WriteFile(out / "repair_write" / (seed.name + "_mismatch"), b.Take());
    }
    // The allocation target: which allocation fails (2 bytes), then the read target's input.
    for (std::uint16_t nth : {0, 2, 5}) {
      QzvFileBuilder b;
      b.U16(nth);
      b.Raw(ReadInput(seed));
      WriteFile(out / "alloc_fail" / (seed.name + "_" + std::to_string(nth)), b.Take());
    }
    WriteFile(out / "header_write" / seed.name, HeaderInput(seed));
    // The reader targets: host byte (features; odd byte counts), then the file.
    for (std::uint8_t host : {std::uint8_t{0x00}, std::uint8_t{0x37}}) {
      Bytes open{host};
      open.insert(open.end(), seed.capture.bytes.begin(), seed.capture.bytes.end());
      WriteFile(out / "reader_open" / (seed.name + "_" + std::to_string(host)), open);
    }
    WriteFile(out / "reader_frames" / seed.name, FramesInput(0x01, 0x00, seed.capture.bytes));
    // The salvage target: an option byte (bit 0: keep partial pictures), then the file.
    for (std::uint8_t keep : {std::uint8_t{0}, std::uint8_t{1}}) {
      Bytes salvage{keep};
      salvage.insert(salvage.end(), seed.capture.bytes.begin(), seed.capture.bytes.end());
      WriteFile(out / "salvage" / (seed.name + "_" + std::to_string(keep)), salvage);
    }
  }
  for (const auto& [name, file] : FrameFiles()) {
    WriteFile(out / "reader_frames" / (name + "_rgb"), FramesInput(0x00, 0x00, file));
    WriteFile(out / "reader_frames" / (name + "_yuv"), FramesInput(0x07, 0x21, file));
    WriteFile(out / "reader_frames" / (name + "_yv16"), FramesInput(0x01, 0x4E, file));
  }
#ifdef QZV_FUZZ_JPEG_SEEDS
  for (const auto& [name, file] : JpegFiles()) WriteFile(out / "codec_decode" / name, file);
#endif
  return 0;
}
