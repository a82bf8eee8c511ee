#include "reader/VideoSession.h"

#include <algorithm>
#include <new>
#include <utility>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzFileName.h"
#include "host/CodecLoader.h"
#include "platform/boundary.h"
#include "reader/ReaderAttachment.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderSource.h"
#include "video/VideoAllocator.h"

namespace {

inline constexpr const WCHAR* kReaderAllocatorName = TEXT("QZV Reader Allocator");
inline constexpr ULONGLONG kMaxReadSize = 0xFFFFFFFFull;

CVideoSession::PFN_CreateJpegCodec g_pfnCreateJpegCodec = &CreateJpegCodec;

// As the file info compares names; no name on either side counts as different.
bool SameFileName(const WCHAR* a, const WCHAR* b) noexcept {
  return a && a[0] && b && b[0] && QzSameFileName(a, b);
}

// The header's maximum frame size is the file's word: no chunk is larger than the file, so a
// buffer made for that maximum is never made larger than the file (a tiny file claiming 4 GiB
// frames must not reserve 4 GiB). A chunk asked for still gets at least its own size. Called
// under the file lock: the size query goes through the shared handle.
ULONGLONG BoundedFrameBufferSize(ULONGLONG maximum, const CQZVFileInfo* info) noexcept {
  if (!info || info->fi_hFile == INVALID_HANDLE_VALUE) return maximum;
  const LONGLONG fileSize = FileSize64(info->fi_hFile);
  if (fileSize < 0) return maximum;
  return std::min(maximum, std::max<ULONGLONG>(static_cast<ULONGLONG>(fileSize), R64_CHUNK_HEADER_SIZE));
}

}  // namespace

CVideoSession::PFN_CreateJpegCodec CVideoSession::ReplaceDecoderFactory(PFN_CreateJpegCodec factory) noexcept {
  return std::exchange(g_pfnCreateJpegCodec, factory);
}

// ---- Init and Exit ---------------------------------------------------------------------------------

HRESULT CVideoSession::Init(const char* fileName, LONG flags) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const QzOSAL::QzWString name(fileName, CP_ACP);
    const WCHAR* wide = name.HasText() ? name.Text() : nullptr;
    CReaderAttachment attachment(m_s);

    if (InterlockedIncrement(&m_s.m_lInitCount) > 1) {
      if (!SameFileName(wide, attachment.CurrentFileName())) Exit();
    }
    attachment.SetFileName(wide);
    m_s.m_lInitFlags = flags;

    const HRESULT hr = attachment.StartRead(wide);
    if (FAILED(hr)) return hr;

    const double override = m_s.m_dFrameRateOverride;
    if (m_s.m_pVideoHeader && override >= 0.001 && override <= 1000.0) {
      m_s.m_dFrameRate = override;
      if (CReaderHeaders(m_s).FieldMode() & (QZV_INIT_FIELD_ORDER_0x200 | QZV_INIT_FIELD_ORDER_0x400))
        m_s.m_dFrameRate *= 0.5;
    }
    return localBeginFrameRead();
  });
}

HRESULT CVideoSession::Exit() noexcept {
  EndVideoRead();
  CReaderAttachment(m_s).StopRead();
  m_s.m_dFrameRate = -1.0;
  m_s.m_dFrameRateOverride = -1.0;
  // An Exit without a matching Init leaves the count at 0: a negative count would keep the next
  // Init of another file from detaching the current one.
  if (m_s.m_lInitCount > 0) InterlockedDecrement(&m_s.m_lInitCount);
  return S_OK;
}

// ---- Video set-up and tear-down -----------------------------------------------------------------------

HRESULT CVideoSession::localBeginFrameRead() noexcept {
  m_s.ResetRequestedColorFormat();
  m_s.m_frameCache.Clear();

  const LONG n = InterlockedIncrement(&m_s.m_lNumVideoReaders);
  if (n > 1) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::localBeginFrameRead:  WARNING localBeginFrameRead has already been "
             "called.  Are you sure you know what you are doing?  Video reader is not thread safe and "
             "multiple readers is less efficient.\n"));
    return S_OK;
  }
  if (n == 1) {
    if (SUCCEEDED(CReaderAttachment(m_s).ReadFrameTable()) && SUCCEEDED(BeginVideoRead())) return S_OK;
    EndVideoRead();
  }
  InterlockedExchange(&m_s.m_lNumVideoReaders, 0);
  return E_FAIL;
}

HRESULT CVideoSession::BeginVideoRead() noexcept {
  ReleaseVideoResources();
  if (SUCCEEDED(CreateDecoder()) && SUCCEEDED(AllocFrameBuffer())) return S_OK;
  ReleaseVideoResources();
  return E_FAIL;
}

