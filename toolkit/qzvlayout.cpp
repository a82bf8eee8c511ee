#include "qzvlayout.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "format/Container.h"
#include "jpeg_sampling.h"

namespace qzvlayout {

namespace {

namespace fmt = qzvformat;

constexpr std::uint64_t kMaxPos = 0x7FFFFFFFFFFFFFFFull;  // the largest file position
constexpr std::uint64_t kPastEnd = ~std::uint64_t{0};     // the end of a chunk that cannot end in a file
constexpr std::uint64_t kMaxEntryPayload = 0xFFFFFFFFull - 16;  // a frame's payload an entry cannot hold

std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

bool IsListId(const std::string& id) { return id.size() == fmt::kIdSize && fmt::IsListId(id.data()); }

// What the format core knows the chunk as (fmt::Chunk::None for any other ID).
fmt::Chunk KindOf(const Chunk& c) { return c.id.size() == fmt::kIdSize ? fmt::Identify(c.id.data()) : fmt::Chunk::None; }

// The chunk is that list, with the type the format gives it.
bool IsList(const Chunk& c, fmt::Chunk list) {
  return KindOf(c) == list && c.listType.size() == fmt::kIdSize && fmt::IdIs(c.listType.data(), fmt::Rule(list).listType);
}

// Reads whole ranges of one file; every read is checked against the file's size first.
class Input {
 public:
  bool Open(const std::string& path, std::string& error) {
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    m_size = std::filesystem::file_size(p, ec);
    if (ec) {
      error = "cannot read its size: " + ec.message();
      return false;
    }
    m_in.open(p, std::ios::binary);
    if (!m_in) {
      error = "cannot be opened for reading";
      return false;
    }
    return true;
  }
  std::uint64_t Size() const { return m_size; }
  // Exactly size bytes at pos, or false.
  bool ReadAt(std::uint64_t pos, void* to, std::size_t size) {
    if (pos > m_size || size > m_size - pos) return false;
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(pos));
    m_in.read(static_cast<char*>(to), static_cast<std::streamsize>(size));
    return m_in.gcount() == static_cast<std::streamsize>(size);
  }
  // The chunk header at pos: 16 bytes for a leaf, 24 for a list; false when the file holds fewer.
  bool ChunkAt(std::uint64_t pos, Chunk& c) {
    std::uint8_t h[fmt::kListHeader];
    const std::uint64_t left = pos < m_size ? m_size - pos : 0;
    if (left < fmt::kChunkHeader || !ReadAt(pos, h, left >= fmt::kListHeader ? fmt::kListHeader : fmt::kChunkHeader)) {
      return false;
    }
    c.id.assign(reinterpret_cast<const char*>(h), fmt::kIdSize);
    c.size = U64(h + fmt::kIdSize);
    c.pos = pos;
    c.listType.clear();
    if (IsListId(c.id)) {
      if (left < fmt::kListHeader) return false;
      c.listType.assign(reinterpret_cast<const char*>(h + fmt::kChunkHeader), fmt::kIdSize);
    }
    return true;
  }

