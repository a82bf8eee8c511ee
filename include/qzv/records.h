// SPDX-License-Identifier: MIT
// Records exchanged between the host and the plug-in, and the constants that travel with them.
// Every record has a fixed byte layout; sizes and offsets are checked below.
#pragma once

#include <cstddef>

#include "qzv/abi.h"

struct IHostProgress;

// ---- Result codes beyond the standard ones -------------------------------------------------
// No file, header or frame table open (OLE_E_ADVF).
QZV_INLINE_CONSTEXPR HRESULT QZV_E_NOT_OPEN = OLE_E_ADVF;
// A time format other than milliseconds (the value of OLE_E_ADVISENOTSUPPORTED).
QZV_INLINE_CONSTEXPR HRESULT QZV_E_TIME_FORMAT = OLE_E_ADVISENOTSUPPORTED;
// A missing frame table was rebuilt by scanning the file; also the status handed to
// IRepairPermission when the plug-in asks whether it may write the table back.
QZV_INLINE_CONSTEXPR HRESULT S_FRAME_TABLE_REBUILT = QZ_HR(0x0004000Eu);

// ---- Time ----------------------------------------------------------------------------------
// The only time format: milliseconds as a signed 64-bit integer.
QZV_INLINE_CONSTEXPR LONG QZV_TIME_FORMAT_MS = 2;
// GetTime "which": the start (always 0) and the duration of the stream.
QZV_INLINE_CONSTEXPR LONG QZV_TIME_START = 1;
QZV_INLINE_CONSTEXPR LONG QZV_TIME_DURATION = 2;

// ---- Init flags (field-order override) -----------------------------------------------------
QZV_INLINE_CONSTEXPR LONG QZV_INIT_FIELD_ORDER_0x200 = 0x200;
QZV_INLINE_CONSTEXPR LONG QZV_INIT_FIELD_ORDER_0x400 = 0x400;
QZV_INLINE_CONSTEXPR LONG QZV_INIT_FIELD_ORDER_0x8000 = 0x8000;

// ---- Frame-rate override (IQZClientServerExchange2 on the reader) ---------------------------
QZV_INLINE_CONSTEXPR LONG QZV_FRAME_RATE_OVERRIDE_ID = 11;
QZV_INLINE_CONSTEXPR ULONG QZV_FRAME_RATE_OVERRIDE_SIZE = 8;  // one double, frames per second

// ---- SetColorFormat flags ------------------------------------------------------------------
QZV_INLINE_CONSTEXPR ULONG QZV_COLOR_FORMAT_REQUEST = 0x1;

// ---- Host questions (IHostQuery::Query) ----------------------------------------------------
// Key 28, type 5: is a feature present? data = the 4-byte feature number, size 4; present only
// when the answer is exactly S_OK.
QZV_INLINE_CONSTEXPR LONG QZV_QUERY_FEATURE = 28;
QZV_INLINE_CONSTEXPR LONG QZV_QUERY_FEATURE_TYPE = 5;
QZV_INLINE_CONSTEXPR LONG QZV_FEATURE_YV12_TO_YUY2 = 44;
QZV_INLINE_CONSTEXPR LONG QZV_FEATURE_NON_RGB = 45;
QZV_INLINE_CONSTEXPR LONG QZV_FEATURE_CAPTURE_SHARING = 46;
QZV_INLINE_CONSTEXPR LONG QZV_FEATURE_FILE_LOCK = 47;
// May the reader decode the next frames on worker threads while requests walk forward? Asked
// when a reader's video reading makes its first frame request; a host that does not know the
// question answers no, and the reader then starts no thread.
QZV_INLINE_CONSTEXPR LONG QZV_FEATURE_DECODE_AHEAD = 48;
// Key 57, type 16: the shared file info of the capture in progress; data receives a pointer
// (8 bytes); any non-negative answer counts.
QZV_INLINE_CONSTEXPR LONG QZV_QUERY_CAPTURE_FILE_INFO = 57;
QZV_INLINE_CONSTEXPR LONG QZV_QUERY_CAPTURE_FILE_INFO_TYPE = 16;
// Key 63, type 18: a host text by number; data is a HostTextRequest, size 24.
QZV_INLINE_CONSTEXPR LONG QZV_QUERY_HOST_TEXT = 63;
QZV_INLINE_CONSTEXPR LONG QZV_QUERY_HOST_TEXT_TYPE = 18;
// The host text shown while a frame table is rebuilt.
QZV_INLINE_CONSTEXPR ULONG QZV_TEXT_REBUILDING_FRAME_TABLE = 4134;

