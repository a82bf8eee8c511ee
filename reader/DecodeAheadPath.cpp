#include "reader/DecodeAheadPath.h"

#include <limits>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "reader/DecodeAhead.h"
#include "reader/DecoderFactory.h"
#include "reader/FrameChunkReader.h"
#include "reader/HostFeatures.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderHeaders.h"
#include "reader/ReaderModule.h"
#include "video/FrameFormat.h"
#include "video/VideoAllocator.h"
#include "video/VideoFrame.h"

CReaderAhead::~CReaderAhead() = default;  // the scheduler joins its workers

void CReaderAheadDelete::operator()(CReaderAhead* ahead) const noexcept { delete ahead; }

namespace {

bool HeldElsewhere(IQZVideoFrame* frame) noexcept {
  frame->AddRef();
  return frame->Release() != 1;
}

// A pooled frame of format like the model's, from the reader's allocator.
ComPtr<IQZVideoFrame> MakeFrame(IQZVideoAllocator* allocator, const VideoFrameFormat& model, DWORD code) noexcept {
  VideoFrameFormat format = model;
  ComPtr<IQZVideoFrame> frame;
  const HRESULT hr = allocator->AllocVideoFrame(frame.Put(), &format, QZ_ALLOC_REUSABLE, __FILE__, __LINE__);
  if (FAILED(hr) || !frame) return nullptr;
  if (BITMAPINFOHEADER* header = frame->GetHeader()) header->biCompression = code;
  return frame;
}

}  // namespace

DecodeAheadKey CDecodeAheadPath::KeyOf(LONG decodeCode, LONG width) const noexcept {
  const CReaderHeaders headers(m_s);
  DecodeAheadKey key;
  key.lCode = decodeCode;
  key.lWidth = width;
  key.ulMask = headers.FrameDataMask();
  const JPEGVIDEOHEADER* h = m_s.m_pVideoHeader.get();
  key.bFields = h && headers.IsFieldCoded();
  if (key.bFields) {
    key.guidTarget = m_s.m_guidRequestedColorFormat;
    key.lTargetBufferWidth = m_s.m_lRequestedBufferWidth;
    key.lFrameWidth = h->jpgvh_lWidth;
    key.lFrameHeight = h->jpgvh_lHeight;
    key.dAspectRatio = h->jpgvh_dAspectRatio > 0 ? h->jpgvh_dAspectRatio : -1.0;
    key.lParityA = headers.FieldParity(0);
    key.lParityB = headers.FieldParity(1);
  }
  return key;
}

bool CDecodeAheadPath::ReadEntry(LONGLONG index, ULONGLONG* pos, ULONG* size) const noexcept {
  if (index < 0 || !m_s.m_pFileInfo || !m_s.m_pFileInfo->fi_pFrameTable || !m_s.m_pVideoHeader) return false;
  const VFTE entry = m_s.m_pFileInfo->fi_pFrameTable->VideoFrameTableEntry(index);
  if (entry.ui64Pos == QZV_INVALID64 || entry.ui64Pos == 0 || entry.sztSize == QZV_INVALID32 ||
      entry.sztSize <= R64_CHUNK_HEADER_SIZE) {
    return false;
  }
  // A chunk larger than the header's maximum makes the one-thread path warn and grow its buffer.
  if (entry.sztSize > static_cast<ULONGLONG>(m_s.m_pVideoHeader->jpgvh_ulMaxVideoFrameSize) + R64_CHUNK_HEADER_SIZE) {
    return false;
  }
  *pos = entry.ui64Pos;
  *size = entry.sztSize;
  return true;
}

bool CDecodeAheadPath::Fill(DecodeAheadJob& job) noexcept {
  // The reader's allocator: its decoder was made with it before the first frame was decoded.
  const ComPtr<IQZVideoAllocator>& allocator = m_s.m_pAllocator;
  if (!allocator) return false;
  if (job.ulFrameGeneration != job.ulGeneration) {  // made for another key
    job.pPicture.Reset();
    job.pTarget.Reset();
    job.ulFrameGeneration = job.ulGeneration;
  }
  // A frame the host (or the cache) still holds is left to it; the job takes another from the pool.
  if (job.pPicture && HeldElsewhere(job.pPicture.Get())) job.pPicture.Reset();
  if (!job.pPicture) job.pPicture = MakeFrame(allocator.Get(), m_s.m_pAhead->learnedFormat, m_s.m_pAhead->dwLearnedCode);
  if (!job.pPicture) return false;
  if (job.key.bFields) {
    if (job.pTarget && HeldElsewhere(job.pTarget.Get())) job.pTarget.Reset();
    if (!job.pTarget) {
      VideoFrameFormat format;
      BuildVideoFrameFormat(format, job.key.guidTarget, SIZE{job.key.lFrameWidth, job.key.lFrameHeight},
                            job.key.dAspectRatio, job.key.lTargetBufferWidth);
      const HRESULT hr = allocator->AllocVideoFrame(job.pTarget.Put(), &format, QZ_ALLOC_REUSABLE, __FILE__, __LINE__);
      ResetVideoFrameFormat(format);
      if (FAILED(hr) || !job.pTarget) return false;
    }
  }

  CReaderFileLock lock(m_s);
  ULONGLONG pos = 0;
  ULONG size = 0;
  if (!ReadEntry(job.llIndex, &pos, &size)) return false;
  const SChunkRead read = CFrameChunkReader(m_s).Read(pos, size, R64ID_QZJVVF64, [&job](ULONGLONG n) noexcept -> BYTE* {
    if (job.ui64Capacity < n) {
      job.pChunk.reset(new (std::nothrow) BYTE[n]);
      job.ui64Capacity = job.pChunk ? n : 0;
    }
    return job.pChunk.get();
  });
  // Only a chunk the one-thread path reads without a word: its ID, and its size the table's.
  if (read.result != EChunkRead::Exact) return false;
  job.ui64Pos = pos;
  job.ulSize = size;
  UnmaskFrameChunk(job.pChunk.get(), CReaderHeaders(m_s).FrameDataMask());
  return true;
}

