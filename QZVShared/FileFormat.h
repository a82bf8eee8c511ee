// The QZV file format's own records and constants, in one place: the IDs of its chunks and list
// types, the video header record with its two sizes and flags. The chunk layer that carries them
// (headers, lists, walking) is QZVShared/Riff64.h; the frame table's entries are
// QZVShared/FrameTable.h.
#pragma once

#include <cstddef>

#include "format/Container.h"
#include "platform/qzwin.h"

// ---- Chunk IDs and list types as they stand in the file (compared over their full 8 or 4 bytes) --
// The names of the plug-in's code for the rows of format/Container.h.
inline constexpr const auto& R64TYPE_QZJVID64 = qzvformat::id::kFormType;       // form type of the root
inline constexpr const auto& R64TYPE_QZJVFL64 = qzvformat::id::kFramesType;     // the frames list
inline constexpr const auto& R64TYPE_QZJVTL32 = qzvformat::id::kEntryListType;  // the frame table entry list
inline constexpr const auto& R64ID_QZJVHD64 = qzvformat::id::kVideoHeaderShort;  // video header, older form
inline constexpr const auto& R64ID_QZJVH264 = qzvformat::id::kVideoHeader;       // video header, current form
inline constexpr const auto& R64ID_QZWFMT64 = qzvformat::id::kAudioFormat;       // audio format
inline constexpr const auto& R64ID_QZJVCO64 = qzvformat::id::kCompression;
inline constexpr const auto& R64ID_QZJVPD64 = qzvformat::id::kPD;
inline constexpr const auto& R64ID_QZRVPI64 = qzvformat::id::kPictureInfo;
inline constexpr const auto& R64ID_QZJVVF64 = qzvformat::id::kVideoFrame;        // video frame
inline constexpr const auto& R64ID_QZJVAF64 = qzvformat::id::kAudioFrame;        // audio frame
inline constexpr const auto& R64ID_QZJVFT64 = qzvformat::id::kPositionTable;     // position-only frame table
inline constexpr const auto& R64ID_QZRVFT64 = qzvformat::id::kPositionTableAlt;  // the same under its alternative ID
inline constexpr const auto& R32ID_VFTE = qzvformat::id::kVideoEntry;  // video frame table entry (32-bit chunk)
inline constexpr const auto& R32ID_AFTE = qzvformat::id::kAudioEntry;  // audio frame table entry (32-bit chunk)

// ---- The other records' sizes --------------------------------------------------------------------
inline constexpr ULONG QZV_COMPRESSION_RECORD_SIZE =
    static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::Compression).size);  // "QZJVCO64"
inline constexpr ULONG QZV_PD_RECORD_SIZE = static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::PD).size);
inline constexpr ULONG QZV_PICTURE_INFO_RECORD_SIZE =
    static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::PictureInfo).size);  // "QZRVPI64"
inline constexpr ULONG QZV_PICTURE_INFO_MASK_OFFSET = qzvformat::field::kFrameDataMask;  // its frame data mask
inline constexpr ULONG QZV_AUDIO_FORMAT_SIZE =
    static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::AudioFormat).size);  // "QZWFMT64", the WAVEFORMATEX layout
// An audio frame's payload begins with its own header: header size, first sample, number of
// samples; the samples follow.
inline constexpr ULONG QZV_AUDIO_FRAME_HEADER_SIZE =
    static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::AudioFrame).least);

