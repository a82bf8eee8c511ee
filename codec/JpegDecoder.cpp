#include "codec/JpegDecoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "codec/CodecModule.h"
#include "codec/JpegPlanes.h"
#include "platform/boundary.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"

namespace qzjpeg {
namespace {

constexpr DWORD kOwnFormat = 0xFFFFFFFFu;  // colour code -1: the decoder's choice
// The first flag turns a warning about corrupt data into a failure, so a damaged picture is not
// delivered as a good one. The second limits the scans of a progressive picture, which could
// otherwise take very long to decode.
constexpr int kTjFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
constexpr std::uint32_t kGreyPaletteEntries = 256;

using Kind = QzDecode;

// An output colour code: the frame's colour GUID, bit count and pixel layout, from its row.
struct Target {
  DWORD code;
  const GUID* guid;
  WORD bits;
  Kind kind;
  std::uint32_t fx = 1, fy = 1;  // chroma factors of a planar code
  bool uFirst = false;           // planar: U plane before V
};

// The bit count of a frame the codec makes: the row's YUV bit count, or 24 / 8 for RGB and grey.
WORD TargetBits(const QzPixelFormat& row) noexcept {
  if (row.decode == Kind::Rgb24) return 24;
  if (row.decode == Kind::Grey8) return 8;
  return row.yuvBits;
}

bool FindTarget(DWORD code, Target& out) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  if (!row || row->decode == Kind::None || !row->guid) return false;
  out = {code, row->guid, TargetBits(*row), row->decode, row->fx, row->fy, HasUPlaneFirst(*row)};
  return true;
}

// The picture's own layout as a colour code: the planar code the codec decodes at its sampling,
// 8-bit grey, or 24-bit RGB where no planar code matches (4:4:0, 4:1:1, RGB-coded pictures).
DWORD NativeCode(int subsamp, int colorspace) noexcept {
  if (colorspace == TJCS_GRAY || subsamp == TJSAMP_GRAY) return QZ_CODE_RGB8;
  if (colorspace != TJCS_YCbCr || subsamp < 0 || subsamp >= TJ_NUMSAMP) return QZ_CODE_RGB;
  const QzPixelFormat* row = FindPlanarDecodeFormat(static_cast<std::uint32_t>(tjMCUWidth[subsamp] / 8),
                                                    static_cast<std::uint32_t>(tjMCUHeight[subsamp] / 8));
  return row ? row->code : QZ_CODE_RGB;
}

// The frame in the slot can take the picture: nobody else holds it, and its format and header
// are exactly those a new frame would get.
bool FrameFits(IQZVideoFrame* frame, const VideoFrameFormat& want, const Target& t, LONG bufferWidth, LONG height,
               std::uint64_t imageSize, DWORD clrUsed) noexcept {
  // Release returns the count that is left, so 1 means the slot holds the only reference. If a
  // host still keeps the last picture the count is 2 or more, and a new frame is made instead of
  // overwriting that picture.
  frame->AddRef();
  if (frame->Release() != 1) return false;
  VideoFrameFormat have{};
  if (FAILED(frame->GetFormat(&have))) return false;
  have.pExtension = nullptr;  // only the 64 bytes are copied
  if (!IsEqualGUID(have.guidColorFormat, want.guidColorFormat) || have.lWidth != want.lWidth ||
      have.lHeight != want.lHeight || EffectiveWidth(have) != EffectiveWidth(want)) {
    return false;
  }
  // clrUsed is compared too because ObtainFrame returns a reused frame as it is: a grey one must
  // already carry its 256-entry colour table.
  const BITMAPINFOHEADER* h = frame->GetHeader();
  if (!h || h->biWidth != bufferWidth || h->biHeight != height || h->biBitCount != t.bits ||
      h->biCompression != t.code || h->biClrUsed != clrUsed || GetDibImageSize(h) < imageSize) {
    return false;
  }
  return frame->GetBits() != nullptr && frame->GetSize() >= GetDibBitsOffset(h) + imageSize;
}

// Clears the slot before the release, so it never points to a frame that is already gone. An empty
// slot is left alone.
void ReleaseSlot(IQZVideoFrame** slot) noexcept {
  if (IQZVideoFrame* f = *slot) {
    *slot = nullptr;
    f->Release();
  }
}

// A frame for the target in *slot: the one already there when it fits, else a new one from the
// allocator. The header is checked against what will be written.
HRESULT ObtainFrame(IQZVideoAllocator* allocator, IQZVideoFrame** slot, const Target& t, LONG width, LONG height,
                    LONG bufferWidthArg, LONG bufferWidth, std::uint64_t imageSize) noexcept {
  VideoFrameFormat format;
  BuildVideoFrameFormat(format, *t.guid, SIZE{width, height}, -1.0, bufferWidthArg);
  const bool grey = t.kind == Kind::Grey8;
  const DWORD clrUsed = grey ? kGreyPaletteEntries : 0;
  // The format is built from the width the caller passed, which may be 0, while the header is
  // compared with the resolved buffer width.
  if (*slot && FrameFits(*slot, format, t, bufferWidth, height, imageSize, clrUsed)) return S_OK;
  ReleaseSlot(slot);

  HRESULT hr;
  // 256 entries of 4 bytes are 1024 for grey, 0 otherwise. A 720 x 576 grey frame therefore asks
  // for 414720 + 1024 = 415744 bytes.
  const std::uint64_t paletteBytes = static_cast<std::uint64_t>(clrUsed) * 4;
  if (grey) {
    // The allocator makes frames without a colour table: ask for the table's bytes in the image
    // and move the pixels behind it.
    hr = allocator->AllocVideoFrameSized(slot, &format, static_cast<ULONG>(imageSize + paletteBytes), 0, __FILE__,
                                         __LINE__, 18);
  } else {
    hr = allocator->AllocVideoFrame(slot, &format, 0, __FILE__, __LINE__);
  }
  if (FAILED(hr)) {
    ReleaseSlot(slot);
    return hr;
  }
  IQZVideoFrame* f = *slot;
  BITMAPINFOHEADER* h = f ? f->GetHeader() : nullptr;
  // Nothing has been written yet. A frame with another geometry, with a colour table of its own or
  // with too little room is given back here, so the decoding below cannot run past its end.
  if (!h || h->biWidth != bufferWidth || h->biHeight != height || h->biBitCount != t.bits || h->biClrUsed != 0 ||
      GetDibImageSize(h) < imageSize + paletteBytes || !f->GetBits() ||
      f->GetSize() < GetDibBitsOffset(h) + imageSize + paletteBytes) {
    ReleaseSlot(slot);
    return E_FAIL;
  }
  // Stores the code that was asked for, which FrameFits looks for when the frame comes back for
  // reuse.
  h->biCompression = t.code;
  if (grey) {
    // Taken while biClrUsed is still 0, so it is the offset where the pixels began. The colour
    // table goes there.
    const std::uint64_t headerBytes = GetDibBitsOffset(h);
    h->biClrUsed = kGreyPaletteEntries;
    // The allocation included the table; the header must state the pixels alone.
    h->biSizeImage = static_cast<DWORD>(imageSize);
    auto* palette = reinterpret_cast<BYTE*>(h) + headerBytes;
    // A grey ramp: entry i is (i, i, i, 0), so a sample of 200 shows as grey level 200.
    for (std::uint32_t i = 0; i < kGreyPaletteEntries; ++i) {
      palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<BYTE>(i);
      palette[4 * i + 3] = 0;
    }
  }
  return S_OK;
}

}  // namespace

