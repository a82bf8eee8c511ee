// One video frame from time to frame object: the frame index of a time, the one-frame cache,
// reading the frame chunk into the frame buffer, unmasking, decoding, weaving two fields and the
// YV12 to YUY2 conversion.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "host/Log.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "reader/ReaderSource.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"
#include "video/PixelOps.h"
#include "video/VideoFrame.h"

namespace {

// Decode and the Win32 ReadFile take 32-bit sizes, so 64-bit sizes are capped here before they are
// narrowed.
inline constexpr ULONGLONG kMaxReadSize = 0xFFFFFFFFull;
inline constexpr ULONG kFieldFlags = 0x8 | 0x10;  // the header's two field-order flags

// The 64-bit payload size follows the 8-byte chunk id and leaves out the chunk header. It is
// copied bytewise, so the chunk needs no alignment.
ULONGLONG ChunkPayloadSize(const BYTE* chunk) noexcept {
  ULONGLONG size;
  std::memcpy(&size, chunk + 8, sizeof size);
  return size;
}

// Little-endian and free of alignment needs: the header of field B starts wherever field A ends,
// which may be an odd address.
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
  // As a double this constant is rounded up to 2^63, the first value that no longer fits, so >= is
  // needed to keep it away from the cast.
  if (value >= 9223372036854775807.0) return 0x7FFFFFFFFFFFFFFFll;
  if (value <= -9223372036854775808.0) return static_cast<LONGLONG>(0x8000000000000000ull);
  return static_cast<LONGLONG>(value);
}

}  // namespace

// ---- Time to frame ---------------------------------------------------------------------------------

LONGLONG CJpegVideoStream::MsToFrame(LONGLONG ms) noexcept {
  const double fps = EffectiveFrameRate();
  LONGLONG index = TruncateToInt64(static_cast<double>(ms) * fps / 1000.0);
  // The end of the stream belongs to the last frame. With 100 frames at 25 fps, 4000 ms gives
  // index 100, and if the duration is reported as exactly 4000 ms the result is 99. Other times
  // past the end are not pulled back.
  if (index == NumVideoFrames()) {
    LONGLONG end = 0;
    if (SUCCEEDED(GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &end)) && end == ms) --index;
  }
  // A single picture answers for every time, including negative times and times past the end, so
  // this comes last and overrides the index found above.
  if (m_pVideoHeader && (m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_SINGLE_PICTURE)) index = 0;
  return index;
}

// ---- The frame cache -------------------------------------------------------------------------------

HRESULT CJpegVideoStream::GetFrameCached(IQZVideoFrame** out, LONGLONG index, LONG finalCode, LONG decodeCode,
                                         LONG width, LONG height, LONG mode) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IQZVideoFrame> frame;
  HRESULT result = E_FAIL;

  if (m_frameCache.Holds(index, mode)) {
    const ComPtr<IQZVideoFrame>& cached = m_frameCache.Frame();
    if (const BITMAPINFOHEADER* header = cached->GetHeader()) {
      const LONG c = static_cast<LONG>(header->biCompression);
      const LONG w = header->biWidth, h = header->biHeight;
      const bool sizeFits = w != 0 && (width == 0 || width == w) && h != 0 && (height == 0 || height == h);
      const LONG raw = m_lRawColorFormat;
      const bool rawD = decodeCode == -1 || raw == decodeCode;
      const bool rawF = (finalCode == -1 || raw == finalCode) && rawD;
      // The cached frame can go out as it is when it already has the final code, or when it is in
      // the raw format and neither code asks for another. A cached YUY2 conversion therefore does
      // not satisfy a request with both codes -1 on a YV12 stream.
      if (c != -1 && (c == finalCode || (rawF && c == raw)) && sizeFits) {
        cached.CopyTo(out);
        ResetRequestedColorFormat();
        return S_OK;
      }
      // Here the cached frame only stands in for the decoder's result. With YV12 cached, final
      // code YUY2 and decode code YV12, the conversion below runs without a new decode.
      if (c != -1 && (c == decodeCode || (rawD && c == raw)) && sizeFits) {
        frame = cached;
        result = S_OK;
      }
    }
  }
  // Cleared before decoding, so a request that fails leaves the cache empty. A picture taken over
  // above survives through the reference in frame.
  m_frameCache.Clear();

  if (result != S_OK) result = ReadAndDecode(frame.Put(), index, decodeCode, width, height, mode);

  ComPtr<IQZVideoFrame> delivered;
  if (result == S_OK && frame) {
    const LONG code = FrameCode(frame.Get());
    // A decoder may answer with another format than the one asked for; such a picture is refused
    // and not converted.
    if (decodeCode != -1 && code != decodeCode) {
      result = E_FAIL;
    } else if (finalCode == -1 || finalCode == code) {
      delivered = frame;
    } else if (code == static_cast<LONG>(QZ_CODE_YV12) && finalCode == static_cast<LONG>(QZ_CODE_YUY2)) {
      result = ConvertToYUY2(frame);
      if (SUCCEEDED(result)) delivered = frame;
    } else {
      result = E_FAIL;
    }
  } else {
    result = E_FAIL;
  }

  // This has to wait until decoding is over, because GetVideoField picks its target frame by the
  // requested colour format.
  ResetRequestedColorFormat();
  if (SUCCEEDED(result) && delivered) {
    // The cache keeps the frame in its delivered form, after any conversion, and holds its own
    // reference beside the one the caller receives.
    m_frameCache.Keep(delivered, index, mode);
    *out = delivered.Detach();
  }
  return result;
}

