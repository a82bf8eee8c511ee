// make --from: a QZV capture from the MJPEG pictures and PCM audio of a file in any container
// libavformat reads, copied without re-encoding and written through toolkit/QzvWriter.
//
// Each video packet is one frame; a packet that holds two pictures of half the stream's height
// is a field-coded frame (field A first) and the stream's field order says which lines field A
// fills. Time stamps that skip frame periods become dropped frames of the frame table. PCM
// packets (8-bit unsigned, 16/24/32-bit signed little-endian) become audio frames.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "jpeg_sampling.h"

namespace qzvremux {

struct MakeFromSummary {
  int width = 0, height = 0;
  double fps = 0;
  bool fields = false;
  const char* chroma = "4:2:0";
  std::int64_t frames = 0, dropped = 0;
  std::int64_t audioFrames = 0;
  std::uint64_t samples = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0, bits = 0;
  std::string note;  // what was left out, if anything
};

// Writes out from in; false with a message (the unfinished output is removed). interrupted is
// asked between packets.
bool MakeFrom(const std::string& in, const std::string& out, const std::function<bool()>& interrupted,
              MakeFromSummary& summary, std::string& error);

// The end of the JPEG picture that begins at data (just past its EOI), 0 when it is none; the
// picture's height and its components' sampling factors when it has a frame header.
std::size_t JpegPictureEnd(const std::uint8_t* data, std::size_t size, int* height = nullptr,
                           qzvjpeg::Sampling* sampling = nullptr);

}  // namespace qzvremux
