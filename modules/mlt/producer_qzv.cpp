// The MLT producer "qzv": QZV captures in melt, Shotcut and Kdenlive through the plug-in's exports.
//
// Video comes at the profile's rate (the capture frame whose time span holds the MLT frame's
// start; the same frame when the rates agree) in the capture's own chroma: 4:2:0 as yuv420p,
// 4:2:2 as yuv422 (packed YUY2), anything else as rgb; full range, as JPEG pictures are. Audio
// comes interleaved at the capture's rate and channel count, the samples of exactly the MLT
// frame's time span. MLT asks from several threads at once: the capture serialises the reader
// calls and every picture is copied into MLT's own buffer before the next request.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <framework/mlt.h>
}

#include "capture.h"

namespace {

using qzvmlt::Capture;
using qzvmlt::Layout;

constexpr const char kPositionProperty[] = "qzv.position";  // the frame's source position

qzvmlt::Ratio ProfileRate(mlt_producer producer) {
  mlt_profile profile = mlt_service_profile(MLT_PRODUCER_SERVICE(producer));
  if (!profile || profile->frame_rate_num <= 0 || profile->frame_rate_den <= 0) return {0, 0};
  return {profile->frame_rate_num, profile->frame_rate_den};
}

mlt_image_format ImageFormat(Layout layout) {
  switch (layout) {
    case Layout::I420: return mlt_image_yuv420p;
    case Layout::YUY2: return mlt_image_yuv422;
    case Layout::RGB: return mlt_image_rgb;
  }
  return mlt_image_rgb;
}

// What describes a picture of the capture, on the producer (meta.media.*, for an automatic
// profile and for the editors' clip properties) and on each frame.
void SetPictureProperties(mlt_properties p, const qzvmlt::Facts& f) {
  mlt_properties_set_int(p, "width", f.width);
  mlt_properties_set_int(p, "height", f.height);
  mlt_properties_set_double(p, "aspect_ratio", static_cast<double>(f.sampleAspect.num) / static_cast<double>(f.sampleAspect.den));
  mlt_properties_set_int(p, "progressive", f.fieldOrder == 0);
  mlt_properties_set_int(p, "top_field_first", f.fieldOrder == 1);
  mlt_properties_set_int(p, "colorspace", 601);
  // JPEG pictures use the whole 0-255 range.
  mlt_properties_set_int(p, "full_range", f.layout != Layout::RGB);
  mlt_properties_set(p, "color_range", "full");
}

void SetProducerProperties(mlt_producer producer, const qzvmlt::Facts& f, const char* file) {
  mlt_properties p = MLT_PRODUCER_PROPERTIES(producer);
  mlt_properties_set(p, "resource", file);
  mlt_properties_set_int(p, "seekable", 1);
  const std::int64_t length = qzvmlt::ProfileLength(f.frames, ProfileRate(producer), f.rate);
  mlt_properties_set_position(p, "length", static_cast<mlt_position>(length));
  mlt_properties_set_position(p, "out", static_cast<mlt_position>(length - 1));
  SetPictureProperties(p, f);
  mlt_properties_set_int(p, "meta.media.nb_streams", f.channels > 0 ? 2 : 1);
  mlt_properties_set_int(p, "video_index", 0);
  mlt_properties_set_int(p, "audio_index", f.channels > 0 ? 1 : -1);
  mlt_properties_set(p, "meta.media.0.stream.type", "video");
  mlt_properties_set(p, "meta.media.0.codec.name", "mjpeg");
  mlt_properties_set(p, "meta.media.0.codec.pix_fmt", f.layout == Layout::I420 ? "yuvj420p" : f.layout == Layout::YUY2 ? "yuvj422p" : "rgb24");
  mlt_properties_set_int(p, "meta.media.0.codec.width", f.width);
  mlt_properties_set_int(p, "meta.media.0.codec.height", f.height);
  mlt_properties_set_double(p, "meta.media.0.codec.frame_rate", static_cast<double>(f.rate.num) / static_cast<double>(f.rate.den));
  mlt_properties_set_int(p, "meta.media.width", f.width);
  mlt_properties_set_int(p, "meta.media.height", f.height);
  mlt_properties_set_int(p, "meta.media.frame_rate_num", static_cast<int>(f.rate.num));
  mlt_properties_set_int(p, "meta.media.frame_rate_den", static_cast<int>(f.rate.den));
  mlt_properties_set_int(p, "meta.media.sample_aspect_num", static_cast<int>(f.sampleAspect.num));
  mlt_properties_set_int(p, "meta.media.sample_aspect_den", static_cast<int>(f.sampleAspect.den));
  mlt_properties_set_int(p, "meta.media.progressive", f.fieldOrder == 0);
  mlt_properties_set_int(p, "meta.media.top_field_first", f.fieldOrder == 1);
  mlt_properties_set_int(p, "meta.media.colorspace", 601);
  mlt_properties_set(p, "meta.media.color_range", "full");
  mlt_properties_set_int(p, "meta.media.frames", static_cast<int>(f.frames));
  if (f.channels > 0) {
    mlt_properties_set(p, "meta.media.1.stream.type", "audio");
    mlt_properties_set(p, "meta.media.1.codec.name", f.bits == 8 ? "pcm_u8" : f.bits == 16 ? "pcm_s16le" : f.bits == 24 ? "pcm_s24le" : "pcm_s32le");
    mlt_properties_set_int(p, "meta.media.1.codec.sample_rate", f.audioRate);
    mlt_properties_set_int(p, "meta.media.1.codec.channels", f.channels);
    mlt_properties_set_int(p, "audio_frequency", f.audioRate);
    mlt_properties_set_int(p, "audio_channels", f.channels);
  }
}

// A buffer from MLT's pool, released unless handed on.
struct PoolBuffer {
  uint8_t* data = nullptr;
  explicit PoolBuffer(int size) : data(static_cast<uint8_t*>(mlt_pool_alloc(size))) {}
  ~PoolBuffer() { if (data) mlt_pool_release(data); }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  uint8_t* Release() { return std::exchange(data, nullptr); }
};

int GetImageOf(mlt_producer producer, mlt_frame frame, uint8_t** buffer, mlt_image_format* format, int* width, int* height) {
  auto* capture = static_cast<Capture*>(producer->child);
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
  const qzvmlt::Facts& f = capture->Info();
  const std::int64_t index =
      qzvmlt::SourceFrame(mlt_properties_get_position(fp, kPositionProperty), ProfileRate(producer), f.rate, f.frames);
  // The capture's own layout; a 4:2:0 picture goes out as yuv422 when that is what is asked
  // for (MLT's default), each chroma row serving two lines, so that nothing is interpolated.
  const bool toYuy2 = f.layout == Layout::I420 && *format == mlt_image_yuv422;
  const mlt_image_format ours = toYuy2 ? mlt_image_yuv422 : ImageFormat(f.layout);
  // MLT's size for the format, or the picture's own when larger (odd sizes: whole chroma samples).
  const int mltSize = mlt_image_format_size(ours, f.width, f.height, nullptr);
  const std::size_t own = toYuy2 ? static_cast<std::size_t>(f.width) * f.height * 2 : capture->PictureBytes();
  const std::size_t size = std::max<std::size_t>(own, mltSize > 0 ? static_cast<std::size_t>(mltSize) : 0);
  PoolBuffer pool(static_cast<int>(size));
  uint8_t* image = pool.data;
  if (!image) {
    mlt_log_error(MLT_PRODUCER_SERVICE(producer), "qzv: out of memory for frame %lld\n", static_cast<long long>(index));
    return 1;
  }
  std::memset(image + own, 0, size - own);
  std::string error;
  bool ok;
  if (toYuy2) {
    thread_local std::vector<uint8_t> planar;
    planar.resize(capture->PictureBytes());
    ok = capture->Picture(index, planar.data(), error);
    if (ok) Capture::I420ToYuy2(planar.data(), f.width, f.height, image);
  } else {
    ok = capture->Picture(index, image, error);
  }
  if (!ok) {
    mlt_log_error(MLT_PRODUCER_SERVICE(producer), "qzv: %s: %s\n",
                  mlt_properties_get(MLT_PRODUCER_PROPERTIES(producer), "resource"), error.c_str());
    return 1;
  }
  mlt_frame_set_image(frame, pool.Release(), static_cast<int>(size), mlt_pool_release);
  *buffer = image;
  *format = ours;
  *width = f.width;
  *height = f.height;
  mlt_properties_set_int(fp, "format", ours);
  return 0;
}

int GetAudioOf(mlt_producer producer, mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
               int* samples) {
  auto* capture = static_cast<Capture*>(producer->child);
  const qzvmlt::Facts& f = capture->Info();
  const qzvmlt::Ratio rate = ProfileRate(producer);
  const std::int64_t position = mlt_properties_get_position(MLT_FRAME_PROPERTIES(frame), kPositionProperty);
  // Exactly this MLT frame's time span: floor(n * rate / fps) up to floor((n + 1) * rate / fps).
  const std::int64_t first = qzvmlt::FirstSample(position, f.audioRate, rate);
  const std::int64_t count = qzvmlt::FirstSample(position + 1, f.audioRate, rate) - first;
  if (count <= 0 || count > (1 << 24)) return 1;
  const int bytes = static_cast<int>(count) * capture->SampleBytes();
  PoolBuffer pool(bytes);
  uint8_t* data = pool.data;
  if (!data) return 1;
  std::string error;
  if (!capture->Samples(first, static_cast<int>(count), data, error)) {
    mlt_log_error(MLT_PRODUCER_SERVICE(producer), "qzv: %s: %s\n",
                  mlt_properties_get(MLT_PRODUCER_PROPERTIES(producer), "resource"), error.c_str());
    return 1;
  }
  const mlt_audio_format ours = f.bits == 8 ? mlt_audio_u8 : f.bits == 16 ? mlt_audio_s16 : mlt_audio_s32le;
  mlt_frame_set_audio(frame, pool.Release(), ours, bytes, mlt_pool_release);
  *buffer = data;
  *format = ours;
  *frequency = f.audioRate;
  *channels = f.channels;
  *samples = static_cast<int>(count);
  return 0;
}

// The callbacks MLT calls: no exception goes back into MLT.
int GetImage(mlt_frame frame, uint8_t** buffer, mlt_image_format* format, int* width, int* height, int /*writable*/) noexcept {
  auto producer = static_cast<mlt_producer>(mlt_frame_pop_service(frame));
  try {
    return GetImageOf(producer, frame, buffer, format, width, height);
  } catch (const std::exception& e) {  // out of memory: no image for this frame
    mlt_log_error(MLT_PRODUCER_SERVICE(producer), "qzv: %s\n", e.what());
    return 1;
  }
}

int GetAudio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels, int* samples) noexcept {
  auto producer = static_cast<mlt_producer>(mlt_frame_pop_audio(frame));
  try {
    return GetAudioOf(producer, frame, buffer, format, frequency, channels, samples);
  } catch (const std::exception& e) {
    mlt_log_error(MLT_PRODUCER_SERVICE(producer), "qzv: %s\n", e.what());
    return 1;
  }
}

