// Writes QZV files byte by byte for tests: complete captures (header records, interleaved video
// and audio frame chunks, field-coded payloads, a data mask, either or both frame table forms)
// and damaged ones (frames list or root size 0, cut at any byte, garbage after a frame, tables
// missing or unreadable). Every field can be set: the low-level calls write raw chunks, the
// capture description fills in what a capture component would write and returns where every
// part landed together with the frame table a correct reader must find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "platform/qzwin.h"

// Entries compare field by field and print as {pos, size, ...} in test messages.
inline bool operator==(const VFTE& a, const VFTE& b) { return a.ui64Pos == b.ui64Pos && a.sztSize == b.sztSize; }
inline bool operator==(const AFTE& a, const AFTE& b) {
  return a.ui64Pos == b.ui64Pos && a.sztSize == b.sztSize && a.ui64StartSample == b.ui64StartSample &&
         a.ulLengthSamples == b.ulLengthSamples;
}
void PrintTo(const VFTE& e, std::ostream* os);
void PrintTo(const AFTE& e, std::ostream* os);

namespace qzvtest {

using Bytes = std::vector<std::uint8_t>;

#pragma pack(push, 1)
// The 112-byte video header record with its defaults ("QZJVHD64" holds its first 72 bytes).
struct VideoHeaderRecord {
  std::uint32_t ulSize = 112;
  std::uint32_t ulVersion = 6;
  std::uint64_t ui64Opaque1 = 16;
  std::int64_t i64NumVideoFrames = 0;
  std::uint32_t ulMaxVideoFrameSizeV1 = 0;
  std::uint32_t ulOpaque2 = 85;
  std::uint32_t ulOpaque3 = 1;
  std::uint32_t pad36 = 0;
  double dFrameRate = 25.0;
  std::int32_t lWidth = 320;
  std::int32_t lHeight = 240;
  std::int32_t lOpaque4 = -1;
  std::int32_t lOpaque5 = -1;
  std::uint32_t ulFlags = 0;
  std::uint32_t ulMaxVideoFrameSize = 0;
  std::int64_t i64NumAudioFrames = 0;
  std::uint32_t ulMaxAudioFrameSize = 0;
  std::uint32_t pad84 = 0;
  double dAspectRatio = -1.0;
  std::uint32_t ulColorFormat = 0x32315659;  // "YV12"
  std::uint32_t pad100 = 0;
  std::int64_t i64AudioLengthSamples = -1;
};
#pragma pack(pop)
static_assert(sizeof(VideoHeaderRecord) == 112);
static_assert(offsetof(VideoHeaderRecord, i64NumVideoFrames) == 16);
static_assert(offsetof(VideoHeaderRecord, dFrameRate) == 40);
static_assert(offsetof(VideoHeaderRecord, ulFlags) == 64);
static_assert(offsetof(VideoHeaderRecord, ulMaxVideoFrameSize) == 68);
static_assert(offsetof(VideoHeaderRecord, i64NumAudioFrames) == 72);
static_assert(offsetof(VideoHeaderRecord, dAspectRatio) == 88);
static_assert(offsetof(VideoHeaderRecord, i64AudioLengthSamples) == 104);

inline constexpr std::uint32_t kFlagAvi = 0x4;
inline constexpr std::uint32_t kFlagFirstField = 0x8;
inline constexpr std::uint32_t kFlagSecondField = 0x10;
inline constexpr std::uint32_t kFlagSinglePicture = 0x80000000u;

// Raw writer: little-endian numbers, 8- and 4-character IDs, chunk and list headers whose sizes
// are patched on close.
class QzvFileBuilder {
 public:
  QzvFileBuilder& U8(std::uint8_t v);
  QzvFileBuilder& U16(std::uint16_t v);
  QzvFileBuilder& U32(std::uint32_t v);
  QzvFileBuilder& U64(std::uint64_t v);
  QzvFileBuilder& Id(const char* id);  // writes strlen(id) bytes, no terminator
  QzvFileBuilder& Raw(std::span<const std::uint8_t> bytes);
  QzvFileBuilder& Raw(const void* data, std::size_t size);
  QzvFileBuilder& Fill(std::size_t count, std::uint8_t value);

  // Chunk headers: return the header position. Sizes are written as given (default 0) and
  // patched by the matching End call unless keepSize is set.
  std::size_t BeginList(const char* id8, const char* type8, std::uint64_t size = 0);
  void EndList(std::size_t headerPos);
  std::size_t BeginLeaf(const char* id8, std::uint64_t size = 0);
  void EndLeaf(std::size_t headerPos);
  // A whole leaf with its payload; the size is the payload's unless given.
  std::size_t Leaf(const char* id8, std::span<const std::uint8_t> payload,
                   std::optional<std::uint64_t> size = std::nullopt);
  // A 32-bit chunk with its payload; the size is the payload's unless given.
  std::size_t Leaf32(const char* id4, std::span<const std::uint8_t> payload,
                     std::optional<std::uint32_t> size = std::nullopt);

  void PatchU32(std::size_t at, std::uint32_t v);
  void PatchU64(std::size_t at, std::uint64_t v);

  std::size_t Size() const { return m_bytes.size(); }
  const Bytes& Data() const { return m_bytes; }
  Bytes Take() { return std::move(m_bytes); }

