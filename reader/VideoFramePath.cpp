#include "reader/VideoFramePath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "host/Log.h"
#include "reader/DecodeAheadPath.h"
#include "reader/DecoderFactory.h"
#include "reader/FrameChunkReader.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderAttachment.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderSource.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/PixelOps.h"
#include "video/VideoAllocator.h"
#include "video/VideoFrame.h"

namespace {

inline constexpr const WCHAR* kReaderAllocatorName = TEXT("QZV Reader Allocator");
inline constexpr ULONGLONG kMaxReadSize = 0xFFFFFFFFull;
// Every frame request of the reader is of this mode (the decoder's and the cache's word for it).
inline constexpr LONG kRequestMode = 1;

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

ULONG ReadU32(const BYTE* p) noexcept {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

LONG FrameCode(IQZVideoFrame* frame) noexcept {
  const BITMAPINFOHEADER* header = frame ? frame->GetHeader() : nullptr;
  return header ? static_cast<LONG>(header->biCompression) : -1;
}

// A double truncated toward zero, saturated to the int64 range (NaN gives -1, an index that
// every lookup refuses).
LONGLONG TruncateToInt64(double value) noexcept {
  if (std::isnan(value)) return -1;
  if (value >= 9223372036854775807.0) return 0x7FFFFFFFFFFFFFFFll;
  if (value <= -9223372036854775808.0) return static_cast<LONGLONG>(0x8000000000000000ull);
  return static_cast<LONGLONG>(value);
}

// Whether frame can be written as a new frame of format: nobody but its one holder keeps a
// reference, and its colour format, size, buffer width and aspect are format's.
bool IsFreeFrameOfFormat(IQZVideoFrame* frame, const VideoFrameFormat& format) noexcept {
  if (!frame) return false;
  frame->AddRef();
  if (frame->Release() != 1) return false;
  VideoFrameFormat have{};
  ResetVideoFrameFormat(have);
  const bool read = SUCCEEDED(frame->GetFormat(&have));
  const bool same = read && IsEqualGUID(have.guidColorFormat, format.guidColorFormat) &&
                    have.lWidth == format.lWidth && have.lHeight == format.lHeight &&
                    EffectiveWidth(have) == EffectiveWidth(format) && have.ulAspectX == format.ulAspectX &&
                    have.ulAspectY == format.ulAspectY;
  ResetVideoFrameFormat(have);
  return same && frame->GetBits() != nullptr;
}

// A frame made by the reader's allocator in format; null when it cannot be had.
ComPtr<IQZVideoFrame> AllocFrame(CReaderState& s, VideoFrameFormat& format, HRESULT* pResult = nullptr) noexcept {
  ComPtr<IQZVideoFrame> frame;
  HRESULT hr = E_OUTOFMEMORY;
  if (const ComPtr<IQZVideoAllocator> allocator = CVideoFramePath(s).GetAllocator()) {
    hr = allocator->AllocVideoFrame(frame.Put(), &format, 0, __FILE__, __LINE__);
    if (FAILED(hr)) frame.Reset();
  }
  ResetVideoFrameFormat(format);
  if (pResult) *pResult = hr;
  return frame;
}

}  // namespace

bool CVideoFramePath::IsOpen() const noexcept {
  const CQZVFileInfo* info = m_s.m_pFileInfo.Get();
  return m_s.m_pVideoHeader && info && info->fi_hFile != INVALID_HANDLE_VALUE && info->fi_pFrameTable;
}

// ---- The request -----------------------------------------------------------------------------------

HRESULT CVideoFramePath::RequestFrame(LONGLONG ms, const SFramePlan& plan, ComPtr<IQZVideoFrame>& out,
                                      FrameRequestExtension* extension) noexcept {
  out.Reset();
  const LONGLONG index = MsToFrame(ms);
  ReaderSite(3).Write(TEXT("CQZVVideoStream::GetVideoFrame - getting video frame %3I64d (MS = %5I64d)\n"), index,
                      ms);
  const HRESULT hr = GetFrameCached(out, index, plan.finalCode, plan.decodeCode, plan.width);
  if (SUCCEEDED(hr) && extension && extension->lRequest == QZV_REQUEST_TRANSFER_DATA) {
    if (QueryFrameTransferData(out.Get(), extension->pTransferData) == S_OK) extension->lStatus = 0;
  }
  return hr;
}

LONGLONG CVideoFramePath::MsToFrame(LONGLONG ms) noexcept {
  CReaderHeaders headers(m_s);
  const double fps = headers.EffectiveFrameRate();
  LONGLONG index = TruncateToInt64(static_cast<double>(ms) * fps / 1000.0);
  if (index == headers.NumVideoFrames()) {
    // The end time of the stream gives the last frame.
    LONGLONG end = 0;
    if (SUCCEEDED(CReaderAttachment(m_s).GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &end)) && end == ms) --index;
  }
  if (m_s.m_pVideoHeader && (m_s.m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_SINGLE_PICTURE)) index = 0;
  return index;
}

