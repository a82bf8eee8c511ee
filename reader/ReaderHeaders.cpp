// Header records and the stream properties derived from them and from the shared frame table.
#include <cmath>
#include <cstring>
#include <new>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "host/HostDefaults.h"
#include "host/Log.h"
#include "platform/boundary.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "reader/ReaderSource.h"
#include "video/FrameFormat.h"

namespace {

// Compares exactly eight bytes, so neither ID needs a terminator, but both must have eight
// readable bytes.
bool IsId(const char* id, const char* want) noexcept { return std::memcmp(id, want, 8) == 0; }

// The chunk ID as a terminated text for a message.
struct ChunkIdText {
  explicit ChunkIdText(const char* id) noexcept {
    std::memcpy(text, id, 8);
    text[8] = 0;
  }
  char text[9];
};

// The default argument takes the line of the caller, and handing it on explicitly keeps the
// message from naming the line of this helper instead.
void LogAscendFailed(const char* id, int at = __builtin_LINE()) noexcept {
  const ChunkIdText name(id);
  ReaderTrace(ReaderLogFormat(TEXT("%s(%ld) CQZVideoStream::ReadHeaders:  WARNING failed to ascend %.8s chunk\n"), at),
              static_cast<const char*>(name.text));
}

// Reads min(chunkSize, capacity) bytes at the file pointer; true when all of them came.
bool ReadRecord(HANDLE file, ULONGLONG chunkSize, void* record, ULONG capacity) noexcept {
  // The smaller size is picked in 64 bits before narrowing, so a chunk of 4 GB or more is not cut
  // to a wrong length. A 20-byte chunk for a 40-byte record reads 20 bytes and leaves the other 20
  // as the caller preset them.
  const DWORD want = static_cast<DWORD>(chunkSize < capacity ? chunkSize : capacity);
  DWORD got = 0;
  // At the end of the file ReadFile succeeds with fewer bytes, so the count has to be compared as
  // well.
  return ReadFile(file, record, want, &got, nullptr) && got == want;
}

// The audio format record with the reader's defaults; false when the host's sample rate allows
// none.
bool InitAudioFormatDefaults(WAVEFORMATEX& w) noexcept {
  const ULONG rate = GetDefaultAudioSampleRate();
  // Read as signed, this refuses 0 and every rate above 0x7FFFFFFF.
  if (static_cast<LONG>(rate) <= 0) return false;
  // Two channels of 16 bits make 4 bytes per sample frame, so 48000 Hz gives 192000 bytes per
  // second. The 64-bit product lets the next line catch rates above 1073741823, whose byte rate
  // does not fit a DWORD.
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

}  // namespace

// ---- Reading the records ------------------------------------------------------------------------

HRESULT CJpegVideoStream::ReadHeaders() noexcept {
  // Dropped before anything can fail, so a failed call never leaves the previous header behind.
  m_pVideoHeader.reset();
  HRESULT result = E_FAIL;
  // Stays -1 until a header record has been read in full; the first such record sets it and later
  // ones do not change it.
  LONGLONG version = -1;
  CReaderFileLock lock(*this);
  if (!m_pFileInfo) return E_FAIL;
  const HANDLE file = m_pFileInfo->fi_hFile;

  // Holds the QZJVHD64 header aside; it becomes the stream's header only if no QZJVH264 record was
  // read.
  std::unique_ptr<JPEGVIDEOHEADER> fallback;
  R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64);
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
      const ULONGLONG size = cursor.rc_ui64Size;
      if (IsId(id, R64ID_QZJVH264)) {
        std::unique_ptr<JPEGVIDEOHEADER> h(new (std::nothrow) JPEGVIDEOHEADER);
        if (h) {
          // Defaults go in first because a short chunk fills only the front of the record, and the
          // fields behind it keep these values.
          InitVideoHeaderDefaults(*h, GetDefaultFrameRate());
          if (ReadRecord(file, size, h.get(), JPGVH_SIZE)) {
            m_bHasAudio = (h->jpgvh_ulFlags & QZV_FLAG_AVI) ? 1 : 0;
            if (version < 0) version = h->jpgvh_ulVersion;
            m_pVideoHeader = std::move(h);
            result = S_OK;
          }
        }
      } else if (IsId(id, R64ID_QZJVHD64)) {
        std::unique_ptr<JPEGVIDEOHEADER> h(new (std::nothrow) JPEGVIDEOHEADER);
        if (h) {
          InitVideoHeaderDefaults(*h, GetDefaultFrameRate());
          fallback = std::move(h);
          if (ReadRecord(file, size, fallback.get(), JPGVH_SIZE)) {
            if (version < 0) version = fallback->jpgvh_ulVersion;
            result = S_OK;
          }
        }
      } else if (IsId(id, R64ID_QZJVCO64) || IsId(id, R64ID_QZJVPD64) || IsId(id, R64ID_QZRVPI64)) {
        const bool co = IsId(id, R64ID_QZJVCO64), pd = IsId(id, R64ID_QZJVPD64);
        const ULONG recordSize = co   ? QZV_COMPRESSION_RECORD_SIZE
                                 : pd ? QZV_PD_RECORD_SIZE
                                      : QZV_PICTURE_INFO_RECORD_SIZE;
        std::unique_ptr<BYTE[]> record(new (std::nothrow) BYTE[recordSize]());
        const bool ok = record && ReadRecord(file, size, record.get(), recordSize);
        // The record is kept even after a failed read; the bytes that did not come are zero from
        // the allocation.
        if (record) (co ? m_pCompressionRecord : pd ? m_pPDRecord : m_pPictureInfoRecord) = std::move(record);
        // A bad side record fails the call only when the header's version is above 0; with version
        // 0 the walk goes on.
        if (!ok && version > 0) result = E_FAIL;
      } else if (IsId(id, R64ID_QZWFMT64)) {
        // The presence of an audio format chunk marks the fallback header as having audio. A
        // QZJVH264 header is left with its own flag.
        if (fallback) fallback->jpgvh_ulFlags |= QZV_FLAG_AVI;
        std::unique_ptr<WAVEFORMATEX> format(new (std::nothrow) WAVEFORMATEX);
        // When the host's sample rate allows no defaults, the chunk is passed over without failing
        // the call.
        if (format && InitAudioFormatDefaults(*format)) {
          if (!ReadRecord(file, size, format.get(), QZV_AUDIO_FORMAT_SIZE)) result = E_FAIL;
          m_pAudioFormat = std::move(format);
        }
      }
      // Moves to the end of the chunk however few of its bytes were read above, so that the next
      // search starts at a chunk boundary.
      if (!R64SkipChunk(file, &cursor)) {
        LogAscendFailed(id);
      }
      // Evaluated before R64NextChunk, because id points into cursor, which that call fills anew.
      const bool framesList = R64IsList(id) && IsId(cursor.rc_achType, R64TYPE_QZJVFL64);
      // The result starts as E_FAIL, so the walk gets past the first child only if that child is a
      // header record read in full. It ends at the frame list, at the first failure or when no
      // chunk is left.
      more = SUCCEEDED(result) && !framesList && R64NextChunk(file, &cursor, &parent);
    }
  }
  if (!m_pVideoHeader && fallback) m_pVideoHeader = std::move(fallback);
  if (!m_pVideoHeader) {
    result = E_FAIL;
  } else {
    // Headers of version 0 and 1 carry the largest frame size in the V1 field; copying it lets
    // later code read a single field.
    if (m_pVideoHeader->jpgvh_ulVersion < 2)
      m_pVideoHeader->jpgvh_ulMaxVideoFrameSize = m_pVideoHeader->jpgvh_ulMaxVideoFrameSizeV1;
    // For a growing capture the counts come from the shared frame table, and the outcome of that
    // refresh replaces the result of the walk. Without a table the call fails, though the header
    // stays set.
    if (IsGrowingCaptureFile()) result = RefreshHeaderCounts();
  }
  // Runs after a failed walk too: the file pointer leaves the root chunk and the root record is
  // freed.
  if (root) {
    if (!R64SkipChunk(file, root)) {
      LogAscendFailed(root->rc_achID);
    }
    R64FreeInfo(&root);
  }
  return result;
}

