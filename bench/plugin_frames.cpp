// Frame delivery as a host sees it: the built plug-in module loaded by path, a reader opened on a
// capture written by the project's own writer (real JPEG pictures, the file in the page cache),
// every request a different frame, beside TurboJPEG decoding the same payloads from memory into
// preallocated planes. The ratio yardstick / plug-in is the share of the decoder's own speed a
// host gets; at the end the ratios are printed (of the medians when the run has repetitions).
//
//   BM_Bare/m            tjDecompressToYUVPlanes of material m's pictures, in turn; for field-coded
//                        material both fields of a frame straight into alternate lines.
//   BM_Plugin/m/layout   GetVideoFrame through the module: layout 0 the file's own planes ("YV12"
//                        for 4:2:0, "YV16" for 4:2:2), 1 "YUY2" (4:2:0 decoded to "YV12" and
//                        converted by the reader, 4:2:2 packed by the codec).
//   BM_Readers/m/mode    one reader per thread (1, 2, 4 threads) over one capture, wall clock:
//                        mode 0 each reader opens the file itself, mode 1 the host hands every
//                        reader the capture's one shared file info (its handle, table and lock).
#include <benchmark/benchmark.h>

#if defined(QZV_MODULE_PATH)

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QZVShared/FileInfo.h"
#include "QzvWriter.h"
#include "RatioReporter.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

struct Material {
  const char* name;
  int width, height, subsamp;
  bool noisy;
  bool fields;  // two pictures of half the height per frame
};

const Material kMaterials[] = {
    {"1080p_420_noisy", 1920, 1080, TJSAMP_420, true, false},
    {"1080p_422_noisy", 1920, 1080, TJSAMP_422, true, false},
    {"1080p_420_smooth", 1920, 1080, TJSAMP_420, false, false},
    {"1080p_422_smooth", 1920, 1080, TJSAMP_422, false, false},
    {"576p_420_noisy", 720, 576, TJSAMP_420, true, false},
    {"576p_422_noisy", 720, 576, TJSAMP_422, true, false},
    {"fields_2x540_420", 1920, 1080, TJSAMP_420, true, true},
    {"fields_2x288_420", 720, 576, TJSAMP_420, true, true},
};
constexpr int kMaterialCount = sizeof kMaterials / sizeof kMaterials[0];
constexpr int kFieldMaterials[] = {6, 7};
constexpr int kFrames = 4;  // distinct pictures per capture: every request misses the one-frame cache

constexpr std::uint32_t kCodeYV16 = 0x36315659;

// Colour ramps shifted by the seed, with fixed-seed noise for the noisy pictures; quality 90.
qzvwriter::Bytes MakeJpeg(int width, int height, int subsamp, bool noisy, int seed) {
  std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * height * 3);
  std::mt19937 rng(11 + seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &bgr[3 * (static_cast<std::size_t>(y) * width + x)];
      const int n = noisy ? static_cast<int>(rng() % 24) : 0;
      p[0] = static_cast<unsigned char>((x * 255 / width + n + seed * 7) & 0xFF);
      p[1] = static_cast<unsigned char>((y * 255 / height + n + seed * 3) & 0xFF);
      p[2] = static_cast<unsigned char>(((x + y) * 255 / (width + height) + n) & 0xFF);
    }
  }
  return qzvtest::EncodeJpegPicture(bgr.data(), width, height, TJPF_BGR, subsamp, 90);
}

// A material's pictures (two per frame for fields) and its capture on disk.
struct Capture {
  std::vector<qzvwriter::Bytes> pictures;
  std::string path;
};

qzvtest::TempDir& Dir() {
  static qzvtest::TempDir* dir = new qzvtest::TempDir;  // the captures live for the whole run
  return *dir;
}

const Capture& TheCapture(int material) {
  static std::map<int, Capture> made;
  auto found = made.find(material);
  if (found != made.end()) return found->second;
  const Material& m = kMaterials[material];
  Capture c;
  const int pictureHeight = m.fields ? m.height / 2 : m.height;
  for (int i = 0; i < kFrames * (m.fields ? 2 : 1); ++i) {
    c.pictures.push_back(MakeJpeg(m.width, pictureHeight, m.subsamp, m.noisy, i));
  }
  c.path = Dir().Path() + "/" + m.name + ".qzv";
  qzvwriter::Options o;
  o.width = m.width;
  o.height = m.height;
  o.fieldFlag = m.fields ? qzvwriter::kFlagFieldsFirst : 0;
  o.colorFormat = m.subsamp == TJSAMP_422 ? kCodeYV16 : qzvwriter::kColorYV12;
  std::string error;
  auto writer = qzvwriter::QzvWriter::Create(c.path, o, error);
  bool ok = writer != nullptr;
  for (int i = 0; ok && i < kFrames; ++i) {
    ok = m.fields ? writer->AddVideoFields(c.pictures[2 * i], c.pictures[2 * i + 1], error)
                  : writer->AddVideoFrame(c.pictures[i], error);
  }
  if (!ok || !writer->Finish(error)) std::fprintf(stderr, "%s: %s\n", m.name, error.c_str());
  // Read once, so that the file is in the page cache for every request.
  benchmark::DoNotOptimize(qzvtest::ReadWholeFile(c.path).size());
  return made.emplace(material, std::move(c)).first->second;
}

