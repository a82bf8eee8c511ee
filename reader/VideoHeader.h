// The video header record of a QZV file ("QZJVH264" full form, "QZJVHD64" its first 72 bytes).
#pragma once

#include <cstddef>

#include "platform/qzwin.h"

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
inline constexpr ULONG JPGVH_SIZE = 112;
inline constexpr ULONG JPGVH_SHORT_SIZE = 72;
inline constexpr ULONG QZV_FLAG_AVI = 0x4;
inline constexpr ULONG QZV_FLAG_FIELDS_FIRST = 0x8;
inline constexpr ULONG QZV_FLAG_FIELDS_SECOND = 0x10;
inline constexpr ULONG QZV_FLAG_SINGLE_PICTURE = 0x80000000u;

static_assert(sizeof(JPEGVIDEOHEADER) == 112);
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
