// The reader's frame table load: a table read from the file, a rebuild with and without the host's
// consent, the header write-back after a rebuild, and files whose header is authoritative.
#include "attach_fixture.h"
#include "support/FakeProgress.h"

using attachtest::MaxSize;
using attachtest::ReaderFixture;
using qzvtest::Bytes;

namespace {

// The tests only check that this text is absent, so a changed wording in the reader would let
// those checks pass without testing anything. Keep it equal to the reader's message.
const WCHAR kRewriteFailed[] = TEXT("CQZVideoStream::ReadFrameTable:  WARNING failed to rewrite header after frame table rebuild\n");

// Video header record as it stands in the file at the header chunk's data.
qzvtest::VideoHeaderRecord HeaderOnDisk(const Bytes& file, std::size_t headerPos, std::size_t n = 112) {
  // Only the first n bytes of h are filled. After a call with a smaller n, only fields within
  // those bytes may be compared.
  qzvtest::VideoHeaderRecord h;
  // The 16 bytes skipped are the chunk's own header. Nothing checks the length here, so the file
  // must reach at least headerPos + 16 + n.
  std::memcpy(&h, file.data() + headerPos + 16, n);
  return h;
}

}  // namespace

// Gives the fixture's reader a progress object that records permission questions and answers them
// as a test sets. The binding belongs to one reader: after NewReader a test must call
// SetStatusInfo again if it wants to be asked.
class FrameTableLoadTest : public ReaderFixture {
 protected:
  // The base goes first because it makes the reader that receives the status record.
  void SetUp() override {
    ReaderFixture::SetUp();
    StatusInfo status{};
    status.pProgress = progress.Progress();
    ASSERT_EQ(R().SetStatusInfo(&status), S_OK);
  }
  // The base releases the reader first; only then must every reference to the progress object be
  // back. In the other order, a reference the reader still held would count as a leak.
  void TearDown() override {
    ReaderFixture::TearDown();
    EXPECT_EQ(progress.RefCount(), 0);
  }
  qzvtest::FakeProgress progress;
};

TEST_F(FrameTableLoadTest, ATableInTheFileIsReadAndNothingIsWritten) {
  const auto cap = qzvtest::BuildCapture(qzvtest::InterleavedCapture(4, true));
  const std::string path = Write("good.qzv", cap.bytes);
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  ASSERT_EQ(R().Attachment().ReadFrameTable(), S_OK);
  const CQZVFrameTable* table = R().State().m_pFileInfo.Get()->fi_pFrameTable;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->ft_nVideoFrames, 4u);
  EXPECT_EQ(table->ft_nAudioFrames, 4u);
  // Loading the table leaves no extra reference on the file info: the reader's own is the only
  // one.
  EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_lRefCount, 1);
  EXPECT_EQ(R().Attachment().ReadFrameTable(), S_OK) << "already there";
  EXPECT_TRUE(progress.PermissionCalls().empty());
  EXPECT_TRUE((R().State().m_bHasAudio != 0));
  // Stopped before the file is compared, so that anything written up to the detach would show.
  R().StopRead();
  EXPECT_EQ(qzvtest::ReadWholeFile(path), cap.bytes);

  // Without a header there is nothing to read a table for.
  EXPECT_EQ(R().Attachment().ReadFrameTable(), E_FAIL);
}

