/*
 * Writes a capture file from front to back: headers and optional records first, then frames inside
 * an open list, then the frame tables. Create writes the opening part with sizes of 0, the Add
 * methods append chunks and note their position and size in m_video and m_audio, and Finish writes
 * the tables from those lists and patches the sizes and counts into the headers. Bytes are
 * appended through Write, which advances m_pos, the source of each recorded position. A writer
 * destroyed before Finish leaves a file with no tables and its sizes still 0.
 */
#include "QzvWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qzvwriter {

namespace {

namespace fmt = qzvformat;

constexpr std::uint64_t kListHeader = fmt::kListHeader;
constexpr std::uint64_t kLeafHeader = fmt::kChunkHeader;
constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFFull;  // a frame table entry holds a 32-bit size
constexpr std::size_t kMaxRecordSize = 1 << 20;         // the patched fields stay near the start

// The Put helpers store the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
// They overwrite existing bytes and do not grow or check the buffer, so the caller sizes it
// beforehand.
void PutU16(Bytes& b, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies the bit pattern instead of converting the number. A frame rate of 25.0 is
// 0x4039000000000000, so its last two bytes in the file are 39 40.
void PutDouble(Bytes& b, std::size_t at, double d) {
  std::uint64_t v;
  std::memcpy(&v, &d, sizeof v);
  PutU64(b, at, v);
}

}  // namespace

// Joins two fields into one payload, each behind a 4-byte tag and a 32-bit size, with no padding
// between them. With 3 and 5 bytes the second tag is at 11, its size at 15, its data at 19, and
// the total is 24. The sizes are cut to 32 bits here, so callers must check them first, as
// AddVideoFields does.
Bytes FieldPayload(std::span<const std::uint8_t> fieldA, std::span<const std::uint8_t> fieldB) {
  const std::size_t a = fieldA.size();
  Bytes p(16 + a + fieldB.size());
  std::memcpy(p.data(), "FLDA", 4);
  PutU32(p, 4, static_cast<std::uint32_t>(a));
  std::copy(fieldA.begin(), fieldA.end(), p.begin() + 8);
  std::memcpy(p.data() + 8 + a, "FLDB", 4);
  PutU32(p, 12 + a, static_cast<std::uint32_t>(fieldB.size()));
  std::copy(fieldB.begin(), fieldB.end(), p.begin() + static_cast<std::ptrdiff_t>(16 + a));
  return p;
}

// XORs whole 4-byte groups with the mask, low byte first, so 0x11223344 changes byte 0 by 0x44. A
// remainder of one to three bytes stays as it is: in a 10-byte payload, bytes 8 and 9 are
// unchanged. Applying the same mask again restores the data.
void MaskPayload(std::span<std::uint8_t> payload, std::uint32_t mask) {
  for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) {
    for (int i = 0; i < 4; ++i) payload[at + i] ^= static_cast<std::uint8_t>(mask >> (8 * i));
  }
}