// ---- PlugInInfo (GetPlugInInfo) ------------------------------------------------------------
// The texts are ANSI strings from CoTaskMemAlloc; the host frees them with CoTaskMemFree.
struct PlugInInfo {
  ULONG ulSize;           // 48
  GUID guidPlugInId;      // CLSID_QZVReader
  ULONG ulReserved;       // 1
  void* pReserved;        // null
  char* pszFormatName;    // "QZV"
  char* pszDescription;   // "Internal QZV Import"
};
QZV_INLINE_CONSTEXPR ULONG QZV_PLUGIN_INFO_SIZE = 48;
static_assert(sizeof(PlugInInfo) == 48, "sizeof(PlugInInfo) == 48");
static_assert(offsetof(PlugInInfo, ulSize) == 0, "offsetof(PlugInInfo, ulSize) == 0");
static_assert(offsetof(PlugInInfo, guidPlugInId) == 4, "offsetof(PlugInInfo, guidPlugInId) == 4");
static_assert(offsetof(PlugInInfo, ulReserved) == 20, "offsetof(PlugInInfo, ulReserved) == 20");
static_assert(offsetof(PlugInInfo, pReserved) == 24, "offsetof(PlugInInfo, pReserved) == 24");
static_assert(offsetof(PlugInInfo, pszFormatName) == 32, "offsetof(PlugInInfo, pszFormatName) == 32");
static_assert(offsetof(PlugInInfo, pszDescription) == 40, "offsetof(PlugInInfo, pszDescription) == 40");

// ---- StatusInfo (SetStatusInfo) ------------------------------------------------------------
// Nine 64-bit words; the plug-in interprets only the last, the host's progress object, which it
// uses without taking a reference while it may read frame tables.
struct StatusInfo {
  ULONGLONG aullReserved[8];
  IHostProgress* pProgress;
};
static_assert(sizeof(StatusInfo) == 72, "sizeof(StatusInfo) == 72");
static_assert(offsetof(StatusInfo, aullReserved) == 0, "offsetof(StatusInfo, aullReserved) == 0");
static_assert(offsetof(StatusInfo, pProgress) == 64, "offsetof(StatusInfo, pProgress) == 64");