CJpegDecoder::CJpegDecoder() noexcept { LockModule(); }

CJpegDecoder::~CJpegDecoder() {
  m_pAllocator.Reset();
  if (m_hDecompress) tjDestroy(static_cast<tjhandle>(m_hDecompress));
  UnlockModule();
}

HRESULT CJpegDecoder::QueryInterface(REFIID iid, void** out) noexcept {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IJpegDecoder) || IsEqualIID(iid, IID_IUnknown)) {
    AddRef();
    *out = static_cast<IJpegDecoder*>(this);
    return S_OK;
  }
  if (IsEqualIID(iid, IID_IJpegBandDecoder)) {
    AddRef();
    *out = static_cast<IJpegBandDecoder*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CJpegDecoder::AddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

// The count is kept in a local because the members are gone after delete.
ULONG CJpegDecoder::Release() noexcept {
  const LONG n = InterlockedDecrement(&m_lRefCount);
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CJpegDecoder::Reserved3() noexcept { return E_NOTIMPL; }

HRESULT CJpegDecoder::SetAllocator(IQZVideoAllocator* allocator, LONG) noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pAllocator = ComPtr<IQZVideoAllocator>(allocator);
  return S_OK;
}

HRESULT CJpegDecoder::SetBandThreads(LONG threads) noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lBandThreads = std::clamp<LONG>(threads, 1, CJpegBandLayout::kMaxBands);
  return S_OK;
}

