// The reader object the host creates for each imported QZV file. One object implements the six
// reader interfaces; its log lines call it CQZVideoStream.
#pragma once

#include <memory>

#include "QZVShared/FileFormat.h"
#include "QzOSAL/QzFormat.h"
#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/codec.h"
#include "qzv/reader.h"
#include "reader/AudioFrameBuffer.h"
#include "reader/VideoFrameCache.h"
#include "reader/VideoStream.h"

class CQZVFileInfo;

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

  // Keeps a copy of the name; a null or empty name is ignored.
  void SetFileName(const WCHAR* name);

 private:
  friend struct ReaderTestPeer;

  // ---- Attachment and header records (ReaderAttach.cpp, ReaderHeaders.cpp) ----
  friend struct AttachTestPeer;
  // Attaches a file info for fileName (null: the stored name): the host's capture file info when
  // it is capturing that file, else one the reader opens itself; then reads the header records.
  // S_OK when a file info was already attached.
  HRESULT OpenFileInfo(const WCHAR* fileName) noexcept;
  // The host's file info of the capture in progress (IHostQuery key 57) when it is fileName:
  // attached, S_OK. E_INVALIDARG null name, E_NOTIMPL no query or no capture sharing, E_FAIL
  // no capture or another file (whose reference is dropped), or the host's error.
  HRESULT GetCaptureFileInfo(const WCHAR* fileName) noexcept;
  // Attaches info, taking over the caller's reference; the old file info's reference is dropped
  // (under the new lock, then the old one).
  void SetFileInfo(CQZVFileInfo* info) noexcept;
  // Clears the user count, drops the file info reference (warning when the count left is not the
  // expected one) and frees the header records.
  void ReleaseFileInfo() noexcept;
  // Gives the attached file info its frame table (read, or rebuilt with the host's consent on a
  // second file info that replaces the first), refreshes the header counts and writes the header
  // back after a rebuild. S_OK or S_FALSE when a table is there; S_FRAME_TABLE_REBUILT; errors.
  HRESULT ReadFrameTable() noexcept;

  // Stream properties from the header records and the shared frame table.
  LONGLONG NumVideoFrames() noexcept;           // never negative
  LONGLONG NumAudioFrames() noexcept;           // never negative; 0 without the audio flag
  LONGLONG AudioTotalLengthSamples() noexcept;  // -1 unknown
  void UpdateAudioFlag() noexcept;              // m_bHasAudio from the header and the counts
  HRESULT RefreshHeaderCounts() noexcept;       // header counts and sizes from the frame table
  HRESULT RefreshHeaderCountsIfNeeded() noexcept;
  double EffectiveFrameRate() const noexcept;   // -1.0 without rate and header
  double PictureAspectRatio() const noexcept;   // -1.0 unknown
  // The "QZRVPI64" frame data mask (bytes 16-19); 0 without the record.
  ULONG FrameDataMask() const noexcept;

  // Capture sharing is on (host feature 0x4) and the attached file info is flagged FI_CAPTURE_FILE.
  bool IsGrowingCaptureFile() const noexcept;
  // The file lock for a scope: the attached file info's lock when host feature 0x8 is set and
  // the info's reference count is above 0; otherwise nothing is locked.
  class CReaderFileLock {
   public:
    explicit CReaderFileLock(const CJpegVideoStream& reader) noexcept;
    ~CReaderFileLock();
    CReaderFileLock(const CReaderFileLock&) = delete;
    CReaderFileLock& operator=(const CReaderFileLock&) = delete;

   private:
    CQZVFileInfo* m_pLocked = nullptr;
  };
  // Drops one reference of info (destroying it at 0); returns the count left.
  static LONG DropFileInfoReference(CQZVFileInfo* info) noexcept;
  // Whether size bytes at pos lie inside the attached file as it is now; true when the file's
  // size cannot be learned (the read then decides). A chunk the file cannot hold would only be
  // read short, so no buffer is made for it.
  bool ChunkWithinFile(ULONGLONG pos, ULONGLONG size) const noexcept;
  // ---- end of attachment and header records ----

  // ---- Video reading (ReaderVideo.cpp, ReaderVideoFrames.cpp, ReaderVideoFormats.cpp) ----
  friend struct VideoTestPeer;
  // How the decoder is made: CreateJpegCodec (the sibling codec module). Private, so no host can
  // reach it; the reader's unit tests put a fake decoder factory here through their test peer.
  using PFN_CreateJpegCodec = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept;
  static PFN_CreateJpegCodec s_pfnCreateJpegCodec;

  // Video set-up and tear-down. localBeginFrameRead: first use loads the frame table and runs
  // BeginVideoRead (decoder and frame buffer); E_FAIL with the count back at 0 when either fails.
  HRESULT localBeginFrameRead() noexcept;
  HRESULT BeginVideoRead() noexcept;
  HRESULT EndVideoRead() noexcept;  // always S_OK; the last one releases the video resources
  // Releases the decoder, the frame buffer, the decoded-frame slot, the field frame and the
  // conversion frame; the allocator stays.
  void ReleaseVideoResources() noexcept;
  IQZVideoAllocator* GetAllocator() noexcept;  // with a reference; made on first use
  HRESULT CreateDecoder() noexcept;            // S_OK or E_FAIL
  IJpegDecoder* GetDecoder() noexcept;         // with a reference; made when there is none

  // The inner frame request (its log lines call it CQZVVideoStream::GetVideoFrame).
  HRESULT GetVideoFrame(LONG timeFormat, const LONGLONG* position, IQZVideoFrame** out,
                        FrameRequestExtension* extension) noexcept;
  LONGLONG MsToFrame(LONGLONG ms) noexcept;
  // finalCode: the colour code to deliver, decodeCode: the code to decode to (-1 for either: the
  // decoder's own); width, height: 0 for any.
  HRESULT GetFrameCached(IQZVideoFrame** out, LONGLONG index, LONG finalCode, LONG decodeCode, LONG width,
                         LONG height, LONG mode) noexcept;
  HRESULT ReadAndDecode(IQZVideoFrame** out, LONGLONG index, LONG decodeCode, LONG width, LONG height,
                        LONG mode) noexcept;
  // The decoded-frame slot's frame with a reference; null when the decode failed.
  IQZVideoFrame* DecodeFrame(const void* data, ULONGLONG size, LONG code, LONG width, LONG height,
                             LONG mode) noexcept;
  void SetRawColorFormat(LONG code) noexcept;
  // Decodes field 0 ("FLDA") or 1 ("FLDB") of a field-coded chunk and weaves it into the field
  // frame; the field frame with a reference, or null.
  IQZVideoFrame* GetVideoField(const BYTE* chunk, LONG field, LONG code) noexcept;
  IQZVideoFrame* GetFieldFrame(REFGUID colorFormat, LONG width) noexcept;  // with a reference
  // Replaces *frame (YV12) by the conversion frame (YUY2).
  HRESULT ConvertToYUY2(ComPtr<IQZVideoFrame>& frame) noexcept;
  HRESULT GetConversionFrame(LONG width, LONG height) noexcept;
  // The whole "QZJVVF64" chunk of video frame index in the frame buffer, or null (with a log
  // line). *pFresh tells whether it was just read from the file (and so is still masked).
  const BYTE* ReadVideoFrame(LONGLONG index, bool* pFresh = nullptr) noexcept;
  BYTE* GetVideoFrameBuffer(ULONGLONG size) noexcept;
  HRESULT AllocFrameBuffer() noexcept;
  bool ReadFile(BYTE* buffer, ULONGLONG position, ULONGLONG size) noexcept;
  void UnmaskFrameData(BYTE* chunk) noexcept;
  bool IsColorFormatSupported(LONG code, LONG bitCount) noexcept;
  bool IsRawColorFormat(LONG code) noexcept;
  LONG RequestedColorCode() const noexcept;  // -1 when the requested GUID is not in the table
  LONG FieldMode() const noexcept;           // 0x200, 0x400 or 0x8000 (or the init override)
  LONG FieldParity(LONG field) const noexcept;
  bool IsVideoOpen() const noexcept;  // header, file info, valid handle and frame table
  void ResetRequestedColorFormat() noexcept;

  ULONGLONG m_ui64FrameBufferCapacity = 0;  // bytes allocated for m_pFrameBuffer
  // ---- end of video reading ----

  // ---- Audio reading (ReaderAudio.cpp) ----
  friend struct AudioTestPeer;
  // Reads the whole "QZJVAF64" chunk of audio frame i (its frame table size) into the audio
  // frame buffer under the file lock and checks its ID and size; null (with a message) otherwise.
  BYTE* ReadAudioFrame(LONGLONG i) noexcept;
  // The samples of audio frame i, and in *pSampleBytes how many sample bytes its chunk holds;
  // null when the frame cannot be read or its audio frame header is not 16 bytes.
  const BYTE* GetAudioFrame(LONGLONG i, ULONGLONG* pSampleBytes) noexcept;
  // ---- end of audio reading ----

  ComPtr<IQZVideoFrame> m_pDecodedFrame;      // last frame of the decoder, handed back for reuse
  LONG m_lRawColorFormat = -1;                // the decoder's own colour code; -1 unknown
  CVideoFrameCache m_frameCache;              // cached frame index, request mode and frame
  ComPtr<IQZVideoFrame> m_pDeliveredFrame;    // whose header GetVideoFrame returned last
  StatusInfo m_StatusInfo{};                  // from SetStatusInfo
  LONG m_lNumReaders = 0;                     // StartRead calls not yet matched by StopRead
  LONG m_lInitCount = 0;                      // Init calls not yet matched by Exit
  LONG m_lNumVideoReaders = 0;                // active video readings
  std::unique_ptr<JPEGVIDEOHEADER> m_pVideoHeader;
  std::unique_ptr<BYTE[]> m_pCompressionRecord;   // "QZJVCO64", 24 bytes
  std::unique_ptr<BYTE[]> m_pPDRecord;            // "QZJVPD64", 20 bytes
  std::unique_ptr<BYTE[]> m_pPictureInfoRecord;   // "QZRVPI64", 24 bytes (frame data mask)
  ULONG m_ulInfoFlags = 0;                    // bits 0 and 1 read by GetVideoInfo; never set
  LONG m_lInitFlags = 0;                      // flags of the last Init
  double m_dFrameRate = -1.0;                 // frame rate in force; -1.0 none
  double m_dFrameRateOverride = -1.0;         // from IQZClientServerExchange2::Set
  QzOSAL::QzWideText m_strFileName;           // empty: none
  CQZVFileInfo* m_pFileInfo = nullptr;        // shared, one reference held
  ComPtr<IQZVideoAllocator> m_pAllocator;     // "QZV Reader Allocator", made on first use
  ComPtr<IJpegDecoder> m_pDecoder;
  std::unique_ptr<BYTE[]> m_pFrameBuffer;
  LONGLONG m_i64FrameBufferPos = -1;
  LONGLONG m_i64FrameBufferSize = -1;
  ComPtr<IQZVideoFrame> m_pFieldFrame;        // full frame the fields are woven into
  GUID m_guidRequestedColorFormat;            // RGB24
  LONG m_lRequestedBufferWidth = 0;
  ComPtr<IQZVideoFrame> m_pConversionFrame;   // YUY2 frame for conversion
  std::unique_ptr<WAVEFORMATEX> m_pAudioFormat;
  CAudioFrameBuffer m_audioFrameBuffer;       // audio buffer, its capacity, its frame index
  BYTE m_bHasAudio = 0;                       // the file carries audio
};

// Creates one reader with one reference (null when it cannot be allocated).
IUnknown* CreateReader() noexcept;