bool CDecodeAheadPath::KnowsPicture(const DecodeAheadKey& key) noexcept {
  const CReaderAhead* ahead = m_s.m_pAhead.get();
  return ahead && ahead->bLearned && ahead->learnedKey.Same(key);
}

bool CDecodeAheadPath::Learn(const DecodeAheadKey& key) noexcept {
  CReaderAhead* ahead = m_s.m_pAhead.get();
  IQZVideoFrame* decoded = m_s.m_pDecodedFrame.Get();  // the decoder's frame (a field picture for fields)
  const BITMAPINFOHEADER* header = decoded ? decoded->GetHeader() : nullptr;
  // Fill makes the frames of the key in force from this format: it is learned once per key.
  if (!ahead || !header || (ahead->bLearned && ahead->learnedKey.Same(key))) return false;
  VideoFrameFormat format{};
  if (FAILED(decoded->GetFormat(&format))) return false;
  format.pExtension = nullptr;  // only the 64 bytes are copied
  ahead->learnedFormat = format;
  ahead->dwLearnedCode = header->biCompression;
  ahead->learnedKey = key;
  ahead->bLearned = true;
  return true;
}

bool CDecodeAheadPath::Take(CDecodeAhead& scheduler, LONGLONG index, ComPtr<IQZVideoFrame>& out) noexcept {
  out.Reset();
  DecodeAheadFrame frame;
  // The reader's own decoder decodes on this thread while the frame is still being made.
  if (!scheduler.Take(index, m_s.m_pDecoder.Get(), frame)) return false;
  bool taken = false;
  {
    // The table may have changed (a capture still growing): the frame must be of the chunk the
    // table names now.
    CReaderFileLock lock(m_s);
    ULONGLONG pos = 0;
    ULONG size = 0;
    taken = ReadEntry(index, &pos, &size) && pos == frame.ui64Pos && size == frame.ulSize;
  }
  if (!taken) return false;
  const DecodeAheadKey& key = m_s.m_pAhead->learnedKey;
  if (key.lCode == -1) {
    m_s.SetRawColorFormat(frame.lCodeA);
    if (key.bFields) m_s.SetRawColorFormat(frame.lCodeB);
  }
  out = std::move(frame.pFrame);
  return true;
}

std::vector<ComPtr<IJpegDecoder>> CDecodeAheadPath::MakeDecoders(LONG threads) noexcept {
  std::vector<ComPtr<IJpegDecoder>> decoders;
  ComPtr<IQZVideoAllocator> refusing;
  refusing.Attach(CDecodeAhead::CreateRefusingAllocator());
  const PFN_CreateJpegCodec factory = DecoderFactory();
  if (!refusing || !factory) return decoders;
  try {
    for (LONG i = 0; i < threads; ++i) {
      ComPtr<IJpegDecoder> decoder;
      const HRESULT hr = factory(CLSID_QZJpegCodec, IID_IJpegDecoder, decoder.PutVoid(), 1);
      if (FAILED(hr) || !decoder) break;
      // A decoder serves one thread: a factory that hands out one it gave before gets no more
      // workers from it.
      const auto same = [&](const ComPtr<IJpegDecoder>& d) { return d.Get() == decoder.Get(); };
      if (decoder.Get() == m_s.m_pDecoder.Get() || std::any_of(decoders.begin(), decoders.end(), same)) break;
      if (FAILED(decoder->SetAllocator(refusing.Get(), 0))) break;
      decoders.push_back(std::move(decoder));
    }
  } catch (const std::bad_alloc&) {
  }
  return decoders;
}

CDecodeAhead* CDecodeAheadPath::Scheduler() noexcept {
  if (!m_s.m_pAhead) {
    // Asked once per video reading, at its first decode.
    const LONG threads = QueryDecodeAheadThreads(Reader_GetHostQuery());
    m_s.m_pAhead.reset(new (std::nothrow) CReaderAhead());
    if (!m_s.m_pAhead) return nullptr;
    m_s.m_pAhead->lThreads = threads;
    m_s.m_pAhead->pScheduler = CDecodeAhead::Create(threads);
  }
  return m_s.m_pAhead->pScheduler.get();
}

void CDecodeAheadPath::SetBandThreads(LONG threads) noexcept {
  if (!m_s.m_pDecoder) return;
  ComPtr<IJpegBandDecoder> bands;
  if (SUCCEEDED(m_s.m_pDecoder->QueryInterface(IID_IJpegBandDecoder, bands.PutVoid())) && bands) {
    bands->SetBandThreads(threads);
  }
}

void CDecodeAheadPath::Stop() noexcept { m_s.m_pAhead.reset(); }