// ---- Decoding --------------------------------------------------------------------------------------

HRESULT CJpegVideoStream::ReadAndDecode(IQZVideoFrame** out, LONGLONG index, LONG decodeCode, LONG width,
                                        LONG height, LONG mode) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool fresh = false;
  const BYTE* chunk = ReadVideoFrame(index, &fresh);
  if (!chunk) return E_FAIL;
  // Unmasking is an XOR in place, so a second pass over the same buffer would mask the data again;
  // only a chunk just read from the file goes through it. It must also come before GetVideoField,
  // since the mask covers the whole payload, field tags included.
  if (fresh) UnmaskFrameData(m_pFrameBuffer.get());

  // Both calls weave into the frame GetFieldFrame keeps in m_pFieldFrame, so the one returned for
  // field 1 holds both fields. If either field fails there is no picture. The requested width,
  // height and mode play no part on this path.
  if (m_pVideoHeader && (m_pVideoHeader->jpgvh_ulFlags & kFieldFlags)) {
    ComPtr<IQZVideoFrame> fieldA;
    fieldA.Attach(GetVideoField(chunk, 0, decodeCode));
    if (!fieldA) return QZV_E_NOT_OPEN;
    ComPtr<IQZVideoFrame> fieldB;
    fieldB.Attach(GetVideoField(chunk, 1, decodeCode));
    fieldA.Reset();
    if (!fieldB) return QZV_E_NOT_OPEN;
    *out = fieldB.Detach();
    return S_OK;
  }

  IQZVideoFrame* frame =
      DecodeFrame(chunk + R64_CHUNK_HEADER_SIZE, ChunkPayloadSize(chunk), decodeCode, width, height, mode);
  if (!frame) return E_FAIL;
  *out = frame;
  return S_OK;
}

// The caller gets its own reference and must attach or release it. The frame is also kept in
// m_pDecodedFrame, so that the next decode can reuse it.
IQZVideoFrame* CJpegVideoStream::DecodeFrame(const void* data, ULONGLONG size, LONG code, LONG width, LONG height,
                                             LONG mode) noexcept {
  if (!data) return nullptr;
  ComPtr<IJpegDecoder> decoder;
  decoder.Attach(GetDecoder());
  if (!decoder) {
    // Nothing decoded: the slot's frame is an earlier picture.
    return nullptr;
  }
  // The frame the host holds stays as it was until its next request: a decode outside a request
  // (learning the raw format in SetColorFormat) must not reuse it.
  if (m_pDecodedFrame && m_pDecodedFrame.Get() == m_pDeliveredFrame.Get()) m_pDecodedFrame.Reset();
  LONG c = code;
  // The member gives up its reference for the call, and Attach below takes over whatever frame the
  // slot holds afterwards, be it the same or another.
  IQZVideoFrame* slot = m_pDecodedFrame.Detach();  // handed back to the decoder for reuse
  const HRESULT hr = decoder->Decode(&slot, data, static_cast<ULONG>(std::min(size, kMaxReadSize)), &c, width,
                                     height, mode, 0);
  m_pDecodedFrame.Attach(slot);
  if (FAILED(hr)) {
    // Whatever a failing decoder left in the slot is no picture of this frame.
    m_pDecodedFrame.Reset();
    return nullptr;
  }
  // Only a call without a wanted code tells the decoder's own format; with a code given, c says
  // nothing about it.
  if (code == -1) SetRawColorFormat(c);
  IQZVideoFrame* frame = m_pDecodedFrame.Get();
  if (frame) frame->AddRef();
  return frame;
}

