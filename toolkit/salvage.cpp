#include "salvage.h"

#include "format/Container.h"
#include "unfinished_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qzvsalvage {

namespace {

namespace fmt = qzvformat;

constexpr std::uint64_t kLeafHeader = fmt::kChunkHeader;
constexpr std::uint64_t kListHeader = fmt::kListHeader;
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFull - kLeafHeader;  // a frame table entry holds a 32-bit size
constexpr std::uint64_t kMaxRecord = 1 << 20;
// The least a lost video frame took of the file: its chunk header and a JPEG picture.
constexpr std::uint64_t kLeastLostChunk = kLeafHeader + 128;
#ifdef QZV_FUZZ_WINDOW
constexpr std::size_t kWindow = QZV_FUZZ_WINDOW;
#else
constexpr std::size_t kWindow = 1 << 20;
#endif

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t U64(const std::uint8_t* p) { return U32(p) | static_cast<std::uint64_t>(U32(p + 4)) << 32; }
double Double(const std::uint8_t* p) {
  const std::uint64_t v = U64(p);
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}
bool IdIs(const std::uint8_t* p, std::string_view id) { return fmt::IdIs(p, id); }

// The number of payload bytes the data mask covers: whole words of the chunk size taken as a
// signed 32-bit value.
std::uint64_t MaskedBytes(std::uint64_t chunkSize) {
  const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunkSize));
  return s > 0 ? static_cast<std::uint64_t>(s / 4) * 4 : 0;
}
void Unmask(std::uint8_t* data, std::size_t n, std::uint64_t offset, std::uint64_t chunkSize, std::uint32_t mask) {
  if (!mask) return;
  const std::uint64_t masked = MaskedBytes(chunkSize);
  for (std::size_t i = 0; i < n && offset + i < masked; ++i) {
    data[i] ^= static_cast<std::uint8_t>(mask >> (8 * ((offset + i) % 4)));
  }
}

// The file through a window that follows the scan position, and unbuffered small reads for
// bytes elsewhere (the end of a candidate picture), which leave the window where it is.
class Source {
 public:
  bool Open(const std::string& path) {
    m_file.rdbuf()->pubsetbuf(nullptr, 0);
    m_file.open(path, std::ios::binary);
    if (!m_file) return false;
    m_file.seekg(0, std::ios::end);
    const std::streamoff end = m_file.tellg();
    if (end < 0) return false;
    m_size = static_cast<std::uint64_t>(end);
    m_window.resize(kWindow);
    return true;
  }
  std::uint64_t Size() const { return m_size; }

  // The bytes from pos on that the window holds (at least one), refilling it at pos when needed;
  // null at the end of the file or on a read error.
  const std::uint8_t* At(std::uint64_t pos, std::size_t& avail) {
    if (pos >= m_size) return nullptr;
    if (pos < m_pos || pos >= m_pos + m_len) {
      if (!Fill(pos)) return nullptr;
    }
    avail = static_cast<std::size_t>(m_pos + m_len - pos);
    return m_window.data() + (pos - m_pos);
  }
  // n bytes at pos, from the window when it holds them (refilled at pos when near says so).
  bool Read(std::uint64_t pos, void* out, std::size_t n, bool near) {
    if (pos > m_size || n > m_size - pos) return false;
    if (pos >= m_pos && pos + n <= m_pos + m_len) {
      std::memcpy(out, m_window.data() + (pos - m_pos), n);
      return true;
    }
    if (near && n <= kWindow) {
      if (!Fill(pos) || n > m_len) return false;
      std::memcpy(out, m_window.data(), n);
      return true;
    }
    // Elsewhere: a small window of its own, so that candidates with sizes alike (hostile input)
    // cost one read per few thousand bytes, not one per candidate.
    if (pos >= m_farPos && pos + n <= m_farPos + m_farLen) {
      std::memcpy(out, m_far.data() + (pos - m_farPos), n);
      return true;
    }
    if (n > m_far.size()) {
      m_file.clear();
      m_file.seekg(static_cast<std::streamoff>(pos));
      m_file.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
      return static_cast<std::size_t>(m_file.gcount()) == n;
    }
    m_file.clear();
    m_file.seekg(static_cast<std::streamoff>(pos));
    m_file.read(reinterpret_cast<char*>(m_far.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(m_far.size(), m_size - pos)));
    m_farPos = pos;
    m_farLen = static_cast<std::uint64_t>(std::max<std::streamsize>(m_file.gcount(), 0));
    if (n > m_farLen) return false;
    std::memcpy(out, m_far.data(), n);
    return true;
  }

 private:
  bool Fill(std::uint64_t pos) {
    m_file.clear();
    m_file.seekg(static_cast<std::streamoff>(pos));
    m_file.read(reinterpret_cast<char*>(m_window.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(kWindow, m_size - pos)));
    m_pos = pos;
    m_len = static_cast<std::uint64_t>(std::max<std::streamsize>(m_file.gcount(), 0));
    return m_len > 0;
  }

  std::ifstream m_file;
  std::uint64_t m_size = 0;
  std::vector<std::uint8_t> m_window;
  std::uint64_t m_pos = 0, m_len = 0;
  std::array<std::uint8_t, 4096> m_far{};
  std::uint64_t m_farPos = 0, m_farLen = 0;
};

// What stands at one position.
struct Try {
  enum class What { Frame, Records, Fail } what = What::Fail;
  std::uint64_t next = 0;
  Frame frame{};
  Reason reason = Reason::UnreadableHeader;
  bool videoId = false;
  bool partial = false;  // a video chunk whose payload starts as a JPEG picture but does not end as one
  std::uint64_t declared = 0;
  bool record = false;   // a header record: what it says is taken when the scan applies it
};

class Scanner {
 public:
  Scanner(Source& src, const ScanOptions& options, ScanResult& r) : m_src(src), m_options(options), m_r(r) {}

