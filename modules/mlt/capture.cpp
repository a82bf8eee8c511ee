#include "capture.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern "C" {
#include <framework/mlt_log.h>
}

namespace qzvmlt {

namespace {

constexpr DWORD kCodeRgb = 0;              // BI_RGB
constexpr DWORD kCodeRgb24 = 0xE436EB7Du;  // the RGB24 media-subtype code
constexpr DWORD kCodeYuy2 = 0x32595559u;   // "YUY2"
constexpr DWORD kCodeYv12 = 0x32315659u;   // "YV12"

std::string Hex(HRESULT hr) { return hostkit::HResultText(hr); }

// The plug-in's log lines go to MLT's log, at warning level for errors and warnings.
class MltHost final : public hostkit::Host {
 public:
  MltHost() {
    // Lines at the plug-in's level 5 and above are sent (its errors and warnings).
    SetLogThreshold(5, stderr);
    SetFeature(QZV_FEATURE_NON_RGB, true);  // YV12 and YUY2 as decoded, no RGB detour
    // Pictures are asked for in order while rendering: the plug-in may decode the next ones on
    // worker threads (QZV_DECODE_AHEAD in the environment still decides when set).
    SetFeature(QZV_FEATURE_DECODE_AHEAD, true);
  }
  HRESULT STDMETHODCALLTYPE Command(GUID client, GUID channel, LONG command, void* data, ULONG size, ULONG flags) override {
    if (command != QZV_LOGGER_CMD_WRITE) return hostkit::Host::Command(client, channel, command, data, size, flags);
    if (!data) return S_OK;
    hostkit::WString text(static_cast<const WCHAR*>(data), size);
    while (!text.empty() && (text.back() == WCHAR(0) || text.back() == WCHAR('\n') || text.back() == WCHAR('\r'))) text.pop_back();
    if (!text.empty()) mlt_log(nullptr, MLT_LOG_WARNING, "qzv plug-in: %s\n", hostkit::Utf8(text).c_str());
    return S_OK;
  }
};

// This module's own file, symlinks resolved: an MLT repository folder holds a link to it.
std::filesystem::path ModuleFile() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ModuleFile), &info) || !info.dli_fname) return {};
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname) : p;
}

bool LooksLikeQzv(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char head[16] = {};
  if (!in.read(head, sizeof head)) return false;
  return std::memcmp(head, "QZRIFF64", 8) == 0;
}

}  // namespace

// The host object lives as long as the process: the codec module the plug-in loads keeps a
// reference to it (QZSetHost) until the next decoder is made, which may be after the plug-in was
// unloaded and loaded again for a later capture.
MltHost& TheHost() {
  static auto* host = new MltHost;
  return *host;
}

class PluginHandle {
 public:
  std::unique_ptr<hostkit::Plugin> plugin;
  std::mutex lock;  // CreateReader (the class factory) from several producers' threads
};

namespace {

// One loaded plug-in while any capture is open.
std::shared_ptr<PluginHandle> LoadPlugin(std::string& error) {
  // Never destroyed: MLT may close its last producer from an exit handler, after this module's
  // static objects would have gone.
  static auto* lock = new std::mutex;
  static auto* current = new std::weak_ptr<PluginHandle>;
  std::lock_guard<std::mutex> guard(*lock);
  if (auto p = current->lock()) return p;
  const std::filesystem::path module = ModuleFile();
  if (module.empty()) {
    error = "cannot find the folder of the qzv MLT module";
    return nullptr;
  }
  // <module dir>/../QZVReader_x64.so: build/bin/mlt -> build/bin, lib/qzv/mlt -> lib/qzv.
  const std::filesystem::path path = module.parent_path().parent_path() / (QZV_READER_MODULE_NAME ".so");
  auto handle = std::make_shared<PluginHandle>();
  handle->plugin = hostkit::Plugin::Load(hostkit::Wide(path.string()), TheHost(), error);
  if (!handle->plugin) return nullptr;
  *current = handle;
  return handle;
}

}  // namespace