namespace {

// Options a capture cannot have are refused before the file is made; ownMask is the caller's own
// QZRVPI64 record, if it gives one.
bool CheckOptions(const std::string& path, const Options& options, const Record*& ownMask, std::string& error) {
  if (options.width <= 0 || options.height <= 0) {
    error = path + ": the picture size must be positive";
    return false;
  }
  // Written as a negated comparison so that NaN is refused too; a test for frameRate <= 0 would
  // let it through.
  if (!(options.frameRate > 0.0)) {
    error = path + ": the frame rate must be positive";
    return false;
  }
  // 0 selects frame coding. Both flags together, 0x18, match none of the allowed values and are
  // refused.
  if (options.fieldFlag != 0 && options.fieldFlag != kFlagFieldsFirst && options.fieldFlag != kFlagFieldsSecond) {
    error = path + ": the field flag must be 0x8 or 0x10";
    return false;
  }
  if (options.audio && (options.audio->sampleRate == 0 || options.audio->channels == 0 ||
                        options.audio->bitsPerSample == 0 || options.audio->bitsPerSample % 8 != 0)) {
    error = path + ": the audio format needs a sample rate, channels and whole bytes per sample";
    return false;
  }
  for (const Record& r : options.records) {
    // Create writes exactly 8 bytes from the ID without looking at its length, so a shorter string
    // would be read past its end.
    if (r.id.size() != 8 || r.data.size() > kMaxRecordSize) {
      error = path + ": a header record needs an ID of 8 characters and at most 1 MiB";
      return false;
    }
    if (r.id == fmt::id::kPictureInfo) {
      constexpr std::size_t m0 = fmt::field::kFrameDataMask;
      // Reads the mask low byte first, as PutU32 stores it. A record too short to hold the field
      // counts as mask 0, so it passes only when the options ask for no masking.
      const std::uint32_t m = r.data.size() >= fmt::Rule(fmt::Chunk::PictureInfo).least
                                  ? static_cast<std::uint32_t>(r.data[m0] | r.data[m0 + 1] << 8 | r.data[m0 + 2] << 16 |
                                                               r.data[m0 + 3] << 24)
                                  : 0;
      // A second record of this kind is refused even if its mask matches. An absent options.mask
      // compares as 0.
      if (ownMask || m != options.mask.value_or(0)) {
        error = path + ": the QZRVPI64 record given does not hold the mask the frames are written with";
        return false;
      }
      // Points into the caller's options, so it is valid only as long as they are. Create merely
      // tests it for null.
      ownMask = &r;
    }
  }
  return true;
}

}  // namespace

// Checks the options before opening, because "wb" empties an existing file: refused options leave
// that file as it was. If a later write fails, the partial file is closed but stays on disk.
std::unique_ptr<QzvWriter> QzvWriter::Create(const std::string& path, const Options& options, std::string& error) {
  std::unique_ptr<QzvWriter> w(new QzvWriter());
  w->m_path = path;
  w->m_options = options;
  const Record* ownMask = nullptr;
  if (!CheckOptions(path, options, ownMask, error)) return nullptr;
  w->m_file = std::fopen(path.c_str(), "wb");
  if (!w->m_file) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }

  // Root with size 0: a capture does not know its length yet.
  bool ok = w->WriteHeader(fmt::Chunk::Root, 0);
  // No frames exist yet, so the counts in these bytes are 0. They hold the place until Finish
  // overwrites them with a header of the same size.
  const Bytes header = w->VideoHeaderBytes();
  ok = ok && w->WriteHeader(fmt::Chunk::VideoHeader, kVideoHeaderSize);
  // Taken after the chunk header, so it marks the payload that Finish replaces.
  w->m_headerPos = w->m_pos;
  ok = ok && w->Write(header.data(), header.size());
  if (options.legacyHeader) {
    ok = ok && w->WriteHeader(fmt::Chunk::VideoHeaderShort, kShortVideoHeaderSize);
    // A payload cannot lie at position 0, so Finish can read 0 as no short header written.
    w->m_shortHeaderPos = w->m_pos;
    ok = ok && w->Write(header.data(), kShortVideoHeaderSize);
  }
  if (options.audio) {
    const AudioFormat& a = *options.audio;
    Bytes wfx(fmt::Rule(fmt::Chunk::AudioFormat).size, 0);
    PutU16(wfx, 0, 1);  // PCM
    PutU16(wfx, 2, a.channels);
    PutU32(wfx, 4, a.sampleRate);
    // Bytes per second: 48000 samples of a 4-byte block give 192000.
    PutU32(wfx, 8, a.sampleRate * a.BlockAlign());
    PutU16(wfx, 12, a.BlockAlign());
    PutU16(wfx, 14, a.bitsPerSample);
    ok = ok && w->WriteHeader(fmt::Chunk::AudioFormat, wfx.size()) && w->Write(wfx.data(), wfx.size());
  }
  // Written only when the caller brings no such record, since the loop below writes the caller's
  // own. A mask given as 0 still gets its record.
  if (options.mask && !ownMask) {
    Bytes rvpi(fmt::Rule(fmt::Chunk::PictureInfo).size, 0);
    PutU32(rvpi, fmt::field::kFrameDataMask, *options.mask);
    ok = ok && w->WriteHeader(fmt::Chunk::PictureInfo, rvpi.size()) && w->Write(rvpi.data(), rvpi.size());
  }
  // Caller records go out unchanged as ID, 64-bit data length and data, in the order given and
  // without padding.
  for (const Record& r : options.records) {
    ok = ok && w->Write(r.id.data(), 8) && w->WriteU64(r.data.size()) && w->Write(r.data.data(), r.data.size());
  }
  // Unlike m_headerPos, this is taken before the chunk header, because Finish needs the start of
  // the list both to patch its size field and to compute its length.
  w->m_listPos = w->m_pos;
  ok = ok && w->WriteHeader(fmt::Chunk::List64, 0);
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return w;
}

