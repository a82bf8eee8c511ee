// A video reading from Init to Exit and the resources it holds: the decoder, the allocator (kept
// until the reader goes) and the frame buffer.
#pragma once

#include "reader/ReaderState.h"

class CVideoSession {
 public:
  explicit CVideoSession(CReaderState& state) noexcept : m_s(state) {}

  // IQZVideoStream::Init and Exit.
  HRESULT Init(const char* fileName, LONG flags) noexcept;
  HRESULT Exit() noexcept;

  // First use loads the frame table and runs BeginVideoRead (decoder and frame buffer); E_FAIL
  // with the count back at 0 when either fails.
  HRESULT localBeginFrameRead() noexcept;
  HRESULT BeginVideoRead() noexcept;
  HRESULT EndVideoRead() noexcept;  // always S_OK; the last one releases the video resources
  // Releases the decoder, the frame buffer, the decoded-frame slot, the field frame and the
  // conversion frame; the allocator stays.
  void ReleaseVideoResources() noexcept;

  ComPtr<IQZVideoAllocator> GetAllocator() noexcept;  // made on first use; null when it cannot be
  HRESULT CreateDecoder() noexcept;                   // S_OK or E_FAIL
  ComPtr<IJpegDecoder> GetDecoder() noexcept;         // made when there is none; null on failure

  // The frame buffer, made for the header's largest frame: E_FAIL without a maximum or memory.
  HRESULT AllocFrameBuffer() noexcept;
  // The frame buffer with room for a chunk of size bytes (a larger chunk than the header's
  // maximum raises the maximum, with a warning); null without header or memory.
  BYTE* GetVideoFrameBuffer(ULONGLONG size) noexcept;

  // How the decoder is made: CreateJpegCodec (the sibling codec module) unless replaced. Returns
  // the factory it replaces (the reader's unit tests put a fake decoder here).
  using PFN_CreateJpegCodec = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept;
  static PFN_CreateJpegCodec ReplaceDecoderFactory(PFN_CreateJpegCodec factory) noexcept;

 private:
  CReaderState& m_s;
};