std::unique_ptr<Capture> Capture::Open(const std::string& file, std::string& error) {
  std::unique_ptr<Capture> c(new Capture());
  c->m_file = file;
  c->m_plugin = LoadPlugin(error);
  if (!c->m_plugin) return nullptr;
  if (!c->OpenVideo(error)) return nullptr;
  c->OpenAudio();
  return c;
}

Capture::VideoReader::~VideoReader() {
  if (init) video->Exit();
  color.Reset();
  video.Reset();
}

Capture::~Capture() {
  if (m_audioOpen) m_audio->CloseAudio();
  m_audio.Reset();
  m_audioReader.Reset();
  m_readers.clear();
}

std::unique_ptr<Capture::VideoReader> Capture::NewVideoReader(HRESULT* checked, std::string& error) {
  auto r = std::make_unique<VideoReader>();
  HRESULT hr;
  {
    std::lock_guard<std::mutex> guard(m_plugin->lock);
    hr = m_plugin->plugin->CreateReader(IID_IQZVideoStream, r->video.Put());
  }
  if (FAILED(hr)) {
    error = "the plug-in makes no reader (" + Hex(hr) + ")";
    return nullptr;
  }
  hostkit::ComRef<IQZStatus> status;
  r->video.As(IID_IQZColorFormatSupport, r->color);
  r->video.As(IID_IQZStatus, status);
  if (!r->color || !status) {
    error = "the plug-in's reader lacks one of its interfaces";
    return nullptr;
  }
  StatusInfo si{};
  si.pProgress = &r->progress;
  status->SetStatusInfo(&si);
  if (checked) {
    LONG reserved1 = -1, reserved2 = -1;
    *checked = r->video->CheckFile(m_file.c_str(), &reserved1, &reserved2);
  }
  hr = r->video->Init(m_file.c_str(), nullptr, 0);
  if (FAILED(hr)) {
    r->video->Exit();
    std::error_code ec;
    if (!std::filesystem::exists(m_file, ec)) {
      error = "no such file";
    } else if (!LooksLikeQzv(m_file)) {
      error = "not a QZV file (it does not begin with a QZRIFF64 root)";
    } else {
      error = "the plug-in cannot read its frames (Init answered " + Hex(hr) + ")";
    }
    return nullptr;
  }
  r->init = true;
  return r;
}

bool Capture::OpenVideo(std::string& error) {
  HRESULT checked = E_FAIL;
  std::unique_ptr<VideoReader> r = NewVideoReader(&checked, error);
  if (!r) return false;
  VideoStreamInfo vsi;
  std::memset(&vsi, 0, sizeof vsi);
  vsi.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  HRESULT hr = r->video->GetVideoInfo(&vsi);
  LONGLONG duration = 0;
  const HRESULT timeHr = SUCCEEDED(hr) ? r->video->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &duration) : hr;
  if (FAILED(hr) || FAILED(timeHr)) {
    error = "the plug-in gives no video format (" + Hex(FAILED(hr) ? hr : timeHr) + ")";
    return false;
  }
  Facts& f = m_facts;
  f.width = vsi.lWidth;
  f.height = vsi.lHeight;
  f.fps = vsi.dFrameRate;
  f.rate = RateRatio(vsi.dFrameRate);
  if (!f.rate.Valid() && f.fps > 0) f.rate = Reduced(static_cast<std::int64_t>(std::llround(f.fps * 1000000)), 1000000);
  f.sampleAspect = SampleAspect(vsi.dAspectRatio, f.width, f.height);
  f.fieldOrder = vsi.lFieldOrder;
  f.frames = FramesFromDuration(duration, f.fps);
  f.rebuilt = r->progress.asked || checked != S_OK;
  // MLT's buffers are sized in int: a picture of up to 4:2:2 bytes (2 per pixel, or 3 for RGB) well below that.
  const bool sizeOk = f.width > 0 && f.height > 0 && f.width <= 32768 && f.height <= 32768 &&
                      static_cast<std::int64_t>(f.width) * f.height * 3 <= (std::int64_t{1} << 30);
  if (!sizeOk || !f.rate.Valid() || f.frames <= 0) {
    error = "the capture has no frames to show (" + std::to_string(f.width) + " x " + std::to_string(f.height) + ", " +
            std::to_string(f.frames) + " frames)";
    return false;
  }
  // The capture's own chroma: YV12 for 4:2:0, YUY2 for 4:2:2 (the host offers no conversion
  // between them, so each is offered only where it is the decoded format), RGB otherwise.
  if (r->color->SetColorFormat(&QZV_COLOR_YV12, 0, 0) == S_OK) {
    f.layout = Layout::I420;
  } else if (r->color->SetColorFormat(&QZV_COLOR_YUY2, 0, 0) == S_OK) {
    f.layout = Layout::YUY2;
  } else {
    f.layout = Layout::RGB;
  }
  m_readers.push_back(std::move(r));
  return true;
}

