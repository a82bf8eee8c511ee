// Header records and the stream properties derived from them: record order and forms, defaults,
// the version rule, frame and sample counts, frame rate, aspect, GetVideoInfo and GetTime.
#include <cmath>

#include "attach_fixture.h"
#include "host/HostDefaults.h"

using attachtest::Has;
using attachtest::OpenInfo;
using attachtest::MaxSize;
using attachtest::ReaderFixture;
using qzvtest::Bytes;

namespace {

// An aggregate whose last member has a default, so the case tables can write just an ID and its
// data.
struct Chunk {
  const char* id;
  Bytes data;
  std::optional<std::uint64_t> size = std::nullopt;  // a size other than the data's
};

// Takes the first n bytes of the record as a chunk's data: 112 is the full form, 72 the short
// form, 40 a record that ends before the frame rate. AsBytes gets a bare pointer, so n must stay
// within the record.
Bytes HeaderBytes(const qzvtest::VideoHeaderRecord& h, std::size_t n = 112) { return qzvtest::AsBytes(&h, n); }

// A root with the chunks in order, then a frames list with one video frame; cut: keep only the
// first bytes (0: all).
Bytes RecordsFile(const std::vector<Chunk>& chunks, bool framesList = true, std::size_t cut = 0) {
  // Lists nest, so the frames list is closed before the root. Without a frames list the last
  // record is also the end of the file, which lets a cut land inside that record.
  qzvtest::QzvFileBuilder b;
  const std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  for (const Chunk& c : chunks) b.Leaf(c.id, c.data, c.size);
  if (framesList) {
    const std::size_t list = b.BeginList("QZLIST64", "QZJVFL64");
    b.Leaf("QZJVVF64", Bytes(32, 0x5A));
    b.EndList(list);
  }
  b.EndList(root);
  Bytes bytes = b.Take();
  // The cut comes after Take, so the sizes already written into the chunks and the root still
  // claim the bytes that are gone.
  if (cut) bytes.resize(cut);
  return bytes;
}

// Fields not set here keep the defaults of VideoHeaderRecord, among them a width of 320. The
// largest frame size of 48 fits the one frame RecordsFile writes: a 16-byte chunk header and 32
// bytes of data.
qzvtest::VideoHeaderRecord Header(std::int64_t frames, double fps = 25.0) {
  qzvtest::VideoHeaderRecord h;
  h.i64NumVideoFrames = frames;
  h.dFrameRate = fps;
  h.ulMaxVideoFrameSize = 48;
  return h;
}

Bytes Wfmt() {
  // PCM, mono, 16 bits: the block is 1 * 16 / 8 = 2 bytes and the byte rate 22050 * 2 = 44100. The
  // count 18 is the packed size of WAVEFORMATEX, so padding at the end of the structure stays out
  // of the chunk.
  const WAVEFORMATEX w{1, 1, 22050, 44100, 2, 16, 0};
  return qzvtest::AsBytes(&w, 18);
}

}  // namespace

// Fixture for tests that open files built in memory. A successful Open counts as one use of the
// reader, which the test ends with StopRead; GetVideoInfo and GetTime begin and end their use
// themselves and just need a file name.
class HeadersTest : public ReaderFixture {
 protected:
  // Attaches the reader to the file (one user) and returns StartRead's result.
  HRESULT Open(const Bytes& bytes) {
    // The counter gives successive files different names, h0.qzv, h1.qzv and so on, also when one
    // test opens several. path keeps the last one.
    path = Write("h" + std::to_string(files++) + ".qzv", bytes);
    return R().Attachment().StartRead(qzvtest::WidePath(path).c_str());
  }
  std::string path;
  int files = 0;
};

