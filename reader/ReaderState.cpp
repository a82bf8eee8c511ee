/*
 * Clears groups of fields in the shared reader state and fixes that record's memory layout at
 * compile time. Memory and the values describing it are dropped in one call, so that other parts
 * find no position or capacity without its buffer. The layout checks cost nothing at run time; a
 * field moved or widened so that an offset shifts stops the build.
 */
#include "reader/ReaderState.h"

#include <cstddef>

#include "reader/ReaderSource.h"

// ReadVideoFrame takes a matching position and size as a chunk already read. Were they kept here,
// the new, unfilled buffer from AllocFrameBuffer would be returned as that frame.
void CReaderState::FreeFrameBuffer() noexcept {
  m_pFrameBuffer.reset();
  m_ui64FrameBufferCapacity = 0;
  ForgetFrameBufferChunk();
}

void CReaderState::SetRawColorFormat(LONG code) noexcept {
  // The first code learnt replaces -1 silently. A later change only warns; the new code is stored
  // either way.
  if (code != m_lRawColorFormat && m_lRawColorFormat != -1) {
    ReaderSite(4).Write(TEXT("QZV READER WARNING:  video raw color format changed from 0x%08lX to 0x%08lX!\n"),
                        m_lRawColorFormat, code);
  }
  m_lRawColorFormat = code;
}

// Without the video header IsOpen answers false, so SetColorFormat refuses until a header is there
// again.
void CReaderState::FreeRecords() noexcept {
  m_pVideoHeader.reset();
  m_pCompressionRecord.reset();
  m_pPDRecord.reset();
  m_pPictureInfoRecord.reset();
  m_pAudioFormat.reset();
}

// The fields in the contract's order and widths, from the start of the state (which follows the
// object's interface tables and reference count at offset 56; checked in JpegVideoStream.cpp).
// offsetof on a record of library members is what the compilers give for any record without
// virtual bases; their warning about non-standard layouts is silenced for these checks only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CReaderState, m_pDecodedFrame) == 0);
static_assert(offsetof(CReaderState, m_lRawColorFormat) == 8);
// The LONG at 8 ends at 12; four padding bytes align the cache to 16, and its 24 bytes end at 40.
static_assert(offsetof(CReaderState, m_frameCache) == 16);
static_assert(offsetof(CReaderState, m_pDeliveredFrame) == 40);
static_assert(offsetof(CReaderState, m_StatusInfo) == 48);
static_assert(offsetof(CReaderState, m_lNumReaders) == 120);
static_assert(offsetof(CReaderState, m_lInitCount) == 124);
static_assert(offsetof(CReaderState, m_lNumVideoReaders) == 128);
static_assert(offsetof(CReaderState, m_pVideoHeader) == 136);
static_assert(offsetof(CReaderState, m_pCompressionRecord) == 144);
static_assert(offsetof(CReaderState, m_pPDRecord) == 152);
static_assert(offsetof(CReaderState, m_pPictureInfoRecord) == 160);
static_assert(offsetof(CReaderState, m_ulInfoFlags) == 168);
static_assert(offsetof(CReaderState, m_lInitFlags) == 172);
static_assert(offsetof(CReaderState, m_dFrameRate) == 176);
static_assert(offsetof(CReaderState, m_dFrameRateOverride) == 184);
static_assert(offsetof(CReaderState, m_strFileName) == 192);
static_assert(offsetof(CReaderState, m_pFileInfo) == 224);
static_assert(offsetof(CReaderState, m_pAllocator) == 232);
static_assert(offsetof(CReaderState, m_pDecoder) == 240);
static_assert(offsetof(CReaderState, m_pFrameBuffer) == 248);
static_assert(offsetof(CReaderState, m_i64FrameBufferPos) == 256);
static_assert(offsetof(CReaderState, m_i64FrameBufferSize) == 264);
static_assert(offsetof(CReaderState, m_pFieldFrame) == 272);
static_assert(offsetof(CReaderState, m_guidRequestedColorFormat) == 280);
static_assert(offsetof(CReaderState, m_lRequestedBufferWidth) == 296);
static_assert(offsetof(CReaderState, m_pConversionFrame) == 304);
static_assert(offsetof(CReaderState, m_pAudioFormat) == 312);
static_assert(offsetof(CReaderState, m_audioFrameBuffer) == 320);
static_assert(offsetof(CReaderState, m_bHasAudio) == 344);
static_assert(offsetof(CReaderState, m_ui64FrameBufferCapacity) == 352);
static_assert(offsetof(CReaderState, m_pAhead) == 360);
#pragma GCC diagnostic pop
// The last pointer starts at 360 and ends at 368, with no tail padding: one BYTE added behind it
// gives 376 and fails here.
static_assert(sizeof(CReaderState) == 368 && alignof(CReaderState) == 8);
