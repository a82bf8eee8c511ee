// The reader with decoding ahead on (QZV_DECODE_AHEAD) against the reader without it, on any
// file: the same walk of requests through Init, SetColorFormat, GetVideoFrame and Exit, first on
// the one-thread path, then with worker threads that read frame chunks, parse field sizes and
// decode ahead of the host. Every request must answer the same and deliver the same picture
// (header and image, byte for byte).
// Input: host byte (features, see FuzzReader.h), choice byte (field order flags in bits 0-1, the
// decoder's own format in bits 2-4, bit 5 two workers instead of one, bits 6-7 the colour format
// asked for), jump byte (where the walk goes back to after its first steps), then the file. The
// decoders are the fake of FuzzDecoder.h: the reader's own, and one more for each worker.
// Invariants: the same results and pictures; after Exit no user or video user is counted, every
// decoder reference (the workers' too) is back, and the file keeps every byte.
#include <deque>
#include <mutex>
#include <vector>

#include "FuzzDecoder.h"

namespace {

using qzvfuzz::FakeDecoder;

// The decoders of one reading: the first is the reader's own, every later one a worker's.
struct Decoders {
  std::deque<FakeDecoder> made;
  LONG native = 0, width = 0, height = 0;
  bool fields = false;
};
Decoders* g_decoders = nullptr;
std::mutex g_factoryLock;  // workers may make their decoders on their own threads

HRESULT Factory(REFCLSID clsid, REFIID iid, void** out, LONG) noexcept {
  QZV_FUZZ_REQUIRE(IsEqualGUID(clsid, CLSID_QZJpegCodec) && IsEqualGUID(iid, IID_IJpegDecoder));
  *out = nullptr;
  const std::lock_guard<std::mutex> lock(g_factoryLock);
  if (!g_decoders) return E_FAIL;
  FakeDecoder& d = g_decoders->made.emplace_back();
  d.native = g_decoders->native;
  d.width = g_decoders->width;
  d.height = g_decoders->height;
  d.fields = g_decoders->fields;
  d.AddRef();
  *out = static_cast<IJpegDecoder*>(&d);
  return S_OK;
}

struct Answer {
  HRESULT hr = E_FAIL;
  qzvtest::Bytes picture;  // header and image
  bool operator==(const Answer&) const = default;
};

struct Walk {
  HRESULT init = E_FAIL;
  std::vector<Answer> answers;
};

Walk Run(const std::string& path, std::uint8_t hostBits, std::uint8_t choice, std::uint8_t jump, const char* ahead) {
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", ahead);
  Decoders decoders;
  decoders.native = qzvfuzz::kNative[(choice >> 2) & 7];
  g_decoders = &decoders;

  CJpegVideoStream* reader = qzvfuzz::NewReader(hostBits);
  auto* stream = static_cast<IQZVideoStream*>(reader);
  auto* colors = static_cast<IQZColorFormatSupport*>(reader);
  constexpr LONG kFieldOrders[] = {0, 0x200, 0x400, 0x8000};
  Walk walk;
  // The header's picture is known once Init has read it; the decoders made from then on use it.
  walk.init = stream->Init(path.c_str(), nullptr, kFieldOrders[choice & 3]);
  QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(walk.init));
  if (const JPEGVIDEOHEADER* h = reader->State().m_pVideoHeader.get()) {
    decoders.width = h->jpgvh_lWidth;
    decoders.height = h->jpgvh_lHeight;
    decoders.fields = (h->jpgvh_ulFlags & (QZV_FLAG_FIELDS_FIRST | QZV_FLAG_FIELDS_SECOND)) != 0;
    for (FakeDecoder& d : decoders.made) {
      d.width = decoders.width;
      d.height = decoders.height;
      d.fields = decoders.fields;
    }
  }
  const GUID* formats[] = {nullptr, &QZV_COLOR_YV12, &QZV_COLOR_YUY2, &QZV_COLOR_RGB24};
  if (const GUID* format = formats[choice >> 6]) {
    QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(colors->SetColorFormat(format, 0, QZV_COLOR_FORMAT_REQUEST)));
  }

  // Frame i is asked for at the middle of its time; the walk goes forward, back to the jump byte's
  // frame, and forward again.
  const LONGLONG frames = reader->Headers().NumVideoFrames();
  LONGLONG duration = 0;
  if (FAILED(stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &duration))) duration = 0;
  std::vector<LONGLONG> indices;
  for (LONGLONG i = 0; i < 8; ++i) indices.push_back(i);
  for (LONGLONG i = 0; i < 6; ++i) indices.push_back(jump % 8 + i);
  for (LONGLONG i : indices) {
    LONGLONG ms = i * 40;
    if (frames > 0 && duration > 0 && duration < (LONGLONG{1} << 40)) {
      ms = static_cast<LONGLONG>(static_cast<long double>(2 * i + 1) * static_cast<long double>(duration) /
                                 (2.0L * static_cast<long double>(frames)));
    }
    const BITMAPINFOHEADER* header = nullptr;
    Answer a;
    a.hr = stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
    QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(a.hr));
    if (SUCCEEDED(a.hr)) {
      QZV_FUZZ_REQUIRE(header != nullptr);
      IQZVideoFrame* frame = reader->State().m_pDeliveredFrame.Get();
      QZV_FUZZ_REQUIRE(frame != nullptr && frame->GetHeader() == header);
      const std::uint64_t image = GetDibImageSize(header);
      QZV_FUZZ_REQUIRE(header->biSize >= sizeof(BITMAPINFOHEADER) && image <= frame->GetSize());
      const auto* h = reinterpret_cast<const std::uint8_t*>(header);
      const auto* bits = static_cast<const std::uint8_t*>(frame->GetBits());
      a.picture.assign(h, h + sizeof(BITMAPINFOHEADER));
      a.picture.insert(a.picture.end(), bits, bits + image);
    } else {
      QZV_FUZZ_REQUIRE(header == nullptr);
    }
    walk.answers.push_back(std::move(a));
  }

  QZV_FUZZ_REQUIRE(stream->Exit() == S_OK);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumVideoReaders == 0);
  qzvfuzz::ReleaseReader(reader);
  for (FakeDecoder& d : decoders.made) {
    d.allocator.Reset();
    QZV_FUZZ_REQUIRE(d.refs == 0);
  }
  g_decoders = nullptr;
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", nullptr);
  return walk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const auto hostBits = static_cast<std::uint8_t>(params.Take(1));
  const auto choice = static_cast<std::uint8_t>(params.Take(1));
  const auto jump = static_cast<std::uint8_t>(params.Take(1));
  const std::span<const std::uint8_t> file = params.Rest();
  const std::string path = qzvfuzz::ScratchDir().Write("ahead.qzv", file);
  ReplaceDecoderFactory(&Factory);  // for the whole process

  const Walk plain = Run(path, hostBits, choice, jump, "0");
  const Walk ahead = Run(path, hostBits, choice, jump, (choice & 0x20) ? "2" : "1");
  QZV_FUZZ_REQUIRE(plain.init == ahead.init);
  QZV_FUZZ_REQUIRE(plain.answers.size() == ahead.answers.size());
  for (std::size_t i = 0; i < plain.answers.size(); ++i) {
    if (!(plain.answers[i] == ahead.answers[i])) {
      const qzvtest::Bytes &a = plain.answers[i].picture, &b = ahead.answers[i].picture;
      std::size_t at = 0;
      while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
      BITMAPINFOHEADER h{};
      if (a.size() >= sizeof h) std::memcpy(&h, a.data(), sizeof h);
      std::fprintf(stderr, "request %zu: %08lx and %zu bytes without decoding ahead, %08lx and %zu bytes with it, "
                   "first difference at byte %zu (picture %ld x %ld, code %08lx)\n", i,
                   static_cast<unsigned long>(plain.answers[i].hr), a.size(), static_cast<unsigned long>(ahead.answers[i].hr),
                   b.size(), at, static_cast<long>(h.biWidth), static_cast<long>(h.biHeight),
                   static_cast<unsigned long>(h.biCompression));
    }
    QZV_FUZZ_REQUIRE(plain.answers[i] == ahead.answers[i]);
  }
  const qzvtest::Bytes after = qzvtest::ReadWholeFile(path);
  QZV_FUZZ_REQUIRE(after.size() == file.size());
  QZV_FUZZ_REQUIRE(file.empty() || std::memcmp(after.data(), file.data(), file.size()) == 0);
  return 0;
}
