// Writes the seed corpora of the fuzz targets: small captures of every layout the file builder
// knows, whole and damaged. Usage: fuzz_seeds OUTDIR (makes OUTDIR/<target>/ folders).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/QzvFileBuilder.h"
#include "undo.h"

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
  {
    // Eight field-coded frames that all decode, masked: a forward walk long enough for the workers
    // to decode field pairs ahead.
    CaptureSpec s;
    s.header.lWidth = 16;
    s.header.lHeight = 8;
    s.fieldCoded = true;
    s.mask = 0x0F1E2D3C;
    for (std::uint8_t i = 0; i < 8; ++i) {
      FrameSpec f = FrameSpec::Video(0);
      f.fieldA = picture(0, static_cast<std::uint8_t>(30 + i));
      f.fieldB = picture(0, static_cast<std::uint8_t>(70 + i));
      s.frames.push_back(f);
    }
    files.emplace_back("fields_long", BuildCapture(s).bytes);
  }
  return files;
}

// A picture as salvage judges one: SOI, an APP0 segment, pattern bytes, EOI.
Bytes MiniJpeg(std::size_t n, std::uint8_t seed) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, seed, 0x00};
  for (std::size_t i = b.size(); i + 2 < n; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 7));
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// Captures whose frames salvage keeps: whole pictures, fields among them, masked, torn at the end
// and with a damaged chunk between frames.
std::vector<std::pair<std::string, Bytes>> PictureFiles() {
  std::vector<std::pair<std::string, Bytes>> files;
  auto progressive = [](bool audio) {
    CaptureSpec s = InterleavedCapture(0, audio);
    for (std::uint8_t i = 0; i < 3; ++i) {
      FrameSpec f = FrameSpec::Video(0);
      f.picture = MiniJpeg(30 + 9 * i, i);
      s.frames.push_back(f);
      if (audio) s.frames.push_back(FrameSpec::Audio(i * 6, 6));
    }
    return s;
  };
  auto fields = [](std::uint32_t mask) {
    CaptureSpec s = InterleavedCapture(0, true);
    s.fieldCoded = true;
    s.mask = mask;
    for (std::uint8_t i = 0; i < 3; ++i) {
      FrameSpec f = FrameSpec::Video(0);
      f.fieldA = MiniJpeg(20 + 5 * i, static_cast<std::uint8_t>(10 + i));
      f.fieldB = MiniJpeg(22 + 3 * i, static_cast<std::uint8_t>(20 + i));
      s.frames.push_back(f);
      s.frames.push_back(FrameSpec::Audio(i * 4, 4));
    }
    return s;
  };
  files.emplace_back("pictures_audio", BuildCapture(progressive(true)).bytes);
  files.emplace_back("pictures_video_only", BuildCapture(progressive(false)).bytes);
  {
    CaptureSpec s = progressive(true);
    s.mask = 0x3C5A96E1;
    files.emplace_back("pictures_masked", BuildCapture(s).bytes);
  }
  files.emplace_back("fields", BuildCapture(fields(0)).bytes);
  files.emplace_back("fields_masked_pictures", BuildCapture(fields(0x0F1E2D3C)).bytes);
  {
    Capture c = BuildCapture(fields(0));
    c.CutTables();
    c.CutAt(c.listEnd - 7);
    files.emplace_back("fields_torn", c.bytes);
  }
  {
    Capture c = BuildCapture(progressive(true));
    c.CutTables();
    c.CutAt(c.listEnd - 5);
    files.emplace_back("pictures_torn", c.bytes);
  }
  {
    CaptureSpec s = progressive(false);
    s.frames.insert(s.frames.begin() + 1, FrameSpec::RawChunk("QZJVVF6X", 12));
    s.tables = TableForms::None;
    files.emplace_back("pictures_damaged_chunk", BuildCapture(s).bytes);
  }
  return files;
}

