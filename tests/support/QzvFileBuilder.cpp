/*
 * Builds capture files in memory for tests, intact or deliberately damaged, and supplies the
 * temporary folders and file handles to use them from disk. QzvFileBuilder appends little-endian
 * chunks to one byte vector; BuildCapture uses it to turn a CaptureSpec into a Capture that holds
 * the bytes together with the offsets of the header, lists, frames and tables. Those offsets are
 * what the Capture methods later use to cut or patch the file. Generated content depends only on
 * sizes, indexes and seeds, so the same spec gives the same bytes on each run.
 */
#include "QzvFileBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

// GoogleTest looks PrintTo up by argument type, so a failed comparison prints the fields instead
// of raw bytes.
void PrintTo(const VFTE& e, std::ostream* os) { *os << "{" << e.ui64Pos << ", " << e.sztSize << "}"; }
void PrintTo(const AFTE& e, std::ostream* os) {
  *os << "{" << e.ui64Pos << ", " << e.sztSize << ", " << e.ui64StartSample << ", " << e.ulLengthSamples << "}";
}

namespace qzvtest {

namespace {

// Lowest byte first, whatever the machine's own order: 0x1234 in 2 bytes is appended as 34 12.
void PutLE(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites in place and never grows the file; the range is checked before the first byte is
// written, so a throw leaves the bytes unchanged.
void PatchLE(Bytes& out, std::size_t at, std::uint64_t v, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > out.size()) throw std::out_of_range("patch outside the file");
  for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A linear congruential generator: equal seeds give equal bytes, and a shorter pattern is a prefix
// of a longer one with the same seed.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// A generated picture: pattern bytes ending with the JPEG end marker, as a whole picture does (the
// rebuild keeps a last video frame only when its picture ends).
Bytes PicturePattern(std::size_t size, std::uint32_t seed) {
  // The marker replaces the last two pattern bytes, so the size stays as asked; a picture of 0 or
  // 1 bytes has no marker.
  Bytes out = Pattern(size, seed);
  if (size >= 2) {
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
  }
  return out;
}

}  // namespace

// ---- raw writer ---------------------------------------------------------------------------

QzvFileBuilder& QzvFileBuilder::U8(std::uint8_t v) {
  m_bytes.push_back(v);
  return *this;
}
QzvFileBuilder& QzvFileBuilder::U16(std::uint16_t v) {
  PutLE(m_bytes, v, 2);
  return *this;
}
QzvFileBuilder& QzvFileBuilder::U32(std::uint32_t v) {
  PutLE(m_bytes, v, 4);
  return *this;
}
QzvFileBuilder& QzvFileBuilder::U64(std::uint64_t v) {
  PutLE(m_bytes, v, 8);
  return *this;
}
QzvFileBuilder& QzvFileBuilder::Id(const char* id) { return Raw(id, std::strlen(id)); }
QzvFileBuilder& QzvFileBuilder::Raw(std::span<const std::uint8_t> bytes) {
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}
QzvFileBuilder& QzvFileBuilder::Raw(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  m_bytes.insert(m_bytes.end(), p, p + size);
  return *this;
}
QzvFileBuilder& QzvFileBuilder::Fill(std::size_t count, std::uint8_t value) {
  m_bytes.insert(m_bytes.end(), count, value);
  return *this;
}

// A list header takes 24 bytes: id, 64-bit size and type, 8 bytes each. The size given here stays
// in the file unless EndList is called with the returned position, which is how an unclosed list
// is made.
std::size_t QzvFileBuilder::BeginList(const char* id8, const char* type8, std::uint64_t size) {
  const std::size_t pos = m_bytes.size();
  Raw(id8, 8).U64(size).Raw(type8, 8);
  return pos;
}

// The size leaves out the whole 24-byte header, type included. A list begun at 100 in a file now
// 324 bytes long gets 324 - 100 - 24 = 200, written at 108. Call it before anything that follows
// the list is appended.
void QzvFileBuilder::EndList(std::size_t headerPos) { PatchU64(headerPos + 8, m_bytes.size() - headerPos - 24); }

std::size_t QzvFileBuilder::BeginLeaf(const char* id8, std::uint64_t size) {
  const std::size_t pos = m_bytes.size();
  Raw(id8, 8).U64(size);
  return pos;
}

// A leaf has no type field, so its header is 16 bytes rather than a list's 24.
void QzvFileBuilder::EndLeaf(std::size_t headerPos) { PatchU64(headerPos + 8, m_bytes.size() - headerPos - 16); }

std::size_t QzvFileBuilder::Leaf(const char* id8, std::span<const std::uint8_t> payload,
                                 std::optional<std::uint64_t> size) {
  // A given size changes only the declared number; the payload is still written whole, so the two
  // can disagree on purpose. No padding is added after an odd payload.
  const std::size_t pos = m_bytes.size();
  Raw(id8, 8).U64(size.value_or(payload.size())).Raw(payload);
  return pos;
}

std::size_t QzvFileBuilder::Leaf32(const char* id4, std::span<const std::uint8_t> payload,
                                   std::optional<std::uint32_t> size) {
  // The short form has an 8-byte header: a 4-byte id and a 32-bit size.
  const std::size_t pos = m_bytes.size();
  Raw(id4, 4).U32(size.value_or(static_cast<std::uint32_t>(payload.size()))).Raw(payload);
  return pos;
}

void QzvFileBuilder::PatchU32(std::size_t at, std::uint32_t v) { PatchLE(m_bytes, at, v, 4); }
void QzvFileBuilder::PatchU64(std::size_t at, std::uint64_t v) { PatchLE(m_bytes, at, v, 8); }

// ---- frames -------------------------------------------------------------------------------

FrameSpec FrameSpec::Video(std::size_t payloadSize) {
  FrameSpec f;
  f.kind = Kind::Video;
  f.payloadSize = payloadSize;
  return f;
}

FrameSpec FrameSpec::VideoFields(std::size_t sizeA, std::size_t sizeB) {
  FrameSpec f;
  f.kind = Kind::Video;
  // The different seed offsets keep two fields of equal size from having equal content.
  f.fieldA = PicturePattern(sizeA, static_cast<std::uint32_t>(sizeA) + 1);
  f.fieldB = PicturePattern(sizeB, static_cast<std::uint32_t>(sizeB) + 7);
  return f;
}

FrameSpec FrameSpec::Audio(std::uint64_t startSample, std::uint32_t lengthSamples) {
  FrameSpec f;
  f.kind = Kind::Audio;
  f.startSample = startSample;
  f.lengthSamples = lengthSamples;
  return f;
}

FrameSpec FrameSpec::RawChunk(std::string id8, std::size_t payloadSize, std::optional<std::uint64_t> size) {
  FrameSpec f;
  f.kind = Kind::Raw;
  f.rawId = std::move(id8);
  f.payloadSize = payloadSize;
  f.rawSize = size;
  return f;
}

// Each field has an 8-byte header, so the payload is 16 bytes longer than the two fields together.
Bytes FieldPayload(std::span<const std::uint8_t> fieldA, std::span<const std::uint8_t> fieldB) {
  QzvFileBuilder b;
  b.Id("FLDA").U32(static_cast<std::uint32_t>(fieldA.size())).Raw(fieldA);
  b.Id("FLDB").U32(static_cast<std::uint32_t>(fieldB.size())).Raw(fieldB);
  return b.Take();
}

// XORs whole 4-byte words with the mask, lowest mask byte first; applying it twice restores the
// payload. A remainder stays unmasked: of 10 bytes, the last 2 are left as they are.
void MaskPayload(Bytes& payload, std::uint32_t mask) {
  const auto words = static_cast<std::int32_t>(payload.size()) / 4;
  for (std::int32_t w = 0; w < words; ++w) {
    for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(w) * 4 + static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(mask >> (8 * i));
  }
}

// Writes one position more than there are frames, the extra one being the end of the last frame:
// frames at 100 (size 50) and 150 (size 60) give 100, 150, 210. No frames give an empty table.
Bytes PositionTableData(std::span<const VFTE> video) {
  QzvFileBuilder b;
  for (const VFTE& e : video) b.U64(e.ui64Pos);
  if (!video.empty()) b.U64(video.back().ui64Pos + video.back().sztSize);
  return b.Take();
}

// All video entries come first, then all audio entries, not in file order. The structures are
// copied as they lie in memory, so they must be exactly the 12 and 24 bytes declared before them.
Bytes EntryListData(std::span<const VFTE> video, std::span<const AFTE> audio) {
  QzvFileBuilder b;
  for (const VFTE& e : video) b.Id("VFTE").U32(12).Raw(&e, sizeof e);
  for (const AFTE& e : audio) b.Id("AFTE").U32(24).Raw(&e, sizeof e);
  return b.Take();
}

Bytes AsBytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(p, p + size);
}

Bytes Ascii(const char* text) { return AsBytes(text, std::strlen(text)); }

// ---- captures -----------------------------------------------------------------------------

namespace {

Bytes VideoPayload(const CaptureSpec& spec, const FrameSpec& f, std::size_t index) {
  Bytes payload;
  // Explicit fields win over an explicit picture, and both win over generated content. Two empty
  // fields count as not given.
  if (!f.fieldA.empty() || !f.fieldB.empty()) {
    payload = FieldPayload(f.fieldA, f.fieldB);
  } else if (!f.picture.empty()) {
    payload = f.picture;
  } else if (spec.fieldCoded) {
    // An odd size gives the extra byte to the second field: 7 splits into 3 and 4. The field
    // headers come on top of payloadSize.
    const std::size_t half = f.payloadSize / 2;
    payload = FieldPayload(PicturePattern(half, static_cast<std::uint32_t>(index) * 2 + 1),
                           PicturePattern(f.payloadSize - half, static_cast<std::uint32_t>(index) * 2 + 2));
  } else {
    payload = PicturePattern(f.payloadSize, static_cast<std::uint32_t>(index) + 100);
  }
  // Masking comes last, so it covers the field headers as well as the pictures.
  if (spec.mask) MaskPayload(payload, spec.mask);
  return payload;
}

Bytes AudioPayload(const CaptureSpec& spec, const FrameSpec& f) {
  QzvFileBuilder b;
  // These 16 bytes precede the samples. The header size is written as the spec gives it and does
  // not change the layout, so a test can declare a wrong one.
  b.U32(f.audioHeaderSize).U64(f.startSample).U32(f.lengthSamples);
  if (!f.samples.empty()) {
    b.Raw(f.samples);
  } else {
    // Generated samples fill exactly lengthSamples blocks; explicit ones are not checked against
    // that length.
    const std::size_t bytes = static_cast<std::size_t>(f.lengthSamples) * spec.audioFormat.nBlockAlign;
    b.Raw(Pattern(bytes, static_cast<std::uint32_t>(f.startSample)));
  }
  return b.Take();
}

}  // namespace

Capture BuildCapture(const CaptureSpec& spec) {
  // Lay the frames out first, so that the header can carry the counts and sizes.
  std::vector<Bytes> payloads;
  bool anyAudio = false;
  for (std::size_t i = 0; i < spec.frames.size(); ++i) {
    const FrameSpec& f = spec.frames[i];
    switch (f.kind) {
      case FrameSpec::Kind::Video: payloads.push_back(VideoPayload(spec, f, i)); break;
      case FrameSpec::Kind::Audio: payloads.push_back(AudioPayload(spec, f)); anyAudio = true; break;
      case FrameSpec::Kind::Raw: payloads.push_back(Pattern(f.payloadSize, static_cast<std::uint32_t>(i) + 900)); break;
    }
  }

  Capture cap;
  cap.header = spec.header;
  // When this is off, the header is written just as the spec holds it, which lets a test state
  // counts that do not match the frames.
  if (spec.fillHeaderCounts) {
    std::int64_t nv = 0, na = 0;
    std::uint32_t maxV = 0, maxA = 0;
    std::uint64_t firstSample = 0, endSample = 0;
    for (std::size_t i = 0; i < spec.frames.size(); ++i) {
      // Sizes include the 16-byte chunk header, as in the table entries below.
      const auto whole = static_cast<std::uint32_t>(payloads[i].size() + 16);
      if (spec.frames[i].kind == FrameSpec::Kind::Video) {
        ++nv;
        maxV = std::max(maxV, whole);
      } else if (spec.frames[i].kind == FrameSpec::Kind::Audio) {
        if (na == 0) firstSample = spec.frames[i].startSample;
        ++na;
        maxA = std::max(maxA, whole);
        endSample = spec.frames[i].startSample + spec.frames[i].lengthSamples;
      }
    }
    cap.header.i64NumVideoFrames = nv;
    cap.header.i64NumAudioFrames = na;
    cap.header.ulMaxVideoFrameSize = maxV;
    cap.header.ulMaxAudioFrameSize = maxA;
    if (anyAudio) {
      cap.header.ulFlags |= kFlagAvi;
      // The length runs from the first audio frame's start to the last one's end, gaps included:
      // frames starting at 1000, 1100 and 1200 with 100 samples each give 1300 - 1000 = 300.
      cap.header.i64AudioLengthSamples = static_cast<std::int64_t>(endSample - firstSample);
    }
    if (spec.fieldCoded) cap.header.ulFlags |= kFlagFirstField;
  }

  // The root list starts at offset 0, so every position the builder returns is also a file offset.
  QzvFileBuilder b;
  const std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  if (spec.writeH2) cap.headerPos = b.Leaf("QZJVH264", AsBytes(&cap.header, sizeof cap.header));
  if (spec.writeHD) {
    // This record carries only the first 72 bytes of the same header structure. headerPos refers
    // to it only when the longer record is not written.
    const std::size_t pos = b.Leaf("QZJVHD64", AsBytes(&cap.header, 72));
    if (!spec.writeH2) cap.headerPos = pos;
  }
  if (anyAudio && spec.writeAudioFormat) b.Leaf("QZWFMT64", AsBytes(&spec.audioFormat, sizeof spec.audioFormat));
  if (spec.writeExtraRecords) {
    b.Leaf("QZJVCO64", Bytes(24, 0));
    b.Leaf("QZJVPD64", Bytes(20, 0));
  }
  if (spec.mask) {
    Bytes pi(24, 0);
    // The mask is stored at payload bytes 16 to 19 in the byte order MaskPayload uses.
    for (int i = 0; i < 4; ++i) pi[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(spec.mask >> (8 * i));
    b.Leaf("QZRVPI64", pi);
  }

  cap.listPos = b.BeginList("QZLIST64", "QZJVFL64");
  for (std::size_t i = 0; i < spec.frames.size(); ++i) {
    const FrameSpec& f = spec.frames[i];
    const Bytes& payload = payloads[i];
    const auto whole = static_cast<std::uint32_t>(payload.size() + 16);
    switch (f.kind) {
      case FrameSpec::Kind::Video:
        // The position is taken before the chunk is appended, so it points at the chunk's header
        // and not at its payload.
        cap.video.push_back(VFTE{b.Size(), whole});
        b.Leaf("QZJVVF64", payload);
        break;
      case FrameSpec::Kind::Audio:
        cap.audio.push_back(AFTE{b.Size(), whole, f.startSample, f.lengthSamples});
        b.Leaf("QZJVAF64", payload);
        break;
      case FrameSpec::Kind::Raw: {
        Bytes id = Ascii(f.rawId.c_str());
        // Pads a short id with spaces and cuts a long one, so the chunk header keeps its 16 bytes.
        // Raw chunks are noted in rawPos but enter neither table.
        id.resize(8, ' ');
        cap.rawPos.push_back(b.Size());
        b.Raw(id).U64(f.rawSize.value_or(payload.size())).Raw(payload);
        break;
      }
    }
  }
  // Taken before the tables are written, because CutTables cuts here.
  cap.listEnd = b.Size();
  if (spec.closeFramesList) b.EndList(cap.listPos);

  if ((spec.tables == TableForms::PositionsOnly || spec.tables == TableForms::Both) && !cap.video.empty()) {
    cap.positionsPos = b.Leaf(spec.alternativePositionId ? "QZRVFT64" : "QZJVFT64", PositionTableData(cap.video));
  }
  // Unlike the position table, the entry list is written even when there are no frames.
  if (spec.tables == TableForms::EntryListOnly || spec.tables == TableForms::Both) {
    cap.entryListPos = b.BeginList("QZLIST32", "QZJVTL32");
    b.Raw(EntryListData(cap.video, cap.audio));
    b.EndList(cap.entryListPos);
  }
  // Closed last, so that the root's size covers the tables too.
  if (spec.closeRoot) b.EndList(root);
  cap.bytes = b.Take();
  return cap;
}

CaptureSpec InterleavedCapture(std::size_t nVideo, bool audio, std::size_t videoPayload, std::uint32_t samplesPerFrame) {
  CaptureSpec spec;
  for (std::size_t i = 0; i < nVideo; ++i) {
    // Payload sizes cycle through videoPayload, plus 1 and plus 2, so neighbouring frames differ
    // in size.
    spec.frames.push_back(FrameSpec::Video(videoPayload + (i % 3)));
    if (audio) spec.frames.push_back(FrameSpec::Audio(1000 + i * samplesPerFrame, samplesPerFrame));
  }
  return spec;
}

void Capture::SetFramesListSize(std::uint64_t size) { PatchLE(bytes, listPos + 8, size, 8); }
// The root header is at offset 0, which puts its size field at 8.
void Capture::SetRootSize(std::uint64_t size) { PatchLE(bytes, 8, size, 8); }
void Capture::CutAt(std::size_t size) {
  // Only ever shortens; a size beyond the end changes nothing.
  if (size < bytes.size()) bytes.resize(size);
}
void Capture::CutTables() {
  CutAt(listEnd);
  // The tables are gone, so their positions are reset; 0 is the root's place and cannot be a
  // table's. The size fields of the root and the frames list keep their old values.
  positionsPos = entryListPos = 0;
}
// The root's declared size is left alone, so the new bytes lie beyond it when the root was closed.
void Capture::Append(std::span<const std::uint8_t> more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
void Capture::AppendGarbage(std::size_t count, std::uint32_t seed) { Append(Pattern(count, seed)); }
void Capture::Patch(std::size_t at, std::span<const std::uint8_t> with) {
  if (at + with.size() > bytes.size()) throw std::out_of_range("patch outside the file");
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// ---- files --------------------------------------------------------------------------------

std::string MakeUniqueDir(const std::string& parent, const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // The 1 taken off leaves out the string's terminating null, giving indexes 0 to 35.
    for (int i = 0; i < 10; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    const std::filesystem::path dir = std::filesystem::path(parent) / name;
    std::error_code ec;
    // A name already in use gives false without an error, and the loop tries another; a real error
    // ends it at once.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
    if (ec) break;
  }
  throw std::runtime_error("cannot create a temporary folder in " + parent);
}

TempDir::TempDir() : m_path(MakeUniqueDir(std::filesystem::temp_directory_path().string(), "qzvtest-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form does not throw on a failed removal, which would end the program from a
  // destructor.
  std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const std::string path = m_path + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// A file that cannot be opened gives empty bytes, just as an empty file does.
Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-move would close the handle and lose it.
  if (this != &o) {
    Close();
    m_h = o.m_h;
    o.m_h = INVALID_HANDLE_VALUE;
  }
  return *this;
}

// Opens existing files only. While the handle is open, others may open the file for reading but
// not for writing.
FileHandle FileHandle::Open(const std::string& path, bool write) {
  const std::basic_string<WCHAR> name = WidePath(path);
  return FileHandle(CreateFileW(name.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0u), FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void FileHandle::Close() {
  if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  // Resetting the handle makes a second Close harmless.
  m_h = INVALID_HANDLE_VALUE;
}

// Turns UTF-8 into UTF-16, one code point per round. The bounds tests keep it from reading past
// the end, and a lead byte that is the last byte passes through as its own value.
std::basic_string<WCHAR> WidePath(const std::string& path) {
  std::basic_string<WCHAR> out;
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0 && i + 3 < path.size()) {
      cp = ((c & 0x07u) << 18) | ((path[i + 1] & 0x3Fu) << 12) | ((path[i + 2] & 0x3Fu) << 6) | (path[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < path.size()) {
      cp = ((c & 0x0Fu) << 12) | ((path[i + 1] & 0x3Fu) << 6) | (path[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < path.size()) {
      cp = ((c & 0x1Fu) << 6) | (path[i + 1] & 0x3Fu);
      n = 2;
    }
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair: 0x1F600 becomes 0xF600 here, then 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<WCHAR>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace qzvtest
