/*
 * Loads a file's header records into the reader state and answers questions about the stream from
 * them. ReadHeaders walks the chunks under the root and hands each to ReadRecordChunk, collecting
 * the outcome in an SHeaderWalk, then settles which video header is kept. Frame counts come from
 * the file info when it knows them and from the header otherwise. NumAudioFrames depends on
 * m_bHasAudio, which UpdateAudioFlag derives from header flags and counts, so the flag has to be
 * brought up to date before the audio count is used.
 */
#include "reader/ReaderHeaders.h"

#include <cmath>
#include <cstring>
#include <new>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "host/HostDefaults.h"
#include "host/Log.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderSource.h"
#include "video/FrameFormat.h"

namespace {

inline constexpr ULONG kFieldFlagFirst = 0x8;    // field mode 0x200
inline constexpr ULONG kFieldFlagSecond = 0x10;  // field mode 0x400
inline constexpr LONG kFieldModeFirst = 0x200;
inline constexpr LONG kFieldModeSecond = 0x400;
inline constexpr LONG kFieldModeNone = 0x8000;
inline constexpr LONG kFieldModeOverride = 0x8600;  // init flags that choose the field mode

bool IsId(const char* id, const char* want) noexcept { return std::memcmp(id, want, 8) == 0; }

// The chunk ID as a terminated text for a message.
struct ChunkIdText {
  explicit ChunkIdText(const char* id) noexcept {
    std::memcpy(text, id, 8);
    text[8] = 0;
  }
  char text[9];
};

void LogAscendFailed(const char* id, int at = __builtin_LINE()) noexcept {
  const ChunkIdText name(id);
  ReaderTrace(ReaderLogFormat(TEXT("%s(%ld) CQZVideoStream::ReadHeaders:  WARNING failed to ascend %.8s chunk\n"), at),
              static_cast<const char*>(name.text));
}

// Reads min(chunkSize, capacity) bytes at the file pointer; true when all of them came.
bool ReadRecord(HANDLE file, ULONGLONG chunkSize, void* record, ULONG capacity) noexcept {
  // Bytes beyond the record stay unread for R64SkipChunk to pass over. A shorter chunk fills only
  // the front of the record, which is why callers set defaults or zeros first.
  const DWORD want = static_cast<DWORD>(chunkSize < capacity ? chunkSize : capacity);
  DWORD got = 0;
  return ReadFile(file, record, want, &got, nullptr) && got == want;
}

// The audio format record with the reader's defaults; false when the host's sample rate allows
// none.
bool InitAudioFormatDefaults(WAVEFORMATEX& w) noexcept {
  const ULONG rate = GetDefaultAudioSampleRate();
  if (static_cast<LONG>(rate) <= 0) return false;
  // Two channels of 2 bytes make 4 bytes per sample frame, so a rate of 48000 gives 192000. The
  // check keeps the product within the 32-bit field.
  const ULONGLONG average = 4ULL * rate;
  if (average > 0xFFFFFFFFULL) return false;
  w = WAVEFORMATEX{};
  w.wFormatTag = 1;
  w.nChannels = 2;
  w.nSamplesPerSec = rate;
  w.nAvgBytesPerSec = static_cast<DWORD>(average);
  w.nBlockAlign = 4;
  w.wBitsPerSample = 16;
  w.cbSize = 0;
  return true;
}

// What the walk over the header records has found so far: its result, the file's version (from
// the first video header), and the short header record kept in case no full one comes.
struct SHeaderWalk {
  HRESULT result = E_FAIL;
  LONGLONG version = -1;
  std::unique_ptr<JPEGVIDEOHEADER> fallback;
};

// Reads the header record of the chunk at the cursor (the file pointer at its data) into the
// state, or into the walk for the short video header; other chunks are left alone.
void ReadRecordChunk(CReaderState& s, HANDLE file, const R64ChunkInfo& cursor, SHeaderWalk& walk) noexcept {
  const char* id = cursor.rc_achID;
  const ULONGLONG size = cursor.rc_ui64Size;
  if (IsId(id, R64ID_QZJVH264)) {
    std::unique_ptr<JPEGVIDEOHEADER> h(new (std::nothrow) JPEGVIDEOHEADER);
    if (h) {
      InitVideoHeaderDefaults(*h, GetDefaultFrameRate());
      // The state gets the header only after a complete read; a failed one leaves an earlier
      // header and result as they were.
      if (ReadRecord(file, size, h.get(), JPGVH_SIZE)) {
        s.m_bHasAudio = (h->jpgvh_ulFlags & QZV_FLAG_AVI) ? 1 : 0;
        if (walk.version < 0) walk.version = h->jpgvh_ulVersion;
        s.m_pVideoHeader = std::move(h);
        walk.result = S_OK;
      }
    }
  } else if (IsId(id, R64ID_QZJVHD64)) {
    std::unique_ptr<JPEGVIDEOHEADER> h(new (std::nothrow) JPEGVIDEOHEADER);
    if (h) {
      InitVideoHeaderDefaults(*h, GetDefaultFrameRate());
      walk.fallback = std::move(h);
      if (ReadRecord(file, size, walk.fallback.get(), JPGVH_SIZE)) {
        if (walk.version < 0) walk.version = walk.fallback->jpgvh_ulVersion;
        walk.result = S_OK;
      }
    }
  } else if (IsId(id, R64ID_QZJVCO64) || IsId(id, R64ID_QZJVPD64) || IsId(id, R64ID_QZRVPI64)) {
    const bool co = IsId(id, R64ID_QZJVCO64), pd = IsId(id, R64ID_QZJVPD64);
    const ULONG recordSize = co   ? QZV_COMPRESSION_RECORD_SIZE
                             : pd ? QZV_PD_RECORD_SIZE
                                  : QZV_PICTURE_INFO_RECORD_SIZE;
    std::unique_ptr<BYTE[]> record(new (std::nothrow) BYTE[recordSize]());
    const bool ok = record && ReadRecord(file, size, record.get(), recordSize);
    if (record) (co ? s.m_pCompressionRecord : pd ? s.m_pPDRecord : s.m_pPictureInfoRecord) = std::move(record);
    // A short optional record fails the walk only when a version above 0 is known; the record
    // itself is kept either way, zero where nothing arrived.
    if (!ok && walk.version > 0) walk.result = E_FAIL;
  } else if (IsId(id, R64ID_QZWFMT64)) {
    // The short header gets its audio flag from the presence of a format chunk that follows it.
    if (walk.fallback) walk.fallback->jpgvh_ulFlags |= QZV_FLAG_AVI;
    std::unique_ptr<WAVEFORMATEX> format(new (std::nothrow) WAVEFORMATEX);
    if (format && InitAudioFormatDefaults(*format)) {
      if (!ReadRecord(file, size, format.get(), QZV_AUDIO_FORMAT_SIZE)) walk.result = E_FAIL;
      s.m_pAudioFormat = std::move(format);
    }
  }
}

}  // namespace