  void Run() {
    const std::uint64_t size = m_src.Size();
    m_r.fileSize = size;
    std::uint64_t p = 0, reported = 0;
    bool skipping = false;
    while (p < size) {
      if (m_options.progress && p - reported >= (std::uint64_t{4} << 20)) {
        reported = p;
        m_options.progress(p, size);
      }
      // Only a look: a header record found here (a mask, a video header) takes effect once the
      // damaged range in front of it is closed, so that a picture cut short there is judged and
      // stored with the records in force for it.
      Try t = Judge(p);
      if (t.what != Try::What::Fail) {
        if (skipping) {
          const bool modeKnown = m_modeKnown;
          CloseSkip(p);
          // A picture kept from the damaged range settles whether the file is field-coded; what
          // was judged here before that is judged again (a field pair behind a cut picture is no
          // frame of a file of whole pictures, and the next pass would not keep it).
          if (!modeKnown && m_modeKnown) t = Judge(p);
        }
        skipping = false;
      }
      if (t.what != Try::What::Fail) {
        Apply(p, t);
        p = t.next;
        continue;
      }
      if (skipping && t.partial && m_options.keepPartial) {
        // Another picture cut short begins a damaged range of its own, to be kept in turn: the
        // range before it ends where it begins.
        CloseSkip(p);
        skipping = false;
      }
      if (!skipping) {
        skipping = true;
        m_skip = Skip{p, t.reason, 0, false, t.partial, t.declared};
      }
      if (t.videoId) ++m_skip.lostVideo;
      std::uint8_t b = 0;
      if (m_src.Read(p, &b, 1, true) && b) m_skip.nonzero = true;
      p = NextQ(p + 1);
    }
    if (skipping) CloseSkip(size);
    DropAudioOfAnotherFormat();
    PlaceLostVideo();
    PlaceLostAudio();
    if (m_options.progress) m_options.progress(size, size);
  }

 private:
  struct Skip {
    std::uint64_t begin;
    Reason reason;
    std::uint64_t lostVideo;
    bool nonzero;
    bool partial;
    std::uint64_t declared;
  };

  // What stands at p, as a look only (see Scan).
  Try Judge(std::uint64_t p) {
    m_peek = true;
    Try t = TryAt(p);
    m_peek = false;
    if (t.what == Try::What::Fail && t.partial && m_options.keepPartial && !(m_modeKnown && m_r.fields) &&
        EndsAtAChunk(p, t.declared)) {
      // A picture cut short whose chunk ends where the next good chunk (or the file) begins:
      // its size is the file's own, so it is kept as it stands and its bytes are not searched.
      t.what = Try::What::Frame;
      t.frame = Frame{true, true, p, t.declared, 0, t.declared};
      t.next = p + kLeafHeader + t.declared;
    }
    return t;
  }

  // Whether a chunk of s payload bytes at p ends at the end of the file or where a chunk that the
  // scan takes begins (another picture cut short among them).
  bool EndsAtAChunk(std::uint64_t p, std::uint64_t s) {
    const std::uint64_t size = m_src.Size();
    if (s < 4 || s > kMaxPayload || p + kLeafHeader > size || s > size - p - kLeafHeader) return false;
    const std::uint64_t next = p + kLeafHeader + s;
    if (next == size) return true;
    // Only a look: a record there is taken when the scan gets to it, after this picture.
    m_peek = true;
    const Try t = TryAt(next);
    m_peek = false;
    return t.what != Try::What::Fail || t.partial;
  }

  // Bytes in [begin, end) that hold no kept frame: skipped ranges, and with records also record
  // ranges (behind the first kept frame a record chunk stands where a frame belongs: a frame's
  // chunk header overwritten with a record's ID). The last such range there, or none.
  std::uint64_t SkippedIn(std::uint64_t begin, std::uint64_t end, Range** last, bool records = false) {
    std::uint64_t bytes = 0;
    *last = nullptr;
    auto g = std::lower_bound(m_r.ranges.begin(), m_r.ranges.end(), begin,
                              [](const Range& x, std::uint64_t at) { return x.end <= at; });
    for (; g != m_r.ranges.end() && g->begin < end; ++g) {
      if (g->kind != Range::Kind::Skipped && !(records && g->kind == Range::Kind::Records)) continue;
      bytes += std::min(g->end, end) - std::max(g->begin, begin);
      *last = &*g;
    }
    return bytes;
  }

