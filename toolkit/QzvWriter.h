// QzvWriter: writes QZV files as a capture component does, for the qzv tool and for tests.
//
//   qzvwriter::Options o;                    // 320x240, 25 fps, no audio
//   o.audio = qzvwriter::AudioFormat{48000, 2, 16};
//   std::string error;
//   auto w = qzvwriter::QzvWriter::Create("out.qzv", o, error);
//   w->AddVideoFrame(jpegBytes);               // or AddVideoFields(fieldA, fieldB) with o.fields
//   w->AddAudioFrame(pcmBytes, sampleCount);
//   w->Finish(error);
//
// Layout (all numbers little-endian, no padding between chunks):
//   QZRIFF64/QZJVID64
//     QZJVH264 (112-byte video header), QZJVHD64 (its first 72 bytes, unless legacyHeader is off),
//     QZWFMT64 (18-byte WAVEFORMATEX, with audio), QZRVPI64 (24 bytes, mask at 16, when asked),
//     the further records as given
//     QZLIST64/QZJVFL64: QZJVVF64 and QZJVAF64 chunks in the order they were added
//     QZJVFT64: the position of every video frame, then the end of the last one
//     QZLIST32/QZJVTL32: one VFTE (12 bytes) per video frame, then one AFTE (24 bytes) per audio frame
//
// The file is written front to back the way a capture writes it: the root and frames list sizes
// and the header counts start as 0 (audio length -1) and are patched by Finish. With tornAt set
// the file keeps only the first tornAt bytes of that stream and nothing is patched, which is what
// an interrupted capture leaves behind.
//
// The writer sees nothing of the reader: it depends on the C++ standard library only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/Writer.h"

namespace qzvwriter {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kFlagAvi = 0x4;              // the file carries audio frames
inline constexpr std::uint32_t kFlagFieldsFirst = qzvformat::kFlagFieldsFirst;    // two fields per frame, field A on even lines
inline constexpr std::uint32_t kFlagFieldsSecond = qzvformat::kFlagFieldsSecond;  // two fields per frame, field A on odd lines
inline constexpr std::uint32_t kFlagSinglePicture = 0x80000000u;
inline constexpr std::uint32_t kVideoHeaderSize =
    static_cast<std::uint32_t>(qzvformat::Rule(qzvformat::Chunk::VideoHeader).size);
inline constexpr std::uint32_t kShortVideoHeaderSize =
    static_cast<std::uint32_t>(qzvformat::Rule(qzvformat::Chunk::VideoHeaderShort).size);
inline constexpr std::uint32_t kAudioFrameHeaderSize =
    static_cast<std::uint32_t>(qzvformat::Rule(qzvformat::Chunk::AudioFrame).least);
inline constexpr std::uint32_t kColorYV12 = 0x32315659;     // "YV12"

struct AudioFormat {
  std::uint32_t sampleRate = 48000;
  std::uint16_t channels = 2;
  std::uint16_t bitsPerSample = 16;
  std::uint16_t BlockAlign() const { return static_cast<std::uint16_t>(channels * ((bitsPerSample + 7) / 8)); }
};

// A header record written as given: an 8-character chunk ID and its bytes.
struct Record {
  std::string id;
  Bytes data;
};

struct Options {
  std::int32_t width = 320;
  std::int32_t height = 240;
  double frameRate = 25.0;                   // frames per second (whole frames, also for field files)
  double aspectRatio = -1.0;                 // display width / height; 0 or less: unknown
  std::uint32_t fieldFlag = 0;               // 0 (frame-coded), kFlagFieldsFirst or kFlagFieldsSecond
  std::uint32_t extraFlags = 0;              // further header flag bits, written as given
  std::uint32_t colorFormat = kColorYV12;    // colour code of the stored pictures
  std::uint32_t version = 6;                 // header version
  std::optional<AudioFormat> audio;          // QZWFMT64 and the AVI flag
  std::optional<std::uint32_t> mask;         // QZRVPI64 with this mask; a non-zero mask masks every payload
  // Further header records (QZJVCO64, QZJVPD64 ...), written byte for byte after the others. A
  // QZRVPI64 among them is written in the place of the one mask makes; bytes 16-19 (the mask) must
  // then be mask (or 0 without one).
  std::vector<Record> records;
  bool legacyHeader = true;                  // also write QZJVHD64 (readers rewrite both after a repair)
  std::optional<std::uint64_t> tornAt;       // keep only this many bytes, patch nothing
};

// What a finished (or torn) file holds, as the writer laid it out.
// Header position of the frame's chunk and whole chunk size (header included); for audio also
// the first sample and the sample count.
using VideoEntry = qzvformat::VideoEntry;
using AudioEntry = qzvformat::AudioEntry;

class QzvWriter {
 public:
  // Creates (or replaces) the file and writes the root, the header records and the frames list
  // header. Null with a message naming the file on failure.
  static std::unique_ptr<QzvWriter> Create(const std::string& path, const Options& options, std::string& error);
  ~QzvWriter();
  QzvWriter(const QzvWriter&) = delete;
  QzvWriter& operator=(const QzvWriter&) = delete;