// ---- Reading the records ------------------------------------------------------------------------

HRESULT CReaderHeaders::ReadHeaders() noexcept {
  // Dropped first, so that a failed read cannot leave the header of an earlier file, which
  // StartRead would accept.
  m_s.m_pVideoHeader.reset();
  // Held for the whole walk, because reading and skipping chunks move the one file pointer of the
  // shared handle.
  CReaderFileLock lock(m_s);
  if (!m_s.m_pFileInfo) return E_FAIL;
  const HANDLE file = m_s.m_pFileInfo->fi_hFile;

  SHeaderWalk walk;
  // Cleared so that the memory check after R64OpenRiff cannot react to an error left by an earlier
  // call.
  SetLastError(ERROR_SUCCESS);
  const R64RecordPtr<R64ChunkInfo> rootRecord(R64OpenRiff(file, R64TYPE_QZJVID64));
  // A root record that cannot be made for want of memory says nothing of the file.
  if (!rootRecord && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
  R64ChunkInfo* root = rootRecord.get();
  if (root) {
    // A capture cut before its root was closed (or still being written) records a root size of
    // 0: its children are then walked to the end of the file. The root record keeps its
    // recorded size for the final skip.
    R64ChunkInfo parent = *root;
    if (parent.rc_ui64Size == 0) R64SetUnboundedSize(&parent);
    R64ChunkInfo cursor{};
    bool more = R64NextChunk(file, &cursor, &parent);
    while (more) {
      const char* id = cursor.rc_achID;
      ReadRecordChunk(m_s, file, cursor, walk);
      // Goes to the end of the chunk however much of it was read; a failure is only logged, and
      // the walk goes on if R64NextChunk finds another chunk.
      if (!R64SkipChunk(file, &cursor)) {
        LogAscendFailed(id);
      }
      const bool framesList = R64IsList(id) && IsId(cursor.rc_achType, R64TYPE_QZJVFL64);
      // The result starts as E_FAIL and only a video header sets S_OK, so the first chunk must be
      // one, or the walk ends after it. It also ends at the frames list, so records behind that
      // are not read.
      more = SUCCEEDED(walk.result) && !framesList && R64NextChunk(file, &cursor, &parent);
    }
  }
  HRESULT result = walk.result;
  if (!m_s.m_pVideoHeader && walk.fallback) m_s.m_pVideoHeader = std::move(walk.fallback);
  if (!m_s.m_pVideoHeader) {
    result = E_FAIL;
  } else {
    if (m_s.m_pVideoHeader->jpgvh_ulVersion < 2)
      m_s.m_pVideoHeader->jpgvh_ulMaxVideoFrameSize = m_s.m_pVideoHeader->jpgvh_ulMaxVideoFrameSizeV1;
    // The counts recorded for a growing capture can lag behind, so they are taken from the shared
    // frame table. The answer replaces the walk's result, and without a table the read fails.
    if (IsGrowingCaptureFile(m_s)) result = RefreshHeaderCounts();
  }
  if (root) {
    if (!R64SkipChunk(file, root)) {
      LogAscendFailed(root->rc_achID);
    }
  }
  return result;
}

HRESULT CReaderHeaders::RefreshHeaderCounts() noexcept {
  if (!m_s.m_pVideoHeader) return E_FAIL;
  // ReadHeaders calls this with the lock already held, so the lock must let the same thread enter
  // twice.
  CReaderFileLock lock(m_s);
  const CQZVFrameTable* table = m_s.m_pFileInfo ? m_s.m_pFileInfo->fi_pFrameTable : nullptr;
  if (!table) return E_FAIL;
  JPEGVIDEOHEADER& h = *m_s.m_pVideoHeader;
  h.jpgvh_i64NumVideoFrames = static_cast<LONGLONG>(table->ft_nVideoFrames);
  h.jpgvh_ulMaxVideoFrameSize = table->MaxVideoFrameSize();
  h.jpgvh_i64NumAudioFrames = static_cast<LONGLONG>(table->ft_nAudioFrames);
  h.jpgvh_ulMaxAudioFrameSize = table->MaxAudioFrameSize();
  return S_OK;
}

HRESULT CReaderHeaders::RefreshHeaderCountsIfNeeded() noexcept {
  if (!m_s.m_pVideoHeader) return E_FAIL;
  const JPEGVIDEOHEADER& h = *m_s.m_pVideoHeader;
  // Zero is taken as not filled in. The audio fields are looked at only with the audio flag set,
  // since 0 is their normal value in a file without audio.
  if (h.jpgvh_i64NumVideoFrames == 0 || h.jpgvh_ulMaxVideoFrameSize == 0 ||
      ((h.jpgvh_ulFlags & QZV_FLAG_AVI) && (h.jpgvh_i64NumAudioFrames == 0 || h.jpgvh_ulMaxAudioFrameSize == 0)))
    return RefreshHeaderCounts();
  return S_OK;
}

// ---- Stream properties --------------------------------------------------------------------------

LONGLONG CReaderHeaders::NumVideoFrames() noexcept {
  // A single picture's count is taken from its header, without asking the file info. Otherwise a
  // negative answer means unknown and the header is tried next.
  if (m_s.m_pFileInfo && (!m_s.m_pVideoHeader || !(m_s.m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_SINGLE_PICTURE))) {
    const LONGLONG n = m_s.m_pFileInfo->NumVideoFrames();
    if (n >= 0) return n;
  }
  if (m_s.m_pVideoHeader && m_s.m_pVideoHeader->jpgvh_i64NumVideoFrames >= 0) return m_s.m_pVideoHeader->jpgvh_i64NumVideoFrames;
  ReaderTrace(
      TEXT("%s(%ld) CQZVideoStream::NumVideoFrames:  WARNING failed to determine number of video frames "
           "defaulting to 0\n"));
  return 0;
}

LONGLONG CReaderHeaders::NumAudioFrames() noexcept {
  LONGLONG n = m_s.m_pFileInfo ? m_s.m_pFileInfo->NumAudioFrames() : -1;
  if (n < 0) n = m_s.m_pVideoHeader ? m_s.m_pVideoHeader->jpgvh_i64NumAudioFrames : -1;
  if (m_s.m_bHasAudio) {
    if (n >= 0) return n;
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::NumAudioFrames:  WARNING failed to determine number of audio frames "
             "defaulting to 0\n"));
    return 0;
  }
  if (n > 0) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::NumAudioFrames:  WARNING file contains audio data but is not "
             "QZV_FLAG_AVI\n"));
  }
  return 0;
}