// Finish clears m_file once it has closed it, so the stream is not closed twice.
QzvWriter::~QzvWriter() {
  if (m_file) std::fclose(m_file);
}

// m_pos also counts bytes dropped behind the tear: with tornAt 1000 and m_pos 1500 the file holds
// 1000 bytes.
std::uint64_t QzvWriter::FileSize() const { return m_options.tornAt ? std::min(m_pos, *m_options.tornAt) : m_pos; }

// Appends at the end and imitates a file cut off at tornAt: bytes beyond the limit are dropped but
// reported as written. With a limit of 100 and m_pos 90, a write of 20 bytes stores 10 and moves
// m_pos to 110.
bool QzvWriter::Write(const void* data, std::size_t size) {
  // After a failed write m_pos may no longer match the file, so further writes are refused rather
  // than recorded at wrong positions.
  if (m_failed) return false;
  std::size_t keep = size;
  if (m_options.tornAt) {
    const std::uint64_t limit = *m_options.tornAt;
    keep = m_pos >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - m_pos));
  }
  if (keep > 0 && std::fwrite(data, 1, keep, m_file) != keep) {
    m_failed = true;
    return false;
  }
  // Advances by the full size, not by the bytes kept, so positions in the tables equal those of
  // the file without a tear.
  m_pos += size;
  return true;
}

bool QzvWriter::WriteU64(std::uint64_t v) {
  Bytes b(8);
  PutU64(b, 0, v);
  return Write(b.data(), b.size());
}

bool QzvWriter::WriteHeader(qzvformat::Chunk c, std::uint64_t size) {
  Bytes b;
  fmt::AppendHeader(b, c, size);
  return Write(b.data(), b.size());
}

bool QzvWriter::PatchAt(std::uint64_t pos, const void* data, std::size_t size) {
  // Every patched field lies within the first few hundred bytes of the file.
  if (std::fseek(m_file, static_cast<long>(pos), SEEK_SET) != 0) return false;
  if (std::fwrite(data, 1, size, m_file) != size) return false;
  // Returns to the end so that a later Write appends. Patching replaces existing bytes and
  // therefore leaves m_pos alone.
  return std::fseek(m_file, 0, SEEK_END) == 0;
}

// Builds the header from the current options and lists, so Create gets zero counts and Finish the
// final ones from the same code. Bytes not set here stay 0.
Bytes QzvWriter::VideoHeaderBytes() const {
  Bytes h(kVideoHeaderSize, 0);
  PutU32(h, 0, kVideoHeaderSize);
  PutU32(h, 4, m_options.version);
  PutU64(h, 8, 16);
  PutU64(h, 16, m_video.size());
  PutU32(h, 28, 85);
  PutU32(h, 32, 1);
  PutDouble(h, 40, m_options.frameRate);
  PutU32(h, 48, static_cast<std::uint32_t>(m_options.width));
  PutU32(h, 52, static_cast<std::uint32_t>(m_options.height));
  PutU32(h, 56, 0xFFFFFFFFu);
  PutU32(h, 60, 0xFFFFFFFFu);
  PutU32(h, 64, m_options.fieldFlag | m_options.extraFlags | (m_options.audio ? kFlagAvi : 0));
  // The entry sizes include the chunk header, so these maxima cover a whole chunk as it lies in
  // the file, not just its payload.
  std::uint32_t maxVideo = 0, maxAudio = 0;
  for (const VideoEntry& e : m_video) maxVideo = std::max(maxVideo, e.size);
  for (const AudioEntry& e : m_audio) maxAudio = std::max(maxAudio, e.size);
  PutU32(h, 24, maxVideo);  // the version 0 and 1 field
  PutU32(h, 68, maxVideo);
  PutU64(h, 72, m_audio.size());
  PutU32(h, 80, maxAudio);
  PutDouble(h, 88, m_options.aspectRatio);
  PutU32(h, 96, m_options.colorFormat);
  // The total length is known only once the capture is finished.
  const bool finished = !m_video.empty() || !m_audio.empty();
  // All bits set stands for an unknown length or no audio. If audio is configured but only video
  // was added, the finished header says 0 samples.
  PutU64(h, 104, m_options.audio && finished ? m_nextSample : ~std::uint64_t{0});
  return h;
}

