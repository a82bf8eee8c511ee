// qzv salvage DAMAGED -o NEW [--keep-partial] [--json] [--force]: scans DAMAGED (never written)
// and writes its whole frames into NEW through the tool's own writer, then prints what it kept
// and what it skipped as byte ranges. It needs no plug-in.
#include "cmd_salvage.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd_common.h"
#include "salvage.h"

#ifdef _WIN32
#include <io.h>
// Takes a FILE*, as the standard streams are, and turns it into the descriptor that the system
// call wants.
#define QZV_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define QZV_ISATTY(f) isatty(fileno(f))
#endif

namespace qzvtool {

namespace {

// The parsed command line. CLI11 writes into these fields while parsing, and the functions below
// only read them.
struct SalvageArgs {
  std::string file;
  std::string out;
  bool keepPartial = false;
  bool json = false;
  // Silences the text report alone: RunSalvage tests json first, so --json with --quiet still
  // prints the object.
  bool quiet = false;
  bool force = false;
};

// These words are the "kind" values of the JSON report, so changing one changes the output that
// scripts read. The switch has no default, which lets a compiler warn when a new Kind is not
// handled.
const char* KindText(qzvsalvage::Range::Kind k) {
  switch (k) {
    case qzvsalvage::Range::Kind::Frames: return "frames";
    case qzvsalvage::Range::Kind::Records: return "records";
    case qzvsalvage::Range::Kind::Skipped: return "skipped";
  }
  return "?";
}

// The wording goes inside the parentheses of the dropped-frame line in PrintText. None takes the
// text after the switch.
const char* PlacingText(qzvsalvage::ScanResult::Placing p) {
  switch (p) {
    case qzvsalvage::ScanResult::Placing::Table: return "places from the file's frame table";
    case qzvsalvage::ScanResult::Placing::Audio: return "places from the start samples of the audio frames";
    case qzvsalvage::ScanResult::Placing::None: break;
  }
  return "dropped frames of the file";
}

// Describes what the scan found, and RunSalvage calls it even when writing failed. The counts come
// from r; the picture size, the rate and whether there is sound come from o, the options for the
// new file.
void PrintText(const SalvageArgs& a, const qzvsalvage::ScanResult& r, const qzvwriter::Options& o) {
  std::printf("%s: %llu bytes\n", a.file.c_str(), static_cast<unsigned long long>(r.fileSize));
  for (const qzvsalvage::Range& g : r.ranges) {
    // The casts make the arguments match %llu, since a 64-bit integer type can be unsigned long on
    // some platforms.
    const auto b = static_cast<unsigned long long>(g.begin), e = static_cast<unsigned long long>(g.end);
    switch (g.kind) {
      case qzvsalvage::Range::Kind::Frames:
        std::printf("  kept     %llu..%llu: %llu video, %llu audio frames", b, e,
                    static_cast<unsigned long long>(g.video), static_cast<unsigned long long>(g.audio));
        if (g.mended) std::printf(" (%llu under a damaged chunk header)", static_cast<unsigned long long>(g.mended));
        std::printf("\n");
        break;
      case qzvsalvage::Range::Kind::Records:
        std::printf("  records  %llu..%llu\n", b, e);
        break;
      case qzvsalvage::Range::Kind::Skipped:
        // The end is exclusive, so the length is e - b: 100..150 is 50 bytes.
        std::printf("  skipped  %llu..%llu (%llu bytes): %s", b, e, e - b, qzvsalvage::ReasonText(g.reason));
        // In a skipped range g.video counts lost frames, while in a Frames range the same field
        // counts kept ones.
        if (g.video) std::printf(", %llu video frame%s lost", static_cast<unsigned long long>(g.video), g.video == 1 ? "" : "s");
        std::printf("\n");
        break;
    }
  }
  // %g drops trailing zeros: 25.0 prints as 25 and 30000/1001 as 29.97.
  std::printf("header: %s (%dx%d, %g fps)\n", r.header ? "from the file" : "reconstructed from the first good frame",
              o.width, o.height, o.frameRate);
  std::printf("video: %llu frames kept (%llu partial, %llu under a damaged chunk header), %llu lost\n",
              static_cast<unsigned long long>(r.videoKept), static_cast<unsigned long long>(r.videoPartial),
              static_cast<unsigned long long>(r.videoMended), static_cast<unsigned long long>(r.videoLost));
  if (r.videoDropped) {
    std::printf("video: %llu dropped-frame entr%s where frames are missing (%s), so the pictures stay in step "
                "with the sound\n",
                static_cast<unsigned long long>(r.videoDropped), r.videoDropped == 1 ? "y" : "ies",
                PlacingText(r.placedBy));
  }
  // At most one of the two endings appears, because the first needs o.audio to be empty and the
  // second needs it set.
  std::printf("audio: %llu frames kept (%llu under a damaged chunk header), %llu samples%s%s\n",
              static_cast<unsigned long long>(r.audioKept), static_cast<unsigned long long>(r.audioMended),
              static_cast<unsigned long long>(r.audioSamples),
              r.audioKept && !o.audio ? " (dropped: no audio format record)" : "",
              o.audio && r.audioFormatMended ? " (format from a record whose ID was damaged)" : "");
  if (r.audioSilence && o.audio) {
    std::printf("audio: %llu samples of silence where audio frames are missing (places from their start samples), so "
                "the sound stays in step with the pictures\n",
                static_cast<unsigned long long>(r.audioSilence));
  }
  if (!r.records.empty()) {
    std::printf("records carried over:");
    for (const qzvsalvage::RecordRef& ref : r.records) std::printf(" %s", ref.id.c_str());
    std::printf("\n");
  }
}

// Prints one object with the same keys whether or not the file was written, so a reader can tell
// the outcome from the values alone.
void PrintJson(const SalvageArgs& a, const qzvsalvage::ScanResult& r, const qzvwriter::Options& o, bool written,
               const std::string& error) {
  Json j = Json::Object();
  j.Set("schema_version", Json::Int(kJsonSchemaVersion));
  j.Set("file", Json::String(a.file));
  j.Set("output", Json::String(a.out));
  j.Set("written", Json::Bool(written));
  j.Set("result", Json::String(written ? "written" : "failed"));
  j.Set("result_reason", error.empty() ? Json::Null() : Json::String(error));
  // Repeats the value RunSalvage returns after this report; the two must change together.
  j.Set("exit_status", Json::Int(written ? 0 : 1));
  j.Set("size", Json::Uint(r.fileSize));
  Json header = Json::Object();
  header.Set("source", Json::String(r.header ? "file" : "reconstructed"));
  header.Set("width", Json::Int(o.width));
  header.Set("height", Json::Int(o.height));
  // Six decimals keep fractional rates apart from rounded ones: 30000/1001 gives 29.970030.
  header.Set("frame_rate", Json::Real(o.frameRate, 6));
  j.Set("header", std::move(header));
  Json video = Json::Object();
  video.Set("kept", Json::Uint(r.videoKept));
  video.Set("partial", Json::Uint(r.videoPartial));
  video.Set("mended", Json::Uint(r.videoMended));
  video.Set("lost", Json::Uint(r.videoLost));
  video.Set("dropped", Json::Uint(r.videoDropped));
  video.Set("placed_by", Json::String(r.placedBy == qzvsalvage::ScanResult::Placing::Table   ? "table"
                                      : r.placedBy == qzvsalvage::ScanResult::Placing::Audio ? "audio"
                                                                                             : "none"));
  j.Set("video", std::move(video));
  Json audio = Json::Object();
  audio.Set("kept", Json::Uint(r.audioKept));
  audio.Set("mended", Json::Uint(r.audioMended));
  audio.Set("samples", Json::Uint(r.audioSamples));
  // Zero when the new file gets no audio, because no silence is written then; PrintText leaves its
  // line out in the same case.
  audio.Set("silence", Json::Uint(o.audio ? r.audioSilence : 0));
  // Tells what the scan found, whereas "written" below tells whether the output has audio.
  audio.Set("format", Json::String(!r.audio ? "none" : r.audioFormatMended ? "mended" : "file"));
  audio.Set("written", Json::Bool(o.audio.has_value()));
  j.Set("audio", std::move(audio));
  Json records = Json::Array();
  for (const qzvsalvage::RecordRef& ref : r.records) records.Push(Json::String(ref.id));
  j.Set("records", std::move(records));
  Json ranges = Json::Array();
  for (const qzvsalvage::Range& g : r.ranges) {
    Json range = Json::Object();
    range.Set("kind", Json::String(KindText(g.kind)));
    range.Set("begin", Json::Uint(g.begin));
    range.Set("end", Json::Uint(g.end));
    // Each range carries every key, with null where a key does not apply to its kind. A Records
    // range therefore has null for all five keys below.
    const bool frames = g.kind == qzvsalvage::Range::Kind::Frames, skipped = g.kind == qzvsalvage::Range::Kind::Skipped;
    range.Set("video", frames ? Json::Uint(g.video) : Json::Null());
    range.Set("audio", frames ? Json::Uint(g.audio) : Json::Null());
    range.Set("mended", frames ? Json::Uint(g.mended) : Json::Null());
    range.Set("reason", skipped ? Json::String(qzvsalvage::ReasonText(g.reason)) : Json::Null());
    range.Set("lost_video", skipped ? Json::Uint(g.video) : Json::Null());
    ranges.Push(std::move(range));
  }
  j.Set("ranges", std::move(ranges));
  std::printf("%s\n", j.Dump(true).c_str());
}

// Runs the checks on the paths, then the scan, then the writing, and reports last so that the
// report can tell whether the file was written. Returns 0 only when it was. A failure before the
// report prints no JSON object, only a message.
int RunSalvage(const SalvageArgs& a) {
  // Write below takes both the damaged file and the new path, so the two must be different files.
  // Each check puts its exit status into its own rc.
  if (int rc = 0; !OutputsApart({a.file}, {a.out}, rc)) return rc;
  if (int rc = 0; a.file == "-" && !InputReadable(a.file, rc)) return rc;  // the scan needs a seekable file
  // Passes true in place of a.force, so an existing file is not refused here; the next test does
  // that and names --force in its message.
  if (int rc = 0; !MayWrite(a.out, true, rc)) return rc;  // a folder
  if (!a.force && ReplacesAFile(a.out)) {
    std::fprintf(stderr, "qzv: %s: already exists (--force replaces it)\n", a.out.c_str());
    return 1;
  }
  qzvsalvage::ScanOptions so;
  so.keepPartial = a.keepPartial;
  // The progress line rewrites itself with a carriage return, which would only clutter a log, so
  // it is set up just for a terminal.
  if (QZV_ISATTY(stderr)) {
    // The lambda keeps the last percentage printed in shown, hence mutable. Starting at -1 lets 0%
    // through, and later calls with an unchanged percentage print nothing.
    so.progress = [shown = -1](std::uint64_t pos, std::uint64_t size) mutable {
      // Rounds down: 1500 of 4000 bytes gives 37. An empty file counts as 100, which avoids
      // dividing by zero. The newline that ends the line comes only with 100.
      const int percent = size ? static_cast<int>(100 * pos / size) : 100;
      if (percent == shown) return;
      shown = percent;
      std::fprintf(stderr, "\rscanning: %d%%%s", percent, percent == 100 ? "\n" : "");
      std::fflush(stderr);
    };
  }
  qzvsalvage::ScanResult r;
  std::string error;
  if (!qzvsalvage::Scan(a.file, so, r, error)) {
    std::fprintf(stderr, "qzv: %s\n", error.c_str());
    return 1;
  }
  // Only the reports use o; Write is given the scan result itself.
  const qzvwriter::Options o = qzvsalvage::OutputOptions(r);
  const bool written = qzvsalvage::Write(a.file, r, a.out, error);
  // On success PrintJson gets an empty error, which it prints as a null result_reason.
  if (a.json) {
    PrintJson(a, r, o, written, written ? std::string() : error);
  } else if (!a.quiet) {
    PrintText(a, r, o);
    if (written) std::printf("written: %s\n", a.out.c_str());
  }
  // The message goes to standard error in JSON mode too, so standard output holds nothing but the
  // object.
  if (!written) {
    std::fprintf(stderr, "qzv: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// args is static because CLI11 keeps references to its fields and fills them when it parses, after
// this function has returned. It also lets both lambdas use it without a capture.
Command SalvageCommand() {
  static SalvageArgs args;
  return {"salvage", "write every whole frame of a damaged QZV file into a new file, and say what was lost",
          [](CLI::App& app) {
            app.add_option("FILE", args.file, "the damaged QZV file (only read)")->required();
            app.add_option("-o,--output", args.out, "the new QZV file")->required();
            app.add_flag("--keep-partial", args.keepPartial, "also keep pictures that are cut short");
            app.add_flag("--json", args.json, "print the report as one JSON object");
            app.add_flag("-q,--quiet", args.quiet, "print no report; failures still go to standard error");
            app.add_flag("--force", args.force, "replace an existing output file");
            app.footer("Example:\n  qzv salvage damaged.qzv -o saved.qzv --keep-partial");
          },
          [](Session&) { return RunSalvage(args); }};
}

}  // namespace qzvtool
