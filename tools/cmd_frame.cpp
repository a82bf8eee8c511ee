// qzv frame FILE (--at TIME | --frame N) -o OUT.png: one decoded picture, losslessly, as PNG.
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

// The time a --at text names: whole milliseconds, [[HH:]MM:]SS[.fff], or HH:MM:SS:FF (FF frames
// at the stream's rate). False with the reason for anything else, a negative time among them.
bool ParseTime(const std::string& text, double fps, LONGLONG& ms, std::string& error) {
  if (!text.empty() && text[0] == '-') {
    error = "--at " + text + ": a time cannot be negative";
    return false;
  }
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  auto whole = [](const std::string& t, LONGLONG& v) {
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoll(t);
    return true;
  };
  const std::string usage = "--at " + text + ": give milliseconds (1500), a time (1:02.5, 00:01:02.500) or HH:MM:SS:FF";
  LONGLONG v = 0;
  if (parts.size() == 1) {
    if (!whole(text, v)) {
      error = usage;
      return false;
    }
    ms = v;
    return true;
  }
  if (parts.size() > 4) {
    error = usage;
    return false;
  }
  // Seconds, with a fraction unless the last part counts frames.
  const bool frames = parts.size() == 4;
  std::string secondsText = frames ? parts[2] : parts.back();
  std::string fraction;
  if (const std::size_t dot = secondsText.find('.'); dot != std::string::npos && !frames) {
    fraction = secondsText.substr(dot + 1);
    secondsText.resize(dot);
    if (fraction.empty() || fraction.size() > 3 || fraction.find_first_not_of("0123456789") != std::string::npos) {
      error = usage;
      return false;
    }
    fraction.resize(3, '0');
  }
  LONGLONG total = 0;
  const std::size_t units = frames ? 3 : parts.size();
  for (std::size_t i = 0; i < units; ++i) {
    if (!whole(i + 1 == units ? secondsText : parts[i], v) || (i > 0 && v >= 60)) {
      error = usage;
      return false;
    }
    total = total * 60 + v;
  }
  if (frames) {
    LONGLONG ff = 0;
    if (!whole(parts[3], ff) || !(fps > 0) || static_cast<double>(ff) >= std::ceil(fps)) {
      error = "--at " + text + ": the frame number after the seconds must be below the frame rate";
      return false;
    }
    ms = FrameTime(static_cast<LONGLONG>(std::llround(static_cast<double>(total) * fps)) + ff, fps);
    return true;
  }
  ms = total * 1000 + (fraction.empty() ? 0 : std::stoll(fraction));
  return true;
}

}  // namespace

int RunFrame(Session& session, const FrameArgs& a) {
  if (a.at.empty() == !a.frame.has_value()) return UsageFail(a.file, "give exactly one of --at TIME and --frame N");
  if (int rc = 0; !OutputsApart({a.file}, {a.out}, rc) || !InputReadable(a.file, rc) || !MayWrite(a.out, a.force, rc)) return rc;
  Reader r;
  if (!MakeReader(session, r)) return 1;
  int rc = 0;
  if (!InitVideo(r, a.file, rc)) return rc;
  struct Exit {
    Reader& r;
    ~Exit() { r.video->Exit(); }
  } exitVideo{r};
  if (!HavePngWriter()) return FailText(a.out, "this build of qzv cannot write PNG files (libpng was not found)");
  StreamFacts f;
  if (!ReadFacts(r, a.file, f, rc)) return rc;
  if (f.frames <= 0) return FailText(a.file, "the stream has no frames");
  LONGLONG ms = 0;
  std::string error;
  const std::string range = "the stream has frames 0 to " + std::to_string(f.frames - 1) + " and lasts " +
                            std::to_string(f.durationMs) + " ms";
  if (a.frame) {
    if (*a.frame >= f.frames) return FailText(a.file, "--frame " + std::to_string(*a.frame) + ": no such frame; " + range);
    ms = FrameTime(*a.frame, f.fps);
  } else {
    if (!ParseTime(a.at, f.fps, ms, error)) return UsageFail(a.file, error);
    // The end time of the stream still gives the last frame, as the reader maps it.
    if (ms > f.durationMs) return FailText(a.file, "--at " + a.at + ": past the end; " + range);
  }
  const BITMAPINFOHEADER* header = nullptr;
  // The frame the reader maps the time to (it truncates ms x fps / 1000), to name it if damaged.
  FrameAsk ask;
  ask.index = a.frame ? *a.frame
                      : std::min<LONGLONG>(f.frames - 1, static_cast<LONGLONG>(static_cast<double>(ms) * f.fps / 1000.0));
  if (!GetFrame(r, a.file, PixelFormat::RGB24, ms, header, rc, false, nullptr, &ask)) return rc;
  Bytes rgb;
  if (!RgbFromFrame(header, f.width, f.height, rgb, error)) return FailText(a.file, error);
  if (!WritePng(a.out, f.width, f.height, rgb, error)) return FailText(OutputName(a.out), error);
  // The frame written, by its index and its own time (a time asked for may lie inside it).
  std::fprintf(stderr, "%s: frame %lld (at %lld ms) written to %s\n", a.file.c_str(), static_cast<long long>(ask.index),
               static_cast<long long>(FrameTime(ask.index, f.fps)), OutputLabel(a.out));
  return 0;
}

Command FrameCommand() {
  static FrameArgs frame;  // CLI11 writes into it while parsing
  return {"frame", "write the frame at a time as PNG",
          [](CLI::App& app) {
            app.add_option("FILE", frame.file, "the QZV file")->required();
            app.add_option("--at", frame.at, "the time: milliseconds, [[HH:]MM:]SS[.fff] or HH:MM:SS:FF");
            app.add_option("--frame", frame.frame, "the frame number (0 is the first)")->check(CLI::Validator(
                [](std::string& v) { return !v.empty() && v[0] == '-' ? v + " is no frame number (0 is the first)" : std::string(); },
                "N"));
            app.add_flag("--force", frame.force, "replace the output when it exists");
            app.add_option("-o,--output", frame.out, "the PNG file to write (- for standard output)")->required();
            app.footer("Examples:\n  qzv frame capture.qzv --at 00:00:01.500 -o still.png\n  qzv frame capture.qzv --frame 0 -o first.png");
          },
          [](Session& s) { return RunFrame(s, frame); }};
}

}  // namespace qzvtool
