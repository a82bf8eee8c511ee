// SPDX-License-Identifier: MIT
// The module's entry points, as a host finds them with GetProcAddress.
#pragma once

#include "qzv/abi.h"

// The plug-in module's file name without suffix (".so" / ".dll").
#define QZV_READER_MODULE_NAME "QZVReader_x64"
// The sibling codec module.
#define QZV_JPEG_MODULE_NAME "QZJPEG_x64"

using PFN_DllGetClassObject = HRESULT(STDMETHODCALLTYPE*)(REFCLSID clsid, REFIID iid, void** out);
using PFN_DllCanUnloadNow = HRESULT(STDMETHODCALLTYPE*)();
using PFN_DllRegisterServer = HRESULT(STDMETHODCALLTYPE*)();
using PFN_DllUnregisterServer = HRESULT(STDMETHODCALLTYPE*)();
// The host hands its host object over before it creates readers; null unbinds. Always S_OK.
using PFN_QZSetHost = HRESULT(STDMETHODCALLTYPE*)(IUnknown* host, void* reserved);