void CJpegVideoStream::SetRawColorFormat(LONG code) noexcept {
  // Learning the format for the first time is silent; only a change from a known format is logged.
  if (code != m_lRawColorFormat && m_lRawColorFormat != -1) {
    ReaderSite(4).Write(TEXT("QZV READER WARNING:  video raw color format changed from 0x%08lX to 0x%08lX!\n"),
                        m_lRawColorFormat, code);
  }
  m_lRawColorFormat = code;
}

// ---- Fields ----------------------------------------------------------------------------------------

IQZVideoFrame* CJpegVideoStream::GetVideoField(const BYTE* chunk, LONG field, LONG code) noexcept {
  if (!chunk) return nullptr;
  const BYTE* payload = chunk + R64_CHUNK_HEADER_SIZE;
  const ULONGLONG payloadSize = ChunkPayloadSize(chunk);

  // Field A: "FLDA", size A (not 0), A bytes, and room behind them for the "FLDB" tag and size.
  const ULONGLONG sizeA = payloadSize >= 8 ? ReadU32(payload + 4) : 0;
  // The test for 16 bytes comes first, so the subtraction cannot wrap and the tag is not read past
  // the payload. The limit on sizeA keeps field B's 8-byte header inside the payload.
  if (payloadSize < 16 || std::memcmp(payload, "FLDA", 4) != 0 || sizeA == 0 || sizeA > payloadSize - 16) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetVideoField:  ERROR field A not found\n"));
    return nullptr;
  }
  const BYTE* headerB = payload + 8 + sizeA;
  const ULONGLONG sizeB = ReadU32(headerB + 4);
  // The limit is what remains after both headers and field A; it cannot wrap because sizeA was
  // held to payloadSize - 16 above.
  if (std::memcmp(headerB, "FLDB", 4) != 0 || sizeB == 0 || sizeB > payloadSize - 16 - sizeA) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetVideoField:  ERROR field B not found\n"));
    return nullptr;
  }
  const BYTE* data = field == 0 ? payload + 8 : headerB + 8;
  const ULONGLONG dataSize = field == 0 ? sizeA : sizeB;

  ComPtr<IQZVideoFrame> picture;
  picture.Attach(DecodeFrame(data, dataSize, code, 0, 0, 1));
  if (!picture) return nullptr;

  // The woven frame is made at the header's size, which only a field of that width and of half
  // that height fills: a header claiming a huge picture must not make the reader reserve it.
  const BITMAPINFOHEADER* fieldHeader = picture->GetHeader();
  // A negative height marks a top-down picture. It is widened before the sign is turned, since the
  // smallest LONG has no positive counterpart.
  const LONGLONG fieldLines = fieldHeader ? (fieldHeader->biHeight < 0 ? -static_cast<LONGLONG>(fieldHeader->biHeight)
                                                                       : fieldHeader->biHeight)
                                          : 0;
  // The extra line allows odd frame heights: a field of 240 lines fits a frame of up to 481 lines,
  // but not one of 482.
  if (!fieldHeader || !m_pVideoHeader || fieldHeader->biWidth != m_pVideoHeader->jpgvh_lWidth ||
      static_cast<LONGLONG>(m_pVideoHeader->jpgvh_lHeight) > 2 * fieldLines + 1) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::GetVideoField:  ERROR field %ld x %I64d does not fit the frame %ld x %ld\n"),
        fieldHeader ? static_cast<LONG>(fieldHeader->biWidth) : 0L, fieldLines,
        m_pVideoHeader ? m_pVideoHeader->jpgvh_lWidth : 0L, m_pVideoHeader ? m_pVideoHeader->jpgvh_lHeight : 0L);
    return nullptr;
  }

  const LONG width = m_lRequestedBufferWidth > 0 ? m_lRequestedBufferWidth
                                                 : (m_pVideoHeader ? m_pVideoHeader->jpgvh_lWidth : 0);
  ComPtr<IQZVideoFrame> target;
  target.Attach(GetFieldFrame(m_guidRequestedColorFormat, width));
  if (!target) return nullptr;

  if (!WeaveField(target->GetHeader(), target->GetBits(), picture->GetHeader(), picture->GetBits(),
                  FieldParity(field))) {
    return nullptr;
  }
  CopyFrameTransferData(target.Get(), picture.Get());
  return target.Detach();
}