HRESULT CVideoSession::EndVideoRead() noexcept {
  if (m_s.m_lNumVideoReaders > 0 && InterlockedDecrement(&m_s.m_lNumVideoReaders) == 0) {
    ReleaseVideoResources();
    m_s.m_frameCache.Clear();
  }
  return S_OK;
}

void CVideoSession::ReleaseVideoResources() noexcept {
  m_s.m_pDecoder.Reset();
  m_s.FreeFrameBuffer();
  m_s.m_pDecodedFrame.Reset();
  m_s.m_pFieldFrame.Reset();
  m_s.m_pConversionFrame.Reset();
}

// ---- Decoder and allocator ----------------------------------------------------------------------------

ComPtr<IQZVideoAllocator> CVideoSession::GetAllocator() noexcept {
  if (!m_s.m_pAllocator) m_s.m_pAllocator.Attach(CreateVideoAllocator(kReaderAllocatorName));
  return m_s.m_pAllocator;
}

HRESULT CVideoSession::CreateDecoder() noexcept {
  m_s.m_pDecoder.Reset();
  ComPtr<IJpegDecoder> decoder;
  if (!g_pfnCreateJpegCodec) return E_FAIL;
  const HRESULT hr = g_pfnCreateJpegCodec(CLSID_QZJpegCodec, IID_IJpegDecoder, decoder.PutVoid(), 1);
  if (FAILED(hr) || !decoder) return E_FAIL;
  const ComPtr<IQZVideoAllocator> allocator = GetAllocator();
  if (!allocator) return E_FAIL;
  if (FAILED(decoder->SetAllocator(allocator.Get(), 0))) return E_FAIL;
  m_s.m_pDecoder = std::move(decoder);
  return S_OK;
}

ComPtr<IJpegDecoder> CVideoSession::GetDecoder() noexcept {
  if (!m_s.m_pDecoder) CreateDecoder();
  return m_s.m_pDecoder;
}

// ---- Frame buffer -------------------------------------------------------------------------------------

HRESULT CVideoSession::AllocFrameBuffer() noexcept {
  m_s.FreeFrameBuffer();
  if (!m_s.m_pVideoHeader || m_s.m_pVideoHeader->jpgvh_ulMaxVideoFrameSize == 0) return E_FAIL;
  CReaderFileLock lock(m_s);  // the file size is the shared handle's
  const ULONGLONG capacity = BoundedFrameBufferSize(
      static_cast<ULONGLONG>(m_s.m_pVideoHeader->jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE,
      m_s.m_pFileInfo.Get());
  m_s.m_pFrameBuffer.reset(new (std::nothrow) BYTE[capacity]);
  if (!m_s.m_pFrameBuffer) return E_FAIL;
  m_s.m_ui64FrameBufferCapacity = capacity;
  return S_OK;
}

BYTE* CVideoSession::GetVideoFrameBuffer(ULONGLONG size) noexcept {
  if (!m_s.m_pVideoHeader) return nullptr;
  JPEGVIDEOHEADER& h = *m_s.m_pVideoHeader;
  const ULONGLONG maximum = static_cast<ULONGLONG>(h.jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE;
  if (maximum < size) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetVideoFrameBuffer:  WARNING video frame size (%ld) larger than "
                     "jpgvh_ulMaxVideoFrameSize (%ld)\n"),
                static_cast<LONG>(size), static_cast<LONG>(maximum));
    m_s.m_pFrameBuffer.reset();
    m_s.m_ui64FrameBufferCapacity = 0;
    h.jpgvh_ulMaxVideoFrameSize = static_cast<ULONG>(std::min(size - R64_CHUNK_HEADER_SIZE, kMaxReadSize));
  }
  // The buffer must hold the chunk whatever changed the header's maximum since it was made.
  if (m_s.m_pFrameBuffer && m_s.m_ui64FrameBufferCapacity < size) {
    m_s.m_pFrameBuffer.reset();
    m_s.m_ui64FrameBufferCapacity = 0;
  }
  if (!m_s.m_pFrameBuffer) {
    CReaderFileLock lock(m_s);  // the file size is the shared handle's
    const ULONGLONG capacity = std::max<ULONGLONG>(
        BoundedFrameBufferSize(static_cast<ULONGLONG>(h.jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE,
                               m_s.m_pFileInfo.Get()),
        size);
    m_s.m_pFrameBuffer.reset(new (std::nothrow) BYTE[capacity]);
    m_s.m_ui64FrameBufferCapacity = m_s.m_pFrameBuffer ? capacity : 0;
    m_s.ForgetFrameBufferChunk();
  }
  return m_s.m_pFrameBuffer.get();
}
