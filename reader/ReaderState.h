// The reader's state: every field of the reader object after its interface tables and reference
// count, in the order and with the widths the host contract fixes for the object. The reader's
// parts (attachment, header records, video set-up, frame path, colour formats, audio) are classes
// that work on a reference to this one record and hold nothing of their own, so that the fields
// of different parts may interleave as the contract orders them. A run of fields that serves one
// job only is a class of its own, one member in their place (CVideoFrameCache,
// CAudioFrameBuffer, CFileInfoRef).
#pragma once

#include <memory>

#include "QZVShared/FileFormat.h"
#include "QzOSAL/QzFormat.h"
#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/codec.h"
#include "qzv/reader.h"
#include "reader/AudioFrameBuffer.h"
#include "reader/FileInfoRef.h"
#include "reader/VideoFrameCache.h"

struct CReaderAhead;  // reader/DecodeAheadPath.h
struct CReaderAheadDelete {
  void operator()(CReaderAhead* ahead) const noexcept;
};

struct CReaderState {
  // ---- the fields the contract orders ----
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
  CFileInfoRef m_pFileInfo;                   // shared, one reference held
  ComPtr<IQZVideoAllocator> m_pAllocator;     // "QZV Reader Allocator", made on first use
  ComPtr<IJpegDecoder> m_pDecoder;
  std::unique_ptr<BYTE[]> m_pFrameBuffer;
  LONGLONG m_i64FrameBufferPos = -1;          // file position of the chunk it holds; -1 none
  LONGLONG m_i64FrameBufferSize = -1;         // frame table size of that chunk; -1 none
  ComPtr<IQZVideoFrame> m_pFieldFrame;        // full frame the fields are woven into
  GUID m_guidRequestedColorFormat = QZV_COLOR_RGB24;
  LONG m_lRequestedBufferWidth = 0;
  ComPtr<IQZVideoFrame> m_pConversionFrame;   // YUY2 frame for conversion
  std::unique_ptr<WAVEFORMATEX> m_pAudioFormat;
  CAudioFrameBuffer m_audioFrameBuffer;       // audio buffer, its capacity, its frame index
  BYTE m_bHasAudio = 0;                       // the file carries audio
  // ---- the reader's own, after them ----
  ULONGLONG m_ui64FrameBufferCapacity = 0;    // bytes allocated for m_pFrameBuffer
  std::unique_ptr<CReaderAhead, CReaderAheadDelete> m_pAhead;  // decoding ahead; null until asked

  // Frees the frame buffer; it holds no chunk.
  void FreeFrameBuffer() noexcept;
  // The buffer holds no chunk (its memory stays).
  void ForgetFrameBufferChunk() noexcept {
    m_i64FrameBufferPos = -1;
    m_i64FrameBufferSize = -1;
  }
  // Records the decoder's own colour code, with a warning when it changes from a known one.
  void SetRawColorFormat(LONG code) noexcept;
  // Frees the header records and the audio format record.
  void FreeRecords() noexcept;
  // RGB24 with buffer width 0: every frame request negotiates afresh.
  void ResetRequestedColorFormat() noexcept {
    m_guidRequestedColorFormat = QZV_COLOR_RGB24;
    m_lRequestedBufferWidth = 0;
  }
};

// The host sees the object's fields at fixed offsets: the checks are in ReaderState.cpp.
