// Codec objects from the sibling module in this module's own folder, created without the
// system's class registry: the sibling is found next to this module's file, loaded, asked for a
// class factory through its exported DllGetClassObject, and handed the host object this module
// keeps from QZSetHost (its optional QZSetHost export). Nothing is cached: every call loads the
// sibling again (the system's load count keeps it in memory) and asks for a new factory.
//
// Sibling names are the Windows file names ("QZJPEG_x64.dll") on every platform; on POSIX the
// platform's LoadLibraryExW loads the module with its own suffix (".so") when the ".dll" file
// is not there.
#pragma once

#include "QzOSAL/QzPath.h"
#include "QzOSAL/QzString.h"
#include "platform/qzwin.h"

// The one sibling this system loads.
inline constexpr const WCHAR* QZ_JPEG_CODEC_MODULE = TEXT("QZJPEG_x64.dll");

// The full path of this module's own file (from the instance handle the application object
// keeps); empty, with a log line, when it is not available or 2048 characters or longer.
// Throws std::bad_alloc when memory runs out.
QzOSAL::QzPath GetModulePath();
// The sibling's full path in this module's folder (canonicalised when the folder is reached
// through "." or ".."); the bare name when this module's path is not available.
// Throws std::bad_alloc when memory runs out.
QzOSAL::QzString ResolveSiblingPath(const WCHAR* name);

// Creates an object of class clsid with interface iid from the sibling module. *out receives the
// object with one reference for the caller; null unless the result is a success.
// E_POINTER for a null out or name; E_FAIL when the sibling cannot be loaded or has no
// DllGetClassObject; otherwise the failing result of DllGetClassObject (anything but S_OK) or of
// IClassFactory::CreateInstance, or the result of CreateInstance.
HRESULT QZCoCreateInstance(const WCHAR* name, REFCLSID clsid, REFIID iid, void** out) noexcept;
// QZCoCreateInstance from QZJPEG_x64.dll. context is not used.
HRESULT CreateJpegCodec(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept;

// How GetModulePath asks for this module's file name: GetModuleFileNameW unless replaced.
// Tests replace it to reach the failure paths and unusual folders; null restores the default.
using QzModuleFileNameFunc = DWORD (*)(HMODULE module, LPWSTR fileName, DWORD size);
void CodecLoader_SetModuleFileNameFunc(QzModuleFileNameFunc func) noexcept;
