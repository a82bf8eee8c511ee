/*
 * Makes synthetic pictures and sound, and moves 8-bit planar YUV pictures to and from files. A
 * YuvImage is the common form: the test pattern or the Y4M reader fills its three planes, and the
 * field splitter, the JPEG encoder or the Y4M writer takes them from there. The Y4M and PNG
 * writers share one pair of open and close helpers, so that a path of "-" means standard output
 * for both. JPEG, Y4M and PNG failures come back as false with a message, and the JPEG and PNG
 * parts become stubs that fail when their library is absent.
 */
#include "media.h"

#include "platform/qzwin.h"
#include "unfinished_file.h"
#if QZ_PLATFORM_WINDOWS
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>

#if QZV_TOOL_HAS_TURBOJPEG
#include <jconfig.h>  // LIBJPEG_TURBO_VERSION
#include <turbojpeg.h>
#endif
#if QZV_TOOL_HAS_PNG
#include <png.h>
#include <zlib.h>
#endif

namespace qzvtool {

namespace {

// Rounds to nearest before clamping, since the colour matrices can leave the byte range: pure red
// gives V = 127.5 + 128 = 255.5, which rounds to 256 and is held at 255.
std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// Leaves a black picture: luma 0 and chroma at its neutral value 128. The size and chroma members
// are set first because the chroma plane sizes are worked out from them.
void YuvImage::Allocate(int w, int h, Chroma c) {
  width = w;
  height = h;
  chroma = c;
  y.assign(static_cast<std::size_t>(w) * h, 0);
  u.assign(static_cast<std::size_t>(ChromaWidth()) * ChromaHeight(), 128);
  v.assign(u.size(), 128);
}

// Full-range BT.601 as JPEG uses it: Y spans 0 to 255, not 16 to 235, and chroma is centred on
// 128. Red (255, 0, 0) becomes Y 76, U 85, V 255.
void RgbToYuv(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
  y = Clamp8(0.299 * r + 0.587 * g + 0.114 * b);
  u = Clamp8(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
  v = Clamp8(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
}

// The inverse of RgbToYuv up to rounding and clamping; U and V of 128 give a grey with r = g = b =
// y.
void YuvToRgb(std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b) {
  const double cb = u - 128.0, cr = v - 128.0;
  r = Clamp8(y + 1.402 * cr);
  g = Clamp8(y - 0.344136 * cb - 0.714136 * cr);
  b = Clamp8(y + 1.772 * cb);
}

// The picture depends only on its arguments, so the same n gives the same frame again. Width and
// height must be large enough for non-empty chroma planes, as both are divided by the chroma size.
YuvImage TestPattern(int width, int height, Chroma chroma, int n) {
  static const std::uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  YuvImage img;
  img.Allocate(width, height, chroma);
  const int cw = img.ChromaWidth(), ch = img.ChromaHeight();
  const int sx = width / cw, sy = height / ch;
  // The box travels one step per frame and bounces; the bars scroll left.
  const int box = std::max(8, std::min(width, height) / 6);
  // At least 1, so that the modulo below never divides by zero when the picture is no larger than
  // the box.
  const int spanX = std::max(1, width - box), spanY = std::max(1, height - box);
  // A triangle wave between 0 and the span, which keeps the box inside any picture larger than it.
  // At 640x480 the box is 80 and spanX is 560: frame 0 puts bx at 560, frame 80 at |560 - 560| =
  // 0, and frame 160 at 560 again.
  const int bx = std::abs((n * 7) % (2 * spanX) - spanX), by = std::abs((n * 5) % (2 * spanY) - spanY);
  // The box is tested first and so covers the bars; its 255 white still stands out against the 235
  // white bar.
  auto colourAt = [&](int x, int yy, std::uint8_t& Y, std::uint8_t& U, std::uint8_t& V) {
    if (x >= bx && x < bx + box && yy >= by && yy < by + box) {
      RgbToYuv(255, 255, 255, Y, U, V);
      return;
    }
    // The modulo wraps the scroll and keeps the index within 0 to 7: at width 640 a bar is 80
    // pixels wide, and in frame 0 x = 639 gives 5112 / 640 = 7.
    const int bar = ((x + n * 4) % width) * 8 / width;
    RgbToYuv(bars[bar][0], bars[bar][1], bars[bar][2], Y, U, V);
  };
  for (int yy = 0; yy < height; ++yy) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t Y, U, V;
      colourAt(x, yy, Y, U, V);
      img.y[static_cast<std::size_t>(yy) * width + x] = Y;
    }
  }
  for (int yy = 0; yy < ch; ++yy) {
    for (int x = 0; x < cw; ++x) {
      std::uint8_t Y, U, V;
      // Chroma is the colour at the top left luma sample of each block, not an average over it, so
      // colour edges stay hard.
      colourAt(std::min(x * sx, width - 1), std::min(yy * sy, height - 1), Y, U, V);
      img.u[static_cast<std::size_t>(yy) * cw + x] = U;
      img.v[static_cast<std::size_t>(yy) * cw + x] = V;
    }
  }
  return img;
}

YuvImage FieldOf(const YuvImage& frame, int parity) {
  YuvImage f;
  f.Allocate(frame.width, frame.height / 2, frame.chroma);
  for (int yy = 0; yy < f.height; ++yy) {
    std::memcpy(&f.y[static_cast<std::size_t>(yy) * f.width], &frame.y[static_cast<std::size_t>(2 * yy + parity) * frame.width],
                static_cast<std::size_t>(f.width));
  }
  const int cw = f.ChromaWidth();
  for (int yy = 0; yy < f.ChromaHeight(); ++yy) {
    // 4:2:0: field chroma row j covers field lines 2j and 2j + 1, i.e. frame chroma row 2j
    // (+ parity when each frame chroma row has a field line of each parity: 4:2:2, 4:4:4).
    int src = frame.chroma == Chroma::k420 ? 2 * yy : 2 * yy + parity;
    // Keeps the row inside the frame's chroma plane however the frame and field chroma heights
    // round.
    src = std::min(src, frame.ChromaHeight() - 1);
    std::memcpy(&f.u[static_cast<std::size_t>(yy) * cw], &frame.u[static_cast<std::size_t>(src) * cw], static_cast<std::size_t>(cw));
    std::memcpy(&f.v[static_cast<std::size_t>(yy) * cw], &frame.v[static_cast<std::size_t>(src) * cw], static_cast<std::size_t>(cw));
  }
  return f;
}

// Interleaved signed 16-bit little-endian samples: 440 Hz in the first channel, 660 Hz in the
// others, at about a quarter of full scale. first is the absolute sample number, so blocks asked
// for one after another join without a jump in phase.
Bytes ToneSamples(std::uint64_t first, std::uint32_t count, std::uint32_t rate, int channels) {
  Bytes out(static_cast<std::size_t>(count) * channels * 2);
  const double kPi = 3.14159265358979323846;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    for (int c = 0; c < channels; ++c) {
      const double f = c == 0 ? 440.0 : 660.0;
      const auto s = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * kPi * f * t)));
      // Byte offset of the sample: with two channels, i = 3 and c = 1 give (3 * 2 + 1) * 2 = 14.
      const std::size_t at = (static_cast<std::size_t>(i) * channels + c) * 2;
      out[at] = static_cast<std::uint8_t>(s & 0xFF);
      out[at + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF);
    }
  }
  return out;
}