Capture::VideoReader* Capture::TakeVideoReader(std::unique_lock<std::mutex>& lock, std::string& error) {
  const std::thread::id me = std::this_thread::get_id();
  VideoReader* wait = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_readersLock);
    // The one this thread used last, then any free one.
    for (auto& r : m_readers) {
      if (r->lastThread != me) continue;
      lock = std::unique_lock<std::mutex>(r->lock, std::try_to_lock);
      if (lock.owns_lock()) return r.get();
      wait = r.get();
    }
    for (auto& r : m_readers) {
      lock = std::unique_lock<std::mutex>(r->lock, std::try_to_lock);
      if (lock.owns_lock()) {
        r->lastThread = me;
        return r.get();
      }
    }
    // All busy: one more, unless there are enough (or the frame table had to be rebuilt, which
    // each new reader would do again).
    if (m_readers.size() < kMaxVideoReaders && !m_facts.rebuilt) {
      std::unique_ptr<VideoReader> r = NewVideoReader(nullptr, error);
      if (r) {
        r->lastThread = me;
        lock = std::unique_lock<std::mutex>(r->lock);
        m_readers.push_back(std::move(r));
        return m_readers.back().get();
      }
      mlt_log(nullptr, MLT_LOG_WARNING, "qzv: %s: no further reader (%s); waiting for one\n", m_file.c_str(), error.c_str());
    }
    if (!wait) wait = m_readers.front().get();
  }
  // Readers are never removed while the capture lives: wait is still there.
  lock = std::unique_lock<std::mutex>(wait->lock);
  wait->lastThread = me;
  return wait;
}

void Capture::OpenAudio() {
  const std::string& file = m_file;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> guard(m_plugin->lock);
    hr = m_plugin->plugin->CreateReader(IID_IQZVideoStream, m_audioReader.Put());
  }
  if (FAILED(hr)) return;
  hostkit::ComRef<IQZStatus> status;
  m_audioReader.As(IID_IQZBasicAudioReader, m_audio);
  m_audioReader.As(IID_IQZStatus, status);
  if (!m_audio || !status) return;
  StatusInfo si{};
  si.pProgress = &m_audioProgress;
  status->SetStatusInfo(&si);
  // A capture without audio is refused here; an interrupted one is tried all the same.
  if (m_audio->CheckAudioFile(file.c_str()) != S_OK && !m_facts.rebuilt) return;
  if (FAILED(m_audio->OpenAudio(file.c_str()))) {
    m_audio->CloseAudio();
    return;
  }
  m_audioOpen = true;
  AudioStreamInfo asi;
  std::memset(&asi, 0, sizeof asi);
  if (FAILED(m_audio->GetAudioInfo(&asi))) return;
  const WAVEFORMATEX w = asi.wfx;
  const bool usable = w.wFormatTag == WAVE_FORMAT_PCM && w.nChannels > 0 && w.nChannels <= 32 && w.nSamplesPerSec > 0 &&
                      w.nSamplesPerSec <= 768000 && (w.wBitsPerSample == 8 || w.wBitsPerSample == 16 ||
                                                     w.wBitsPerSample == 24 || w.wBitsPerSample == 32);
  if (!usable || asi.llTotalSamples <= 0) {
    if (!usable) mlt_log(nullptr, MLT_LOG_WARNING, "qzv: %s: the audio is not 8, 16, 24 or 32-bit PCM; it is left out\n", file.c_str());
    return;
  }
  m_facts.audioRate = static_cast<int>(w.nSamplesPerSec);
  m_facts.channels = w.nChannels;
  m_facts.bits = w.wBitsPerSample;
  m_facts.samples = asi.llTotalSamples;
}

