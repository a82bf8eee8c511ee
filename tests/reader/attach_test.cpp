// Attaching a reader to files: users of the attachment, switching files, the host's capture file
// info, file info references and the host's file probe.
#include "attach_fixture.h"

using attachtest::Has;
using attachtest::OpenInfo;
using attachtest::ReaderFixture;

namespace {

// Logged for a StopRead without a user, and also during a StartRead that fails on the headers.
const WCHAR kMoreStops[] = TEXT("CQZVideoStream::StopRead:  WARNING more calls to StopRead than successful calls to StartRead.\n");

// A complete capture with the given number of video frames. Tests choose different numbers to tell
// from the header which file is attached.
qzvtest::Bytes GoodFile(std::size_t frames = 3, bool audio = false) {
  return qzvtest::BuildCapture(qzvtest::InterleavedCapture(frames, audio)).bytes;
}

// Header records present, but the audio format comes first: the reader does not accept it.
qzvtest::Bytes FormatFirstFile() {
  // Audio is needed here: without it there would be no format chunk to move in front of the video
  // header.
  auto spec = qzvtest::InterleavedCapture(2, true);
  auto cap = qzvtest::BuildCapture(spec);
  // Swap the "QZJVH264" (16 + 112 bytes) and "QZWFMT64" (16 + 18 bytes) chunks behind the root header.
  qzvtest::Bytes b = cap.bytes;
  // h is the start of the video header chunk and f that of the format chunk, 16 + 112 = 128 bytes
  // later. The format chunk ends at f + 34, which is 16 + 18 bytes.
  const std::size_t h = cap.headerPos, f = h + 128;
  qzvtest::Bytes swapped(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(h));
  // The format chunk goes in first, then the video header chunk, then the rest. The two only trade
  // places, so the file keeps its length and everything from f + 34 on keeps its offset.
  swapped.insert(swapped.end(), b.begin() + static_cast<std::ptrdiff_t>(f), b.begin() + static_cast<std::ptrdiff_t>(f + 34));
  swapped.insert(swapped.end(), b.begin() + static_cast<std::ptrdiff_t>(h), b.begin() + static_cast<std::ptrdiff_t>(f));
  swapped.insert(swapped.end(), b.begin() + static_cast<std::ptrdiff_t>(f + 34), b.end());
  EXPECT_EQ(std::memcmp(swapped.data() + h, "QZWFMT64", 8), 0);
  return swapped;
}

}  // namespace

// Adds nothing to the fixture; it gives the tests below a suite name of their own.
class AttachTest : public ReaderFixture {};

TEST_F(AttachTest, UsersShareOneAttachmentAndTheLastStopReleasesIt) {
  const std::string path = Write("a.qzv", GoodFile());
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  CQZVFileInfo* info = R().State().m_pFileInfo.Get();
  ASSERT_NE(info, nullptr);
  // Users are counted in m_lNumReaders, not here: the file info has one reference from the reader
  // however many users share it.
  EXPECT_EQ(info->fi_lRefCount, 1);
  ASSERT_NE(R().State().m_pVideoHeader.get(), nullptr);
  EXPECT_EQ(R().State().m_pVideoHeader.get()->jpgvh_i64NumVideoFrames, 3);

  // Same name again (and no name): the same file info, one more user.
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  // Without a name the reader uses the one stored by the earlier StartRead.
  ASSERT_EQ(R().StartRead(nullptr), S_OK);
  EXPECT_EQ(R().State().m_pFileInfo.Get(), info);
  EXPECT_EQ(R().State().m_lNumReaders, 3);

  R().StopRead();
  R().StopRead();
  // Two of three users are gone, and the attachment must stay for the last one.
  EXPECT_EQ(R().State().m_pFileInfo.Get(), info);
  R().StopRead();
  EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr);
  EXPECT_EQ(R().State().m_pVideoHeader.get(), nullptr);
  EXPECT_EQ(R().State().m_lNumReaders, 0);

  // One StopRead too many: the warning and nothing else.
  qzvtest::LogCapture capture;
  R().StopRead();
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u) << capture.Dump();
  // rfind with position 0 can only match at the start, so this checks the prefix of the log line.
  EXPECT_EQ(texts[0].rfind(TEXT("reader/qzvreader("), 0), 0u);
  EXPECT_TRUE(Has(texts, kMoreStops));
  // The surplus call must not take the count below 0, or the next StartRead would start from a
  // wrong number of users.
  EXPECT_EQ(R().State().m_lNumReaders, 0);
}