// ---- Versions -------------------------------------------------------------------------------

#define QZV_MEDIA_TEXT(x) #x
// The extra level makes the preprocessor expand the argument before # quotes it; with
// QZV_MEDIA_TEXT alone the result would be the macro's name instead of its value.
#define QZV_MEDIA_EXPAND_TEXT(x) QZV_MEDIA_TEXT(x)

// These are the versions of the headers compiled against, not of a library loaded at run time. The
// text is empty when neither library is built in.
std::string ImageLibraryVersions() {
  std::string out;
#if QZV_TOOL_HAS_TURBOJPEG
  out += "libjpeg-turbo " QZV_MEDIA_EXPAND_TEXT(LIBJPEG_TURBO_VERSION);
#endif
#if QZV_TOOL_HAS_PNG
  out += out.empty() ? "" : ", ";
  out += "libpng " PNG_LIBPNG_VER_STRING ", zlib " ZLIB_VERSION;
#endif
  return out;
}

// ---- JPEG -----------------------------------------------------------------------------------

#if QZV_TOOL_HAS_TURBOJPEG
bool HaveJpegEncoder() { return true; }

// On failure out keeps its old contents, as it is assigned only after the encoder succeeded. The
// smart pointer releases the encoder on every return.
bool EncodeJpeg(const YuvImage& image, int quality, Bytes& out, std::string& error) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) {
    error = "cannot start the JPEG encoder";
    return false;
  }
  const int subsamp = image.chroma == Chroma::k420 ? TJSAMP_420 : image.chroma == Chroma::k422 ? TJSAMP_422 : TJSAMP_444;
  const unsigned char* planes[3] = {image.y.data(), image.u.data(), image.v.data()};
  int strides[3] = {image.width, image.ChromaWidth(), image.ChromaWidth()};
  // TurboJPEG reads whole MCUs (16 x 16 luma samples at most) from the planes, past the last row
  // and column of a picture whose size is not a multiple of them: such a picture is encoded from
  // copies padded to whole MCUs with its last row and column repeated.
  std::vector<std::uint8_t> padded[3];
  // The test uses 16 for every chroma format, the largest MCU size, so 4:4:4 pictures may be
  // padded further than their MCUs need.
  if (image.width % 16 != 0 || image.height % 16 != 0) {
    const int rows[3] = {image.height, image.ChromaHeight(), image.ChromaHeight()};
    const int columns[3] = {image.width, image.ChromaWidth(), image.ChromaWidth()};
    const std::vector<std::uint8_t>* source[3] = {&image.y, &image.u, &image.v};
    for (int p = 0; p < 3; ++p) {
      const int w = columns[p], h = rows[p];
      if (w <= 0 || h <= 0) continue;
      // Each plane is rounded up by itself: 1920x1080 in 4:2:0 gets a luma plane of 1920x1088 and
      // chroma planes of 960x544, exactly half of it.
      const int pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
      padded[p].resize(static_cast<std::size_t>(pw) * ph);
      for (int y = 0; y < ph; ++y) {
        // Rows past the end read the last real row again, and the memset below repeats each row's
        // last sample to the right. Repeating the edge rather than using zeros avoids a hard step
        // inside the border blocks.
        const std::uint8_t* from = source[p]->data() + static_cast<std::size_t>(std::min(y, h - 1)) * w;
        std::uint8_t* to = padded[p].data() + static_cast<std::size_t>(y) * pw;
        std::memcpy(to, from, static_cast<std::size_t>(w));
        std::memset(to + w, from[w - 1], static_cast<std::size_t>(pw - w));
      }
      planes[p] = padded[p].data();
      strides[p] = pw;
    }
  }
  // A null pointer with no flags set lets TurboJPEG allocate the output itself, which is why the
  // buffer has to go back through tjFree on both paths.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The true width and height are passed even with padded planes; only the strides change, so the
  // JPEG records the picture's real size.
  if (tjCompressFromYUVPlanes(tj.get(), planes, image.width, strides, image.height, subsamp, &jpeg, &size, quality, 0) != 0) {
    error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get());
    tjFree(jpeg);
    return false;
  }
  out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  return true;
}
#else
bool HaveJpegEncoder() { return false; }
bool EncodeJpeg(const YuvImage&, int, Bytes&, std::string& error) {
  error = "this build of qzv has no JPEG encoder (TurboJPEG was not found)";
  return false;
}
#endif

