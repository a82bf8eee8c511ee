// The host's default video format and its numbered texts, with the values the reader falls back
// on when the host has none. The host's IHostVideoDefaults and IHostQuery are held by the
// application object (dll/); it registers accessors for them here, so that this layer reads the
// interfaces in force without holding references of its own.
#pragma once

#include "QzOSAL/QzString.h"
#include "platform/qzwin.h"
#include "qzv/records.h"

struct IHostVideoDefaults;
struct IHostQuery;

// Accessors return the interfaces without a reference (null when the host gave none).
using QzHostVideoDefaultsAccessor = IHostVideoDefaults* (*)();
using QzHostQueryAccessor = IHostQuery* (*)();
// Registers the accessors (null: no interface). Called once by the application object.
void HostServices_SetAccessors(QzHostVideoDefaultsAccessor videoDefaults, QzHostQueryAccessor query) noexcept;

// The module's own instance handle and the host object kept from QZSetHost (both without a
// reference; null when none), for codec loading. Registered once by the application object.
using QzModuleInstanceAccessor = HINSTANCE (*)();
using QzHostObjectAccessor = IUnknown* (*)();
void HostServices_SetModuleAccessors(QzModuleInstanceAccessor instance, QzHostObjectAccessor host) noexcept;
// What the registered accessors return now (null without an accessor).
HINSTANCE HostServices_GetModuleInstance() noexcept;
IUnknown* HostServices_GetHost() noexcept;

// Fallbacks for what the host does not report (or reports out of range).
inline constexpr LONG QZ_DEFAULT_VIDEO_STANDARD = 1;   // 576 lines, 25 frames per second
inline constexpr LONG QZ_VIDEO_STANDARD_480 = 2;       // 480 lines, 29.97 frames per second
inline constexpr LONG QZ_DEFAULT_WIDTH = 720;
inline constexpr LONG QZ_DEFAULT_HEIGHT_576 = 576;
inline constexpr LONG QZ_DEFAULT_HEIGHT_480 = 480;
inline constexpr double QZ_DEFAULT_FRAME_RATE_576 = 25.0;
inline constexpr double QZ_DEFAULT_FRAME_RATE_480 = 29.97;
inline constexpr ULONG QZ_DEFAULT_AUDIO_SAMPLE_RATE = 48000;
inline constexpr LONG QZ_DEFAULT_AUDIO_VALUE44 = 2;

// Fills the record from the host and completes every missing or out-of-range group with its
// fallback; the flags come back as QZV_HVD_ALL. True only when the host's call returned S_OK.
bool GetHostVideoDefaults(HostVideoDefaults* record) noexcept;
// The frame rate and the audio sample rate of the host's defaults (with their fallbacks).
double GetDefaultFrameRate() noexcept;
ULONG GetDefaultAudioSampleRate() noexcept;

// The host's text by number (IHostQuery key 63); empty when the host has none.
// Throws std::bad_alloc when memory runs out.
QzOSAL::QzString GetHostText(ULONG id);
