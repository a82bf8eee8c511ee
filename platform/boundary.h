// The one place where C++ exceptions stop: every exported function and interface method runs its
// body through QzComBoundary, so that no exception crosses an interface.
#pragma once

#include <new>

#include "platform/qzwin.h"

template <class F>
inline HRESULT QzComBoundary(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// For operations whose result is not an HRESULT: the fallback is returned on any exception.
template <class R, class F>
inline R QzBoundaryOr(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}