LONG CJpegDecoder::GetLastBands() noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bands.LastBands();
}

HRESULT CJpegDecoder::Decode(IQZVideoFrame** frame, const void* data, ULONG size, LONG* colorFormat,
                             LONG bufferWidth, LONG height, LONG, LONG) noexcept {
  // Checked before anything else because the failure path below dereferences frame.
  if (!frame) return E_POINTER;
  const HRESULT hr = QzComBoundary([&]() -> HRESULT {
    // The guard ends with the lambda. ResetHandle locks the same non-recursive mutex, so calling
    // it from inside would deadlock.
    std::lock_guard<std::mutex> guard(m_lock);
    return DecodeLocked(frame, static_cast<const unsigned char*>(data), size, colorFormat, bufferWidth, height);
  });
  // This also releases a frame the caller passed in, as its pixels may be half overwritten.
  if (FAILED(hr)) {
    ReleaseSlot(frame);
    if (hr == kBadData) ResetHandle();
  }
  return hr;
}

// A TurboJPEG handle keeps state from a decode that stopped half-way (a later header read of good
// data can then fail), so after bad data the next decode starts with a new one.
void CJpegDecoder::ResetHandle() noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_hDecompress) tjDestroy(static_cast<tjhandle>(m_hDecompress));
  m_hDecompress = nullptr;
}