// The plug-in loaded once for the run, with a host that takes planar frames, shares captures and
// locks files; it has a capture's file info to hand out only while BM_Readers says so.
struct Plugin {
  qzvtest::FakeHost host;
  qzvtest::LoadedModule module;
  bool ok = false;
  Plugin() {
    module.KeepLoaded();
    if (!module.Load(QZV_MODULE_PATH)) return;
    for (LONG f : {QZV_FEATURE_NON_RGB, QZV_FEATURE_YV12_TO_YUY2, QZV_FEATURE_CAPTURE_SHARING, QZV_FEATURE_FILE_LOCK}) {
      host.SetFeature(f, S_OK);
    }
    host.SetCaptureFileInfo(nullptr, E_NOTIMPL);  // no capture to share unless a benchmark says so
    ok = module.setHost && module.getClassObject && module.setHost(&host, nullptr) == S_OK;
  }
};

Plugin& ThePlugin() {
  static Plugin* p = new Plugin;  // kept: the module stays loaded for the run
  return *p;
}

// A reader opened on path through the module, released at scope end. A host that converts "YV12"
// to "YUY2" is offered "YUY2" only for 4:2:0 files; 4:2:2 files give it to a host without that
// feature (packed by the codec). The feature word is the module's, rewritten by every new reader.
struct Reader {
  IQZVideoStream* stream = nullptr;
  IQZColorFormatSupport* colors = nullptr;
  Reader(const std::string& path, bool convertingHost) {
    Plugin& p = ThePlugin();
    p.host.SetFeature(QZV_FEATURE_YV12_TO_YUY2, convertingHost ? S_OK : E_NOTIMPL);
    if (!p.ok || p.module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)) != S_OK) return;
    if (stream->Init(path.c_str(), nullptr, 0) != S_OK ||
        stream->QueryInterface(IID_IQZColorFormatSupport, reinterpret_cast<void**>(&colors)) != S_OK) {
      Close();
    }
  }
  ~Reader() { Close(); }
  void Close() {
    if (colors) colors->Release();
    if (stream) {
      stream->Exit();
      stream->Release();
    }
    colors = nullptr;
    stream = nullptr;
  }
  // Frame i in format (colour code code); its header, or null when the format was refused or
  // another one delivered.
  const BITMAPINFOHEADER* Frame(int i, const GUID& format, DWORD code) {
    if (colors->SetColorFormat(&format, 0, QZV_COLOR_FORMAT_REQUEST) != S_OK) return nullptr;
    LONGLONG ms = static_cast<LONGLONG>(i) * 40;
    const BITMAPINFOHEADER* header = nullptr;
    if (stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0) != S_OK || !header ||
        header->biCompression != code) {
      return nullptr;
    }
    return header;
  }
};

const GUID& NativeFormat(const Material& m) { return m.subsamp == TJSAMP_422 ? QZV_COLOR_YV16 : QZV_COLOR_YV12; }
DWORD NativeCode(const Material& m) { return m.subsamp == TJSAMP_422 ? kCodeYV16 : qzvwriter::kColorYV12; }
constexpr DWORD kCodeYUY2 = 0x32595559;