 private:
  std::ifstream m_in;
  std::uint64_t m_size = 0;
};

// Where a chunk ends, or kPastEnd when that lies beyond any file position.
std::uint64_t EndOf(const Chunk& c) {
  const std::uint64_t header = c.HeaderSize();
  if (c.pos > kMaxPos - header || c.size > kMaxPos - c.pos - header) return kPastEnd;
  return c.pos + header + c.size;
}

// The "VFTE" and "AFTE" chunks of an entry list, walked within the list and the file.
void CountEntries(Input& in, const Chunk& list, Layout& out) {
  const std::uint64_t end = std::min(EndOf(list), in.Size());
  for (std::uint64_t pos = list.pos + fmt::kListHeader; pos < end && end - pos >= fmt::kEntryHeader;) {
    std::uint8_t h[fmt::kEntryHeader];
    if (!in.ReadAt(pos, h, sizeof h)) break;
    const fmt::Chunk kind = fmt::IdentifyEntry(h);
    if (kind == fmt::Chunk::VideoEntry) ++out.entryListVideo;
    if (kind == fmt::Chunk::AudioEntry) ++out.entryListAudio;
    pos += fmt::kEntryHeader + static_cast<std::uint64_t>(U32(h + fmt::kEntryIdSize));
  }
}

void ReadVideoHeader(Input& in, Layout& out) {
  // The last "QZJVH264", else the last "QZJVHD64": a later record replaces an earlier one for the
  // reader and the rebuild too.
  const Chunk* header = nullptr;
  for (const fmt::Chunk kind : {fmt::Chunk::VideoHeader, fmt::Chunk::VideoHeaderShort}) {
    for (const Chunk& c : out.records) {
      if (KindOf(c) == kind) header = &c;
    }
    if (header) break;
  }
  if (!header) return;
  std::uint8_t h[fmt::Rule(fmt::Chunk::VideoHeader).size] = {};
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(header->size, sizeof h));
  if (!in.ReadAt(header->pos + fmt::kChunkHeader, h, size)) return;
  namespace f = fmt::field;
  if (size >= f::kVersion + 4) out.version = U32(h + f::kVersion);
  if (size >= f::kVideoFrames + 8) out.headerVideoFrames = static_cast<std::int64_t>(U64(h + f::kVideoFrames));
  if (size >= f::kFlags + 4) out.fieldCoded = (U32(h + f::kFlags) & (fmt::kFlagFieldsFirst | fmt::kFlagFieldsSecond)) != 0;
  if (size >= f::kAudioFrames + 8) out.headerAudioFrames = static_cast<std::int64_t>(U64(h + f::kAudioFrames));
}

// The last "QZRVPI64" record holds the mask, as the reader and the rebuild take it: a record too
// short for the whole mask gives the bytes it holds, the rest zeros.
void ReadMask(Input& in, Layout& out) {
  constexpr std::size_t kEnd = fmt::field::kFrameDataMask + 4;
  for (const Chunk& c : out.records) {
    std::uint8_t r[kEnd] = {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kEnd));
    if (KindOf(c) == fmt::Chunk::PictureInfo && in.ReadAt(c.pos + fmt::kChunkHeader, r, n)) {
      out.mask = U32(r + fmt::field::kFrameDataMask);
    }
  }
}

bool IsTableChunk(const Chunk& c) {
  return c.id.size() == fmt::kIdSize &&
         fmt::IsTableChunk(c.id.data(), c.listType.size() == fmt::kIdSize ? c.listType.data() : nullptr);
}

// A 24-byte chunk header of zeros with only zeros behind it to the end of the file: where a
// file system kept a file's size but lost its last pages. The end of the data, not damage.
bool ZerosToTheEnd(Input& in, std::uint64_t pos) {
  std::uint8_t block[65536];
  for (std::uint64_t at = pos; at < in.Size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.Size() - at, sizeof block));
    if (!in.ReadAt(at, block, n)) return false;
    if (std::any_of(block, block + n, [](std::uint8_t b) { return b != 0; })) return false;
    at += n;
  }
  return true;
}

// Bytes [offset, offset + n) of a frame's payload with the data mask removed: the mask covers the
// payload's whole 32-bit words.
bool PayloadAt(Input& in, std::uint64_t chunkPos, std::uint64_t payloadSize, std::uint32_t mask, std::uint64_t offset,
               std::uint8_t* out, std::size_t n) {
  if (!in.ReadAt(chunkPos + 16 + offset, out, n)) return false;
  const std::uint64_t masked = payloadSize & ~std::uint64_t{3};
  for (std::size_t i = 0; mask && i < n && offset + i < masked; ++i) out[i] ^= static_cast<std::uint8_t>(mask >> (8 * ((offset + i) % 4)));
  return true;
}

enum class PictureEnd { Whole, Cut, Unread };

