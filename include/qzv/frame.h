// Frame and allocator interfaces: what the host and the codec see of a video frame and of the
// plug-in's frame allocator. Slot order is the declaration order (0-2 are IUnknown's).
#pragma once

#include "qzv/guids.h"
#include "qzv/records.h"

// Keyed data exchange. The reader answers QZV_KEY_FRAME_RATE_OVERRIDE, frames answer
// QZV_KEY_FRAME_TRANSFER_DATA.
struct IQZClientServerExchange2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Set(REFGUID key, LONG id, ULONG size, const void* data) = 0;       // 3
  virtual HRESULT STDMETHODCALLTYPE Get(REFGUID key, LONG id, ULONG* size, void* data) = 0;           // 4
  virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                                                  // 5
  virtual HRESULT STDMETHODCALLTYPE IsSupported(REFGUID key, LONG id) = 0;                            // 6
};

struct IQZVideoFrame : IUnknown {
  virtual BITMAPINFOHEADER* STDMETHODCALLTYPE GetHeader() = 0;        // 3
  virtual void* STDMETHODCALLTYPE GetBits() = 0;                      // 4
  virtual BITMAPINFOHEADER* STDMETHODCALLTYPE GetAlphaHeader() = 0;   // 5
  virtual void* STDMETHODCALLTYPE GetAlphaBits() = 0;                 // 6
  virtual ULONG STDMETHODCALLTYPE GetSize() = 0;                      // 7
  virtual HRESULT STDMETHODCALLTYPE GetFormat(VideoFrameFormat* out) = 0;  // 8: copies the 64 bytes
  virtual SIZE STDMETHODCALLTYPE GetDimensions() = 0;                 // 9
  virtual double STDMETHODCALLTYPE GetAspectRatio() = 0;              // 10
  virtual LONG STDMETHODCALLTYPE GetBufferWidth() = 0;                // 11
  virtual RECT STDMETHODCALLTYPE GetValidRect() = 0;                  // 12
  virtual ULONG STDMETHODCALLTYPE GetFlags() = 0;                     // 13
  virtual HRESULT STDMETHODCALLTYPE SetValidRect(const RECT* rect) = 0;   // 14
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) = 0;        // 15
};

struct IQZVideoframeID : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetID(GUID* out) = 0;      // 3
  virtual HRESULT STDMETHODCALLTYPE SetID(const GUID* id) = 0; // 4
};

struct IQZVideoAllocator : IUnknown {
  // 3: a frame for the format, its size given by the colour format.
  virtual HRESULT STDMETHODCALLTYPE AllocVideoFrame(IQZVideoFrame** frame, const VideoFrameFormat* format,
                                                    ULONG allocFlags, const char* file, LONG line) = 0;
  // 4: a frame with an explicit image size (compressed frame data, for example).
  virtual HRESULT STDMETHODCALLTYPE AllocVideoFrameSized(IQZVideoFrame** frame, const VideoFrameFormat* format,
                                                         ULONG imageSize, ULONG allocFlags, const char* file,
                                                         LONG line, ULONG tag) = 0;
};