// ---- VideoStreamInfo (GetVideoInfo) --------------------------------------------------------
// The caller sets ulSize to 608; bytes the plug-in does not name are left as the caller passed them.
struct VideoStreamInfo {
  ULONG ulSize;            // must be 608
  ULONG ulValidMask;       // 0x41F, or 0x61F when dAspectRatio > 0
  ULONG ulReserved;        // 1024
  ULONG ulFlags;           // QZV_VSI_FLAG_*
  RECT rcFrame;            // 0, 0, width, height
  LONG lReserved32;        // 0
  LONG lReserved36;        // 0
  LONG lWidth;             // pixels
  LONG lHeight;            // lines
  double dFrameRate;       // frames per second
  double dAspectRatio;     // picture aspect ratio
  LONG lFieldOrder;        // 0 progressive, 1 or 2 for the two field orders
  BYTE abUnnamed[608 - 68];
};
QZV_INLINE_CONSTEXPR ULONG QZV_VIDEO_STREAM_INFO_SIZE = 608;
QZV_INLINE_CONSTEXPR ULONG QZV_VSI_VALID_MASK = 0x41F;
QZV_INLINE_CONSTEXPR ULONG QZV_VSI_VALID_MASK_ASPECT = 0x61F;
QZV_INLINE_CONSTEXPR ULONG QZV_VSI_FLAG_0x4 = 0x4;
QZV_INLINE_CONSTEXPR ULONG QZV_VSI_FLAG_0x80 = 0x80;
QZV_INLINE_CONSTEXPR ULONG QZV_VSI_FLAG_GROWING = 0x2000;  // a capture file still being written
static_assert(sizeof(VideoStreamInfo) == 608, "sizeof(VideoStreamInfo) == 608");
static_assert(offsetof(VideoStreamInfo, ulSize) == 0, "offsetof(VideoStreamInfo, ulSize) == 0");
static_assert(offsetof(VideoStreamInfo, ulValidMask) == 4, "offsetof(VideoStreamInfo, ulValidMask) == 4");
static_assert(offsetof(VideoStreamInfo, ulReserved) == 8, "offsetof(VideoStreamInfo, ulReserved) == 8");
static_assert(offsetof(VideoStreamInfo, ulFlags) == 12, "offsetof(VideoStreamInfo, ulFlags) == 12");
static_assert(offsetof(VideoStreamInfo, rcFrame) == 16, "offsetof(VideoStreamInfo, rcFrame) == 16");
static_assert(offsetof(VideoStreamInfo, lReserved32) == 32, "offsetof(VideoStreamInfo, lReserved32) == 32");
static_assert(offsetof(VideoStreamInfo, lReserved36) == 36, "offsetof(VideoStreamInfo, lReserved36) == 36");
static_assert(offsetof(VideoStreamInfo, lWidth) == 40, "offsetof(VideoStreamInfo, lWidth) == 40");
static_assert(offsetof(VideoStreamInfo, lHeight) == 44, "offsetof(VideoStreamInfo, lHeight) == 44");
static_assert(offsetof(VideoStreamInfo, dFrameRate) == 48, "offsetof(VideoStreamInfo, dFrameRate) == 48");
static_assert(offsetof(VideoStreamInfo, dAspectRatio) == 56, "offsetof(VideoStreamInfo, dAspectRatio) == 56");
static_assert(offsetof(VideoStreamInfo, lFieldOrder) == 64, "offsetof(VideoStreamInfo, lFieldOrder) == 64");

// ---- AudioStreamInfo (GetAudioInfo) --------------------------------------------------------
// The plug-in neither reads nor writes ulSize and writes only the named fields (up to byte 96),
// so the host's record must be at least 97 bytes long; this declaration is 104.
struct AudioStreamInfo {
  ULONG ulSize;              // not read, not written
  ULONG ulValidMask;         // 63
  ULONG ulReserved;          // 6
  ULONG ulGrowing;           // 1 for a capture file still being written, else 0
  ULONG ulReserved16;        // 0
  ULONG ulUnnamed20;
  LONGLONG llTotalSamples;   // total audio length in samples
  BYTE abUnnamed32[28];
  WAVEFORMATEX wfx;          // the file's audio format record, byte for byte
  BYTE abUnnamed78[18];
  BYTE bReserved96;          // 0
  BYTE abUnnamed97[7];
};
QZV_INLINE_CONSTEXPR ULONG QZV_AUDIO_STREAM_INFO_VALID_MASK = 0x3F;
static_assert(sizeof(AudioStreamInfo) == 104, "sizeof(AudioStreamInfo) == 104");
static_assert(offsetof(AudioStreamInfo, ulValidMask) == 4, "offsetof(AudioStreamInfo, ulValidMask) == 4");
static_assert(offsetof(AudioStreamInfo, ulReserved) == 8, "offsetof(AudioStreamInfo, ulReserved) == 8");
static_assert(offsetof(AudioStreamInfo, ulGrowing) == 12, "offsetof(AudioStreamInfo, ulGrowing) == 12");
static_assert(offsetof(AudioStreamInfo, ulReserved16) == 16, "offsetof(AudioStreamInfo, ulReserved16) == 16");
static_assert(offsetof(AudioStreamInfo, llTotalSamples) == 24, "offsetof(AudioStreamInfo, llTotalSamples) == 24");
static_assert(offsetof(AudioStreamInfo, wfx) == 60, "offsetof(AudioStreamInfo, wfx) == 60");
static_assert(offsetof(AudioStreamInfo, bReserved96) == 96, "offsetof(AudioStreamInfo, bReserved96) == 96");

