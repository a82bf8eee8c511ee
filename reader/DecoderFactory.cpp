/*
 * Keeps the process-wide pointer to the function that makes JPEG decoders; other code reaches it
 * through a swap and a getter.
 */
#include "reader/DecoderFactory.h"

#include <utility>

#include "host/CodecLoader.h"

namespace {

PFN_CreateJpegCodec g_pfnCreateJpegCodec = &CreateJpegCodec;

}  // namespace

PFN_CreateJpegCodec ReplaceDecoderFactory(PFN_CreateJpegCodec factory) noexcept {
  return std::exchange(g_pfnCreateJpegCodec, factory);
}

PFN_CreateJpegCodec DecoderFactory() noexcept { return g_pfnCreateJpegCodec; }