// The yardstick: the same payloads decoded from memory into preallocated planes of the whole
// frame; a field-coded frame's two fields each straight into its own alternate lines.
void BM_Bare(benchmark::State& state) {
  const int material = static_cast<int>(state.range(0));
  const Material& m = kMaterials[material];
  state.SetLabel(m.name);
  const Capture& c = TheCapture(material);
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> plane[3];
  for (int p = 0; p < 3; ++p) {
    plane[p].resize(static_cast<std::size_t>(tjPlaneWidth(p, m.width, m.subsamp)) *
                    tjPlaneHeight(p, m.height, m.subsamp));
  }
  const int pictureHeight = m.fields ? m.height / 2 : m.height;
  const int pictures = static_cast<int>(c.pictures.size());
  int i = 0;
  for (auto _ : state) {
    for (int f = 0; f < (m.fields ? 2 : 1); ++f, i = (i + 1) % pictures) {
      unsigned char* planes[3];
      int strides[3];
      for (int p = 0; p < 3; ++p) {
        const int w = tjPlaneWidth(p, m.width, m.subsamp);
        strides[p] = m.fields ? 2 * w : w;
        planes[p] = plane[p].data() + (m.fields ? (i % 2) * w : 0);
      }
      const qzvwriter::Bytes& jpeg = c.pictures[i];
      if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, m.width, strides, pictureHeight, 0) != 0) {
        state.SkipWithError("decode failed");
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

void BM_Plugin(benchmark::State& state) {
  const int material = static_cast<int>(state.range(0));
  const Material& m = kMaterials[material];
  const bool yuy2 = state.range(1) == 1;
  state.SetLabel(std::string(m.name) + (yuy2 ? " YUY2" : " native"));
  Reader reader(TheCapture(material).path, m.subsamp == TJSAMP_420);
  if (!reader.stream) {
    state.SkipWithError("the reader did not open the capture (modules built?)");
    return;
  }
  const GUID& format = yuy2 ? QZV_COLOR_YUY2 : NativeFormat(m);
  const DWORD code = yuy2 ? kCodeYUY2 : NativeCode(m);
  int i = 0;
  for (auto _ : state) {
    const BITMAPINFOHEADER* header = reader.Frame(i, format, code);
    if (!header) {
      state.SkipWithError("GetVideoFrame failed or delivered another format");
      break;
    }
    benchmark::DoNotOptimize(header);
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

// Several readers of one capture, each on its own thread. In mode 1 the first thread makes the
// capture's file info as a capturing host would, and the host hands it to every reader.
struct SharedCapture {
  CQZVFileInfo* info = nullptr;
  ~SharedCapture() {
    if (info) CQZVFileInfo::Release(info);
  }
};

void BM_Readers(benchmark::State& state) {
  const int material = static_cast<int>(state.range(0));
  const bool shared = state.range(1) == 1;
  const Material& m = kMaterials[material];
  static SharedCapture capture;
  const std::string& path = TheCapture(material).path;
  if (state.thread_index() == 0) {
    state.SetLabel(std::string(m.name) + (shared ? " shared file info" : " own opens"));
    if (shared && !capture.info) {
      const auto wide = qzvtest::WidePath(path);
      if (CQZVFileInfo::Create(&capture.info, wide.c_str(), FI_READ, INVALID_HANDLE_VALUE) == S_OK) {
        capture.info->fi_ulFlags |= FI_CAPTURE_FILE;
        capture.info->fi_pFrameTable = CQZVFrameTable::Read(capture.info->fi_hFile, 6, kFrames, 0);
      }
    }
  }
  // The host's answer for key 57 stays as it is until the next benchmark's first thread.
  static std::atomic<int> ready{0};
  if (state.thread_index() == 0) {
    // Each reader the host hands the info to takes over one reference.
    if (shared && capture.info) capture.info->fi_lRefCount += state.threads();
    ThePlugin().host.SetCaptureFileInfo(shared ? capture.info : nullptr, shared && capture.info ? S_OK : E_NOTIMPL);
    ready.store(1);
  }
  while (ready.load() == 0) std::this_thread::yield();
  Reader reader(path, true);
  if (!reader.stream) {
    state.SkipWithError("the reader did not open the capture");
    return;
  }
  int i = state.thread_index() % kFrames;
  for (auto _ : state) {
    const BITMAPINFOHEADER* header = reader.Frame(i, NativeFormat(m), NativeCode(m));
    if (!header) {
      state.SkipWithError("GetVideoFrame failed");
      break;
    }
    benchmark::DoNotOptimize(header);
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) ready.store(0);
}

BENCHMARK(BM_Bare)->DenseRange(0, kMaterialCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plugin)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {0, 1}})
    ->Args({6, 0})
    ->Args({7, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Readers)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  auto ratio = [&](int material, const std::string& run, const char* what, const char* goal) {
    const std::string bare = "BM_Bare/" + std::to_string(material);
    if (reporter.times.count(run) && reporter.times.count(bare) && reporter.times[run] > 0) {
      std::printf("%-17s %-8s / TurboJPEG to planes = %5.3f  (goal %s)\n", kMaterials[material].name, what,
                  reporter.times[bare] / reporter.times[run], goal);
    }
  };
  for (int m = 0; m < kMaterialCount; ++m) {
    const std::string run = "BM_Plugin/" + std::to_string(m) + "/";
    const bool fields = kMaterials[m].fields;
    ratio(m, run + "0", kMaterials[m].subsamp == TJSAMP_422 ? "YV16" : "YV12", fields ? ">= 0.971 (1.03x)" : ">= 0.97");
    if (!fields) ratio(m, run + "1", "YUY2", ">= 0.95");
  }
  // Scaling: frames per second of n readers over those of one, from the wall clock.
  for (int mode : {0, 1}) {
    const std::string base = "BM_Readers/4/" + std::to_string(mode) + "/real_time/threads:";
    const auto one = reporter.realTimes.find(base + "1");
    if (one == reporter.realTimes.end()) continue;
    std::printf("readers %-16s", mode ? "shared file info" : "own opens");
    for (int n : {1, 2, 4}) {
      const auto run = reporter.realTimes.find(base + std::to_string(n));
      if (run != reporter.realTimes.end() && run->second > 0) std::printf("  %d: x%4.2f", n, one->second / run->second);
    }
    std::printf("  (goal linear: x2 and x4)\n");
  }
  benchmark::Shutdown();
  return 0;
}

#else

#include <cstdio>

int main() {
  std::printf("the plug-in and codec modules are not built: nothing to measure\n");
  return 0;
}

#endif  // QZV_MODULE_PATH
