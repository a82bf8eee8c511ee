/*
 * Opens one file through the plug-in's reader and hands its pictures and sound to a player as
 * plain planes and PCM bytes. The plug-in is loaded once and shared by every Capture, while each
 * Capture has a reader of its own. Open starts the reader, checks what it reports and records
 * size, rate, layout and audio facts; CopyFrame and ReadAudio rely on those facts later. Calls
 * into an opened reader run under the capture's mutex, because a colour request and a delivered
 * frame hold only until the next frame request. The destructor ends video and audio before it
 * releases the interfaces.
 */
#include "capture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qzvgst {

namespace {

// Colour codes of the frames the plug-in delivers (biCompression).
constexpr DWORD FourCC(char a, char b, char c, char d) {
  // The first character lands in the low byte, so 'Y','V','1','2' gives 0x32315659. Going through
  // unsigned char keeps a negative char from spreading its sign into the higher bytes.
  return static_cast<DWORD>(static_cast<unsigned char>(a)) | (static_cast<DWORD>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<DWORD>(static_cast<unsigned char>(c)) << 16) | (static_cast<DWORD>(static_cast<unsigned char>(d)) << 24);
}
// 24-bit RGB may arrive under kCodeRgb24 or under kCodeRgb; CopyFrame accepts both. kCodeBitfields
// only matters for finding where the image bytes begin.
constexpr DWORD kCodeRgb = 0, kCodeRgb24 = 0xE436EB7Du, kCodeBitfields = 3;
constexpr DWORD kCodeYV12 = FourCC('Y', 'V', '1', '2'), kCodeYUY2 = FourCC('Y', 'U', 'Y', '2'),
                kCodeYV24 = FourCC('Y', 'V', '2', '4');

LogSink g_sink = nullptr;
bool g_verbose = false;

// The host object: the kit's host with the plug-in's log lines sent to the sink.
class ModuleHost final : public hostkit::Host {
 public:
  // Answers the two logger commands here and leaves the rest to the base host. Lines are not
  // filtered by level here: the plug-in is told a level and is expected to hold back the others
  // itself.
  HRESULT STDMETHODCALLTYPE Command(GUID client, GUID channel, LONG command, void* data, ULONG size, ULONG flags) override {
    if (command == QZV_LOGGER_CMD_WRITE) {
      if (!g_sink || !data) return S_OK;
      // Trailing zeros and line ends are cut so that the sink gets a bare line; a line with
      // nothing left is dropped.
      hostkit::WString text(static_cast<const WCHAR*>(data), size);
      while (!text.empty() && (text.back() == WCHAR(0) || text.back() == WCHAR('\n') || text.back() == WCHAR('\r'))) text.pop_back();
      if (!text.empty()) g_sink(hostkit::Utf8(text));
      return S_OK;
    }
    if (command == QZV_LOGGER_CMD_GET_LEVEL) {
      if (!data || size < sizeof(LONG)) return E_INVALIDARG;
      // Every line when the host's debug output asks for detail, else warnings and errors.
      const LONG level = g_sink ? (g_verbose ? 1 : 4) : 0x7FFFFFFF;
      std::memcpy(data, &level, sizeof level);
      return S_OK;
    }
    return hostkit::Host::Command(client, channel, command, data, size, flags);
  }
};

// This module's own file, through the dynamic loader.
std::filesystem::path ThisModule() {
  // dladdr looks up the object that contains this function's address, which gives this module and
  // not the host program. Symbolic links are resolved because SharedPlugin climbs the parent
  // directories; if that fails, the loader's own name for the file is used.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisModule), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname) : p;
}

// The plug-in, loaded once per process and kept until the process ends (its host is bound for
// that long, and the readers of every element share it).
struct Shared {
  // Held during the whole load, so a second thread waits for the first one and then sees its
  // plug-in or its error.
  std::mutex mutex;
  ModuleHost host;
  std::unique_ptr<hostkit::Plugin> plugin;
  std::string error;
  bool tried = false;
};

Shared& TheShared() {
  static Shared* shared = new Shared();  // never destroyed: readers may live until exit
  return *shared;
}

// The first call loads the plug-in; later calls return the same pointer, or null with the same
// error text, as a failed load is not tried again. The pointer stays usable after the lock is
// released because Shared is never destroyed.
hostkit::Plugin* SharedPlugin(std::string& error) {
  Shared& s = TheShared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.tried) {
    s.tried = true;
    const std::filesystem::path self = ThisModule();
    // Two levels up from the module: /a/b/c/module.so leads to /a/b/QZVReader_x64.so.
    const std::filesystem::path plugin = self.parent_path().parent_path() / ("QZVReader_x64" + std::string(".so"));
    // A player asks for pictures in the capture's own layout and walks forward: the plug-in may
    // decode the next frames ahead. The YV12-to-YUY2 conversion is not offered, so that a 4:2:2
    // file decodes to YUY2 directly and 4:2:0 stays 4:2:0.
    s.host.SetFeature(QZV_FEATURE_NON_RGB, true);
    // Both features are set before Load, so the answers are in place by the time the plug-in can
    // ask.
    s.host.SetFeature(QZV_FEATURE_DECODE_AHEAD, true);
    s.plugin = hostkit::Plugin::Load(hostkit::Wide(plugin.string()), s.host, s.error);
  }
  error = s.error;
  return s.plugin.get();
}

