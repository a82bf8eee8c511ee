/*
 * Decodes a JPEG picture with TurboJPEG into a video frame of the colour format the caller asks
 * for, or of the picture's own. SetAllocator has to come before Decode, which fails without an
 * allocator. Decode runs DecodeLocked under the object's mutex: it reads the header, checks sizes
 * and format, lets ObtainFrame reuse the caller's frame or get a new one, and then decodes either
 * straight into the frame or through a scratch buffer when the layouts differ. The mutex guards
 * the allocator, the TurboJPEG handle and the scratch buffer, which are kept between calls. A
 * failed decode leaves the caller's slot empty.
 */
#include "codec/JpegDecoder.h"

#include <turbojpeg.h>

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

// Selects the branch in DecodeLocked: Rgb24 and Grey8 are written as packed rows, Planar and Yuy2
// start from Y, U and V planes.
enum class Kind { Rgb24, Grey8, Planar, Yuy2 };

// An output colour code: the frame's colour GUID, bit count and pixel layout.
struct Target {
  DWORD code;
  const GUID* guid;
  WORD bits;
  Kind kind;
  std::uint32_t fx = 1, fy = 1;  // chroma factors of a planar code
  bool uFirst = false;           // planar: U plane before V
};

// Returns false for a code the decoder cannot produce and leaves out untouched.
bool FindTarget(DWORD code, Target& out) noexcept {
  switch (code) {
    // Both codes give the same pixels, but the target keeps the one asked for, which ends up in
    // biCompression and in the caller's *colorFormat.
    case QZ_CODE_RGB:
    case QZ_CODE_RGB24: out = {code, &QZV_COLOR_RGB24, 24, Kind::Rgb24}; return true;
    case QZ_CODE_RGB8: out = {code, &QZV_COLOR_RGB8, 8, Kind::Grey8}; return true;
    case QZ_CODE_YV12: out = {code, &QZV_COLOR_YV12, 12, Kind::Planar, 2, 2, false}; return true;
    case QZ_CODE_YV16: out = {code, &QZV_COLOR_YV16, 16, Kind::Planar, 2, 1, true}; return true;
    case QZ_CODE_YV24: out = {code, &QZV_COLOR_YV24, 24, Kind::Planar, 1, 1, true}; return true;
    case QZ_CODE_YUY2: out = {code, &QZV_COLOR_YUY2, 16, Kind::Yuy2}; return true;
    default: return false;
  }
}