void CReaderHeaders::UpdateAudioFlag() noexcept {
  // Set from the header before NumAudioFrames is called, which would answer 0 for a cleared flag.
  // A capture keeps the flag at 0 frames, since audio can still arrive.
  m_s.m_bHasAudio = (m_s.m_pVideoHeader && (m_s.m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_AVI)) ? 1 : 0;
  if (m_s.m_bHasAudio && !IsGrowingCaptureFile(m_s) && NumAudioFrames() == 0) m_s.m_bHasAudio = 0;
}

double CReaderHeaders::EffectiveFrameRate() const noexcept {
  if (m_s.m_dFrameRate != -1.0) return m_s.m_dFrameRate;
  return m_s.m_pVideoHeader ? m_s.m_pVideoHeader->jpgvh_dFrameRate : -1.0;
}

double CReaderHeaders::PictureAspectRatio() const noexcept {
  if (!m_s.m_pVideoHeader) return -1.0;
  const JPEGVIDEOHEADER& h = *m_s.m_pVideoHeader;
  if (h.jpgvh_dAspectRatio > 0) return h.jpgvh_dAspectRatio;
  // Without a stored ratio this starts from width over height, 1.25 for 720 by 576; the size test
  // also keeps a height of 0 from dividing.
  double ratio = (h.jpgvh_lWidth > 0 && h.jpgvh_lHeight > 0)
                     ? static_cast<double>(h.jpgvh_lWidth) / static_cast<double>(h.jpgvh_lHeight)
                     : -1.0;
  DefaultAspectForSize(h.jpgvh_lWidth, h.jpgvh_lHeight, ratio);
  return ratio;
}

