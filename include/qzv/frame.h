// SPDX-License-Identifier: MIT
// Frame and allocator interfaces: what the host and the codec see of a video frame and of the
// plug-in's frame allocator. Slot order is the declaration order (0-2 are IUnknown's).
#pragma once

#include "qzv/guids.h"
#include "qzv/records.h"

// Structure results. The host is built with MSVC, which returns a structure from a member
// function through a hidden result pointer passed after `this` (RCX = this, RDX = result, the
// pointer back in RAX), whatever the structure's size. GCC and Clang for mingw do not: they
// return SIZE in RAX and take a RECT's result pointer before `this`. Built with them, the two
// structure-returning slots of IQZVideoFrame are therefore declared in the explicit form, which
// is MSVC's convention written out. MSVC builds and non-Windows builds keep the by-value form:
// there both sides follow the platform's own convention. No other method returns a structure.
#if QZ_PLATFORM_WINDOWS && !defined(_MSC_VER)
#define QZV_STRUCT_RETURN_BY_POINTER 1
#else
#define QZV_STRUCT_RETURN_BY_POINTER 0
#endif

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
#if QZV_STRUCT_RETURN_BY_POINTER
  virtual SIZE* STDMETHODCALLTYPE GetDimensions(SIZE* result) = 0;    // 9: fills *result, returns result
#else
  virtual SIZE STDMETHODCALLTYPE GetDimensions() = 0;                 // 9
#endif
  virtual double STDMETHODCALLTYPE GetAspectRatio() = 0;              // 10
  virtual LONG STDMETHODCALLTYPE GetBufferWidth() = 0;                // 11
#if QZV_STRUCT_RETURN_BY_POINTER
  virtual RECT* STDMETHODCALLTYPE GetValidRect(RECT* result) = 0;     // 12: fills *result, returns result
#else
  virtual RECT STDMETHODCALLTYPE GetValidRect() = 0;                  // 12
#endif
  virtual ULONG STDMETHODCALLTYPE GetFlags() = 0;                     // 13
  virtual HRESULT STDMETHODCALLTYPE SetValidRect(const RECT* rect) = 0;   // 14
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) = 0;        // 15
};

// Slots 9 and 12 in either form. Callers use these instead of calling the slots themselves.
inline SIZE QzFrameDimensions(IQZVideoFrame* frame) {
#if QZV_STRUCT_RETURN_BY_POINTER
  SIZE size{};
  frame->GetDimensions(&size);
  return size;
#else
  return frame->GetDimensions();
#endif
}

inline RECT QzFrameValidRect(IQZVideoFrame* frame) {
#if QZV_STRUCT_RETURN_BY_POINTER
  RECT rect{};
  frame->GetValidRect(&rect);
  return rect;
#else
  return frame->GetValidRect();
#endif
}

// For a class implementing IQZVideoFrame: defines slots 9 and 12 in the form declared above,
// forwarding to the class's own by-value functions `SIZE dimensions() noexcept` and
// `RECT validRect() noexcept` (named by the arguments).
#if QZV_STRUCT_RETURN_BY_POINTER
#define QZV_FRAME_STRUCT_SLOTS(dimensions, validRect)                          \
  SIZE* STDMETHODCALLTYPE GetDimensions(SIZE* result) noexcept override {     \
    *result = dimensions();                                                    \
    return result;                                                             \
  }                                                                            \
  RECT* STDMETHODCALLTYPE GetValidRect(RECT* result) noexcept override {      \
    *result = validRect();                                                     \
    return result;                                                             \
  }
#else
#define QZV_FRAME_STRUCT_SLOTS(dimensions, validRect)                                 \
  SIZE STDMETHODCALLTYPE GetDimensions() noexcept override { return dimensions(); } \
  RECT STDMETHODCALLTYPE GetValidRect() noexcept override { return validRect(); }
#endif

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
