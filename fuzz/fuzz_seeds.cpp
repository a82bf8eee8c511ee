// Writes the seed corpora of the fuzz targets: small captures of every layout the file builder
// knows, whole and damaged. Usage: fuzz_seeds OUTDIR (makes OUTDIR/<target>/ folders).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/QzvFileBuilder.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  for (const char* target : {"chunk_walk", "frametable_read", "rebuild", "header_write"}) std::filesystem::create_directories(out / target);
  for (const Seed& seed : Seeds()) {
    WriteFile(out / "chunk_walk" / seed.name, seed.capture.bytes);
    WriteFile(out / "rebuild" / seed.name, seed.capture.bytes);
    WriteFile(out / "frametable_read" / seed.name, ReadInput(seed));
    WriteFile(out / "header_write" / seed.name, HeaderInput(seed));
  }
  return 0;
}
