// SPDX-License-Identifier: MIT
// The types the contract headers are written in, for hosts and modules built for Windows: the
// system's own (integer types, HRESULT and result codes, GUIDs, IUnknown and IClassFactory, the
// task allocator, RECT, SIZE, BITMAPINFOHEADER, WAVEFORMATEX), as a Windows host has them.
#pragma once

#include <cstdint>

#include <windows.h>
// The system declares the COM server entry points without noexcept; a module
// that defines them noexcept must not see those declarations, and a host looks them up by name
// (PFN_DllGetClassObject, qzv/exports.h), so they are set aside while <objbase.h> is read.
#define DllGetClassObject QzSystemDeclDllGetClassObject
#define DllCanUnloadNow QzSystemDeclDllCanUnloadNow
#include <objbase.h>
#undef DllGetClassObject
#undef DllCanUnloadNow
#include <mmsystem.h>

#define QZ_PLATFORM_WINDOWS 1

// A constant of the contract: one object for the whole program where the language has inline
// variables (C++17 and later), one per translation unit in C++14.
#if (defined(__cpp_inline_variables) && __cpp_inline_variables >= 201606L) || \
    (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#define QZV_INLINE_CONSTEXPR inline constexpr
#else
#define QZV_INLINE_CONSTEXPR constexpr
#endif

// An HRESULT from its 32-bit pattern.
#define QZ_HR(v) static_cast<HRESULT>(static_cast<std::uint32_t>(v))
