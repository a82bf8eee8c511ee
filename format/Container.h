// The QZV container, written once: every chunk the format knows as one row of one table, the
// rules of the chunk walk, and the frame table's on-disk forms as entries of one list. Standard
// library only, so that the plug-in's shared code (QZVShared/) and the qzv tool's readers and
// writer (tools/) take the same facts from here.
//
// The layout:
//   "QZRIFF64" u64 size "QZJVID64"              the root, one per file, at offset 0
//     header records (16-byte headers)           video header, audio format, further records
//     "QZLIST64" u64 size "QZJVFL64"             the frames list
//       "QZJVVF64" / "QZJVAF64" u64 size ...     one chunk per video or audio frame
//     "QZJVFT64" u64 size                        position table: u64 per video frame, u64 end
//     "QZLIST32" u64 size "QZJVTL32"             entry list: 32-bit children
//       "VFTE" u32 12 (u64 pos, u32 size)        one per video frame, then
//       "AFTE" u32 24 (u64 pos, u32 size, u64 first sample, u32 samples)   one per audio frame
//
// Walk rules: all numbers are little-endian. A 64-bit chunk has a 16-byte header (8-character ID,
// u64 size of the bytes after the header); a list (its ID is one of the three list IDs) has an
// 8-character type behind that, not counted in the size (24-byte header). Children of a
// "QZLIST32" list have 8-byte headers (4-character ID, u32 size). Siblings follow each other
// without padding; a chunk ends at position + header + size, and a walk never moves backward (a
// size that would wrap the end of the file is a chunk that runs past it). An interrupted capture
// leaves the root's and the frames list's sizes 0: its frames run to the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qzvformat {

// ---- Header sizes -------------------------------------------------------------------------------
inline constexpr std::uint64_t kChunkHeader = 16;  // 8-character ID, u64 size
inline constexpr std::uint64_t kListHeader = 24;   // the same, then an 8-character list type
inline constexpr std::uint64_t kEntryHeader = 8;   // a "QZLIST32" child: 4-character ID, u32 size
inline constexpr std::size_t kIdSize = 8;
inline constexpr std::size_t kEntryIdSize = 4;

// ---- The IDs, as they stand in the file (compared over their full 8 or 4 bytes) -----------------
namespace id {
inline constexpr char kRoot[] = "QZRIFF64";
inline constexpr char kList64[] = "QZLIST64";
inline constexpr char kList32[] = "QZLIST32";
inline constexpr char kFormType[] = "QZJVID64";       // the root's list type
inline constexpr char kFramesType[] = "QZJVFL64";     // the frames list's type
inline constexpr char kEntryListType[] = "QZJVTL32";  // the entry list's type
inline constexpr char kVideoHeaderShort[] = "QZJVHD64";
inline constexpr char kVideoHeader[] = "QZJVH264";
inline constexpr char kAudioFormat[] = "QZWFMT64";
inline constexpr char kCompression[] = "QZJVCO64";
inline constexpr char kPD[] = "QZJVPD64";
inline constexpr char kPictureInfo[] = "QZRVPI64";
inline constexpr char kVideoFrame[] = "QZJVVF64";
inline constexpr char kAudioFrame[] = "QZJVAF64";
inline constexpr char kPositionTable[] = "QZJVFT64";
inline constexpr char kPositionTableAlt[] = "QZRVFT64";
inline constexpr char kVideoEntry[] = "VFTE";
inline constexpr char kAudioEntry[] = "AFTE";
}  // namespace id

// ---- The chunk table ----------------------------------------------------------------------------

// Every chunk the format knows; None for an ID it does not.
enum class Chunk : std::uint8_t {
  None,
  Root,
  List64,
  List32,
  VideoHeaderShort,
  VideoHeader,
  AudioFormat,
  Compression,
  PD,
  PictureInfo,
  VideoFrame,
  AudioFrame,
  PositionTable,
  PositionTableAlt,
  VideoEntry,
  AudioEntry,
};

// What a chunk is for.
enum class Role : std::uint8_t { None, List, Record, Frame, Table, Entry };

// Where a chunk stands: which list may hold it.
enum class Holder : std::uint8_t { None, File, Root, FramesList, EntryList };