// Returns the frame both fields are woven into, with a reference for the caller. The frame is
// reused from picture to picture, unless the host still holds it or the colour format or buffer
// width has changed.
IQZVideoFrame* CJpegVideoStream::GetFieldFrame(REFGUID colorFormat, LONG width) noexcept {
  if (!m_pVideoHeader || !(m_pVideoHeader->jpgvh_ulFlags & kFieldFlags)) {
    m_pFieldFrame.Reset();
    return nullptr;
  }
  // The check runs for each field. For the second one the frame chosen for the first still fits,
  // so both land in the same picture.
  if (m_pFieldFrame && (m_pFieldFrame.Get() == m_pDeliveredFrame.Get() ||  // the host holds it
                        !IsEqualGUID(GetFrameColorFormat(m_pFieldFrame.Get()), colorFormat) ||
                        m_pFieldFrame->GetBufferWidth() != width)) {
    m_pFieldFrame.Reset();
  }
  if (!m_pFieldFrame) {
    ComPtr<IQZVideoAllocator> allocator;
    allocator.Attach(GetAllocator());
    if (!allocator) return nullptr;
    const JPEGVIDEOHEADER& h = *m_pVideoHeader;
    VideoFrameFormat format;
    BuildVideoFrameFormat(format, colorFormat, SIZE{h.jpgvh_lWidth, h.jpgvh_lHeight},
                          h.jpgvh_dAspectRatio > 0 ? h.jpgvh_dAspectRatio : -1.0, m_lRequestedBufferWidth);
    IQZVideoFrame* frame = nullptr;
    const HRESULT hr = allocator->AllocVideoFrame(&frame, &format, 0, __FILE__, __LINE__);
    ResetVideoFrameFormat(format);
    if (FAILED(hr) || !frame) {
      // A failing allocator may still have handed out a frame, which would otherwise leak.
      if (frame) frame->Release();
      return nullptr;
    }
    m_pFieldFrame.Attach(frame);
  }
  IQZVideoFrame* frame = m_pFieldFrame.Get();
  frame->AddRef();
  return frame;
}

// ---- YV12 to YUY2 ----------------------------------------------------------------------------------

HRESULT CJpegVideoStream::ConvertToYUY2(ComPtr<IQZVideoFrame>& frame) noexcept {
  const BITMAPINFOHEADER* header = frame ? frame->GetHeader() : nullptr;
  if (!header) return E_POINTER;
  if (header->biCompression != QZ_CODE_YV12) return E_INVALIDARG;
  const LONG width = header->biWidth, height = header->biHeight;

  // Every failure to get the frame is reported as out of memory, even when the host has not
  // enabled the conversion.
  if (FAILED(GetConversionFrame(width, height))) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::GetVideoFrame: Error, no buffer for YV12 to YUY2 conversion "
             "available\n"));
    return E_OUTOFMEMORY;
  }
  const BITMAPINFOHEADER* target = m_pConversionFrame->GetHeader();
  // Negative heights are refused because the sizes below are computed unsigned. The target may be
  // larger than the picture, but not smaller.
  if (width <= 0 || height <= 0 || !target || target->biWidth < width || AbsDim(target->biHeight) < AbsDim(height)) {
    return E_INVALIDARG;
  }

  // The planes as the frame lays them out: Y, then V, then U, each chroma plane ceil(w / 2)
  // samples by ceil(h / 2) rows, without gaps.
  const ULONGLONG w = static_cast<ULONGLONG>(width), h = static_cast<ULONGLONG>(height);
  // Both chroma dimensions round up. A 5 x 3 picture has 15 luma bytes and two planes of 3 x 2, so
  // 27 bytes in all.
  const ULONGLONG chromaStride = (w + 1) / 2;
  const ULONGLONG lumaSize = w * h;
  const ULONGLONG chromaSize = chromaStride * ((h + 1) / 2);
  // Rows of the YUY2 frame as its geometry has them (padded to 4 bytes for odd widths).
  const ULONGLONG dstStride = CalcDibStride(target);
  // The conversion works on bare pointers, so both buffers must be shown to be large enough first.
  // The products are 64-bit to keep large dimensions from wrapping.
  if (dstStride == 0 || GetDibImageSize(header) < lumaSize + 2 * chromaSize || GetDibImageSize(target) < dstStride * h) {
    return E_INVALIDARG;
  }
  const auto* y = static_cast<const BYTE*>(frame->GetBits());
  void* dst = m_pConversionFrame->GetBits();
  if (!y || !dst) return E_POINTER;
  const BYTE* v = y + lumaSize;
  const BYTE* u = v + chromaSize;
  // The converter takes U before V, the reverse of their order in memory.
  ConvertYV12ToYUY2(y, u, v, static_cast<UINT32*>(dst), static_cast<UINT32>(w), static_cast<UINT32>(h),
                    static_cast<UINT32>(w), static_cast<UINT32>(chromaStride), static_cast<UINT32>(dstStride));
  frame = m_pConversionFrame;
  return S_OK;
}

