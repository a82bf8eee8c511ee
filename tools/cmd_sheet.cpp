// qzv sheet FILE -o SHEET.png [--count N] [--width W]: a contact sheet of N evenly spaced frames,
// each scaled to W pixels across with its time written under it, as one PNG picture.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd_common.h"
#include "commands.h"

namespace qzvtool {

namespace {

constexpr int kGap = 8;                        // pixels around and between the pictures
constexpr std::uint8_t kBackground = 32;       // dark grey
constexpr std::uint8_t kText = 235;            // near white
constexpr std::uint64_t kMaxSheetBytes = 512ull << 20;

// 5 x 7 glyphs of the digits, ':' and '.', one row a byte, the leftmost pixel in bit 4.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
};

// An RGB picture, rows top first, 3 bytes a pixel.
struct Canvas {
  int width = 0, height = 0;
  Bytes rgb;
  std::uint8_t* At(int x, int y) { return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3]; }
};

// "MM:SS.mmm", or "H:MM:SS.mmm" from an hour on.
std::string TimeText(LONGLONG ms) {
  const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  char text[40];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", h, m, s, f);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", m, s, f);
  }
  return text;
}

// Draws text with its top left corner at (x, y), each glyph pixel a scale x scale square; what
// falls outside the canvas is left out.
void DrawText(Canvas& c, int x, int y, int scale, const std::string& text) {
  for (const char ch : text) {
    for (const Glyph& g : kGlyphs) {
      if (g.c != ch) continue;
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (!(g.rows[row] & (0x10 >> col))) continue;
          for (int dy = 0; dy < scale; ++dy) {
            for (int dx = 0; dx < scale; ++dx) {
              const int px = x + col * scale + dx, py = y + row * scale + dy;
              if (px < 0 || py < 0 || px >= c.width || py >= c.height) continue;
              std::uint8_t* p = c.At(px, py);
              p[0] = p[1] = p[2] = kText;
            }
          }
        }
      }
    }
    x += 6 * scale;
  }
}

// The width x height picture rgb scaled to tw x th by averaging the source pixels under each
// target pixel (at least one), drawn at (x, y).
void DrawScaled(Canvas& c, int x, int y, const Bytes& rgb, int width, int height, int tw, int th) {
  for (int ty = 0; ty < th; ++ty) {
    const int y0 = static_cast<int>(static_cast<long long>(ty) * height / th);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(ty + 1) * height / th));
    for (int tx = 0; tx < tw; ++tx) {
      const int x0 = static_cast<int>(static_cast<long long>(tx) * width / tw);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(tx + 1) * width / tw));
      std::uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = &rgb[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x0)) * 3];
        for (int sx = x0; sx < x1; ++sx, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      std::uint8_t* p = c.At(x + tx, y + ty);
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
    }
  }
}

// The layout of a sheet of n pictures tw x th: columns for a picture about 4:3 in all.
struct SheetLayout {
  int count = 0, columns = 0, rows = 0, tw = 0, th = 0, scale = 1, labelHeight = 0;
  int CellWidth() const { return tw + kGap; }
  int CellHeight() const { return th + labelHeight + kGap; }
};

bool PlanSheet(const StreamFacts& f, LONGLONG frames, int count, int thumbWidth, SheetLayout& s, std::string& error) {
  s.count = static_cast<int>(std::min<LONGLONG>(count, frames));
  s.columns = 1;
  while (s.columns < s.count && 3LL * s.columns * s.columns < 4LL * s.count) ++s.columns;
  s.rows = (s.count + s.columns - 1) / s.columns;
  s.tw = thumbWidth;
  // The picture's shape as shown: its display aspect when the file gives one.
  const double shown = f.aspect > 0 ? f.aspect : static_cast<double>(f.width) / static_cast<double>(f.height);
  s.th = std::max(1, static_cast<int>(std::lround(thumbWidth / shown)));
  s.scale = thumbWidth >= 120 ? 2 : 1;
  s.labelHeight = 7 * s.scale + 6;
  const std::uint64_t w = static_cast<std::uint64_t>(s.columns) * s.CellWidth() + kGap;
  const std::uint64_t h = static_cast<std::uint64_t>(s.rows) * s.CellHeight() + kGap;
  if (s.th > 16384 || w > 65535 || h > 65535 || w * h * 3 > kMaxSheetBytes) {
    error = "the sheet would be too large (" + std::to_string(w) + " x " + std::to_string(h) + "); give fewer frames or a smaller --width";
    return false;
  }
  return true;
}

