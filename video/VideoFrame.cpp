/*
 * Builds frame objects around their bitmap blocks, answers queries about them, and offers helpers
 * that work on any IQZVideoFrame. Create assembles the images and format, then has the allocator
 * initialise the pixels; the last Release runs the destructor, which gives images and format back.
 * The format's flags are shared state: the hide-alpha bit decides what the alpha getters report,
 * and HasAlphaChannel switches it off briefly to look behind it. Transfer data travels separately
 * as a keyed heap block, which the helpers reach through QueryInterface, so they also work on
 * allocator wrappers.
 */
#include "video/VideoFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/boundary.h"
#include "platform/comptr.h"
#include "video/DibGeometry.h"
#include "video/VideoAllocator.h"

// ---- CVideoFrameTransferData -------------------------------------------------------------------

void CVideoFrameTransferData::FreeTransferData() noexcept {
  // Pointer and size are reset together, so a second call, or the destructor after it, finds
  // nothing left to free.
  delete[] m_pData;
  m_pData = nullptr;
  m_ulSize = 0;
}

HRESULT CVideoFrameTransferData::SetTransferData(REFGUID key, ULONG size, const void* data) noexcept {
  if (!IsEqualGUID(key, QZV_KEY_FRAME_TRANSFER_DATA)) return E_UNEXPECTED;
  if (size != 0 && !data) return E_INVALIDARG;
  // The new copy is complete before the old block goes, so running out of memory leaves the stored
  // data unchanged, and data may even point into the current block.
  BYTE* copy = nullptr;
  if (size != 0) {
    copy = new (std::nothrow) BYTE[size];
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, data, size);
  }
  FreeTransferData();
  m_pData = copy;
  m_ulSize = size;
  return S_OK;
}

HRESULT CVideoFrameTransferData::GetTransferData(REFGUID key, ULONG* size, void* data) const noexcept {
  if (!IsEqualGUID(key, QZV_KEY_FRAME_TRANSFER_DATA)) return E_UNEXPECTED;
  if (!data || !size) return E_INVALIDARG;
  const ULONG capacity = *size;  // 0: the caller did not say
  *size = m_ulSize;
  // By now *size is already 0, so a caller asking for an empty block gets both the failure code
  // and a zero length.
  if (!m_pData) return E_UNEXPECTED;
  // With 28 bytes stored, a capacity of 16 copies 16 and reports 16, while a capacity of 100
  // copies and reports 28. An entry value of 0 copies everything, so data must then have room for
  // the whole block.
  const ULONG n = capacity != 0 ? std::min(capacity, m_ulSize) : m_ulSize;
  std::memcpy(data, m_pData, n);
  *size = n;
  return S_OK;
}

// ---- CQZVideoFrame -----------------------------------------------------------------------------

CQZVideoFrame* CQZVideoFrame::Create(const VideoFrameFormat& format, ULONG imageSize, ULONG allocFlags, ULONG tag,
                                     const char* file, LONG line) noexcept {
  // A private copy lets the flags be changed without touching the caller's format. It holds its
  // own extension reference, which is why each failure path below resets it.
  VideoFrameFormat copy{};
  CopyVideoFrameFormat(copy, format);
  copy.ulFlags &= ~QZ_FRAME_FLAGS_CLEARED_BY_ALLOCATOR;

  BITMAPINFOHEADER header;
  if (FAILED(HeaderFromFormat(&header, copy.guidColorFormat, SIZE{copy.lWidth, copy.lHeight}, copy.lBufferWidth))) {
    ResetVideoFrameFormat(copy);
    return nullptr;
  }
  BITMAPINFOHEADER* mainDib = CreateDibSized(header.biWidth, header.biHeight, header.biBitCount,
                                             header.biCompression, imageSize, 0, tag, file, line);
  if (!mainDib) {
    ResetVideoFrameFormat(copy);
    return nullptr;
  }
  BITMAPINFOHEADER* alphaDib = nullptr;
  if (allocFlags & QZ_ALLOC_ALPHA_FLAGS) {
    // Sized from the main block so the two images match. A failure here does not fail Create: the
    // frame simply has no alpha image, and a caller that asked for one has to check.
    alphaDib = CreateDib(mainDib->biWidth, mainDib->biHeight, 8, BI_RGB, 0, tag, file, line);  // may fail
  }
  auto* frame = new (std::nothrow) CQZVideoFrame();
  if (!frame) {
    FreeDib(mainDib, tag);
    FreeDib(alphaDib, tag);
    ResetVideoFrameFormat(copy);
    return nullptr;
  }
  frame->m_pMainDib = mainDib;
  frame->m_pAlphaDib = alphaDib;
  // From here on the destructor releases that reference, so copy must not be reset as on the
  // failure paths.
  frame->m_Format = copy;  // takes over the copy's extension reference
  frame->m_ulOwnership = OWN_IMAGES;
  frame->m_ulMemTag = tag;
  // Comes last because it works through the frame's own interface and needs the image blocks in
  // place.
  CQZVideoAllocator::InitVideoFrame(frame, allocFlags, tag);
  return frame;
}

