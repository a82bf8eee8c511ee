// `qzv make --from` (toolkit/make_from.h) on any bytes that libavformat may take for a media file
// (the seeds are small MKV, AVI and MOV files of MJPEG and PCM that scripts/fuzz.sh makes with
// ffmpeg): the packets to frames, the split into fields, the PCM to audio frames, time stamps to
// dropped frames.
// Input: the media file.
// Invariants: a failure leaves no output; a capture that was written reads its frame table as
// stored (the counts the summary gives, video frames and dropped frames together) and passes its
// check, the reader accepts its header records, its audio frames hold the summary's samples, and
// its video frames are the input's video packets in order, byte for byte (a packet of two fields
// as the pair of fields).
#include <cstring>
#include <filesystem>
#include <vector>

#include "FuzzReader.h"
#include "QZVShared/FrameTable.h"
#include "make_from.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using qzvtest::Bytes;

// The non-empty packets of the stream make --from takes as the video.
std::vector<Bytes> VideoPackets(const std::string& path) {
  std::vector<Bytes> packets;
  AVFormatContext* input = nullptr;
  QZV_FUZZ_REQUIRE(avformat_open_input(&input, path.c_str(), nullptr, nullptr) == 0);
  QZV_FUZZ_REQUIRE(avformat_find_stream_info(input, nullptr) >= 0);
  const int vi = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  QZV_FUZZ_REQUIRE(vi >= 0);
  AVPacket* packet = av_packet_alloc();
  QZV_FUZZ_REQUIRE(packet != nullptr);
  while (av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == vi && packet->size > 0) packets.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  return packets;
}

Bytes FieldPayload(const Bytes& packet) {
  const std::size_t a = qzvremux::JpegPictureEnd(packet.data(), packet.size());
  QZV_FUZZ_REQUIRE(a > 0 && a < packet.size());
  Bytes out;
  auto tag = [&](const char* id, std::size_t n) {
    out.insert(out.end(), id, id + 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  tag("FLDA", a);
  out.insert(out.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(a));
  tag("FLDB", packet.size() - a);
  out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(a), packet.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = qzvfuzz::ScratchDir().Write("input.media", {data, size});
  const std::string out = qzvfuzz::ScratchDir().Path() + "/made.qzv";
  std::filesystem::remove(out);
  qzvremux::MakeFromSummary s;
  std::string error;
  if (!qzvremux::MakeFrom(in, out, nullptr, s, error)) {
    QZV_FUZZ_REQUIRE(!error.empty());
    QZV_FUZZ_REQUIRE(!std::filesystem::exists(out));
    return 0;
  }
  QZV_FUZZ_REQUIRE(s.frames > 0 && s.dropped >= 0 && s.dropped < s.frames && s.audioFrames >= 0);
  const Bytes file = qzvtest::ReadWholeFile(out);
  {
    qzvtest::FileHandle f = qzvtest::FileHandle::Open(out);
    QZV_FUZZ_REQUIRE(f.Valid());
    CQZVFrameTable* t = CQZVFrameTable::Read(f.Get(), 6, static_cast<ULONGLONG>(s.frames), static_cast<ULONGLONG>(s.audioFrames));
    QZV_FUZZ_REQUIRE(t != nullptr);
    QZV_FUZZ_REQUIRE(SUCCEEDED(t->Check()));
    std::uint64_t samples = 0;
    for (ULONGLONG i = 0; i < t->ft_nAudioFrames; ++i) samples += t->ft_pafte[i].ulLengthSamples;
    QZV_FUZZ_REQUIRE(samples == s.samples);
    // A dropped frame repeats the entry before it; every other entry is the next packet.
    const std::vector<Bytes> packets = VideoPackets(in);
    std::size_t next = 0;
    std::int64_t dropped = 0;
    for (ULONGLONG i = 0; i < t->ft_nVideoFrames; ++i) {
      const VFTE& e = t->ft_pvfte[i];
      if (i > 0 && e.ui64Pos == t->ft_pvfte[i - 1].ui64Pos) {
        ++dropped;
        continue;
      }
      QZV_FUZZ_REQUIRE(next < packets.size());
      QZV_FUZZ_REQUIRE(e.sztSize >= 16 && e.ui64Pos + e.sztSize <= file.size());
      const Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(e.ui64Pos + 16),
                          file.begin() + static_cast<std::ptrdiff_t>(e.ui64Pos + e.sztSize));
      QZV_FUZZ_REQUIRE(payload == (s.fields ? FieldPayload(packets[next]) : packets[next]));
      ++next;
    }
    QZV_FUZZ_REQUIRE(next == packets.size() && dropped == s.dropped);
    CQZVFrameTable::DestroyAndFree(t);
  }
  CJpegVideoStream* reader = qzvfuzz::NewReader(0);
  LONG r1 = 0, r2 = 0;
  QZV_FUZZ_REQUIRE(static_cast<IQZVideoStream*>(reader)->CheckFile(out.c_str(), &r1, &r2) == S_OK);
  qzvfuzz::ReleaseReader(reader);
  std::filesystem::remove(out);
  return 0;
}