  // One frame-coded video frame (a compressed picture). False with a message when the options
  // ask for fields, the payload is empty or too large for a frame table entry, or the write fails.
  bool AddVideoFrame(std::span<const std::uint8_t> picture, std::string& error);
  // One field-coded video frame: "FLDA", size, field A, "FLDB", size, field B. Needs a field flag.
  bool AddVideoFields(std::span<const std::uint8_t> fieldA, std::span<const std::uint8_t> fieldB, std::string& error);
  // A frame the capture did not record: its table entry repeats the entry before it, and no chunk
  // is written. False with a message before the first frame.
  bool AddDroppedFrame(std::string& error);
  // One audio frame of sampleCount sample frames (samples.size() must be sampleCount × block
  // align); its start sample follows the previous audio frame. Needs an audio format.
  bool AddAudioFrame(std::span<const std::uint8_t> samples, std::uint32_t sampleCount, std::string& error);
  // Writes both frame tables and patches the sizes and header counts (nothing of that when the
  // file is torn), then closes the file. At least one video frame is needed.
  bool Finish(std::string& error);

  const std::vector<VideoEntry>& Video() const { return m_video; }
  const std::vector<AudioEntry>& Audio() const { return m_audio; }
  std::uint64_t TotalSamples() const { return m_nextSample; }
  // Bytes of the complete stream so far, and bytes actually in the file.
  std::uint64_t StreamSize() const { return m_pos; }
  std::uint64_t FileSize() const;
  bool Torn() const { return m_options.tornAt && m_pos > *m_options.tornAt; }
  std::uint64_t FramesListPos() const { return m_listPos; }

 private:
  QzvWriter() = default;
  bool Write(const void* data, std::size_t size);
  bool WriteU64(std::uint64_t v);
  // The chunk header of that kind (a list's with its type).
  bool WriteHeader(qzvformat::Chunk c, std::uint64_t size);
  bool PatchAt(std::uint64_t pos, const void* data, std::size_t size);
  bool AddFrameChunk(qzvformat::Chunk kind, std::span<const std::span<const std::uint8_t>> parts, std::uint64_t& pos,
                     std::uint32_t& size, std::string& error);
  Bytes VideoHeaderBytes() const;
  bool Fail(std::string& error, const std::string& what);

  std::FILE* m_file = nullptr;
  std::string m_path;
  Options m_options;
  std::uint64_t m_pos = 0;         // position in the complete stream
  std::uint64_t m_headerPos = 0;   // data of QZJVH264
  std::uint64_t m_shortHeaderPos = 0;
  std::uint64_t m_listPos = 0;
  std::uint64_t m_nextSample = 0;
  std::vector<VideoEntry> m_video;
  std::vector<AudioEntry> m_audio;
  bool m_failed = false;
};

// The payload of a field-coded frame.
Bytes FieldPayload(std::span<const std::uint8_t> fieldA, std::span<const std::uint8_t> fieldB);
// XORs every complete 32-bit little-endian word of the payload with mask (its own inverse).
void MaskPayload(std::span<std::uint8_t> payload, std::uint32_t mask);

}  // namespace qzvwriter