inline constexpr std::uint64_t kAnySize = ~std::uint64_t{0};

struct ChunkRule {
  Chunk chunk;
  std::string_view id;        // 8 characters; 4 for the children of an entry list
  std::string_view what;
  Role role;
  Holder holder;
  std::uint64_t size;         // the payload size the writer gives it, or kAnySize
  std::uint64_t least;        // the fewest payload bytes a reader takes from it
  std::string_view listType;  // for a list: the type it carries in a QZV file
};

// One row per chunk, in the order of the enumeration.
inline constexpr ChunkRule kChunks[] = {
    {Chunk::None, "", "unknown chunk", Role::None, Holder::None, kAnySize, 0, ""},
    {Chunk::Root, id::kRoot, "root", Role::List, Holder::File, kAnySize, 0, id::kFormType},
    {Chunk::List64, id::kList64, "frames list", Role::List, Holder::Root, kAnySize, 0, id::kFramesType},
    {Chunk::List32, id::kList32, "frame table entry list", Role::Table, Holder::Root, kAnySize, 0, id::kEntryListType},
    {Chunk::VideoHeaderShort, id::kVideoHeaderShort, "video header, older form", Role::Record, Holder::Root, 72, 72, ""},
    {Chunk::VideoHeader, id::kVideoHeader, "video header", Role::Record, Holder::Root, 112, 72, ""},
    {Chunk::AudioFormat, id::kAudioFormat, "audio format", Role::Record, Holder::Root, 18, 16, ""},
    {Chunk::Compression, id::kCompression, "compression record", Role::Record, Holder::Root, 24, 0, ""},
    {Chunk::PD, id::kPD, "PD record", Role::Record, Holder::Root, 20, 0, ""},
    {Chunk::PictureInfo, id::kPictureInfo, "picture info record", Role::Record, Holder::Root, 24, 20, ""},
    {Chunk::VideoFrame, id::kVideoFrame, "video frame", Role::Frame, Holder::FramesList, kAnySize, 0, ""},
    {Chunk::AudioFrame, id::kAudioFrame, "audio frame", Role::Frame, Holder::FramesList, kAnySize, 16, ""},
    {Chunk::PositionTable, id::kPositionTable, "position table", Role::Table, Holder::Root, kAnySize, 0, ""},
    {Chunk::PositionTableAlt, id::kPositionTableAlt, "position table (alternative ID)", Role::Table, Holder::Root,
     kAnySize, 0, ""},
    {Chunk::VideoEntry, id::kVideoEntry, "video frame table entry", Role::Entry, Holder::EntryList, 12, 12, ""},
    {Chunk::AudioEntry, id::kAudioEntry, "audio frame table entry", Role::Entry, Holder::EntryList, 24, 24, ""},
};

constexpr const ChunkRule& Rule(Chunk c) noexcept { return kChunks[static_cast<std::size_t>(c)]; }

namespace detail {
constexpr bool SameId(const unsigned char* p, std::string_view id) noexcept {
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (p[i] != static_cast<unsigned char>(id[i])) return false;
  }
  return true;
}
}  // namespace detail

// The chunk whose 8-byte ID stands at p (a 64-bit chunk), or None.
inline Chunk Identify(const void* p) noexcept {
  const auto* b = static_cast<const unsigned char*>(p);
  for (const ChunkRule& r : kChunks) {
    if (r.id.size() == kIdSize && detail::SameId(b, r.id)) return r.chunk;
  }
  return Chunk::None;
}
// The entry list child whose 4-byte ID stands at p, or None.
inline Chunk IdentifyEntry(const void* p) noexcept {
  const auto* b = static_cast<const unsigned char*>(p);
  for (const ChunkRule& r : kChunks) {
    if (r.id.size() == kEntryIdSize && detail::SameId(b, r.id)) return r.chunk;
  }
  return Chunk::None;
}
// True when the 8 bytes at p equal the ID (8 characters).
inline bool IdIs(const void* p, std::string_view id) noexcept {
  return id.size() == kIdSize && std::memcmp(p, id.data(), kIdSize) == 0;
}

