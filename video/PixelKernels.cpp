/*
 * Interleaves one row of luma with half as many U and V samples into packed 4-byte words. The
 * vector entry point takes the widest steps that fit and hands the remaining pairs to the scalar
 * loop that also serves as the plain entry point, so both give the same bytes for any count. No
 * state is kept and no alignment is needed.
 */
#include "video/PixelKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QZ_HAVE_SSE2_KERNEL 1
#else
#define QZ_HAVE_SSE2_KERNEL 0
#endif

namespace {

// Starts at pair `from`, so a caller can resume where its vector steps stopped; from >= pairs
// writes nothing.
void PackFrom(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
              std::uint32_t from, std::uint32_t pairs) noexcept {
  for (std::uint32_t p = from; p < pairs; ++p) {
    out[4 * p] = y[2 * p];
    out[4 * p + 1] = u[p];
    out[4 * p + 2] = y[2 * p + 1];
    out[4 * p + 3] = v[p];
  }
}

}  // namespace

void PackYuy2PairsPlain(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                        std::uint32_t pairs) noexcept {
  PackFrom(y, u, v, out, 0, pairs);
}

void PackYuy2Pairs(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                   std::uint32_t pairs) noexcept {
  std::uint32_t p = 0;
#if QZ_HAVE_SSE2_KERNEL
  // 16 pairs a step: chroma interleaved U V, then luma interleaved with it; then 8 pairs a step.
  for (; p + 16 <= pairs; p += 16) {
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * p));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * p + 16));
    const __m128i cu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + p));
    const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + p));
    // Low half gives U0 V0 to U7 V7, the chroma of the 16 luma bytes in y0; the high half belongs
    // to y1.
    const __m128i uvLow = _mm_unpacklo_epi8(cu, cv);
    const __m128i uvHigh = _mm_unpackhi_epi8(cu, cv);
    __m128i* o = reinterpret_cast<__m128i*>(out + 4 * p);
    _mm_storeu_si128(o, _mm_unpacklo_epi8(y0, uvLow));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(y0, uvLow));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(y1, uvHigh));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(y1, uvHigh));
  }
  // Here chroma loads take just 8 bytes, so they stay inside a row with 8 samples left.
  for (; p + 8 <= pairs; p += 8) {
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * p));
    const __m128i cu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + p));
    const __m128i cv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + p));
    const __m128i uv = _mm_unpacklo_epi8(cu, cv);
    __m128i* o = reinterpret_cast<__m128i*>(out + 4 * p);
    _mm_storeu_si128(o, _mm_unpacklo_epi8(y0, uv));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(y0, uv));
  }
#endif
  // With 29 pairs, the steps above cover 16 and 8, leaving pairs 24 to 28; without SSE2, p is
  // still 0 and this does everything.
  PackFrom(y, u, v, out, p, pairs);
}

bool HasVectorPackYuy2Pairs() noexcept { return QZ_HAVE_SSE2_KERNEL != 0; }
