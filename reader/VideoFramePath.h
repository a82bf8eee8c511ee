// One video frame from time to frame object: the frame index of a time, the one-frame cache,
// reading the frame chunk into the frame buffer, unmasking, decoding, weaving two fields and the
// YV12 to YUY2 conversion; and the resources that needs (decoder, allocator, frame buffer, the
// field and conversion frames).
#pragma once

#include "qzv/reader.h"
#include "reader/ReaderState.h"

// What one request asks of the frame path: the colour code to deliver and the code to decode to
// (-1 for either: the decoder's own), and the buffer width (0: any).
struct SFramePlan {
  LONG finalCode = 0;
  LONG decodeCode = 0;
  LONG width = 0;
};

class CVideoFramePath {
 public:
  explicit CVideoFramePath(CReaderState& state) noexcept : m_s(state) {}

  // Header, file info, valid handle and frame table.
  bool IsOpen() const noexcept;
  // The frame at ms as plan asks, kept in the cache and stored in out; a transfer-data request
  // in the extension is answered from it. Its log lines call it CQZVVideoStream::GetVideoFrame.
  HRESULT RequestFrame(LONGLONG ms, const SFramePlan& plan, ComPtr<IQZVideoFrame>& out,
                       FrameRequestExtension* extension) noexcept;
  LONGLONG MsToFrame(LONGLONG ms) noexcept;
  // The frame of index from the cache when it fits, else read and decoded (and converted to YUY2
  // where finalCode asks for it while decodeCode is YV12); kept in the cache on success.
  HRESULT GetFrameCached(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG finalCode, LONG decodeCode,
                         LONG width) noexcept;
  // Decodes frame 0 in the decoder's own format, so that the raw colour code is known; the frame
  // stays in the cache.
  void LearnRawColorFormat() noexcept;

  // The decode step of a request on this thread: the frame chunk read (or still in the frame
  // buffer), unmasked when fresh, decoded, and its two fields woven for a field-coded file.
  // GetFrameCached hands it to CDecodeAheadPath, which runs it when no frame was decoded ahead.
  HRESULT ReadAndDecode(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG decodeCode, LONG width) noexcept;
  // The decoded-frame slot's frame after decoding one picture; null when the decode failed.
  ComPtr<IQZVideoFrame> DecodeFrame(const void* data, ULONGLONG size, LONG code, LONG width) noexcept;
  // Decodes field 0 ("FLDA") or 1 ("FLDB") of a field-coded chunk and weaves it into the field
  // frame; the field frame, or null.
  ComPtr<IQZVideoFrame> GetVideoField(const BYTE* chunk, LONG field, LONG code) noexcept;
  ComPtr<IQZVideoFrame> GetFieldFrame(REFGUID colorFormat, LONG width) noexcept;
  // Replaces frame (YV12) by the conversion frame (YUY2).
  HRESULT ConvertToYUY2(ComPtr<IQZVideoFrame>& frame) noexcept;
  // The conversion frame for a width x height picture: the last one when only the reader holds it
  // and its format fits, else a new one from the allocator (the old one released).
  HRESULT GetConversionFrame(LONG width, LONG height) noexcept;
  // The whole "QZJVVF64" chunk of video frame index in the frame buffer, or null (with a log
  // line). *pFresh tells whether it was just read from the file (and so is still masked).
  const BYTE* ReadVideoFrame(LONGLONG index, bool* pFresh = nullptr) noexcept;

  // Ends decoding ahead (its workers have ended on return), then releases the decoder, the frame
  // buffer, the decoded-frame slot, the field frame and the conversion frame; the allocator stays.
  void ReleaseVideoResources() noexcept;

  ComPtr<IQZVideoAllocator> GetAllocator() noexcept;  // made on first use; null when it cannot be
  HRESULT CreateDecoder() noexcept;  // through DecoderFactory (reader/DecoderFactory.h); S_OK or E_FAIL
  ComPtr<IJpegDecoder> GetDecoder() noexcept;         // made when there is none; null on failure

  // The frame buffer, made for the header's largest frame: E_FAIL without a maximum or memory.
  HRESULT AllocFrameBuffer() noexcept;
  // The frame buffer with room for a chunk of size bytes (a larger chunk than the header's
  // maximum raises the maximum, with a warning); null without header or memory.
  BYTE* GetVideoFrameBuffer(ULONGLONG size) noexcept;

 private:
  CReaderState& m_s;
};
