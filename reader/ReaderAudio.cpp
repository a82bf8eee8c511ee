/*
 * Serves PCM samples from the audio chunks of an open file. OpenAudio adds a user and loads the
 * frame table that GetAudioBuffer depends on; CloseAudio gives the user back and frees the chunk
 * buffer. GetAudioBuffer finds the frame for the start sample, then goes frame by frame:
 * GetAudioFrame has ReadAudioFrame load and check the chunk and returns a pointer past its
 * headers, from which CAudioOut copies within the bounds of the host buffer. The chunk buffer is
 * reused, so such a pointer lasts until the next audio read or CloseAudio.
 */
#include "reader/ReaderAudio.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "QzOSAL/QzConvertString.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/FrameChunkReader.h"
#include "reader/ReaderAttachment.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderSource.h"

namespace {

constexpr ULONGLONG kMaxSpanBytes = 0xFFFFFFFFull;

// Bytes of n sample frames of frameBits bits: (n * frameBits + 7) / 8, saturating instead of
// wrapping (the callers clamp to what their buffers hold).
ULONGLONG SpanBytes(ULONGLONG n, ULONGLONG frameBits) noexcept {
  // The division tests for overflow before multiplying. Rounding up matters for frames that are
  // not whole bytes: 3 frames of 12 bits are 36 bits, so (36 + 7) / 8 gives 5 bytes.
  if (frameBits != 0 && n > (~0ull - 7) / frameBits) return ~0ull;
  return (n * frameBits + 7) / 8;
}

// Writes into the host buffer without ever passing its end.
class CAudioOut {
 public:
  CAudioOut(BYTE* p, ULONGLONG room) noexcept : m_p(p), m_room(room) {}
  // Copies bytes bytes of src starting at offset; what lies at or beyond srcSize is written as 0.
  void Copy(const BYTE* src, ULONGLONG srcSize, ULONGLONG offset, ULONGLONG bytes) noexcept {
    // With 10 bytes of room, a source of 8 and offset 4, a request for 12 is cut to 10: 4 bytes
    // are copied and 6 are zeroed. The offset is compared before the subtraction, which would
    // otherwise wrap.
    bytes = std::min(bytes, m_room);
    const ULONGLONG have = offset < srcSize ? std::min(bytes, srcSize - offset) : 0;
    if (have) std::memcpy(m_p, src + offset, static_cast<size_t>(have));
    if (bytes > have) std::memset(m_p + have, 0, static_cast<size_t>(bytes - have));
    m_p += bytes;
    m_room -= bytes;
  }
  void Zero(ULONGLONG bytes) noexcept { Copy(nullptr, 0, 0, bytes); }

 private:
  BYTE* m_p;
  ULONGLONG m_room;
};

}  // namespace

// ---- IQZBasicAudioReader ------------------------------------------------------------------------

HRESULT CAudioPath::CheckAudioFile(const char* fileName) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const QzOSAL::QzWString name(fileName, CP_ACP);
    const WCHAR* wide = name.HasText() ? name.Text() : nullptr;
    CReaderAttachment attachment(m_s);
    HRESULT hr = attachment.StartRead(wide);
    if (FAILED(hr)) return hr;
    // The StartRead is matched below also when keeping the name runs out of memory.
    hr = QzComBoundary([&]() -> HRESULT {
      attachment.SetFileName(wide);
      CReaderHeaders headers(m_s);
      return (headers.NumVideoFrames() > 0 && m_s.m_bHasAudio && headers.NumAudioFrames() > 0) ? S_OK : E_FAIL;
    });
    attachment.StopRead();
    return hr;
  });
}

HRESULT CAudioPath::OpenAudio(const char* fileName) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    const QzOSAL::QzWString name(fileName, CP_ACP);
    CReaderAttachment attachment(m_s);
    // A failure here adds no user, so no CloseAudio is due; once it succeeds, one is.
    const HRESULT hr = attachment.StartRead(name.HasText() ? name.Text() : nullptr);
    if (FAILED(hr)) return hr;
    // The StartRead is matched by CloseAudio, also when the frame table cannot be had.
    return attachment.ReadFrameTable();
  });
}