TEST_F(HeadersTest, RecordOrderAndFormsDecideTheVideoHeader) {
  // The two headers differ in width and frame count (640 and 10, 352 and 20), so the header the
  // reader holds afterwards shows which record it took.
  qzvtest::VideoHeaderRecord h2 = Header(10), hd = Header(20);
  h2.lWidth = 640;
  hd.lWidth = 352;
  hd.ulFlags = 0x100;  // preserved bits
  // Both maximum sizes are filled in with different values: a version 1 header has to yield 600,
  // and 12345 would mean the newer field was read.
  qzvtest::VideoHeaderRecord v1 = Header(4);
  v1.ulVersion = 1;
  v1.ulMaxVideoFrameSizeV1 = 600;
  v1.ulMaxVideoFrameSize = 12345;
  // The mask is stored at offset 16 of the 24-byte record, low byte first: 78 56 34 12 reads back
  // as 0x12345678.
  const Bytes pi = [] {
    Bytes b(24, 0);
    b[16] = 0x78; b[17] = 0x56; b[18] = 0x34; b[19] = 0x12;
    return b;
  }();

  // Rows that expect a failure leave the header values at their defaults, since the loop moves on
  // before comparing them. A flags value of 0x104 is the record's own 0x100, kept, with 0x4 added
  // for the audio format that follows the short form.
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    HRESULT expected;
    LONG width = 0;           // of the header taken
    std::int64_t frames = 0;
    ULONG flags = 0;
    ULONG maxVideo = 0;
  } cases[] = {
      {"QZJVH264 alone", {{"QZJVH264", HeaderBytes(h2)}}, S_OK, 640, 10, 0, 48},
      {"QZJVHD64 then QZJVH264: the full form wins", {{"QZJVHD64", HeaderBytes(hd, 72)}, {"QZJVH264", HeaderBytes(h2)}}, S_OK, 640, 10, 0, 48},
      {"QZJVH264 then QZJVHD64: the full form wins", {{"QZJVH264", HeaderBytes(h2)}, {"QZJVHD64", HeaderBytes(hd, 72)}}, S_OK, 640, 10, 0, 48},
      {"QZJVHD64 then QZWFMT64: the short form gets QZV_FLAG_AVI", {{"QZJVHD64", HeaderBytes(hd, 72)}, {"QZWFMT64", Wfmt()}}, S_OK, 352, 20, 0x104, 48},
      {"QZWFMT64 before a QZJVHD64 leaves its flags", {{"QZJVH264", HeaderBytes(h2)}, {"QZWFMT64", Wfmt()}, {"QZJVHD64", HeaderBytes(hd, 72)}}, S_OK, 640, 10, 0, 48},
      {"version 1: the old maximum frame size counts", {{"QZJVH264", HeaderBytes(v1)}}, S_OK, 320, 4, 0, 600},
      {"bad: audio format before the video header", {{"QZWFMT64", Wfmt()}, {"QZJVH264", HeaderBytes(h2)}}, E_FAIL},
      {"bad: another record before the video header", {{"QZJVCO64", Bytes(24, 0)}, {"QZJVH264", HeaderBytes(h2)}}, E_FAIL},
      {"bad: no child at all", {}, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each row, so a header or a use left by the row before cannot decide the
    // result.
    NewReader();
    ASSERT_EQ(Open(RecordsFile(c.chunks)), c.expected);
    if (FAILED(c.expected)) {
      // A failed StartRead must leave no header behind, and no StopRead follows it because no use
      // was begun.
      EXPECT_EQ(R().State().m_pVideoHeader.get(), nullptr);
      continue;
    }
    // The pointer belongs to the reader's state, so the fields are compared before StopRead ends
    // the use.
    const JPEGVIDEOHEADER* h = R().State().m_pVideoHeader.get();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->jpgvh_lWidth, c.width);
    EXPECT_EQ(h->jpgvh_i64NumVideoFrames, c.frames);
    EXPECT_EQ(h->jpgvh_ulFlags, c.flags);
    EXPECT_EQ(h->jpgvh_ulMaxVideoFrameSize, c.maxVideo);
    R().StopRead();
  }

  // The records beside the header are kept; the frames list ends the walk.
  NewReader();
  // The records after the header have different fill bytes and lengths, so one stored in the place
  // of another would show up below.
  ASSERT_EQ(Open(RecordsFile({{"QZJVH264", HeaderBytes(h2)}, {"QZRVPI64", pi}, {"QZJVCO64", Bytes(24, 0xC0)},
                              {"QZJVPD64", Bytes(20, 0xD0)}, {"QZWFMT64", Wfmt()}})),
            S_OK);
  EXPECT_EQ(R().Headers().FrameDataMask(), 0x12345678u);
  ASSERT_NE(R().State().m_pCompressionRecord.get(), nullptr);
  // Index 23 is the last byte of the 24-byte record, as 19 is of the 20-byte one below: finding
  // the fill there shows the records were kept to their full length.
  EXPECT_EQ(R().State().m_pCompressionRecord.get()[23], 0xC0);
  ASSERT_NE(R().State().m_pPDRecord.get(), nullptr);
  EXPECT_EQ(R().State().m_pPDRecord.get()[19], 0xD0);
  ASSERT_NE(R().State().m_pAudioFormat.get(), nullptr);
  EXPECT_EQ(R().State().m_pAudioFormat.get()->nSamplesPerSec, 22050u);
  R().StopRead();
  EXPECT_EQ(R().Headers().FrameDataMask(), 0u) << "released with the file info";

  // Built by hand because RecordsFile puts the frames list last. Here the mask record comes after
  // that list but still inside the root, where the walk has already stopped.
  qzvtest::QzvFileBuilder b;
  const std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  b.Leaf("QZJVH264", HeaderBytes(h2));
  const std::size_t list = b.BeginList("QZLIST64", "QZJVFL64");
  b.Leaf("QZJVVF64", Bytes(32, 1));
  b.EndList(list);
  b.Leaf("QZRVPI64", pi);
  b.EndList(root);
  NewReader();
  ASSERT_EQ(Open(b.Take()), S_OK);
  EXPECT_EQ(R().Headers().FrameDataMask(), 0u) << "a record behind the frames list is not read";
  R().StopRead();
}

