// Video frame objects: CQZVideoFrame owns a frame's images (main bitmap block and optional 8-bit
// alpha block), its VideoFrameFormat, its ID and its transfer data. Only the allocator makes
// them; callers receive them wrapped in CQZVideoAllocator::CAllocatedVideoFrame.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/qzwin.h"
#include "qzv/frame.h"
#include "video/FrameFormat.h"

// Frame flags (VideoFrameFormat::ulFlags) owned by the frame objects.
inline constexpr ULONG QZ_FRAME_FLAGS_CLEARED_BY_ALLOCATOR = 0x1 | QZV_FRAME_FLAG_STICKY | QZV_FRAME_FLAG_HIDE_ALPHA;

// The keyed data block of a frame: the frame transfer record stored under
// QZV_KEY_FRAME_TRANSFER_DATA. The last base of both frame classes.
class CVideoFrameTransferData {
 public:
  CVideoFrameTransferData() noexcept = default;
  ~CVideoFrameTransferData() { FreeTransferData(); }
  CVideoFrameTransferData(const CVideoFrameTransferData&) = delete;
  CVideoFrameTransferData& operator=(const CVideoFrameTransferData&) = delete;

  // IQZClientServerExchange2::Set: stores a heap copy of size bytes (size 0 empties). Refuses a
  // null data pointer with a non-zero size (E_INVALIDARG, block unchanged).
  HRESULT SetTransferData(REFGUID key, ULONG size, const void* data) noexcept;
  // IQZClientServerExchange2::Get: *size receives the stored length and the block is copied to
  // data. A non-zero entry value of *size is the capacity of data: a longer block is cut to it
  // and *size then receives the number of bytes copied.
  HRESULT GetTransferData(REFGUID key, ULONG* size, void* data) const noexcept;
  void FreeTransferData() noexcept;

  ULONG m_ulSize = 0;
  BYTE* m_pData = nullptr;
};

class CQZVideoAllocator;

// The shared QueryInterface of both frame classes: IQZVideoFrame, IQZVideoframeID,
// IQZClientServerExchange2 and IUnknown (the IQZVideoFrame part). Clears *ppv first.
template <class T>
HRESULT QzFrameQueryInterface(T* self, REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto give = [ppv](auto* part) {
    part->AddRef();
    *ppv = part;
    return S_OK;
  };
  if (IsEqualIID(riid, IID_IQZVideoFrame)) return give(static_cast<IQZVideoFrame*>(self));
  if (IsEqualIID(riid, IID_IQZVideoframeID)) return give(static_cast<IQZVideoframeID*>(self));
  if (IsEqualIID(riid, IID_IQZClientServerExchange2)) return give(static_cast<IQZClientServerExchange2*>(self));
  if (IsEqualIID(riid, IID_IUnknown)) return give(static_cast<IQZVideoFrame*>(self));
  return E_NOINTERFACE;
}

class CQZVideoFrame final : public IQZVideoFrame,
                            public IQZVideoframeID,
                            public IQZClientServerExchange2,
                            public CVideoFrameTransferData {
 public:
  // m_ulOwnership bits.
  static constexpr ULONG OWN_IMAGES = 0x1;
  static constexpr ULONG OWN_MAIN_AS_MEMORY = 0x2;

  // A frame with one reference for the format (its extension reference included) and an image of
  // imageSize bytes; an alpha image when allocFlags asks for one. Null on failure.
  static CQZVideoFrame* Create(const VideoFrameFormat& format, ULONG imageSize, ULONG allocFlags, ULONG tag,
                               const char* file, LONG line) noexcept;

  // Replaces the format by one of the same geometry (all 64 bytes and the extension reference);
  // E_INVALIDARG and no change otherwise.
  HRESULT SetFormat(const VideoFrameFormat& format) noexcept;
  void SetMemoryTag(ULONG tag) noexcept { m_ulMemTag = tag; }
  ULONG GetMemoryTag() const noexcept { return m_ulMemTag; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  // IQZVideoFrame
  BITMAPINFOHEADER* STDMETHODCALLTYPE GetHeader() noexcept override;
  void* STDMETHODCALLTYPE GetBits() noexcept override;
  BITMAPINFOHEADER* STDMETHODCALLTYPE GetAlphaHeader() noexcept override;
  void* STDMETHODCALLTYPE GetAlphaBits() noexcept override;
  ULONG STDMETHODCALLTYPE GetSize() noexcept override;
  HRESULT STDMETHODCALLTYPE GetFormat(VideoFrameFormat* out) noexcept override;
  QZV_FRAME_STRUCT_SLOTS(FrameDimensions, FrameValidRect)  // GetDimensions, GetValidRect
  double STDMETHODCALLTYPE GetAspectRatio() noexcept override;
  LONG STDMETHODCALLTYPE GetBufferWidth() noexcept override;
  ULONG STDMETHODCALLTYPE GetFlags() noexcept override;
  HRESULT STDMETHODCALLTYPE SetValidRect(const RECT* rect) noexcept override;
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) noexcept override;
  // IQZVideoframeID
  HRESULT STDMETHODCALLTYPE GetID(GUID* out) noexcept override;
  HRESULT STDMETHODCALLTYPE SetID(const GUID* id) noexcept override;
  // IQZClientServerExchange2
  HRESULT STDMETHODCALLTYPE Set(REFGUID key, LONG id, ULONG size, const void* data) noexcept override;
  HRESULT STDMETHODCALLTYPE Get(REFGUID key, LONG id, ULONG* size, void* data) noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved5() noexcept override;
  HRESULT STDMETHODCALLTYPE IsSupported(REFGUID key, LONG id) noexcept override;

  // What slots 9 and 12 return: the frame's size and its valid rectangle.
  SIZE FrameDimensions() noexcept;
  RECT FrameValidRect() noexcept;

  // The deleting destructor is the slot after SetFlags; Release calls it at count 0.
  virtual ~CQZVideoFrame();

 private:
  CQZVideoFrame() noexcept = default;

  BITMAPINFOHEADER* m_pMainDib = nullptr;
  void* m_pMainBits = nullptr;  // pixels kept outside the main block; null in this system
  BITMAPINFOHEADER* m_pAlphaDib = nullptr;
  void* m_pAlphaBits = nullptr;  // pixels kept outside the alpha block; null in this system
  VideoFrameFormat m_Format{};
  ULONG m_ulOwnership = OWN_IMAGES;
  ULONG m_ulMemTag = 0;
  LONG m_lRefCount = 1;
  GUID m_guidId = GUID_NULL;
};

// ---- Free functions on frames ---------------------------------------------------------------
// The CQZVideoFrame behind a frame: the frame itself, or the frame a CAllocatedVideoFrame wraps.
CQZVideoFrame* FindVideoFrameObject(IQZVideoFrame* frame) noexcept;
// True when both GetAlphaHeader and GetAlphaBits give non-null (a hidden alpha counts).
bool HasAlphaChannel(IQZVideoFrame* frame) noexcept;
// out becomes the frame's format (the empty format for a null frame); out.pExtension is released.
void GetFrameFormat(VideoFrameFormat& out, IQZVideoFrame* frame) noexcept;
GUID GetFrameColorFormat(IQZVideoFrame* frame) noexcept;
// Reads the 28-byte frame transfer record into record, completing its chroma code.
HRESULT QueryFrameTransferData(IQZVideoFrame* frame, void* record) noexcept;
// Carries the transfer record of source over to destination.
void CopyFrameTransferData(IQZVideoFrame* destination, IQZVideoFrame* source) noexcept;