TEST_F(FrameTableLoadTest, ARebuiltTableRefreshesTheHeaderAndWritesItBack) {
  // A torn capture: no tables, header counts never written.
  auto spec = qzvtest::InterleavedCapture(4, false);
  // With the counts left out, the values checked after the load can only come from the rebuilt
  // table.
  spec.fillHeaderCounts = false;
  // Adds the second header record, QZJVHD64, which the write-back has to update as well.
  spec.writeHD = true;
  spec.tables = qzvtest::TableForms::None;
  const auto cap = qzvtest::BuildCapture(spec);
  const std::string path = Write("torn.qzv", cap.bytes);
  progress.SetPermission(S_OK);

  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  EXPECT_EQ(R().Attachment().ReadFrameTable(), S_OK) << "the header write's result";
  EXPECT_EQ(progress.PermissionCalls().size(), 1u);
  EXPECT_GE(progress.CountOf(qzvtest::FakeProgress::Call::Begin), 1) << "progress through the status record";
  const JPEGVIDEOHEADER* h = R().State().m_pVideoHeader.get();
  EXPECT_EQ(h->jpgvh_i64NumVideoFrames, 4);
  // The header holds the size of the largest whole chunk, which is what MaxSize takes from the
  // builder's entries.
  EXPECT_EQ(h->jpgvh_ulMaxVideoFrameSize, MaxSize(cap.video));
  EXPECT_NE(cap.header.ulMaxVideoFrameSize, MaxSize(cap.video)) << "was not in the header before";
  R().StopRead();

  const Bytes after = qzvtest::ReadWholeFile(path);
  ASSERT_GT(after.size(), cap.bytes.size()) << "the table was appended";
  // The record is still found at its old position: the header is rewritten in place while the
  // table goes to the end of the file.
  EXPECT_EQ(HeaderOnDisk(after, cap.headerPos).i64NumVideoFrames, 4);
  EXPECT_EQ(HeaderOnDisk(after, cap.headerPos).ulMaxVideoFrameSize, MaxSize(cap.video));
  // The first header chunk takes 16 + 112 = 128 bytes, so the next one starts at headerPos + 128
  // and its data at headerPos + 144. Only 72 bytes are copied from it.
  EXPECT_EQ(HeaderOnDisk(after, cap.headerPos + 128, 72).i64NumVideoFrames, 4) << "QZJVHD64 too";

  // The repaired file opens without another rebuild.
  NewReader();
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  EXPECT_EQ(R().Attachment().ReadFrameTable(), S_OK);
  EXPECT_EQ(progress.PermissionCalls().size(), 1u);
  R().StopRead();
}

TEST_F(FrameTableLoadTest, ARebuildWithoutConsentStaysInMemoryAndChangesNoByte) {
  auto spec = qzvtest::InterleavedCapture(4, false);
  spec.fillHeaderCounts = false;
  spec.writeHD = true;
  spec.tables = qzvtest::TableForms::None;
  const auto cap = qzvtest::BuildCapture(spec);
  const struct {
    const char* name;
    bool withProgress;
    HRESULT answer;
  } cases[] = {
      {"host gives no progress object, so nobody is asked", false, S_OK},
      {"host answers S_FALSE: go on without writing", true, S_FALSE},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new reader has no status record, which drops the one bound in SetUp. Without this the
    // first case would still have a progress object to ask.
    NewReader();
    if (c.withProgress) {
      StatusInfo status{};
      status.pProgress = progress.Progress();
      ASSERT_EQ(R().SetStatusInfo(&status), S_OK);
    }
    progress.SetPermission(c.answer);
    // A file name for each case, so that no case starts from a file another one has used.
    const std::string path = Write("noconsent" + std::to_string(n++) + ".qzv", cap.bytes);
    ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
    EXPECT_EQ(R().Attachment().ReadFrameTable(), S_OK) << "as a rebuild whose header write succeeded";
    ASSERT_NE(R().State().m_pFileInfo.Get()->fi_pFrameTable, nullptr);
    EXPECT_EQ(R().State().m_pVideoHeader.get()->jpgvh_i64NumVideoFrames, 4) << "counts refreshed in memory";
    R().StopRead();
    EXPECT_EQ(qzvtest::ReadWholeFile(path), cap.bytes);
  }
}