  // The place (index in the video stream) of each kept video frame from the file's own entry
  // list: false when the list does not name exactly the kept frames in file order with its other
  // entries in damaged ranges or dropped.
  bool PlaceByTable(const std::vector<std::size_t>& vids, std::vector<std::uint64_t>& slot,
                    std::vector<std::uint64_t>& lostBefore, std::uint64_t& total) {
    if (!m_r.table || m_r.table->empty()) return false;
    const std::vector<TableEntry>& t = *m_r.table;
    std::size_t j = 0;
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dropped = t[i].size == 0 || (i > 0 && t[i].pos == t[i - 1].pos && t[i].size == t[i - 1].size);
      if (dropped) continue;
      if (j < vids.size() && t[i].pos == m_r.frames[vids[j]].pos) {
        slot[j] = i;
        lostBefore[j] = lost;
        lost = 0;
        ++j;
        continue;
      }
      Range* in = nullptr;
      const bool behindFirst = t[i].pos > m_r.frames[vids[0]].pos;
      if (t[i].pos >= m_r.fileSize || SkippedIn(t[i].pos, t[i].pos + 1, &in, behindFirst) == 0) return false;
      ++lost;
    }
    if (j != vids.size()) return false;
    lostBefore.push_back(lost);  // behind the last kept frame
    total = t.size();
    return true;
  }

  // The same from the audio: a capture writes the audio of each frame's period next to it, so the
  // start sample of the audio frame beside a video frame gives its place. Only where damage lies
  // in front of the frame, and never more lost frames than the damaged bytes could have held.
  bool PlaceByAudio(const std::vector<std::size_t>& vids, std::vector<std::uint64_t>& slot,
                    std::vector<std::uint64_t>& lostBefore) {
    if (!m_r.header || !m_r.audio || !(m_r.header->frameRate > 0 && m_r.header->frameRate <= 1000)) return false;
    const long double perFrame = static_cast<long double>(m_r.audio->sampleRate) / m_r.header->frameRate;
    // The place the audio frame at index k shows for a video frame beside it (after: +0, before: +1).
    auto placeOf = [&](std::size_t k, std::int64_t& out) {
      const long double n = std::round(static_cast<long double>(m_r.frames[k].start) / perFrame);
      if (!(n >= 0 && n < 1e15L)) return false;
      out = static_cast<std::int64_t>(n);
      return true;
    };
    // The audio frame directly behind (or else in front of) video frame k, its chunk adjacent.
    auto beside = [&](std::size_t k, std::int64_t& place) {
      const Frame& v = m_r.frames[k];
      if (k + 1 < m_r.frames.size() && !m_r.frames[k + 1].video && m_r.frames[k + 1].pos == v.pos + kLeafHeader + v.size &&
          placeOf(k + 1, place)) {
        return true;
      }
      if (k > 0 && !m_r.frames[k - 1].video &&
          m_r.frames[k - 1].pos + kLeafHeader + m_r.frames[k - 1].size == v.pos && placeOf(k - 1, place)) {
        ++place;
        return true;
      }
      return false;
    };
    if (!StartSamplesFollow()) return false;
    // How the file interleaves: the first video frame with audio beside it and no damage in front.
    const auto skip = std::find_if(m_r.ranges.begin(), m_r.ranges.end(),
                                   [](const Range& g) { return g.kind == Range::Kind::Skipped; });
    const std::uint64_t firstDamage = skip == m_r.ranges.end() ? m_r.fileSize : skip->begin;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < vids.size(); ++i) {
      std::int64_t place = 0;
      if (m_r.frames[vids[i]].pos + kLeafHeader + m_r.frames[vids[i]].size > firstDamage) break;
      if (beside(vids[i], place)) {
        offset = static_cast<std::int64_t>(i) - place;
        break;
      }
    }
    bool any = false;
    std::uint64_t next = 0, from = 0;
    for (std::size_t i = 0; i < vids.size(); ++i) {
      const Frame& v = m_r.frames[vids[i]];
      Range* last = nullptr;
      const std::uint64_t damaged = SkippedIn(from, v.pos, &last, i > 0);
      std::uint64_t lost = 0;
      std::int64_t place = 0;
      if (damaged > 0 && beside(vids[i], place) && place + offset > static_cast<std::int64_t>(next)) {
        lost = std::min<std::uint64_t>(static_cast<std::uint64_t>(place + offset) - next, damaged / kLeastLostChunk);
      }
      any = any || lost > 0;
      lostBefore[i] = lost;
      slot[i] = next + lost;
      next = slot[i] + 1;
      from = v.pos + kLeafHeader + v.size;
    }
    lostBefore.push_back(0);
    return any;
  }

  // Start samples are trusted only when each audio frame starts where the one before it ends
  // wherever no damage lies between them.
  bool StartSamplesFollow() {
    const Frame* previous = nullptr;
    std::uint64_t from = 0;
    for (const Frame& f : m_r.frames) {
      if (f.video) continue;
      Range* none = nullptr;
      if (previous && SkippedIn(from, f.pos, &none) == 0 && f.start != previous->start + previous->samples) return false;
      previous = &f;
      from = f.pos + kLeafHeader + f.size;
    }
    return true;
  }

  // Silence where audio frames are missing: an audio frame behind damage whose start sample lies
  // beyond the end of the kept audio before it gets that many samples of silence in front, never
  // more than the damaged bytes could have held.
  void PlaceLostAudio() {
    if (!m_r.audio || m_r.audioKept == 0 || !StartSamplesFollow()) return;
    const std::uint64_t align = m_r.audio->BlockAlign();
    if (align == 0) return;
    std::uint64_t end = 0, from = 0;  // the end of the kept audio in samples, and in the file
    bool first = true;
    for (Frame& f : m_r.frames) {
      if (f.video) continue;
      Range* last = nullptr;
      // In front of the first kept audio frame only damage counts, not the header records.
      const std::uint64_t damaged = SkippedIn(from, f.pos, &last, !first && from > 0);
      if (damaged > 0 && f.start > end) {
        f.silenceBefore = std::min<std::uint64_t>(f.start - end, damaged / align);
        m_r.audioSilence += f.silenceBefore;
        m_r.audioSilenceFrames += SilenceFrames(f);
      }
      end = f.start + f.samples;
      from = f.pos + kLeafHeader + f.size;
      first = false;
    }
  }

  // Keeps the place of every video frame lost between kept ones (see ScanResult::videoDropped),
  // and counts it lost where the scan could not (its chunk header destroyed).
  void PlaceLostVideo() {
    std::vector<std::size_t> vids;
    for (std::size_t k = 0; k < m_r.frames.size(); ++k) {
      if (m_r.frames[k].video) vids.push_back(k);
    }
    if (vids.empty()) return;
    std::vector<std::uint64_t> slot(vids.size()), lostBefore(vids.size());
    std::uint64_t total = 0;
    if (PlaceByTable(vids, slot, lostBefore, total)) {
      m_r.placedBy = ScanResult::Placing::Table;
    } else {
      lostBefore.assign(vids.size(), 0);
      if (!PlaceByAudio(vids, slot, lostBefore)) return;
      m_r.placedBy = ScanResult::Placing::Audio;
      total = slot.back() + 1;
    }
    // The lost frames of each stretch between kept frames: those the scan counted there, or more
    // when the places show more.
    for (std::size_t i = 0; i <= vids.size(); ++i) {
      const std::uint64_t begin = i == 0 ? 0 : m_r.frames[vids[i - 1]].pos + kLeafHeader + m_r.frames[vids[i - 1]].size;
      const std::uint64_t end = i == vids.size() ? m_r.fileSize : m_r.frames[vids[i]].pos;
      Range* last = nullptr;
      if (lostBefore[i] == 0) continue;
      SkippedIn(begin, end, &last);
      if (!last) SkippedIn(begin, end, &last, i > 0);
      if (!last) continue;
      if (last->kind == Range::Kind::Records) {
        // Not a record of the file's: it stands in a lost frame's place.
        last->kind = Range::Kind::Skipped;
        last->reason = Reason::RecordAmongFrames;
      }
      std::uint64_t counted = 0;
      for (std::size_t g = static_cast<std::size_t>(last - m_r.ranges.data()) + 1; g-- > 0 && m_r.ranges[g].end > begin;) {
        if (m_r.ranges[g].kind == Range::Kind::Skipped) counted += m_r.ranges[g].video;
      }
      if (lostBefore[i] > counted) {
        last->video += lostBefore[i] - counted;
        m_r.videoLost += lostBefore[i] - counted;
      }
    }
    for (std::size_t i = 0; i < vids.size(); ++i) {
      m_r.frames[vids[i]].droppedBefore = slot[i] - (i == 0 ? 0 : slot[i - 1] + 1);
    }
    m_r.videoDroppedAfter = total - 1 - slot.back();
    m_r.videoDropped = total - vids.size();
  }

  // Audio frames kept before the audio format record turned up are checked against it now.
  void DropAudioOfAnotherFormat() {
    if (!m_r.audio) return;
    const std::uint64_t align = m_r.audio->BlockAlign();
    std::size_t g = 0, out = 0;
    for (const Frame& f : m_r.frames) {
      if (f.video || f.samples * align == f.size - 16) {
        m_r.frames[out++] = f;
        continue;
      }
      while (m_r.ranges[g].kind != Range::Kind::Frames || f.pos >= m_r.ranges[g].end) ++g;
      --m_r.ranges[g].audio;
      --m_r.audioKept;
      m_r.audioSamples -= f.samples;
    }
    m_r.frames.resize(out);
  }

  // Reads n payload bytes at offset off of the chunk at p, with the mask removed.
  bool Payload(std::uint64_t p, std::uint64_t chunkSize, std::uint64_t off, std::uint8_t* out, std::size_t n, bool near) {
    if (!m_src.Read(p + kLeafHeader + off, out, n, near)) return false;
    Unmask(out, n, off, chunkSize, m_r.mask);
    return true;
  }
  bool Soi(std::uint64_t p, std::uint64_t s, std::uint64_t off) {
    std::uint8_t b[2];
    return Payload(p, s, off, b, 2, false) && b[0] == 0xFF && b[1] == 0xD8;
  }
  bool Eoi(std::uint64_t p, std::uint64_t s, std::uint64_t endOff) {
    std::uint8_t b[2];
    return endOff >= 2 && Payload(p, s, endOff - 2, b, 2, false) && b[0] == 0xFF && b[1] == 0xD9;
  }

  Try TryAt(std::uint64_t p) {
    Try t;
    const std::uint64_t size = m_src.Size();
    std::uint8_t h[24];
    if (!m_src.Read(p, h, 16, true)) return t;
    const std::uint64_t s = U64(h + 8);
    const std::uint64_t avail = size - p - kLeafHeader;
    const bool fits = s <= avail;
    const fmt::Chunk kind = fmt::Identify(h);
    switch (kind) {
      case fmt::Chunk::Root:
      case fmt::Chunk::List64:
        if (!m_src.Read(p + 16, h + 16, 8, true) || !IdIs(h + 16, fmt::Rule(kind).listType)) return t;
        t.what = Try::What::Records;
        t.next = p + kListHeader;  // the frames inside; the sizes of a capture cut short are 0
        return t;
      case fmt::Chunk::List32:
        if (s > avail - std::min<std::uint64_t>(avail, 8) || !m_src.Read(p + 16, h + 16, 8, true) ||
            !fmt::IsTableChunk(h, h + 16)) {
          return t;
        }
        if (!m_r.table) ReadTable(p + kListHeader, s);
        t.what = Try::What::Records;
        t.next = p + kListHeader + s;
        return t;
      case fmt::Chunk::AudioFrame:
        return Audio(p, s, fits);
      case fmt::Chunk::VideoFrame:
        return Video(p, s, avail);
      default:
        break;
    }
    if (fmt::IsTableChunk(h, nullptr)) {  // a table form held in one leaf: passed over whole
      if (!fits) return t;
      t.what = Try::What::Records;
      t.next = p + kLeafHeader + s;
      return t;
    }
    // Every header record; the alternative position table ID is written, never walked.
    return fmt::Rule(kind).role == fmt::Role::Record ? Record(p, h, kind, s, fits) : t;
  }

  // The VFTE children of an entry list of size bytes at data; the list is kept only when every
  // child up to its end is a whole VFTE or AFTE chunk.
  void ReadTable(std::uint64_t data, std::uint64_t size) {
    std::vector<TableEntry> entries;
    std::uint8_t c[32];
    for (std::uint64_t at = 0; at < size;) {
      if (size - at < 8 || !m_src.Read(data + at, c, 8, false)) return;
      const fmt::Chunk kind = fmt::IdentifyEntry(c);
      const bool video = kind == fmt::Chunk::VideoEntry, audio = kind == fmt::Chunk::AudioEntry;
      const std::uint32_t n = U32(c + 4);
      if ((!video && !audio) || n != fmt::Rule(kind).size) return;
      if (size - at - 8 < n || !m_src.Read(data + at + 8, c + 8, n, false)) return;
      if (video) entries.push_back(TableEntry{U64(c + 8), U32(c + 16)});
      at += 8 + n;
    }
    m_r.table = std::move(entries);
  }

  Try Record(std::uint64_t p, const std::uint8_t* h, fmt::Chunk kind, std::uint64_t s, bool fits) {
    Try t;
    const bool video = kind == fmt::Chunk::VideoHeader || kind == fmt::Chunk::VideoHeaderShort;
    const bool format = kind == fmt::Chunk::AudioFormat;
    const bool mask = kind == fmt::Chunk::PictureInfo;
    if (!fits || s < fmt::Rule(kind).least || s > kMaxRecord) return t;
    std::array<std::uint8_t, 112> d{};
    if (!m_src.Read(p + kLeafHeader, d.data(), static_cast<std::size_t>(std::min<std::uint64_t>(s, d.size())), true)) {
      return t;
    }
    t.what = Try::What::Records;
    t.next = p + kLeafHeader + s;
    t.record = true;
    if (video) {
      if (!m_r.header && !m_peek) {
        VideoHeader v;
        v.version = U32(&d[4]);
        v.frameRate = Double(&d[40]);
        v.width = static_cast<std::int32_t>(U32(&d[48]));
        v.height = static_cast<std::int32_t>(U32(&d[52]));
        v.flags = U32(&d[64]);
        if (s >= 104) {
          v.aspectRatio = Double(&d[88]);
          v.colorFormat = U32(&d[96]);
        }
        m_r.header = v;
        if (!m_modeKnown) {
          m_modeKnown = true;
          m_r.fields = (v.flags & (qzvwriter::kFlagFieldsFirst | qzvwriter::kFlagFieldsSecond)) != 0;
        }
      }
    } else if (format) {
      const std::uint16_t channels = U16(&d[2]);
      const std::uint32_t rate = U32(&d[4]);
      const std::uint16_t bits = U16(&d[14]);
      if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) return Try{};
      if (!m_r.audio && !m_peek) m_r.audio = qzvwriter::AudioFormat{rate, channels, bits};
    } else if (m_r.frames.empty() && !m_peek) {
      // Records found behind the first frame are not the frames' own (a mask behind it would
      // unmask nothing before it): only the first of each kind before it is carried over, and the
      // mask in use.
      const std::string id(reinterpret_cast<const char*>(h), 8);
      auto same = std::find_if(m_r.records.begin(), m_r.records.end(), [&](const RecordRef& r) { return r.id == id; });
      if (mask) {
        m_r.mask = U32(&d[16]);
        m_maskPos = p;
        if (same != m_r.records.end()) m_r.records.erase(same);
        same = m_r.records.end();
      }
      if (same == m_r.records.end()) m_r.records.push_back(RecordRef{id, p, s});
    }
    return t;
  }

  Try Audio(std::uint64_t p, std::uint64_t s, bool fits) {
    Try t;
    std::uint8_t a[16];
    if (!fits || s <= 16 || s > kMaxPayload || !m_src.Read(p + kLeafHeader, a, 16, true)) return t;
    const std::uint32_t count = U32(a + 12);
    if (U32(a) != 16 || count == 0) return t;
    if (m_r.audio && static_cast<std::uint64_t>(count) * m_r.audio->BlockAlign() != s - 16) return t;
    t.what = Try::What::Frame;
    t.frame = Frame{false, false, p, s, count, s};
    t.frame.start = U64(a + 4);
    t.next = p + kLeafHeader + s;
    return t;
  }

  Try Video(std::uint64_t p, std::uint64_t s, std::uint64_t avail) {
    Try t;
    t.videoId = true;
    t.reason = Reason::BrokenJpeg;
    if (s < 4) {
      t.reason = Reason::UnreadableHeader;
      return t;
    }
    std::uint8_t b[12] = {};
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>({s, avail, 12}));
    if (head < 4 || !Payload(p, s, 0, b, head, true)) return t;
    const bool fields = std::memcmp(b, "FLDA", 4) == 0;
    const bool picture = b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    if (!(fields || picture) || (m_modeKnown && fields != m_r.fields)) return t;
    if (picture) {
      if (s > avail || s > kMaxPayload || !Eoi(p, s, s)) {
        t.reason = Reason::CutShort;
        t.partial = true;
        t.declared = s;
        return t;
      }
    } else {
      // "FLDA", size, field A, "FLDB", size, field B: both fields whole pictures.
      if (s > avail || s > kMaxPayload || head < 12) return t;
      const std::uint64_t a = U32(b + 4);
      std::uint8_t fb[8];
      if (a < 4 || 16 + a > s || !Soi(p, s, 8) || !Eoi(p, s, 8 + a) || !Payload(p, s, 8 + a, fb, 8, false) ||
          std::memcmp(fb, "FLDB", 4) != 0 || 16 + a + U32(fb + 4) != s || U32(fb + 4) < 4 || !Soi(p, s, 16 + a) ||
          !Eoi(p, s, s)) {
        return t;
      }
    }
    t.what = Try::What::Frame;
    t.frame = Frame{true, false, p, s, 0, s};
    t.next = p + kLeafHeader + s;
    return t;
  }

  // The size of the picture at payload offset off (SOF marker), doubled in height for a field.
  void PictureSize(const Frame& f) {
    if (m_r.pictureSize) return;
    std::uint64_t at = m_r.fields ? 10 : 2;
    const std::uint64_t end = std::min<std::uint64_t>(f.size, 1 << 16);
    for (int segment = 0; segment < 64 && at + 9 <= end; ++segment) {
      std::uint8_t m[9];
      if (!Payload(f.pos, f.declared, at, m, sizeof m, false) || m[0] != 0xFF) return;
      const std::uint8_t code = m[1];
      if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
        const std::int32_t height = m[5] << 8 | m[6], width = m[7] << 8 | m[8];
        if (width > 0 && height > 0) m_r.pictureSize = {width, m_r.fields ? height * 2 : height};
        return;
      }
      at += 2 + (m[2] << 8 | m[3]);
    }
  }

  void Keep(const Frame& f) {
    // A first frame kept only once the scan had gone past it (a picture cut short) was judged
    // before a mask record behind it turned up: that mask is not its own.
    if (m_r.frames.empty()) {
      if (m_r.mask && m_maskPos > f.pos) m_r.mask = 0;
      std::erase_if(m_r.records, [&](const RecordRef& r) { return r.pos > f.pos; });
    }
    m_r.frames.push_back(f);
    if (f.video) {
      ++m_r.videoKept;
      if (f.partial) ++m_r.videoPartial;
      if (f.mended) ++m_r.videoMended;
      if (!m_modeKnown) m_modeKnown = true;  // the kind of the first kept picture is the file's
      PictureSize(f);
    } else {
      ++m_r.audioKept;
      if (f.mended) ++m_r.audioMended;
      m_r.audioSamples += f.samples;
    }
    AddRange(Range::Kind::Frames, f.pos, f.pos + kLeafHeader + f.size, f.video ? 1 : 0, f.video ? 0 : 1);
    if (f.mended) ++m_r.ranges.back().mended;
  }

  void Apply(std::uint64_t p, const Try& t) {
    if (t.what == Try::What::Frame) {
      if (t.frame.video && !m_modeKnown) m_r.fields = !Soi(p, t.frame.size, 0);
      Keep(t.frame);
    } else {
      if (t.record) ApplyRecord(p);
      AddRange(Range::Kind::Records, p, t.next, 0, 0);
    }
  }

  // Takes what the header record at p says (it was only looked at so far).
  void ApplyRecord(std::uint64_t p) {
    std::uint8_t h[16];
    if (!m_src.Read(p, h, 16, true)) return;
    const std::uint64_t s = U64(h + 8);
    Record(p, h, fmt::Identify(h), s, s <= m_src.Size() - p - kLeafHeader);
  }

  void AddRange(Range::Kind kind, std::uint64_t begin, std::uint64_t end, std::uint64_t video, std::uint64_t audio,
                Reason reason = Reason::UnreadableHeader) {
    if (begin >= end) return;
    if (kind != Range::Kind::Skipped && !m_r.ranges.empty() && m_r.ranges.back().kind == kind &&
        m_r.ranges.back().end == begin) {
      m_r.ranges.back().end = end;
      m_r.ranges.back().video += video;
      m_r.ranges.back().audio += audio;
      return;
    }
    m_r.ranges.push_back(Range{kind, begin, end, video, audio, reason});
  }

  // The first 'Q' at or after pos (where a chunk ID could start), noting whether the bytes passed
  // hold anything but zeros.
  std::uint64_t NextQ(std::uint64_t pos) {
    std::size_t avail = 0;
    while (const std::uint8_t* d = m_src.At(pos, avail)) {
      const void* hit = std::memchr(d, 'Q', avail);
      const std::size_t n = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d) : avail;
      if (!m_skip.nonzero && std::any_of(d, d + n, [](std::uint8_t b) { return b != 0; })) m_skip.nonzero = true;
      pos += n;
      if (hit) return pos;
    }
    return m_src.Size();
  }

  bool AllZero(std::uint64_t begin, std::uint64_t end) {
    std::uint8_t buf[4096];
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - at));
      if (!m_src.Read(at, buf, n, false)) return false;
      if (std::any_of(buf, buf + n, [](std::uint8_t b) { return b != 0; })) return false;
      at += n;
    }
    return true;
  }

  // The end of the bytes before end that are not zeros (not before begin).
  std::uint64_t TrimZeros(std::uint64_t begin, std::uint64_t end) {
    std::uint8_t buf[4096];
    while (end > begin) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - begin));
      if (!m_src.Read(end - n, buf, n, false)) return end;
      for (std::size_t i = n; i > 0; --i) {
        if (buf[i - 1]) return end - n + i;
      }
      end -= n;
    }
    return begin;
  }

  // Ends the damaged range that began at m_skip.begin where the next good chunk (or the end of the
  // file) stands. A picture that started it and ran into the damage is kept when its bytes up to
  // there end with EOI (its size field was wrong), or as a partial picture when asked.
  void CloseSkip(std::uint64_t end) {
    const Skip& k = m_skip;
    std::uint64_t from = k.begin;
    if (!k.partial && Mend(k.begin, end)) return;
    if (k.partial) {
      // Chunks follow each other without gaps: a picture whose size field lost a bit ends where
      // the next good chunk begins (only one bit, so that the tail of another picture lost in
      // the damage is not taken for its end).
      const std::uint64_t payload = k.begin + kLeafHeader;
      const std::uint64_t real = end > payload ? end - payload : 0;
      const std::uint64_t flipped = real ^ k.declared;
      bool whole = real >= 4 && real <= kMaxPayload && flipped != 0 && (flipped & (flipped - 1)) == 0;
      if (whole) {
        std::uint8_t b[2];
        whole = m_src.Read(end - 2, b, 2, false);
        if (whole) {
          Unmask(b, 2, real - 2, real, m_r.mask);
          whole = b[0] == 0xFF && b[1] == 0xD9;
        }
      }
      const std::uint64_t stop = payload + std::min<std::uint64_t>(real, k.declared);
      const bool pictures = !m_modeKnown || !m_r.fields;  // a field-coded file has no such frames
      if (whole && pictures) {
        Keep(Frame{true, false, k.begin, real, 0, real, true});
        from = end;
      } else if (m_options.keepPartial && pictures && stop > payload) {
        const std::uint64_t kept = TrimZeros(payload, stop);
        if (kept - payload >= 4) {
          Keep(Frame{true, true, k.begin, kept - payload, 0, k.declared});
          from = kept;
        }
      }
      if (from != k.begin) {
        const std::uint64_t lost = (k.lostVideo > 0 ? k.lostVideo - 1 : 0) + CountPictures(from, end);
        if (from < end) {
          AddRange(Range::Kind::Skipped, from, end, lost, 0,
                   AllZero(from, end) ? Reason::Zeros : Reason::UnreadableHeader);
        }
        m_r.videoLost += lost;
        return;
      }
    }
    const std::uint64_t lost = k.lostVideo + CountPictures(from, end);
    m_r.videoLost += lost;
    AddRange(Range::Kind::Skipped, from, end, lost, 0, k.nonzero ? k.reason : Reason::Zeros);
  }

  // Whether id is within two bytes of want.
  static bool NearId(const std::uint8_t* id, std::string_view want) {
    int differ = 0;
    for (int i = 0; i < 8; ++i) differ += id[i] != static_cast<std::uint8_t>(want[i]);
    return differ <= 2;
  }

  // A damaged range that is one chunk, by its size field or by one bit off it, with an ID a byte
  // or two off that of a frame (or of the audio format record) and a payload that passes that
  // kind's checks at the size the range gives (for audio: the sample count times the block align):
  // the chunk is kept as what its ID says.
  bool Mend(std::uint64_t begin, std::uint64_t end) {
    std::uint8_t h[16];
    if (end - begin < kLeafHeader || !m_src.Read(begin, h, 16, false)) return false;
    const std::uint64_t s = end - begin - kLeafHeader, flipped = U64(h + 8) ^ s;
    if (flipped & (flipped - 1)) return false;
    Try t;
    if (NearId(h, fmt::id::kVideoFrame)) t = Video(begin, s, s);
    if (t.what != Try::What::Frame && NearId(h, fmt::id::kAudioFrame)) t = Audio(begin, s, true);
    if (t.what == Try::What::Frame) {
      t.frame.mended = true;
      Apply(begin, t);
      return true;
    }
    const fmt::ChunkRule& wave = fmt::Rule(fmt::Chunk::AudioFormat);
    if (NearId(h, wave.id) && !m_r.audio && (s == wave.least || s == wave.size)) {
      // PCM only: its block align and byte rate follow from the other fields, which shows the
      // record whole.
      std::uint8_t d[16];
      if (!m_src.Read(begin + kLeafHeader, d, 16, false)) return false;
      const std::uint16_t channels = U16(d + 2), align = U16(d + 12), bits = U16(d + 14);
      const std::uint32_t rate = U32(d + 4);
      if (U16(d) != 1 || channels == 0 || rate == 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
          align != channels * (bits / 8) || U32(d + 8) != static_cast<std::uint64_t>(rate) * align) {
        return false;
      }
      m_r.audio = qzvwriter::AudioFormat{rate, channels, bits};
      m_r.audioFormatMended = true;
      AddRange(Range::Kind::Records, begin, end, 0, 0);
      return true;
    }
    return false;
  }

  // Pictures that begin in [begin, end) without a video chunk header in front: SOI (for a
  // field-coded file "FLDA") as the start of a payload is masked.
  std::uint64_t CountPictures(std::uint64_t begin, std::uint64_t end) {
    const bool fields = m_modeKnown && m_r.fields;
    std::uint8_t start[4] = {0xFF, 0xD8, 0xFF, 0};
    if (fields) std::memcpy(start, "FLDA", 4);
    const std::size_t n = fields ? 4 : 3;
    Unmask(start, n, 0, 4, m_r.mask);
    std::uint64_t count = 0;
    std::uint8_t buf[4096];
    for (std::uint64_t at = begin; at + n <= end;) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - at));
      if (!m_src.Read(at, buf, len, false)) break;
      for (const std::uint8_t* q = buf; (q = static_cast<const std::uint8_t*>(std::memchr(q, start[0], buf + len - q)));
           ++q) {
        if (static_cast<std::size_t>(q - buf) + n > len) break;
        if (std::memcmp(q, start, n) != 0) continue;
        const std::uint64_t x = at + static_cast<std::uint64_t>(q - buf);
        std::uint8_t id[8];
        // A picture behind a video chunk header was counted with that header.
        if (x >= kLeafHeader && m_src.Read(x - kLeafHeader, id, 8, false) && IdIs(id, fmt::id::kVideoFrame)) continue;
        ++count;
      }
      if (len < n || at + len >= end) break;
      at += len - (n - 1);
    }
    return count;
  }

  Source& m_src;
  const ScanOptions& m_options;
  ScanResult& m_r;
  Skip m_skip{};
  std::uint64_t m_maskPos = 0;  // where the mask record in use stands
  bool m_modeKnown = false;
  bool m_peek = false;  // TryAt only looks: records change nothing
};

