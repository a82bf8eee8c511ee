// The codec module's shared state: the module lock count (live decoders, class factory references
// and server locks) and the host object handed over through QZSetHost.
#pragma once

#include "platform/qzwin.h"

namespace qzjpeg {

void LockModule() noexcept;
void UnlockModule() noexcept;
LONG ModuleLockCount() noexcept;

// Creates a decoder (one reference) and asks it for iid; the decoder's own reference is released.
HRESULT CreateDecoder(REFIID iid, void** out) noexcept;

}  // namespace qzjpeg