TEST_F(FrameTableLoadTest, AFileThatCannotBeOpenedForWritingIsReadFromTheRebuiltTableAndKeepsEveryByte) {
  // Another handle that shares only reads keeps the file from being opened for writing: the
  // repair fails before it writes anything, and the reader goes on from the table in memory.
  auto spec = qzvtest::InterleavedCapture(3, false);
  spec.tables = qzvtest::TableForms::None;
  const std::string path = WriteCapture("h2only.qzv", spec);
  const qzvtest::Bytes before = qzvtest::ReadWholeFile(path);
  // Consent is given, so the failure below comes from opening the file and not from a refusal.
  progress.SetPermission(S_OK);
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  // Opened after StartRead and kept to the end of the test, so it is in the way during the whole
  // repair.
  const qzvtest::FileHandle other = qzvtest::FileHandle::Open(path);
  ASSERT_TRUE(other.Valid());
  qzvtest::LogCapture capture;
  EXPECT_EQ(R().Attachment().ReadFrameTable(), S_OK);
  EXPECT_TRUE(capture.Contains(TEXT("CQZVFrameTable::Repair:  ERROR opening the file for writing failed"))) << capture.Dump();
  EXPECT_FALSE(capture.Contains(kRewriteFailed)) << "the reader writes no header after a failed repair";
  ASSERT_NE(R().State().m_pFileInfo.Get(), nullptr);
  ASSERT_NE(R().State().m_pFileInfo.Get()->fi_pFrameTable, nullptr);
  EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_pFrameTable->ft_nVideoFrames, 3u);
  R().StopRead();
  EXPECT_EQ(qzvtest::ReadWholeFile(path), before);
}

TEST_F(FrameTableLoadTest, ASinglePictureFileIsRebuiltInMemoryOnly) {
  auto spec = qzvtest::InterleavedCapture(1, false);
  spec.fillHeaderCounts = false;
  spec.writeHD = true;
  // The header claims 250 frames while the file holds one. The difference shows whether the
  // rebuilt count of 1 ever replaces the header's value.
  spec.header.i64NumVideoFrames = 250;
  spec.header.ulMaxVideoFrameSize = 80;
  spec.header.ulFlags = qzvtest::kFlagSinglePicture;
  spec.tables = qzvtest::TableForms::None;
  const auto cap = qzvtest::BuildCapture(spec);
  const std::string path = Write("single.qzv", cap.bytes);
  // Consent is given, so an unchanged file is due to the single picture flag and not to the host's
  // answer.
  progress.SetPermission(S_OK);

  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  qzvtest::LogCapture capture;
  // No header write follows here, so the caller sees the rebuild's own code instead of the S_OK of
  // a write.
  EXPECT_EQ(R().Attachment().ReadFrameTable(), S_FRAME_TABLE_REBUILT);
  ASSERT_NE(R().State().m_pFileInfo.Get()->fi_pFrameTable, nullptr);
  EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_pFrameTable->ft_nVideoFrames, 1u);
  EXPECT_EQ(R().Headers().NumVideoFrames(), 250);
  EXPECT_EQ(R().State().m_pVideoHeader.get()->jpgvh_i64NumVideoFrames, 250) << "counts not copied into the header";
  EXPECT_FALSE(capture.Contains(kRewriteFailed));
  R().StopRead();
  EXPECT_EQ(qzvtest::ReadWholeFile(path), cap.bytes) << "nothing written";
}

TEST_F(FrameTableLoadTest, ARefusedRebuildFailsAndChangesNothing) {
  auto spec = qzvtest::InterleavedCapture(3, false);
  spec.writeHD = true;
  spec.tables = qzvtest::TableForms::None;
  const auto cap = qzvtest::BuildCapture(spec);
  const std::string path = Write("refused.qzv", cap.bytes);
  // A failure code ends the load, unlike S_FALSE, which lets the rebuild go on in memory.
  progress.SetPermission(E_FAIL);
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  EXPECT_EQ(R().Attachment().ReadFrameTable(), E_FAIL);
  EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr) << "neither file info is kept";
  qzvtest::LogCapture capture;
  // The successful StartRead is still counted although the file info is gone. This call takes the
  // count back to 0 and logs that there was nothing to release.
  R().StopRead();
  EXPECT_TRUE(capture.Contains(TEXT("CQZVideoStream::StopRead:  WARNING invalid file info (StopRead called for a StartRead "
                                    "that failed?)\n")))
      << capture.Dump();
  EXPECT_EQ(R().State().m_lNumReaders, 0);
  EXPECT_EQ(qzvtest::ReadWholeFile(path), cap.bytes);
}
