// Reads video frames of the input file through Init, SetColorFormat, GetVideoFrame and Exit, with
// a fake JPEG decoder put in place of the codec module through the reader's decoder factory, so
// that reading and checking the frame chunks, unmasking, the field payloads, weaving, the YV12 to
// YUY2 conversion and the frame cache all run on hostile bytes.
// Input: host byte (features, see FuzzReader.h), choice byte (field order flags in bits 0-1, the
// decoder's own format in bits 2-4, buffer widths in bits 5-7), then the file.
// The fake decoder makes a frame from the reader's allocator at the header's size (half its
// height for a field) and fills it; the first payload byte can make it fail (7 mod 8), fail and
// leave its frame in the slot (6) or decode a picture of a size taken from the payload (5).
// Invariants: no crash, leak or sanitizer report; a delivered picture has a header of positive
// size whose image fits in the frame's memory; after Exit no user or video user is counted, every
// decoder reference is back, and the file keeps every byte.
#include <cstring>

#include "FuzzReader.h"
#include "reader/DecoderFactory.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/VideoFrame.h"

namespace {

const GUID* GuidForCode(LONG code) {
  switch (static_cast<DWORD>(code)) {
    case QZ_CODE_RGB: return &QZV_COLOR_RGB24;
    case QZ_CODE_YV12: return &QZV_COLOR_YV12;
    case QZ_CODE_YUY2: return &QZV_COLOR_YUY2;
    case QZ_CODE_YV16: return &QZV_COLOR_YV16;
    case QZ_CODE_YV24: return &QZV_COLOR_YV24;
    default: return nullptr;
  }
}

constexpr GUID kColorYVU9 = QzGuid("39555659-0000-0010-8000-00AA00389B71");  // asked for, never made

constexpr LONG kNative[] = {static_cast<LONG>(QZ_CODE_YV12), static_cast<LONG>(QZ_CODE_YV12),
                            static_cast<LONG>(QZ_CODE_YV12), static_cast<LONG>(QZ_CODE_YV16),
                            static_cast<LONG>(QZ_CODE_YV24), static_cast<LONG>(QZ_CODE_RGB),
                            static_cast<LONG>(QZ_CODE_YUY2), static_cast<LONG>(QZ_CODE_YVU9)};

class FakeDecoder final : public IJpegDecoder {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllocator(IQZVideoAllocator* a, LONG) override {
    allocator = ComPtr<IQZVideoAllocator>(a);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame** slot, const void* data, ULONG size, LONG* code, LONG bufferWidth,
                                   LONG height, LONG, LONG) override {
    QZV_FUZZ_REQUIRE(slot && code);
    QZV_FUZZ_REQUIRE(data || size == 0);
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint8_t mode = size ? p[0] % 8 : 7;
    if (mode == 6) return E_FAIL;  // a sloppy decoder: its old frame stays in the slot
    const HRESULT hr = DecodeInto(slot, p, size, code, bufferWidth, height, mode);
    if (FAILED(hr) && *slot) {
      (*slot)->Release();
      *slot = nullptr;
    }
    return hr;
  }

  LONG refs = 0;
  ComPtr<IQZVideoAllocator> allocator;
  LONG native = static_cast<LONG>(QZ_CODE_YV12);
  LONG width = 0, height = 0;  // the header's picture
  bool fields = false;

 private:
  HRESULT DecodeInto(IQZVideoFrame** slot, const std::uint8_t* p, ULONG size, LONG* code, LONG bufferWidth,
                     LONG askedHeight, std::uint8_t mode) {
    if (!allocator) return E_UNEXPECTED;
    if (mode == 7) return E_FAIL;
    LONG w = width, h = fields ? height / 2 : height;
    if (mode == 5 && size >= 5) {
      w = 1 + (p[1] | (p[2] << 8)) % 300;
      h = 1 + (p[3] | (p[4] << 8)) % 300;
    }
    // The real decoder's limits, smaller: the fuzz run must stay within its memory.
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || std::int64_t{w} * h > (1 << 22)) return E_OUTOFMEMORY;
    if (askedHeight != 0 && askedHeight != h) return E_INVALIDARG;
    if (bufferWidth < 0 || (bufferWidth != 0 && (bufferWidth < w || bufferWidth > 16384))) return E_INVALIDARG;
    const LONG out = *code == -1 ? native : *code;
    const GUID* guid = GuidForCode(out);
    if (!guid) return E_NOTIMPL;
    VideoFrameFormat format;
    BuildVideoFrameFormat(format, *guid, SIZE{w, h}, -1.0, bufferWidth);
    VideoFrameFormat incoming{};
    GetFrameFormat(incoming, *slot);
    const bool reuse = *slot && SameFrameGeometry(incoming, format);
    ResetVideoFrameFormat(incoming);
    if (!reuse && *slot) {
      (*slot)->Release();
      *slot = nullptr;
    }
    const HRESULT hr = reuse ? S_OK : allocator->AllocVideoFrame(slot, &format, 0, __FILE__, __LINE__);
    ResetVideoFrameFormat(format);
    if (FAILED(hr) || !*slot) return E_FAIL;
    const BITMAPINFOHEADER* header = (*slot)->GetHeader();
    auto* bits = static_cast<std::uint8_t*>((*slot)->GetBits());
    if (!header || !bits) return E_FAIL;
    const std::uint64_t image = GetDibImageSize(header);
    QZV_FUZZ_REQUIRE(image <= (*slot)->GetSize());
    std::memset(bits, size > 1 ? p[1] : 0x80, image);
    *code = out;
    return S_OK;
  }
};