TEST_F(HeadersTest, ShortRecordsKeepTheDefaults) {
  // 72 bytes: everything from offset 72 on keeps its default.
  qzvtest::VideoHeaderRecord hd = Header(7, 50.0);
  // These three fields lie beyond offset 72 and get values unlike the defaults (99 against 0, 2.0
  // against -1.0, 5 against -1). If the reader took bytes past the short record, the checks below
  // would see them.
  hd.i64NumAudioFrames = 99;
  hd.dAspectRatio = 2.0;
  hd.i64AudioLengthSamples = 5;
  ASSERT_EQ(Open(RecordsFile({{"QZJVHD64", HeaderBytes(hd, 72)}})), S_OK);
  const JPEGVIDEOHEADER* h = R().State().m_pVideoHeader.get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->jpgvh_i64NumVideoFrames, 7);
  EXPECT_EQ(h->jpgvh_dFrameRate, 50.0);
  // The size field gives the full record's 112 although the chunk held 72 bytes: the reader's copy
  // is a complete header.
  EXPECT_EQ(h->jpgvh_ulSize, 112u);
  EXPECT_EQ(h->jpgvh_i64NumAudioFrames, 0);
  EXPECT_EQ(h->jpgvh_ulMaxAudioFrameSize, 0u);
  EXPECT_EQ(h->jpgvh_dAspectRatio, -1.0);
  EXPECT_EQ(h->jpgvh_ulColorFormat, 0x32315659u);
  EXPECT_EQ(h->jpgvh_i64AudioLengthSamples, -1);
  R().StopRead();

  // 40 bytes: the frame rate is the host's default, the size 320 x 240.
  NewReader();
  // The same record still says 50.0, but 40 bytes end before that field, so the rate has to come
  // from the host's default instead.
  ASSERT_EQ(Open(RecordsFile({{"QZJVH264", HeaderBytes(hd, 40)}})), S_OK);
  h = R().State().m_pVideoHeader.get();
  EXPECT_EQ(h->jpgvh_dFrameRate, GetDefaultFrameRate());
  EXPECT_EQ(h->jpgvh_lWidth, 320);
  EXPECT_EQ(h->jpgvh_lHeight, 240);
  EXPECT_EQ(h->jpgvh_lOpaque4, -1);
  R().StopRead();

  // An audio format chunk of 8 bytes: the rest of the record is the default.
  NewReader();
  const Bytes format = Wfmt();
  // Eight bytes cover the format tag (2), the channels (2) and the sample rate (4). The block
  // alignment of 2 in the full record is cut away, so the 4 expected below can be the default
  // alone.
  ASSERT_EQ(Open(RecordsFile({{"QZJVH264", HeaderBytes(hd)}, {"QZWFMT64", Bytes(format.begin(), format.begin() + 8)}})), S_OK);
  const WAVEFORMATEX* w = R().State().m_pAudioFormat.get();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->nChannels, 1);
  EXPECT_EQ(w->nSamplesPerSec, 22050u);
  EXPECT_EQ(w->nBlockAlign, 4) << "default";
  EXPECT_EQ(w->wBitsPerSample, 16);
  R().StopRead();
}