// ---- Y4M ------------------------------------------------------------------------------------

Y4mReader::~Y4mReader() {
  if (m_file) std::fclose(m_file);
}

namespace {

// Takes "a:b" with nothing around the numbers: "30000:1001" gives about 29.97, while "30x:1" is
// refused because parsing must stop exactly at the colon. A denominator of zero is refused, so
// "0:0" returns false and leaves out alone.
bool ParseRatio(const std::string& text, double& out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const double a = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + colon) return false;
  const double b = std::strtod(text.c_str() + colon + 1, &end);
  if (*end != '\0' || !(b > 0) || !(a >= 0)) return false;
  out = a / b;
  return true;
}

// Reads one line (up to '\n', at most limit bytes); false at the end of the file or a longer line.
bool ReadLine(std::FILE* f, std::string& line, std::size_t limit) {
  // On false, line keeps what was read so far; ReadFrame relies on this to tell a clean end of
  // file from a line cut short.
  line.clear();
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') return true;
    if (line.size() >= limit) return false;
    line.push_back(static_cast<char>(c));
  }
  return false;
}

// Exactly n bytes into plane, which grows with the bytes read: a header that promises a picture of
// hundreds of megabytes makes no such buffer for a file that ends before it.
bool ReadPlane(std::FILE* f, Bytes& plane, std::size_t n) {
  // Memory grows by at most 1 MiB ahead of the data: a plane of 2.5 MiB is read in steps of 1, 1
  // and 0.5 MiB.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  plane.clear();
  while (plane.size() < n) {
    const std::size_t at = plane.size(), step = std::min(kStep, n - at);
    plane.resize(at + step);
    const std::size_t got = std::fread(plane.data() + at, 1, step, f);
    if (got < step) {
      plane.resize(at + got);
      return false;
    }
  }
  return true;
}

}  // namespace

