// The layout of a QZV file as the tool reads it itself, beside the plug-in: where the header
// records, the frames list and the stored frame tables lie, the data mask, the chroma of the first
// picture, and a walk over the frames list that finds the end of the last whole frame as a rebuild
// does. Every byte is untrusted: sizes are checked against the file before they are used, reads
// are bounded, and a walk only moves forward. Standard library only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzvlayout {

struct Chunk {
  std::string id;          // 8 characters
  std::string listType;    // for QZRIFF64, QZLIST64 and QZLIST32 chunks, else empty
  std::uint64_t pos = 0;   // of the header
  std::uint64_t size = 0;  // as recorded
  std::uint64_t HeaderSize() const { return listType.empty() ? 16 : 24; }
};

struct Layout {
  std::uint64_t fileSize = 0;
  std::uint64_t rootSize = 0;
  std::vector<Chunk> records;  // the root's children before the frames list (header records)
  std::optional<Chunk> framesList;
  std::vector<Chunk> behind;   // the root's children behind a closed frames list (tables and more)
  bool positionTable = false;  // form 1: a "QZJVFT64" chunk
  bool entryList = false;      // form 2: a "QZLIST32"/"QZJVTL32" list
  std::uint32_t entryListVideo = 0, entryListAudio = 0;  // "VFTE" and "AFTE" chunks in it
  // From the video header record (the last "QZJVH264", else the last "QZJVHD64", as the reader
  // takes it), when it is there and whole.
  std::optional<std::uint32_t> version;
  std::optional<std::int64_t> headerVideoFrames, headerAudioFrames;
  bool fieldCoded = false;             // the video header's field flags
  std::optional<std::uint32_t> mask;  // from the last "QZRVPI64" record (bytes it lacks: zeros)
  // The end of the bytes a repair rewrites at the front: the frames list's header.
  std::uint64_t FrontEnd() const { return framesList ? framesList->pos + 24 : 0; }
};

// Reads the root and its children; false with the reason when the file is not a QZV file.
bool ReadLayout(const std::string& path, Layout& out, std::string& error);

// The frames list walked as a rebuild walks it: to the end of the file or to zeros that run to
// it, whatever the recorded list size says; a torn or overwritten last frame is not counted, nor
// are the last video frames whose pictures do not end with the JPEG end marker.
struct FrameWalk {
  std::uint64_t video = 0, audio = 0;  // whole frames
  std::uint64_t audioSamples = 0;
  std::uint64_t lastEnd = 0;           // the end of the last whole frame (0: none)
  std::uint64_t lastStart = 0;         // the start of the last whole frame
  std::optional<std::uint64_t> firstVideoPos, firstVideoSize;  // chunk position and data size
  std::uint64_t videoBytes = 0, audioBytes = 0;  // the payloads of the whole frames
};
bool WalkFrames(const std::string& path, const Layout& layout, FrameWalk& out, std::string& error);

// What the file's own stored frame table (the entry list, else the position table) and the chunk
// it points at say of video frame index, for a frame the plug-in did not deliver. known: the
// table holds the frame; broken: its chunk is not a whole video frame (what says how), else the
// chunk looks whole and what says that its picture does not decode.
struct FrameDiagnosis {
  bool known = false;
  bool broken = false;
  std::uint64_t pos = 0;  // the chunk's byte offset, as the table gives it
  std::string what;
};
FrameDiagnosis DiagnoseVideoFrame(const std::string& path, std::uint64_t index);

// One entry of a stored frame table: the chunk's position and whole size (header included; 0
// when the table does not say), and for audio the samples it announces.
struct StoredEntry {
  std::uint64_t pos = 0, size = 0;
  std::uint64_t firstSample = 0, samples = 0;
};
// The stored frame table as a reader takes it: the entry list when the file holds one, else the
// position table (video frames only; a size is the distance to the next position).
struct StoredTable {
  bool entryList = false;
  std::vector<StoredEntry> video, audio;
  std::uint64_t dropped = 0;  // video entries of size 0 or repeating the one before
};

// The file's stored table and chunks, read once, for a walk over many frames that names the
// damaged ones (qzv check --frames).
class FrameInspector {
 public:
  FrameInspector();
  ~FrameInspector();
  FrameInspector(const FrameInspector&) = delete;
  FrameInspector& operator=(const FrameInspector&) = delete;
  // False with the reason when the file's layout cannot be read; a file without a stored table
  // opens with an empty one.
  bool Open(const std::string& path, std::string& error);
  const StoredTable& Table() const;
  // What the chunk of video (audio) frame index shows, as DiagnoseVideoFrame; known false when
  // the table does not hold it.
  FrameDiagnosis Video(std::uint64_t index);
  FrameDiagnosis Audio(std::uint64_t index);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The chroma subsampling of the file's first picture, classified by the ratio of the luma to
// the chroma sampling factors ("4:2:0", "4:2:2 (Y 2x2, Cb 1x2, Cr 1x2)", "4:4:4", "4:1:1",
// "4:4:0", "gray", or the factors alone, "Y 2x2, Cb 2x1, Cr 1x1", when no name fits:
// toolkit/jpeg_sampling.h), read from its JPEG frame header once the data mask is removed; empty
// when there is no picture or its header cannot be read.
std::string FirstPictureChroma(const std::string& path, const Layout& layout, const FrameWalk& walk);

// The JPEG frame header's chroma of a picture that starts with SOI (a field payload "FLDA" ... is
// searched for its first SOI); empty when none can be read.
std::string JpegChroma(const std::uint8_t* data, std::size_t size);

}  // namespace qzvlayout