TEST_F(HeadersTest, TornRecordsFailOnlyWhereTheyMatter) {
  // Two headers that differ in their version alone. The same torn QZJVPD64 record fails the open
  // behind version 1 and is passed over with a warning behind version 0.
  qzvtest::VideoHeaderRecord v0 = Header(3), v1 = Header(3);
  v0.ulVersion = 0;
  v1.ulVersion = 1;
  // Each file ends inside its last chunk, which claims its full size.
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::size_t missing;  // bytes cut from the end
    HRESULT expected;
  } cases[] = {
      {"video header torn", {{"QZJVH264", HeaderBytes(v1)}}, 10, E_FAIL},
      {"short form torn", {{"QZJVHD64", HeaderBytes(v1, 72)}}, 10, E_FAIL},
      {"audio format torn", {{"QZJVH264", HeaderBytes(v1)}, {"QZWFMT64", Wfmt()}}, 4, E_FAIL},
      {"QZJVPD64 torn behind a version 1 header", {{"QZJVH264", HeaderBytes(v1)}, {"QZJVPD64", Bytes(20, 0)}}, 4, E_FAIL},
      {"QZJVPD64 torn behind a version 0 header", {{"QZJVH264", HeaderBytes(v0)}, {"QZJVPD64", Bytes(20, 0)}}, 4, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReader();
    // Built once whole to learn its length, then again with the tail cut off. For the first row
    // the 112-byte header record keeps 112 - 10 = 102 bytes.
    const Bytes whole = RecordsFile(c.chunks, false);
    // The capture has to exist before Open, since the warning is logged while the records are
    // read.
    qzvtest::LogCapture capture;
    EXPECT_EQ(Open(RecordsFile(c.chunks, false, whole.size() - c.missing)), c.expected);
    // Failure drops the records that were read properly too: in the torn audio format row the
    // video header itself is complete, yet none is left.
    if (FAILED(c.expected)) {
      EXPECT_EQ(R().State().m_pVideoHeader.get(), nullptr) << "no header once the records failed";
      EXPECT_EQ(R().State().m_pAudioFormat.get(), nullptr) << "nor any other record";
    } else {
      EXPECT_TRUE(capture.Contains(TEXT("CQZVideoStream::ReadHeaders:  WARNING failed to ascend QZJVPD64 chunk\n")))
          << capture.Dump();
      R().StopRead();
    }
  }
}

// An interrupted capture never closed its root: its recorded size is 0. The records behind the
// first one are still read, the root's children being walked to the end of the file.
TEST_F(HeadersTest, ARootOfRecordedSizeZeroIsWalkedToTheEndOfTheFile) {
  // Three video frames with audio, no tables and an unclosed root. The audio format and the mask
  // lie behind the video header, so finding them proves that the walk went past the first record.
  auto spec = qzvtest::InterleavedCapture(3, true);
  spec.audioFormat = WAVEFORMATEX{1, 1, 22050, 44100, 2, 16, 0};
  spec.mask = 0x1234ABCDu;
  spec.tables = qzvtest::TableForms::None;
  spec.closeRoot = false;
  const struct {
    const char* name;
    bool framesListClosed;
    bool growing;  // the host's capture is still writing the file
  } cases[] = {
      {"frames list closed, root not", true, false},
      {"neither closed", false, false},
      {"growing capture shared by the host", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spec.closeFramesList = c.framesListClosed;
    const auto cap = qzvtest::BuildCapture(spec);
    // Starts at 1 so that the check for 0 depends on the copy. The root's size lies at offset 8,
    // right behind its 8-byte ID.
    std::uint64_t rootSize = 1;
    std::memcpy(&rootSize, cap.bytes.data() + 8, sizeof rootSize);
    ASSERT_EQ(rootSize, 0u) << "as the capture left it";
    const std::string p = Write(std::string(c.name) + ".qzv", cap.bytes);
    CQZVFileInfo* capture = nullptr;
    // The host offers its own file info here, with a frame table built by going through the file,
    // because this capture was written without tables.
    if (c.growing) {
      UseFeatures({QZV_FEATURE_CAPTURE_SHARING, QZV_FEATURE_FILE_LOCK});
      capture = OpenInfo(p, FI_CAPTURE_FILE);
      ASSERT_NE(capture, nullptr);
      capture->fi_pFrameTable = CQZVFrameTable::Build(capture->fi_hFile, nullptr);
      ASSERT_NE(capture->fi_pFrameTable, nullptr);
      // Two counts: StopRead gives up one and the Release at the end of this row the other, which
      // must then return 0.
      capture->fi_lRefCount = 2;
      host.SetCaptureFileInfo(capture, S_OK);
    } else {
      // The row before may have turned features on, so the set is emptied for readers that open
      // the file by themselves.
      UseFeatures({});
    }
    qzvtest::LogCapture log;
    ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(p).c_str()), S_OK);
    const WAVEFORMATEX* w = R().State().m_pAudioFormat.get();
    ASSERT_NE(w, nullptr) << "the audio format behind the video header";
    // A walk that took the recorded root size of 0 at its word would end before this record and
    // leave no audio format.
    EXPECT_EQ(w->nSamplesPerSec, 22050u);
    EXPECT_EQ(w->nChannels, 1);
    EXPECT_EQ(R().Headers().FrameDataMask(), 0x1234ABCDu) << "the mask record behind it";
    EXPECT_TRUE((R().State().m_bHasAudio != 0));
    EXPECT_FALSE(log.Contains(TEXT("WARNING failed to ascend"))) << log.Dump();
    if (c.growing) {
      EXPECT_EQ(R().State().m_pVideoHeader.get()->jpgvh_i64NumAudioFrames, 3) << "counts from the capture's table";
    }
    R().StopRead();
    if (capture) {
      // The host lets go of the pointer before the last count is released. The other way round it
      // could still hand out a file info that is gone.
      host.SetCaptureFileInfo(nullptr, E_NOTIMPL);
      EXPECT_EQ(CQZVFileInfo::Release(capture), 0);
    }
  }
}