// Each conversion gets a new frame. The previous one may still be held by the cache or the caller,
// so the member only drops its reference and the old pixels are not overwritten.
HRESULT CJpegVideoStream::GetConversionFrame(LONG width, LONG height) noexcept {
  m_pConversionFrame.Reset();
  if (!(GetHostFeatureFlags() & HFF_YV12_TO_YUY2)) return E_NOTIMPL;
  if (!m_pVideoHeader) return E_UNEXPECTED;
  ComPtr<IQZVideoAllocator> allocator;
  allocator.Attach(GetAllocator());
  if (!allocator) return E_OUTOFMEMORY;
  const double aspect = m_pVideoHeader->jpgvh_dAspectRatio;
  VideoFrameFormat format;
  BuildVideoFrameFormat(format, QZV_COLOR_YUY2, SIZE{width, height}, aspect > 0 ? aspect : -1.0,
                        m_lRequestedBufferWidth);
  IQZVideoFrame* frame = nullptr;
  const HRESULT hr = allocator->AllocVideoFrame(&frame, &format, 0, __FILE__, __LINE__);
  ResetVideoFrameFormat(format);
  if (SUCCEEDED(hr) && !frame) return E_FAIL;
  // Attached before the result is examined, so that a frame returned together with a failure is
  // released by the Reset below.
  m_pConversionFrame.Attach(frame);
  if (FAILED(hr)) m_pConversionFrame.Reset();
  return hr;
}

// ---- Reading the frame chunk -----------------------------------------------------------------------

