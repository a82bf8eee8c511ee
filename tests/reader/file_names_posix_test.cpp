// File names the host hands over that are not UTF-8 (POSIX names are bytes): a reader opens the
// very file named, never another one, and never writes into another one.
#include "attach_fixture.h"
#include "support/FakeProgress.h"

namespace {

class FileNamesTest : public attachtest::ReaderFixture {};

TEST_F(FileNamesTest, NamesThatDifferOnlyInBytesThatAreNotUtf8OpenTheirOwnFiles) {
  // Three files told apart by their frame counts; the last one is where a conversion that turns
  // such bytes into U+FFFD would land, and it has no frame table, so a rebuild with consent would
  // write into it.
  const struct {
    std::string name;
    std::size_t frames;
    bool tables;
  } files[] = {
      {"take\xFF.qzv", 2, true},
      {"take\xFE.qzv", 3, true},
      {"take\xEF\xBF\xBD.qzv", 4, false},
  };
  for (const auto& f : files) {
    auto spec = qzvtest::InterleavedCapture(f.frames, false);
    if (!f.tables) spec.tables = qzvtest::TableForms::None;
    Write(f.name, qzvtest::BuildCapture(spec).bytes);
  }
  const std::string decoy = dir.Path() + "/" + files[2].name;
  const qzvtest::Bytes decoyBytes = qzvtest::ReadWholeFile(decoy);

  qzvtest::FakeProgress progress;
  progress.SetPermission(S_OK);
  for (const auto& f : {files[0], files[1]}) {
    SCOPED_TRACE(testing::PrintToString(f.name));
    NewReader();
    StatusInfo status{};
    status.pProgress = progress.Progress();
    ASSERT_EQ(R().SetStatusInfo(&status), S_OK);
    const std::string path = dir.Path() + "/" + f.name;
    auto* stream = static_cast<IQZVideoStream*>(unknown);
    ASSERT_EQ(stream->CheckFile(path.c_str(), nullptr, nullptr), S_OK);
    LONGLONG ms = 0;
    EXPECT_EQ(stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &ms), S_OK);
    EXPECT_EQ(ms, static_cast<LONGLONG>(f.frames) * 40) << "the file named";
    IQZBasicAudioReader* audio = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)), S_OK);
    audio->OpenAudio(path.c_str());  // loads the table of the file named, which has one
    audio->CloseAudio();
    audio->Release();
  }
  EXPECT_TRUE(qzvtest::ReadWholeFile(decoy) == decoyBytes) << "the other file keeps every byte";
  EXPECT_TRUE(progress.PermissionCalls().empty()) << "no rebuild of another file was offered";
}

}  // namespace