int GetFrame(mlt_producer producer, mlt_frame_ptr frame, int /*index*/) {
  *frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
  if (!*frame) return 1;
  auto* capture = static_cast<Capture*>(producer->child);
  const qzvmlt::Facts& f = capture->Info();
  mlt_properties fp = MLT_FRAME_PROPERTIES(*frame);
  // The position within the clip: a cut "in=20" asks for frame 20 here, not for frame 0.
  mlt_properties_set_position(fp, kPositionProperty, mlt_producer_frame(producer));
  mlt_frame_set_position(*frame, mlt_producer_position(producer));
  SetPictureProperties(fp, f);
  mlt_properties_set_int(fp, "format", ImageFormat(f.layout));
  mlt_properties_set_int(fp, "meta.media.width", f.width);
  mlt_properties_set_int(fp, "meta.media.height", f.height);
  mlt_frame_push_service(*frame, producer);
  mlt_frame_push_get_image(*frame, GetImage);
  if (f.channels > 0) {
    mlt_properties_set_int(fp, "audio_frequency", f.audioRate);
    mlt_properties_set_int(fp, "audio_channels", f.channels);
    mlt_frame_push_audio(*frame, producer);
    mlt_frame_push_audio(*frame, reinterpret_cast<void*>(GetAudio));
  }
  mlt_producer_prepare_next(producer);
  return 0;
}

