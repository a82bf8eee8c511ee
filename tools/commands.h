// The qzv subcommands, one file each (tools/cmd_NAME.cpp): a Command for the dispatch table in
// tools/qzv.cpp, and the arguments and Run function that the demo calls directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd_common.h"
#include "batch.h"
#include "session.h"

namespace qzvtool {

struct InfoArgs {
  BatchArgs batch;
  static InfoArgs Of(const std::string& file) {
    InfoArgs a;
    a.batch.inputs = {file};
    return a;
  }
};
int RunInfo(Session& session, const InfoArgs& a);
Command InfoCommand();

struct CheckArgs {
  BatchArgs batch;
  bool frames = false;  // also read and decode every frame
  static CheckArgs Of(const std::string& file) {
    CheckArgs a;
    a.batch.inputs = {file};
    return a;
  }
};
int RunCheck(Session& session, const CheckArgs& a);
Command CheckCommand();

struct RepairArgs {
  std::string file;
  bool yes = false;
  std::string output;  // repair a copy written here instead; FILE keeps every byte
  bool undo = false;   // restore the original from the undo record
  bool force = false;  // replace an existing output or undo record; undo a changed file
  bool json = false;   // the report as one JSON object
  bool quiet = false;  // no report
};
int RunRepair(Session& session, const RepairArgs& a);
Command RepairCommand();

struct ExportArgs {
  std::string file, video, audio, format;  // format empty: the one that suits the file
  bool force = false;                      // replace an existing output
  bool keepGoing = false;                  // a damaged frame repeats the one before it (a warning each)
  RangeArgs range;                         // --start, --duration
};
int RunExport(Session& session, const ExportArgs& a);
Command ExportCommand();

struct FrameArgs {
  std::string file, out;
  std::string at;                 // milliseconds, or a time [[HH:]MM:]SS[.fff] or HH:MM:SS:FF
  std::optional<LONGLONG> frame;  // a frame index instead
  bool force = false;             // replace an existing output
};
int RunFrame(Session& session, const FrameArgs& a);
Command FrameCommand();

struct SheetArgs {
  std::string file, out;
  int count = 12;      // frames on the sheet
  int width = 240;     // of each picture
  bool force = false;  // replace an existing output
  RangeArgs range;     // the part of the stream the frames are taken from
};
int RunSheet(Session& session, const SheetArgs& a);
Command SheetCommand();

struct MakeArgs {
  std::string out;
  int frames = 50;
  std::string size = "320x240";
  std::string fps = "25";  // a number, a fraction (30000/1001) or ntsc, pal, film, ntsc-film
  std::string audio = "48000";
  bool fields = false;
  std::optional<std::uint64_t> torn;
  std::string fromY4m;
  std::string from;  // an MJPEG file in another container (make_from.h)
  int quality = 85;
  std::string chroma = "420";
  std::string mask;  // hexadecimal; empty: no QZRVPI64 record
  std::string aspect;  // the display aspect (16:9, 4:3, 1.7777778); empty: unknown
  bool force = false;  // replace an existing file
  // Which of --size, --fps and --frames were given (a Y4M input supplies them otherwise).
  bool sizeGiven = false, fpsGiven = false, framesGiven = false;
};
int RunMake(Session& session, const MakeArgs& a);
Command MakeCommand();

// Prints the plug-in information and the interfaces a new reader answers (qzv plugin).
int PrintPlugin(Session& session);
Command PluginCommand();

// qzv env: the export lines for MLT and GStreamer (the --plugin option names the plug-in's folder).
Command EnvCommand(const Options& options);

// qzv demo: the plug-in information, then the sample below.
Command DemoCommand();
// Writes the built-in sample file into folder (empty: qzv-demo in the temporary folder), runs
// check, info, frame and repair on it and leaves the files there (the second half of qzv demo).
int DemoSample(Session& session, const std::string& folder);

}  // namespace qzvtool