// ---- The frame cache -------------------------------------------------------------------------------

HRESULT CVideoFramePath::GetFrameCached(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG finalCode, LONG decodeCode,
                                        LONG width) noexcept {
  out.Reset();
  ComPtr<IQZVideoFrame> frame;
  HRESULT result = E_FAIL;

  if (m_s.m_frameCache.Holds(index, kRequestMode)) {
    const ComPtr<IQZVideoFrame>& cached = m_s.m_frameCache.Frame();
    if (const BITMAPINFOHEADER* header = cached->GetHeader()) {
      const LONG c = static_cast<LONG>(header->biCompression);
      const LONG w = header->biWidth, h = header->biHeight;
      const bool sizeFits = w != 0 && (width == 0 || width == w) && h != 0;
      const LONG raw = m_s.m_lRawColorFormat;
      const bool rawD = decodeCode == -1 || raw == decodeCode;
      const bool rawF = (finalCode == -1 || raw == finalCode) && rawD;
      if (c != -1 && (c == finalCode || (rawF && c == raw)) && sizeFits) {
        out = cached;
        m_s.ResetRequestedColorFormat();
        return S_OK;
      }
      if (c != -1 && (c == decodeCode || (rawD && c == raw)) && sizeFits) {
        frame = cached;
        result = S_OK;
      }
    }
  }
  m_s.m_frameCache.Clear();

  if (result != S_OK) {
    // A frame decoded ahead when there is one; else this thread decodes it.
    result = CDecodeAheadPath(m_s).Decode(frame, index, decodeCode, width, [&](ComPtr<IQZVideoFrame>& here) noexcept {
      return ReadAndDecode(here, index, decodeCode, width);
    });
  }

  ComPtr<IQZVideoFrame> delivered;
  if (result == S_OK && frame) {
    const LONG code = FrameCode(frame.Get());
    if (decodeCode != -1 && code != decodeCode) {
      result = E_FAIL;
    } else if (finalCode == -1 || finalCode == code) {
      delivered = frame;
    } else if (code != 0 && static_cast<DWORD>(code) == ConversionSource(static_cast<DWORD>(finalCode))) {
      result = ConvertToYUY2(frame);
      if (SUCCEEDED(result)) delivered = frame;
    } else {
      result = E_FAIL;
    }
  } else {
    result = E_FAIL;
  }

  m_s.ResetRequestedColorFormat();
  if (SUCCEEDED(result) && delivered) {
    m_s.m_frameCache.Keep(delivered, index, kRequestMode);
    out = std::move(delivered);
  }
  return result;
}

void CVideoFramePath::LearnRawColorFormat() noexcept {
  ComPtr<IQZVideoFrame> probe;
  GetFrameCached(probe, 0, -1, -1, 0);
}

// ---- Decoding --------------------------------------------------------------------------------------