void CloseProducer(mlt_producer producer) {
  auto* capture = static_cast<Capture*>(producer->child);
  producer->close = nullptr;
  mlt_producer_close(producer);
  delete capture;
  std::free(producer);
}

}  // namespace

extern "C" {

static void* ProducerInit(mlt_profile profile, mlt_service_type, const char*, const void* arg) {
  const char* file = static_cast<const char*>(arg);
  if (!file || !*file) {
    mlt_log_error(nullptr, "qzv: no file given (qzv:FILE.qzv)\n");
    return nullptr;
  }
  std::string error;
  std::unique_ptr<Capture> capture;
  try {
    capture = Capture::Open(file, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!capture) {
    mlt_log_error(nullptr, "qzv: %s: %s\n", file, error.c_str());
    return nullptr;
  }
  if (capture->Info().rebuilt) {
    mlt_log_warning(nullptr,
                    "qzv: %s: an interrupted capture (no readable frame table); opened read-only with its table "
                    "rebuilt in memory. 'qzv repair %s' would fix the file.\n",
                    file, file);
  }
  mlt_producer producer = mlt_producer_new(profile);
  if (!producer) return nullptr;
  producer->child = capture.release();
  producer->get_frame = GetFrame;
  producer->close = reinterpret_cast<mlt_destructor>(CloseProducer);
  SetProducerProperties(producer, static_cast<Capture*>(producer->child)->Info(), file);
  return producer;
}

static mlt_properties Metadata(mlt_service_type, const char*, void*) {
  // producer_qzv.yml beside this module (found through the module's own file).
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&Metadata), &info) || !info.dli_fname) return nullptr;
  char* real = realpath(info.dli_fname, nullptr);
  std::string path = real ? real : info.dli_fname;
  std::free(real);
  const auto slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/producer_qzv.yml";
  return mlt_properties_parse_yaml(path.c_str());
}

__attribute__((visibility("default"))) MLT_REPOSITORY {
  MLT_REGISTER(mlt_service_producer_type, "qzv", ProducerInit);
  MLT_REGISTER_METADATA(mlt_service_producer_type, "qzv", Metadata, nullptr);
}

}  // extern "C"