// ---- FrameRequestExtension (optional argument of GetVideoFrame) ----------------------------
struct FrameRequestExtension {
  LONG lRequest;          // only QZV_REQUEST_TRANSFER_DATA is acted on
  LONG lUnnamed4;
  void* pTransferData;    // receives the delivered frame's 28-byte transfer record
  LONG lStatus;           // set to 0 when the transfer record was obtained
  LONG lUnnamed20;
};
QZV_INLINE_CONSTEXPR LONG QZV_REQUEST_TRANSFER_DATA = 28;
QZV_INLINE_CONSTEXPR ULONG QZV_FRAME_TRANSFER_DATA_SIZE = 28;
// The int32 at this offset of the transfer record: the chroma sampling code.
QZV_INLINE_CONSTEXPR std::size_t QZV_FRAME_TRANSFER_CHROMA_OFFSET = 20;
static_assert(sizeof(FrameRequestExtension) == 24, "sizeof(FrameRequestExtension) == 24");
static_assert(offsetof(FrameRequestExtension, lRequest) == 0, "offsetof(FrameRequestExtension, lRequest) == 0");
static_assert(offsetof(FrameRequestExtension, pTransferData) == 8, "offsetof(FrameRequestExtension, pTransferData) == 8");
static_assert(offsetof(FrameRequestExtension, lStatus) == 16, "offsetof(FrameRequestExtension, lStatus) == 16");

// ---- VideoFrameFormat (frames and the allocator) -------------------------------------------
// The 64-byte frame format record. In memory it is followed by pExtension, a counted interface
// pointer owned by the record; the interfaces copy only the 64 bytes (QZV_VIDEO_FRAME_FORMAT_SIZE).
struct VideoFrameFormat {
  ULONG ulSize;            // 64
  ULONG ulReserved;        // 0
  ULONG ulFlags;           // frame flags
  GUID guidColorFormat;    // GUID_NULL: no format
  LONG lWidth;             // visible width in pixels
  LONG lHeight;            // lines
  ULONG ulAspectX;         // picture aspect numerator; 0: no stored ratio
  ULONG ulAspectY;         // denominator
  LONG lBufferWidth;       // stored width in pixels; 0: lWidth
  RECT rcValid;            // valid rectangle of the picture
  IUnknown* pExtension;    // not part of the 64 bytes
};
QZV_INLINE_CONSTEXPR ULONG QZV_VIDEO_FRAME_FORMAT_SIZE = 64;
// Frame flags (ulFlags).
QZV_INLINE_CONSTEXPR ULONG QZV_FRAME_FLAG_0x1 = 0x1;
QZV_INLINE_CONSTEXPR ULONG QZV_FRAME_FLAG_STICKY = 0x2;      // cannot be cleared once set
QZV_INLINE_CONSTEXPR ULONG QZV_FRAME_FLAG_HIDE_ALPHA = 0x4;  // alpha channel hidden
static_assert(offsetof(VideoFrameFormat, ulSize) == 0, "offsetof(VideoFrameFormat, ulSize) == 0");
static_assert(offsetof(VideoFrameFormat, ulReserved) == 4, "offsetof(VideoFrameFormat, ulReserved) == 4");
static_assert(offsetof(VideoFrameFormat, ulFlags) == 8, "offsetof(VideoFrameFormat, ulFlags) == 8");
static_assert(offsetof(VideoFrameFormat, guidColorFormat) == 12, "offsetof(VideoFrameFormat, guidColorFormat) == 12");
static_assert(offsetof(VideoFrameFormat, lWidth) == 28, "offsetof(VideoFrameFormat, lWidth) == 28");
static_assert(offsetof(VideoFrameFormat, lHeight) == 32, "offsetof(VideoFrameFormat, lHeight) == 32");
static_assert(offsetof(VideoFrameFormat, ulAspectX) == 36, "offsetof(VideoFrameFormat, ulAspectX) == 36");
static_assert(offsetof(VideoFrameFormat, ulAspectY) == 40, "offsetof(VideoFrameFormat, ulAspectY) == 40");
static_assert(offsetof(VideoFrameFormat, lBufferWidth) == 44, "offsetof(VideoFrameFormat, lBufferWidth) == 44");
static_assert(offsetof(VideoFrameFormat, rcValid) == 48, "offsetof(VideoFrameFormat, rcValid) == 48");
static_assert(offsetof(VideoFrameFormat, pExtension) == 64, "offsetof(VideoFrameFormat, pExtension) == 64");
static_assert(sizeof(VideoFrameFormat) == 72, "sizeof(VideoFrameFormat) == 72");