std::size_t Capture::PictureBytes() const {
  const auto w = static_cast<std::size_t>(m_facts.width), h = static_cast<std::size_t>(m_facts.height);
  switch (m_facts.layout) {
    case Layout::I420: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    case Layout::YUY2: return w * h * 2;
    case Layout::RGB: return w * h * 3;
  }
  return 0;
}

bool Capture::Picture(std::int64_t index, std::uint8_t* out, std::string& error) {
  const Facts& f = m_facts;
  std::unique_lock<std::mutex> lock;
  VideoReader* r = TakeVideoReader(lock, error);
  if (!r) return false;
  if (f.layout != Layout::RGB) {
    const HRESULT hr = r->color->SetColorFormat(f.layout == Layout::I420 ? &QZV_COLOR_YV12 : &QZV_COLOR_YUY2, 0,
                                               QZV_COLOR_FORMAT_REQUEST);
    if (FAILED(hr)) {
      error = "the colour format was refused (SetColorFormat answered " + Hex(hr) + ")";
      return false;
    }
  }
  LONGLONG ms = FrameTime(index, f.fps);
  const BITMAPINFOHEADER* h = nullptr;
  const HRESULT hr = r->video->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &h, nullptr, 0);
  if (FAILED(hr) || !h) {
    error = "no picture for frame " + std::to_string(index) + " (GetVideoFrame answered " + Hex(FAILED(hr) ? hr : E_POINTER) + ")";
    return false;
  }
  // Everything below is read from the plug-in's frame: checked against its own header first.
  const std::uint64_t rows = h->biHeight < 0 ? -static_cast<std::int64_t>(h->biHeight) : h->biHeight;
  const std::uint64_t bw = h->biWidth > 0 ? static_cast<std::uint64_t>(h->biWidth) : 0;
  const auto w = static_cast<std::size_t>(f.width), hh = static_cast<std::size_t>(f.height);
  if (bw < w || rows < hh || h->biSize < 40 || h->biSize > 1024) {
    error = "the delivered picture is smaller than the stream";
    return false;
  }
  const auto* bits = reinterpret_cast<const std::uint8_t*>(h) + h->biSize;
  const std::uint64_t image = h->biSizeImage;
  switch (f.layout) {
    case Layout::I420: {
      const std::uint64_t cStride = (bw + 1) / 2, cRows = (rows + 1) / 2;
      if (h->biCompression != kCodeYv12 || image < bw * rows + 2 * cStride * cRows) break;
      const std::uint8_t* vPlane = bits + bw * rows;  // YV12: Y, V, U
      const std::uint8_t* uPlane = vPlane + cStride * cRows;
      const std::size_t cw = (w + 1) / 2, ch = (hh + 1) / 2;
      std::uint8_t* u = out + w * hh;
      std::uint8_t* v = u + cw * ch;
      for (std::size_t y = 0; y < hh; ++y) std::memcpy(out + y * w, bits + y * bw, w);
      for (std::size_t y = 0; y < ch; ++y) {
        std::memcpy(u + y * cw, uPlane + y * cStride, cw);
        std::memcpy(v + y * cw, vPlane + y * cStride, cw);
      }
      return true;
    }
    case Layout::YUY2: {
      const std::uint64_t stride = (bw * 16 + 31) / 32 * 4;
      if (h->biCompression != kCodeYuy2 || image < stride * rows) break;
      for (std::size_t y = 0; y < hh; ++y) std::memcpy(out + y * w * 2, bits + y * stride, w * 2);
      return true;
    }
    case Layout::RGB: {
      const std::uint64_t stride = (bw * 24 + 31) / 32 * 4;
      if ((h->biCompression != kCodeRgb && h->biCompression != kCodeRgb24) || h->biBitCount != 24 || image < stride * rows) break;
      const bool bottomUp = h->biHeight > 0;
      for (std::size_t y = 0; y < hh; ++y) {
        const std::uint8_t* row = bits + (bottomUp ? rows - 1 - y : y) * stride;
        std::uint8_t* to = out + y * w * 3;
        for (std::size_t x = 0; x < w; ++x) {  // the frame's rows are B, G, R
          to[3 * x] = row[3 * x + 2];
          to[3 * x + 1] = row[3 * x + 1];
          to[3 * x + 2] = row[3 * x];
        }
      }
      return true;
    }
  }
  error = "the delivered picture is not in the format asked for, or holds fewer bytes than its header describes";
  return false;
}