HRESULT CAudioPath::CloseAudio() noexcept {
  m_s.m_audioFrameBuffer.Free();
  CReaderAttachment(m_s).StopRead();
  return S_OK;
}

HRESULT CAudioPath::GetAudioInfo(AudioStreamInfo* info) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!info) return E_POINTER;
    if (!m_s.m_pAudioFormat) return QZV_E_NOT_OPEN;
    // May load the frame table and so replace the file info, which is why the growing state is
    // asked afterwards. An unknown length and a file without the audio flag both give -1.
    const LONGLONG total = AudioTotalLengthSamples();
    // A corrupt table can make the end of the last frame lie before the first: no length either.
    if (total < 0) return E_UNEXPECTED;
    const bool growing = IsGrowingCaptureFile(m_s);
    info->ulReserved = 6;
    info->ulGrowing = growing ? 1 : 0;
    info->ulReserved16 = 0;
    info->llTotalSamples = total;
    std::memcpy(&info->wfx, m_s.m_pAudioFormat.get(), sizeof(WAVEFORMATEX));
    info->bReserved96 = 0;
    info->ulValidMask = QZV_AUDIO_STREAM_INFO_VALID_MASK;
    return S_OK;
  });
}

HRESULT CAudioPath::GetAudioBuffer(LONGLONG startSample, void* buffer, LONG byteCount) noexcept {
  return QzComBoundary([&]() -> HRESULT {
    if (!buffer) return E_POINTER;
    if (byteCount < 0) return E_INVALIDARG;
    if (!m_s.m_pVideoHeader || !m_s.m_pAudioFormat || !m_s.m_pFileInfo || m_s.m_pFileInfo->fi_hFile == INVALID_HANDLE_VALUE ||
        !m_s.m_pFileInfo->fi_hFile || !m_s.m_pFileInfo->fi_pFrameTable) {
      return QZV_E_NOT_OPEN;
    }
    // For 16-bit stereo this is 32. byteCount * 8 / frameBits then rounds down: 4098 bytes hold
    // 1024 whole sample frames, and the last 2 bytes are left unwritten.
    const ULONGLONG frameBits = static_cast<ULONGLONG>(m_s.m_pAudioFormat->wBitsPerSample) * m_s.m_pAudioFormat->nChannels;
    if (frameBits == 0) return QZV_E_NOT_OPEN;
    if (m_s.m_pAudioFormat->nSamplesPerSec == 0 || !(m_s.m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_AVI)) return E_FAIL;
    // No audio frame holds a negative position (the frame table compares positions unsigned, so
    // a corrupt table could otherwise map one onto a frame).
    if (startSample < 0) return E_INVALIDARG;

    // Positions in unsigned arithmetic: start < 2^63 and count < 2^32, so end cannot wrap.
    const ULONGLONG count = std::min<ULONGLONG>(static_cast<ULONGLONG>(byteCount) * 8 / frameBits, 0xFFFFFFFFull);
    ULONGLONG start = static_cast<ULONGLONG>(startSample);
    const ULONGLONG end = start + count;
    CAudioOut out(static_cast<BYTE*>(buffer), static_cast<ULONGLONG>(byteCount));

    LONGLONG i;
    {
      CReaderFileLock lock(m_s);
      i = m_s.m_pFileInfo->fi_pFrameTable->FindAudioFrame(start);
    }
    CReaderHeaders headers(m_s);
    if (i < 0 || i >= headers.NumAudioFrames()) return E_INVALIDARG;

    HRESULT result = S_OK;
    for (; start < end; ++i) {
      if (i >= headers.NumAudioFrames()) break;
      LONGLONG fs, fe;
      {
        CReaderFileLock lock(m_s);
        const CQZVFrameTable* table = m_s.m_pFileInfo->fi_pFrameTable;
        fs = table ? table->AudioFrameStartSample(static_cast<ULONGLONG>(i)) : -1;
        fe = table ? table->AudioFrameEndSample(static_cast<ULONGLONG>(i)) : -1;
      }
      // start stays where it is, so the next usable frame is joined on directly and the shortfall
      // is zeroed at the end.
      if (fs < 0 || fs >= fe) continue;
      const ULONGLONG ufs = static_cast<ULONGLONG>(fs);
      // Example at 32 bits: start 1500 and end 3000 in a frame covering 1000 up to 2000 give skip
      // 500, until 2000 and n 500, so 2000 bytes are taken from byte offset 2000. start becomes
      // 2000, and a next frame from 2000 to 3000 is copied with skip 0 and n 1000.
      const ULONGLONG skip = start > ufs ? start - ufs : 0;
      const ULONGLONG until = std::min(end, static_cast<ULONGLONG>(fe));
      // n = until - fs - skip, when that is positive. A gap before fs is closed up: the copy
      // starts at fs although start lies before it.
      if (until <= ufs || until - ufs <= skip) continue;
      const ULONGLONG n = until - ufs - skip;
      const ULONGLONG bytes = std::min(SpanBytes(n, frameBits), kMaxSpanBytes);
      ULONGLONG sampleBytes = 0;
      const BYTE* data = GetAudioFrame(i, &sampleBytes);
      if (data) {
        out.Copy(data, sampleBytes, SpanBytes(skip, frameBits), bytes);
      } else if (m_outOfMemory) {
        // No damage in the file: the samples are there, this call could not hold them.
        ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetAudioBuffer:  ERROR out of memory reading audio frame %I64d\n"), i);
        return E_OUTOFMEMORY;
      } else {
        ReaderTrace(
            TEXT("%s(%ld) CQZVideoStream::GetAudioBuffer:  WARNING couldn't read audio frame %I64d (start sample "
                 "= %I64d, end sample = %I64d) using zeros\n"),
            i, fs, fe);
        // Zeros of the same length keep the later samples at their places; S_FALSE tells the host
        // that some of the data is filler.
        out.Zero(bytes);
        result = S_FALSE;
      }
      start += n;
    }
    // Still short after the last frame: either the request runs past the end, or skipped frames
    // and closed gaps left samples over. The padding answers S_OK, also where an unreadable frame
    // had set S_FALSE.
    if (start < end) {
      ReaderTrace(
          TEXT("%s(%ld) CQZVideoStream::GetAudioBuffer:  WARNING audio requested from beyond end of physical "
               "material - padding with zeros\n"));
      out.Zero(std::min(SpanBytes(end - start, frameBits), kMaxSpanBytes));
      result = S_OK;
    }
    return result;
  });
}