// ---- Host video defaults (IHostVideoDefaults slot 4) ---------------------------------------
struct HostVideoDefaults {
  ULONG ulSize;               // 64
  LONG lWidth;                // 0x100 (with lHeight)
  LONG lHeight;
  LONG lValue12;              // 0x1000
  double dAspectRatio;        // 0x400
  double dFrameRate;          // 0x200
  LONG lValue32;              // 0x800
  LONG lVideoStandard;        // 0x4000: 1 (576 lines, 25 fps) or 2 (480 lines, 29.97 fps)
  ULONG ulAudioSampleRate;    // 0x8000
  LONG lAudioValue44;         // 0x10000
  BYTE abHost48[8];           // left as the host wrote it
  LONG lValue56;              // 0x2000
  ULONG ulFlags;              // the validity bits
};
QZV_INLINE_CONSTEXPR ULONG QZV_HOST_DEFAULTS_SIZE = 64;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_SIZE_VALID = 0x100;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_FRAME_RATE_VALID = 0x200;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_ASPECT_VALID = 0x400;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_VALUE32_VALID = 0x800;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_VALUE12_VALID = 0x1000;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_VALUE56_VALID = 0x2000;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_STANDARD_VALID = 0x4000;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_SAMPLE_RATE_VALID = 0x8000;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_AUDIO44_VALID = 0x10000;
QZV_INLINE_CONSTEXPR ULONG QZV_HVD_ALL = 0x1FF00;
static_assert(sizeof(HostVideoDefaults) == 64, "sizeof(HostVideoDefaults) == 64");
static_assert(offsetof(HostVideoDefaults, lWidth) == 4, "offsetof(HostVideoDefaults, lWidth) == 4");
static_assert(offsetof(HostVideoDefaults, lHeight) == 8, "offsetof(HostVideoDefaults, lHeight) == 8");
static_assert(offsetof(HostVideoDefaults, lValue12) == 12, "offsetof(HostVideoDefaults, lValue12) == 12");
static_assert(offsetof(HostVideoDefaults, dAspectRatio) == 16, "offsetof(HostVideoDefaults, dAspectRatio) == 16");
static_assert(offsetof(HostVideoDefaults, dFrameRate) == 24, "offsetof(HostVideoDefaults, dFrameRate) == 24");
static_assert(offsetof(HostVideoDefaults, lValue32) == 32, "offsetof(HostVideoDefaults, lValue32) == 32");
static_assert(offsetof(HostVideoDefaults, lVideoStandard) == 36, "offsetof(HostVideoDefaults, lVideoStandard) == 36");
static_assert(offsetof(HostVideoDefaults, ulAudioSampleRate) == 40, "offsetof(HostVideoDefaults, ulAudioSampleRate) == 40");
static_assert(offsetof(HostVideoDefaults, lAudioValue44) == 44, "offsetof(HostVideoDefaults, lAudioValue44) == 44");
static_assert(offsetof(HostVideoDefaults, abHost48) == 48, "offsetof(HostVideoDefaults, abHost48) == 48");
static_assert(offsetof(HostVideoDefaults, lValue56) == 56, "offsetof(HostVideoDefaults, lValue56) == 56");
static_assert(offsetof(HostVideoDefaults, ulFlags) == 60, "offsetof(HostVideoDefaults, ulFlags) == 60");

