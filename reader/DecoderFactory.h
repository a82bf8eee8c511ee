// How the reader makes its JPEG decoders: CreateJpegCodec (the sibling codec module) unless a
// caller replaced it. The frame path makes the reader's own decoder through it, decoding ahead
// one decoder per worker; the reader's unit tests put a fake decoder here.
#pragma once

#include "platform/qzwin.h"

using PFN_CreateJpegCodec = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out, LONG context) noexcept;

// Puts factory in force for the whole process and returns the one it replaces.
PFN_CreateJpegCodec ReplaceDecoderFactory(PFN_CreateJpegCodec factory) noexcept;
// The factory in force; null when a caller put null there.
PFN_CreateJpegCodec DecoderFactory() noexcept;