// Common frame rates a rate worked out from the audio is snapped to.
double SnapRate(double r) {
  static const double rates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 48, 50, 60000.0 / 1001, 60};
  for (double c : rates) {
    if (std::fabs(r - c) <= c * 0.002) return c;
  }
  return r;
}

bool AddDropped(qzvwriter::QzvWriter& w, std::uint64_t n, std::string& error) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!w.AddDroppedFrame(error)) return false;
  }
  return true;
}

}  // namespace

const char* ReasonText(Reason r) {
  switch (r) {
    case Reason::UnreadableHeader: return "unreadable header";
    case Reason::BrokenJpeg: return "broken JPEG";
    case Reason::CutShort: return "JPEG cut short";
    case Reason::Zeros: return "zeros";
    case Reason::RecordAmongFrames: return "a record where a frame belongs";
  }
  return "?";
}

bool Scan(const std::string& path, const ScanOptions& options, ScanResult& result, std::string& error) {
  result = ScanResult{};
  Source src;
  if (!src.Open(path)) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  Scanner(src, options, result).Run();
  return true;
}

bool ReadPayload(std::istream& in, const std::string& path, const ScanResult& r, const Frame& f, qzvwriter::Bytes& payload,
                 std::string& error) {
  payload.resize(static_cast<std::size_t>(f.size));
  in.clear();
  in.seekg(static_cast<std::streamoff>(f.pos + kLeafHeader));
  in.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  if (!in || static_cast<std::uint64_t>(in.gcount()) != f.size) {
    error = path + ": read failed at " + std::to_string(f.pos);
    return false;
  }
  if (f.video) Unmask(payload.data(), payload.size(), 0, f.declared, r.mask);
  return true;
}

