#include "reader/HostFeatures.h"

#include <algorithm>

#include "qzv/host.h"
#include "reader/ReaderModule.h"

std::atomic<ULONG> HostFeatureFlags{0};

namespace {

bool AskFeature(IHostQuery* query, LONG feature) noexcept {
  LONG type = QZV_QUERY_FEATURE_TYPE;
  LONG data = feature;
  ULONG size = sizeof(data);
  return query->Query(QZV_QUERY_FEATURE, &type, &data, &size, 0) == S_OK;
}

// QZV_DECODE_AHEAD as a thread count; -1 when unset or not a plain decimal number.
LONG DecodeAheadFromEnvironment() noexcept {
  char text[16];
  const DWORD length = GetEnvironmentVariableA("QZV_DECODE_AHEAD", text, sizeof text);
  if (length == 0 || length >= sizeof text) return -1;
  LONG value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = std::min<LONG>(value * 10 + (*p - '0'), kMaxDecodeAheadThreads);
  }
  return value;
}

}  // namespace

LONG QueryDecodeAheadThreads(IHostQuery* query) noexcept {
  const LONG fromEnvironment = DecodeAheadFromEnvironment();
  if (fromEnvironment >= 0) return fromEnvironment;
  if (!query || !AskFeature(query, QZV_FEATURE_DECODE_AHEAD)) return 0;
  // The host's thread decodes too while it waits for a frame: one worker for each other core the
  // process may use, none on a single core.
  const LONG processors = static_cast<LONG>(std::min<DWORD>(QzUsableProcessorCount(), 1024));
  return std::clamp<LONG>(processors - 1, 0, kMaxHostDecodeAheadThreads);
}

ULONG QueryHostFeatureFlags(IHostQuery* query) noexcept {
  if (!query) return 0;
  static constexpr struct {
    LONG lFeature;
    ULONG ulBit;
  } kFeatures[] = {
      {QZV_FEATURE_YV12_TO_YUY2, HFF_YV12_TO_YUY2},
      {QZV_FEATURE_NON_RGB, HFF_NON_RGB_FORMATS},
      {QZV_FEATURE_CAPTURE_SHARING, HFF_CAPTURE_SHARING},
      {QZV_FEATURE_FILE_LOCK, HFF_FILE_LOCK},
  };
  ULONG flags = 0;
  for (const auto& f : kFeatures) {
    if (AskFeature(query, f.lFeature)) flags |= f.ulBit;
  }
  return flags;
}

void RefreshHostFeatureFlags() noexcept {
  // The mask is built in a local and stored once, so concurrent readers see the old or the new
  // set, never a partial one.
  HostFeatureFlags.store(QueryHostFeatureFlags(Reader_GetHostQuery()), std::memory_order_relaxed);
}
