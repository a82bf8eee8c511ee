// SPDX-License-Identifier: MIT
// Identities of the host contract: interface IDs, class IDs and data keys. Each is defined once
// here and used by name everywhere else.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "qzv/abi.h"

// Compile-time functions: consteval where the language has it (a GUID is never made at run time),
// constexpr before C++20.
#if defined(__cpp_consteval) && __cpp_consteval >= 201811L
#define QZV_CONSTEVAL consteval
#else
#define QZV_CONSTEVAL constexpr
#endif

namespace qzv_detail {
// Not constexpr: a call from a constant expression does not compile, which is how a malformed
// GUID text is refused. Reached at run time (C++14 and C++17, from a non-constant context), it
// ends the process rather than hand out a wrong identity.
[[noreturn]] inline void GuidTextIsMalformed() { std::abort(); }

QZV_CONSTEVAL unsigned HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  GuidTextIsMalformed();
}
QZV_CONSTEVAL std::uint32_t Hex(const char* s, int digits) {
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace qzv_detail

// A GUID from its registry form without braces, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX",
// evaluated at compile time (a malformed text does not compile).
QZV_CONSTEVAL GUID QzGuid(const char (&s)[37]) {
  using qzv_detail::Hex;
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') qzv_detail::GuidTextIsMalformed();
  GUID g{};
  g.Data1 = Hex(s, 8);
  g.Data2 = static_cast<std::uint16_t>(Hex(s + 9, 4));
  g.Data3 = static_cast<std::uint16_t>(Hex(s + 14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(Hex(s + 19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(Hex(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(Hex(s + 24 + 2 * i, 2));
  return g;
}

// ---- The plug-in ----------------------------------------------------------------------------
// The class under which a host creates readers; also the plug-in ID in PlugInInfo and the client
// ID the plug-in registers with the host logger.
QZV_INLINE_CONSTEXPR CLSID CLSID_QZVReader = QzGuid("4D50CF6F-1664-46D9-B3AB-DC3267F3A024");

// ---- Reader interfaces ----------------------------------------------------------------------
QZV_INLINE_CONSTEXPR IID IID_IQZVideoImportPlugIn = QzGuid("ABE74954-06A8-4516-B27F-2C942A0DCE1E");
QZV_INLINE_CONSTEXPR IID IID_IQZVideoStream = QzGuid("C128C7C3-FFD2-4E82-9837-5E8E6C4F67C2");
QZV_INLINE_CONSTEXPR IID IID_IQZStatus = QzGuid("8D69F388-7DC9-4DAA-9A35-A5CC3E309887");
QZV_INLINE_CONSTEXPR IID IID_IQZClientServerExchange2 = QzGuid("A25F9623-DCE1-4412-BB49-396960C700CC");
QZV_INLINE_CONSTEXPR IID IID_IQZBasicAudioReader = QzGuid("AC7C68F2-FF31-42C0-8A59-C44A0DC68A09");
QZV_INLINE_CONSTEXPR IID IID_IQZColorFormatSupport = QzGuid("2BD138D9-090E-47EE-9BB7-77FE63150E3B");

// ---- Frame and allocator interfaces ---------------------------------------------------------
QZV_INLINE_CONSTEXPR IID IID_IQZVideoFrame = QzGuid("D11A897B-9D82-4F92-A415-755A964907D7");
QZV_INLINE_CONSTEXPR IID IID_IQZVideoframeID = QzGuid("FCADADA4-7681-4839-B92F-A09283CBD2F1");
QZV_INLINE_CONSTEXPR IID IID_IQZVideoAllocator = QzGuid("EAF9B9D2-58AE-42E9-A63C-15A0D250BFC3");

// ---- Host-side interfaces -------------------------------------------------------------------
QZV_INLINE_CONSTEXPR IID IID_IHostVideoDefaults = QzGuid("D98D117A-FB42-4AD4-BE22-FC5E48D82DA1");
QZV_INLINE_CONSTEXPR IID IID_IHostQuery = QzGuid("A1AD26B3-77B5-48B1-B608-09880DF81251");
QZV_INLINE_CONSTEXPR IID IID_IHostLogger = QzGuid("C117617F-5889-4C52-8FAB-1BCCD4B49E4D");
// Queried on the host's progress object (the one StatusInfo points at).
QZV_INLINE_CONSTEXPR IID IID_IRepairPermission = QzGuid("3D3ABAA9-324F-4367-879E-64E6A0EA29D3");
// Queried on the host's progress object: the host sees a repair's plan before its first write.
QZV_INLINE_CONSTEXPR IID IID_IRepairPlanReview = QzGuid("B0AA42B7-0E4E-4403-B96F-4FCD9F6A8DD0");
// The plan the plug-in hands to IRepairPlanReview.
QZV_INLINE_CONSTEXPR IID IID_IRepairPlan = QzGuid("EB0D8ED9-9590-42FB-8484-660280EE36A8");

// ---- The JPEG codec module ------------------------------------------------------------------
QZV_INLINE_CONSTEXPR CLSID CLSID_QZJpegCodec = QzGuid("0BCB4C1B-2958-499A-ABC2-E268931D4D72");
QZV_INLINE_CONSTEXPR IID IID_IJpegDecoder = QzGuid("F9A822E4-BAF6-48C0-A951-6884BC8A9E24");
// Queried on a decoder: decoding one picture on several threads.
QZV_INLINE_CONSTEXPR IID IID_IJpegBandDecoder = QzGuid("8E61F14C-BF59-4BCE-977E-1BE034696E8D");

// ---- Data keys of IQZClientServerExchange2 --------------------------------------------------
// The reader's only key: the frame-rate override (id QZV_FRAME_RATE_OVERRIDE_ID, a double).
QZV_INLINE_CONSTEXPR GUID QZV_KEY_FRAME_RATE_OVERRIDE = QzGuid("CCE6E848-1412-4A19-B3AE-A2F83603E5E2");
// The frames' only key: the 28-byte frame transfer record.
QZV_INLINE_CONSTEXPR GUID QZV_KEY_FRAME_TRANSFER_DATA = QzGuid("0B9508C4-B777-48DB-B734-926D41970F7C");

// ---- Colour formats (guidColorFormat of VideoFrameFormat, SetColorFormat) -------------------
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_RGB24 = QzGuid("E436EB7D-524F-11CE-9F53-0020AF0BA770");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_RGB8 = QzGuid("E436EB7A-524F-11CE-9F53-0020AF0BA770");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_RGB32 = QzGuid("E436EB7E-524F-11CE-9F53-0020AF0BA770");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_YUY2 = QzGuid("32595559-0000-0010-8000-00AA00389B71");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_NV12 = QzGuid("3231564E-0000-0010-8000-00AA00389B71");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_YV12 = QzGuid("32315659-0000-0010-8000-00AA00389B71");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_YV16 = QzGuid("36315659-0000-0010-8000-00AA00389B71");
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_YV24 = QzGuid("34325659-0000-0010-8000-00AA00389B71");
// Compressed (JPEG) frame data; frames of this format are made with an explicit size.
QZV_INLINE_CONSTEXPR GUID QZV_COLOR_COMPRESSED = QzGuid("E109FC12-048A-4081-A56E-5858F19C97AB");
