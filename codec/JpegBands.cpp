#include "codec/JpegBands.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qzjpeg {
namespace {

std::size_t Be16(const unsigned char* p) noexcept { return (static_cast<std::size_t>(p[0]) << 8) | p[1]; }

constexpr unsigned char kSof0 = 0xC0, kSof1 = 0xC1, kDht = 0xC4, kJpg = 0xC8;
constexpr unsigned char kRst0 = 0xD0, kRst7 = 0xD7, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDnl = 0xDC,
                        kDri = 0xDD;

// The tables a DQT segment defines, as bits 0-3 of *defined; false when the segment is malformed.
bool ReadDqt(const unsigned char* p, std::size_t n, unsigned& defined) noexcept {
  while (n > 0) {
    const unsigned precision = p[0] >> 4, id = p[0] & 15;
    const std::size_t bytes = 1 + (precision ? 128 : 64);
    if (precision > 1 || id > 3 || n < bytes) return false;
    defined |= 1u << id;
    p += bytes;
    n -= bytes;
  }
  return true;
}

// The tables a DHT segment defines: bits 0-3 DC, 4-7 AC; false when the segment is malformed.
bool ReadDht(const unsigned char* p, std::size_t n, unsigned& defined) noexcept {
  while (n > 0) {
    if (n < 17) return false;
    const unsigned tableClass = p[0] >> 4, id = p[0] & 15;
    if (tableClass > 1 || id > 3) return false;
    std::size_t values = 0;
    for (int i = 1; i <= 16; ++i) values += p[i];
    if (values > 256 || n < 17 + values) return false;
    defined |= 1u << (id + 4 * tableClass);
    p += 17 + values;
    n -= 17 + values;
  }
  return true;
}

}  // namespace

bool CJpegBandLayout::Parse(const unsigned char* data, std::size_t size, int maxBands) {
  m_data = data;
  m_segments.clear();
  m_bands.clear();
  maxBands = std::min(maxBands, kMaxBands);
  if (maxBands < 2 || !data || size < 4 || data[0] != 0xFF || data[1] != kSoi) return false;
  std::size_t pos = 2, components = 0, hmax = 1, vmax = 1, restart = 0;
  bool haveFrame = false;
  // Tables the picture defines and the ones it uses. A decoder keeps the tables of the pictures
  // it decoded before and uses them where a picture leaves one out, so only a picture that
  // defines every table it uses decodes alike on every thread's decoder.
  unsigned quantDefined = 0, quantUsed = 0, huffDefined = 0, huffUsed = 0;
  for (;;) {
    if (pos >= size || data[pos] != 0xFF) return false;
    while (pos < size && data[pos] == 0xFF) ++pos;  // fill bytes
    if (pos + 3 > size) return false;
    const unsigned char code = data[pos++];
    // Only segments with a length may come before the scan.
    if (code == 0x00 || code == 0x01 || (code >= kRst0 && code <= kEoi)) return false;
    const std::size_t length = Be16(data + pos);
    if (length < 2 || length > size - pos) return false;
    const unsigned char* body = data + pos + 2;
    const std::size_t n = length - 2, next = pos + length;
    if (code == kSof0 || code == kSof1) {
      if (haveFrame || n < 6 || body[0] != 8) return false;
      m_height = static_cast<int>(Be16(body + 1));
      m_width = static_cast<int>(Be16(body + 3));
      components = body[5];
      if ((components != 1 && components != 3) || n != 6 + 3 * components || m_height == 0 || m_width == 0) {
        return false;
      }
      for (std::size_t c = 0; c < components; ++c) {
        const std::size_t h = body[7 + 3 * c] >> 4, v = body[7 + 3 * c] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        if (body[8 + 3 * c] > 3) return false;
        quantUsed |= 1u << body[8 + 3 * c];
        hmax = std::max(hmax, h);
        vmax = std::max(vmax, v);
      }
      m_heightAt = pos + 3;
      haveFrame = true;
    } else if (code >= 0xC0 && code <= 0xCF && code != kDht && code != kJpg) {
      return false;  // progressive, lossless, hierarchical or arithmetic coding (DAC among them)
    } else if (code == kDqt) {
      if (!ReadDqt(body, n, quantDefined)) return false;
    } else if (code == kDht) {
      if (!ReadDht(body, n, huffDefined)) return false;
    } else if (code == kDri) {
      if (n != 2) return false;
      restart = Be16(body);
    } else if (code == kDnl) {
      return false;
    } else if (code == kSos) {
      // One scan with every component: the baseline interleaved scan (or the one of a grey picture).
      if (!haveFrame || restart == 0 || n < 1 || body[0] != components || n != 1 + 2 * components + 3) return false;
      for (std::size_t c = 0; c < components; ++c) {
        const unsigned dc = body[2 + 2 * c] >> 4, ac = body[2 + 2 * c] & 15;
        if (dc > 3 || ac > 3) return false;
        huffUsed |= (1u << dc) | (1u << (ac + 4));
      }
      if ((quantUsed & ~quantDefined) != 0 || (huffUsed & ~huffDefined) != 0) return false;
      Grid g;
      if (components == 3) {
        g.mcuWidth = 8 * hmax;
        g.mcuHeight = 8 * vmax;
      }
      g.perRow = (static_cast<std::size_t>(m_width) + g.mcuWidth - 1) / g.mcuWidth;
      g.rows = (static_cast<std::size_t>(m_height) + g.mcuHeight - 1) / g.mcuHeight;
      g.restart = restart;
      m_headerEnd = next;
      if (!ReadScan(next, size)) return false;
      return PlanBands(g, maxBands);
    }
    pos = next;
  }
}

