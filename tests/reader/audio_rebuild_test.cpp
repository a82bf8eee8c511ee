// Audio of a capture without a frame table: OpenAudio rebuilds the table, and the audio format and
// samples are there afterwards whether the host let the reader write the table back or not.
#include "attach_fixture.h"
#include "audio_test_support.h"
#include "support/FakeProgress.h"


namespace {

class AudioRebuildTest : public attachtest::ReaderFixture {
 protected:
  void TearDown() override {
    if (audio) audio->Release();
    audio = nullptr;
    ReaderFixture::TearDown();
  }
  // A new reader with the progress object in its status record.
  void NewReaderWith(qzvtest::FakeProgress& progress) {
    if (audio) audio->Release();
    audio = nullptr;
    NewReader();
    StatusInfo status{};
    status.pProgress = progress.Progress();
    ASSERT_EQ(R().SetStatusInfo(&status), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)), S_OK);
  }
  IQZBasicAudioReader* audio = nullptr;
};

TEST_F(AudioRebuildTest, AudioWorksAfterARebuildWithOrWithoutConsent) {
  constexpr std::uint32_t kPerFrame = 100;
  constexpr std::size_t kFrames = 4;
  const struct {
    const char* name;
    HRESULT answer;  // the host's answer to the repair question
    bool rootClosed;
  } cases[] = {
      {"torn capture, consent", S_OK, false},
      {"torn capture, rebuilt in memory only", S_FALSE, false},
      {"tables cut off a closed file, consent", S_OK, true},
      {"tables cut off a closed file, rebuilt in memory only", S_FALSE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture cut before its tables and sizes were written: the header says nothing yet.
    auto spec = audiotest::AudioCapture(kFrames, kPerFrame);
    spec.fillHeaderCounts = false;
    spec.header.ulFlags = qzvtest::kFlagAvi;
    spec.tables = qzvtest::TableForms::None;
    spec.closeRoot = c.rootClosed;
    spec.closeFramesList = c.rootClosed;
    const qzvtest::Bytes before = qzvtest::BuildCapture(spec).bytes;
    const std::string path = Write(std::string(c.name) + ".qzv", before);

    qzvtest::FakeProgress progress;
    progress.SetPermission(c.answer);
    NewReaderWith(progress);
    for (int open = 1; open <= 2; ++open) {
      SCOPED_TRACE(open == 1 ? "first OpenAudio" : "second OpenAudio on the same reader");
      ASSERT_EQ(audio->OpenAudio(path.c_str()), S_OK);
      AudioStreamInfo info{};
      ASSERT_EQ(audio->GetAudioInfo(&info), S_OK);
      EXPECT_EQ(info.llTotalSamples, static_cast<LONGLONG>(kFrames * kPerFrame));
      EXPECT_EQ(info.wfx.nSamplesPerSec, 48000u);
      EXPECT_EQ(info.wfx.nChannels, 2);
      qzvtest::Bytes samples(kFrames * kPerFrame * 4);
      EXPECT_EQ(audio->GetAudioBuffer(0, samples.data(), static_cast<LONG>(samples.size())), S_OK);
      EXPECT_EQ(samples, audiotest::SampleBytes(0, kFrames * kPerFrame));
      EXPECT_EQ(audio->CloseAudio(), S_OK);
    }
    EXPECT_EQ(progress.PermissionCalls().size(), c.answer == S_OK ? 1u : 2u)
        << "asked again only while the file still has no table";
    const qzvtest::Bytes after = qzvtest::ReadWholeFile(path);
    if (c.answer == S_OK) {
      EXPECT_GT(after.size(), before.size()) << "the table was written back";
    } else {
      EXPECT_EQ(after, before) << "without consent no byte changes";
    }
  }
}

}  // namespace
