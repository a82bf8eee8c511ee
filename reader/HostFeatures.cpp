/*
 * Puts a fixed table of feature questions to the host and publishes the answers as one word of
 * bits.
 */
#include "reader/HostFeatures.h"

#include "qzv/host.h"
#include "reader/ReaderModule.h"

std::atomic<ULONG> HostFeatureFlags{0};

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
    LONG type = QZV_QUERY_FEATURE_TYPE;
    // Query takes type, data and size by address, so each feature starts with fresh values.
    LONG data = f.lFeature;
    ULONG size = sizeof(data);
    if (query->Query(QZV_QUERY_FEATURE, &type, &data, &size, 0) == S_OK) flags |= f.ulBit;
  }
  return flags;
}

void RefreshHostFeatureFlags() noexcept {
  // The mask is built in a local and stored once, so concurrent readers see the old or the new
  // set, never a partial one.
  HostFeatureFlags.store(QueryHostFeatureFlags(Reader_GetHostQuery()), std::memory_order_relaxed);
}