 private:
  Bytes m_bytes;
};

// One frame of a capture, in capture order.
struct FrameSpec {
  enum class Kind { Video, Audio, Raw };
  Kind kind = Kind::Video;
  // Video: the picture data (frame-coded) or the two field pictures (field-coded). Empty
  // pictures get a generated pattern of payloadSize bytes.
  Bytes picture;
  Bytes fieldA, fieldB;
  std::size_t payloadSize = 64;
  // Audio: the audio frame header fields and the samples (generated when empty:
  // lengthSamples * blockAlign bytes).
  std::uint64_t startSample = 0;
  std::uint32_t lengthSamples = 0;
  std::uint32_t audioHeaderSize = 16;
  Bytes samples;
  // Raw: a chunk written as it stands (ID, size and payload), e.g. garbage or a foreign chunk.
  std::string rawId;
  std::optional<std::uint64_t> rawSize;

  static FrameSpec Video(std::size_t payloadSize);
  static FrameSpec VideoFields(std::size_t sizeA, std::size_t sizeB);
  static FrameSpec Audio(std::uint64_t startSample, std::uint32_t lengthSamples);
  static FrameSpec RawChunk(std::string id8, std::size_t payloadSize, std::optional<std::uint64_t> size = {});
};

enum class TableForms { None, PositionsOnly, EntryListOnly, Both };

struct CaptureSpec {
  VideoHeaderRecord header;            // counts, max sizes, AVI flag and audio length are filled in
  bool fillHeaderCounts = true;        // false: the header is written exactly as given
  bool writeH2 = true;                 // "QZJVH264"
  bool writeHD = false;                // "QZJVHD64" (first 72 bytes, after QZJVH264 when both)
  bool writeAudioFormat = true;        // "QZWFMT64" when there are audio frames
  WAVEFORMATEX audioFormat{1, 2, 48000, 192000, 4, 16, 0};
  bool writeExtraRecords = false;      // "QZJVCO64" and "QZJVPD64"
  std::uint32_t mask = 0;              // non-zero: "QZRVPI64" with the mask, payloads masked
  bool fieldCoded = false;             // sets header flag bit 3 when fillHeaderCounts
  std::vector<FrameSpec> frames;
  TableForms tables = TableForms::Both;
  bool alternativePositionId = false;  // "QZRVFT64" instead of "QZJVFT64"
  bool closeFramesList = true;         // false: frames list size stays 0
  bool closeRoot = true;               // false: root size stays 0
};

// A capture written from a CaptureSpec, with where its parts lie and the table it holds.
struct Capture {
  Bytes bytes;
  std::size_t listPos = 0;    // header position of the frames list
  std::size_t listEnd = 0;    // first byte after the frames list (end of the last frame)
  std::size_t headerPos = 0;  // header position of "QZJVH264" (or "QZJVHD64")
  std::size_t positionsPos = 0, entryListPos = 0;  // 0 when not written
  std::vector<VFTE> video;    // entries a scan must find (whole chunk sizes)
  std::vector<AFTE> audio;
  std::vector<std::size_t> rawPos;  // header positions of Raw chunks
  VideoHeaderRecord header;   // as written

  // Damage helpers on the bytes.
  void SetFramesListSize(std::uint64_t size);
  void SetRootSize(std::uint64_t size);
  void CutAt(std::size_t size);                 // keeps the first size bytes
  void CutTables();                             // cuts everything behind the frames list
  void Append(std::span<const std::uint8_t> bytes);
  void AppendGarbage(std::size_t count, std::uint32_t seed = 1);
  void Patch(std::size_t at, std::span<const std::uint8_t> bytes);
};

Capture BuildCapture(const CaptureSpec& spec);

// A capture of nVideo video frames, each followed by one audio frame of samplesPerFrame samples
// when audio is set.
CaptureSpec InterleavedCapture(std::size_t nVideo, bool audio, std::size_t videoPayload = 64,
                               std::uint32_t samplesPerFrame = 100);

// Payload bytes of a field-coded frame: "FLDA", size, data, "FLDB", size, data.
Bytes FieldPayload(std::span<const std::uint8_t> fieldA, std::span<const std::uint8_t> fieldB);
// XORs every complete 32-bit little-endian word of the payload with the mask.
void MaskPayload(Bytes& payload, std::uint32_t mask);
// The data of a position-only table and of an entry list (without the list header) as the
// writer lays them out.
Bytes PositionTableData(std::span<const VFTE> video);
Bytes EntryListData(std::span<const VFTE> video, std::span<const AFTE> audio);
Bytes AsBytes(const void* data, std::size_t size);
Bytes Ascii(const char* text);

// Creates a new, uniquely named folder prefix + random characters inside parent; returns its path.
std::string MakeUniqueDir(const std::string& parent, const std::string& prefix);

// A folder under the system's temp folder, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  // Writes the bytes to name inside the folder; returns the full path.
  std::string Write(const std::string& name, std::span<const std::uint8_t> bytes) const;

 private:
  std::string m_path;
};

Bytes ReadWholeFile(const std::string& path);

// An open handle of the file layer, closed when destroyed.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(HANDLE h) : m_h(h) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& o) noexcept : m_h(o.m_h) { o.m_h = INVALID_HANDLE_VALUE; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // Opens an existing file for reading (and writing), sharing reads with others.
  static FileHandle Open(const std::string& path, bool write = false);
  HANDLE Get() const { return m_h; }
  bool Valid() const { return m_h != INVALID_HANDLE_VALUE; }
  void Close();

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
};
// UTF-16 form of an ASCII/UTF-8 path for the file layer.
std::basic_string<WCHAR> WidePath(const std::string& path);

}  // namespace qzvtest