const BYTE* CJpegVideoStream::ReadVideoFrame(LONGLONG index, bool* pFresh) noexcept {
  if (pFresh) *pFresh = false;
  if (index < 0) return nullptr;
  // Held over the table lookup and the read. GetVideoFrameBuffer and ReadFile take the same lock
  // again, so it has to allow nesting on one thread.
  CReaderFileLock lock(*this);
  if (!m_pFileInfo || !m_pFileInfo->fi_pFrameTable) return nullptr;

  const VFTE entry = m_pFileInfo->fi_pFrameTable->VideoFrameTableEntry(index);
  if (entry.ui64Pos == QZV_INVALID64 || entry.ui64Pos == 0 || entry.sztSize == QZV_INVALID32 ||
      entry.sztSize == 0) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  ERROR can't find valid frame\n"));
    return nullptr;
  }
  const LONGLONG pos = static_cast<LONGLONG>(entry.ui64Pos);
  const LONGLONG size = entry.sztSize;
  // The same position and size mean the chunk is already in the buffer. pFresh stays false, which
  // keeps ReadAndDecode from unmasking it twice.
  if (m_pFrameBuffer && m_i64FrameBufferPos == pos && m_i64FrameBufferSize == size) return m_pFrameBuffer.get();

  if (!ChunkWithinFile(entry.ui64Pos, entry.sztSize)) return nullptr;
  BYTE* buffer = GetVideoFrameBuffer(entry.sztSize);
  if (!buffer) return nullptr;
  // Forgotten before the read overwrites the buffer: if the read or one of the checks below fails,
  // the next call must not take the contents for a good chunk.
  m_i64FrameBufferPos = -1;
  m_i64FrameBufferSize = -1;
  if (!ReadFile(buffer, entry.ui64Pos, entry.sztSize)) return nullptr;

  if (std::memcmp(buffer, R64ID_QZJVVF64, 8) != 0) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  ERROR video frame %I64d has not been read correctly\n"),
                index);
    return nullptr;
  }
  const ULONGLONG payload = ChunkPayloadSize(buffer);
  const ULONGLONG total = payload + R64_CHUNK_HEADER_SIZE;  // printed as the file gives it
  const ULONGLONG tableSize = entry.sztSize;
  // Compared by subtraction because total can wrap: a payload size of 2^64 - 1 would make it tiny
  // and let the chunk pass. This check also guarantees that the payload ends inside the bytes
  // read, on which the field parsing and the unmasking rely.
  if (tableSize < R64_CHUNK_HEADER_SIZE || payload > tableSize - R64_CHUNK_HEADER_SIZE) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  ERROR frame table frame size too small for video frame "
                     "%I64d -> only part of the video frame has been read (vfte.sztSize = %ld, sizeof(R64Chunk) + "
                     "pR64Chunk->rc_ui64Size = %I64u ( %ld + %I64u ) )\n"),
                index, static_cast<LONG>(entry.sztSize), total, static_cast<LONG>(R64_CHUNK_HEADER_SIZE), payload);
    return nullptr;
  }
  // A table entry larger than the chunk does no harm, as decoding goes by the payload size and
  // ignores the extra bytes.
  if (tableSize > total) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadVideoFrame:  WARNING riff chunk and frame table have different "
                     "frame sizes for video frame %I64d (vfte.sztSize = %ld, sizeof(R64Chunk) + "
                     "pR64Chunk->rc_ui64Size = %I64u ( %ld + %I64u ) )\n"),
                index, static_cast<LONG>(entry.sztSize), total, static_cast<LONG>(R64_CHUNK_HEADER_SIZE), payload);
  }
  m_i64FrameBufferPos = pos;
  m_i64FrameBufferSize = size;
  if (pFresh) *pFresh = true;
  return buffer;
}

namespace {

// The header's maximum frame size is the file's word: no chunk is larger than the file, so a
// buffer made for that maximum is never made larger than the file (a tiny file claiming 4 GiB
// frames must not reserve 4 GiB). A chunk asked for still gets at least its own size. Called
// under the file lock: the size query goes through the shared handle.
ULONGLONG BoundedFrameBufferSize(ULONGLONG maximum, const CQZVFileInfo* info) noexcept {
  if (!info || info->fi_hFile == INVALID_HANDLE_VALUE) return maximum;
  const LONGLONG fileSize = FileSize64(info->fi_hFile);
  if (fileSize < 0) return maximum;
  // Even for an empty file the bound leaves room for a chunk header.
  return std::min(maximum, std::max<ULONGLONG>(static_cast<ULONGLONG>(fileSize), R64_CHUNK_HEADER_SIZE));
}

}  // namespace

// Returns a buffer of at least size bytes, reusing the present one if it is large enough. A
// replacement loses the chunk it held.
BYTE* CJpegVideoStream::GetVideoFrameBuffer(ULONGLONG size) noexcept {
  if (!m_pVideoHeader) return nullptr;
  JPEGVIDEOHEADER& h = *m_pVideoHeader;
  const ULONGLONG maximum = static_cast<ULONGLONG>(h.jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE;
  if (maximum < size) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetVideoFrameBuffer:  WARNING video frame size (%ld) larger than "
                     "jpgvh_ulMaxVideoFrameSize (%ld)\n"),
                static_cast<LONG>(size), static_cast<LONG>(maximum));
    m_pFrameBuffer.reset();
    m_ui64FrameBufferCapacity = 0;
    // The raised maximum stays in the header, so later chunks up to this size cause neither the
    // warning nor a new buffer. The subtraction cannot wrap, because size exceeds a maximum that
    // already includes the chunk header.
    h.jpgvh_ulMaxVideoFrameSize = static_cast<ULONG>(std::min(size - R64_CHUNK_HEADER_SIZE, kMaxReadSize));
  }
  // The buffer must hold the chunk whatever changed the header's maximum since it was made.
  if (m_pFrameBuffer && m_ui64FrameBufferCapacity < size) {
    m_pFrameBuffer.reset();
    m_ui64FrameBufferCapacity = 0;
  }
  if (!m_pFrameBuffer) {
    CReaderFileLock lock(*this);  // the file size is the shared handle's
    // The file bound is applied first and the requested size last, so the request wins. A claimed
    // maximum of 4 GiB in a 2 MB file gives about 2 MB, even for a 50 KB chunk.
    const ULONGLONG capacity = std::max<ULONGLONG>(
        BoundedFrameBufferSize(static_cast<ULONGLONG>(h.jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE,
                               m_pFileInfo),
        size);
    m_pFrameBuffer.reset(new (std::nothrow) BYTE[capacity]);
    m_ui64FrameBufferCapacity = m_pFrameBuffer ? capacity : 0;
    // Without this ReadVideoFrame could match the old position and return the new buffer's
    // uninitialised bytes.
    m_i64FrameBufferPos = -1;
    m_i64FrameBufferSize = -1;
  }
  return m_pFrameBuffer.get();
}