ULONG CReaderHeaders::FrameDataMask() const noexcept {
  if (!m_s.m_pPictureInfoRecord) return 0;
  ULONG mask;
  // Copied bytewise because the offset need not be aligned. The record has its full size even when
  // its chunk was shorter.
  std::memcpy(&mask, m_s.m_pPictureInfoRecord.get() + QZV_PICTURE_INFO_MASK_OFFSET, sizeof(mask));
  return mask;
}


bool CReaderHeaders::IsFieldCoded() const noexcept {
  return m_s.m_pVideoHeader && (m_s.m_pVideoHeader->jpgvh_ulFlags & (kFieldFlagFirst | kFieldFlagSecond));
}

LONG CReaderHeaders::FieldMode() const noexcept {
  const ULONG flags = m_s.m_pVideoHeader ? m_s.m_pVideoHeader->jpgvh_ulFlags : 0;
  LONG mode = kFieldModeNone;
  if (flags & kFieldFlagFirst) {
    mode = kFieldModeFirst;
  } else if (flags & kFieldFlagSecond) {
    mode = kFieldModeSecond;
  }
  // Init flags count only for field-coded files: header flag 0x10 gives 0x400, and init flag 0x200
  // turns that into 0x200, while without either field flag the mode stays 0x8000.
  if ((flags & (kFieldFlagFirst | kFieldFlagSecond)) && (m_s.m_lInitFlags & kFieldModeOverride)) {
    mode = m_s.m_lInitFlags & kFieldModeOverride;
  }
  return mode;
}

LONG CReaderHeaders::FieldParity(LONG field) const noexcept {
  const LONG mode = FieldMode();
  // Mode 0x200 gives 0 for field 0 and 1 for the other; mode 0x400 gives the reverse, and 0x8000
  // gives 0 for both.
  const LONG bit = field == 0 ? kFieldModeSecond : kFieldModeFirst;
  return (mode & bit) ? 1 : 0;
}

LONGLONG CReaderHeaders::DurationMs() noexcept {
  const double fps = EffectiveFrameRate();
  // 250 frames at 25 per second give 10000. An unknown rate of -1.0 makes a positive count
  // negative, which becomes 0 below.
  const double ms = static_cast<double>(NumVideoFrames()) / fps * 1000.0;
  // A frame rate of 0 or a hostile one gives no number that fits; such a length counts as 0,
  // like a negative one.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The limit is 2^63 itself, since the largest LONGLONG has no exact double; a positive value
  // below it converts without overflow.
  return (std::isfinite(ms) && ms > 0.0 && ms < kTwoTo63) ? static_cast<LONGLONG>(ms) : 0;
}

void CReaderHeaders::FillVideoInfo(VideoStreamInfo& info) const noexcept {
  // Needs a video header; GetVideoInfo ensures one through StartRead.
  const JPEGVIDEOHEADER& h = *m_s.m_pVideoHeader;
  info.ulReserved = 1024;
  info.lReserved32 = 0;
  info.lReserved36 = 0;
  info.lWidth = h.jpgvh_lWidth;
  info.lHeight = h.jpgvh_lHeight;
  SetRect(&info.rcFrame, 0, 0, h.jpgvh_lWidth, h.jpgvh_lHeight);
  info.dFrameRate = EffectiveFrameRate();
  info.dAspectRatio = PictureAspectRatio();
  const LONG mode = FieldMode();
  info.lFieldOrder = (mode & kFieldModeFirst) ? 1 : (mode & kFieldModeSecond) ? 2 : 0;
  info.ulFlags = IsGrowingCaptureFile(m_s) ? QZV_VSI_FLAG_GROWING : 0;
  info.ulValidMask = info.dAspectRatio > 0 ? QZV_VSI_VALID_MASK_ASPECT : QZV_VSI_VALID_MASK;
}
