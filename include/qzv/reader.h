// SPDX-License-Identifier: MIT
// The reader's interfaces: one reader object implements all six. Slot order is the declaration
// order (0-2 are IUnknown's). Strings the host passes in are ANSI strings; strings handed out are
// ANSI strings from CoTaskMemAlloc.
#pragma once

#include "qzv/frame.h"
#include "qzv/guids.h"
#include "qzv/records.h"

struct IQZVideoImportPlugIn : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPlugInInfo(PlugInInfo* info) = 0;  // 3
};

// The reader's primary interface. A reader is created for this interface or for
// IQZVideoImportPlugIn; the other four are reached through QueryInterface.
struct IQZVideoStream : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CheckFile(const char* fileName, LONG* reserved1, LONG* reserved2) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE Init(const char* fileName, void* reserved, LONG flags) = 0;            // 4
  virtual HRESULT STDMETHODCALLTYPE Exit() = 0;                                                              // 5
  virtual HRESULT STDMETHODCALLTYPE GetVideoInfo(VideoStreamInfo* info) = 0;                                 // 6
  virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                                                         // 7
  virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                                         // 8
  // 9: position in milliseconds (timeFormat QZV_TIME_FORMAT_MS). *header stays valid until the
  // next GetVideoFrame or the reader's destruction.
  virtual HRESULT STDMETHODCALLTYPE GetVideoFrame(LONG timeFormat, const LONGLONG* position, void* reserved,
                                                  const BITMAPINFOHEADER** header, FrameRequestExtension* extension,
                                                  LONG reserved2) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;                                                        // 10
  virtual HRESULT STDMETHODCALLTYPE GetTime(LONG which, LONG timeFormat, LONGLONG* value) = 0;              // 11
};

struct IQZStatus : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;                               // 3
  virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;                               // 4
  virtual HRESULT STDMETHODCALLTYPE SetStatusInfo(const StatusInfo* info) = 0;     // 5
};

struct IQZBasicAudioReader : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CheckAudioFile(const char* fileName) = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE OpenAudio(const char* fileName) = 0;                             // 4
  virtual HRESULT STDMETHODCALLTYPE CloseAudio() = 0;                                                // 5
  virtual HRESULT STDMETHODCALLTYPE GetAudioInfo(AudioStreamInfo* info) = 0;                         // 6
  virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                                                 // 7
  virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                                 // 8
  virtual HRESULT STDMETHODCALLTYPE GetAudioBuffer(LONGLONG startSample, void* buffer, LONG byteCount) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE Reserved10(const LONG* option) = 0;                              // 10
};

struct IQZColorFormatSupport : IUnknown {
  // 3: applies to the next GetVideoFrame only; flags carry QZV_COLOR_FORMAT_REQUEST.
  virtual HRESULT STDMETHODCALLTYPE SetColorFormat(const GUID* colorFormat, LONG bufferWidth, ULONG flags) = 0;
};
