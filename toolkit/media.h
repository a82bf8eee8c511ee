// Media helpers of the qzv tool: planar YUV pictures, the moving test pattern and tone, JPEG
// encoding (TurboJPEG), Y4M reading and writing, WAV and PNG writing. Nothing here knows the
// plug-in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "stream_time.h"

namespace qzvtool {

using Bytes = std::vector<std::uint8_t>;

enum class Chroma { k420, k422, k444 };

// A planar Y, U, V picture without row padding (JPEG's full-range YCbCr).
struct YuvImage {
  int width = 0, height = 0;
  Chroma chroma = Chroma::k420;
  Bytes y, u, v;
  int ChromaWidth() const { return chroma == Chroma::k444 ? width : (width + 1) / 2; }
  int ChromaHeight() const { return chroma == Chroma::k420 ? (height + 1) / 2 : height; }
  void Allocate(int w, int h, Chroma c);
};

// Frame n of a moving test pattern: colour bars that scroll and a white box that travels.
YuvImage TestPattern(int width, int height, Chroma chroma, int n);
// The lines of one field (parity 0: lines 0, 2, 4 ...; 1: lines 1, 3, 5 ...) as a picture of
// its own; height must be even.
YuvImage FieldOf(const YuvImage& frame, int parity);
// 16-bit PCM of a tone (440 Hz on the left, 660 Hz on the right for stereo) from sample first on.
Bytes ToneSamples(std::uint64_t first, std::uint32_t count, std::uint32_t rate, int channels);

// True when this build can encode JPEG (TurboJPEG) and write PNG (libpng).
bool HaveJpegEncoder();
bool HavePngWriter();
// The versions this build was compiled against, "libjpeg-turbo 2.1.5, libpng 1.6.39, zlib 1.2.13"
// (the libraries it has, in that order; empty without any).
std::string ImageLibraryVersions();
bool EncodeJpeg(const YuvImage& image, int quality, Bytes& out, std::string& error);

// Y4M input: "YUV4MPEG2 W.. H.. F.. [Ip] [A..] [C420*|C422|C444|Cmono]", then "FRAME\n" + planes.
class Y4mReader {
 public:
  ~Y4mReader();
  bool Open(const std::string& path, std::string& error);
  // False at the end of the file (error empty) or on a broken frame (error set).
  bool ReadFrame(YuvImage& out, std::string& error);
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  double FrameRate() const { return m_fps; }
  double PixelAspect() const { return m_pixelAspect; }  // 0 when unknown
  Chroma ChromaKind() const { return m_chroma; }

 private:
  std::FILE* m_file = nullptr;
  std::string m_path;
  int m_width = 0, m_height = 0;
  double m_fps = 0, m_pixelAspect = 0;
  Chroma m_chroma = Chroma::k420;
  bool m_mono = false;
};

// The nearest fraction num / den to value (den at most 10000, within a millionth of value);
// false for a value that is not positive or has no such fraction (qzvtime::ExactRatio).
inline bool ExactRatio(double value, long long& num, long long& den) {
  std::int64_t n = 0, d = 0;
  const bool ok = qzvtime::ExactRatio(value, n, d);
  num = n;
  den = d;
  return ok;
}
// The sample (pixel) aspect ratio, reduced, of a width x height picture shown at the picture
// aspect pictureAspect: 64:45 for 720 x 576 at 16:9. False (0:0) when the aspect is unknown.
inline bool SampleAspect(double pictureAspect, int width, int height, long long& num, long long& den) {
  std::int64_t n = 0, d = 0;
  const bool ok = qzvtime::SampleAspect(pictureAspect, width, height, n, d);
  num = n;
  den = d;
  return ok;
}
// A frame rate as a reduced fraction: the NTSC family exactly (qzvtime::RateFraction).
inline bool RateFraction(double fps, long long& num, long long& den) {
  std::int64_t n = 0, d = 1;
  const bool ok = qzvtime::RateFraction(fps, n, d);
  num = n;
  den = d;
  return ok;
}

// Outputs: "-" is standard output (binary on Windows), anything else a file created for writing.
bool IsStandardOutput(const std::string& path);
std::FILE* OpenOutput(const std::string& path);
// Closes what OpenOutput opened (standard output is flushed, not closed); false on a write error.
bool CloseOutput(std::FILE* file);
// The output's name in messages.
std::string OutputName(const std::string& path);
// The same without an allocation, for the report once the output is whole.
inline const char* OutputLabel(const std::string& path) { return path == "-" ? "standard output" : path.c_str(); }
// True when the stream is a terminal (progress lines are shown there only).
bool IsTerminal(std::FILE* stream);

// What a Y4M stream header says beside the size.
struct Y4mStream {
  int width = 0, height = 0;
  double fps = 0;
  Chroma chroma = Chroma::k420;
  long long sarNum = 0, sarDen = 0;  // 0:0 unknown
  char interlace = 'p';               // p progressive, t top field first, b bottom field first
};

// Y4M output of planar pictures of one geometry.
class Y4mWriter {
 public:
  ~Y4mWriter();
  bool Open(const std::string& path, const Y4mStream& stream, std::string& error);
  bool WriteFrame(const YuvImage& image, std::string& error);
  bool Close(std::string& error);

 private:
  std::FILE* m_file = nullptr;
  std::string m_path;
};

// The WAV header for channels of bits-bit samples: PCM (44 bytes) up to two channels of up to
// 16 bits, else WAVE_FORMAT_EXTENSIBLE (68 bytes) with the valid bits and the channel mask.
std::uint32_t WavHeaderSize(std::uint16_t channels, std::uint16_t bits);
// The speaker mask of a channel count: mono front centre, stereo, 3.0, quad, 5.0, 5.1, 6.1 and
// 7.1 for 1 to 8 channels; 0 (no speaker named) for more.
std::uint32_t WavChannelMask(std::uint16_t channels);
// Writes the header of a PCM WAV file of dataBytes (WavHeaderSize bytes); fails for more data
// than the RIFF size field holds (about 4 GiB).
bool WriteWavHeader(std::FILE* file, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                    std::uint64_t dataBytes);
// Writes 8-bit RGB rows (top row first, width × 3 bytes each) as a PNG file.
bool WritePng(const std::string& path, int width, int height, std::span<const std::uint8_t> rgb, std::string& error);

// Full-range (JPEG) conversions.
void RgbToYuv(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v);
void YuvToRgb(std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b);

}  // namespace qzvtool
