// One picture decoded in bands on several threads. A baseline JPEG whose restart intervals start
// at the beginning of MCU rows (the interval divides the MCUs of a row, or is a whole number of
// rows) falls apart into bands of whole MCU rows that decode alone: each band becomes a small
// JPEG of its own (the picture's tables and frame header with the band's height, the scan header,
// the band's entropy-coded segments with their restart markers numbered from RST0, EOI), and its
// planes are the whole picture's rows byte for byte, since no plane decode filters across rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/qzwin.h"

namespace qzjpeg {

// Where the bands of a picture lie in its data: whole groups of MCU rows, about as many
// entropy-coded bytes in each. Parse reads untrusted data: whatever it does not
// understand, or finds out of order, makes the picture one that is not banded.
class CJpegBandLayout {
 public:
  // Largest number of bands a picture is cut into.
  static constexpr int kMaxBands = 16;

  // The layout of data in at most maxBands bands; false when the picture is not banded (no
  // restart intervals, intervals not aligned to MCU rows, not one interleaved baseline scan,
  // markers missing or out of sequence, fewer than two MCU rows).
  bool Parse(const unsigned char* data, std::size_t size, int maxBands);

  int Bands() const noexcept { return static_cast<int>(m_bands.size()); }
  int Width() const noexcept { return m_width; }
  // The first pixel row of band and its number of rows.
  int FirstRow(int band) const noexcept { return m_bands[static_cast<std::size_t>(band)].firstRow; }
  int Rows(int band) const noexcept { return m_bands[static_cast<std::size_t>(band)].rows; }
  // The JPEG of band alone, in out (its bytes replaced).
  void Build(int band, std::vector<unsigned char>& out) const;

 private:
  struct Band {
    int firstRow = 0, rows = 0;
    std::size_t firstSegment = 0, endSegment = 0;  // entropy-coded segments [first, end)
  };
  struct Segment {
    std::size_t begin = 0, end = 0;  // bytes of the data, marker excluded
  };
  // The MCU grid of the scan and its restart interval.
  struct Grid {
    std::size_t mcuWidth = 8, mcuHeight = 8, perRow = 0, rows = 0, restart = 0;
  };
  bool ReadScan(std::size_t pos, std::size_t size);
  bool PlanBands(const Grid& grid, int maxBands);

  const unsigned char* m_data = nullptr;
  std::size_t m_headerEnd = 0;  // end of the scan header: tables and headers are [0, m_headerEnd)
  std::size_t m_heightAt = 0;   // offset of the frame header's height
  int m_width = 0, m_height = 0;
  std::vector<Segment> m_segments;
  std::vector<Band> m_bands;
};

// Decodes planes in bands, each band on a thread of its own (the caller's thread takes the
// first), each thread with its own TurboJPEG handle.
class CJpegBandDecoder {
 public:
  CJpegBandDecoder() = default;
  ~CJpegBandDecoder();
  CJpegBandDecoder(const CJpegBandDecoder&) = delete;
  CJpegBandDecoder& operator=(const CJpegBandDecoder&) = delete;

  enum class Result { Decoded, NotBanded, Failed };
  // Run on a band's thread once its rows [firstRow, firstRow + rows) are decoded (firstRow is a
  // whole number of MCU rows).
  using AfterBand = void (*)(void* context, int firstRow, int rows) noexcept;
  // The picture's planes (the layout TurboJPEG's tjDecompressToYUVPlanes writes: luma padded to
  // whole chroma samples) in at most threads bands. NotBanded: nothing was written; Failed: a band
  // did not decode (the planes hold parts of the picture). flags are TurboJPEG's.
  Result DecodePlanes(const unsigned char* data, std::size_t size, int subsamp, unsigned char* const planes[3],
                      const int strides[3], int threads, int flags, AfterBand after = nullptr,
                      void* context = nullptr) noexcept;
  // Bands the last DecodePlanes decoded (0 when it did not band).
  int LastBands() const noexcept { return m_lastBands; }
  void ForgetLast() noexcept { m_lastBands = 0; }

 private:
  struct Job {
    CJpegBandDecoder* owner = nullptr;
    int band = 0;
    void* tj = nullptr;  // tjhandle, made on first use, replaced after bad data
    std::vector<unsigned char> jpeg;  // the band's JPEG, built on its own thread
    unsigned char* planes[3] = {};
    int strides[3] = {};
    int flags = 0;
    AfterBand after = nullptr;
    void* context = nullptr;
    bool ok = false;
  };
  static DWORD WINAPI ThreadMain(LPVOID parameter);
  static void Run(Job& job) noexcept;

  CJpegBandLayout m_layout;
  std::vector<Job> m_jobs;
  int m_lastBands = 0;
};

}  // namespace qzjpeg