// Compares bytes 0 to 7 and 16 to 23; the eight between them are ignored. A file shorter than 24
// bytes fails the read and answers false. Open uses this only to word a failed Init.
bool LooksLikeQzv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[24] = {};
  return in.read(head, sizeof head) && std::memcmp(head, "QZRIFF64", 8) == 0 && std::memcmp(head + 16, "QZJVID64", 8) == 0;
}

std::string Hr(HRESULT hr) { return hostkit::HResultText(hr); }

// Widened before the negation, since the positive of the lowest LONG, 2147483648, does not fit a
// LONG.
std::uint64_t Abs(LONG v) { return v < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(v)) : static_cast<std::uint64_t>(v); }
// Rounds up, as an odd size still needs a chroma sample for its last pixel: 1079 rows have 540
// chroma rows.
std::uint64_t Half(std::uint64_t v) { return (v + 1) / 2; }

}  // namespace

void SetLogSink(LogSink sink, bool verbose) {
  g_sink = sink;
  g_verbose = verbose;
}

const char* LayoutName(Layout l) {
  switch (l) {
    case Layout::I420: return "I420";
    case Layout::YUY2: return "YUY2";
    case Layout::Y444: return "Y444";
    case Layout::BGR: return "BGR";
  }
  return "BGR";
}


