// One open QZV capture as the MLT producer sees it: video readers and an audio reader of the
// plug-in, each used by one thread at a time under its own lock, and the stream facts read at
// opening. MLT asks for pictures from several threads at once (real_time=-4) and for audio from
// another: a picture request takes a free video reader, the one its thread used last when that
// one is free, and another reader is opened only when all are busy (up to kMaxVideoReaders), so a
// one-thread render keeps one reader walking forward (which the plug-in decodes ahead for) and a
// parallel one decodes on as many threads as MLT renders with. Pictures and samples are copied
// into the caller's buffers before the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostkit.h"
#include "timing.h"

namespace qzvmlt {

// The layout a picture is delivered in: the capture's own chroma where the plug-in gives it.
enum class Layout {
  I420,  // 4:2:0 planar Y, U, V (the plug-in's YV12 with the chroma planes swapped)
  YUY2,  // 4:2:2 packed Y0 U Y1 V
  RGB,   // 8-bit R, G, B, top row first
};

struct Facts {
  int width = 0, height = 0;
  double fps = 0;
  Ratio rate;              // fps as a fraction
  Ratio sampleAspect{1, 1};
  int fieldOrder = 0;      // 0 progressive, 1 field A (even lines) first, 2 field B first
  std::int64_t frames = 0;
  Layout layout = Layout::RGB;
  bool rebuilt = false;    // the frame table was rebuilt in memory: an interrupted capture
  // Audio; channels 0 when the capture has none the plug-in reads.
  int audioRate = 0, channels = 0, bits = 0;
  std::int64_t samples = 0;
};

// The plug-in, loaded once per process from <this module's folder>/../QZVReader_x64.so.
class PluginHandle;

// The host's progress object refuses to let the plug-in write into the capture (an editor never
// repairs) but lets it rebuild a missing frame table in memory.
using ReadOnlyProgress = hostkit::InMemoryRebuild;

class Capture {
 public:
  static constexpr std::size_t kMaxVideoReaders = 8;

  // Opens the file; null with the reason in error (for the log).
  static std::unique_ptr<Capture> Open(const std::string& file, std::string& error);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const Facts& Info() const { return m_facts; }
  // Bytes of one picture in Info().layout.
  std::size_t PictureBytes() const;
  // Capture frame index into out (PictureBytes() bytes); false with the reason.
  bool Picture(std::int64_t index, std::uint8_t* out, std::string& error);
  // count interleaved sample frames from start into out, in the capture's format widened to 16
  // or 32 bits (see SampleBytes); zeros past the end of the audio. false with the reason.
  bool Samples(std::int64_t start, int count, std::uint8_t* out, std::string& error);
  // A 4:2:0 picture (I420, width x height) as 4:2:2 packed YUY2 rows of width * 2 bytes, each
  // chroma row serving two lines, as the plug-in's own conversion does; an odd last column
  // gets its Y and U.
  static void I420ToYuy2(const std::uint8_t* i420, int width, int height, std::uint8_t* yuy2);
  // Bytes of one interleaved sample frame as delivered: 16-bit stays 16-bit, 24 and 32 become
  // 32-bit, 8-bit stays unsigned 8-bit.
  int SampleBytes() const;

 private:
  // One video reader of the plug-in, Init done on the capture.
  struct VideoReader {
    std::mutex lock;  // held while one thread uses the reader
    ReadOnlyProgress progress;  // before the reader, which keeps a plain pointer to it
    hostkit::ComRef<IQZVideoStream> video;
    hostkit::ComRef<IQZColorFormatSupport> color;
    bool init = false;
    std::thread::id lastThread;
    ~VideoReader();
  };
  Capture() = default;
  // A new reader with Init done; checked: CheckFile's answer. Null with the reason.
  std::unique_ptr<VideoReader> NewVideoReader(HRESULT* checked, std::string& error);
  bool OpenVideo(std::string& error);
  void OpenAudio();
  // A video reader for this thread, locked (lock.owns_lock()); null when none can be had.
  VideoReader* TakeVideoReader(std::unique_lock<std::mutex>& lock, std::string& error);

  std::string m_file;
  std::shared_ptr<PluginHandle> m_plugin;
  ReadOnlyProgress m_audioProgress;  // before the audio reader, which keeps a plain pointer to it
  Facts m_facts;
  std::mutex m_readersLock;  // m_readers itself (each reader has its own lock)
  std::vector<std::unique_ptr<VideoReader>> m_readers;
  std::mutex m_audioLock;
  hostkit::ComRef<IQZVideoStream> m_audioReader;
  hostkit::ComRef<IQZBasicAudioReader> m_audio;
  std::vector<std::uint8_t> m_audioBuffer;
  bool m_audioOpen = false;
};

}  // namespace qzvmlt