// Whether a frame's picture ends with the JPEG end marker (FF D9); for a field-coded frame
// ("FLDA", size, picture, "FLDB", size, picture) both pictures must.
PictureEnd CheckPictureEnd(Input& in, std::uint64_t chunkPos, std::uint64_t payload, const Layout& layout) {
  const std::uint32_t mask = layout.mask.value_or(0);
  auto endsAt = [&](std::uint64_t end) {
    std::uint8_t eoi[2];
    if (!PayloadAt(in, chunkPos, payload, mask, end - 2, eoi, 2)) return PictureEnd::Unread;
    return eoi[0] == 0xFF && eoi[1] == 0xD9 ? PictureEnd::Whole : PictureEnd::Cut;
  };
  if (!layout.fieldCoded) return payload < 2 ? PictureEnd::Cut : endsAt(payload);
  std::uint8_t tag[8];
  if (payload < 16) return PictureEnd::Cut;
  if (!PayloadAt(in, chunkPos, payload, mask, 0, tag, 8)) return PictureEnd::Unread;
  const std::uint64_t sizeA = U32(tag + 4);
  if (std::memcmp(tag, "FLDA", 4) != 0 || sizeA < 2 || sizeA > payload - 16) return PictureEnd::Cut;
  if (const PictureEnd a = endsAt(8 + sizeA); a != PictureEnd::Whole) return a;
  if (!PayloadAt(in, chunkPos, payload, mask, 8 + sizeA, tag, 8)) return PictureEnd::Unread;
  const std::uint64_t sizeB = U32(tag + 4);
  if (std::memcmp(tag, "FLDB", 4) != 0 || sizeB < 2 || sizeB > payload - 16 - sizeA) return PictureEnd::Cut;
  return endsAt(16 + sizeA + sizeB);
}

}  // namespace

bool ReadLayout(const std::string& path, Layout& out, std::string& error) {
  out = Layout{};
  Input in;
  if (!in.Open(path, error)) return false;
  out.fileSize = in.Size();
  Chunk root;
  if (!in.ChunkAt(0, root) || !IsList(root, fmt::Chunk::Root)) {
    error = "not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)";
    return false;
  }
  out.rootSize = root.size;
  // The root's children up to the end of the file, whatever the root's recorded size: an
  // interrupted capture never wrote it. A frames list that was never closed runs to the end.
  for (std::uint64_t pos = fmt::kListHeader; pos < out.fileSize;) {
    Chunk c;
    if (!in.ChunkAt(pos, c)) break;
    const std::uint64_t end = EndOf(c);
    if (!out.framesList && IsList(c, fmt::Chunk::List64)) {
      out.framesList = c;
      if (c.size == 0) break;
    } else {
      (out.framesList ? out.behind : out.records).push_back(c);
      if (KindOf(c) == fmt::Form(fmt::TableForm::PositionTable).chunk) out.positionTable = true;
      if (IsList(c, fmt::Form(fmt::TableForm::EntryList).chunk)) {
        out.entryList = true;
        CountEntries(in, c, out);
      }
    }
    if (end == kPastEnd || end > out.fileSize) break;
    pos = end;
  }
  ReadVideoHeader(in, out);
  ReadMask(in, out);
  return true;
}