CQZVideoFrame::~CQZVideoFrame() {
  if (m_ulOwnership & OWN_IMAGES) {
    // A block is freed here only when its pixels lie inside it, that is, when the separate bits
    // pointer is null.
    if (!m_pMainBits) {
      if (m_ulOwnership & OWN_MAIN_AS_MEMORY) {
        std::free(m_pMainDib);
      } else {
        FreeDib(m_pMainDib, m_ulMemTag);
      }
    }
    if (!m_pAlphaBits) FreeDib(m_pAlphaDib, m_ulMemTag);
  }
  ResetVideoFrameFormat(m_Format);
}

HRESULT CQZVideoFrame::SetFormat(const VideoFrameFormat& format) noexcept {
  // The image blocks are not reallocated, so a format with another geometry would no longer
  // describe them.
  if (!SameFrameGeometry(m_Format, format)) return E_INVALIDARG;
  CopyVideoFrameFormat(m_Format, format);
  return S_OK;
}

HRESULT CQZVideoFrame::QueryInterface(REFIID riid, void** ppv) noexcept {
  return QzFrameQueryInterface(this, riid, ppv);
}

ULONG CQZVideoFrame::AddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CQZVideoFrame::Release() noexcept {
  // The count is kept in a local because the member no longer exists after delete this.
  const LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

BITMAPINFOHEADER* CQZVideoFrame::GetHeader() noexcept { return m_pMainDib; }

void* CQZVideoFrame::GetBits() noexcept {
  if (m_pMainBits) return m_pMainBits;
  return m_pMainDib ? GetDibBits(m_pMainDib) : nullptr;
}

BITMAPINFOHEADER* CQZVideoFrame::GetAlphaHeader() noexcept {
  // Hiding only affects what the alpha getters report; the block stays allocated and GetSize still
  // counts it.
  if (m_Format.ulFlags & QZV_FRAME_FLAG_HIDE_ALPHA) return nullptr;
  return m_pAlphaDib;
}

void* CQZVideoFrame::GetAlphaBits() noexcept {
  if (m_Format.ulFlags & QZV_FRAME_FLAG_HIDE_ALPHA) return nullptr;
  if (m_pAlphaBits) return m_pAlphaBits;
  return m_pAlphaDib ? GetDibBits(m_pAlphaDib) : nullptr;
}

ULONG CQZVideoFrame::GetSize() noexcept {
  // Added in 64 bits and capped at 0xFFFFFFFF, so a very large pair of images cannot wrap round to
  // a small size.
  const std::uint64_t size = CalcDibSize(m_pMainDib) + CalcDibSize(m_pAlphaDib);
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(size);
}

HRESULT CQZVideoFrame::GetFormat(VideoFrameFormat* out) noexcept {
  if (!out) return E_INVALIDARG;
  std::memcpy(out, &m_Format, QZV_VIDEO_FRAME_FORMAT_SIZE);
  return S_OK;
}

SIZE CQZVideoFrame::FrameDimensions() noexcept { return SIZE{m_Format.lWidth, m_Format.lHeight}; }

double CQZVideoFrame::GetAspectRatio() noexcept { return GetFormatAspectRatio(m_Format); }

LONG CQZVideoFrame::GetBufferWidth() noexcept { return EffectiveWidth(m_Format); }

RECT CQZVideoFrame::FrameValidRect() noexcept { return m_Format.rcValid; }

ULONG CQZVideoFrame::GetFlags() noexcept { return m_Format.ulFlags; }

HRESULT CQZVideoFrame::SetValidRect(const RECT* rect) noexcept {
  if (!rect) return E_INVALIDARG;
  const RECT frame{0, 0, m_Format.lWidth, m_Format.lHeight};
  // In a 640x480 frame, a request of (600, 400, 700, 500) is stored as (600, 400, 640, 480).
  IntersectRect(&m_Format.rcValid, rect, &frame);  // all zeros when they do not meet
  return S_OK;
}

// Replaces the whole flag word, so callers must pass along the bits they want to keep. Hiding
// alpha needs an alpha block, and once the sticky bit is set, a value without it is refused and
// nothing changes.
HRESULT CQZVideoFrame::SetFlags(ULONG flags) noexcept {
  if ((flags & QZV_FRAME_FLAG_HIDE_ALPHA) && !m_pAlphaDib) return E_INVALIDARG;
  if ((m_Format.ulFlags & QZV_FRAME_FLAG_STICKY) && !(flags & QZV_FRAME_FLAG_STICKY)) return E_INVALIDARG;
  m_Format.ulFlags = flags;
  return S_OK;
}

HRESULT CQZVideoFrame::GetID(GUID* out) noexcept {
  if (!out) return E_POINTER;
  *out = m_guidId;
  return S_OK;
}

HRESULT CQZVideoFrame::SetID(const GUID* id) noexcept {
  if (!id) return E_POINTER;
  m_guidId = *id;
  return S_OK;
}

// The id is ignored here and in Get: a frame holds one block, selected by key alone.
HRESULT CQZVideoFrame::Set(REFGUID key, LONG, ULONG size, const void* data) noexcept {
  return SetTransferData(key, size, data);
}

HRESULT CQZVideoFrame::Get(REFGUID key, LONG, ULONG* size, void* data) noexcept {
  return GetTransferData(key, size, data);
}

HRESULT CQZVideoFrame::Reserved5() noexcept { return E_NOTIMPL; }

HRESULT CQZVideoFrame::IsSupported(REFGUID, LONG) noexcept { return E_NOTIMPL; }

// ---- Free functions ----------------------------------------------------------------------------

CQZVideoFrame* FindVideoFrameObject(IQZVideoFrame* frame) noexcept {
  if (!frame) return nullptr;
  if (auto* own = dynamic_cast<CQZVideoFrame*>(frame)) return own;
  // The result carries no added reference, so it is valid only as long as the caller keeps the
  // frame alive. A wrapper whose frame is gone gives null.
  if (auto* wrapper = dynamic_cast<CQZVideoAllocator::CAllocatedVideoFrame*>(frame)) {
    return dynamic_cast<CQZVideoFrame*>(wrapper->GetWrappedFrame());
  }
  return nullptr;
}

bool HasAlphaChannel(IQZVideoFrame* frame) noexcept {
  if (!frame) return false;
  const ULONG flags = frame->GetFlags();
  const bool hidden = (flags & QZV_FRAME_FLAG_HIDE_ALPHA) != 0;
  // Only the hide bit is dropped, since SetFlags would refuse a value that also lost the sticky
  // bit. The original flags go back once both getters have been asked.
  if (hidden) frame->SetFlags(flags & ~QZV_FRAME_FLAG_HIDE_ALPHA);
  const bool has = frame->GetAlphaHeader() != nullptr && frame->GetAlphaBits() != nullptr;
  if (hidden) frame->SetFlags(flags);
  return has;
}

void GetFrameFormat(VideoFrameFormat& out, IQZVideoFrame* frame) noexcept {
  ResetVideoFrameFormat(out);  // the empty format
  if (frame) frame->GetFormat(&out);
}

GUID GetFrameColorFormat(IQZVideoFrame* frame) noexcept {
  VideoFrameFormat format{};
  GetFrameFormat(format, frame);
  const GUID guid = format.guidColorFormat;
  ResetVideoFrameFormat(format);
  return guid;
}

HRESULT QueryFrameTransferData(IQZVideoFrame* frame, void* record) noexcept {
  if (!frame || !record) return E_POINTER;
  ComPtr<IQZClientServerExchange2> exchange;
  if (FAILED(frame->QueryInterface(IID_IQZClientServerExchange2, exchange.PutVoid())) || !exchange) {
    return E_NOTIMPL;
  }
  ULONG size = QZV_FRAME_TRANSFER_DATA_SIZE;
  const HRESULT hr = exchange->Get(QZV_KEY_FRAME_TRANSFER_DATA, 0, &size, record);
  if (hr == S_OK) {
    BYTE* chroma = static_cast<BYTE*>(record) + QZV_FRAME_TRANSFER_CHROMA_OFFSET;
    LONG code;
    std::memcpy(&code, chroma, sizeof code);
    // A zero code counts as not filled in and is derived from the frame's colour format. Only the
    // caller's record is completed; the stored block keeps its zero.
    if (code == 0) {
      code = ChromaCodeFromGuid(GetFrameColorFormat(frame));
      std::memcpy(chroma, &code, sizeof code);
    }
  }
  return hr;
}

void CopyFrameTransferData(IQZVideoFrame* destination, IQZVideoFrame* source) noexcept {
  if (!destination || !source) return;
  ComPtr<IQZClientServerExchange2> from, to;
  if (FAILED(source->QueryInterface(IID_IQZClientServerExchange2, from.PutVoid())) || !from) return;
  if (FAILED(destination->QueryInterface(IID_IQZClientServerExchange2, to.PutVoid())) || !to) return;
  BYTE buffer[QZV_FRAME_TRANSFER_DATA_SIZE] = {};
  ULONG size = sizeof buffer;  // the capacity of the buffer
  // If the source has no transfer data, Get fails and the destination keeps what it had. The
  // record is passed on as stored, without completing a zero chroma code.
  if (SUCCEEDED(from->Get(QZV_KEY_FRAME_TRANSFER_DATA, 0, &size, buffer))) {
    to->Set(QZV_KEY_FRAME_TRANSFER_DATA, 0, std::min<ULONG>(size, sizeof buffer), buffer);
  }
}
