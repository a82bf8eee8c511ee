// Video reading tests: a fake JPEG decoder put in place of the codec module through the reader's
// decoder factory, the payload the fake decodes,
// and a fixture that writes a capture, makes a reader as the class factory does and opens it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "dll/Exports.h"
#include "dll/ModuleLock.h"
#include "qzv/qzv.h"
#include "reader/DecoderFactory.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "reader_test_peer.h"
#include "support/FakeHost.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/VideoFrame.h"

namespace videotest {

using qzvtest::Bytes;
using WideString = std::basic_string<WCHAR>;

inline constexpr LONG kYV12 = static_cast<LONG>(QZ_CODE_YV12);
inline constexpr LONG kYUY2 = static_cast<LONG>(QZ_CODE_YUY2);
inline constexpr LONG kYV16 = static_cast<LONG>(QZ_CODE_YV16);
inline constexpr LONG kRGB = static_cast<LONG>(QZ_CODE_RGB);

// What the fake decoder decodes: width and height (16-bit each), the picture's fill value, then
// padding up to size bytes (at least 5).
inline Bytes FakePicture(std::uint16_t width, std::uint16_t height, std::uint8_t value, std::size_t size = 32) {
  Bytes b(std::max<std::size_t>(size, 5), 0xA5);
  b[0] = static_cast<std::uint8_t>(width);
  b[1] = static_cast<std::uint8_t>(width >> 8);
  b[2] = static_cast<std::uint8_t>(height);
  b[3] = static_cast<std::uint8_t>(height >> 8);
  b[4] = value;
  return b;
}

inline const GUID* GuidForCode(LONG code) {
  switch (static_cast<DWORD>(code)) {
    case QZ_CODE_RGB: return &QZV_COLOR_RGB24;
    case QZ_CODE_YV12: return &QZV_COLOR_YV12;
    case QZ_CODE_YUY2: return &QZV_COLOR_YUY2;
    case QZ_CODE_YV16: return &QZV_COLOR_YV16;
    case QZ_CODE_YV24: return &QZV_COLOR_YV24;
    default: return nullptr;
  }
}

// A decoder for FakePicture payloads. Output frames come from the allocator given to
// SetAllocator, in the colour format asked for (or the native one for -1) when it is one the
// decoder can produce. Luma (or every RGB byte) is the picture's value; sample k of the first
// chroma plane (V of "YV12") is value + 1 + k, of the second (U) value + 101 + k.
class FakeDecoder : public IJpegDecoder {
 public:
  struct Call {
    Bytes data;
    LONG codeIn;
    LONG bufferWidth;
    LONG height;
    LONG mode;
    HRESULT result;
    LONG bandThreads = 1;  // the band threads set when it was called
  };

