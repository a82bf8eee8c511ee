// The fake JPEG decoder of the frame targets, put in place of the codec module through the
// reader's decoder factory. It makes a frame from the reader's allocator at the header's size
// (half its height for a field) and fills it; the first payload byte can make it fail (7 mod 8),
// fail and leave its frame in the slot (6) or decode a picture of a size taken from the payload
// (5). Its output depends on the payload alone, so two decoders set up alike decode alike.
#pragma once

#include <atomic>
#include <cstring>

#include "FuzzReader.h"
#include "reader/DecoderFactory.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/VideoFrame.h"

namespace qzvfuzz {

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

inline constexpr GUID kColorYVU9 = QzGuid("39555659-0000-0010-8000-00AA00389B71");  // asked for, never made

inline constexpr LONG kNative[] = {static_cast<LONG>(QZ_CODE_YV12), static_cast<LONG>(QZ_CODE_YV12),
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

  std::atomic<LONG> refs{0};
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

}  // namespace qzvfuzz