HRESULT CVideoFramePath::ReadAndDecode(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG decodeCode,
                                       LONG width) noexcept {
  out.Reset();
  bool fresh = false;
  const BYTE* chunk = ReadVideoFrame(index, &fresh);
  if (!chunk) return E_FAIL;
  if (fresh) UnmaskFrameChunk(m_s.m_pFrameBuffer.get(), CReaderHeaders(m_s).FrameDataMask());

  if (CReaderHeaders(m_s).IsFieldCoded()) {
    // Both calls return the same field frame, which after the second holds both fields.
    ComPtr<IQZVideoFrame> fieldA = GetVideoField(chunk, 0, decodeCode);
    if (!fieldA) return QZV_E_NOT_OPEN;
    ComPtr<IQZVideoFrame> fieldB = GetVideoField(chunk, 1, decodeCode);
    fieldA.Reset();
    if (!fieldB) return QZV_E_NOT_OPEN;
    out = std::move(fieldB);
    return S_OK;
  }

  out = DecodeFrame(chunk + R64_CHUNK_HEADER_SIZE, ChunkPayloadSize(chunk), decodeCode, width);
  return out ? S_OK : E_FAIL;
}

ComPtr<IQZVideoFrame> CVideoFramePath::DecodeFrame(const void* data, ULONGLONG size, LONG code,
                                                   LONG width) noexcept {
  if (!data) return nullptr;
  const ComPtr<IJpegDecoder> decoder = GetDecoder();
  if (!decoder) {
    // Nothing decoded: the slot's frame is an earlier picture.
    return nullptr;
  }
  // The frame the host holds stays as it was until its next request: a decode outside a request
  // (learning the raw format in SetColorFormat) must not reuse it.
  if (m_s.m_pDecodedFrame && m_s.m_pDecodedFrame.Get() == m_s.m_pDeliveredFrame.Get()) m_s.m_pDecodedFrame.Reset();
  LONG c = code;
  IQZVideoFrame* slot = m_s.m_pDecodedFrame.Detach();  // handed back to the decoder for reuse
  const HRESULT hr = decoder->Decode(&slot, data, static_cast<ULONG>(std::min(size, kMaxReadSize)), &c, width,
                                     0, kRequestMode, 0);
  m_s.m_pDecodedFrame.Attach(slot);
  if (FAILED(hr)) {
    // Whatever a failing decoder left in the slot is no picture of this frame.
    m_s.m_pDecodedFrame.Reset();
    return nullptr;
  }
  if (code == -1) m_s.SetRawColorFormat(c);
  return m_s.m_pDecodedFrame;
}

// ---- Fields ----------------------------------------------------------------------------------------

ComPtr<IQZVideoFrame> CVideoFramePath::GetVideoField(const BYTE* chunk, LONG field, LONG code) noexcept {
  if (!chunk) return nullptr;
  const BYTE* payload = chunk + R64_CHUNK_HEADER_SIZE;
  const ULONGLONG payloadSize = ChunkPayloadSize(chunk);

  // Field A: "FLDA", size A (not 0), A bytes, and room behind them for the "FLDB" tag and size.
  const ULONGLONG sizeA = payloadSize >= 8 ? ReadU32(payload + 4) : 0;
  if (payloadSize < 16 || std::memcmp(payload, "FLDA", 4) != 0 || sizeA == 0 || sizeA > payloadSize - 16) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetVideoField:  ERROR field A not found\n"));
    return nullptr;
  }
  const BYTE* headerB = payload + 8 + sizeA;
  const ULONGLONG sizeB = ReadU32(headerB + 4);
  if (std::memcmp(headerB, "FLDB", 4) != 0 || sizeB == 0 || sizeB > payloadSize - 16 - sizeA) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetVideoField:  ERROR field B not found\n"));
    return nullptr;
  }
  const BYTE* data = field == 0 ? payload + 8 : headerB + 8;
  const ULONGLONG dataSize = field == 0 ? sizeA : sizeB;

  const ComPtr<IQZVideoFrame> picture = DecodeFrame(data, dataSize, code, 0);
  if (!picture) return nullptr;

  // The woven frame is made at the header's size, which only a field of that width and of half
  // that height fills: a header claiming a huge picture must not make the reader reserve it.
  const JPEGVIDEOHEADER* h = m_s.m_pVideoHeader.get();
  const BITMAPINFOHEADER* fieldHeader = picture->GetHeader();
  const LONGLONG fieldLines = fieldHeader ? (fieldHeader->biHeight < 0 ? -static_cast<LONGLONG>(fieldHeader->biHeight)
                                                                       : fieldHeader->biHeight)
                                          : 0;
  if (!fieldHeader || !h || fieldHeader->biWidth != h->jpgvh_lWidth ||
      static_cast<LONGLONG>(h->jpgvh_lHeight) > 2 * fieldLines + 1) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::GetVideoField:  ERROR field %ld x %I64d does not fit the frame %ld x %ld\n"),
        fieldHeader ? static_cast<LONG>(fieldHeader->biWidth) : 0L, fieldLines, h ? h->jpgvh_lWidth : 0L,
        h ? h->jpgvh_lHeight : 0L);
    return nullptr;
  }

  const LONG width = m_s.m_lRequestedBufferWidth > 0 ? m_s.m_lRequestedBufferWidth : h->jpgvh_lWidth;
  ComPtr<IQZVideoFrame> target = GetFieldFrame(m_s.m_guidRequestedColorFormat, width);
  if (!target) return nullptr;
  // A field mode that puts both fields on the same lines (0x8000 from Init) leaves the others to
  // no field: they are black, not what the pooled frame held before.
  const CReaderHeaders headers(m_s);
  if (field == 0 && headers.FieldParity(0) == headers.FieldParity(1)) FillImage(target.Get(), 0);

  if (!WeaveField(target->GetHeader(), target->GetBits(), picture->GetHeader(), picture->GetBits(),
                  headers.FieldParity(field))) {
    return nullptr;
  }
  CopyFrameTransferData(target.Get(), picture.Get());
  return target;
}

