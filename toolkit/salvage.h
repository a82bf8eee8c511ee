// Salvage: every whole frame of a damaged QZV file, found by one forward scan, written into a new
// clean file through QzvWriter.
//
//   qzvsalvage::ScanOptions so;               // so.keepPartial for pictures cut short
//   qzvsalvage::ScanResult r;
//   std::string error;
//   qzvsalvage::Scan("damaged.qzv", so, r, error);
//   qzvsalvage::Write("damaged.qzv", r, "new.qzv", error);
//
// The scan walks the chunks front to back. Where a chunk header cannot be read (unknown ID, a
// size that does not fit the file, a video payload that is not a whole JPEG picture once the data
// mask is removed: SOI at its start, EOI at its end) it searches forward for the next position
// where a chunk header it knows fits the file and holds a good frame. Every position is looked at
// a bounded number of times, so the work is linear in the file size; the scan reads through a
// window of fixed size and keeps only a list of the frames it kept and of the damaged ranges.
// Standard library only.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "QzvWriter.h"

namespace qzvsalvage {

enum class Reason {
  UnreadableHeader,  // no chunk header this scan knows, or one whose size does not fit
  BrokenJpeg,        // a video chunk whose payload is not a JPEG picture (or not the file's kind)
  CutShort,          // a picture that starts as JPEG and ends early (kept with keepPartial)
  Zeros,             // nothing but zero bytes
  RecordAmongFrames, // a record chunk (a table, a header record) where the file's table or audio puts a frame
};
const char* ReasonText(Reason r);

struct ScanOptions {
  bool keepPartial = false;  // keep pictures that start with SOI and are cut short
  // Called now and then with the scan position and the file size.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// A frame the scan keeps: the payload lies at pos + 16 and has size bytes (for a partial picture,
// what the file holds of it).
struct Frame {
  bool video;
  bool partial;
  std::uint64_t pos;
  std::uint64_t size;
  std::uint32_t samples;    // audio: sample frames
  std::uint64_t declared;   // the size the data mask was applied for
  bool mended = false;      // its chunk header was damaged (an ID a byte or two off, a size a bit off)
  std::uint64_t start = 0;  // audio: the start sample its frame header gives
  // video: dropped-frame entries NEW keeps in front of it for frames lost there (for the first
  // kept frame: behind it, since a table cannot begin with a dropped frame).
  std::uint64_t droppedBefore = 0;
  // audio: samples of silence NEW writes in front of it for audio lost there (in audio frames of
  // at most its own sample count each: SilenceFrames).
  std::uint64_t silenceBefore = 0;
};

// The audio frames of silence NEW writes in front of an audio frame.
inline std::uint64_t SilenceFrames(const Frame& f) {
  const std::uint64_t chunk = f.samples ? f.samples : 1;
  return (f.silenceBefore + chunk - 1) / chunk;
}

// A further header record carried into NEW byte for byte ("QZJVCO64", "QZJVPD64", "QZRVPI64").
struct RecordRef {
  std::string id;
  std::uint64_t pos;   // chunk header
  std::uint64_t size;  // payload
};

// A piece of the file in file order, for the report.
struct Range {
  enum class Kind { Frames, Records, Skipped } kind;
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t video = 0;  // Frames: video frames kept; Skipped: video frames found but not kept
  std::uint64_t audio = 0;  // Frames: audio frames kept
  Reason reason = Reason::UnreadableHeader;  // Skipped
  std::uint64_t mended = 0;  // Frames: frames among them whose chunk header was damaged
};

// The video header fields salvage carries over.
struct VideoHeader {
  std::uint32_t version = 6;
  double frameRate = 25.0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t flags = 0;
  double aspectRatio = -1.0;
  std::uint32_t colorFormat = qzvwriter::kColorYV12;
};

// One video entry of the file's stored entry list (QZLIST32/QZJVTL32), as it stands.
struct TableEntry {
  std::uint64_t pos;
  std::uint32_t size;
};

struct ScanResult {
  std::uint64_t fileSize = 0;
  std::optional<VideoHeader> header;             // the file's own header record, when readable
  std::optional<qzvwriter::AudioFormat> audio;   // the file's audio format record
  bool audioFormatMended = false;                // taken from a record whose ID was damaged
  std::vector<RecordRef> records;                // the first of each kind before the first kept frame
  std::uint32_t mask = 0;
  bool fields = false;                           // field-coded frames ("FLDA"/"FLDB")
  std::optional<std::pair<std::int32_t, std::int32_t>> pictureSize;  // of the first kept picture
  std::vector<Frame> frames;                     // in file order
  std::vector<Range> ranges;                     // cover the file, in order
  std::optional<std::vector<TableEntry>> table;  // the video entries of the first whole entry list
  // videoLost: video chunk headers in damaged ranges, and pictures (SOI) that begin there without
  // one; Mended: kept frames whose chunk header was damaged.
  std::uint64_t videoKept = 0, videoPartial = 0, videoMended = 0, videoLost = 0;
  // Dropped-frame entries NEW holds, so that every kept picture keeps its place against the
  // sound: one for each frame lost in the middle (placed by the file's own table, or else by the
  // start samples of the audio frames around the damage) and each dropped frame of the table.
  // videoDroppedAfter of them follow the last kept frame (lost at the end, seen in the table).
  std::uint64_t videoDropped = 0, videoDroppedAfter = 0;
  enum class Placing { None, Table, Audio } placedBy = Placing::None;  // what showed the lost frames' places
  std::uint64_t audioKept = 0, audioMended = 0, audioSamples = 0;
  // Silence NEW holds where audio frames are missing between kept ones (shown by the start
  // samples), so that the sound stays in step with the pictures: samples, and audio frames.
  std::uint64_t audioSilence = 0, audioSilenceFrames = 0;
};

// Scans the file; false with a message when it cannot be read at all.
bool Scan(const std::string& path, const ScanOptions& options, ScanResult& result, std::string& error);

// Reads the payload of a kept frame (for audio, its frame header and samples) with the data
// mask removed; false with a message when the file no longer holds it.
bool ReadPayload(std::istream& in, const std::string& path, const ScanResult& result, const Frame& frame,
                 qzvwriter::Bytes& payload, std::string& error);

// The options NEW is written with: the file's header where it is readable, the rest
// reconstructed from the first kept picture and the audio.
qzvwriter::Options OutputOptions(const ScanResult& result);

// Writes the kept frames of the scanned file into a new file at out. Needs a kept video frame.
bool Write(const std::string& damaged, const ScanResult& result, const std::string& out, std::string& error);

}  // namespace qzvsalvage
