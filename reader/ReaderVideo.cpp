// Video set-up and tear-down (Init, Exit, the decoder, the allocator), the host's frame request
// and the colour-format negotiation of IQZColorFormatSupport.
#include <cstring>

#include "QZVShared/FileInfo.h"
#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzFileName.h"
#include "host/CodecLoader.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "reader/ReaderSource.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/VideoAllocator.h"
#include "video/VideoFrame.h"

// CreateDecoder makes its decoder through this pointer, so replacing it changes the codec of every
// stream; null makes decoder creation fail.
CJpegVideoStream::PFN_CreateJpegCodec CJpegVideoStream::s_pfnCreateJpegCodec = &CreateJpegCodec;

namespace {

inline constexpr const WCHAR* kReaderAllocatorName = TEXT("QZV Reader Allocator");
inline constexpr GUID kColorYVU9 = QzGuid("39555659-0000-0010-8000-00AA00389B71");
// SetColorFormat flags beyond QZV_COLOR_FORMAT_REQUEST: bufferWidth is meant.
inline constexpr ULONG kColorFormatBufferWidth = 0x8;

// As the file info compares names; no name on either side counts as different.
bool SameFileName(const WCHAR* a, const WCHAR* b) noexcept {
  return a && a[0] && b && b[0] && QzSameFileName(a, b);
}

}  // namespace

// ---- IQZVideoStream ------------------------------------------------------------------------------

HRESULT CJpegVideoStream::Init(const char* fileName, void*, LONG flags) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const QzOSAL::QzWString name(fileName, CP_ACP);
    // An empty name becomes null, which SameFileName treats as different from any open file.
    const WCHAR* wide = name.HasText() ? name.Text() : nullptr;

    // A repeated Init for the same file only raises the count. For another file, Exit detaches the
    // current one and takes one off again: Init of a gives 1, Init of b gives 2, and Exit brings
    // it back to 1.
    if (InterlockedIncrement(&m_lInitCount) > 1) {
      const WCHAR* current = m_pFileInfo ? m_pFileInfo->fi_pwszFileName
                                         : (m_strFileName.empty() ? nullptr : m_strFileName.c_str());
      if (!SameFileName(wide, current)) Exit();
    }
    SetFileName(wide);
    m_lInitFlags = flags;

    const HRESULT hr = StartRead(wide);
    if (FAILED(hr)) return hr;

    // The -1.0 that stands for no override falls outside this range. With a field order bit set
    // the rate is halved, so an override of 50 yields 25 frames per second.
    if (m_pVideoHeader && m_dFrameRateOverride >= 0.001 && m_dFrameRateOverride <= 1000.0) {
      m_dFrameRate = m_dFrameRateOverride;
      if (FieldMode() & (QZV_INIT_FIELD_ORDER_0x200 | QZV_INIT_FIELD_ORDER_0x400)) m_dFrameRate *= 0.5;
    }
    return localBeginFrameRead();
  });
}

HRESULT CJpegVideoStream::Exit() noexcept {
  // The decoder and buffers go before StopRead gives up the file they were reading from.
  EndVideoRead();
  StopRead();
  m_dFrameRate = -1.0;
  m_dFrameRateOverride = -1.0;
  // An Exit without a matching Init leaves the count at 0: a negative count would keep the next
  // Init of another file from detaching the current one.
  if (m_lInitCount > 0) InterlockedDecrement(&m_lInitCount);
  return S_OK;
}

HRESULT CJpegVideoStream::GetVideoFrame(LONG timeFormat, const LONGLONG* position, void*,
                                        const BITMAPINFOHEADER** header, FrameRequestExtension* extension,
                                        LONG) noexcept {
  if (!header || !position) return E_POINTER;
  // The header handed out last belongs to the frame released here: never leave it behind.
  *header = nullptr;
  return QzComBoundary([&]() -> HRESULT {
    // The stream holds the reference to the delivered frame, so the header returned below stays
    // valid only until the next call releases that frame.
    m_pDeliveredFrame.Reset();
    const HRESULT hr = GetVideoFrame(timeFormat, position, m_pDeliveredFrame.Put(), extension);
    if (SUCCEEDED(hr) && m_pDeliveredFrame) *header = m_pDeliveredFrame->GetHeader();
    return hr;
  });
}

// ---- IQZColorFormatSupport ----------------------------------------------------------------------