bool WalkFrames(const std::string& path, const Layout& layout, FrameWalk& out, std::string& error) {
  out = FrameWalk{};
  if (!layout.framesList) {
    error = "it has no frames list";
    return false;
  }
  Input in;
  if (!in.Open(path, error)) return false;
  struct Entry {
    std::uint64_t pos = 0, end = 0, samples = 0;
  };
  std::vector<Entry> video;  // every whole video frame: the last ones may not hold a whole picture
  Entry audio[2];            // [0]: the last whole audio frame, [1]: the one before
  auto dropAudio = [&] {
    out.audioSamples -= audio[0].samples;
    out.audioBytes -= audio[0].end - audio[0].pos - fmt::kChunkHeader;
    audio[0] = audio[1];
    audio[1] = Entry{};
    --out.audio;
  };
  fmt::Chunk previous = fmt::Chunk::None;
  for (std::uint64_t pos = layout.framesList->pos + fmt::kListHeader;;) {
    Chunk c;
    // A step needs 24 readable bytes: fewer end the walk cleanly.
    if (pos > in.Size() || in.Size() - pos < fmt::kListHeader || !in.ChunkAt(pos, c)) break;
    const std::uint64_t end = EndOf(c);
    const fmt::Chunk kind = KindOf(c);
    // A frame table entry holds a frame's whole size in 32 bits below the invalid marker: the
    // rebuild stops at a frame chunk claiming more, and so does the walk.
    if ((kind == fmt::Chunk::VideoFrame || kind == fmt::Chunk::AudioFrame) && c.size >= kMaxEntryPayload) break;
    if (kind == fmt::Chunk::VideoFrame) {
      video.push_back(Entry{pos, end, 0});
    } else if (kind == fmt::Chunk::AudioFrame) {
      constexpr std::size_t kAudioHeader = fmt::Rule(fmt::Chunk::AudioFrame).least;
      std::uint8_t h[kAudioHeader] = {};
      const std::size_t headerSize = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kAudioHeader));
      if (!in.ReadAt(pos + fmt::kChunkHeader, h, headerSize)) break;  // the file ends in the audio frame's header
      audio[1] = audio[0];
      audio[0] = Entry{pos, end, headerSize >= kAudioHeader ? U32(h + 12) : 0};
      ++out.audio;
      out.audioSamples += audio[0].samples;
      out.audioBytes += end - pos - fmt::kChunkHeader;
    } else if (!IsTableChunk(c)) {
      if (ZerosToTheEnd(in, pos)) break;
      // A chunk of no known kind: the frame before it is taken to be overwritten.
      if (previous == fmt::Chunk::VideoFrame) video.pop_back();
      if (previous == fmt::Chunk::AudioFrame) dropAudio();
      break;
    }
    if (end == kPastEnd || end > in.Size()) {  // the file ends inside this chunk
      if (kind == fmt::Chunk::VideoFrame) video.pop_back();
      if (kind == fmt::Chunk::AudioFrame) dropAudio();
      break;
    }
    previous = kind;
    pos = end;
  }
  // At the end of the data, the last video frames count only when their pictures end (also in
  // front of an overwritten one: the repair cuts behind them, and a rebuild of that file holds
  // them to the rule).
  while (!video.empty() &&
         CheckPictureEnd(in, video.back().pos, video.back().end - video.back().pos - 16, layout) == PictureEnd::Cut) {
    video.pop_back();
  }
  out.video = video.size();
  for (const Entry& v : video) out.videoBytes += v.end - v.pos - fmt::kChunkHeader;
  if (!video.empty()) {
    out.firstVideoPos = video.front().pos;
    out.firstVideoSize = video.front().end - video.front().pos - 16;
  }
  const Entry lastVideo = video.empty() ? Entry{} : video.back();
  const Entry& last = audio[0].end > lastVideo.end ? audio[0] : lastVideo;
  out.lastEnd = last.end;
  out.lastStart = last.pos;
  return true;
}