TEST_F(AttachTest, AnotherFileIsRefusedWhileUsedAndTakenWhenFree) {
  // Three frames against five: the frame count in the header tells which file is attached.
  const std::string a = Write("a.qzv", GoodFile(3)), b = Write("b.qzv", GoodFile(5));
  const std::string bad = Write("bad.qzv", FormatFirstFile());

  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(a).c_str()), S_OK);
  EXPECT_EQ(R().Attachment().StartRead(qzvtest::WidePath(b).c_str()), E_FAIL) << "a user of a.qzv is counted";
  // The refused call is not counted, so the single StopRead below is enough to free the reader.
  EXPECT_EQ(R().State().m_lNumReaders, 1);
  EXPECT_EQ(R().State().m_pVideoHeader.get()->jpgvh_i64NumVideoFrames, 3) << "still a.qzv";
  R().StopRead();

  // A file whose headers do not read stays attached without a header: the same name keeps failing
  // without reopening; another name switches the reader, since nobody uses the attachment.
  {
    qzvtest::LogCapture capture;
    EXPECT_EQ(R().Attachment().StartRead(qzvtest::WidePath(bad).c_str()), E_FAIL);
    // No test code calls StopRead in this block, so the warning comes from within the failing
    // StartRead. It is expected and does not mean that a caller lost count.
    EXPECT_TRUE(capture.Contains(kMoreStops)) << capture.Dump();
  }
  CQZVFileInfo* badInfo = R().State().m_pFileInfo.Get();
  ASSERT_NE(badInfo, nullptr);
  EXPECT_EQ(R().State().m_pVideoHeader.get(), nullptr);
  EXPECT_EQ(R().State().m_lNumReaders, 0);
  EXPECT_EQ(R().Attachment().StartRead(qzvtest::WidePath(bad).c_str()), E_FAIL);
  // The same pointer shows that the second attempt did not open the file again.
  EXPECT_EQ(R().State().m_pFileInfo.Get(), badInfo);

  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(b).c_str()), S_OK);
  EXPECT_EQ(R().State().m_pVideoHeader.get()->jpgvh_i64NumVideoFrames, 5);
  R().StopRead();
}

TEST_F(AttachTest, OpenFailuresAreTheOpensError) {
  // No name at all: nothing stored to reopen.
  EXPECT_EQ(R().StartRead(nullptr), E_FAIL);
  // A missing file is also reported as E_ACCESSDENIED; callers cannot tell the two apart by this
  // code.
  EXPECT_EQ(R().Attachment().StartRead(qzvtest::WidePath(dir.Path() + "/missing.qzv").c_str()), E_ACCESSDENIED);
  EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr);
  EXPECT_EQ(R().State().m_lNumReaders, 0);
}

TEST_F(AttachTest, TwoReadersOpeningOneFileHoldTwoFileInfos) {
  const std::string path = Write("a.qzv", GoodFile());
  IUnknown* second = CreateReader();
  ASSERT_NE(second, nullptr);
  auto& r2 = *static_cast<CJpegVideoStream*>(static_cast<IQZVideoStream*>(second));
  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  ASSERT_EQ(r2.Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  // Without capture sharing, readers do not look for each other's file info: each opens the file
  // and holds the only reference to its own.
  EXPECT_NE(R().State().m_pFileInfo.Get(), r2.State().m_pFileInfo.Get());
  EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_lRefCount, 1);
  EXPECT_EQ(r2.State().m_pFileInfo.Get()->fi_lRefCount, 1);
  qzvtest::LogCapture capture;
  R().StopRead();
  r2.StopRead();
  EXPECT_FALSE(capture.Contains(TEXT("ReleaseFileInfo"))) << capture.Dump();
  // Released here because TearDown expects the module lock count to be 0, which a second living
  // reader would prevent.
  EXPECT_EQ(second->Release(), 0u);
}

// ---- The host's capture file info ---------------------------------------------------------------

