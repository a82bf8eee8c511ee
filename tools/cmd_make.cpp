// qzv make OUT.qzv: writes a QZV file through the tool's own writer, a moving test pattern and a
// tone, or the frames of a Y4M file, whole or torn as an interrupted capture leaves it.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QzvWriter.h"
#include "cmd_common.h"
#include "commands.h"
#include "cmd_remux.h"
#include "time_range.h"
#include "unfinished_file.h"

namespace qzvtool {

namespace {

// Turns the parsed options into a MakePlan, feeds pictures and tone samples through a QzvWriter
// frame by frame, and prints a summary. RunMake hands --from straight to RunMakeFrom; otherwise
// PlanPictures and then PlanTheRest fill the plan from which the writer is created. AddFrames
// takes each picture from the Y4M reader or the test pattern, and AddFrame encodes it and adds the
// audio due by then. The helpers report failure as false or -1, with the message printed and the
// exit code in rc. The two callbacks of the command share static arguments, which parsing fills
// before the run callback reads them.
bool ParseSize(const std::string& text, int& w, int& h) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  char* end = nullptr;
  const long a = std::strtol(text.c_str(), &end, 10);
  // The first number must end exactly at the x, so "320 x240" is refused. "x240" gets past this
  // test with a = 0 and falls to the lower bound below.
  if (end != text.c_str() + x) return false;
  const long b = std::strtol(text.c_str() + x + 1, &end, 10);
  // The range is tested on the long values, before the casts, so an oversized number cannot be cut
  // down into a plausible int. "320x" gives b = 0 and fails the bound; "320x240x2" leaves end on
  // the second x.
  if (*end != '\0' || a < 16 || b < 16 || a > 16384 || b > 16384) return false;
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

// What make writes, from its options (and the Y4M input's header).
struct MakePlan {
  // Goes to QzvWriter::Create as it stands, so both planning functions must have succeeded first.
  // PlanPictures copies the size and rate below into it after checking them.
  qzvwriter::Options o;
  Chroma chroma = Chroma::k420;
  int width = 320, height = 240;
  double fps = 25.0;
  std::uint32_t rate = 0;  // audio sample rate; 0: no audio
  int frames = 0;          // -1: every frame of the Y4M file
  // Opened by PlanPictures for its header and read on by AddFrames, so the plan has to live until
  // the last frame is written.
  Y4mReader y4m;
};

// The picture geometry and rate: from --size and --fps, or from the Y4M input.
bool PlanPictures(const MakeArgs& a, MakePlan& p, int& rc) {
  std::string error;
  // Whatever is not 444 or 422 becomes 4:2:0 here; the option's own check admits only the three
  // names. A Y4M input replaces the choice further down.
  p.chroma = a.chroma == "444" ? Chroma::k444 : a.chroma == "422" ? Chroma::k422 : Chroma::k420;
  std::int64_t rateNum = 0, rateDen = 1;
  // Parsed even when a Y4M file will supply the rate, so a malformed --fps is refused in both
  // cases. 30000/1001 becomes about 29.97003.
  if (!qzvtime::ParseRate(a.fps, rateNum, rateDen)) {
    rc = UsageFail(a.out, "--fps " + a.fps + ": give frames per second (25, 29.97), a fraction (30000/1001) or ntsc, pal, "
                          "film, ntsc-film");
    return false;
  }
  p.fps = static_cast<double>(rateNum) / static_cast<double>(rateDen);
  // A negative value means that no --aspect was given, which the last step tests before overriding
  // the aspect.
  double aspect = -1.0;
  if (!a.aspect.empty() && !qzvtime::ParseAspect(a.aspect, aspect)) {
    rc = UsageFail(a.out, "--aspect " + a.aspect + ": give the display aspect as W:H (16:9, 4:3) or a number (1.7777778)");
    return false;
  }
  if (!a.fromY4m.empty()) {
    if (a.sizeGiven) {
      rc = UsageFail(a.out, "--size cannot be combined with --from-y4m (the Y4M file gives the size)");
      return false;
    }
    if (!p.y4m.Open(a.fromY4m, error)) {
      rc = FailText(a.fromY4m, error);
      return false;
    }
    p.width = p.y4m.Width();
    p.height = p.y4m.Height();
    p.chroma = p.y4m.ChromaKind();
    // An explicit --fps replaces the file's rate without dropping or repeating frames: 100 frames
    // stored at 25 fps last 4 seconds, and 2 seconds with --fps 50.
    if (!a.fpsGiven) p.fps = p.y4m.FrameRate();
    // Pixel aspect times width over height is the display aspect: 16:15 pixels at 720x576 give
    // 4:3. A pixel aspect of zero or less leaves the writer's default in place.
    if (p.y4m.PixelAspect() > 0) p.o.aspectRatio = p.y4m.PixelAspect() * p.width / p.height;
  } else if (!ParseSize(a.size, p.width, p.height)) {
    rc = UsageFail(a.out, "--size must be WxH with each side from 16 to 16384 (got '" + a.size + "')");
    return false;
  }
  // Tested after both sources had their turn, so it covers a Y4M file's rate as well. The negated
  // form also refuses NaN, for which both comparisons are false.
  if (!(p.fps > 0.001 && p.fps <= 1000.0)) {
    rc = UsageFail(a.out, "--fps must lie above 0.001 and at most 1000");
    return false;
  }
  // Two fields share the lines equally: 576 lines give two fields of 288, while 575 could not be
  // halved. The test has to follow the Y4M header, which may have set the height.
  if (a.fields && p.height % 2 != 0) {
    rc = UsageFail(a.out, "--fields needs an even picture height");
    return false;
  }
  // Comes after the Y4M branch so that an explicit --aspect wins over the one worked out from the
  // file's pixels.
  if (aspect > 0) p.o.aspectRatio = aspect;
  p.o.width = p.width;
  p.o.height = p.height;
  p.o.frameRate = p.fps;
  p.o.fieldFlag = a.fields ? qzvwriter::kFlagFieldsFirst : 0;
  p.o.colorFormat = p.chroma == Chroma::k420 ? qzvwriter::kColorYV12 : p.chroma == Chroma::k422 ? 0x36315659u : 0x34325659u;
  return true;
}

// Audio, mask, torn end and frame count.
bool PlanTheRest(const MakeArgs& a, MakePlan& p, int& rc) {
  // With "none" the rate stays 0, which AddFrame and the summary take as no audio.
  if (a.audio != "none") {
    char* end = nullptr;
    const long value = std::strtol(a.audio.c_str(), &end, 10);
    // "48k" leaves end on the k and is refused rather than read as 48.
    if (*end != '\0' || value < 1000 || value > 384000) {
      rc = UsageFail(a.out, "--audio must be a sample rate from 1000 to 384000, or none (got '" + a.audio + "')");
      return false;
    }
    p.rate = static_cast<std::uint32_t>(value);
    // Two channels are also passed to ToneSamples in AddFrame, and the summary prints "stereo
    // 16-bit"; the three places must change together.
    p.o.audio = qzvwriter::AudioFormat{p.rate, 2, 16};
  }
  if (!a.mask.empty()) {
    char* end = nullptr;
    const unsigned long m = std::strtoul(a.mask.c_str(), &end, 16);
    // Base 16 accepts the digits with or without 0x, so 1F and 0x1F both give 31. The upper bound
    // matters where unsigned long has 64 bits, before the cast drops the high half.
    if (*end != '\0' || m > 0xFFFFFFFFul) {
      rc = UsageFail(a.out, "--mask must be a 32-bit hexadecimal number");
      return false;
    }
    p.o.mask = static_cast<std::uint32_t>(m);
  }
  p.o.tornAt = a.torn;
  // A Y4M input without --frames runs to its end (-1). With --frames 10 it stops after ten frames,
  // or earlier if the file is shorter.
  p.frames = a.fromY4m.empty() || a.framesGiven ? a.frames : -1;
  if (p.frames == 0 || p.frames < -1) {
    rc = UsageFail(a.out, "--frames must be at least 1");
    return false;
  }
  return true;
}

// Frame n as JPEG (one picture, or two fields) and the audio of its period, into the writer.
bool AddFrame(const MakeArgs& a, MakePlan& p, qzvwriter::QzvWriter& writer, const YuvImage& picture, int n,
              std::uint64_t& samplesDone, std::string& error) {
  Bytes jpegA, jpegB;
  bool ok;
  if (a.fields) {
    // Both fields are encoded before the writer sees either, so a failure on the second leaves no
    // half frame behind. The chain stops at the first failure and keeps its error text.
    ok = EncodeJpeg(FieldOf(picture, 0), a.quality, jpegA, error) && EncodeJpeg(FieldOf(picture, 1), a.quality, jpegB, error) &&
         writer.AddVideoFields(jpegA, jpegB, error);
  } else {
    ok = EncodeJpeg(picture, a.quality, jpegA, error) && writer.AddVideoFrame(jpegA, error);
  }
  if (ok && p.rate) {
    // The audio of this frame's period: the samples up to the end of frame n.
    const auto until = static_cast<std::uint64_t>(std::floor(static_cast<double>(n + 1) * p.rate / p.fps));
    // Counting from the start of the file keeps rounding from adding up. At 48000 Hz and
    // 30000/1001 fps a frame lasts 1601.6 samples, so the first five get 1601, 1602, 1601, 1602
    // and 1602, together exactly 8008.
    if (until > samplesDone) {
      const auto count = static_cast<std::uint32_t>(until - samplesDone);
      ok = writer.AddAudioFrame(ToneSamples(samplesDone, count, p.rate, 2), count, error);
      samplesDone = until;
    }
  }
  return ok;
}

// Every frame into the writer; the number written, or -1 with the message printed (rc set).
int AddFrames(const MakeArgs& a, MakePlan& p, qzvwriter::QzvWriter& writer, int& rc) {
  std::string error;
  std::uint64_t samplesDone = 0;
  int n = 0;
  InterruptGuard interrupt;
  ProgressLine progress(a.out, p.frames);
  // n grows only after a frame was added, so on leaving the loop it is the number written. With
  // p.frames at -1 the end of the Y4M file is what ends the loop.
  for (; p.frames < 0 || n < p.frames; ++n) {
    // Polled between frames, so a frame already begun is completed first. The removal itself
    // happens in RunMake, which returns on -1 while its cleanup is still armed.
    if (InterruptGuard::Interrupted()) {
      std::fprintf(stderr, "\nqzv: %s: interrupted; the unfinished file is removed\n", a.out.c_str());
      rc = kInterrupted;
      return -1;
    }
    if (n > 0) progress.Update(n);
    YuvImage picture;
    if (!a.fromY4m.empty()) {
      // A false result has two meanings: with text in error the read failed, with error empty the
      // file has ended. This relies on error being empty on entry, which holds because earlier
      // failures have returned.
      if (!p.y4m.ReadFrame(picture, error)) {
        if (!error.empty()) {
          rc = FailText(a.fromY4m, error);
          return -1;
        }
        break;
      }
    } else {
      picture = TestPattern(p.width, p.height, p.chroma, n);
    }
    if (!AddFrame(a, p, writer, picture, n, samplesDone, error)) {
      rc = FailText(a.out, error);
      return -1;
    }
  }
  progress.Done();
  return n;
}

// Audio counts and sizes come from the writer, not from the plan, so this is called after Finish
// has succeeded.
void PrintMakeSummary(const MakeArgs& a, const MakePlan& p, const qzvwriter::QzvWriter& writer, int n) {
  std::printf("%s: %d video frames (%d x %d, %.3f fps, %s JPEG%s), ", a.out.c_str(), n, p.width, p.height, p.fps,
              p.chroma == Chroma::k420 ? "4:2:0" : p.chroma == Chroma::k422 ? "4:2:2" : "4:4:4",
              a.fields ? ", two fields each" : "");
  if (p.rate) {
    std::printf("%zu audio frames (%u Hz stereo 16-bit, %llu samples), ", writer.Audio().size(), p.rate,
                static_cast<unsigned long long>(writer.TotalSamples()));
  } else {
    std::printf("no audio, ");
  }
  std::printf("%llu bytes", static_cast<unsigned long long>(writer.FileSize()));
  if (writer.Torn()) {
    std::printf(" (torn: the capture stops at byte %llu of %llu)", static_cast<unsigned long long>(writer.FileSize()),
                static_cast<unsigned long long>(writer.StreamSize()));
  }
  std::printf("\n");
}

}  // namespace

// Option, overwrite and encoder checks come before the output is created, so a refused job leaves
// an existing OUT as it was. The session is unnamed because writing needs no plug-in.
int RunMake(Session&, const MakeArgs& a) {
  if (!a.from.empty()) {
    if (a.sizeGiven || a.fpsGiven || a.framesGiven || !a.fromY4m.empty()) {
      return UsageFail(a.out, "--from takes the size, the frame rate and the frames from its file");
    }
    return RunMakeFrom(a.from, a.out, a.force);
  }
  MakePlan p;
  int rc = 0;
  // Has to precede the writer: creating OUT over the Y4M input would destroy the frames still to
  // be read.
  if (!a.fromY4m.empty() && !OutputsApart({a.fromY4m}, {a.out}, rc)) return rc;
  if (!PlanPictures(a, p, rc) || !PlanTheRest(a, p, rc)) return rc;
  if (!MayWrite(a.out, a.force, rc)) return rc;
  if (!HaveJpegEncoder()) return FailText(a.out, "this build of qzv cannot encode JPEG (TurboJPEG was not found)");

  std::string error;
  // A file that could not be finished is removed: no half-written file is left to look like a capture.
  UnfinishedFile cleanup(a.out);
  // Arming takes two steps around Create: this call covers a Create that fails, the later one
  // covers the frame loop and Finish.
  cleanup.ArmIfNew();
  auto writer = qzvwriter::QzvWriter::Create(a.out, p.o, error);
  if (!writer) return FailText(a.out, error);
  cleanup.Arm();
  const int n = AddFrames(a, p, *writer, rc);
  if (n < 0) return rc;
  // Only a Y4M input can get here, since PlanTheRest guarantees at least one frame for the test
  // pattern.
  if (n == 0) return FailText(a.fromY4m, "the Y4M file holds no frame");
  if (!writer->Finish(error)) return FailText(a.out, error);
  // Must follow a successful Finish; the returns above leave the cleanup armed, so the incomplete
  // file goes.
  cleanup.Keep();
  PrintMakeSummary(a, p, *writer, n);
  return 0;
}

// The arguments and option pointers are static because both callbacks, which capture nothing, use
// them after this function has returned.
Command MakeCommand() {
  static MakeArgs make;  // CLI11 writes into it while parsing
  static CLI::Option *sizeOption = nullptr, *fpsOption = nullptr, *framesOption = nullptr;
  return {"make", "write a QZV file: a moving test pattern and a tone, the frames of a Y4M file, or the MJPEG pictures of another file",
          [](CLI::App& app) {
            app.add_option("OUT", make.out, "the QZV file to write")->required();
            framesOption = app.add_option("--frames", make.frames, "number of video frames (default 50)")
                               ->check(CLI::Range(1, 1000000));
            sizeOption = app.add_option("--size", make.size, "picture size WxH (default 320x240)");
            fpsOption = app.add_option("--fps", make.fps,
                                       "frames per second: 25, 29.97, a fraction (30000/1001) or ntsc, pal, film, "
                                       "ntsc-film (default 25)");
            app.add_option("--audio", make.audio, "audio sample rate, or none (default 48000)");
            app.add_flag("--fields", make.fields, "store every frame as two fields (FLDA/FLDB)");
            app.add_option("--torn", make.torn, "stop writing at this byte, as an interrupted capture does");
            app.add_option("--from-y4m", make.fromY4m, "take the frames from this Y4M file");
            app.add_option("--from", make.from,
                           "copy the MJPEG pictures and PCM audio of this file (MKV, AVI, MOV ...) without re-encoding");
            app.add_option("--quality", make.quality, "JPEG quality (default 85)")->check(CLI::Range(1, 100));
            app.add_option("--chroma", make.chroma, "chroma subsampling (default 420)")
                ->check(CLI::IsMember({"420", "422", "444"}));
            app.add_option("--mask", make.mask, "mask the frame data with this 32-bit value (hexadecimal)");
            app.add_option("--aspect", make.aspect, "display aspect of the picture: 16:9, 4:3 or a number (1.7777778)");
            app.add_flag("--force", make.force, "replace OUT when it exists");
            app.footer("Examples:\n  qzv make sample.qzv --frames 100 --size 720x576 --fields --aspect 16:9\n"
                       "  qzv make ntsc.qzv --size 720x480 --fps ntsc --aspect 4:3");
          },
          [](Session& s) {
            // The count tells a typed option from a default, which the value cannot: --fps 25
            // equals the default, yet must override a Y4M file's rate.
            make.sizeGiven = sizeOption && sizeOption->count() > 0;
            make.fpsGiven = fpsOption && fpsOption->count() > 0;
            make.framesGiven = framesOption && framesOption->count() > 0;
            return RunMake(s, make);
          }};
}

}  // namespace qzvtool