// ---- Video header record ("QZJVH264" full form, "QZJVHD64" its first 72 bytes) -----------------
struct JPEGVIDEOHEADER {
  ULONG jpgvh_ulSize;                  // 112
  ULONG jpgvh_ulVersion;               // 6
  ULONGLONG jpgvh_ui64Opaque1;         // 16, not interpreted
  LONGLONG jpgvh_i64NumVideoFrames;
  ULONG jpgvh_ulMaxVideoFrameSizeV1;   // headers of version 0 and 1
  ULONG jpgvh_ulOpaque2;               // 85, not interpreted
  ULONG jpgvh_ulOpaque3;               // 1, not interpreted
  BYTE jpgvh_abPad36[4];
  double jpgvh_dFrameRate;
  LONG jpgvh_lWidth;
  LONG jpgvh_lHeight;
  LONG jpgvh_lOpaque4;                 // -1, not interpreted
  LONG jpgvh_lOpaque5;                 // -1, not interpreted
  ULONG jpgvh_ulFlags;                 // QZV_FLAG_*
  ULONG jpgvh_ulMaxVideoFrameSize;     // whole chunk, header included
  LONGLONG jpgvh_i64NumAudioFrames;
  ULONG jpgvh_ulMaxAudioFrameSize;     // whole chunk
  BYTE jpgvh_abPad84[4];
  double jpgvh_dAspectRatio;           // display width / height; 0 or less: unknown
  ULONG jpgvh_ulColorFormat;           // "YV12", not interpreted
  BYTE jpgvh_abPad100[4];
  LONGLONG jpgvh_i64AudioLengthSamples;  // -1: unknown
};
// the whole record, as "QZJVH264" holds it
inline constexpr ULONG JPGVH_SIZE = static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::VideoHeader).size);
// what a "QZJVHD64" chunk holds
inline constexpr ULONG JPGVH_SHORT_SIZE = static_cast<ULONG>(qzvformat::Rule(qzvformat::Chunk::VideoHeaderShort).size);
inline constexpr ULONG QZV_FLAG_AVI = 0x4;
inline constexpr ULONG QZV_FLAG_FIELDS_FIRST = qzvformat::kFlagFieldsFirst;
inline constexpr ULONG QZV_FLAG_FIELDS_SECOND = qzvformat::kFlagFieldsSecond;
inline constexpr ULONG QZV_FLAG_SINGLE_PICTURE = 0x80000000u;

static_assert(sizeof(JPEGVIDEOHEADER) == JPGVH_SIZE);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulVersion) == qzvformat::field::kVersion);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ui64Opaque1) == 8);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_i64NumVideoFrames) == qzvformat::field::kVideoFrames);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulMaxVideoFrameSizeV1) == 24);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulOpaque2) == 28);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulOpaque3) == 32);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_dFrameRate) == qzvformat::field::kFrameRate);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lWidth) == qzvformat::field::kWidth);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lHeight) == qzvformat::field::kHeight);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lOpaque4) == 56);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lOpaque5) == 60);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulFlags) == qzvformat::field::kFlags);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulMaxVideoFrameSize) == qzvformat::field::kMaxVideoFrameSize);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_i64NumAudioFrames) == qzvformat::field::kAudioFrames);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulMaxAudioFrameSize) == qzvformat::field::kMaxAudioFrameSize);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_dAspectRatio) == qzvformat::field::kAspectRatio);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulColorFormat) == qzvformat::field::kColorFormat);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_i64AudioLengthSamples) == qzvformat::field::kAudioLengthSamples);

// The record as the reader fills it before a chunk is read into it.
inline void InitVideoHeaderDefaults(JPEGVIDEOHEADER& h, double frameRate) noexcept {
  h = JPEGVIDEOHEADER{};
  h.jpgvh_ulSize = JPGVH_SIZE;
  h.jpgvh_ulVersion = 6;
  h.jpgvh_ui64Opaque1 = 16;
  h.jpgvh_ulOpaque2 = 85;
  h.jpgvh_ulOpaque3 = 1;
  h.jpgvh_dFrameRate = frameRate;
  h.jpgvh_lWidth = 320;
  h.jpgvh_lHeight = 240;
  h.jpgvh_lOpaque4 = -1;
  h.jpgvh_lOpaque5 = -1;
  h.jpgvh_dAspectRatio = -1.0;
  h.jpgvh_ulColorFormat = 0x32315659;  // "YV12"
  h.jpgvh_i64AudioLengthSamples = -1;
}