namespace {

// What the header of a picture says, and the buffer width the frame gets.
struct Picture {
  int width = 0, height = 0, subsamp = -1, colorspace = -1;
  LONG bufferWidth = 0;
};

struct DecodeInput {
  const unsigned char* data;
  ULONG size;
};

using Scratch = std::vector<unsigned char>;

// Where planes are decoded: whole with the decoder's handle, or in bands where the picture and
// the threads allow it.
struct PlaneDecode {
  tjhandle tj;
  CJpegBandDecoder& bands;
  int threads;
};

// banded: set when the planes were decoded in bands, after (when given) run on each band's
// thread for its rows.
HRESULT DecodeYuvPlanes(const PlaneDecode& d, const DecodeInput& in, const Picture& pic, unsigned char* planes[3],
                        int strides[3], bool* banded = nullptr, CJpegBandDecoder::AfterBand after = nullptr,
                        void* context = nullptr) noexcept {
  // A band that fails leaves the answer to the whole picture's decode, so damaged data gets the
  // answer it gets on one thread.
  if (d.threads > 1 &&
      d.bands.DecodePlanes(in.data, in.size, pic.subsamp, planes, strides, d.threads, kTjFlags, after, context) ==
          CJpegBandDecoder::Result::Decoded) {
    if (banded) *banded = true;
    return S_OK;
  }
  return tjDecompressToYUVPlanes(d.tj, in.data, in.size, planes, pic.width, strides, pic.height, kTjFlags) != 0
             ? kBadData
             : S_OK;
}

// Planes at the picture's own sampling: luma pw x ph, chroma scw x sch.
struct SourcePlanes {
  const unsigned char* y = nullptr;
  const unsigned char* u = nullptr;
  const unsigned char* v = nullptr;
  std::uint32_t pw = 0, ph = 0, scw = 0, sch = 0;
};

// The picture's header, checked against the decoder's limits and the caller's sizes, in pic.
HRESULT ReadPicture(tjhandle tj, const unsigned char* data, ULONG size, LONG bufferWidthArg, LONG heightArg,
                    Picture& pic) noexcept {
  if (tjDecompressHeader3(tj, data, size, &pic.width, &pic.height, &pic.subsamp, &pic.colorspace) != 0) return kBadData;
  if (pic.width <= 0 || pic.height <= 0 || pic.subsamp < 0 || pic.subsamp >= TJ_NUMSAMP) return kBadData;
  // Refused before anything is allocated.
  if (pic.width > kMaxSide || pic.height > kMaxSide ||
      static_cast<std::uint64_t>(pic.width) * static_cast<std::uint64_t>(pic.height) > kMaxPixels) {
    return E_OUTOFMEMORY;
  }
  if (heightArg != 0 && heightArg != pic.height) return E_INVALIDARG;
  pic.bufferWidth = bufferWidthArg != 0 ? bufferWidthArg : pic.width;
  if (pic.bufferWidth < pic.width || pic.bufferWidth > kMaxSide ||
      static_cast<std::uint64_t>(pic.bufferWidth) * static_cast<std::uint64_t>(pic.height) > kMaxPixels) {
    return E_INVALIDARG;
  }
  if (pic.colorspace == TJCS_CMYK || pic.colorspace == TJCS_YCCK) return E_NOTIMPL;
  return S_OK;
}

// 24-bit RGB or 8-bit grey, bottom-up rows straight into the frame.
HRESULT DecodePacked(tjhandle tj, const DecodeInput& in, const Picture& pic, const Target& t, IQZVideoFrame& frame) {
  auto* bits = static_cast<unsigned char*>(frame.GetBits());
  const std::size_t pitch = CalcDibStride(frame.GetHeader());
  const std::size_t used = static_cast<std::size_t>(pic.width) * (t.kind == Kind::Rgb24 ? 3 : 1);
  if (tjDecompress2(tj, in.data, in.size, bits, pic.width, static_cast<int>(pitch), pic.height,
                    t.kind == Kind::Rgb24 ? TJPF_BGR : TJPF_GRAY, kTjFlags | TJFLAG_BOTTOMUP) != 0) {
    return kBadData;
  }
  FillColumns(bits, pitch, static_cast<std::uint32_t>(pic.height), used, pitch, 0);
  return S_OK;
}

// TurboJPEG's planes at the picture's own sampling, in scratch: luma padded to whole chroma
// samples, then the two chroma planes (none for grey).
// Where the planes are decoded in bands, after (when given) runs on each band's thread for its
// rows, and *early holds the planes before the decode starts; banded tells whether they were.
struct BandStep {
  bool* banded;
  CJpegBandDecoder::AfterBand after;
  void* context;
  struct SourcePlanes* early;
};
SourcePlanes DecodeToScratch(const PlaneDecode& d, Scratch& scratch, const DecodeInput& in, const Picture& pic, HRESULT& hr,
                             const BandStep& step = {nullptr, nullptr, nullptr, nullptr}) {
  const bool grey = pic.subsamp == TJSAMP_GRAY;
  SourcePlanes s;
  s.pw = static_cast<std::uint32_t>(tjPlaneWidth(0, pic.width, pic.subsamp));
  s.ph = static_cast<std::uint32_t>(tjPlaneHeight(0, pic.height, pic.subsamp));
  s.scw = static_cast<std::uint32_t>(grey ? 0 : tjPlaneWidth(1, pic.width, pic.subsamp));
  s.sch = static_cast<std::uint32_t>(grey ? 0 : tjPlaneHeight(1, pic.height, pic.subsamp));
  const std::size_t luma = static_cast<std::size_t>(s.pw) * s.ph, chroma = static_cast<std::size_t>(s.scw) * s.sch;
  scratch.resize(luma + 2 * chroma);
  unsigned char* planes[3] = {scratch.data(), grey ? nullptr : scratch.data() + luma,
                              grey ? nullptr : scratch.data() + luma + chroma};
  int strides[3] = {static_cast<int>(s.pw), static_cast<int>(s.scw), static_cast<int>(s.scw)};
  s.y = planes[0];
  s.u = planes[1];
  s.v = planes[2];
  if (step.early) *step.early = s;
  hr = DecodeYuvPlanes(d, in, pic, planes, strides, step.banded, step.after, step.context);
  return s;
}

// "YUY2" rows packed from the planes in scratch, for one band or the whole picture.
struct Yuy2Pack {
  const SourcePlanes* planes;
  std::uint32_t width, sfx, sfy;
  bool grey;
  unsigned char* bits;
  std::size_t stride;
};

void PackYuy2Rows(void* context, int firstRow, int rows) noexcept {
  const auto& p = *static_cast<const Yuy2Pack*>(context);
  const SourcePlanes& s = *p.planes;
  const auto r0 = static_cast<std::uint32_t>(firstRow), n = static_cast<std::uint32_t>(rows);
  const std::size_t c0 = r0 / p.sfy;  // bands start at whole chroma rows
  const PlaneView y{s.y + static_cast<std::size_t>(r0) * s.pw, s.pw, p.width, n};
  const PlaneView u{p.grey ? nullptr : s.u + c0 * s.scw, s.scw, s.scw, CeilDiv(n, p.sfy)};
  const PlaneView v{p.grey ? nullptr : s.v + c0 * s.scw, s.scw, s.scw, CeilDiv(n, p.sfy)};
  PackYuy2(y, p.grey ? nullptr : &u, p.grey ? nullptr : &v, p.sfx, p.sfy, p.bits + static_cast<std::size_t>(r0) * p.stride,
           p.stride, p.width, n);
}

// Y, then V and U (YV12) or U and V (YV16, YV24): straight into the frame where the sampling
// matches and the luma plane needs no padding, else through scratch and resampled.
HRESULT DecodePlanar(const PlaneDecode& d, Scratch& scratch, const DecodeInput& in, const Picture& pic, const Target& t,
                     IQZVideoFrame& frame) {
  auto* bits = static_cast<unsigned char*>(frame.GetBits());
  const auto w = static_cast<std::uint32_t>(pic.width), h = static_cast<std::uint32_t>(pic.height);
  const auto bw = static_cast<std::uint32_t>(pic.bufferWidth);
  const bool grey = pic.subsamp == TJSAMP_GRAY;
  const auto sfx = static_cast<std::uint32_t>(tjMCUWidth[pic.subsamp] / 8);
  const auto sfy = static_cast<std::uint32_t>(tjMCUHeight[pic.subsamp] / 8);
  const std::uint32_t cbw = CeilDiv(bw, t.fx), crows = CeilDiv(h, t.fy);
  unsigned char* yPlane = bits;
  unsigned char* c1 = bits + static_cast<std::size_t>(bw) * h;
  unsigned char* c2 = c1 + static_cast<std::size_t>(cbw) * crows;
  unsigned char* uPlane = t.uFirst ? c1 : c2;
  unsigned char* vPlane = t.uFirst ? c2 : c1;
  // TurboJPEG writes the luma plane padded to whole chroma samples; only an unpadded plane may
  // be decoded straight into a frame.
  const auto pw = static_cast<std::uint32_t>(tjPlaneWidth(0, pic.width, pic.subsamp));
  const auto ph = static_cast<std::uint32_t>(tjPlaneHeight(0, pic.height, pic.subsamp));
  if (grey) {
    unsigned char* planes[3] = {yPlane, nullptr, nullptr};
    int strides[3] = {static_cast<int>(bw), 0, 0};
    if (const HRESULT hr = DecodeYuvPlanes(d, in, pic, planes, strides); FAILED(hr)) return hr;
    std::memset(c1, 128, static_cast<std::size_t>(cbw) * crows * 2);
  } else if (sfx == t.fx && sfy == t.fy && pw == w && ph == h) {
    unsigned char* planes[3] = {yPlane, uPlane, vPlane};
    int strides[3] = {static_cast<int>(bw), static_cast<int>(cbw), static_cast<int>(cbw)};
    if (const HRESULT hr = DecodeYuvPlanes(d, in, pic, planes, strides); FAILED(hr)) return hr;
  } else {
    HRESULT hr;
    const SourcePlanes s = DecodeToScratch(d, scratch, in, pic, hr);
    if (FAILED(hr)) return hr;
    for (std::uint32_t r = 0; r < h; ++r) std::memcpy(yPlane + static_cast<std::size_t>(r) * bw, s.y + static_cast<std::size_t>(r) * s.pw, w);
    ResampleChroma(PlaneView{s.u, s.scw, s.scw, s.sch}, sfx, sfy, uPlane, cbw, t.fx, t.fy, w, h);
    ResampleChroma(PlaneView{s.v, s.scw, s.scw, s.sch}, sfx, sfy, vPlane, cbw, t.fx, t.fy, w, h);
  }
  FillColumns(yPlane, bw, h, w, bw, 16);
  FillColumns(uPlane, cbw, crows, CeilDiv(w, t.fx), cbw, 128);
  FillColumns(vPlane, cbw, crows, CeilDiv(w, t.fx), cbw, 128);
  return S_OK;
}

// YUY2 packed from the planes in scratch.
HRESULT DecodeYuy2(const PlaneDecode& d, Scratch& scratch, const DecodeInput& in, const Picture& pic, IQZVideoFrame& frame) {
  auto* bits = static_cast<unsigned char*>(frame.GetBits());
  const auto w = static_cast<std::uint32_t>(pic.width), h = static_cast<std::uint32_t>(pic.height);
  const bool grey = pic.subsamp == TJSAMP_GRAY;
  const auto sfx = static_cast<std::uint32_t>(tjMCUWidth[pic.subsamp] / 8);
  const auto sfy = static_cast<std::uint32_t>(tjMCUHeight[pic.subsamp] / 8);
  const std::size_t stride = CalcDibStride(frame.GetHeader());
  // Each band's rows are packed on its own thread as soon as they are decoded.
  SourcePlanes planes;
  Yuy2Pack pack{&planes, w, sfx, sfy, grey, bits, stride};
  HRESULT hr;
  bool banded = false;
  DecodeToScratch(d, scratch, in, pic, hr, BandStep{&banded, &PackYuy2Rows, &pack, &planes});
  if (FAILED(hr)) return hr;
  if (!banded) PackYuy2Rows(&pack, 0, static_cast<int>(h));
  FillYuy2Pairs(bits, stride, h, CeilDiv(w, 2), CeilDiv(static_cast<std::uint32_t>(pic.bufferWidth), 2));
  return S_OK;
}

}  // namespace

