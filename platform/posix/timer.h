// The multimedia millisecond tick: milliseconds since an arbitrary start, wrapping after
// about 49.7 days like the Windows counter (callers compare ticks as unsigned differences).
#pragma once

#include "platform/posix/wintypes.h"

DWORD timeGetTime() noexcept;
