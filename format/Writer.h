// The container's bytes as a writer lays them down: chunk and list headers, and every form of the
// frame table from one list of entries (format/Container.h's kTableForms, in its order). Standard
// library only; the caller writes the bytes wherever it writes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/Container.h"

namespace qzvformat {

using Bytes = std::vector<std::uint8_t>;

// A table entry of a video frame: header position of its chunk, whole chunk size.
struct VideoEntry {
  std::uint64_t pos;
  std::uint32_t size;
};
// A table entry of an audio frame: as a video entry, then its first sample and its sample count.
struct AudioEntry {
  std::uint64_t pos;
  std::uint32_t size;
  std::uint64_t startSample;
  std::uint32_t lengthSamples;
};

inline void AppendU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void AppendU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void AppendId(Bytes& out, std::string_view id) { out.insert(out.end(), id.begin(), id.end()); }

// The header of a 64-bit chunk of that kind and payload size; a list's header carries its type.
inline void AppendHeader(Bytes& out, Chunk c, std::uint64_t size) {
  const ChunkRule& r = Rule(c);
  AppendId(out, r.id);
  AppendU64(out, size);
  if (IsListId(r.id.data())) AppendId(out, r.listType);
}

// One form of the table, its chunk header included; a position table under its alternative ID
// when alternative is set. At least one video entry.
inline void AppendTableForm(Bytes& out, TableForm f, std::span<const VideoEntry> video, std::span<const AudioEntry> audio,
                            bool alternative = false) {
  const TableFormRule& form = Form(f);
  const Chunk c = alternative && form.alternative != Chunk::None ? form.alternative : form.chunk;
  out.reserve(out.size() + kListHeader + form.payloadSize(video.size(), audio.size()));
  AppendHeader(out, c, form.payloadSize(video.size(), audio.size()));
  switch (f) {
    case TableForm::PositionTable:
      // The position of every video frame, then the end of the last one.
      for (const VideoEntry& e : video) AppendU64(out, e.pos);
      AppendU64(out, video.empty() ? 0 : video.back().pos + video.back().size);
      break;
    case TableForm::EntryList:
      for (const VideoEntry& e : video) {
        AppendId(out, Rule(Chunk::VideoEntry).id);
        AppendU32(out, static_cast<std::uint32_t>(Rule(Chunk::VideoEntry).size));
        AppendU64(out, e.pos);
        AppendU32(out, e.size);
      }
      for (const AudioEntry& e : audio) {
        AppendId(out, Rule(Chunk::AudioEntry).id);
        AppendU32(out, static_cast<std::uint32_t>(Rule(Chunk::AudioEntry).size));
        AppendU64(out, e.pos);
        AppendU32(out, e.size);
        AppendU64(out, e.startSample);
        AppendU32(out, e.lengthSamples);
      }
      break;
  }
}

// Every form of the table, in the order of kTableForms.
inline Bytes TableBytes(std::span<const VideoEntry> video, std::span<const AudioEntry> audio) {
  Bytes out;
  for (const TableFormRule& form : kTableForms) AppendTableForm(out, form.form, video, audio);
  return out;
}

}  // namespace qzvformat