// The picture's own layout as a colour code: the planar code of its sampling, 8-bit grey, or
// 24-bit RGB where no planar code matches (4:4:0, 4:1:1, RGB-coded pictures).
DWORD NativeCode(int subsamp, int colorspace) noexcept {
  // Grey is tested first: its colour space is not TJCS_YCbCr, so the next line would turn it into
  // RGB.
  if (colorspace == TJCS_GRAY || subsamp == TJSAMP_GRAY) return QZ_CODE_RGB8;
  if (colorspace != TJCS_YCbCr) return QZ_CODE_RGB;
  switch (subsamp) {
    case TJSAMP_420: return QZ_CODE_YV12;
    case TJSAMP_422: return QZ_CODE_YV16;
    case TJSAMP_444: return QZ_CODE_YV24;
    default: return QZ_CODE_RGB;
  }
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

// The module lock goes last, so the module still counts as in use while the allocator and the
// handle are released.
CJpegDecoder::~CJpegDecoder() {
  if (m_pAllocator) m_pAllocator->Release();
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
  // AddRef comes before Release, so setting the same allocator again cannot destroy it in between.
  // Null unbinds, and Decode then returns E_UNEXPECTED.
  if (allocator) allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  return S_OK;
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

// The caller holds m_lock. No frame is touched until the header, the sizes and the colour code
// have passed, and *colorFormat is written only on success.
HRESULT CJpegDecoder::DecodeLocked(IQZVideoFrame** slot, const unsigned char* data, ULONG size, LONG* colorFormat,
                                   LONG bufferWidthArg, LONG heightArg) {
  if (!colorFormat) return E_POINTER;
  if (!m_pAllocator) return E_UNEXPECTED;
  if (!data || size == 0 || bufferWidthArg < 0 || heightArg < 0) return E_INVALIDARG;
  // Made on first use and after ResetHandle, otherwise kept from call to call.
  if (!m_hDecompress) {
    m_hDecompress = tjInitDecompress();
    if (!m_hDecompress) return E_OUTOFMEMORY;
  }
  const auto tj = static_cast<tjhandle>(m_hDecompress);

  int width = 0, height = 0, subsamp = -1, colorspace = -1;
  if (tjDecompressHeader3(tj, data, size, &width, &height, &subsamp, &colorspace) != 0) return kBadData;
  // subsamp indexes TurboJPEG's MCU tables below, so it must be in range.
  if (width <= 0 || height <= 0 || subsamp < 0 || subsamp >= TJ_NUMSAMP) return kBadData;
  // Refused before anything is allocated.
  if (width > kMaxSide || height > kMaxSide ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels) {
    return E_OUTOFMEMORY;
  }
  // A height of 0 accepts the picture's own; any other value must match it exactly.
  if (heightArg != 0 && heightArg != height) return E_INVALIDARG;
  // 0 means the picture's width. A 720-pixel picture in a 768-pixel buffer leaves 48 columns on
  // the right, which are filled after decoding.
  const LONG bufferWidth = bufferWidthArg != 0 ? bufferWidthArg : width;
  if (bufferWidth < width || bufferWidth > kMaxSide ||
      static_cast<std::uint64_t>(bufferWidth) * static_cast<std::uint64_t>(height) > kMaxPixels) {
    return E_INVALIDARG;
  }
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return E_NOTIMPL;

  DWORD code = static_cast<DWORD>(*colorFormat);
  if (code == kOwnFormat) code = NativeCode(subsamp, colorspace);
  Target t;
  if (!FindTarget(code, t)) return E_NOTIMPL;
  // An RGB-coded picture has no Y, U and V planes to deliver, so planar and YUY2 requests for it
  // are refused.
  const bool yuvSource = colorspace == TJCS_YCbCr || colorspace == TJCS_GRAY;
  if ((t.kind == Kind::Planar || t.kind == Kind::Yuy2) && !yuvSource) return E_NOTIMPL;

  const std::uint64_t imageSize = CalcImageSize(bufferWidth, height, t.bits, t.code);
  // The limit keeps the size, even with the 1024 palette bytes added, within the 32-bit fields and
  // arguments it is cast to.
  if (imageSize == 0 || imageSize > 0x7FFFFFFFull) return E_INVALIDARG;
  const HRESULT hr = ObtainFrame(m_pAllocator, slot, t, width, height, bufferWidthArg, bufferWidth, imageSize);
  if (FAILED(hr)) return hr;
  // Fetched after ObtainFrame, because the pixels of a grey frame lie behind the colour table it
  // may just have added.
  BITMAPINFOHEADER* header = (*slot)->GetHeader();
  auto* bits = static_cast<unsigned char*>((*slot)->GetBits());

  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  const auto bw = static_cast<std::uint32_t>(bufferWidth);
  const bool grey = subsamp == TJSAMP_GRAY;
  // An MCU is 8 samples times the chroma factor: 4:2:0 has 16 x 16 and gives 2 and 2, 4:2:2 gives
  // 2 and 1, 4:1:1 gives 4 and 1.
  const auto sfx = static_cast<std::uint32_t>(tjMCUWidth[subsamp] / 8);
  const auto sfy = static_cast<std::uint32_t>(tjMCUHeight[subsamp] / 8);
  // TurboJPEG writes the luma plane padded to whole chroma samples (pw x ph); only an unpadded
  // plane may be decoded straight into a frame.
  const auto pw = static_cast<std::uint32_t>(tjPlaneWidth(0, width, subsamp));
  const auto ph = static_cast<std::uint32_t>(tjPlaneHeight(0, height, subsamp));
  // Grey has no second component to ask about, so its chroma size is set to 0. A 721 x 577 picture
  // in 4:2:0 has a luma plane of 722 x 578 and chroma planes of 361 x 289.
  const auto scw = static_cast<std::uint32_t>(grey ? 0 : tjPlaneWidth(1, width, subsamp));
  const auto sch = static_cast<std::uint32_t>(grey ? 0 : tjPlaneHeight(1, height, subsamp));

  switch (t.kind) {
    case Kind::Rgb24:
    case Kind::Grey8: {
      const std::size_t pitch = CalcDibStride(header);
      const std::size_t used = static_cast<std::size_t>(w) * (t.kind == Kind::Rgb24 ? 3 : 1);
      // Rows are written bottom-up, the order of a bitmap with a positive biHeight.
      if (tjDecompress2(tj, data, size, bits, width, static_cast<int>(pitch), height,
                        t.kind == Kind::Rgb24 ? TJPF_BGR : TJPF_GRAY, kTjFlags | TJFLAG_BOTTOMUP) != 0) {
        return kBadData;
      }
      // Blacks out what the decoder did not write: row padding and extra buffer columns. A reused
      // frame would otherwise keep old bytes there.
      FillColumns(bits, pitch, h, used, pitch, 0);
      break;
    }
    case Kind::Planar: {
      // The planes follow each other without gaps. For YV12 at 720 x 576, V starts at 414720 and U
      // at 518400. Rounding up keeps the last chroma sample of an odd width or height.
      const std::uint32_t cbw = CeilDiv(bw, t.fx), crows = CeilDiv(h, t.fy);
      unsigned char* yPlane = bits;
      unsigned char* c1 = bits + static_cast<std::size_t>(bw) * h;
      unsigned char* c2 = c1 + static_cast<std::size_t>(cbw) * crows;
      unsigned char* uPlane = t.uFirst ? c1 : c2;
      unsigned char* vPlane = t.uFirst ? c2 : c1;
      if (grey) {
        unsigned char* planes[3] = {yPlane, nullptr, nullptr};
        int strides[3] = {static_cast<int>(bw), 0, 0};
        if (tjDecompressToYUVPlanes(tj, data, size, planes, width, strides, height, kTjFlags) != 0) return kBadData;
        // 128 is neutral chroma. The two planes are adjacent, so one call covers both.
        std::memset(c1, 128, static_cast<std::size_t>(cbw) * crows * 2);
      } else if (sfx == t.fx && sfy == t.fy && pw == w && ph == h) {
        // Sampling and size match, so no copy is needed. TurboJPEG wants Y, U, V in this order,
        // whichever chroma plane the frame stores first.
        unsigned char* planes[3] = {yPlane, uPlane, vPlane};
        int strides[3] = {static_cast<int>(bw), static_cast<int>(cbw), static_cast<int>(cbw)};
        if (tjDecompressToYUVPlanes(tj, data, size, planes, width, strides, height, kTjFlags) != 0) return kBadData;
      } else {
        // Planes at the picture's own sampling in scratch, then copied or resampled.
        const std::size_t luma = static_cast<std::size_t>(pw) * ph, chroma = static_cast<std::size_t>(scw) * sch;
        m_scratch.resize(luma + 2 * chroma);
        unsigned char* planes[3] = {m_scratch.data(), m_scratch.data() + luma, m_scratch.data() + luma + chroma};
        int strides[3] = {static_cast<int>(pw), static_cast<int>(scw), static_cast<int>(scw)};
        if (tjDecompressToYUVPlanes(tj, data, size, planes, width, strides, height, kTjFlags) != 0) return kBadData;
        // Copies w of the pw samples in a row and h of the ph rows, leaving the padding behind:
        // 721 of 722 in the example above.
        for (std::uint32_t r = 0; r < h; ++r) std::memcpy(yPlane + static_cast<std::size_t>(r) * bw, planes[0] + static_cast<std::size_t>(r) * pw, w);
        // Also taken when the factors agree but an odd size made the luma plane padded.
        ResampleChroma(PlaneView{planes[1], scw, scw, sch}, sfx, sfy, uPlane, cbw, t.fx, t.fy, w, h);
        ResampleChroma(PlaneView{planes[2], scw, scw, sch}, sfx, sfy, vPlane, cbw, t.fx, t.fy, w, h);
      }
      // Luma 16 with chroma 128 is black, so the columns beyond the picture match the black of the
      // RGB formats.
      FillColumns(yPlane, bw, h, w, bw, 16);
      FillColumns(uPlane, cbw, crows, CeilDiv(w, t.fx), cbw, 128);
      FillColumns(vPlane, cbw, crows, CeilDiv(w, t.fx), cbw, 128);
      break;
    }
    case Kind::Yuy2: {
      const std::size_t luma = static_cast<std::size_t>(pw) * ph, chroma = static_cast<std::size_t>(scw) * sch;
      m_scratch.resize(luma + 2 * chroma);
      // YUY2 interleaves its samples, so the planes always go through scratch. For grey the chroma
      // size is 0 and the buffer holds luma only.
      unsigned char* planes[3] = {m_scratch.data(), grey ? nullptr : m_scratch.data() + luma,
                                  grey ? nullptr : m_scratch.data() + luma + chroma};
      int strides[3] = {static_cast<int>(pw), static_cast<int>(scw), static_cast<int>(scw)};
      if (tjDecompressToYUVPlanes(tj, data, size, planes, width, strides, height, kTjFlags) != 0) return kBadData;
      // The stride is the padded width but the view is w x h, so the padding is not read as
      // picture.
      const PlaneView y{planes[0], pw, w, h};
      const PlaneView u{planes[1], scw, scw, sch}, v{planes[2], scw, scw, sch};
      const std::size_t stride = CalcDibStride(header);
      // Null chroma marks a grey picture; the u and v views hold null planes then and must not be
      // passed on.
      PackYuy2(y, grey ? nullptr : &u, grey ? nullptr : &v, sfx, sfy, bits, stride, w, h);
      // Counted in pairs, since two pixels share one U and one V: a 721-pixel picture fills 361
      // pairs, and the filling starts after them.
      FillYuy2Pairs(bits, stride, h, CeilDiv(w, 2), CeilDiv(bw, 2));
      break;
    }
  }
  *colorFormat = static_cast<LONG>(t.code);
  return S_OK;
}

}  // namespace qzjpeg