bool Y4mReader::Open(const std::string& path, std::string& error) {
  m_path = path;
  m_file = std::fopen(path.c_str(), "rb");
  if (!m_file) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  if (!ReadLine(m_file, line, 4096) || line.rfind("YUV4MPEG2 ", 0) != 0) {
    error = path + " is not a Y4M file (no YUV4MPEG2 header line)";
    return false;
  }
  // Skips the ten characters of the magic word and its space. Extraction never yields an empty
  // token, so t[0] and substr(1) below are valid.
  std::istringstream tokens(line.substr(10));
  for (std::string t; tokens >> t;) {
    const std::string value = t.substr(1);
    switch (t[0]) {
      // Text that is no number becomes 0 here and is caught by the range check after the loop.
      case 'W': m_width = std::atoi(value.c_str()); break;
      case 'H': m_height = std::atoi(value.c_str()); break;
      case 'F':
        if (!ParseRatio(value, m_fps)) m_fps = 0;
        break;
      case 'A':
        // Unlike the frame rate, an aspect of 0 is not an error: "A0:0" is how Y4M says that it is
        // unknown.
        if (!ParseRatio(value, m_pixelAspect)) m_pixelAspect = 0;
        break;
      case 'I':
        if (value != "p" && value != "?") {
          error = path + ": only progressive Y4M input is supported (I" + value + ")";
          return false;
        }
        break;
      case 'C':
        m_mono = false;  // the last C token says
        // Matched by prefix because the name can carry a suffix for the chroma position, as in the
        // "420jpeg" that Y4mWriter writes; the position itself is not kept.
        if (value.rfind("420", 0) == 0) {
          m_chroma = Chroma::k420;
        } else if (value == "422") {
          m_chroma = Chroma::k422;
        } else if (value == "444") {
          m_chroma = Chroma::k444;
        } else if (value == "mono") {
          // Mono streams carry luma only. They are presented as 4:2:0, and ReadFrame supplies the
          // neutral chroma.
          m_chroma = Chroma::k420;
          m_mono = true;
        } else {
          error = path + ": Y4M colour space C" + value + " is not supported (420, 422, 444, mono)";
          return false;
        }
        break;
      // Other tokens are skipped, among them X extensions such as the colour range that Y4mWriter
      // adds.
      default: break;
    }
  }
  if (m_width <= 0 || m_height <= 0 || m_width > 16384 || m_height > 16384) {
    error = path + ": the Y4M picture size is missing or out of range (1 to 16384)";
    return false;
  }
  // Written as a negated comparison so that NaN fails too; a frame rate that did not parse was set
  // to 0 and ends here.
  if (!(m_fps > 0)) {
    error = path + ": the Y4M frame rate is missing or not positive";
    return false;
  }
  return true;
}

// False with an empty error is the regular end of the stream, false with a message a damaged one,
// so callers have to look at both.
bool Y4mReader::ReadFrame(YuvImage& out, std::string& error) {
  error.clear();
  std::string line;
  if (!ReadLine(m_file, line, 4096)) {
    if (!line.empty()) error = m_path + ": a FRAME line is cut off";
    return false;
  }
  // Only the start is compared, so parameters after FRAME are accepted and ignored.
  if (line.rfind("FRAME", 0) != 0) {
    error = m_path + ": expected a FRAME line";
    return false;
  }
  // Only the dimensions are set, without Allocate, so that ReadPlane can grow the planes as the
  // data arrives.
  out.width = m_width;
  out.height = m_height;
  out.chroma = m_chroma;
  const std::size_t chroma = static_cast<std::size_t>(out.ChromaWidth()) * out.ChromaHeight();
  bool ok = ReadPlane(m_file, out.y, static_cast<std::size_t>(m_width) * m_height);
  if (m_mono) {
    out.u.assign(ok ? chroma : 0, 128);
    out.v.assign(ok ? chroma : 0, 128);
  } else {
    ok = ok && ReadPlane(m_file, out.u, chroma) && ReadPlane(m_file, out.v, chroma);
  }
  if (!ok) {
    error = m_path + ": the last frame is cut off";
    return false;
  }
  return true;
}

