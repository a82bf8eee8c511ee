// The Win32 and COM subset the system is written against. On Windows these are the system's own
// declarations; elsewhere the platform layer provides them. This is the only header the rest of
// the system includes for platform services, and platform/ is the only place that tests _WIN32.
#pragma once

#ifdef _WIN32
// Wide (UTF-16, WCHAR = wchar_t) calls and TEXT() literals everywhere.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The system headers declare the COM server entry points without noexcept; the module's own
// declarations (dll/Exports.h) are the ones that count, so the system's are renamed away.
#define DllGetClassObject QzSystemDeclDllGetClassObject
#define DllCanUnloadNow QzSystemDeclDllCanUnloadNow
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <mmsystem.h>
#undef DllGetClassObject
#undef DllCanUnloadNow
#include "platform/win/extras.h"
#define QZ_PLATFORM_WINDOWS 1
#else
#include "platform/posix/wintypes.h"
#include "platform/posix/lasterror.h"
#include "platform/posix/com.h"
#include "platform/posix/sync.h"
#include "platform/posix/text.h"
#include "platform/posix/module.h"
#include "platform/posix/registry.h"
#include "platform/posix/files.h"
#include "platform/posix/rect.h"
#include "platform/posix/shell.h"
#include "platform/posix/errortext.h"
#include "platform/posix/timer.h"
#include "platform/posix/threads.h"
#include "platform/posix/environment.h"
#include "platform/posix/resources.h"
#define QZ_PLATFORM_WINDOWS 0
#endif