// Overwrites the four counts and sizes with those of the frame table. Without a header or a table
// it fails and changes nothing. ReadHeaders calls it with the file lock already held, so that lock
// has to nest.
HRESULT CJpegVideoStream::RefreshHeaderCounts() noexcept {
  if (!m_pVideoHeader) return E_FAIL;
  CReaderFileLock lock(*this);
  const CQZVFrameTable* table = m_pFileInfo ? m_pFileInfo->fi_pFrameTable : nullptr;
  if (!table) return E_FAIL;
  JPEGVIDEOHEADER& h = *m_pVideoHeader;
  h.jpgvh_i64NumVideoFrames = static_cast<LONGLONG>(table->ft_nVideoFrames);
  h.jpgvh_ulMaxVideoFrameSize = table->MaxVideoFrameSize();
  h.jpgvh_i64NumAudioFrames = static_cast<LONGLONG>(table->ft_nAudioFrames);
  h.jpgvh_ulMaxAudioFrameSize = table->MaxAudioFrameSize();
  return S_OK;
}

// Takes a 0 in a count or size as not filled in yet. With 250 video frames but a largest size of 0
// it refreshes; zero audio fields matter only when QZV_FLAG_AVI is set, so a silent file does not
// refresh on their account.
HRESULT CJpegVideoStream::RefreshHeaderCountsIfNeeded() noexcept {
  if (!m_pVideoHeader) return E_FAIL;
  const JPEGVIDEOHEADER& h = *m_pVideoHeader;
  if (h.jpgvh_i64NumVideoFrames == 0 || h.jpgvh_ulMaxVideoFrameSize == 0 ||
      ((h.jpgvh_ulFlags & QZV_FLAG_AVI) && (h.jpgvh_i64NumAudioFrames == 0 || h.jpgvh_ulMaxAudioFrameSize == 0)))
    return RefreshHeaderCounts();
  return S_OK;
}

