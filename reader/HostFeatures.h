// The process-wide host feature flags: the host's answers to four feature questions, asked again
// by every reader constructor.
#pragma once

#include <atomic>

#include "platform/qzwin.h"

struct IHostQuery;

inline constexpr ULONG HFF_YV12_TO_YUY2 = 0x1;     // frames may be delivered as YUY2 converted from YV12
inline constexpr ULONG HFF_NON_RGB_FORMATS = 0x2;  // colour formats other than RGB are offered
inline constexpr ULONG HFF_CAPTURE_SHARING = 0x4;  // capture files are shared with the host
inline constexpr ULONG HFF_FILE_LOCK = 0x8;        // file access goes through the file info's lock

// Written as one word by each reader constructor, read by all readers.
extern std::atomic<ULONG> HostFeatureFlags;

// Asks the host (key 28, type 5, size 4) for features 44 to 47; a feature counts only when the
// answer is exactly S_OK. Without a host query interface the result is 0.
ULONG QueryHostFeatureFlags(IHostQuery* query) noexcept;
// QueryHostFeatureFlags through the IHostQuery the module handed down (reader/ReaderModule.h), stored in
// HostFeatureFlags.
void RefreshHostFeatureFlags() noexcept;
inline ULONG GetHostFeatureFlags() noexcept { return HostFeatureFlags.load(std::memory_order_relaxed); }

// Worker threads for decoding ahead (0: off). QZV_DECODE_AHEAD=N in the environment decides when
// it is set to a plain decimal number (N threads, at most 16; 0 turns it off whatever the host
// says); otherwise (unset, empty or not such a number) a host that answers feature
// QZV_FEATURE_DECODE_AHEAD with exactly S_OK gets one thread for each processor the process may
// use beyond the host's own (0 to 8: none on a single core), and any other host none.
inline constexpr LONG kMaxDecodeAheadThreads = 16;
inline constexpr LONG kMaxHostDecodeAheadThreads = 8;
LONG QueryDecodeAheadThreads(IHostQuery* query) noexcept;