ComPtr<IQZVideoFrame> CVideoFramePath::GetFieldFrame(REFGUID colorFormat, LONG width) noexcept {
  if (!CReaderHeaders(m_s).IsFieldCoded()) {
    m_s.m_pFieldFrame.Reset();
    return nullptr;
  }
  ComPtr<IQZVideoFrame>& field = m_s.m_pFieldFrame;
  if (field && (field.Get() == m_s.m_pDeliveredFrame.Get() ||  // the host holds it
                !IsEqualGUID(GetFrameColorFormat(field.Get()), colorFormat) || field->GetBufferWidth() != width)) {
    field.Reset();
  }
  if (!field) {
    const JPEGVIDEOHEADER& h = *m_s.m_pVideoHeader;
    VideoFrameFormat format;
    BuildVideoFrameFormat(format, colorFormat, SIZE{h.jpgvh_lWidth, h.jpgvh_lHeight},
                          h.jpgvh_dAspectRatio > 0 ? h.jpgvh_dAspectRatio : -1.0, m_s.m_lRequestedBufferWidth);
    field = AllocFrame(m_s, format);
  }
  return field;
}

// ---- YV12 to YUY2 ----------------------------------------------------------------------------------

HRESULT CVideoFramePath::ConvertToYUY2(ComPtr<IQZVideoFrame>& frame) noexcept {
  const BITMAPINFOHEADER* header = frame ? frame->GetHeader() : nullptr;
  if (!header) return E_POINTER;
  if (header->biCompression != QZ_CODE_YV12) return E_INVALIDARG;
  const LONG width = header->biWidth, height = header->biHeight;

  if (FAILED(GetConversionFrame(width, height))) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::GetVideoFrame: Error, no buffer for YV12 to YUY2 conversion "
             "available\n"));
    return E_OUTOFMEMORY;
  }
  const BITMAPINFOHEADER* target = m_s.m_pConversionFrame->GetHeader();
  if (width <= 0 || height <= 0 || !target || target->biWidth < width || AbsDim(target->biHeight) < AbsDim(height)) {
    return E_INVALIDARG;
  }

  // The planes as the frame lays them out: Y, then V, then U, each chroma plane ceil(w / 2)
  // samples by ceil(h / 2) rows, without gaps.
  const ULONGLONG w = static_cast<ULONGLONG>(width), h = static_cast<ULONGLONG>(height);
  const ULONGLONG chromaStride = (w + 1) / 2;
  const ULONGLONG lumaSize = w * h;
  const ULONGLONG chromaSize = chromaStride * ((h + 1) / 2);
  // Rows of the YUY2 frame as its geometry has them (padded to 4 bytes for odd widths).
  const ULONGLONG dstStride = CalcDibStride(target);
  if (dstStride == 0 || GetDibImageSize(header) < lumaSize + 2 * chromaSize || GetDibImageSize(target) < dstStride * h) {
    return E_INVALIDARG;
  }
  const auto* y = static_cast<const BYTE*>(frame->GetBits());
  void* dst = m_s.m_pConversionFrame->GetBits();
  if (!y || !dst) return E_POINTER;
  const BYTE* v = y + lumaSize;
  const BYTE* u = v + chromaSize;
  ConvertYV12ToYUY2(y, u, v, static_cast<UINT32*>(dst), static_cast<UINT32>(w), static_cast<UINT32>(h),
                    static_cast<UINT32>(w), static_cast<UINT32>(chromaStride), static_cast<UINT32>(dstStride));
  // The conversion packs whole pairs: an odd width's last pixel gets a pair of its own (its Y
  // twice), and the rest of each row is cleared, so that no byte of the delivered picture is what
  // the pooled frame held before (an earlier picture's).
  auto* rows = static_cast<BYTE*>(dst);
  const ULONGLONG pairs = w / 2, written = 4 * pairs + ((w & 1) ? 4 : 0);
  for (ULONGLONG r = 0; r < h; ++r) {
    BYTE* row = rows + r * dstStride;
    if ((w & 1) && written <= dstStride) {
      const BYTE* yRow = y + r * w;
      const ULONGLONG c = (r / 2) * chromaStride + pairs;
      row[4 * pairs] = row[4 * pairs + 2] = yRow[w - 1];
      row[4 * pairs + 1] = u[c];
      row[4 * pairs + 3] = v[c];
    }
    if (written < dstStride) std::memset(row + written, 0, static_cast<std::size_t>(dstStride - written));
  }
  frame = m_s.m_pConversionFrame;
  return S_OK;
}

