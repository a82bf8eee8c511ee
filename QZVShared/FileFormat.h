// The QZV file format's own records and constants, in one place: the IDs of its chunks and list
// types, the video header record with its two sizes and flags. The chunk layer that carries them
// (headers, lists, walking) is QZVShared/Riff64.h; the frame table's entries are
// QZVShared/FrameTable.h.
#pragma once

#include <cstddef>

#include "platform/qzwin.h"

// ---- Chunk IDs and list types as they stand in the file (compared over their full 8 or 4 bytes) --
inline constexpr char R64TYPE_QZJVID64[] = "QZJVID64";  // form type of the root
inline constexpr char R64TYPE_QZJVFL64[] = "QZJVFL64";  // the frames list
inline constexpr char R64TYPE_QZJVTL32[] = "QZJVTL32";  // the frame table entry list
inline constexpr char R64ID_QZJVHD64[] = "QZJVHD64";  // video header, older form
inline constexpr char R64ID_QZJVH264[] = "QZJVH264";  // video header, current form
inline constexpr char R64ID_QZWFMT64[] = "QZWFMT64";  // audio format
inline constexpr char R64ID_QZJVCO64[] = "QZJVCO64";
inline constexpr char R64ID_QZJVPD64[] = "QZJVPD64";
inline constexpr char R64ID_QZRVPI64[] = "QZRVPI64";
inline constexpr char R64ID_QZJVVF64[] = "QZJVVF64";  // video frame
inline constexpr char R64ID_QZJVAF64[] = "QZJVAF64";  // audio frame
inline constexpr char R64ID_QZJVFT64[] = "QZJVFT64";  // position-only frame table
inline constexpr char R64ID_QZRVFT64[] = "QZRVFT64";  // the same under its alternative ID
inline constexpr char R32ID_VFTE[] = "VFTE";          // video frame table entry (32-bit chunk)
inline constexpr char R32ID_AFTE[] = "AFTE";          // audio frame table entry (32-bit chunk)

// ---- The other records' sizes --------------------------------------------------------------------
inline constexpr ULONG QZV_COMPRESSION_RECORD_SIZE = 24;    // "QZJVCO64"
inline constexpr ULONG QZV_PD_RECORD_SIZE = 20;             // "QZJVPD64"
inline constexpr ULONG QZV_PICTURE_INFO_RECORD_SIZE = 24;   // "QZRVPI64"
inline constexpr ULONG QZV_PICTURE_INFO_MASK_OFFSET = 16;   // its frame data mask
inline constexpr ULONG QZV_AUDIO_FORMAT_SIZE = 18;          // "QZWFMT64", the WAVEFORMATEX layout
// An audio frame's payload begins with its own header: header size, first sample, number of
// samples; the samples follow.
inline constexpr ULONG QZV_AUDIO_FRAME_HEADER_SIZE = 16;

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
inline constexpr ULONG JPGVH_SIZE = 112;       // the whole record, as "QZJVH264" holds it
inline constexpr ULONG JPGVH_SHORT_SIZE = 72;  // what a "QZJVHD64" chunk holds
inline constexpr ULONG QZV_FLAG_AVI = 0x4;
inline constexpr ULONG QZV_FLAG_FIELDS_FIRST = 0x8;
inline constexpr ULONG QZV_FLAG_FIELDS_SECOND = 0x10;
inline constexpr ULONG QZV_FLAG_SINGLE_PICTURE = 0x80000000u;

static_assert(sizeof(JPEGVIDEOHEADER) == JPGVH_SIZE);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulVersion) == 4);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ui64Opaque1) == 8);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_i64NumVideoFrames) == 16);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulMaxVideoFrameSizeV1) == 24);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulOpaque2) == 28);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulOpaque3) == 32);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_dFrameRate) == 40);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lWidth) == 48);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lHeight) == 52);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lOpaque4) == 56);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_lOpaque5) == 60);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulFlags) == 64);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulMaxVideoFrameSize) == 68);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_i64NumAudioFrames) == 72);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulMaxAudioFrameSize) == 80);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_dAspectRatio) == 88);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_ulColorFormat) == 96);
static_assert(offsetof(JPEGVIDEOHEADER, jpgvh_i64AudioLengthSamples) == 104);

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
