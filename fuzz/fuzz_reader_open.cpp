// Opens the input as a QZV file the way a host probes and reads it: CheckFile, GetVideoInfo,
// GetTime, then the audio interface (CheckAudioFile, OpenAudio, GetAudioInfo, GetAudioBuffer at
// the start, inside, around the end and past it, with byte counts that are no whole number of
// sample frames, into buffers with a guard behind them), CloseAudio. Input: a host byte (features,
// see FuzzReader.h; bits 4-7 choose the odd byte counts), then the file.
// Invariants: every result is one the reader documents, lengths and counts are never negative,
// GetAudioBuffer writes nothing beyond its byte count (nothing at all when it fails), the file
// keeps every byte (the fake host gives no consent to a repair), and at the end no user is
// counted and every reference is back.
#include <cstring>
#include <vector>

#include "FuzzReader.h"

namespace {

using qzvfuzz::IsReaderResult;

// Fills byteCount bytes from start into a buffer with a guard of its own fill behind it.
void ReadAudio(IQZBasicAudioReader* audio, LONGLONG start, LONG byteCount) {
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kFill = 0xC3;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(byteCount) + kGuard, kFill);
  const HRESULT hr = audio->GetAudioBuffer(start, buffer.data(), byteCount);
  QZV_FUZZ_REQUIRE(IsReaderResult(hr));
  const std::size_t untouched = FAILED(hr) ? 0 : static_cast<std::size_t>(byteCount);
  for (std::size_t i = untouched; i < buffer.size(); ++i) QZV_FUZZ_REQUIRE(buffer[i] == kFill);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const auto hostBits = static_cast<std::uint8_t>(params.Take(1));
  const std::span<const std::uint8_t> file = params.Rest();
  const std::string path = qzvfuzz::ScratchDir().Write("open.qzv", file);
  const char* name = path.c_str();

  CJpegVideoStream* reader = qzvfuzz::NewReader(hostBits);
  auto* stream = static_cast<IQZVideoStream*>(reader);

  LONG r1 = 7, r2 = 7;
  const HRESULT check = stream->CheckFile(name, &r1, &r2);
  QZV_FUZZ_REQUIRE(IsReaderResult(check));
  QZV_FUZZ_REQUIRE(r1 == 0 && r2 == 0);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);

  VideoStreamInfo info{};
  info.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  const HRESULT hrInfo = stream->GetVideoInfo(&info);
  QZV_FUZZ_REQUIRE(IsReaderResult(hrInfo));
  if (hrInfo == S_OK) {
    QZV_FUZZ_REQUIRE(info.ulValidMask == QZV_VSI_VALID_MASK || info.ulValidMask == QZV_VSI_VALID_MASK_ASPECT);
  }

  LONGLONG value = -5;
  HRESULT hr = stream->GetTime(QZV_TIME_START, QZV_TIME_FORMAT_MS, &value);
  QZV_FUZZ_REQUIRE(IsReaderResult(hr));
  if (hr == S_OK) QZV_FUZZ_REQUIRE(value == 0);
  value = -5;
  hr = stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &value);
  QZV_FUZZ_REQUIRE(IsReaderResult(hr));
  if (SUCCEEDED(hr)) QZV_FUZZ_REQUIRE(value >= 0);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);

  IQZBasicAudioReader* audio = nullptr;
  QZV_FUZZ_REQUIRE(stream->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)) == S_OK);
  QZV_FUZZ_REQUIRE(IsReaderResult(audio->CheckAudioFile(name)));
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);
  const HRESULT open = audio->OpenAudio(name);
  QZV_FUZZ_REQUIRE(IsReaderResult(open));
  {  // also after a failed open: the calls must then fail cleanly
    QZV_FUZZ_REQUIRE(reader->Headers().NumVideoFrames() >= 0);
    QZV_FUZZ_REQUIRE(reader->Headers().NumAudioFrames() >= 0);
    AudioStreamInfo ainfo{};
    const HRESULT hrAudio = audio->GetAudioInfo(&ainfo);
    QZV_FUZZ_REQUIRE(IsReaderResult(hrAudio));
    LONGLONG total = 0;
    if (hrAudio == S_OK) {
      QZV_FUZZ_REQUIRE(ainfo.llTotalSamples >= 0);
      total = ainfo.llTotalSamples;
    }
    // Byte counts that are no whole number of sample frames of most formats.
    const LONG odd = 1 + 2 * (hostBits >> 4);
    const LONG counts[] = {odd, 4003, 3 * odd + 64, 0};
    const LONGLONG starts[] = {0, total / 2, total - 1, total - 3, total, total + 1, -1};
    int k = 0;
    for (LONGLONG start : starts) ReadAudio(audio, start, counts[k++ % 4]);
  }
  QZV_FUZZ_REQUIRE(audio->CloseAudio() == S_OK);
  QZV_FUZZ_REQUIRE(reader->State().m_lNumReaders == 0);
  audio->Release();

  qzvfuzz::ReleaseReader(reader);
  const qzvtest::Bytes after = qzvtest::ReadWholeFile(path);
  QZV_FUZZ_REQUIRE(after.size() == file.size());
  QZV_FUZZ_REQUIRE(file.empty() || std::memcmp(after.data(), file.data(), file.size()) == 0);
  return 0;
}
