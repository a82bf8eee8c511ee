// The frames of a frame table as plain vectors, for targets that compare the tables of two runs.
#pragma once

#include <cstring>
#include <vector>

#include "QZVShared/FrameTable.h"

namespace qzvfuzz {

struct Frames {
  std::vector<VFTE> video;
  std::vector<AFTE> audio;

  static Frames Of(const CQZVFrameTable* table) {
    Frames f;
    f.video.assign(table->ft_pvfte, table->ft_pvfte + table->ft_nVideoFrames);
    if (table->ft_nAudioFrames) f.audio.assign(table->ft_pafte, table->ft_pafte + table->ft_nAudioFrames);
    return f;
  }
  bool operator==(const Frames& o) const {
    return video.size() == o.video.size() && audio.size() == o.audio.size() &&
           (video.empty() || std::memcmp(video.data(), o.video.data(), sizeof(VFTE) * video.size()) == 0) &&
           (audio.empty() || std::memcmp(audio.data(), o.audio.data(), sizeof(AFTE) * audio.size()) == 0);
  }
};

}  // namespace qzvfuzz