// ---- Counts ------------------------------------------------------------------------------------

TEST_F(HeadersTest, CountsComeFromTheTableUnlessTheHeaderIsAuthoritative) {
  // A single picture: the header's count is the answer, whatever the table holds.
  auto single = qzvtest::InterleavedCapture(1, false);
  // The builder must not fill in the counts, or the 250 set by hand, which has to differ from the
  // table's single entry, would be lost.
  single.fillHeaderCounts = false;
  single.header.i64NumVideoFrames = 250;
  single.header.ulMaxVideoFrameSize = 80;
  single.header.ulFlags = qzvtest::kFlagSinglePicture;
  ASSERT_EQ(Open(qzvtest::BuildCapture(single).bytes), S_OK);
  // The table's one entry does not match the header's 250: rebuilt in memory.
  ASSERT_EQ(R().Attachment().ReadFrameTable(), S_FRAME_TABLE_REBUILT);
  ASSERT_NE(R().State().m_pFileInfo.Get()->fi_pFrameTable, nullptr);
  EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_pFrameTable->ft_nVideoFrames, 1u);
  // Loading the table has not changed the answer: the table holds 1 frame, and the flagged header
  // still decides with 250.
  EXPECT_EQ(R().Headers().NumVideoFrames(), 250);
  R().StopRead();

  // Otherwise the table's count wins over the header's.
  auto plain = qzvtest::InterleavedCapture(4, false);
  plain.fillHeaderCounts = false;
  plain.header.i64NumVideoFrames = 9;
  plain.header.ulMaxVideoFrameSize = 80;
  NewReader();
  ASSERT_EQ(Open(qzvtest::BuildCapture(plain).bytes), S_OK);
  // The file holds 4 frames and its header says 9. Getting 9 shows that NumVideoFrames does not
  // load the table for itself.
  EXPECT_EQ(R().Headers().NumVideoFrames(), 9) << "no table yet: the header";
  R().StopRead();

  // No table and a negative header count: 0 with the warning.
  plain.header.i64NumVideoFrames = -1;
  NewReader();
  ASSERT_EQ(Open(qzvtest::BuildCapture(plain).bytes), S_OK);
  // Begun after the open, so what it holds comes from the count alone and not from reading the
  // headers.
  qzvtest::LogCapture capture;
  EXPECT_EQ(R().Headers().NumVideoFrames(), 0);
  EXPECT_TRUE(capture.Contains(
      TEXT("CQZVideoStream::NumVideoFrames:  WARNING failed to determine number of video frames defaulting to 0\n")))
      << capture.Dump();
  R().StopRead();
}