HRESULT CVideoFramePath::GetConversionFrame(LONG width, LONG height) noexcept {
  if (!(GetHostFeatureFlags() & HFF_YV12_TO_YUY2) || !m_s.m_pVideoHeader) {
    m_s.m_pConversionFrame.Reset();
    return m_s.m_pVideoHeader ? E_NOTIMPL : E_UNEXPECTED;
  }
  const double aspect = m_s.m_pVideoHeader->jpgvh_dAspectRatio;
  VideoFrameFormat format;
  BuildVideoFrameFormat(format, QZV_COLOR_YUY2, SIZE{width, height}, aspect > 0 ? aspect : -1.0,
                        m_s.m_lRequestedBufferWidth);
  // The last conversion's frame is written again when only the reader holds it (the host's
  // header pointer is good until its next request) and it has this format: no 4 MB frame made
  // and freed per request.
  if (IsFreeFrameOfFormat(m_s.m_pConversionFrame.Get(), format)) {
    ResetVideoFrameFormat(format);
    return S_OK;
  }
  m_s.m_pConversionFrame.Reset();
  HRESULT hr = E_FAIL;
  m_s.m_pConversionFrame = AllocFrame(m_s, format, &hr);
  if (SUCCEEDED(hr) && !m_s.m_pConversionFrame) return E_FAIL;
  return hr;
}

// ---- Reading the frame chunk -----------------------------------------------------------------------