qzvwriter::Options OutputOptions(const ScanResult& r) {
  qzvwriter::Options o;
  const VideoHeader h = r.header.value_or(VideoHeader{});
  const bool sizeOk = h.width > 0 && h.height > 0 && h.width <= 65535 && h.height <= 65535;
  if (sizeOk) {
    o.width = h.width;
    o.height = h.height;
  } else if (r.pictureSize) {
    o.width = r.pictureSize->first;
    o.height = r.pictureSize->second;
  }
  if (r.header && h.frameRate > 0 && h.frameRate <= 1000) {
    o.frameRate = h.frameRate;
  } else if (r.audio && r.audioSamples > 0 && r.videoKept > 0) {
    // Every frame is followed by the audio of its period.
    o.frameRate = SnapRate(static_cast<double>(r.audio->sampleRate) * static_cast<double>(r.videoKept + r.videoDropped) /
                           static_cast<double>(r.audioSamples));
  }
  o.aspectRatio = std::isfinite(h.aspectRatio) ? h.aspectRatio : -1.0;
  const std::uint32_t fieldBits = qzvwriter::kFlagFieldsFirst | qzvwriter::kFlagFieldsSecond;
  if (r.fields) o.fieldFlag = (h.flags & qzvwriter::kFlagFieldsSecond) && !(h.flags & qzvwriter::kFlagFieldsFirst)
                                  ? qzvwriter::kFlagFieldsSecond
                                  : qzvwriter::kFlagFieldsFirst;
  o.extraFlags = h.flags & ~(fieldBits | qzvwriter::kFlagAvi);
  o.colorFormat = h.colorFormat;
  o.version = h.version >= 1 && h.version <= 6 ? h.version : 6;
  if (r.audio && r.audioKept > 0) o.audio = r.audio;
  if (r.mask) o.mask = r.mask;
  return o;
}