TEST_F(HeadersTest, AudioIsReportedOnlyForFilesFlaggedAvi) {
  // Audio frames, but the flag cleared in the header.
  auto cap = qzvtest::BuildCapture(qzvtest::InterleavedCapture(3, true, 64, 100));
  Bytes flags(4, 0);
  // 16 bytes of chunk header, then offset 64 in the record, where the 4 bytes of flags lie just
  // before the maximum frame size at 68. The audio frames stay in the file; just the flag goes.
  cap.Patch(cap.headerPos + 16 + 64, flags);
  ASSERT_EQ(Open(cap.bytes), S_OK);
  EXPECT_FALSE((R().State().m_bHasAudio != 0));
  {
    // The block limits this capture to one call, so the warning of NumAudioFrames cannot be taken
    // for the one checked next.
    qzvtest::LogCapture capture;
    EXPECT_EQ(R().Headers().NumAudioFrames(), 0);
    EXPECT_TRUE(capture.Contains(TEXT("CQZVideoStream::NumAudioFrames:  WARNING file contains audio data but is not QZV_FLAG_AVI\n")))
        << capture.Dump();
  }
  {
    qzvtest::LogCapture capture;
    EXPECT_EQ(R().Audio().AudioTotalLengthSamples(), -1);
    EXPECT_TRUE(capture.Contains(
        TEXT("CQZVideoStream::AudioTotalLengthSamples:  WARNING file contains audio data but is not QZV_FLAG_AVI\n")))
        << capture.Dump();
  }
  R().StopRead();

  // Flagged: the header's length before the table is loaded, the table's after.
  auto spec = qzvtest::InterleavedCapture(3, true, 64, 100);
  auto flagged = qzvtest::BuildCapture(spec);
  NewReader();
  ASSERT_EQ(Open(flagged.bytes), S_OK);
  EXPECT_TRUE((R().State().m_bHasAudio != 0));
  EXPECT_EQ(R().Headers().NumAudioFrames(), 3);
  // 3 audio frames of 100 samples make 300. The table pointer is still null below, so this number
  // was not taken from the table.
  EXPECT_EQ(R().Audio().AudioTotalLengthSamples(), 300) << "the header's value";
  EXPECT_EQ(R().State().m_pFileInfo.Get()->fi_pFrameTable, nullptr);
  R().StopRead();

  // Without a length in the header the table is loaded to find it.
  flagged.header.i64AudioLengthSamples = -1;
  // Rewrites the full record from the builder's copy, so the other fields stay as built and the
  // length alone becomes -1, the value for unknown.
  flagged.Patch(flagged.headerPos + 16, qzvtest::AsBytes(&flagged.header, 112));
  NewReader();
  ASSERT_EQ(Open(flagged.bytes), S_OK);
  // The same 300 as before, now by way of the table. This call loads it as a side effect, which
  // the check on fi_pFrameTable confirms.
  EXPECT_EQ(R().Audio().AudioTotalLengthSamples(), 300);
  ASSERT_NE(R().State().m_pFileInfo.Get(), nullptr);
  EXPECT_NE(R().State().m_pFileInfo.Get()->fi_pFrameTable, nullptr);
  R().StopRead();

  // Before any attachment: the error line.
  NewReader();
  qzvtest::LogCapture capture;
  // With no file attached there is neither a header nor a table to ask. The call must still return
  // -1 and log, not reach into an empty file info.
  EXPECT_EQ(R().Audio().AudioTotalLengthSamples(), -1);
  EXPECT_TRUE(capture.Contains(TEXT("CQZVideoStream::AudioTotalLengthSamples:  ERROR AudioTotalLengthSamples called before "
                                    "Initfile contains audio data but is not QZV_FLAG_AVI\n")))
      << capture.Dump();
}

TEST_F(HeadersTest, GrowingCaptureFileTakesItsCountsFromTheCapturesTable) {
  UseFeatures({QZV_FEATURE_CAPTURE_SHARING, QZV_FEATURE_FILE_LOCK});  // the shared info's lock is taken
  auto spec = qzvtest::InterleavedCapture(4, true);
  spec.fillHeaderCounts = false;  // a capture in progress: the header still says nothing
  spec.header.ulFlags = qzvtest::kFlagAvi;
  const auto cap = qzvtest::BuildCapture(spec);
  const std::string p = Write("grow.qzv", cap.bytes);
  CQZVFileInfo* info = OpenInfo(p, FI_CAPTURE_FILE);
  ASSERT_NE(info, nullptr);
  info->fi_pFrameTable = CQZVFrameTable::Read(info->fi_hFile, 6, 4, 4);
  ASSERT_NE(info->fi_pFrameTable, nullptr);
  // Set by hand to two, one count for the reader's use and one for the test. After StopRead it
  // must be 1, which shows that the reader gave back its own count and no more.
  info->fi_lRefCount = 2;
  host.SetCaptureFileInfo(info, S_OK);

  ASSERT_EQ(R().Attachment().StartRead(qzvtest::WidePath(p).c_str()), S_OK);
  const JPEGVIDEOHEADER* h = R().State().m_pVideoHeader.get();
  EXPECT_EQ(h->jpgvh_i64NumVideoFrames, 4);
  EXPECT_EQ(h->jpgvh_i64NumAudioFrames, 4);
  // The largest sizes are compared with those of the chunks the builder wrote, since the header on
  // disk does not give the counts yet.
  EXPECT_EQ(h->jpgvh_ulMaxVideoFrameSize, MaxSize(cap.video));
  EXPECT_EQ(h->jpgvh_ulMaxAudioFrameSize, MaxSize(cap.audio));
  EXPECT_TRUE((R().State().m_bHasAudio != 0));

  VideoStreamInfo vsi{};
  vsi.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  EXPECT_EQ(static_cast<IQZVideoStream*>(unknown)->GetVideoInfo(&vsi), S_OK);
  // The growing flag is set while the capture's shared info is in use. For the ordinary files of
  // the next test the same field must be 0.
  EXPECT_EQ(vsi.ulFlags, QZV_VSI_FLAG_GROWING);
  R().StopRead();
  EXPECT_EQ(info->fi_lRefCount, 1);
  EXPECT_EQ(CQZVFileInfo::Release(info), 0);
}