  // The band interface, when offersBands: records the threads set.
  struct Bands : IJpegBandDecoder {
    FakeDecoder* owner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return owner->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->Release(); }
    HRESULT STDMETHODCALLTYPE SetBandThreads(LONG threads) override {
      owner->bandThreads = threads;
      return S_OK;
    }
    LONG STDMETHODCALLTYPE GetLastBands() override { return 0; }
  };

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!offersBands || !IsEqualIID(iid, IID_IJpegBandDecoder)) return E_NOINTERFACE;
    bands.owner = this;
    AddRef();
    *out = static_cast<IJpegBandDecoder*>(&bands);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllocator(IQZVideoAllocator* a, LONG) override {
    ++setAllocatorCalls;
    allocator = ComPtr<IQZVideoAllocator>(a);
    return setAllocatorResult;
  }
  HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame** frame, const void* data, ULONG size, LONG* code, LONG bufferWidth,
                                   LONG height, LONG mode, LONG) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    calls.push_back(Call{Bytes(p, p + size), *code, bufferWidth, height, mode, E_FAIL, bandThreads});
    const HRESULT hr = DecodeInto(frame, p, size, code, bufferWidth);
    calls.back().result = hr;
    if (FAILED(hr) && !leaveSlotOnFailure && *frame) {
      (*frame)->Release();
      *frame = nullptr;
    }
    return hr;
  }

  // Native format per picture value (default: native).
  LONG NativeFor(std::uint8_t value) const {
    auto it = nativeByValue.find(value);
    return it == nativeByValue.end() ? native : it->second;
  }

  LONG refs = 0;
  bool offersBands = false;
  LONG bandThreads = 1;
  Bands bands;
  ComPtr<IQZVideoAllocator> allocator;
  HRESULT setAllocatorResult = S_OK;
  int setAllocatorCalls = 0;
  LONG native = kYV12;
  std::map<std::uint8_t, LONG> nativeByValue;
  std::set<LONG> alsoProduces{kRGB};
  bool leaveSlotOnFailure = false;
  int reusedFrames = 0;
  std::vector<Call> calls;

 private:
  HRESULT DecodeInto(IQZVideoFrame** frame, const std::uint8_t* p, ULONG size, LONG* code, LONG bufferWidth) {
    if (!frame || !p || !code || size < 5 || !allocator) return E_FAIL;
    const LONG w = p[0] | (p[1] << 8), h = p[2] | (p[3] << 8);
    const std::uint8_t value = p[4];
    const LONG nativeCode = NativeFor(value);
    const LONG out = *code == -1 ? nativeCode : *code;
    if (out != nativeCode && !alsoProduces.count(out)) return E_FAIL;
    const GUID* guid = GuidForCode(out);
    if (!guid || w <= 0 || h <= 0) return E_FAIL;
    VideoFrameFormat format;
    BuildVideoFrameFormat(format, *guid, SIZE{w, h}, -1.0, bufferWidth);
    // Like the codec module, an incoming frame of the same format is decoded into in place.
    VideoFrameFormat incoming{};
    GetFrameFormat(incoming, *frame);
    const bool reuse = *frame && SameFrameGeometry(incoming, format);
    ResetVideoFrameFormat(incoming);
    if (reuse) ++reusedFrames;
    const HRESULT hr = reuse ? S_OK : allocator->AllocVideoFrame(frame, &format, 0, __FILE__, __LINE__);
    ResetVideoFrameFormat(format);
    if (FAILED(hr) || !*frame) return E_FAIL;
    BITMAPINFOHEADER* header = (*frame)->GetHeader();
    auto* bits = static_cast<std::uint8_t*>((*frame)->GetBits());
    const std::uint64_t image = GetDibImageSize(header);
    const std::uint64_t luma = IsPlanarSizeCode(header->biCompression)
                                   ? static_cast<std::uint64_t>(header->biWidth) * AbsDim(header->biHeight)
                                   : image;
    const std::uint64_t chroma = (image - luma) / 2;
    for (std::uint64_t i = 0; i < image; ++i) {
      const std::uint64_t k = i < luma + chroma ? i - luma : i - luma - chroma;  // sample in its plane
      bits[i] = i < luma ? value : static_cast<std::uint8_t>(value + (i < luma + chroma ? 1 : 101) + k);
    }
    if (static_cast<DWORD>(out) == QZ_CODE_YUY2) {  // Y0 U Y1 V with U = value + 2, V = value + 1
      for (std::uint64_t i = 1; i < image; i += 2) bits[i] = static_cast<std::uint8_t>(value + (i % 4 == 1 ? 2 : 1));
    }
    // The transfer record names the picture in its first byte; the chroma code is left to the
    // frame's colour format.
    ComPtr<IQZClientServerExchange2> exchange;
    if (SUCCEEDED((*frame)->QueryInterface(IID_IQZClientServerExchange2, exchange.PutVoid())) && exchange) {
      BYTE record[QZV_FRAME_TRANSFER_DATA_SIZE] = {value};
      exchange->Set(QZV_KEY_FRAME_TRANSFER_DATA, 0, sizeof record, record);
    }
    *code = out;
    return S_OK;
  }
};

// The decoder the fake factory hands out; null makes the factory fail as a missing module does.
inline FakeDecoder* g_decoder = nullptr;
inline HRESULT g_factoryResult = S_OK;
inline int g_factoryCalls = 0;

inline HRESULT FakeCodecFactory(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept {
  ++g_factoryCalls;
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_QZJpegCodec));
  EXPECT_TRUE(IsEqualGUID(iid, IID_IJpegDecoder));
  EXPECT_EQ(context, 1);
  *out = nullptr;
  if (FAILED(g_factoryResult) || !g_decoder) return FAILED(g_factoryResult) ? g_factoryResult : E_FAIL;
  g_decoder->AddRef();
  *out = static_cast<IJpegDecoder*>(g_decoder);
  return g_factoryResult;
}

// A progressive capture of n frames at 25 frames per second, 16 x 8 pixels; frame i decodes to
// the value 10 + i.
inline qzvtest::CaptureSpec FrameCapture(std::size_t n, std::uint16_t width = 16, std::uint16_t height = 8) {
  qzvtest::CaptureSpec spec;
  spec.header.lWidth = width;
  spec.header.lHeight = height;
  for (std::size_t i = 0; i < n; ++i) {
    qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
    f.picture = FakePicture(width, height, static_cast<std::uint8_t>(10 + i), 32 + i);
    spec.frames.push_back(f);
  }
  return spec;
}