// ---- Stream properties --------------------------------------------------------------------------

LONGLONG CJpegVideoStream::NumVideoFrames() noexcept {
  // The file info is asked first, except for a single picture, where the header's count is used. A
  // negative count means unknown and moves on to the next source, with 0 as the last resort.
  if (m_pFileInfo && (!m_pVideoHeader || !(m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_SINGLE_PICTURE))) {
    const LONGLONG n = m_pFileInfo->NumVideoFrames();
    if (n >= 0) return n;
  }
  if (m_pVideoHeader && m_pVideoHeader->jpgvh_i64NumVideoFrames >= 0) return m_pVideoHeader->jpgvh_i64NumVideoFrames;
  ReaderTrace(
      TEXT("%s(%ld) CQZVideoStream::NumVideoFrames:  WARNING failed to determine number of video frames "
           "defaulting to 0\n"));
  return 0;
}

// The count is worked out even when m_bHasAudio is clear, so that audio frames without the flag
// can be logged; the caller still gets 0 then.
LONGLONG CJpegVideoStream::NumAudioFrames() noexcept {
  LONGLONG n = m_pFileInfo ? m_pFileInfo->NumAudioFrames() : -1;
  if (n < 0) n = m_pVideoHeader ? m_pVideoHeader->jpgvh_i64NumAudioFrames : -1;
  if (m_bHasAudio) {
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

void CJpegVideoStream::UpdateAudioFlag() noexcept {
  // The flag has to be set from the header first, because NumAudioFrames returns 0 while it is
  // clear and the test below would then say nothing about the file.
  m_bHasAudio = (m_pVideoHeader && (m_pVideoHeader->jpgvh_ulFlags & QZV_FLAG_AVI)) ? 1 : 0;
  // A growing capture keeps its flag at 0 frames, since audio may still arrive.
  if (m_bHasAudio && !IsGrowingCaptureFile() && NumAudioFrames() == 0) m_bHasAudio = 0;
}

LONGLONG CJpegVideoStream::AudioTotalLengthSamples() noexcept {
  if (!m_pFileInfo) {
    ReaderTrace(
        TEXT("%s(%ld) CQZVideoStream::AudioTotalLengthSamples:  ERROR AudioTotalLengthSamples called before "
             "Initfile contains audio data but is not QZV_FLAG_AVI\n"));
    return -1;
  }
  LONGLONG value = -1;
  // Without a frame table the length recorded in the header is enough; -1 there means none was
  // recorded, and only then is the table read.
  if (!m_pFileInfo->fi_pFrameTable && m_pVideoHeader) {
    if (m_pVideoHeader->jpgvh_i64AudioLengthSamples != -1)
      value = m_pVideoHeader->jpgvh_i64AudioLengthSamples;
    else
      ReadFrameTable();
  }
  // Tested afresh because ReadFrameTable may just have supplied the table, whose length then
  // replaces the header's.
  if (m_pFileInfo && m_pFileInfo->fi_pFrameTable) value = m_pFileInfo->AudioTotalLengthSamples();
  if (m_bHasAudio) {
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

// m_dFrameRate is -1.0 unless Init put an override there, and Exit puts -1.0 back, so the exact
// comparison holds. With neither an override nor a header the result is -1.0.
double CJpegVideoStream::EffectiveFrameRate() const noexcept {
  if (m_dFrameRate != -1.0) return m_dFrameRate;
  return m_pVideoHeader ? m_pVideoHeader->jpgvh_dFrameRate : -1.0;
}

// A ratio stored in the header wins. Otherwise it is width by height, for example 720 by 576 gives
// 1.25, and DefaultAspectForSize is given that value before it is returned. Without a header the
// result is -1.0.
double CJpegVideoStream::PictureAspectRatio() const noexcept {
  if (!m_pVideoHeader) return -1.0;
  const JPEGVIDEOHEADER& h = *m_pVideoHeader;
  if (h.jpgvh_dAspectRatio > 0) return h.jpgvh_dAspectRatio;
  double ratio = (h.jpgvh_lWidth > 0 && h.jpgvh_lHeight > 0)
                     ? static_cast<double>(h.jpgvh_lWidth) / static_cast<double>(h.jpgvh_lHeight)
                     : -1.0;
  DefaultAspectForSize(h.jpgvh_lWidth, h.jpgvh_lHeight, ratio);
  return ratio;
}

ULONG CJpegVideoStream::FrameDataMask() const noexcept {
  if (!m_pPictureInfoRecord) return 0;
  ULONG mask;
  // Copied bytewise because the mask's offset in the byte record need not be aligned for a ULONG.
  std::memcpy(&mask, m_pPictureInfoRecord.get() + QZV_PICTURE_INFO_MASK_OFFSET, sizeof(mask));
  return mask;
}

// ---- IQZVideoStream ------------------------------------------------------------------------------

HRESULT CJpegVideoStream::GetVideoInfo(VideoStreamInfo* info) noexcept {
  HRESULT hr = StartRead(nullptr);
  if (FAILED(hr)) return hr;
  // From here on every path has to reach StopRead, so a bad argument sets hr instead of returning
  // at once.
  if (!info) {
    hr = E_POINTER;
  } else if (info->ulSize != QZV_VIDEO_STREAM_INFO_SIZE) {
    hr = E_INVALIDARG;
  } else {
    const JPEGVIDEOHEADER& h = *m_pVideoHeader;
    info->ulReserved = 1024;
    info->lReserved32 = 0;
    info->lReserved36 = 0;
    info->lWidth = h.jpgvh_lWidth;
    info->lHeight = h.jpgvh_lHeight;
    SetRect(&info->rcFrame, 0, 0, h.jpgvh_lWidth, h.jpgvh_lHeight);
    info->dFrameRate = EffectiveFrameRate();
    info->dAspectRatio = PictureAspectRatio();
    const LONG mode = FieldMode();
    // Bit 0x200 is tested first and wins when both bits are set.
    info->lFieldOrder = (mode & 0x200) ? 1 : (mode & 0x400) ? 2 : 0;
    info->ulFlags = IsGrowingCaptureFile() ? QZV_VSI_FLAG_GROWING : 0;
    info->ulValidMask = info->dAspectRatio > 0 ? QZV_VSI_VALID_MASK_ASPECT : QZV_VSI_VALID_MASK;
  }
  StopRead();
  return hr;
}

HRESULT CJpegVideoStream::GetTime(LONG which, LONG timeFormat, LONGLONG* value) noexcept {
  if (!value) return E_POINTER;
  if (timeFormat != QZV_TIME_FORMAT_MS) return QZV_E_TIME_FORMAT;
  if (StartRead(nullptr) != S_OK) return E_FAIL;
  const double fps = EffectiveFrameRate();
  // 250 frames at 25 per second give 10000 ms. An unknown rate of -1.0 gives a negative length,
  // and 0 frames at rate 0 give NaN; both end as 0 below.
  const double ms = static_cast<double>(NumVideoFrames()) / fps * 1000.0;
  // A frame rate of 0 or a hostile one gives no number that fits; such a length counts as 0,
  // like a negative one.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The range is tested before the cast, because converting a double that does not fit a LONGLONG
  // is undefined.
  const LONGLONG duration = (std::isfinite(ms) && ms > 0.0 && ms < kTwoTo63) ? static_cast<LONGLONG>(ms) : 0;
  HRESULT hr = S_OK;
  // 1 asks for the start, which is always 0, and 2 for the end; other values fail and leave the
  // caller's value untouched.
  if (which == 1) {
    *value = 0;
  } else if (which == 2) {
    *value = duration;
  } else {
    hr = E_FAIL;
  }
  StopRead();
  return hr;
}