// ---- GetVideoInfo and GetTime ------------------------------------------------------------------

TEST_F(HeadersTest, VideoInfoFromTheHeader) {
  // Aspects of -1.0 and 0.0 in the header both count as not given. 720 x 576 then yields 4/3 and
  // not 720 / 576 = 1.25, while 300 x 200 yields 300 / 200 = 1.5. Without a usable size the aspect
  // is unknown and its bit, 0x200, is missing from the mask: 0x61F becomes 0x41F.
  struct Case {
    const char* name;
    LONG width, height;
    double aspect;
    ULONG flags;
    double expectAspect;  // NaN: width / height
    ULONG mask;
    LONG fieldOrder;
  } cases[] = {
      {"720 x 576 without aspect: 4/3", 720, 576, -1.0, 0, 4.0 / 3.0, 0x61F, 0},
      {"0 x 0: unknown aspect", 0, 0, -1.0, 0, -1.0, 0x41F, 0},
      {"an odd size: width / height", 300, 200, 0.0, 0, 1.5, 0x61F, 0},
      {"the header's aspect", 720, 576, 16.0 / 9.0, 0, 16.0 / 9.0, 0x61F, 0},
      {"first field order", 720, 576, -1.0, qzvtest::kFlagFirstField, 4.0 / 3.0, 0x61F, 1},
      {"second field order", 720, 576, -1.0, qzvtest::kFlagSecondField, 4.0 / 3.0, 0x61F, 2},
      {"both: the first wins", 720, 576, -1.0, qzvtest::kFlagFirstField | qzvtest::kFlagSecondField, 4.0 / 3.0, 0x61F, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReader();
    qzvtest::VideoHeaderRecord h = Header(10, 30.0);
    h.lWidth = c.width;
    h.lHeight = c.height;
    h.dAspectRatio = c.aspect;
    h.ulFlags = c.flags;
    path = Write("vi.qzv", RecordsFile({{"QZJVH264", HeaderBytes(h)}}));
    // Storing the name opens nothing. GetVideoInfo attaches the reader and lets go again, which
    // the last two checks of the loop confirm.
    R().Attachment().SetFileName(qzvtest::WidePath(path).c_str());
    VideoStreamInfo vsi;
    // The fill makes the checks for 0 below mean something: a field the call skipped would still
    // read as EE bytes. The size must be set after the fill, since the call refuses a wrong one.
    std::memset(&vsi, 0xEE, sizeof vsi);
    vsi.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
    auto* stream = static_cast<IQZVideoStream*>(unknown);
    ASSERT_EQ(stream->GetVideoInfo(&vsi), S_OK);
    EXPECT_EQ(vsi.ulValidMask, c.mask);
    EXPECT_EQ(vsi.ulReserved, 1024u);
    EXPECT_EQ(vsi.ulFlags, 0u);
    EXPECT_EQ(vsi.rcFrame.left, 0);
    EXPECT_EQ(vsi.rcFrame.top, 0);
    EXPECT_EQ(vsi.rcFrame.right, c.width);
    EXPECT_EQ(vsi.rcFrame.bottom, c.height);
    EXPECT_EQ(vsi.lReserved32, 0);
    EXPECT_EQ(vsi.lReserved36, 0);
    EXPECT_EQ(vsi.lWidth, c.width);
    EXPECT_EQ(vsi.lHeight, c.height);
    EXPECT_EQ(vsi.dFrameRate, 30.0);
    EXPECT_DOUBLE_EQ(vsi.dAspectRatio, c.expectAspect);
    EXPECT_EQ(vsi.lFieldOrder, c.fieldOrder);
    EXPECT_EQ(vsi.abUnnamed[0], 0xEE) << "unnamed bytes untouched";
    EXPECT_EQ(R().State().m_lNumReaders, 0);
    EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr);
  }
}