HRESULT CAudioPath::Reserved10(const LONG* option) noexcept {
  if (!option || *option == 0) return E_INVALIDARG;
  if (!m_s.m_pAudioFormat) return QZV_E_NOT_OPEN;
  return E_NOTIMPL;
}

// ---- Audio frames and length -------------------------------------------------------------------------------

LONGLONG CAudioPath::AudioTotalLengthSamples() noexcept {
  if (!m_s.m_pFileInfo) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::AudioTotalLengthSamples:  ERROR AudioTotalLengthSamples called before "
             "Initfile contains audio data but is not QZV_FLAG_AVI\n"));
    return -1;
  }
  LONGLONG value = -1;
  // A length recorded in the header spares loading the frame table; -1 there means not recorded.
  // When a table is present its own figure is used instead.
  if (!m_s.m_pFileInfo->fi_pFrameTable && m_s.m_pVideoHeader) {
    if (m_s.m_pVideoHeader->jpgvh_i64AudioLengthSamples != -1)
      value = m_s.m_pVideoHeader->jpgvh_i64AudioLengthSamples;
    else
      CReaderAttachment(m_s).ReadFrameTable();
  }
  // Tested again because ReadFrameTable can leave no file info attached when it fails. It can also
  // change m_bHasAudio, so that flag is read after it.
  if (m_s.m_pFileInfo && m_s.m_pFileInfo->fi_pFrameTable) value = m_s.m_pFileInfo->AudioTotalLengthSamples();
  if (m_s.m_bHasAudio) {
    if (value < 0) {
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::AudioTotalLengthSamples:  WARNING failed\n"));
    }
    return value;
  }
  if (value > 0) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::AudioTotalLengthSamples:  WARNING file contains audio data but is not "
             "QZV_FLAG_AVI\n"));
  }
  return -1;
}


