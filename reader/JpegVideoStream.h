// The reader object the host creates for each imported QZV file: one object implements the six
// reader interfaces (its log lines call it CQZVideoStream). It is the face of the reader: each
// interface method is here, and forwards to the part that does its work, all of them working on
// the one state record that follows the interface tables (reader/ReaderState.h):
//
//   CReaderAttachment  reader/ReaderAttachment.h  file info, users, frame table load, CheckFile,
//                                                 GetVideoInfo, GetTime
//   CReaderHeaders     reader/ReaderHeaders.h     header records and stream properties
//   CVideoSession      reader/VideoSession.h      Init, Exit, the begin and end of video reading
//   CVideoFramePath    reader/VideoFramePath.h    one frame request: cache, read, unmask, decode,
//                                                 fields, YUY2; decoder, allocator, frame buffer
//   CVideoFormats      reader/VideoFormats.h      SetColorFormat and the colour codes of a request
//   CAudioPath         reader/ReaderAudio.h       IQZBasicAudioReader
#pragma once

#include "platform/qzwin.h"
#include "qzv/reader.h"
#include "reader/ReaderAttachment.h"
#include "reader/ReaderAudio.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderState.h"
#include "reader/VideoFormats.h"
#include "reader/VideoFramePath.h"
#include "reader/VideoSession.h"
#include "reader/VideoStream.h"

class CJpegVideoStream final : public VideoStream,
                               public IQZStatus,
                               public IQZClientServerExchange2,
                               public IQZBasicAudioReader,
                               public IQZColorFormatSupport {
 public:
  // Initial field values, the requested colour format RGB24, and the host feature flags asked
  // again (HostFeatureFlags is rewritten for all readers).
  CJpegVideoStream() noexcept;
  ~CJpegVideoStream() override;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return VideoStream::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() noexcept override { return VideoStream::Release(); }

  // IQZVideoStream
  HRESULT STDMETHODCALLTYPE CheckFile(const char* fileName, LONG* reserved1, LONG* reserved2) noexcept override;
  HRESULT STDMETHODCALLTYPE Init(const char* fileName, void* reserved, LONG flags) noexcept override;
  HRESULT STDMETHODCALLTYPE Exit() noexcept override;
  HRESULT STDMETHODCALLTYPE GetVideoInfo(VideoStreamInfo* info) noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved7() noexcept override;  // also IQZBasicAudioReader slot 7
  HRESULT STDMETHODCALLTYPE Reserved8() noexcept override;  // also IQZBasicAudioReader slot 8
  HRESULT STDMETHODCALLTYPE GetVideoFrame(LONG timeFormat, const LONGLONG* position, void* reserved,
                                          const BITMAPINFOHEADER** header, FrameRequestExtension* extension,
                                          LONG reserved2) noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved10() noexcept override;
  HRESULT STDMETHODCALLTYPE GetTime(LONG which, LONG timeFormat, LONGLONG* value) noexcept override;

  // IQZStatus
  HRESULT STDMETHODCALLTYPE Reserved3() noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved4() noexcept override;
  HRESULT STDMETHODCALLTYPE SetStatusInfo(const StatusInfo* info) noexcept override;

  // IQZClientServerExchange2: the frame-rate override
  HRESULT STDMETHODCALLTYPE Set(REFGUID key, LONG id, ULONG size, const void* data) noexcept override;
  HRESULT STDMETHODCALLTYPE Get(REFGUID key, LONG id, ULONG* size, void* data) noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved5() noexcept override;
  HRESULT STDMETHODCALLTYPE IsSupported(REFGUID key, LONG id) noexcept override;

  // IQZBasicAudioReader
  HRESULT STDMETHODCALLTYPE CheckAudioFile(const char* fileName) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenAudio(const char* fileName) noexcept override;
  HRESULT STDMETHODCALLTYPE CloseAudio() noexcept override;
  HRESULT STDMETHODCALLTYPE GetAudioInfo(AudioStreamInfo* info) noexcept override;
  HRESULT STDMETHODCALLTYPE GetAudioBuffer(LONGLONG startSample, void* buffer, LONG byteCount) noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved10(const LONG* option) noexcept override;

  // IQZColorFormatSupport
  HRESULT STDMETHODCALLTYPE SetColorFormat(const GUID* colorFormat, LONG bufferWidth, ULONG flags) noexcept override;

  // VideoStream
  HRESULT StartRead(const WCHAR* fileName) noexcept override;
  void StopRead() noexcept override;
  HRESULT ReadHeaders() noexcept override;

  // The parts, for the module's own code and its tests (no host sees these).
  const CReaderState& State() const noexcept { return m_state; }
  CReaderAttachment Attachment() noexcept { return CReaderAttachment(m_state); }
  CReaderHeaders Headers() noexcept { return CReaderHeaders(m_state); }
  CVideoSession Session() noexcept { return CVideoSession(m_state); }
  CVideoFramePath Frames() noexcept { return CVideoFramePath(m_state); }
  CVideoFormats Formats() noexcept { return CVideoFormats(m_state); }
  CAudioPath Audio() noexcept { return CAudioPath(m_state); }

 private:
  // Sets up states no host call can reach (the reader's unit tests).
  friend struct ReaderTestPeer;
  // The object layout the host sees is checked where the class is complete.
  static void CheckLayout() noexcept;

  CReaderState m_state;
};

// Creates one reader with one reference (null when it cannot be allocated).
IUnknown* CreateReader() noexcept;