FakeDecoder* g_decoder = nullptr;

HRESULT FakeCodecFactory(REFCLSID clsid, REFIID iid, void** out, LONG) noexcept {
  QZV_FUZZ_REQUIRE(IsEqualGUID(clsid, CLSID_QZJpegCodec) && IsEqualGUID(iid, IID_IJpegDecoder));
  *out = nullptr;
  if (!g_decoder) return E_FAIL;
  g_decoder->AddRef();
  *out = static_cast<IJpegDecoder*>(g_decoder);
  return S_OK;
}

// A delivered picture: the delivered frame's own header, of positive size, whose image lies
// inside the frame's memory (every byte is read, so ASan checks the bounds).
void CheckPicture(CJpegVideoStream& reader, const BITMAPINFOHEADER* header) {
  IQZVideoFrame* frame = reader.State().m_pDeliveredFrame.Get();
  QZV_FUZZ_REQUIRE(header != nullptr && frame != nullptr && frame->GetHeader() == header);
  QZV_FUZZ_REQUIRE(header->biWidth > 0 && header->biHeight != 0);
  const std::uint64_t image = GetDibImageSize(header);
  QZV_FUZZ_REQUIRE(image >= CalcImageSize(header) && image <= frame->GetSize());
  const auto* bits = static_cast<const std::uint8_t*>(frame->GetBits());
  QZV_FUZZ_REQUIRE(bits != nullptr);
  unsigned sum = 0;
  for (std::uint64_t i = 0; i < image; ++i) sum += bits[i];
  static volatile unsigned sink = 0;
  sink = sink + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const auto hostBits = static_cast<std::uint8_t>(params.Take(1));
  const auto choice = static_cast<std::uint8_t>(params.Take(1));
  const std::span<const std::uint8_t> file = params.Rest();
  const std::string path = qzvfuzz::ScratchDir().Write("frames.qzv", file);

  FakeDecoder decoder;
  decoder.native = kNative[(choice >> 2) & 7];
  g_decoder = &decoder;
  ReplaceDecoderFactory(&FakeCodecFactory);  // for the whole process

  CJpegVideoStream* reader = qzvfuzz::NewReader(hostBits);
  auto* stream = static_cast<IQZVideoStream*>(reader);
  auto* colors = static_cast<IQZColorFormatSupport*>(reader);
  constexpr LONG kFieldOrders[] = {0, 0x200, 0x400, 0x8000};
  const HRESULT init = stream->Init(path.c_str(), nullptr, kFieldOrders[choice & 3]);
  QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(init));
  if (const JPEGVIDEOHEADER* h = reader->State().m_pVideoHeader.get()) {
    decoder.width = h->jpgvh_lWidth;
    decoder.height = h->jpgvh_lHeight;
    decoder.fields = (h->jpgvh_ulFlags & (QZV_FLAG_FIELDS_FIRST | QZV_FLAG_FIELDS_SECOND)) != 0;
  }

  LONGLONG duration = 0;
  if (FAILED(stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &duration))) duration = 0;
  const LONGLONG times[] = {0, 0, duration / 2, duration - 1, duration, 40, 0, duration + 1000, -40};
  const GUID* formats[] = {nullptr, &QZV_COLOR_YV12, &QZV_COLOR_YUY2, &QZV_COLOR_RGB24,
                           &QZV_COLOR_YV16, &QZV_COLOR_YV24, &QZV_COLOR_RGB8, &kColorYVU9};
  const LONG widthOdd = decoder.width > 0 && decoder.width < 8192 ? decoder.width + 1 + 2 * (choice >> 5) : 0;
  int k = 0;
  for (LONGLONG ms : times) {
    const GUID* format = formats[(k + choice) % 8];
    if (format) {
      const LONG bufferWidth = (k % 3 == 2) ? widthOdd : (k % 3 == 1 ? decoder.width : 0);
      const ULONG flags = QZV_COLOR_FORMAT_REQUEST | (bufferWidth ? 0x8u : 0u);
      QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(colors->SetColorFormat(format, bufferWidth, flags)));
    }
    const BITMAPINFOHEADER* header = nullptr;
    const HRESULT hr = stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
    QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(hr));
    if (SUCCEEDED(hr)) CheckPicture(*reader, header);
    else QZV_FUZZ_REQUIRE(header == nullptr);
    ++k;
  }

  QZV_FUZZ_REQUIRE(stream->Exit() == S_OK);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumVideoReaders == 0);
  qzvfuzz::ReleaseReader(reader);
  decoder.allocator.Reset();
  QZV_FUZZ_REQUIRE(decoder.refs == 0);
  g_decoder = nullptr;

  const qzvtest::Bytes after = qzvtest::ReadWholeFile(path);
  QZV_FUZZ_REQUIRE(after.size() == file.size());
  QZV_FUZZ_REQUIRE(file.empty() || std::memcmp(after.data(), file.data(), file.size()) == 0);
  return 0;
}