TEST_F(HeadersTest, VideoInfoErrorsStillEndTheUse) {
  path = Write("vi.qzv", RecordsFile({{"QZJVH264", HeaderBytes(Header(10))}}));
  auto* stream = static_cast<IQZVideoStream*>(unknown);
  VideoStreamInfo vsi{};
  // The wrong size is already in place for the first call, yet that call reports the missing file
  // name. The attachment is therefore tried before the record is checked.
  vsi.ulSize = 600;
  EXPECT_EQ(stream->GetVideoInfo(&vsi), E_FAIL) << "no file name stored yet";
  R().Attachment().SetFileName(qzvtest::WidePath(path).c_str());
  EXPECT_EQ(stream->GetVideoInfo(&vsi), E_INVALIDARG) << "size 600";
  EXPECT_EQ(vsi.ulReserved, 0u);
  EXPECT_EQ(stream->GetVideoInfo(nullptr), E_POINTER);
  // The refusals of the size and the null record come after the file was attached, so those paths
  // too must give back the use they began.
  EXPECT_EQ(R().State().m_lNumReaders, 0);
  EXPECT_EQ(R().State().m_pFileInfo.Get(), nullptr);
}

TEST_F(HeadersTest, TimeIsTheLengthInMilliseconds) {
  // The length is frames / rate * 1000, cut to whole milliseconds: 10 / 25 gives 400, 7 / 29.97
  // gives 233.57 and so 233. With a rate of 50 in force, 10 frames last 200 whatever the header
  // says. Results that are negative or too large for the type become 0 and still succeed.
  struct Case {
    const char* name;
    std::int64_t frames;
    double fps;
    double rateInForce;  // the reader's effective frame rate; -1.0: the header's
    LONG which;
    HRESULT expected;
    LONGLONG value;      // 77: untouched
  } cases[] = {
      {"10 frames at 25", 10, 25.0, -1.0, 2, S_OK, 400},
      {"start", 10, 25.0, -1.0, 1, S_OK, 0},
      {"7 frames at 29.97: truncated", 7, 29.97, -1.0, 2, S_OK, 233},
      {"the rate in force wins", 10, 25.0, 50.0, 2, S_OK, 200},
      {"frame rate -1: negative length gives 0", 10, -1.0, -1.0, 2, S_OK, 0},
      {"frame rate 0: no length that fits gives 0", 10, 0.0, -1.0, 2, S_OK, 0},
      {"frame rate 1e-300: no length that fits gives 0", 10, 1e-300, -1.0, 2, S_OK, 0},
      {"bad which", 10, 25.0, -1.0, 3, E_FAIL, 77},
  };
  auto* stream = static_cast<IQZVideoStream*>(unknown);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = Write("t" + std::to_string(files++) + ".qzv", RecordsFile({{"QZJVH264", HeaderBytes(Header(c.frames, c.fps))}}));
    R().Attachment().SetFileName(qzvtest::WidePath(path).c_str());
    // Set on every pass, also when it is -1.0, so that the 50.0 of one row does not carry over
    // into the next.
    ReaderTestPeer::State(R()).m_dFrameRate = c.rateInForce;
    // 77 is a length no row produces, so finding it afterwards means that the call did not write.
    LONGLONG value = 77;
    EXPECT_EQ(stream->GetTime(c.which, QZV_TIME_FORMAT_MS, &value), c.expected);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(R().State().m_lNumReaders, 0);
  }
  // Back to the header's rate, so the argument checks below do not depend on the last row.
  ReaderTestPeer::State(R()).m_dFrameRate = -1.0;
  LONGLONG value = 77;
  EXPECT_EQ(stream->GetTime(2, QZV_TIME_FORMAT_MS, nullptr), E_POINTER);
  EXPECT_EQ(stream->GetTime(2, 1, &value), QZV_E_TIME_FORMAT);
  // The name of a file that does not exist is accepted here; the failure appears when GetTime
  // tries to attach to it.
  R().Attachment().SetFileName(qzvtest::WidePath(dir.Path() + "/missing.qzv").c_str());
  EXPECT_EQ(stream->GetTime(2, QZV_TIME_FORMAT_MS, &value), E_FAIL);
  EXPECT_EQ(value, 77);
}