HRESULT CJpegDecoder::DecodeLocked(IQZVideoFrame** slot, const unsigned char* data, ULONG size, LONG* colorFormat,
                                   LONG bufferWidthArg, LONG heightArg) {
  m_bands.ForgetLast();
  if (!colorFormat) return E_POINTER;
  if (!m_pAllocator) return E_UNEXPECTED;
  if (!data || size == 0 || bufferWidthArg < 0 || heightArg < 0) return E_INVALIDARG;
  if (!m_hDecompress) {
    m_hDecompress = tjInitDecompress();
    if (!m_hDecompress) return E_OUTOFMEMORY;
  }
  const auto tj = static_cast<tjhandle>(m_hDecompress);
  Picture pic;
  HRESULT hr = ReadPicture(tj, data, size, bufferWidthArg, heightArg, pic);
  if (FAILED(hr)) return hr;

  DWORD code = static_cast<DWORD>(*colorFormat);
  if (code == kOwnFormat) code = NativeCode(pic.subsamp, pic.colorspace);
  Target t;
  if (!FindTarget(code, t)) return E_NOTIMPL;
  const bool yuvSource = pic.colorspace == TJCS_YCbCr || pic.colorspace == TJCS_GRAY;
  if ((t.kind == Kind::Planar || t.kind == Kind::Yuy2) && !yuvSource) return E_NOTIMPL;

  const std::uint64_t imageSize = CalcImageSize(pic.bufferWidth, pic.height, t.bits, t.code);
  if (imageSize == 0 || imageSize > 0x7FFFFFFFull) return E_INVALIDARG;
  hr = ObtainFrame(m_pAllocator.Get(), slot, t, pic.width, pic.height, bufferWidthArg, pic.bufferWidth, imageSize);
  if (FAILED(hr)) return hr;
  const DecodeInput in{data, size};
  const PlaneDecode planes{tj, m_bands, static_cast<int>(m_lBandThreads)};
  switch (t.kind) {
    case Kind::Rgb24:
    case Kind::Grey8: hr = DecodePacked(tj, in, pic, t, **slot); break;
    case Kind::Planar: hr = DecodePlanar(planes, m_scratch, in, pic, t, **slot); break;
    case Kind::Yuy2: hr = DecodeYuy2(planes, m_scratch, in, pic, **slot); break;
    case Kind::None: hr = E_NOTIMPL; break;  // FindTarget gives no such target
  }
  if (FAILED(hr)) return hr;
  *colorFormat = static_cast<LONG>(t.code);
  return S_OK;
}

}  // namespace qzjpeg
