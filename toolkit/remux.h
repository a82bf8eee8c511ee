// Remux: the pictures and samples of a QZV capture, byte for byte, in a Matroska, AVI or
// QuickTime file written by libavformat (stream copy, nothing decoded).
//
//   qzvsalvage::ScanResult scan;             // the capture's chunks (toolkit/salvage.h)
//   qzvremux::Plan plan;
//   qzvremux::MakePlan(scan, /*storedTable=*/true, plan, error);
//   qzvremux::Remux(capture, scan, plan, facts, "out.mkv", qzvremux::Container::Mkv, {}, result, error);
//
// Each recorded video frame becomes one MJPEG packet whose time stamp is its index in the frame
// table: a dropped frame leaves a gap in the time stamps and no packet. A field-coded frame's two
// pictures go into one packet, field A first, and the stream's field order tells decoders which
// lines field A fills. Each audio frame becomes one PCM packet stamped with its start sample.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "salvage.h"

namespace qzvremux {

// True when this build of qzv has libavformat.
bool Available();
// "libavformat 59.27.100, libavcodec 59.37.100, libavutil 57.28.100": the versions built against,
// each followed by "(loaded X)" when the library in use is another; empty without libavformat.
std::string LibraryVersions();

enum class Container { Mkv, Avi, Mov };
// The container an output name asks for (".mkv", ".avi", ".mov", any case; "-" is Matroska on
// standard output); false for any other name.
bool ContainerFor(const std::string& out, Container& container);
const char* ContainerName(Container container);

// What the plug-in reports of the capture.
struct StreamFacts {
  int width = 0, height = 0;
  long long rateNum = 25, rateDen = 1;  // frames per second as a fraction
  long long sarNum = 0, sarDen = 0;     // sample aspect; 0:0 unknown
  int fieldOrder = 0;                   // 0 progressive, 1 field A on the even lines, 2 on the odd lines
  std::optional<qzvwriter::AudioFormat> audio;
};

// One step of the output in file order: a video frame with its table index, or an audio frame.
struct Step {
  const qzvsalvage::Frame* frame;
  std::int64_t index;  // video: the frame's index in the table (its time stamp); audio: unused
};

struct Plan {
  std::vector<Step> steps;
  std::int64_t frames = 0;    // table entries, dropped ones included
  std::int64_t dropped = 0;
  std::int64_t videoPackets = 0, audioPackets = 0;
  // A part of the capture (CutPlan): video frame firstFrame and the audio sample firstSample
  // (counted from the first audio frame's first sample) are the output's time 0, and no audio
  // sample from endSample on is written.
  bool cut = false;
  std::int64_t firstFrame = 0;
  std::uint64_t firstSample = 0, endSample = 0;
  std::uint64_t audioBase = 0;  // the first audio frame's first sample, of the whole capture
};

// The steps for a scanned capture. With storedTable the file's stored entry list gives the frames
// and their order (an entry of size 0 or repeating the one before it is a dropped frame, and every
// other entry must name a whole video frame of the scan); without it, or when the file has no
// entry list, every whole video frame of the scan in file order (a rebuilt table). False with a
// message when the table names a frame the scan did not find.
bool MakePlan(const qzvsalvage::ScanResult& scan, bool storedTable, Plan& plan, std::string& error);

// Keeps the part of a plan that the frames [first, end) of its table make: their video frames,
// and the audio frames holding samples in [firstSample, endSample), counted from the first audio
// frame's first sample (the packets at the edges are cut to those samples when written). frames,
// dropped and the packet counts are the part's.
void CutPlan(Plan& plan, std::int64_t first, std::int64_t end, std::uint64_t firstSample, std::uint64_t endSample);

struct Progress {
  std::function<void(std::int64_t done, std::int64_t total)> update;  // packets written so far
  std::function<bool()> interrupted;                                  // true: stop, remove the output
};

struct Result {
  std::int64_t videoPackets = 0, audioPackets = 0;
  std::uint64_t bytes = 0;  // of the output file
  bool interrupted = false;
};

// Writes the output; on any failure (or interruption) an output file is removed and false comes
// back with a message (empty after an interruption).
bool Remux(const std::string& capture, const qzvsalvage::ScanResult& scan, const Plan& plan, const StreamFacts& facts,
           const std::string& out, Container container, const Progress& progress, Result& result, std::string& error);

}  // namespace qzvremux