// Returns false so that callers can set the message and leave in one statement.
bool QzvWriter::Fail(std::string& error, const std::string& what) {
  error = m_path + ": " + what;
  return false;
}

// Writes the parts back to back under one chunk header and reports where the chunk starts and how
// long it is. Callers add their table entry only on success, so the tables do not list a chunk
// whose write was reported as failed.
bool QzvWriter::AddFrameChunk(qzvformat::Chunk kind, std::span<const std::span<const std::uint8_t>> parts,
                              std::uint64_t& pos, std::uint32_t& size, std::string& error) {
  std::uint64_t payload = 0;
  for (auto p : parts) payload += p.size();
  if (payload == 0) return Fail(error, "a frame needs at least one byte of data");
  // The limit leaves room for the chunk header, because the 32-bit size stored below is the sum of
  // both.
  if (payload > kMaxEntrySize - kLeafHeader) return Fail(error, "a frame of " + std::to_string(payload) + " bytes is too large");
  pos = m_pos;
  size = static_cast<std::uint32_t>(kLeafHeader + payload);
  bool ok = WriteHeader(kind, payload);
  for (auto p : parts) ok = ok && Write(p.data(), p.size());
  if (!ok) return Fail(error, std::string("write failed: ") + std::strerror(errno));
  return true;
}

bool QzvWriter::AddVideoFrame(std::span<const std::uint8_t> picture, std::string& error) {
  if (m_options.fieldFlag) return Fail(error, "a field-coded file takes two fields per frame");
  // Declared outside the block because data still refers to it when the chunk is written. The copy
  // is needed since the caller's picture is read-only; without a mask, or with mask 0, the picture
  // is written directly.
  Bytes masked;
  std::span<const std::uint8_t> data = picture;
  if (m_options.mask && *m_options.mask) {
    masked.assign(picture.begin(), picture.end());
    MaskPayload(masked, *m_options.mask);
    data = masked;
  }
  const std::span<const std::uint8_t> parts[] = {data};
  VideoEntry e{};
  if (!AddFrameChunk(fmt::Chunk::VideoFrame, parts, e.pos, e.size, error)) return false;
  m_video.push_back(e);
  return true;
}

bool QzvWriter::AddVideoFields(std::span<const std::uint8_t> fieldA, std::span<const std::uint8_t> fieldB,
                               std::string& error) {
  if (!m_options.fieldFlag) return Fail(error, "a frame-coded file takes one picture per frame");
  if (fieldA.empty() || fieldB.empty()) return Fail(error, "a field needs at least one byte of data");
  // Checked before FieldPayload cuts the sizes to 32 bits. Two fields can each pass and still be
  // too large together; AddFrameChunk catches that from the joined payload.
  if (fieldA.size() > kMaxEntrySize || fieldB.size() > kMaxEntrySize) return Fail(error, "a field is too large");
  Bytes payload = FieldPayload(fieldA, fieldB);
  // The mask runs over the joined payload, so the field tags and sizes are masked along with the
  // data.
  if (m_options.mask && *m_options.mask) MaskPayload(payload, *m_options.mask);
  const std::span<const std::uint8_t> parts[] = {payload};
  VideoEntry e{};
  if (!AddFrameChunk(fmt::Chunk::VideoFrame, parts, e.pos, e.size, error)) return false;
  m_video.push_back(e);
  return true;
}