// The entropy-coded segments from pos to EOI, with their RSTn markers in sequence.
bool CJpegBandLayout::ReadScan(std::size_t pos, std::size_t size) {
  std::size_t begin = pos;
  unsigned expect = 0;
  while (pos < size) {
    const void* ff = std::memchr(m_data + pos, 0xFF, size - pos);
    if (!ff) return false;
    pos = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - m_data);
    std::size_t m = pos + 1;
    while (m < size && m_data[m] == 0xFF) ++m;
    if (m >= size) return false;
    const unsigned char code = m_data[m];
    if (code == 0x00) {  // a stuffed FF
      pos = m + 1;
      continue;
    }
    if (code >= kRst0 && code <= kRst7) {
      if (static_cast<unsigned>(code - kRst0) != expect) return false;
      expect = (expect + 1) & 7;
      m_segments.push_back({begin, pos});
      begin = pos = m + 1;
      continue;
    }
    if (code != kEoi) return false;  // another scan, DNL, anything else
    m_segments.push_back({begin, pos});
    return true;
  }
  return false;
}

// Bands of whole MCU rows whose first MCU starts a restart interval, as even as the rows allow.
bool CJpegBandLayout::PlanBands(const Grid& g, int maxBands) {
  std::size_t rowStep = 0;  // MCU rows between the starts of intervals that start a row
  if (g.restart % g.perRow == 0) {
    rowStep = g.restart / g.perRow;
  } else if (g.perRow % g.restart == 0) {
    rowStep = 1;
  } else {
    return false;
  }
  const std::size_t intervals = (g.perRow * g.rows + g.restart - 1) / g.restart;
  if (m_segments.size() != intervals) return false;  // a picture cut short or with markers missing
  const std::size_t units = (g.rows + rowStep - 1) / rowStep;
  if (units < 2) return false;
  const std::size_t bands = std::min(units, static_cast<std::size_t>(maxBands));
  // A band's work is about one part per row (every block is transformed) and one part per
  // entropy-coded byte (detail is rarely spread evenly over a picture): each band gets about as
  // much of both, in whole row groups, one at least.
  const std::size_t unitSegments = rowStep * g.perRow / g.restart;
  const std::size_t bytes = m_segments.back().end - m_segments.front().begin;
  const auto costBefore = [&](std::size_t unit) {
    const std::size_t s = unit * unitSegments;
    const std::size_t coded = (s < m_segments.size() ? m_segments[s].begin : m_segments.back().end) - m_segments.front().begin;
    return coded + bytes / units * unit;
  };
  const std::size_t total = costBefore(units);
  m_bands.resize(bands);
  std::size_t first = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    std::size_t end = units;
    if (b + 1 < bands) {
      const std::size_t target = total / bands * (b + 1) + total % bands * (b + 1) / bands;
      end = first + 1;
      while (end < units - (bands - b - 1) && costBefore(end) < target) ++end;
    }
    const std::size_t r0 = first * rowStep, r1 = std::min(end * rowStep, g.rows);
    Band& band = m_bands[b];
    band.firstRow = static_cast<int>(r0 * g.mcuHeight);
    band.rows = static_cast<int>(std::min(r1 * g.mcuHeight, static_cast<std::size_t>(m_height))) - band.firstRow;
    band.firstSegment = first * unitSegments;
    band.endSegment = b + 1 == bands ? m_segments.size() : end * unitSegments;
    first = end;
  }
  return true;
}