void Capture::I420ToYuy2(const std::uint8_t* i420, int width, int height, std::uint8_t* yuy2) {
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::uint8_t* uPlane = i420 + w * h;
  const std::uint8_t* vPlane = uPlane + cw * ch;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* luma = i420 + y * w;
    const std::uint8_t* u = uPlane + (y / 2) * cw;
    const std::uint8_t* v = vPlane + (y / 2) * cw;
    std::uint8_t* to = yuy2 + y * w * 2;
    std::size_t x = 0;
    for (; x + 1 < w; x += 2) {
      to[2 * x] = luma[x];
      to[2 * x + 1] = u[x / 2];
      to[2 * x + 2] = luma[x + 1];
      to[2 * x + 3] = v[x / 2];
    }
    if (x < w) {
      to[2 * x] = luma[x];
      to[2 * x + 1] = u[x / 2];
    }
  }
}

int Capture::SampleBytes() const {
  const int width = m_facts.bits == 8 ? 1 : m_facts.bits == 16 ? 2 : 4;
  return width * m_facts.channels;
}

bool Capture::Samples(std::int64_t start, int count, std::uint8_t* out, std::string& error) {
  const Facts& f = m_facts;
  if (count <= 0) return true;
  const int outBytes = SampleBytes();
  const int inBytes = f.channels * (f.bits / 8);
  std::memset(out, f.bits == 8 ? 0x80 : 0, static_cast<std::size_t>(count) * outBytes);  // silence past the end
  if (start >= f.samples || start + count <= 0) return true;
  const std::int64_t skip = start < 0 ? -start : 0;
  const std::int64_t first = start + skip;
  const int n = static_cast<int>(std::min<std::int64_t>(count - skip, f.samples - first));
  std::uint8_t* to = out + skip * outBytes;
  std::lock_guard<std::mutex> guard(m_audioLock);
  std::uint8_t* from = to;
  if (f.bits == 24) {
    m_audioBuffer.resize(static_cast<std::size_t>(n) * inBytes);
    from = m_audioBuffer.data();
  }
  const HRESULT hr = m_audio->GetAudioBuffer(first, from, n * inBytes);
  if (FAILED(hr)) {
    error = "no audio at sample " + std::to_string(first) + " (GetAudioBuffer answered " + Hex(hr) + ")";
    return false;
  }
  if (f.bits == 24) {  // widened to 32 bits, the low byte zero
    const std::size_t values = static_cast<std::size_t>(n) * f.channels;
    for (std::size_t i = 0; i < values; ++i) {
      to[4 * i] = 0;
      to[4 * i + 1] = from[3 * i];
      to[4 * i + 2] = from[3 * i + 1];
      to[4 * i + 3] = from[3 * i + 2];
    }
  }
  return true;
}

}  // namespace qzvmlt