// Repeats the previous table entry without writing any bytes. Both frame numbers then lead to the
// same chunk, and the frame count in the header still rises by one.
bool QzvWriter::AddDroppedFrame(std::string& error) {
  if (m_video.empty()) return Fail(error, "the first frame cannot be a dropped frame");
  m_video.push_back(m_video.back());
  return true;
}

bool QzvWriter::AddAudioFrame(std::span<const std::uint8_t> samples, std::uint32_t sampleCount, std::string& error) {
  if (!m_options.audio) return Fail(error, "the file has no audio format");
  // Compares in 64 bits so that a large sample count cannot wrap into a matching size. A count of
  // 0 with no bytes is accepted, because the chunk still contains its audio header.
  if (samples.size() != static_cast<std::uint64_t>(sampleCount) * m_options.audio->BlockAlign()) {
    return Fail(error, "an audio frame of " + std::to_string(sampleCount) + " samples needs " +
                           std::to_string(static_cast<std::uint64_t>(sampleCount) * m_options.audio->BlockAlign()) +
                           " bytes, not " + std::to_string(samples.size()));
  }
  Bytes header(kAudioFrameHeaderSize, 0);
  PutU32(header, 0, kAudioFrameHeaderSize);
  PutU64(header, 4, m_nextSample);
  PutU32(header, 12, sampleCount);
  const std::span<const std::uint8_t> parts[] = {header, samples};
  AudioEntry e{};
  if (!AddFrameChunk(fmt::Chunk::AudioFrame, parts, e.pos, e.size, error)) return false;
  // The running position moves only after the chunk is written, so a failed frame leaves no gap.
  // Frames of 1920 samples start at 0, 1920 and 3840.
  e.startSample = m_nextSample;
  e.lengthSamples = sampleCount;
  m_nextSample += sampleCount;
  m_audio.push_back(e);
  return true;
}

// Writes the tables, patches the headers and closes the file; it needs at least one video frame.
// If it fails before the close, m_file stays set and the destructor closes it.
bool QzvWriter::Finish(std::string& error) {
  if (!m_file) return Fail(error, "already finished");
  if (m_video.empty()) return Fail(error, "a QZV file needs at least one video frame");
  // Taken before the tables are written, because they lie behind the list and must not count
  // towards its size.
  const std::uint64_t listEnd = m_pos;

  // Every form of the table, in the format's order; their sizes are known in advance.
  const Bytes table = fmt::TableBytes(m_video, m_audio);
  bool ok = Write(table.data(), table.size());
  if (!ok) return Fail(error, std::string("write failed: ") + std::strerror(errno));

  // A torn file keeps the zero sizes and counts that Create wrote, like a capture that broke off
  // before its end.
  if (!Torn()) {
    // The capture is complete: sizes and counts as a capture component patches them at the end.
    Bytes size(8);
    PutU64(size, 0, m_pos - kListHeader);
    ok = PatchAt(8, size.data(), size.size());
    // Sizes leave out the list's own header: a list that starts at 1000 and ends at 5000 gets 4000
    // - kListHeader. The size field sits 8 bytes into the header, behind the ID.
    PutU64(size, 0, listEnd - m_listPos - kListHeader);
    ok = ok && PatchAt(m_listPos + 8, size.data(), size.size());
    const Bytes header = VideoHeaderBytes();
    ok = ok && PatchAt(m_headerPos, header.data(), header.size());
    if (m_shortHeaderPos) ok = ok && PatchAt(m_shortHeaderPos, header.data(), kShortVideoHeaderSize);
    if (!ok) return Fail(error, std::string("cannot update the sizes: ") + std::strerror(errno));
  }
  // Closing flushes what is still buffered, so a full disk may show up only here. The stream is
  // gone even when this fails, hence m_file is cleared before the result is checked.
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  if (!closed) return Fail(error, std::string("close failed: ") + std::strerror(errno));
  return true;
}

}  // namespace qzvwriter