void CJpegBandLayout::Build(int index, std::vector<unsigned char>& out) const {
  const Band& band = m_bands[static_cast<std::size_t>(index)];
  std::size_t bytes = m_headerEnd + 2;
  for (std::size_t s = band.firstSegment; s < band.endSegment; ++s) bytes += m_segments[s].end - m_segments[s].begin + 2;
  out.resize(bytes);
  unsigned char* p = out.data();
  std::memcpy(p, m_data, m_headerEnd);
  p[m_heightAt] = static_cast<unsigned char>(band.rows >> 8);
  p[m_heightAt + 1] = static_cast<unsigned char>(band.rows & 0xFF);
  p += m_headerEnd;
  for (std::size_t s = band.firstSegment; s < band.endSegment; ++s) {
    const Segment& seg = m_segments[s];
    std::memcpy(p, m_data + seg.begin, seg.end - seg.begin);
    p += seg.end - seg.begin;
    *p++ = 0xFF;
    *p++ = s + 1 == band.endSegment ? kEoi : static_cast<unsigned char>(kRst0 + ((s - band.firstSegment) & 7));
  }
}

CJpegBandDecoder::~CJpegBandDecoder() {
  for (Job& job : m_jobs) {
    if (job.tj) tjDestroy(static_cast<tjhandle>(job.tj));
  }
}

DWORD WINAPI CJpegBandDecoder::ThreadMain(LPVOID parameter) {
  Run(*static_cast<Job*>(parameter));
  return 0;
}

void CJpegBandDecoder::Run(Job& job) noexcept {
  job.ok = false;
  if (!job.tj) job.tj = tjInitDecompress();
  if (!job.tj) return;
  const auto tj = static_cast<tjhandle>(job.tj);
  try {
    job.owner->m_layout.Build(job.band, job.jpeg);
  } catch (const std::bad_alloc&) {
    return;
  }
  const int width = job.owner->m_layout.Width(), rows = job.owner->m_layout.Rows(job.band);
  job.ok = tjDecompressToYUVPlanes(tj, job.jpeg.data(), static_cast<unsigned long>(job.jpeg.size()), job.planes, width,
                                   job.strides, rows, job.flags) == 0;
  if (job.ok && job.after) job.after(job.context, job.owner->m_layout.FirstRow(job.band), rows);
  if (!job.ok) {
    // A handle that stopped half-way keeps state: the next band starts with a new one.
    tjDestroy(tj);
    job.tj = nullptr;
  }
}

CJpegBandDecoder::Result CJpegBandDecoder::DecodePlanes(const unsigned char* data, std::size_t size, int subsamp,
                                                        unsigned char* const planes[3], const int strides[3],
                                                        int threads, int flags, AfterBand after,
                                                        void* context) noexcept {
  m_lastBands = 0;
  if (subsamp < 0 || subsamp >= TJ_NUMSAMP) return Result::NotBanded;
  try {
    if (threads < 2 || !m_layout.Parse(data, size, threads)) return Result::NotBanded;
    const int bands = m_layout.Bands();
    if (m_jobs.size() < static_cast<std::size_t>(bands)) m_jobs.resize(static_cast<std::size_t>(bands));
    const std::size_t chromaRows = subsamp == TJSAMP_GRAY ? 1 : static_cast<std::size_t>(tjMCUHeight[subsamp] / 8);
    for (int b = 0; b < bands; ++b) {
      Job& job = m_jobs[static_cast<std::size_t>(b)];
      job.owner = this;
      job.band = b;
      job.flags = flags;
      job.after = after;
      job.context = context;
      const auto first = static_cast<std::size_t>(m_layout.FirstRow(b));
      for (int p = 0; p < 3; ++p) {
        job.strides[p] = strides[p];
        const std::size_t row = p == 0 ? first : first / chromaRows;
        job.planes[p] = planes[p] ? planes[p] + row * static_cast<std::size_t>(strides[p]) : nullptr;
      }
    }
  } catch (const std::bad_alloc&) {
    return Result::NotBanded;
  }
  const int bands = m_layout.Bands();
  HANDLE started[CJpegBandLayout::kMaxBands] = {};
  for (int b = 1; b < bands; ++b) {
    started[b] = CreateThread(nullptr, 0, &ThreadMain, &m_jobs[static_cast<std::size_t>(b)], 0, nullptr);
    if (!started[b]) Run(m_jobs[static_cast<std::size_t>(b)]);  // no thread: this one decodes it
  }
  Run(m_jobs[0]);
  bool ok = true;
  for (int b = 0; b < bands; ++b) {
    if (started[b]) {
      WaitForSingleObject(started[b], INFINITE);
      CloseHandle(started[b]);
    }
    ok = ok && m_jobs[static_cast<std::size_t>(b)].ok;
  }
  if (!ok) return Result::Failed;
  m_lastBands = bands;
  return Result::Decoded;
}

}  // namespace qzjpeg