const BYTE* CVideoFramePath::ReadVideoFrame(LONGLONG index, bool* pFresh) noexcept {
  if (pFresh) *pFresh = false;
  if (index < 0) return nullptr;
  CReaderFileLock lock(m_s);
  if (!m_s.m_pFileInfo || !m_s.m_pFileInfo->fi_pFrameTable) return nullptr;

  const VFTE entry = m_s.m_pFileInfo->fi_pFrameTable->VideoFrameTableEntry(index);
  if (entry.ui64Pos == QZV_INVALID64 || entry.ui64Pos == 0 || entry.sztSize == QZV_INVALID32 ||
      entry.sztSize == 0) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  ERROR can't find valid frame\n"));
    return nullptr;
  }
  const LONGLONG pos = static_cast<LONGLONG>(entry.ui64Pos);
  const LONGLONG size = entry.sztSize;
  if (m_s.m_pFrameBuffer && m_s.m_i64FrameBufferPos == pos && m_s.m_i64FrameBufferSize == size)
    return m_s.m_pFrameBuffer.get();

  const SChunkRead read =
      CFrameChunkReader(m_s).Read(entry.ui64Pos, entry.sztSize, R64ID_QZJVVF64, [this](ULONGLONG n) noexcept {
        BYTE* buffer = GetVideoFrameBuffer(n);
        if (buffer) m_s.ForgetFrameBufferChunk();
        return buffer;
      });
  const ULONGLONG total = read.payload + R64_CHUNK_HEADER_SIZE;  // printed as the file gives it
  switch (read.result) {
    case EChunkRead::Unread:
      return nullptr;
    case EChunkRead::WrongId:
      ReaderTrace(
          TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  ERROR video frame %I64d has not been read correctly\n"), index);
      return nullptr;
    case EChunkRead::TooShort:
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  ERROR frame table frame size too small for video "
                       "frame %I64d -> only part of the video frame has been read (vfte.sztSize = %ld, "
                       "sizeof(R64Chunk) + pR64Chunk->rc_ui64Size = %I64u ( %ld + %I64u ) )\n"),
                  index, static_cast<LONG>(entry.sztSize), total, static_cast<LONG>(R64_CHUNK_HEADER_SIZE),
                  read.payload);
      return nullptr;
    case EChunkRead::Longer:
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  WARNING riff chunk and frame table have different "
                       "frame sizes for video frame %I64d (vfte.sztSize = %ld, sizeof(R64Chunk) + "
                       "pR64Chunk->rc_ui64Size = %I64u ( %ld + %I64u ) )\n"),
                  index, static_cast<LONG>(entry.sztSize), total, static_cast<LONG>(R64_CHUNK_HEADER_SIZE),
                  read.payload);
      break;
    case EChunkRead::Exact:
      break;
  }
  m_s.m_i64FrameBufferPos = pos;
  m_s.m_i64FrameBufferSize = size;
  if (pFresh) *pFresh = true;
  return read.chunk;
}

// ---- Video resources --------------------------------------------------------------------------------

void CVideoFramePath::ReleaseVideoResources() noexcept {
  CDecodeAheadPath(m_s).Stop();
  m_s.m_pDecoder.Reset();
  m_s.FreeFrameBuffer();
  m_s.m_pDecodedFrame.Reset();
  m_s.m_pFieldFrame.Reset();
  m_s.m_pConversionFrame.Reset();
}

// ---- Decoder and allocator ----------------------------------------------------------------------------

ComPtr<IQZVideoAllocator> CVideoFramePath::GetAllocator() noexcept {
  if (!m_s.m_pAllocator) m_s.m_pAllocator.Attach(CreateVideoAllocator(kReaderAllocatorName));
  return m_s.m_pAllocator;
}

HRESULT CVideoFramePath::CreateDecoder() noexcept {
  m_s.m_pDecoder.Reset();
  ComPtr<IJpegDecoder> decoder;
  const PFN_CreateJpegCodec factory = DecoderFactory();
  if (!factory) return E_FAIL;
  const HRESULT hr = factory(CLSID_QZJpegCodec, IID_IJpegDecoder, decoder.PutVoid(), 1);
  if (FAILED(hr) || !decoder) return E_FAIL;
  const ComPtr<IQZVideoAllocator> allocator = GetAllocator();
  if (!allocator) return E_FAIL;
  if (FAILED(decoder->SetAllocator(allocator.Get(), 0))) return E_FAIL;
  m_s.m_pDecoder = std::move(decoder);
  return S_OK;
}

ComPtr<IJpegDecoder> CVideoFramePath::GetDecoder() noexcept {
  if (!m_s.m_pDecoder) CreateDecoder();
  return m_s.m_pDecoder;
}

// ---- Frame buffer -------------------------------------------------------------------------------------

HRESULT CVideoFramePath::AllocFrameBuffer() noexcept {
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

BYTE* CVideoFramePath::GetVideoFrameBuffer(ULONGLONG size) noexcept {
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