// The frame of each picture: the first, the last and evenly spaced between them.
LONGLONG SheetFrame(int k, int count, LONGLONG frames) {
  return count > 1 ? static_cast<LONGLONG>(k) * (frames - 1) / (count - 1) : 0;
}

}  // namespace

int RunSheet(Session& session, const SheetArgs& a) {
  TimeRange range;
  if (int rc = 0; !ParseRange(a.file, a.range, range, rc)) return rc;
  if (int rc = 0; !OutputsApart({a.file}, {a.out}, rc) || !InputReadable(a.file, rc) || !MayWrite(a.out, a.force, rc)) return rc;
  if (!HavePngWriter()) return FailText(a.out, "this build of qzv cannot write PNG files (libpng was not found)");
  Reader r;
  if (!MakeReader(session, r)) return 1;
  int rc = 0;
  if (!InitVideo(r, a.file, rc)) return rc;
  struct Exit {
    Reader& r;
    ~Exit() { r.video->Exit(); }
  } exitVideo{r};
  StreamFacts f;
  if (!ReadFacts(r, a.file, f, rc)) return rc;
  if (f.frames <= 0 || f.width <= 0 || f.height <= 0) return FailText(a.file, "the stream has no frames");
  // The pictures come from the range alone: nothing before it is decoded.
  qzvtime::FrameSpan span;
  if (!FramesOfRange(a.file, a.range, range, f.fps, f.frames, f.durationMs, span, rc)) return rc;
  SheetLayout s;
  std::string error;
  if (!PlanSheet(f, span.Count(), a.count, a.width, s, error)) return FailText(a.out, error);
  Canvas sheet;
  sheet.width = s.columns * s.CellWidth() + kGap;
  sheet.height = s.rows * s.CellHeight() + kGap;
  sheet.rgb.assign(static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height) * 3, kBackground);
  Bytes rgb;
  for (int k = 0; k < s.count; ++k) {
    const LONGLONG index = span.first + SheetFrame(k, s.count, span.Count());
    const LONGLONG ms = FrameTime(index, f.fps);
    const BITMAPINFOHEADER* header = nullptr;
    FrameAsk ask;  // a damaged frame is named by its index, time and byte offset
    ask.index = index;
    ask.formatProven = k > 0;
    if (!GetFrame(r, a.file, PixelFormat::RGB24, ms, header, rc, false, nullptr, &ask)) return rc;
    if (!RgbFromFrame(header, f.width, f.height, rgb, error)) return FailText(a.file, error);
    const int x = kGap + (k % s.columns) * s.CellWidth(), y = kGap + (k / s.columns) * s.CellHeight();
    DrawScaled(sheet, x, y, rgb, f.width, f.height, s.tw, s.th);
    const std::string time = TimeText(ms);
    const int textWidth = static_cast<int>(time.size()) * 6 * s.scale - s.scale;
    DrawText(sheet, x + (s.tw - textWidth) / 2, y + s.th + 4, s.scale, time);
  }
  if (!WritePng(a.out, sheet.width, sheet.height, sheet.rgb, error)) return FailText(OutputName(a.out), error);
  std::fprintf(stderr, "%s: a sheet of %d frame%s (%s%d x %d, each %d x %d) written to %s\n", a.file.c_str(), s.count,
               s.count == 1 ? "" : "s", RangeText(span, f.frames, f.fps).c_str(), s.columns, s.rows, s.tw, s.th,
               OutputLabel(a.out));
  return 0;
}

Command SheetCommand() {
  static SheetArgs sheet;  // CLI11 writes into it while parsing
  return {"sheet", "write a contact sheet of evenly spaced frames with their times as PNG",
          [](CLI::App& app) {
            app.add_option("FILE", sheet.file, "the QZV file")->required();
            app.add_option("-o,--output", sheet.out, "the PNG file to write (- for standard output)")->required();
            app.add_option("--count", sheet.count, "how many frames (default 12; at most the stream's)")->check(CLI::Range(1, 1000));
            app.add_option("--width", sheet.width, "the width of each picture in pixels (default 240)")->check(CLI::Range(16, 4096));
            app.add_flag("--force", sheet.force, "replace the output when it exists");
            AddRangeOptions(app, sheet.range);
            app.footer("Examples:\n  qzv sheet capture.qzv -o sheet.png --count 20\n"
                       "  qzv sheet capture.qzv -o last-minute.png --start 59:00 --duration 60");
          },
          [](Session& s) { return RunSheet(s, sheet); }};
}

}  // namespace qzvtool
