// COM basics for POSIX: the root interface IDs, GUID_NULL and the task allocator. Memory handed
// across the module boundary comes from the C library heap, so a host built separately can free
// what the plug-in hands out.
#pragma once
#include <cstdlib>

#include "platform/posix/wintypes.h"

inline constexpr GUID GUID_NULL = {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline void* CoTaskMemAlloc(SIZE_T cb) noexcept { return std::malloc(cb); }
inline void CoTaskMemFree(void* pv) noexcept { std::free(pv); }
