// The Win32 and COM subset the system is written against. On Windows these are the system's own
// declarations; elsewhere the platform layer provides them. This is the only header the rest of
// the system includes for platform services, and platform/ is the only place that tests _WIN32.
#pragma once

// The contract's types (qzv/abi.h, the build's variant for this platform) come first; the
// platform layer adds the rest of the subset over them.
#include "qzv/abi.h"

#ifdef _WIN32
// The build defines UNICODE and _UNICODE (wide calls and TEXT() literals everywhere), NOMINMAX and
// WIN32_LEAN_AND_MEAN, so that <windows.h> means the same whichever header reads it first.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <mmsystem.h>
#include "platform/win/extras.h"
#else
#include "platform/posix/wintypes.h"
#include "platform/posix/lasterror.h"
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
#endif
