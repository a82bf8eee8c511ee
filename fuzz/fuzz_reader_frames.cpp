// Reads video frames of the input file through Init, SetColorFormat, GetVideoFrame and Exit, with
// a fake JPEG decoder put in place of the codec module through the reader's decoder factory, so
// that reading and checking the frame chunks, unmasking, the field payloads, weaving, the YV12 to
// YUY2 conversion and the frame cache all run on hostile bytes.
// Input: host byte (features, see FuzzReader.h), choice byte (field order flags in bits 0-1, the
// decoder's own format in bits 2-4, buffer widths in bits 5-7), then the file.
// The fake decoder makes a frame from the reader's allocator at the header's size (half its
// height for a field) and fills it; the first payload byte can make it fail (7 mod 8), fail and
// leave its frame in the slot (6) or decode a picture of a size taken from the payload (5).
// Invariants: no crash, leak or sanitizer report; a delivered picture has a header of positive
// size whose image fits in the frame's memory; after Exit no user or video user is counted, every
// decoder reference is back, and the file keeps every byte.
#include "FuzzDecoder.h"

namespace {

using qzvfuzz::FakeDecoder;
using qzvfuzz::kColorYVU9;
using qzvfuzz::kNative;

FakeDecoder* g_decoder = nullptr;

HRESULT FakeCodecFactory(REFCLSID clsid, REFIID iid, void** out, LONG) noexcept {
  QZV_FUZZ_REQUIRE(IsEqualGUID(clsid, CLSID_QZJpegCodec) && IsEqualGUID(iid, IID_IJpegDecoder));
  *out = nullptr;
  if (!g_decoder) return E_FAIL;
  g_decoder->AddRef();
  *out = static_cast<IJpegDecoder*>(g_decoder);
  return S_OK;
}

// A delivered picture: the delivered frame's own header, of positive size, whose image lies
// inside the frame's memory (every byte is read, so ASan checks the bounds).
void CheckPicture(CJpegVideoStream& reader, const BITMAPINFOHEADER* header) {
  IQZVideoFrame* frame = reader.State().m_pDeliveredFrame.Get();
  QZV_FUZZ_REQUIRE(header != nullptr && frame != nullptr && frame->GetHeader() == header);
  QZV_FUZZ_REQUIRE(header->biWidth > 0 && header->biHeight != 0);
  const std::uint64_t image = GetDibImageSize(header);
  QZV_FUZZ_REQUIRE(image >= CalcImageSize(header) && image <= frame->GetSize());
  const auto* bits = static_cast<const std::uint8_t*>(frame->GetBits());
  QZV_FUZZ_REQUIRE(bits != nullptr);
  unsigned sum = 0;
  for (std::uint64_t i = 0; i < image; ++i) sum += bits[i];
  static volatile unsigned sink = 0;
  sink = sink + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const auto hostBits = static_cast<std::uint8_t>(params.Take(1));
  const auto choice = static_cast<std::uint8_t>(params.Take(1));
  const std::span<const std::uint8_t> file = params.Rest();
  const std::string path = qzvfuzz::ScratchDir().Write("frames.qzv", file);

  FakeDecoder decoder;
  decoder.native = kNative[(choice >> 2) & 7];
  g_decoder = &decoder;
  ReplaceDecoderFactory(&FakeCodecFactory);  // for the whole process

  CJpegVideoStream* reader = qzvfuzz::NewReader(hostBits);
  auto* stream = static_cast<IQZVideoStream*>(reader);
  auto* colors = static_cast<IQZColorFormatSupport*>(reader);
  constexpr LONG kFieldOrders[] = {0, 0x200, 0x400, 0x8000};
  const HRESULT init = stream->Init(path.c_str(), nullptr, kFieldOrders[choice & 3]);
  QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(init));
  if (const JPEGVIDEOHEADER* h = reader->State().m_pVideoHeader.get()) {
    decoder.width = h->jpgvh_lWidth;
    decoder.height = h->jpgvh_lHeight;
    decoder.fields = (h->jpgvh_ulFlags & (QZV_FLAG_FIELDS_FIRST | QZV_FLAG_FIELDS_SECOND)) != 0;
  }

  LONGLONG duration = 0;
  if (FAILED(stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &duration))) duration = 0;
  const LONGLONG times[] = {0, 0, duration / 2, duration - 1, duration, 40, 0, duration + 1000, -40};
  const GUID* formats[] = {nullptr, &QZV_COLOR_YV12, &QZV_COLOR_YUY2, &QZV_COLOR_RGB24,
                           &QZV_COLOR_YV16, &QZV_COLOR_YV24, &QZV_COLOR_RGB8, &kColorYVU9};
  const LONG widthOdd = decoder.width > 0 && decoder.width < 8192 ? decoder.width + 1 + 2 * (choice >> 5) : 0;
  int k = 0;
  for (LONGLONG ms : times) {
    const GUID* format = formats[(k + choice) % 8];
    if (format) {
      const LONG bufferWidth = (k % 3 == 2) ? widthOdd : (k % 3 == 1 ? decoder.width : 0);
      const ULONG flags = QZV_COLOR_FORMAT_REQUEST | (bufferWidth ? 0x8u : 0u);
      QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(colors->SetColorFormat(format, bufferWidth, flags)));
    }
    const BITMAPINFOHEADER* header = nullptr;
    const HRESULT hr = stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
    QZV_FUZZ_REQUIRE(qzvfuzz::IsReaderResult(hr));
    if (SUCCEEDED(hr)) CheckPicture(*reader, header);
    else QZV_FUZZ_REQUIRE(header == nullptr);
    ++k;
  }

  QZV_FUZZ_REQUIRE(stream->Exit() == S_OK);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumVideoReaders == 0);
  qzvfuzz::ReleaseReader(reader);
  decoder.allocator.Reset();
  QZV_FUZZ_REQUIRE(decoder.refs == 0);
  g_decoder = nullptr;

  const qzvtest::Bytes after = qzvtest::ReadWholeFile(path);
  QZV_FUZZ_REQUIRE(after.size() == file.size());
  QZV_FUZZ_REQUIRE(file.empty() || std::memcmp(after.data(), file.data(), file.size()) == 0);
  return 0;
}
