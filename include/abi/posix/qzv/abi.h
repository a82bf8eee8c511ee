// SPDX-License-Identifier: MIT
// The types the contract headers are written in, for hosts and modules built for POSIX: the
// integer types with their Windows widths, HRESULT and the standard result codes, GUIDs, the COM
// root interfaces and task allocator, and the GDI and wave records the contract's records carry.
// Layouts and values are the Windows ABI's. The platform layer builds on these definitions;
// nothing here depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define QZ_PLATFORM_WINDOWS 0

// A constant of the contract: one object for the whole program where the language has inline
// variables (C++17 and later), one per translation unit in C++14.
#if (defined(__cpp_inline_variables) && __cpp_inline_variables >= 201606L) || \
    (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#define QZV_INLINE_CONSTEXPR inline constexpr
#else
#define QZV_INLINE_CONSTEXPR constexpr
#endif

// ---- Integer types ---------------------------------------------------------------------------
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;

// One UTF-16 code unit, as on Windows.
using WCHAR = char16_t;

#define STDMETHODCALLTYPE

// ---- Result codes ---------------------------------------------------------------------------
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// An HRESULT from its 32-bit pattern.
#define QZ_HR(v) static_cast<HRESULT>(static_cast<std::uint32_t>(v))

#define S_OK QZ_HR(0x00000000u)
#define S_FALSE QZ_HR(0x00000001u)
#define E_NOTIMPL QZ_HR(0x80004001u)
#define E_NOINTERFACE QZ_HR(0x80004002u)
#define E_POINTER QZ_HR(0x80004003u)
#define E_ABORT QZ_HR(0x80004004u)
#define E_FAIL QZ_HR(0x80004005u)
#define E_UNEXPECTED QZ_HR(0x8000FFFFu)
#define E_ACCESSDENIED QZ_HR(0x80070005u)
#define E_HANDLE QZ_HR(0x80070006u)
#define E_OUTOFMEMORY QZ_HR(0x8007000Eu)
#define E_INVALIDARG QZ_HR(0x80070057u)
#define OLE_E_ADVF QZ_HR(0x80040001u)
#define OLE_E_ADVISENOTSUPPORTED QZ_HR(0x80040003u)
#define CLASS_E_NOAGGREGATION QZ_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE QZ_HR(0x80040111u)
#define SELFREG_E_CLASS QZ_HR(0x80040201u)

// ---- GUIDs ---------------------------------------------------------------------------------
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "sizeof(GUID) == 16");
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

QZV_INLINE_CONSTEXPR GUID GUID_NULL = {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- COM root interfaces -------------------------------------------------------------------
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

QZV_INLINE_CONSTEXPR IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
QZV_INLINE_CONSTEXPR IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Memory handed across the module boundary comes from the C library heap, so a host built
// separately frees what the plug-in hands out (and the other way round).
inline void* CoTaskMemAlloc(SIZE_T cb) noexcept { return std::malloc(cb); }
inline void CoTaskMemFree(void* pv) noexcept { std::free(pv); }

// ---- GDI records: rectangles, sizes and bitmap blocks --------------------------------------
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
static_assert(sizeof(RECT) == 16, "sizeof(RECT) == 16");
struct SIZE {
  LONG cx;
  LONG cy;
};
static_assert(sizeof(SIZE) == 8, "sizeof(SIZE) == 8");

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "sizeof(BITMAPINFOHEADER) == 40");

// A colour table entry (RGB8 frames carry 256 of them after the header).
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

// biCompression values besides the four-character codes.
#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L
#define BI_JPEG 4L
#define BI_PNG 5L

// ---- Audio format record -------------------------------------------------------------------
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "sizeof(WAVEFORMATEX) == 18");
#define WAVE_FORMAT_PCM 1
