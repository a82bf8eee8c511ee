// The SIMD kernels of the system, each written once and used by the plug-in and the codec
// module: packing pixel pairs into Y0 U Y1 V words. Pure functions over caller-checked buffers.
#pragma once

#include <cstdint>

// Writes `pairs` words Y0 U Y1 V from 2 * pairs luma and `pairs` samples of each chroma row.
// The vector form where the build has SSE2, else the plain loop.
void PackYuy2Pairs(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                   std::uint32_t pairs) noexcept;
// The same, the plain loop only (the reference the vector form is held to).
void PackYuy2PairsPlain(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                        std::uint32_t pairs) noexcept;
// True when PackYuy2Pairs has a vector form in this build (x86-64 with SSE2).
bool HasVectorPackYuy2Pairs() noexcept;