// Returns null with why and message set on failure, and leaves why at None on success. Once the
// Capture exists, an early return lets its destructor undo whatever was started.
std::unique_ptr<Capture> Capture::Open(const std::string& path, OpenFailure& why, std::string& message) {
  why = OpenFailure::None;
  std::string error;
  hostkit::Plugin* plugin = SharedPlugin(error);
  if (!plugin) {
    why = OpenFailure::PluginMissing;
    message = error;
    return nullptr;
  }
  std::unique_ptr<Capture> c(new Capture());
  c->m_path = path;
  HRESULT hr = plugin->CreateReader(IID_IQZVideoStream, c->m_reader.Put());
  if (SUCCEEDED(hr)) {
    c->m_reader.As(IID_IQZBasicAudioReader, c->m_audioReader);
    c->m_reader.As(IID_IQZStatus, c->m_status);
    c->m_reader.As(IID_IQZColorFormatSupport, c->m_color);
  }
  // The results of the As calls are not looked at, so a missing interface shows up here as a null
  // pointer.
  if (FAILED(hr) || !c->m_audioReader || !c->m_status || !c->m_color) {
    why = OpenFailure::PluginMissing;
    message = "the plug-in makes no reader with its interfaces (" + Hr(hr) + ")";
    return nullptr;
  }
  // The reader uses the progress object without taking a reference, so the Capture owns it and
  // withdraws it in the destructor. It is handed over before Init because opening may already read
  // frame tables.
  c->m_progress = std::make_unique<Progress>();
  StatusInfo status{};
  status.pProgress = c->m_progress.get();
  c->m_status->SetStatusInfo(&status);

  // Declared after c on purpose: on an early return the lock is released first, and only then does
  // the destructor of c run, which takes the same mutex. The other order would deadlock.
  std::lock_guard<std::mutex> lock(c->m_mutex);
  hr = c->m_reader->Init(path.c_str(), nullptr, 0);
  c->m_videoOpen = true;  // Exit is owed even after a failed Init
  if (FAILED(hr)) {
    if (!LooksLikeQzv(path)) {
      why = OpenFailure::NotQzv;
      message = path + ": not a QZV file (it does not begin with a QZRIFF64 root of form QZJVID64)";
    } else {
      why = OpenFailure::Unreadable;
      message = path + ": the plug-in cannot read frames from it (Init answered " + Hr(hr) + ")";
    }
    return nullptr;
  }
  VideoStreamInfo vsi;
  // Zeroed first because the plug-in leaves bytes it does not name as they were passed.
  std::memset(&vsi, 0, sizeof vsi);
  vsi.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  hr = c->m_reader->GetVideoInfo(&vsi);
  LONGLONG durationMs = 0;
  // The duration is asked for only when the video info succeeded; otherwise its error is carried
  // on, so the message reports the first failure.
  const HRESULT timeHr = FAILED(hr) ? hr : c->m_reader->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &durationMs);
  if (FAILED(hr) || FAILED(timeHr)) {
    why = OpenFailure::Unreadable;
    message = path + ": the plug-in gives no video format or duration (" + Hr(FAILED(hr) ? hr : timeHr) + ")";
    return nullptr;
  }
  VideoFacts& v = c->m_video;
  v.width = vsi.lWidth;
  v.height = vsi.lHeight;
  v.fps = vsi.dFrameRate;
  v.rate = RateOf(v.fps);
  v.aspect = vsi.dAspectRatio;
  v.fieldOrder = vsi.lFieldOrder == 1 || vsi.lFieldOrder == 2 ? static_cast<int>(vsi.lFieldOrder) : 0;
  v.frames = FramesFromDuration(durationMs, v.fps);
  SampleAspect(v.aspect, v.width, v.height, v.sarNum, v.sarDen);
  // Beyond this check width and height lie between 1 and 65535, so CopyFrame can turn them into
  // unsigned values without loss.
  if (v.frames <= 0 || v.rate.num == 0 || v.width <= 0 || v.height <= 0 || v.width > 65535 || v.height > 65535) {
    why = OpenFailure::NoFrames;
    message = path + ": no frames to play (" + std::to_string(v.width) + " x " + std::to_string(v.height) + ", " +
              std::to_string(v.fps) + " fps, " + std::to_string(durationMs) + " ms)";
    return nullptr;
  }
  // The capture's own layout: the first colour format the plug-in offers for this file (a test
  // call without the request flag), else its RGB.
  v.layout = Layout::BGR;
  // Tried in order of preference, and only an exact S_OK counts as an offer; another success code
  // moves on to the next format.
  if (c->m_color->SetColorFormat(&QZV_COLOR_YV12, 0, 0) == S_OK) {
    v.layout = Layout::I420;
  } else if (c->m_color->SetColorFormat(&QZV_COLOR_YUY2, 0, 0) == S_OK) {
    v.layout = Layout::YUY2;
  } else if (c->m_color->SetColorFormat(&QZV_COLOR_YV24, 0, 0) == S_OK) {
    v.layout = Layout::Y444;
  }

  // Audio through the same reader. A file without audio fails OpenAudio; so does one whose
  // format the plug-in does not give.
  hr = c->m_audioReader->OpenAudio(path.c_str());
  // Set whatever OpenAudio answered, so CloseAudio follows a failed open too. Such a failure does
  // not fail Open: the capture then has pictures only.
  c->m_audioOpen = true;
  if (SUCCEEDED(hr)) {
    AudioStreamInfo asi;
    std::memset(&asi, 0, sizeof asi);
    hr = c->m_audioReader->GetAudioInfo(&asi);
    const WAVEFORMATEX& w = asi.wfx;
    const int bits = w.wBitsPerSample;
    if (FAILED(hr)) {
      c->m_audioProblem = "the plug-in gives no audio format (" + Hr(hr) + ")";
    } else if (w.wFormatTag != WAVE_FORMAT_PCM || (bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
               w.nChannels == 0 || w.nChannels > 64 || w.nSamplesPerSec == 0) {
      c->m_audioProblem = "its audio is not integer PCM of 8, 16, 24 or 32 bits (format tag " + std::to_string(w.wFormatTag) +
                          ", " + std::to_string(bits) + " bits, " + std::to_string(w.nChannels) + " channels)";
    } else if (asi.llTotalSamples > 0) {
      // A length of zero or less never gets here, so the cast to unsigned is exact and the audio
      // simply stays absent.
      AudioFacts& a = c->m_audio;
      a.present = true;
      a.rate = w.nSamplesPerSec;
      a.channels = w.nChannels;
      a.bits = bits;
      a.samples = static_cast<std::uint64_t>(asi.llTotalSamples);
    }
  }
  // Taken after both Init and OpenAudio, so a change made during either is seen.
  c->m_rebuilt = c->m_progress->asked;
  return c;
}