HRESULT CJpegVideoStream::SetColorFormat(const GUID* colorFormat, LONG bufferWidth, ULONG flags) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!IsVideoOpen()) return QZV_E_NOT_OPEN;
    if (!colorFormat) return E_POINTER;
    const GUID& guid = *colorFormat;

    struct Accepted {
      const GUID* guid;
      DWORD code;
    };
    static constexpr Accepted kAccepted[] = {
        {&QZV_COLOR_RGB24, QZ_CODE_RGB24}, {&QZV_COLOR_YV12, QZ_CODE_YV12}, {&QZV_COLOR_YUY2, QZ_CODE_YUY2},
        {&QZV_COLOR_YV16, QZ_CODE_YV16},   {&QZV_COLOR_YV24, QZ_CODE_YV24}, {&kColorYVU9, QZ_CODE_YVU9},
        {&QZV_COLOR_RGB8, QZ_CODE_RGB8},
    };
    // A format must be in the table and also pass IsColorFormatSupported for this stream; either
    // miss ends in E_NOTIMPL.
    bool accepted = false;
    for (const Accepted& a : kAccepted) {
      if (IsEqualGUID(guid, *a.guid)) {
        accepted = IsColorFormatSupported(static_cast<LONG>(a.code), 0);
        break;
      }
    }
    if (!accepted) return E_NOTIMPL;

    // The buffer may be wider than the picture but not narrower: for a picture 720 wide, 736
    // passes and 704 is refused. A width of 0 sets no condition.
    if ((flags & kColorFormatBufferWidth) && bufferWidth != 0) {
      if (!m_pVideoHeader ||
          static_cast<ULONG>(bufferWidth) < static_cast<ULONG>(m_pVideoHeader->jpgvh_lWidth)) {
        return E_INVALIDARG;
      }
    }
    // Without this flag the call is only a query, and the format requested earlier stays in force.
    if (flags & QZV_COLOR_FORMAT_REQUEST) {
      m_guidRequestedColorFormat = guid;
      // 0 stands for the picture's own width, so a buffer width equal to it is stored as 0 too.
      m_lRequestedBufferWidth = 0;
      if ((flags & kColorFormatBufferWidth) && m_pVideoHeader && bufferWidth != m_pVideoHeader->jpgvh_lWidth) {
        m_lRequestedBufferWidth = bufferWidth;
      }
    }
    return S_OK;
  });
}

// ---- Video set-up --------------------------------------------------------------------------------

HRESULT CJpegVideoStream::localBeginFrameRead() noexcept {
  // Happens for every caller, so a further reader also puts the requested format back to RGB24 and
  // empties the frame cache.
  ResetRequestedColorFormat();
  m_frameCache.Clear();

  // Only the caller that raises the count to 1 sets up the decoder; later ones share it and are
  // merely counted.
  const LONG n = InterlockedIncrement(&m_lNumVideoReaders);
  if (n > 1) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::localBeginFrameRead:  WARNING localBeginFrameRead has already been "
             "called.  Are you sure you know what you are doing?  Video reader is not thread safe and "
             "multiple readers is less efficient.\n"));
    return S_OK;
  }
  if (n == 1) {
    // The frame table is loaded before the decoder and frame buffer are set up, and a failure of
    // either step undoes the set-up through EndVideoRead, which takes the count back to 0.
    if (SUCCEEDED(ReadFrameTable()) && SUCCEEDED(BeginVideoRead())) return S_OK;
    EndVideoRead();
  }
  InterlockedExchange(&m_lNumVideoReaders, 0);
  return E_FAIL;
}

HRESULT CJpegVideoStream::BeginVideoRead() noexcept {
  // Starts from a clean state, and a failure below releases again, so a decoder is not left behind
  // without its frame buffer.
  ReleaseVideoResources();
  if (SUCCEEDED(CreateDecoder()) && SUCCEEDED(AllocFrameBuffer())) return S_OK;
  ReleaseVideoResources();
  return E_FAIL;
}

HRESULT CJpegVideoStream::EndVideoRead() noexcept {
  // The test for a positive count keeps surplus calls from driving it negative. Resources go only
  // with the last reader.
  if (m_lNumVideoReaders > 0 && InterlockedDecrement(&m_lNumVideoReaders) == 0) {
    ReleaseVideoResources();
    m_frameCache.Clear();
  }
  return S_OK;
}

void CJpegVideoStream::ReleaseVideoResources() noexcept {
  m_pDecoder.Reset();
  m_pFrameBuffer.reset();
  // Capacity, position and size are reset together with the buffer, so that they no longer
  // describe memory that has been freed. The allocator is not released here and serves the next
  // set-up.
  m_ui64FrameBufferCapacity = 0;
  m_i64FrameBufferPos = -1;
  m_i64FrameBufferSize = -1;
  m_pDecodedFrame.Reset();
  m_pFieldFrame.Reset();
  m_pConversionFrame.Reset();
}