// ---- Host text request (IHostQuery key 63) -------------------------------------------------
// First call with a null buffer: the host writes the length in characters. Second call with a
// buffer of length + 1 characters: the host fills it, zero-terminated.
struct HostTextRequest {
  ULONG ulSize;       // 24
  ULONG ulTextId;
  USHORT usLength;    // written by the host
  BYTE abPad[6];
  WCHAR* pszBuffer;
};
QZV_INLINE_CONSTEXPR ULONG QZV_HOST_TEXT_REQUEST_SIZE = 24;
static_assert(sizeof(HostTextRequest) == 24, "sizeof(HostTextRequest) == 24");
static_assert(offsetof(HostTextRequest, ulTextId) == 4, "offsetof(HostTextRequest, ulTextId) == 4");
static_assert(offsetof(HostTextRequest, usLength) == 8, "offsetof(HostTextRequest, usLength) == 8");
static_assert(offsetof(HostTextRequest, pszBuffer) == 16, "offsetof(HostTextRequest, pszBuffer) == 16");

// ---- A repair's plan (IRepairPlan) ---------------------------------------------------------
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_NAME_LENGTH = 64;  // characters, the terminating zero included

// What the repair does, as planned before its first write.
struct RepairPlanInfo {
  ULONG ulSize;                  // QZV_REPAIR_PLAN_INFO_SIZE, set by the caller
  ULONG ulSteps;                 // GetStep indexes
  ULONG ulRanges;                // GetRange indexes
  ULONG ulReserved;              // 0
  ULONGLONG ui64FileSize;        // the file's size when planned
  ULONGLONG ui64CutAt;           // the end of the last whole frame: the file is cut here
  ULONGLONG ui64TableBytes;      // the frame table written from ui64CutAt on
  ULONGLONG ui64RepairedSize;    // the file's size once repaired
  ULONGLONG ui64NumVideoFrames;  // frames the table keeps
  ULONGLONG ui64NumAudioFrames;
};
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_PLAN_INFO_SIZE = 64;
static_assert(sizeof(RepairPlanInfo) == 64, "sizeof(RepairPlanInfo) == 64");
static_assert(offsetof(RepairPlanInfo, ulSteps) == 4, "offsetof(RepairPlanInfo, ulSteps) == 4");
static_assert(offsetof(RepairPlanInfo, ulRanges) == 8, "offsetof(RepairPlanInfo, ulRanges) == 8");
static_assert(offsetof(RepairPlanInfo, ulReserved) == 12, "offsetof(RepairPlanInfo, ulReserved) == 12");
static_assert(offsetof(RepairPlanInfo, ui64FileSize) == 16, "offsetof(RepairPlanInfo, ui64FileSize) == 16");
static_assert(offsetof(RepairPlanInfo, ui64CutAt) == 24, "offsetof(RepairPlanInfo, ui64CutAt) == 24");
static_assert(offsetof(RepairPlanInfo, ui64TableBytes) == 32, "offsetof(RepairPlanInfo, ui64TableBytes) == 32");
static_assert(offsetof(RepairPlanInfo, ui64RepairedSize) == 40, "offsetof(RepairPlanInfo, ui64RepairedSize) == 40");
static_assert(offsetof(RepairPlanInfo, ui64NumVideoFrames) == 48, "offsetof(RepairPlanInfo, ui64NumVideoFrames) == 48");
static_assert(offsetof(RepairPlanInfo, ui64NumAudioFrames) == 56, "offsetof(RepairPlanInfo, ui64NumAudioFrames) == 56");

// Kinds of step (RepairStep::ulKind).
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_STEP_CUT = 1;    // the file ends at ui64Offset
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_STEP_WRITE = 2;  // ui64Length bytes written at ui64Offset
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_STEP_FLUSH = 3;  // everything before it on disk

