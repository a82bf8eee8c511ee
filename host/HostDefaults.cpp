/*
 * Asks the host for its default video format and its numbered texts through registered accessor
 * functions, and turns the answer into a record without gaps. A format request resets the record,
 * lets the host fill it, then replaces each group that is unflagged or out of range with a
 * fallback. The accessors are called afresh for each request, so before registration the format is
 * all fallbacks and texts are empty.
 */
#include "host/HostDefaults.h"

#include <cstring>
#include <vector>

#include "platform/comptr.h"
#include "qzv/host.h"

namespace {

QzHostVideoDefaultsAccessor g_videoDefaults = nullptr;
QzHostQueryAccessor g_query = nullptr;
QzModuleInstanceAccessor g_instance = nullptr;
QzHostObjectAccessor g_host = nullptr;

constexpr LONG kMinDimension = 16;
constexpr LONG kMaxDimension = 9600;
constexpr double kMinAspect = 0.1;
constexpr double kMaxAspect = 10.0;
constexpr double kMinFrameRate = 0.00001;
constexpr double kMaxFrameRate = 100.0;
constexpr ULONG kMinSampleRate = 8000;
constexpr ULONG kMaxSampleRate = 96000;
constexpr LONG kDefaultsHandleKind = 1;

bool InRange(double v, double lo, double hi) noexcept { return v >= lo && v <= hi; }  // false for NaN

// A multiple of 4 from 16 to 9600: 1080 passes, 1366 fails because it leaves 2 over.
bool ValidDimension(LONG v) noexcept { return v % 4 == 0 && v >= kMinDimension && v <= kMaxDimension; }

void ResetRecord(HostVideoDefaults& record, ULONG flags) noexcept {
  std::memset(&record, 0, sizeof(record));
  record.ulSize = QZV_HOST_DEFAULTS_SIZE;
  record.ulFlags = flags;
}

// The order matters: the standard decides the fallback height and frame rate, and the size must be
// settled before an aspect ratio is derived from it.
void CompleteRecord(HostVideoDefaults& r) noexcept {
  const ULONG f = r.ulFlags;
  if ((f & QZV_HVD_STANDARD_VALID) == 0) r.lVideoStandard = QZ_DEFAULT_VIDEO_STANDARD;
  const bool standard480 = r.lVideoStandard == QZ_VIDEO_STANDARD_480;
  const LONG standardHeight = standard480 ? QZ_DEFAULT_HEIGHT_480 : QZ_DEFAULT_HEIGHT_576;
  // Width and height are replaced together: a reported 1366x768 becomes 720x576 (720x480 for the
  // 480 standard), not 720x768.
  if ((f & QZV_HVD_SIZE_VALID) == 0 || !ValidDimension(r.lWidth) || !ValidDimension(r.lHeight)) {
    r.lWidth = QZ_DEFAULT_WIDTH;
    r.lHeight = standardHeight;
  }
  if ((f & QZV_HVD_ASPECT_VALID) == 0 || !InRange(r.dAspectRatio, kMinAspect, kMaxAspect)) {
    // The fallback size of the standard in force gets 4:3, since 720 / 576 would give 1.25.
    // Another size is divided: 1280x720 gives about 1.78.
    const bool fallbackSize = r.lWidth == QZ_DEFAULT_WIDTH && r.lHeight == standardHeight;
    r.dAspectRatio = (fallbackSize || r.lHeight == 0) ? 4.0 / 3.0 : static_cast<double>(r.lWidth) / r.lHeight;
  }
  if ((f & QZV_HVD_FRAME_RATE_VALID) == 0 || !InRange(r.dFrameRate, kMinFrameRate, kMaxFrameRate)) {
    r.dFrameRate = standard480 ? QZ_DEFAULT_FRAME_RATE_480 : QZ_DEFAULT_FRAME_RATE_576;
  }
  if ((f & QZV_HVD_SAMPLE_RATE_VALID) == 0 || r.ulAudioSampleRate < kMinSampleRate ||
      r.ulAudioSampleRate > kMaxSampleRate) {
    r.ulAudioSampleRate = QZ_DEFAULT_AUDIO_SAMPLE_RATE;
  }
  if ((f & QZV_HVD_AUDIO44_VALID) == 0) r.lAudioValue44 = QZ_DEFAULT_AUDIO_VALUE44;
  if ((f & QZV_HVD_VALUE12_VALID) == 0) r.lValue12 = 0;
  if ((f & QZV_HVD_VALUE32_VALID) == 0) r.lValue32 = 0;
  if ((f & QZV_HVD_VALUE56_VALID) == 0) r.lValue56 = 0;
  r.ulFlags = QZV_HVD_ALL;
}

}  // namespace