// The same as two fields per frame: field A of frame i decodes to 10 + 2i, field B to 11 + 2i.
inline qzvtest::CaptureSpec FieldCapture(std::size_t n, std::uint16_t width = 16, std::uint16_t height = 8) {
  qzvtest::CaptureSpec spec;
  spec.header.lWidth = width;
  spec.header.lHeight = height;
  spec.fieldCoded = true;
  for (std::size_t i = 0; i < n; ++i) {
    qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
    f.fieldA = FakePicture(width, static_cast<std::uint16_t>(height / 2), static_cast<std::uint8_t>(10 + 2 * i));
    f.fieldB = FakePicture(width, static_cast<std::uint16_t>(height / 2), static_cast<std::uint8_t>(11 + 2 * i));
    spec.frames.push_back(f);
  }
  return spec;
}

inline bool Has(const std::vector<WideString>& lines, const WCHAR* part) {
  for (const auto& l : lines)
    if (l.find(part) != WideString::npos) return true;
  return false;
}
inline int Count(const std::vector<WideString>& lines, const WCHAR* part) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(part) != WideString::npos) ++n;
  return n;
}

// A reader made as the class factory makes it, with the fake decoder in place of the codec
// module. Set features before Open (they are asked when the reader is made).
class VideoReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qzvtest::LogCapture::Bind();
    ASSERT_EQ(DllGetModuleLockCount(), 0);
    savedFactory = ReplaceDecoderFactory(&FakeCodecFactory);
    g_decoder = &decoder;
    g_factoryResult = S_OK;
    g_factoryCalls = 0;
  }
  void TearDown() override {
    if (unknown) {
      EXPECT_EQ(unknown->Release(), 0u);
    }
    unknown = nullptr;
    decoder.allocator.Reset();
    EXPECT_EQ(decoder.refs, 0) << "every decoder reference the reader took is back";
    ReplaceDecoderFactory(savedFactory);
    g_decoder = nullptr;
    if (hostSet) QZSetHost(nullptr, nullptr);
    EXPECT_EQ(DllGetModuleLockCount(), 0);
  }

  // Binds the host with the features and makes the reader.
  void MakeReader(bool nonRgb = false, bool yuy2 = false, bool fileLock = false) {
    host.ClearFeatures();
    if (nonRgb) host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
    if (yuy2) host.SetFeature(QZV_FEATURE_YV12_TO_YUY2, S_OK);
    if (fileLock) host.SetFeature(QZV_FEATURE_FILE_LOCK, S_OK);
    if (!hostSet) {
      ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
      hostSet = true;
    }
    if (unknown) unknown->Release();
    unknown = CreateReader();
    ASSERT_NE(unknown, nullptr);
    reader = static_cast<CJpegVideoStream*>(static_cast<IQZVideoStream*>(unknown));
  }
  std::string Write(const qzvtest::CaptureSpec& spec, const std::string& name = "video.qzv") {
    capture = qzvtest::BuildCapture(spec);
    return dir.Write(name, capture.bytes);
  }
  // Writes the capture and runs Init on it.
  HRESULT Open(const qzvtest::CaptureSpec& spec, LONG flags = 0) {
    path = Write(spec);
    return reader->Init(path.c_str(), nullptr, flags);
  }
  // Writes capture (as built and then changed by the test) and runs Init on it.
  HRESULT OpenCapture(LONG flags = 0) {
    path = dir.Write("changed.qzv", capture.bytes);
    return reader->Init(path.c_str(), nullptr, flags);
  }
  IQZColorFormatSupport* Colors() { return static_cast<IQZColorFormatSupport*>(reader); }

  // The frame at ms, by the host's call; null on failure.
  const BITMAPINFOHEADER* Frame(LONGLONG ms, HRESULT* result = nullptr) {
    const BITMAPINFOHEADER* header = nullptr;
    const HRESULT hr = reader->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
    if (result) *result = hr;
    return SUCCEEDED(hr) ? header : nullptr;
  }

  qzvtest::FakeHost host;
  FakeDecoder decoder;
  qzvtest::TempDir dir;
  qzvtest::Capture capture;
  std::string path;
  IUnknown* unknown = nullptr;
  CJpegVideoStream* reader = nullptr;
  PFN_CreateJpegCodec savedFactory = nullptr;
  bool hostSet = false;
};

}  // namespace videotest