// One step of the repair.
struct RepairStep {
  ULONG ulKind;          // QZV_REPAIR_STEP_*
  ULONG ulReserved;      // 0
  ULONGLONG ui64Offset;  // where it writes or cuts (0 for a flush)
  ULONGLONG ui64Length;  // bytes written (0 for a cut or a flush)
  WCHAR wszName[QZV_REPAIR_NAME_LENGTH];  // what it is, as the log names it when it fails
};
static_assert(sizeof(RepairStep) == 24 + 2 * QZV_REPAIR_NAME_LENGTH, "sizeof(RepairStep) == 24 + 2 * QZV_REPAIR_NAME_LENGTH");
static_assert(offsetof(RepairStep, ulReserved) == 4, "offsetof(RepairStep, ulReserved) == 4");
static_assert(offsetof(RepairStep, ui64Offset) == 8, "offsetof(RepairStep, ui64Offset) == 8");
static_assert(offsetof(RepairStep, ui64Length) == 16, "offsetof(RepairStep, ui64Length) == 16");
static_assert(offsetof(RepairStep, wszName) == 24, "offsetof(RepairStep, wszName) == 24");

// A byte range of the file.
struct RepairRange {
  ULONGLONG ui64Offset;
  ULONGLONG ui64Length;
};
static_assert(sizeof(RepairRange) == 16, "sizeof(RepairRange) == 16");
static_assert(offsetof(RepairRange, ui64Length) == 8, "offsetof(RepairRange, ui64Length) == 8");

// Where a repair stands (RepairResult::ulState).
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_PLANNED = 0;       // nothing written (not yet, or the host declined)
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_DONE = 1;          // every step reached the disk
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_FAILED = 2;        // wszFailed failed; the steps before it were made
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_FILE_CHANGED = 3;  // the file changed after it was planned: nothing written
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_NO_STEP = 0xFFFFFFFFu;  // ulFailedStep of a failure before the first step

// The outcome of a repair.
struct RepairResult {
  ULONG ulSize;         // QZV_REPAIR_RESULT_SIZE, set by the caller
  ULONG ulState;        // QZV_REPAIR_*
  HRESULT hrResult;     // S_OK when done; the failure's error otherwise
  ULONG ulLastError;    // the Windows error of the call that failed, 0 otherwise
  ULONG ulStepsDone;    // steps made in full
  ULONG ulFailedStep;   // the step that failed, QZV_REPAIR_NO_STEP for none
  ULONGLONG ui64FileSize;  // the file's size as the repair left it
  WCHAR wszFailed[QZV_REPAIR_NAME_LENGTH];  // what failed, as the log names it; empty otherwise
};
QZV_INLINE_CONSTEXPR ULONG QZV_REPAIR_RESULT_SIZE = 32 + 2 * QZV_REPAIR_NAME_LENGTH;
static_assert(sizeof(RepairResult) == QZV_REPAIR_RESULT_SIZE, "sizeof(RepairResult) == QZV_REPAIR_RESULT_SIZE");
static_assert(offsetof(RepairResult, ulState) == 4, "offsetof(RepairResult, ulState) == 4");
static_assert(offsetof(RepairResult, hrResult) == 8, "offsetof(RepairResult, hrResult) == 8");
static_assert(offsetof(RepairResult, ulLastError) == 12, "offsetof(RepairResult, ulLastError) == 12");
static_assert(offsetof(RepairResult, ulStepsDone) == 16, "offsetof(RepairResult, ulStepsDone) == 16");
static_assert(offsetof(RepairResult, ulFailedStep) == 20, "offsetof(RepairResult, ulFailedStep) == 20");
static_assert(offsetof(RepairResult, ui64FileSize) == 24, "offsetof(RepairResult, ui64FileSize) == 24");
static_assert(offsetof(RepairResult, wszFailed) == 32, "offsetof(RepairResult, wszFailed) == 32");