namespace {

// The position (and whole chunk size, 0 when the table does not say) of video frame index in the
// stored tables; false when neither holds it.
bool StoredVideoEntry(Input& in, const Layout& layout, std::uint64_t index, std::uint64_t& pos, std::uint64_t& size) {
  for (const Chunk& c : layout.behind) {
    if (!IsList(c, fmt::Form(fmt::TableForm::EntryList).chunk)) continue;
    const std::uint64_t end = std::min(EndOf(c), in.Size());
    constexpr std::uint64_t kEntry = fmt::Rule(fmt::Chunk::VideoEntry).size;
    std::uint64_t n = 0;
    for (std::uint64_t at = c.pos + fmt::kListHeader; at < end && end - at >= fmt::kEntryHeader;) {
      std::uint8_t h[fmt::kEntryHeader + kEntry];
      if (!in.ReadAt(at, h, fmt::kEntryHeader)) break;
      const std::uint64_t step = fmt::kEntryHeader + static_cast<std::uint64_t>(U32(h + 4));
      if (fmt::IdentifyEntry(h) == fmt::Chunk::VideoEntry) {
        if (n == index) {
          if (U32(h + 4) < kEntry || end - at < sizeof h || !in.ReadAt(at + fmt::kEntryHeader, h + fmt::kEntryHeader, kEntry)) {
            return false;
          }
          pos = U64(h + 8);
          size = U32(h + 16);
          return true;
        }
        ++n;
      }
      at += step;
    }
    return false;
  }
  for (const Chunk& c : layout.behind) {
    std::uint8_t p[8];
    if (KindOf(c) != fmt::Form(fmt::TableForm::PositionTable).chunk || index >= c.size / 8 ||
        !in.ReadAt(c.pos + fmt::kChunkHeader + 8 * index, p, 8)) {
      continue;
    }
    pos = U64(p);
    size = 0;
    return true;
  }
  return false;
}

std::string Printable(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += p[i] >= 32 && p[i] < 127 ? static_cast<char>(p[i]) : '.';
  return s;
}

}  // namespace

