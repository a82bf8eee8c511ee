// One QZV capture opened through the plug-in QZVReader_x64, as a host opens it: the module loaded
// by absolute path from <this module's folder>/../, the host bound, a reader, Init, OpenAudio.
// Every reader call is made under the capture's mutex, and each picture is copied out of the
// plug-in's frame before the call returns. Nothing here knows GStreamer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hostkit.h"
#include "timing.h"

namespace qzvgst {

// The pixel layout handed downstream: the capture's own where the plug-in offers it.
enum class Layout {
  I420,  // 4:2:0 files (the plug-in's YV12, planes swapped into Y, U, V)
  YUY2,  // 4:2:2 files, packed as the plug-in decodes them
  Y444,  // 4:4:4 files (the plug-in's YV24)
  BGR,   // anything else, as the plug-in's 24-bit RGB (rows top first)
};
const char* LayoutName(Layout l);

struct VideoFacts {
  std::int64_t width = 0, height = 0;
  double fps = 0;
  Rate rate;
  double aspect = 0;  // picture aspect; 0: unknown
  int sarNum = 1, sarDen = 1;
  int fieldOrder = 0;  // 0 progressive; 1 field A (even lines) first = top field first; 2 bottom first
  std::int64_t frames = 0;
  Layout layout = Layout::BGR;
};

struct AudioFacts {
  bool present = false;
  std::uint32_t rate = 0;
  int channels = 0;
  int bits = 0;  // 8 (unsigned), 16, 24, 32 (signed, little-endian)
  std::uint64_t samples = 0;
  std::uint32_t BytesPerSample() const { return static_cast<std::uint32_t>(channels) * static_cast<std::uint32_t>(bits / 8); }
};

// Why an open failed, for the host's error class.
enum class OpenFailure { None, PluginMissing, NotQzv, Unreadable, NoFrames };

// Destination planes of one picture: up to three, each with its row stride in bytes.
struct Planes {
  std::uint8_t* data[3] = {};
  std::int64_t stride[3] = {};
};

class Capture {
 public:
  // Opens path (a local file name). On failure null, with why and a message naming the file.
  // A capture whose frame table had to be rebuilt (an interrupted one) is read from the table the
  // plug-in rebuilds in memory: the file is never written; rebuiltInMemory tells the caller.
  static std::unique_ptr<Capture> Open(const std::string& path, OpenFailure& why, std::string& message);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const VideoFacts& Video() const { return m_video; }
  const AudioFacts& Audio() const { return m_audio; }
  bool RebuiltInMemory() const { return m_rebuilt; }
  // Why the audio is not offered when the file announces some; empty otherwise.
  const std::string& AudioProblem() const { return m_audioProblem; }

  // Frame index (0 .. frames-1) into out, laid out as Video().layout with the visible size.
  bool CopyFrame(std::int64_t index, const Planes& out, std::string& error);
  // Samples [start, start + count) into out (count × BytesPerSample bytes); zeros is set when the
  // plug-in stood silence in for audio frames it could not read.
  bool ReadAudio(std::uint64_t start, std::uint64_t count, void* out, bool& zeros, std::string& error);

 private:
  Capture() = default;
  // The host's progress object: the plug-in rebuilds a missing frame table in memory and writes
  // nothing.
  using Progress = hostkit::InMemoryRebuild;

  std::mutex m_mutex;
  std::unique_ptr<Progress> m_progress;  // outlives the reader, which keeps a plain pointer to it
  hostkit::ComRef<IQZVideoStream> m_reader;
  hostkit::ComRef<IQZBasicAudioReader> m_audioReader;
  hostkit::ComRef<IQZStatus> m_status;
  hostkit::ComRef<IQZColorFormatSupport> m_color;
  std::string m_path;
  VideoFacts m_video;
  AudioFacts m_audio;
  bool m_videoOpen = false, m_audioOpen = false, m_rebuilt = false;
  std::string m_audioProblem;
};

// The plug-in's log lines go to this function (set once, before the first Open).
using LogSink = void (*)(const std::string& line);
void SetLogSink(LogSink sink, bool verbose);

}  // namespace qzvgst