// Makes the buffer in advance from the header's maximum alone; GetVideoFrameBuffer replaces it
// later if a chunk turns out larger. The old buffer is gone even when this fails.
HRESULT CJpegVideoStream::AllocFrameBuffer() noexcept {
  m_pFrameBuffer.reset();
  m_ui64FrameBufferCapacity = 0;
  m_i64FrameBufferPos = -1;
  m_i64FrameBufferSize = -1;
  if (!m_pVideoHeader || m_pVideoHeader->jpgvh_ulMaxVideoFrameSize == 0) return E_FAIL;
  CReaderFileLock lock(*this);  // the file size is the shared handle's
  const ULONGLONG capacity = BoundedFrameBufferSize(
      static_cast<ULONGLONG>(m_pVideoHeader->jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE, m_pFileInfo);
  m_pFrameBuffer.reset(new (std::nothrow) BYTE[capacity]);
  if (!m_pFrameBuffer) return E_FAIL;
  m_ui64FrameBufferCapacity = capacity;
  return S_OK;
}

bool CJpegVideoStream::ReadFile(BYTE* buffer, ULONGLONG position, ULONGLONG size) noexcept {
  CReaderFileLock lock(*this);
  if (!buffer || !m_pFileInfo || m_pFileInfo->fi_hFile == INVALID_HANDLE_VALUE) return false;
  HANDLE file = m_pFileInfo->fi_hFile;
  const auto target = static_cast<LONGLONG>(position);
  // The remembered position is trusted only while the handle agrees: other users of the shared
  // handle (the chunk walk, audio reading) move it without updating it.
  if (m_pFileInfo->fi_ui64FilePos != position || FileSeek64(file, 0, FILE_CURRENT) != target) {
    if (FileSeek64(file, target, FILE_BEGIN) != target) {
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadFile:  ERROR seek failed - GetLastError() = %u\n"),
                  static_cast<ULONG>(GetLastError()));
    }
  }
  const DWORD toRead = static_cast<DWORD>(std::min(size, kMaxReadSize));
  DWORD read = 0;
  // The global qualifier is needed, since the method has the same name as the Win32 function.
  const BOOL ok = ::ReadFile(file, buffer, toRead, &read, nullptr);
  m_pFileInfo->fi_ui64FilePos = position + read;
  // A short read counts as failure, and so does a size above the 32-bit cap, of which only a part
  // was requested.
  return ok && read == size;
}

void CJpegVideoStream::UnmaskFrameData(BYTE* chunk) noexcept {
  const ULONG mask = FrameDataMask();
  if (!chunk || mask == 0) return;
  // Only whole 4-byte words are masked. Of a 10-byte payload the first 8 bytes change and the last
  // 2 stay as they are.
  const auto words = static_cast<LONG>(static_cast<ULONG>(ChunkPayloadSize(chunk))) / 4;
  BYTE* p = chunk + R64_CHUNK_HEADER_SIZE;
  // The mask is split lowest byte first, which matches an XOR of little-endian words without
  // needing an aligned payload.
  const BYTE m[4] = {static_cast<BYTE>(mask), static_cast<BYTE>(mask >> 8), static_cast<BYTE>(mask >> 16),
                     static_cast<BYTE>(mask >> 24)};
  for (LONG i = 0; i < words; ++i, p += 4) {
    p[0] ^= m[0];
    p[1] ^= m[1];
    p[2] ^= m[2];
    p[3] ^= m[3];
  }
}