TEST_F(AttachTest, CaptureFileInfoOfThisFileIsSharedWithTheCapture) {
  // Makes a new reader too, since the features are asked only at that time.
  UseFeatures({QZV_FEATURE_CAPTURE_SHARING});
  const std::string path = Write("cap.qzv", GoodFile());
  CQZVFileInfo* info = OpenInfo(path, FI_CAPTURE_FILE);
  ASSERT_NE(info, nullptr);
  info->fi_pFrameTable = CQZVFrameTable::Read(info->fi_hFile, 6, 3, 0);  // the capture's table
  ASSERT_NE(info->fi_pFrameTable, nullptr);
  // The count is now 2: one reference for the capture, which the test plays, and one for the
  // reader to take over.
  InterlockedIncrement(&info->fi_lRefCount);  // the reference the host hands over
  host.SetCaptureFileInfo(info, S_OK);
  host.ClearQueryCalls();

  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
  EXPECT_EQ(R().State().m_pFileInfo.Get(), info);
  // Still 2: the reader keeps the reference it was handed and adds none. A third would never be
  // given back.
  EXPECT_EQ(info->fi_lRefCount, 2);
  const auto calls = host.QueryCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, QZV_QUERY_CAPTURE_FILE_INFO);
  EXPECT_EQ(calls[0].type, QZV_QUERY_CAPTURE_FILE_INFO_TYPE);
  EXPECT_EQ(calls[0].size, 8u);
  EXPECT_FALSE(calls[0].dataNull);

  qzvtest::LogCapture capture;
  R().StopRead();
  EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr);
  EXPECT_EQ(info->fi_lRefCount, 1) << "the capture's own reference is left";
  EXPECT_FALSE(capture.Contains(TEXT("ReleaseFileInfo"))) << capture.Dump();
  EXPECT_EQ(CQZVFileInfo::Release(info), 0);
}

TEST_F(AttachTest, WithoutAUsableCaptureFileInfoTheReaderOpensTheFileItself) {
  const std::string path = Write("a.qzv", GoodFile());
  const std::string other = Write("other.qzv", GoodFile());
  // One way for the host's answer to be unusable. In each, StartRead has to succeed with a file
  // info of the reader's own.
  struct Case {
    const char* name;
    bool sharing;         // host feature 46
    bool otherFile;       // the host's info is of another file (else: of this one)
    bool nullInfo;        // the host answers with a null pointer
    HRESULT answer;
    bool queried;
    // The count starts at 2. It drops to 1 only if the reader received the pointer and gave the
    // reference back; if it got no pointer or never asked, it stays 2.
    LONG refsAfter;       // the host's info count after StartRead (the host handed over one)
  } cases[] = {
      {"capture of another file: the reference goes back", true, true, false, S_OK, true, 1},
      {"null pointer: no capture", true, false, true, S_OK, true, 2},
      {"the host does not know the key", true, false, false, E_NOTIMPL, true, 2},
      {"capture sharing off: not asked", false, false, false, S_OK, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sharing)
      UseFeatures({QZV_FEATURE_CAPTURE_SHARING});
    else
      UseFeatures({});
    CQZVFileInfo* info = OpenInfo(c.otherFile ? other : path, FI_CAPTURE_FILE);
    ASSERT_NE(info, nullptr);
    // Set directly instead of incremented: one reference for the test and one to hand over.
    info->fi_lRefCount = 2;
    host.SetCaptureFileInfo(c.nullInfo ? nullptr : info, c.answer);
    host.ClearQueryCalls();

    ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(path).c_str()), S_OK);
    EXPECT_NE(R().State().m_pFileInfo.Get(), info);
    EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_lRefCount, 1);
    EXPECT_EQ(info->fi_lRefCount, c.refsAfter);
    bool asked = false;
    for (const auto& call : host.QueryCalls()) asked |= call.key == QZV_QUERY_CAPTURE_FILE_INFO;
    EXPECT_EQ(asked, c.queried);
    R().StopRead();
    // One or two references are left depending on the case, so release until the count is 0.
    while (CQZVFileInfo::Release(info) > 0) {
    }
  }
}