bool Write(const std::string& damaged, const ScanResult& r, const std::string& out, std::string& error) {
  if (r.videoKept == 0) {
    error = damaged + ": no whole video frame found; nothing to write";
    return false;
  }
  std::ifstream in(damaged, std::ios::binary);
  if (!in) {
    error = damaged + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  qzvwriter::Options o = OutputOptions(r);
  for (const RecordRef& ref : r.records) {
    qzvwriter::Record rec{ref.id, qzvwriter::Bytes(static_cast<std::size_t>(ref.size))};
    in.seekg(static_cast<std::streamoff>(ref.pos + kLeafHeader));
    in.read(reinterpret_cast<char*>(rec.data.data()), static_cast<std::streamsize>(rec.data.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != ref.size) {
      error = damaged + ": read failed at " + std::to_string(ref.pos);
      return false;
    }
    o.records.push_back(std::move(rec));
  }
  qzvtool::UnfinishedFile unfinished(out);  // also removed while an exception passes
  unfinished.ArmIfNew();
  auto w = qzvwriter::QzvWriter::Create(out, o, error);
  if (!w) return false;
  unfinished.Arm();
  bool ok = true;
  qzvwriter::Bytes payload, silence;
  for (const Frame& f : r.frames) {
    if (!ReadPayload(in, damaged, r, f, payload, error)) {
      ok = false;
      break;
    }
    if (!f.video) {
      if (!o.audio) continue;
      // Audio lost in front of this frame: silence in frames of at most its own length.
      const std::uint64_t chunk = f.samples ? f.samples : 1;
      silence.assign(static_cast<std::size_t>(std::min(chunk, f.silenceBefore) * o.audio->BlockAlign()),
                     o.audio->bitsPerSample == 8 ? 0x80 : 0);
      for (std::uint64_t left = f.silenceBefore; ok && left > 0;) {
        const std::uint64_t n = std::min(left, chunk);
        ok = w->AddAudioFrame(std::span(silence).first(static_cast<std::size_t>(n * o.audio->BlockAlign())),
                              static_cast<std::uint32_t>(n), error);
        left -= n;
      }
      ok = ok && w->AddAudioFrame(std::span(payload).subspan(16), f.samples, error);
    } else {
      // Frames lost in front of this one keep their places as dropped frames; those in front of
      // the first kept frame follow it (the first picture stands in for them).
      const bool first = w->Video().empty();
      if (!first && !AddDropped(*w, f.droppedBefore, error)) {
        ok = false;
        break;
      }
      if (o.fieldFlag) {
        // "FLDA", size, field A, "FLDB", size, field B; anything else is no frame of this file.
        const std::uint64_t n = payload.size(), a = n >= 16 ? U32(&payload[4]) : 0;
        if (n < 16 || a > n - 16 || std::memcmp(&payload[0], "FLDA", 4) != 0 ||
            std::memcmp(&payload[8 + a], "FLDB", 4) != 0 || U32(&payload[12 + a]) != n - 16 - a) {
          error = damaged + ": the frame at " + std::to_string(f.pos) + " is no pair of fields";
          ok = false;
          break;
        }
        ok = w->AddVideoFields(std::span(payload).subspan(8, static_cast<std::size_t>(a)),
                               std::span(payload).subspan(static_cast<std::size_t>(16 + a)), error);
      } else {
        ok = w->AddVideoFrame(payload, error);
      }
      if (ok && first) ok = AddDropped(*w, f.droppedBefore, error);
    }
    if (!ok) break;
  }
  ok = ok && AddDropped(*w, r.videoDroppedAfter, error) && w->Finish(error);
  w.reset();
  if (ok) unfinished.Keep();
  return ok;
}

}  // namespace qzvsalvage
