// The module's five entry points.
#pragma once

#include "platform/qzwin.h"

extern "C" {
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept;
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() noexcept;
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() noexcept;
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() noexcept;
// Answers S_OK even when binding the logger fails. A null host just releases the host and
// interfaces held so far.
QZ_DLLEXPORT HRESULT STDMETHODCALLTYPE QZSetHost(IUnknown* host, void* reserved) noexcept;
}