bool IsStandardOutput(const std::string& path) { return path == "-"; }

std::FILE* OpenOutput(const std::string& path) {
  if (!IsStandardOutput(path)) return std::fopen(path.c_str(), "wb");
#if QZ_PLATFORM_WINDOWS
  // Text mode would turn each 0x0A byte of the picture data into 0x0D 0x0A. What is already
  // buffered is flushed first, so it goes out under the old mode.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  return stdout;
}

bool CloseOutput(std::FILE* file) {
  // Standard output is flushed but stays open. The ferror check also reports a write that failed
  // earlier, which a final flush that succeeds would hide.
  if (file == stdout) return std::fflush(stdout) == 0 && !std::ferror(stdout);
  // Buffered bytes may reach the disk only now, so a full disk can first show up in this result.
  return std::fclose(file) == 0;
}

std::string OutputName(const std::string& path) { return IsStandardOutput(path) ? "standard output" : path; }

bool IsTerminal(std::FILE* stream) {
#if QZ_PLATFORM_WINDOWS
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

Y4mWriter::~Y4mWriter() {
  // Covers a writer dropped without Close; a failure here goes unreported, so callers that need
  // the result must call Close.
  if (m_file) CloseOutput(m_file);
}

bool Y4mWriter::Open(const std::string& path, const Y4mStream& s, std::string& error) {
  m_path = OutputName(path);
  m_file = OpenOutput(path);
  if (!m_file) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // The frame rate as a fraction: the NTSC family exactly, others in thousandths.
  long num = std::lround(s.fps * 1000.0), den = 1000;
  // A rate counts as NTSC when 1.001 times it is whole to within a millionth: 30000/1001 gives 30
  // and is written as 30000:1001. A rounded 29.97 gives 29.99997, misses the limit and becomes
  // 2997:100, and 25 becomes 25:1.
  if (std::fabs(s.fps * 1.001 - std::round(s.fps * 1.001)) < 1e-6) {
    num = std::lround(s.fps * 1.001) * 1000;
    den = 1001;
  }
  if (const long g = std::gcd(num, den); g > 1) {
    num /= g;
    den /= g;
  }
  const char* c = s.chroma == Chroma::k420 ? "420jpeg" : s.chroma == Chroma::k422 ? "422" : "444";
  // An aspect without a positive denominator is written as 0:0, unknown.
  const std::string aspect = std::to_string(s.sarDen > 0 ? s.sarNum : 0) + ":" + std::to_string(s.sarDen > 0 ? s.sarDen : 0);
  if (std::fprintf(m_file, "YUV4MPEG2 W%d H%d F%ld:%ld I%c A%s C%s XCOLORRANGE=FULL\n", s.width, s.height, num, den,
                   s.interlace, aspect.c_str(), c) < 0) {
    error = "cannot write " + m_path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The planes are written at whatever size they have, with no check against the header. The image
// must match the size and chroma given to Open, because a reader finds the next FRAME line by
// counting bytes.
bool Y4mWriter::WriteFrame(const YuvImage& image, std::string& error) {
  const bool ok = std::fputs("FRAME\n", m_file) >= 0 &&
                  std::fwrite(image.y.data(), 1, image.y.size(), m_file) == image.y.size() &&
                  std::fwrite(image.u.data(), 1, image.u.size(), m_file) == image.u.size() &&
                  std::fwrite(image.v.data(), 1, image.v.size(), m_file) == image.v.size();
  if (!ok) error = "cannot write " + m_path + ": " + std::strerror(errno);
  return ok;
}

bool Y4mWriter::Close(std::string& error) {
  const bool ok = CloseOutput(m_file);
  // Cleared even after a failed close, so the destructor does not close the same stream twice.
  m_file = nullptr;
  if (!ok) error = "cannot write " + m_path + ": " + std::strerror(errno);
  return ok;
}

// ---- WAV and PNG ----------------------------------------------------------------------------

std::uint32_t WavHeaderSize(std::uint16_t channels, std::uint16_t bits) { return channels > 2 || bits > 16 ? 68 : 44; }

std::uint32_t WavChannelMask(std::uint16_t channels) {
  // FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20, BC 0x100, SL 0x200, SR 0x400.
  static constexpr std::uint32_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  // Each mask has as many bits set as there are channels, for example 0x3F for six. Zero, for
  // other counts, assigns no speakers.
  return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

bool WriteWavHeader(std::FILE* file, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                    std::uint64_t dataBytes) {
  const std::uint32_t size = WavHeaderSize(channels, bits);
  // The RIFF size field has 32 bits and counts all but the file's first 8 bytes, so with a 44-byte
  // header at most 4294967259 bytes of data fit. Nothing is written when they do not.
  if (dataBytes > 0xFFFFFFFFull - (size - 8)) return false;
  std::uint8_t h[68] = {};
  auto u16 = [&](int at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto u32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // Bytes per sample are rounded up: two channels of 20 bits take 2 * 3 = 6 bytes, and the
  // container field below then says 24.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  const bool extensible = size == 68;
  std::memcpy(h, "RIFF", 4);
  u32(4, static_cast<std::uint32_t>(size - 8 + dataBytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  // The format chunk's body starts at offset 20, so its size fixes where "data" stands: 20 + 16 =
  // 36 or 20 + 40 = 60. The 8 bytes of the data chunk's header make up the totals of 44 and 68.
  u32(16, extensible ? 40 : 16);
  u16(20, extensible ? 0xFFFE : 1);
  u16(22, channels);
  u32(24, rate);
  u32(28, rate * align);
  u16(32, align);
  u16(34, static_cast<std::uint16_t>((bits + 7) / 8 * 8));  // the container size of a sample
  int at = 36;
  if (extensible) {
    u16(36, 22);  // the extension's size
    u16(38, bits);  // valid bits
    u32(40, WavChannelMask(channels));
    // The sub-format: KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71.
    static constexpr std::uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(h + 44, kPcm, sizeof kPcm);
    at = 60;
  }
  std::memcpy(h + at, "data", 4);
  u32(at + 4, static_cast<std::uint32_t>(dataBytes));
  return std::fwrite(h, 1, size, file) == size;
}

#if QZV_TOOL_HAS_PNG
bool HavePngWriter() { return true; }

namespace {

// The PNG stream into f (libpng's errors come back by longjmp: nothing here has a destructor).
bool WritePngStream(std::FILE* f, int width, int height, std::span<const std::uint8_t> rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  // setjmp returns 0 at first; an error in a libpng call below jumps back here with another value,
  // and control falls through to the common cleanup. png and info must not change after this
  // point, or their values would be indeterminate after the jump.
  if (ok && setjmp(png_jmpbuf(png)) != 0) {
    ok = false;
  } else if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < height; ++row) {
      // Rows are packed RGB from the top down, width * 3 bytes each with no padding between them.
      png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(row) * width * 3));
    }
    png_write_end(png, nullptr);
  }
  // Also handles a half-finished start, where png exists but info could not be made.
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  return ok;
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, std::span<const std::uint8_t> rgb, std::string& error) {
  // A larger buffer passes and its surplus is ignored; a smaller one would be read past its end.
  if (rgb.size() < static_cast<std::size_t>(width) * height * 3) {
    error = "internal error: the picture is smaller than its size";
    return false;
  }
  UnfinishedFile unfinished(path);
  std::FILE* f = OpenOutput(path);
  if (!f) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // Armed only once the open has succeeded, so a path that could not be opened is left alone.
  unfinished.Arm();
  bool ok = WritePngStream(f, width, height, rgb);
  // Closed whether or not encoding worked, and before unfinished goes out of scope; a failed close
  // counts as a failed write.
  if (!CloseOutput(f)) ok = false;
  if (!ok) error = "cannot write the PNG file " + OutputName(path);
  if (ok) unfinished.Keep();  // else no half a picture is left
  return ok;
}
#else
bool HavePngWriter() { return false; }
bool WritePng(const std::string&, int, int, std::span<const std::uint8_t>, std::string& error) {
  error = "this build of qzv has no PNG writer (libpng was not found)";
  return false;
}
#endif

}  // namespace qzvtool