namespace {

// What the video chunk at pos (whole size from the table, 0: unknown) shows: broken and why, or
// a chunk that looks whole.
void DiagnoseVideoChunk(Input& in, const Layout& layout, std::uint64_t size, FrameDiagnosis& d) {
  d.known = true;
  d.broken = true;
  std::uint8_t h[16];
  if (d.pos > in.Size() || in.Size() - d.pos < 16 || !in.ReadAt(d.pos, h, 16)) {
    d.what = "the frame table points past the end of the file";
    return;
  }
  if (!fmt::IdIs(h, fmt::id::kVideoFrame)) {
    d.what = "its chunk header is overwritten (\"" + Printable(h, 8) + "\" where \"" + fmt::id::kVideoFrame + "\" belongs)";
    return;
  }
  const std::uint64_t payload = U64(h + 8);
  if (size != 0 && payload + 16 != size) {
    d.what = "its chunk size (" + std::to_string(payload) + " bytes) is not the frame table's (" +
             std::to_string(size >= 16 ? size - 16 : 0) + ")";
    return;
  }
  if (payload > in.Size() - d.pos - 16) {
    d.what = "its chunk runs past the end of the file";
    return;
  }
  // The first and last bytes of the payload with the data mask removed (whole 32-bit words of the
  // chunk size taken as a signed value).
  std::uint8_t first[4] = {}, last[2] = {};
  const auto signedSize = static_cast<std::int32_t>(static_cast<std::uint32_t>(payload));
  const std::uint64_t masked = signedSize > 0 ? static_cast<std::uint64_t>(signedSize / 4) * 4 : 0;
  auto unmask = [&](std::uint8_t* b, std::size_t n, std::uint64_t offset) {
    if (!layout.mask || !*layout.mask) return;
    for (std::size_t i = 0; i < n && offset + i < masked; ++i) {
      b[i] ^= static_cast<std::uint8_t>(*layout.mask >> (8 * ((offset + i) % 4)));
    }
  };
  if (payload < 4 || !in.ReadAt(d.pos + 16, first, 4) || !in.ReadAt(d.pos + 16 + payload - 2, last, 2)) {
    d.what = "its chunk holds no picture";
    return;
  }
  unmask(first, 4, 0);
  unmask(last, 2, payload - 2);
  const bool fields = std::memcmp(first, "FLDA", 4) == 0;
  if (!fields && !(first[0] == 0xFF && first[1] == 0xD8)) {
    d.what = "its data is no JPEG picture (no start marker)";
    return;
  }
  if (!(last[0] == 0xFF && last[1] == 0xD9)) {
    d.what = "its JPEG picture is cut short (no end marker)";
    return;
  }
  d.broken = false;
  d.what = "its picture does not decode";
}

// What the audio chunk of entry e shows, by the rules the reader reads an audio frame with.
void DiagnoseAudioChunk(Input& in, const StoredEntry& e, FrameDiagnosis& d) {
  d.known = true;
  d.broken = true;
  d.pos = e.pos;
  constexpr std::uint64_t kAudioHeader = fmt::Rule(fmt::Chunk::AudioFrame).least;
  if (e.size <= fmt::kChunkHeader || e.size == 0xFFFFFFFFull || e.pos == 0 || e.pos > kMaxPos) {
    d.what = "its frame table entry is not valid (position " + std::to_string(e.pos) + ", size " + std::to_string(e.size) + ")";
    return;
  }
  std::uint8_t h[fmt::kChunkHeader + kAudioHeader];
  if (e.pos > in.Size() || in.Size() - e.pos < fmt::kChunkHeader || !in.ReadAt(e.pos, h, fmt::kChunkHeader)) {
    d.what = "the frame table points past the end of the file";
    return;
  }
  if (!fmt::IdIs(h, fmt::id::kAudioFrame)) {
    d.what = "its chunk header is overwritten (\"" + Printable(h, 8) + "\" where \"" + fmt::id::kAudioFrame + "\" belongs)";
    return;
  }
  const std::uint64_t payload = U64(h + 8);
  if (payload > e.size - fmt::kChunkHeader) {
    d.what = "its chunk size (" + std::to_string(payload) + " bytes) is larger than the frame table's (" +
             std::to_string(e.size - fmt::kChunkHeader) + ")";
    return;
  }
  if (in.Size() - e.pos < e.size) {
    d.what = "its chunk runs past the end of the file";
    return;
  }
  if (payload < kAudioHeader || !in.ReadAt(e.pos + fmt::kChunkHeader, h + fmt::kChunkHeader, kAudioHeader) ||
      U32(h + fmt::kChunkHeader) != kAudioHeader) {
    d.what = "its audio frame header is damaged";
    return;
  }
  d.broken = false;
  d.what = "its samples cannot be read";
}

// The entry list's entries, else the position table's video positions.
void ReadTable(Input& in, const Layout& layout, StoredTable& t) {
  t = StoredTable{};
  for (const Chunk& c : layout.behind) {
    if (!IsList(c, fmt::Form(fmt::TableForm::EntryList).chunk)) continue;
    t.entryList = true;
    const std::uint64_t end = std::min(EndOf(c), in.Size());
    constexpr std::uint64_t kVideo = fmt::Rule(fmt::Chunk::VideoEntry).size, kAudio = fmt::Rule(fmt::Chunk::AudioEntry).size;
    for (std::uint64_t at = c.pos + fmt::kListHeader; at < end && end - at >= fmt::kEntryHeader;) {
      std::uint8_t h[fmt::kEntryHeader + kAudio];
      if (!in.ReadAt(at, h, fmt::kEntryHeader)) break;
      const std::uint64_t length = U32(h + fmt::kEntryIdSize);
      const fmt::Chunk kind = fmt::IdentifyEntry(h);
      const std::uint64_t need = kind == fmt::Chunk::VideoEntry ? kVideo : kAudio;
      if ((kind == fmt::Chunk::VideoEntry || kind == fmt::Chunk::AudioEntry) &&
          (length < need || end - at - fmt::kEntryHeader < need || !in.ReadAt(at + fmt::kEntryHeader, h + fmt::kEntryHeader, need))) {
        break;
      }
      if (kind == fmt::Chunk::VideoEntry) {
        const StoredEntry e{U64(h + 8), U32(h + 16), 0, 0};
        if (!t.video.empty() && (e.size == 0 || (e.pos == t.video.back().pos && e.size == t.video.back().size))) ++t.dropped;
        t.video.push_back(e);
      } else if (kind == fmt::Chunk::AudioEntry) {
        t.audio.push_back(StoredEntry{U64(h + 8), U32(h + 16), U64(h + 20), U32(h + 28)});
      }
      at += fmt::kEntryHeader + length;
    }
    return;
  }
  for (const Chunk& c : layout.behind) {
    if (KindOf(c) != fmt::Form(fmt::TableForm::PositionTable).chunk) continue;
    const std::uint64_t n = std::min(c.size, in.Size() - std::min(in.Size(), c.pos + fmt::kChunkHeader)) / 8;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n * 8));
    if (n < 2 || !in.ReadAt(c.pos + fmt::kChunkHeader, bytes.data(), bytes.size())) return;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      const std::uint64_t pos = U64(&bytes[i * 8]), next = U64(&bytes[(i + 1) * 8]);
      t.video.push_back(StoredEntry{pos, next > pos ? next - pos : 0, 0, 0});
    }
    return;
  }
}

}  // namespace