// Undo records of captures as a repair leaves them, with the capture behind (the undo target's
// raw input: flag byte, record size, record, file).
std::vector<std::pair<std::string, Bytes>> UndoInputs(const std::vector<std::pair<std::string, Bytes>>& files) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  TempDir dir;
  for (const auto& [name, file] : files) {
    const std::string path = dir.Write("file.qzv", file);
    const std::string undo = dir.Path() + "/file.qzv-undo";
    std::string error;
    const auto ranges = qzvundo::RepairRanges(file.size(), 48, file.size() > 40 ? file.size() - 40 : 0);
    if (!qzvundo::SaveRecord(path, ranges, undo, true, error)) continue;
    Bytes repaired = file;
    repaired.resize(repaired.size() > 20 ? repaired.size() - 20 : 0);
    for (std::size_t i = 0; i < 8 && i < repaired.size(); ++i) repaired[repaired.size() - 1 - i] ^= 0x55;
    dir.Write("file.qzv", repaired);
    for (bool seal : {false, true}) {
      if (seal && !qzvundo::SealRecord(path, undo, error)) continue;
      const Bytes record = ReadWholeFile(undo);
      if (record.size() > 0xFFFF) continue;
      QzvFileBuilder b;
      b.U8(0);
      b.U16(static_cast<std::uint16_t>(record.size()));
      b.Raw(record);
      b.Raw(repaired);
      inputs.emplace_back(name + (seal ? "_sealed" : "_unsealed"), b.Take());
    }
  }
  return inputs;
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
  for (const char* target : {"chunk_walk", "frametable_read", "rebuild", "header_write", "reader_open", "reader_frames",
                             "codec_decode", "salvage", "alloc_fail", "repair_write", "undo", "layout", "decode_ahead",
                             "y4m"}) {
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
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Seed& seed : Seeds()) files.emplace_back(seed.name, seed.capture.bytes);
  for (const auto& [name, file] : PictureFiles()) {
    files.emplace_back(name, file);
    for (std::uint8_t keep : {std::uint8_t{0}, std::uint8_t{1}}) {
      Bytes salvage{keep};
      salvage.insert(salvage.end(), file.begin(), file.end());
      WriteFile(out / "salvage" / (name + "_" + std::to_string(keep)), salvage);
    }
  }
  for (const auto& [name, file] : files) {
    WriteFile(out / "layout" / name, file);
    // The undo target's built records: flags (bit 0 set; bit 1 sealed), front end and tail start
    // (2 bytes each), size change, two patches, then the original.
    for (std::uint8_t flags : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{7}}) {
      QzvFileBuilder b;
      b.U8(flags);
      b.U16(48);
      b.U16(static_cast<std::uint16_t>(file.size() > 64 ? file.size() - 64 : 0));
      b.U8(0xF0);
      b.U8(2);
      b.U16(3);
      b.U8(0x11);
      b.U16(70);
      b.U8(0x22);
      b.U16(5);
      b.U8(1);
      b.Raw(file);
      WriteFile(out / "undo" / (name + "_built_" + std::to_string(flags)), b.Take());
    }
  }
  for (const auto& [name, input] : UndoInputs(files)) WriteFile(out / "undo" / name, input);
  for (const auto& [name, file] : FrameFiles()) {
    WriteFile(out / "reader_frames" / (name + "_rgb"), FramesInput(0x00, 0x00, file));
    WriteFile(out / "reader_frames" / (name + "_yuv"), FramesInput(0x07, 0x21, file));
    WriteFile(out / "reader_frames" / (name + "_yv16"), FramesInput(0x01, 0x4E, file));
    // The decode ahead target: host byte, choice byte, jump byte, then the file.
    for (std::uint8_t choice : {std::uint8_t{0x00}, std::uint8_t{0x61}, std::uint8_t{0xA6}}) {
      Bytes ahead{0x07, choice, 0x02};
      ahead.insert(ahead.end(), file.begin(), file.end());
      WriteFile(out / "decode_ahead" / (name + "_" + std::to_string(choice)), ahead);
    }
  }
  // Y4M streams of two small frames in each chroma layout, and a header promising more than the
  // file holds.
  for (const auto& [name, header, frameBytes] :
       std::vector<std::tuple<std::string, std::string, std::size_t>>{
           {"420", "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg", 12}, {"422", "YUV4MPEG2 W3 H2 F30000:1001 C422", 14},
           {"444", "YUV4MPEG2 W2 H2 F50:1 A16:15 C444", 12}, {"mono", "YUV4MPEG2 W5 H3 F24:1 Cmono", 15},
           {"huge", "YUV4MPEG2 W16384 H16384 F25:1 C444", 40}}) {
    std::string text = header + "\n";
    for (int f = 0; f < 2; ++f) {
      text += "FRAME\n";
      for (std::size_t i = 0; i < frameBytes; ++i) text += static_cast<char>(16 + 11 * i + f);
    }
    WriteFile(out / "y4m" / name, Bytes(text.begin(), text.end()));
  }
#ifdef QZV_FUZZ_JPEG_SEEDS
  for (const auto& [name, file] : JpegFiles()) WriteFile(out / "codec_decode" / name, file);
#endif
  return 0;
}