const BYTE* CAudioPath::GetAudioFrame(LONGLONG i, ULONGLONG* pSampleBytes) noexcept {
  *pSampleBytes = 0;
  const BYTE* chunk = ReadAudioFrame(i);
  if (!chunk) return nullptr;
  // ReadAudioFrame checked that the buffer holds the whole chunk; the audio frame header must
  // lie inside it before its size field is read.
  ULONGLONG payload;
  // The chunk starts with 8 bytes of ID and the 8-byte payload size. A payload too short for the
  // frame header leaves headerSize 0, which fails the same check as a wrong size. A payload of
  // 4016 bytes with the 16-byte header leaves 4000 bytes of samples.
  std::memcpy(&payload, chunk + 8, sizeof(payload));
  ULONG headerSize = 0;
  if (payload >= QZV_AUDIO_FRAME_HEADER_SIZE)
    std::memcpy(&headerSize, chunk + R64_CHUNK_HEADER_SIZE, sizeof(headerSize));
  if (headerSize != QZV_AUDIO_FRAME_HEADER_SIZE) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::GetAudioFrame:  ERROR invalid audio frame header size\n"));
    return nullptr;
  }
  *pSampleBytes = payload - QZV_AUDIO_FRAME_HEADER_SIZE;
  return chunk + R64_CHUNK_HEADER_SIZE + QZV_AUDIO_FRAME_HEADER_SIZE;
}

BYTE* CAudioPath::ReadAudioFrame(LONGLONG i) noexcept {
  // Cleared before any return, so that GetAudioBuffer does not take an old memory failure for this
  // frame's.
  m_outOfMemory = false;
  if (i < 0) return nullptr;
  // Held through lookup and read, so that no other holder of the lock can change the table entry
  // or move the file pointer in between.
  CReaderFileLock lock(m_s);
  const CQZVFrameTable* table = m_s.m_pFileInfo ? m_s.m_pFileInfo->fi_pFrameTable : nullptr;
  if (!table) return nullptr;
  // An index outside the table gets size 0, which the check below refuses. It also refuses a
  // position of 0, or one from 2^63 up, which turns negative in the cast.
  const bool inTable = table->ft_pafte && static_cast<ULONGLONG>(i) < table->ft_nAudioFrames;
  const ULONG size = inTable ? table->ft_pafte[i].sztSize : 0;
  const ULONGLONG pos = inTable ? table->ft_pafte[i].ui64Pos : QZV_INVALID64;
  if (size == QZV_INVALID32) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadAudioFrame:  ERROR invalid frame size\n"));
  }
  if (size == QZV_INVALID32 || size <= R64_CHUNK_HEADER_SIZE || static_cast<LONGLONG>(pos) <= 0) {
    ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadAudioFrame:  ERROR can't find valid frame\n"));
    return nullptr;
  }
  const SChunkRead read = CFrameChunkReader(m_s).Read(pos, size, R64ID_QZJVAF64, [this](ULONGLONG n) noexcept {
    BYTE* buffer = m_s.m_audioFrameBuffer.Reserve(n);
    // The old content is about to be overwritten: the buffer counts as holding no frame until the
    // chunk has passed its checks and SetFrame(i) marks it.
    if (buffer) m_s.m_audioFrameBuffer.SetFrame(-1);
    m_outOfMemory = !buffer;
    return buffer;
  });
  switch (read.result) {
    case EChunkRead::Unread:
      return nullptr;
    case EChunkRead::WrongId:
      ReaderTrace(
          TEXT("%s(%ld) CQZVideoStream::ReadAudioFrame:  ERROR audio frame %I64d has not been read correctly\n"), i);
      return nullptr;
    case EChunkRead::TooShort:
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadAudioFrame:  ERROR frame table frame size too small for audio "
                       "frame %I64ld -> only part of the audio frame has been read\n"),
                  i);
      return nullptr;
    case EChunkRead::Longer:
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadAudioFrame:  WARNING riff chunk and frame table have different "
                       "frame sizes for audio frame %I64d\n"),
                  i);
      break;
    case EChunkRead::Exact:
      break;
  }
  m_s.m_audioFrameBuffer.SetFrame(i);
  return read.chunk;
}