FrameDiagnosis DiagnoseVideoFrame(const std::string& path, std::uint64_t index) {
  FrameDiagnosis d;
  Layout layout;
  std::string error;
  Input in;
  if (!ReadLayout(path, layout, error) || !in.Open(path, error)) return d;
  std::uint64_t size = 0;
  if (!StoredVideoEntry(in, layout, index, d.pos, size)) return d;
  DiagnoseVideoChunk(in, layout, size, d);
  return d;
}

struct FrameInspector::Impl {
  Input in;
  Layout layout;
  StoredTable table;
};

FrameInspector::FrameInspector() : m_impl(std::make_unique<Impl>()) {}
FrameInspector::~FrameInspector() = default;

bool FrameInspector::Open(const std::string& path, std::string& error) {
  if (!ReadLayout(path, m_impl->layout, error) || !m_impl->in.Open(path, error)) return false;
  ReadTable(m_impl->in, m_impl->layout, m_impl->table);
  return true;
}

const StoredTable& FrameInspector::Table() const { return m_impl->table; }

FrameDiagnosis FrameInspector::Video(std::uint64_t index) {
  FrameDiagnosis d;
  if (index >= m_impl->table.video.size()) return d;
  const StoredEntry& e = m_impl->table.video[static_cast<std::size_t>(index)];
  d.pos = e.pos;
  // A position table's distances are no chunk sizes to hold the chunk to.
  DiagnoseVideoChunk(m_impl->in, m_impl->layout, m_impl->table.entryList ? e.size : 0, d);
  return d;
}

FrameDiagnosis FrameInspector::Audio(std::uint64_t index) {
  FrameDiagnosis d;
  if (index >= m_impl->table.audio.size()) return d;
  DiagnoseAudioChunk(m_impl->in, m_impl->table.audio[static_cast<std::size_t>(index)], d);
  return d;
}

std::string JpegChroma(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  if (size >= 8 && std::memcmp(data, "FLDA", 4) == 0) at = 8;  // a field payload: field A first
  if (size < at + 4 || data[at] != 0xFF || data[at + 1] != 0xD8) return {};
  at += 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return {};
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no segment
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return {};  // the end, or the scan before a frame header
    const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
    if (length < 2 || length > size - at - 2) return {};
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      qzvjpeg::Sampling sampling;
      if (!qzvjpeg::SamplingFromSof(data + at + 4, length - 2, sampling)) return {};
      return qzvjpeg::ChromaText(sampling);
    }
    at += 2 + length;
  }
  return {};
}

std::string FirstPictureChroma(const std::string& path, const Layout& layout, const FrameWalk& walk) {
  if (!walk.firstVideoPos || !walk.firstVideoSize) return {};
  Input in;
  std::string error;
  if (!in.Open(path, error)) return {};
  // The frame header lies near the picture's start; the mask covers whole 32-bit words from the
  // payload's start, so a shorter read keeps whole words only.
  std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(*walk.firstVideoSize, 65536));
  if (size < *walk.firstVideoSize) size &= ~std::size_t{3};
  std::vector<std::uint8_t> data(size);
  if (!in.ReadAt(*walk.firstVideoPos + 16, data.data(), size)) return {};
  if (layout.mask && *layout.mask) {
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
      for (int i = 0; i < 4; ++i) data[at + i] ^= static_cast<std::uint8_t>(*layout.mask >> (8 * i));
    }
  }
  return JpegChroma(data.data(), data.size());
}

}  // namespace qzvlayout