// Creates the allocator on first use and returns it with a reference that the caller must release;
// null when creation failed.
IQZVideoAllocator* CJpegVideoStream::GetAllocator() noexcept {
  if (!m_pAllocator) m_pAllocator.Attach(CreateVideoAllocator(kReaderAllocatorName));
  IQZVideoAllocator* allocator = m_pAllocator.Get();
  if (allocator) allocator->AddRef();
  return allocator;
}

HRESULT CJpegVideoStream::CreateDecoder() noexcept {
  m_pDecoder.Reset();
  ComPtr<IJpegDecoder> decoder;
  if (!s_pfnCreateJpegCodec) return E_FAIL;
  const HRESULT hr = s_pfnCreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, decoder.PutVoid(), 1);
  if (FAILED(hr) || !decoder) return E_FAIL;
  ComPtr<IQZVideoAllocator> allocator;
  // Attach takes over the reference GetAllocator added, so it is released on every way out.
  allocator.Attach(GetAllocator());
  if (!allocator) return E_FAIL;
  if (FAILED(decoder->SetAllocator(allocator.Get(), 0))) return E_FAIL;
  // Stored only once the allocator has been accepted, so a failure at any earlier step leaves
  // m_pDecoder null.
  m_pDecoder = std::move(decoder);
  return S_OK;
}

// Creates the decoder if there is none, so a call after a failed attempt tries again. The caller
// owns the added reference and must expect null.
IJpegDecoder* CJpegVideoStream::GetDecoder() noexcept {
  if (!m_pDecoder) CreateDecoder();
  IJpegDecoder* decoder = m_pDecoder.Get();
  if (decoder) decoder->AddRef();
  return decoder;
}

// ---- Frame request ---------------------------------------------------------------------------------

HRESULT CJpegVideoStream::GetVideoFrame(LONG timeFormat, const LONGLONG* position, IQZVideoFrame** out,
                                        FrameRequestExtension* extension) noexcept {
  if (!out || !position) return E_POINTER;
  if (!IsVideoOpen()) return QZV_E_NOT_OPEN;
  if (timeFormat != QZV_TIME_FORMAT_MS) return QZV_E_TIME_FORMAT;
  *out = nullptr;

  // Zeros mean no particular format or width, and they go to GetFrameCached unchanged when the
  // host lacks HFF_NON_RGB_FORMATS or the request cannot be met.
  LONG finalCode = 0, decodeCode = 0, width = 0;
  const ULONG features = GetHostFeatureFlags();
  if (features & HFF_NON_RGB_FORMATS) {
    const LONG code = RequestedColorCode();
    if (IsColorFormatSupported(code, 0) &&
        (m_lRequestedBufferWidth == 0 || m_lRequestedBufferWidth >= m_pVideoHeader->jpgvh_lWidth)) {
      finalCode = decodeCode = code;
      width = m_lRequestedBufferWidth;
    }
    // For YUY2 the host may ask for a detour: the frame is decoded as YV12 while the final code
    // stays YUY2. The requested width is dropped in that case.
    if (finalCode == static_cast<LONG>(QZ_CODE_YUY2) && (features & HFF_YV12_TO_YUY2) &&
        IsColorFormatSupported(static_cast<LONG>(QZ_CODE_YV12), 0)) {
      decodeCode = static_cast<LONG>(QZ_CODE_YV12);
      width = 0;
    }
  }

  const LONGLONG index = MsToFrame(*position);
  ReaderSite(3).Write(TEXT("CQZVVideoStream::GetVideoFrame - getting video frame %3I64d (MS = %5I64d)\n"), index,
                      *position);

  const HRESULT hr = GetFrameCached(out, index, finalCode, decodeCode, width, 0, 1);
  // Transfer data is an extra: if the query fails, lStatus stays as the caller set it and the
  // frame is still returned.
  if (SUCCEEDED(hr) && extension && extension->lRequest == QZV_REQUEST_TRANSFER_DATA) {
    if (QueryFrameTransferData(*out, extension->pTransferData) == S_OK) extension->lStatus = 0;
  }
  return hr;
}

// ---- Small helpers -------------------------------------------------------------------------------

bool CJpegVideoStream::IsVideoOpen() const noexcept {
  // Needs the header, an open file handle and the frame table together; callers that pass this
  // test use the header without checking it again.
  return m_pVideoHeader && m_pFileInfo && m_pFileInfo->fi_hFile != INVALID_HANDLE_VALUE &&
         m_pFileInfo->fi_pFrameTable;
}

void CJpegVideoStream::ResetRequestedColorFormat() noexcept {
  m_guidRequestedColorFormat = QZV_COLOR_RGB24;
  m_lRequestedBufferWidth = 0;
}