void HostServices_SetAccessors(QzHostVideoDefaultsAccessor videoDefaults, QzHostQueryAccessor query) noexcept {
  g_videoDefaults = videoDefaults;
  g_query = query;
}

void HostServices_SetModuleAccessors(QzModuleInstanceAccessor instance, QzHostObjectAccessor host) noexcept {
  g_instance = instance;
  g_host = host;
}

HINSTANCE HostServices_GetModuleInstance() noexcept { return g_instance ? g_instance() : nullptr; }
IUnknown* HostServices_GetHost() noexcept { return g_host ? g_host() : nullptr; }

bool GetHostVideoDefaults(HostVideoDefaults* record) noexcept {
  if (record == nullptr) return false;
  ComPtr<IHostVideoDefaults> defaults(g_videoDefaults ? g_videoDefaults() : nullptr);
  ULONGLONG handle = 0;
  // Without a handle the defaults are still requested, with 0 in its place.
  if (defaults && FAILED(defaults->GetDefaultsHandle(kDefaultsHandleKind, &handle))) handle = 0;

  ResetRecord(*record, QZV_HVD_ALL);
  HRESULT hr = E_NOINTERFACE;
  if (defaults) hr = defaults->GetVideoDefaults(handle, record, 0);
  // A failed call may have left partial values, so the record is wiped with no flag set and
  // CompleteRecord fills in every group. A success other than S_OK keeps the host's values,
  // although the method then returns false.
  if (FAILED(hr)) ResetRecord(*record, 0);
  CompleteRecord(*record);
  return hr == S_OK;
}

double GetDefaultFrameRate() noexcept {
  HostVideoDefaults record;
  GetHostVideoDefaults(&record);
  return record.dFrameRate;
}

ULONG GetDefaultAudioSampleRate() noexcept {
  HostVideoDefaults record;
  GetHostVideoDefaults(&record);
  return record.ulAudioSampleRate;
}

QzOSAL::QzString GetHostText(ULONG id) {
  QzOSAL::QzString text;
  ComPtr<IHostQuery> query(g_query ? g_query() : nullptr);
  if (!query) return text;

  HostTextRequest request{};
  request.ulSize = QZV_HOST_TEXT_REQUEST_SIZE;
  request.ulTextId = id;
  LONG type = QZV_QUERY_HOST_TEXT_TYPE;
  ULONG size = QZV_HOST_TEXT_REQUEST_SIZE;
  // This first query carries a null buffer and serves to learn the length; the second one, below,
  // fetches the characters.
  if (FAILED(query->Query(QZV_QUERY_HOST_TEXT, &type, &request, &size, 0)) || request.usLength == 0) return text;

  // One more character than the host announced, zeroed, so the text always ends inside it.
  const size_t length = request.usLength;
  std::vector<WCHAR> buffer(length + 1, 0);
  request.pszBuffer = buffer.data();
  // The first query received type and size by address and may have changed them, so both are set
  // again.
  type = QZV_QUERY_HOST_TEXT_TYPE;
  size = QZV_HOST_TEXT_REQUEST_SIZE;
  if (SUCCEEDED(query->Query(QZV_QUERY_HOST_TEXT, &type, &request, &size, 0))) {
    buffer[length] = 0;
    text = QzOSAL::QzString(buffer.data());
  }
  return text;
}