// True for the three list IDs, whose header carries a list type.
inline bool IsListId(const void* p) noexcept {
  return IdIs(p, id::kRoot) || IdIs(p, id::kList64) || IdIs(p, id::kList32);
}
// True when the 24 bytes at p begin a QZV file: the root's ID and its form type.
inline bool BeginsQzvFile(const void* p) noexcept {
  const auto* b = static_cast<const unsigned char*>(p);
  return IdIs(b, id::kRoot) && IdIs(b + kChunkHeader, Rule(Chunk::Root).listType);
}
// The header size of a 64-bit chunk with this ID.
inline std::uint64_t HeaderSize(const void* idBytes) noexcept { return IsListId(idBytes) ? kListHeader : kChunkHeader; }

// ---- The frame table's forms --------------------------------------------------------------------

enum class TableForm : std::uint8_t { PositionTable, EntryList };

struct TableFormRule {
  TableForm form;
  std::string_view name;
  Chunk chunk;                 // the chunk that holds it
  Chunk alternative;           // another ID a writer gives it when asked, or None; read under chunk only
  std::uint32_t readBelow;     // read only for video header versions below this one
  // Payload size of the form for a table of nVideo and nAudio entries.
  std::uint64_t (*payloadSize)(std::uint64_t nVideo, std::uint64_t nAudio) noexcept;
};

namespace detail {
constexpr std::uint64_t PositionTableSize(std::uint64_t nVideo, std::uint64_t) noexcept { return 8 * (nVideo + 1); }
constexpr std::uint64_t EntryListSize(std::uint64_t nVideo, std::uint64_t nAudio) noexcept {
  return nVideo * (kEntryHeader + Rule(Chunk::VideoEntry).size) + nAudio * (kEntryHeader + Rule(Chunk::AudioEntry).size);
}
}  // namespace detail

inline constexpr std::uint32_t kEveryVersion = ~std::uint32_t{0};

// The forms in the order a writer lays them down behind the frames list. A reader tries them from
// the last to the first and takes the first that reads whole, each only while the header's
// version is below its readBelow: a header of version 2 or later stands for an entry list.
inline constexpr TableFormRule kTableForms[] = {
    {TableForm::PositionTable, "position table", Chunk::PositionTable, Chunk::PositionTableAlt, 2,
     detail::PositionTableSize},
    {TableForm::EntryList, "entry list", Chunk::List32, Chunk::None, kEveryVersion, detail::EntryListSize},
};

constexpr const TableFormRule& Form(TableForm f) noexcept { return kTableForms[static_cast<std::size_t>(f)]; }

// True when a reader takes this form from a file whose video header has this version.
constexpr bool Readable(TableForm f, std::uint32_t version) noexcept { return version < Form(f).readBelow; }

// True when a chunk with this ID (and this list type, for a list; may be null for a leaf) holds a
// form of the table as a reader finds it.
inline bool IsTableChunk(const void* idBytes, const void* listType) noexcept {
  for (const TableFormRule& r : kTableForms) {
    const ChunkRule& c = Rule(r.chunk);
    if (!IdIs(idBytes, c.id)) continue;
    return c.listType.empty() || (listType != nullptr && IdIs(listType, c.listType));
  }
  return false;
}

// ---- Fixed record fields the tools read ---------------------------------------------------------
namespace field {
// Video header record
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kVideoFrames = 16;
inline constexpr std::size_t kFrameRate = 40;
inline constexpr std::size_t kWidth = 48;
inline constexpr std::size_t kHeight = 52;
inline constexpr std::size_t kFlags = 64;
inline constexpr std::size_t kMaxVideoFrameSize = 68;
inline constexpr std::size_t kAudioFrames = 72;
inline constexpr std::size_t kMaxAudioFrameSize = 80;
inline constexpr std::size_t kAspectRatio = 88;
inline constexpr std::size_t kColorFormat = 96;
inline constexpr std::size_t kAudioLengthSamples = 104;
// Picture info record
inline constexpr std::size_t kFrameDataMask = 16;
}  // namespace field

inline constexpr std::uint32_t kFlagFieldsFirst = 0x8;
inline constexpr std::uint32_t kFlagFieldsSecond = 0x10;

}  // namespace qzvformat