Capture::~Capture() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_videoOpen && m_reader) m_reader->Exit();
  if (m_audioOpen && m_audioReader) m_audioReader->CloseAudio();
  if (m_status) {
    // An empty record replaces the progress pointer while the object still exists, so the reader
    // is not left pointing at freed memory.
    StatusInfo none{};
    m_status->SetStatusInfo(&none);
  }
  m_color.Reset();
  m_status.Reset();
  m_audioReader.Reset();
  m_reader.Reset();
}

// The lock spans the colour request, the frame request and the copy: the request applies to the
// next frame only, and the header is valid only until then. The planes in out are written only
// after all checks have passed.
bool Capture::CopyFrame(std::int64_t index, const Planes& out, std::string& error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const VideoFacts& v = m_video;
  const GUID* format = v.layout == Layout::I420 ? &QZV_COLOR_YV12
                       : v.layout == Layout::YUY2 ? &QZV_COLOR_YUY2
                       : v.layout == Layout::Y444 ? &QZV_COLOR_YV24
                                                  : nullptr;
  // BGR makes no request and takes what the reader delivers by default.
  if (format) {
    const HRESULT hr = m_color->SetColorFormat(format, 0, QZV_COLOR_FORMAT_REQUEST);
    if (FAILED(hr)) {
      error = "the plug-in refuses the colour format " + std::string(LayoutName(v.layout)) + " (" + Hr(hr) + ")";
      return false;
    }
  }
  LONGLONG ms = FrameTimeMs(index, v.fps);
  const BITMAPINFOHEADER* h = nullptr;
  const HRESULT hr = m_reader->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &h, nullptr, 0);
  if (FAILED(hr) || !h) {
    error = "no picture for frame " + std::to_string(index) + " (GetVideoFrame answered " + Hr(FAILED(hr) ? hr : E_POINTER) + ")";
    return false;
  }
  // The delivered frame is checked against what is read from it: its size, code and image bytes.
  const std::uint64_t w = static_cast<std::uint64_t>(v.width), rows = static_cast<std::uint64_t>(v.height);
  // A negative width becomes 0 and fails the size check below. The height's sign gives row order,
  // not size, so it is removed here.
  const std::uint64_t fw = h->biWidth > 0 ? static_cast<std::uint64_t>(h->biWidth) : 0, fh = Abs(h->biHeight);
  // The image follows the header and either three 4-byte masks or a palette of 4-byte entries.
  // With a 40-byte header and no palette it begins at byte 40.
  const std::uint64_t headerBytes = (h->biSize ? h->biSize : 40) + (h->biCompression == kCodeBitfields ? 12 : std::uint64_t{h->biClrUsed} * 4);
  const auto* bits = reinterpret_cast<const std::uint8_t*>(h) + headerBytes;
  const DWORD want = v.layout == Layout::I420 ? kCodeYV12 : v.layout == Layout::YUY2 ? kCodeYUY2 : v.layout == Layout::Y444 ? kCodeYV24 : kCodeRgb24;
  const bool codeOk = h->biCompression == want || (v.layout == Layout::BGR && h->biCompression == kCodeRgb && h->biBitCount == 24);
  // A larger stored frame is accepted, and only its top left part is copied: 1088 stored rows can
  // serve a picture of 1080.
  if (!codeOk || fw < w || fh < rows) {
    error = "frame " + std::to_string(index) + " came as " + std::to_string(fw) + " x " + std::to_string(fh) +
            " in another colour format than asked for";
    return false;
  }
  // Packed rows are padded to a multiple of four bytes: 10 BGR pixels take 30 bytes and a stride
  // of 32. Planar rows have no padding, so 1920 x 1080 in I420 needs 2073600 + 2 * 518400 =
  // 3110400 bytes.
  std::uint64_t needed = 0, stride = 0;
  switch (v.layout) {
    case Layout::I420: needed = fw * fh + 2 * Half(fw) * Half(fh); break;
    case Layout::Y444: needed = 3 * fw * fh; break;
    case Layout::YUY2: stride = ((fw * 16 + 31) >> 3) & ~std::uint64_t{3}; needed = stride * fh; break;
    case Layout::BGR: stride = ((fw * 24 + 31) >> 3) & ~std::uint64_t{3}; needed = stride * fh; break;
  }
  // A header may leave biSizeImage at 0 for uncompressed images; the computed size is used then.
  const std::uint64_t image = h->biSizeImage ? h->biSizeImage : needed;
  if (image < needed) {
    error = "frame " + std::to_string(index) + " holds fewer bytes than its size needs";
    return false;
  }
  auto rowsOf = [](const std::uint8_t* src, std::uint64_t srcStride, std::uint8_t* dst, std::int64_t dstStride,
                   std::uint64_t n, std::uint64_t bytes) {
    for (std::uint64_t y = 0; y < n; ++y) std::memcpy(dst + static_cast<std::int64_t>(y) * dstStride, src + y * srcStride, bytes);
  };
  switch (v.layout) {
    case Layout::I420: {
      // YV12 stores V before U while I420 expects U first, so the two are swapped on the way out.
      // Offsets come from the stored size and copy lengths from the visible size; at 1920 x 1080
      // stored, V begins at 2073600 and U at 2592000.
      const std::uint64_t cs = Half(fw), cr = Half(fh);
      const std::uint8_t* vPlane = bits + fw * fh;
      const std::uint8_t* uPlane = vPlane + cs * cr;
      rowsOf(bits, fw, out.data[0], out.stride[0], rows, w);
      rowsOf(uPlane, cs, out.data[1], out.stride[1], Half(rows), Half(w));
      rowsOf(vPlane, cs, out.data[2], out.stride[2], Half(rows), Half(w));
      break;
    }
    case Layout::Y444:
      for (int p = 0; p < 3; ++p) rowsOf(bits + static_cast<std::uint64_t>(p) * fw * fh, fw, out.data[p], out.stride[p], rows, w);
      break;
    case Layout::YUY2:
      // Two pixels share four bytes, so an odd width is rounded up: 5 pixels copy 12 bytes. The
      // length is also capped by both strides to keep a row from running into the next.
      rowsOf(bits, stride, out.data[0], out.stride[0], rows,
             std::min({stride, 2 * (w + (w & 1)), static_cast<std::uint64_t>(out.stride[0])}));
      break;
    case Layout::BGR: {
      // Rows are bottom-up unless the height is negative.
      const bool bottomUp = h->biHeight > 0;
      for (std::uint64_t y = 0; y < rows; ++y) {
        // In a bottom-up image of 1088 stored rows, output row 0 is source row 1087, so rows left
        // out are those at the bottom of the picture.
        const std::uint64_t srcRow = bottomUp ? fh - 1 - y : y;
        std::memcpy(out.data[0] + static_cast<std::int64_t>(y) * out.stride[0], bits + srcRow * stride, 3 * w);
      }
      break;
    }
  }
  return true;
}

bool Capture::ReadAudio(std::uint64_t start, std::uint64_t count, void* out, bool& zeros, std::string& error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  zeros = false;
  const std::uint64_t bytes = count * m_audio.BytesPerSample();
  // The byte count is passed on as a LONG and the start as a signed 64-bit value, so larger ones
  // are refused before the casts.
  if (!m_audio.present || bytes > 0x7FFFFFFF || start > static_cast<std::uint64_t>(INT64_MAX)) {
    error = "no audio to read there";
    return false;
  }
  const HRESULT hr = m_audioReader->GetAudioBuffer(static_cast<LONGLONG>(start), out, static_cast<LONG>(bytes));
  if (FAILED(hr)) {
    error = "no audio at sample " + std::to_string(start) + " (GetAudioBuffer answered " + Hr(hr) + ")";
    return false;
  }
  // S_FALSE is a success code that the FAILED test lets through; it reaches the caller only by way
  // of zeros.
  zeros = hr == S_FALSE;
  return true;
}

}  // namespace qzvgst