TEST_F(AttachTest, SetFileInfoTakesOverTheReferenceAndDropsTheOldOne) {
  const std::string path = Write("a.qzv", GoodFile());
  CQZVFileInfo* first = OpenInfo(path);
  CQZVFileInfo* second = OpenInfo(path);
  ASSERT_TRUE(first && second);
  // Keeps first alive after the reader drops it, so that its count can still be read below.
  InterlockedIncrement(&first->fi_lRefCount);  // the test keeps one
  R().Attachment().SetFileInfo(attachtest::Adopt(first));
  EXPECT_EQ(first->fi_lRefCount, 2);
  R().Attachment().SetFileInfo(attachtest::Adopt(second));
  EXPECT_EQ(R().State().m_pFileInfo.Get(), second);
  // Of the two references, the reader's is gone and the test's is left.
  EXPECT_EQ(first->fi_lRefCount, 1);
  EXPECT_EQ(second->fi_lRefCount, 1);
  EXPECT_EQ(CQZVFileInfo::Release(first), 0);

  // A reference left behind by someone else is reported with the reader's file name.
  R().Attachment().SetFileName(qzvtest::WidePath(path).c_str());
  // The count goes from 1 to 2. ReleaseFileInfo gives back the reader's reference, and the one
  // left over is the 1 in the warning.
  InterlockedIncrement(&second->fi_lRefCount);
  qzvtest::LogCapture capture;
  R().Attachment().ReleaseFileInfo();
  EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr);
  // Starts at the closing bracket because the text before it names the reader instance and is not
  // fixed.
  const auto expected = TEXT(") CQZVideoStream::ReleaseFileInfo:  WARNING reader finished with file info and ref. count (1) "
                             "too big for file ") +
                        qzvtest::WidePath(path) + TEXT(".  File info may not be properly deleted.\n");
  EXPECT_TRUE(capture.Contains(expected)) << capture.Dump();
  EXPECT_EQ(CQZVFileInfo::Release(second), 0);
}

// ---- CheckFile --------------------------------------------------------------------------------------

TEST_F(AttachTest, CheckFileAcceptsVideoWithTheAudioItsFlagPromises) {
  auto noAviButAudio = qzvtest::BuildCapture(qzvtest::InterleavedCapture(3, true));
  qzvtest::Bytes flags(4);
  // Clears only the AVI bit; the audio frames and the format chunk stay in the file.
  const std::uint32_t withoutAvi = noAviButAudio.header.ulFlags & ~qzvtest::kFlagAvi;
  std::memcpy(flags.data(), &withoutAvi, 4);
  // The flags are at byte 64 of the video header record, behind the 16 bytes of the chunk header.
  // Four bytes are replaced, so nothing moves.
  noAviButAudio.Patch(noAviButAudio.headerPos + 16 + 64, flags);

  auto aviNoAudio = qzvtest::InterleavedCapture(3, false);
  aviNoAudio.header.ulFlags = qzvtest::kFlagAvi;

  struct Case {
    const char* name;
    qzvtest::Bytes bytes;  // empty: no file
    HRESULT expected;
  } cases[] = {
      {"video without audio", GoodFile(3, false), S_OK},
      {"video with audio", GoodFile(3, true), S_OK},
      {"audio frames but no QZV_FLAG_AVI: audio is ignored", noAviButAudio.bytes, S_OK},
      // The audio flag is cleared on attachment when there are no audio frames: a video file.
      {"QZV_FLAG_AVI without audio frames", qzvtest::BuildCapture(aviNoAudio).bytes, S_OK},
      {"no video frames", GoodFile(0, false), E_FAIL},
      {"headers in the wrong order", FormatFirstFile(), E_FAIL},
      {"missing file: the open's error", {}, E_ACCESSDENIED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file with unreadable headers stays attached, so each case gets a reader that has seen no
    // other file.
    NewReader();
    const std::string path = c.bytes.empty() ? dir.Path() + "/none.qzv" : Write("check" + std::to_string(n++) + ".qzv", c.bytes);
    // Any value but 0 will do: the checks below show that CheckFile sets both to 0, on failure
    // too.
    LONG r1 = 7, r2 = 7;
    auto* stream = static_cast<IQZVideoStream*>(unknown);
    EXPECT_EQ(stream->CheckFile(path.c_str(), &r1, &r2), c.expected);
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(R().State().m_lNumReaders, 0);
    // Checked only on success, because a file whose headers do not read leaves its file info
    // behind.
    if (c.expected == S_OK) {
      EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr) << "detached after the probe";
    }
    // Run on the same reader, so this also shows that a repeated probe gives the same answer,
    // whatever the first one left attached.
    EXPECT_EQ(stream->CheckFile(path.c_str(), nullptr, nullptr), c.expected) << "null reserved pointers";
  }
}
