// The decoder object of the codec module: IJpegDecoder over TurboJPEG. Decode reads untrusted
// JPEG data, so every size is checked before anything is allocated, and a failing call leaves
// the caller's frame slot empty.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "codec/JpegBands.h"
#include "qzv/codec.h"

namespace qzjpeg {

// Largest picture the decoder accepts: each side at most 16384 pixels and at most 2^26 pixels
// (8192 x 8192) in total, buffer width included.
inline constexpr LONG kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 1ull << 26;

// What Decode answers for data that is not a decodable JPEG picture (also truncated or damaged).
inline constexpr HRESULT kBadData = static_cast<HRESULT>(0x8007000Du);  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA)

class CJpegDecoder final : public IJpegDecoder, public IJpegBandDecoder {
 public:
  CJpegDecoder() noexcept;
  ~CJpegDecoder();
  CJpegDecoder(const CJpegDecoder&) = delete;
  CJpegDecoder& operator=(const CJpegDecoder&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  // IJpegDecoder
  HRESULT STDMETHODCALLTYPE Reserved3() noexcept override;
  HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame** frame, const void* data, ULONG size, LONG* colorFormat,
                                   LONG bufferWidth, LONG height, LONG mode, LONG reserved) noexcept override;
  HRESULT STDMETHODCALLTYPE SetAllocator(IQZVideoAllocator* allocator, LONG reserved) noexcept override;
  // IJpegBandDecoder
  HRESULT STDMETHODCALLTYPE SetBandThreads(LONG threads) noexcept override;
  LONG STDMETHODCALLTYPE GetLastBands() noexcept override;

 private:
  HRESULT DecodeLocked(IQZVideoFrame** frame, const unsigned char* data, ULONG size, LONG* colorFormat,
                       LONG bufferWidth, LONG height);
  void ResetHandle() noexcept;

  LONG m_lRefCount = 1;
  std::mutex m_lock;                       // one decode at a time: the TurboJPEG handle is not shared
  ComPtr<IQZVideoAllocator> m_pAllocator;
  void* m_hDecompress = nullptr;           // tjhandle, made on first use
  std::vector<unsigned char> m_scratch;    // planes at the picture's own sampling, reused
  LONG m_lBandThreads = 1;                 // threads one decode may use
  CJpegBandDecoder m_bands;
};

}  // namespace qzjpeg
