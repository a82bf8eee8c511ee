// Video set-up and tear-down: Init and Exit, the decoder and the frame buffer, the frame-rate
// override, repeated Init calls and the failures that make Init fail.
#include "video_test_support.h"

#include "host/CodecLoader.h"

namespace videotest {
namespace {

using InitTest = VideoReaderTest;

// The size field is filled in before the call, and the rest of the struct starts at zero. The
// check is EXPECT, not ASSERT, because a googletest ASSERT returns without a value and so cannot
// be used in a function that returns double.
double ReportedFrameRate(CJpegVideoStream* reader) {
  VideoStreamInfo info{};
  info.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  EXPECT_EQ(reader->GetVideoInfo(&info), S_OK);
  return info.dFrameRate;
}

// Reads back the override as the reader stores it, apart from the rate in force that
// ReportedFrameRate gives. The tests expect -1.0 when none is set; value starts at 0, so a Get
// that wrote nothing could not pass for that.
double StoredOverride(CJpegVideoStream* reader) {
  double value = 0;
  ULONG size = sizeof value;
  EXPECT_EQ(reader->Get(QZV_KEY_FRAME_RATE_OVERRIDE, QZV_FRAME_RATE_OVERRIDE_ID, &size, &value), S_OK);
  return value;
}

TEST_F(InitTest, InitSetsUpDecoderAndFrameBufferAndExitReleasesThem) {
  MakeReader();
  ASSERT_EQ(Open(FrameCapture(3)), S_OK);
  CJpegVideoStream& r = *reader;
  EXPECT_EQ(r.State().m_lInitCount, 1);
  EXPECT_EQ(r.State().m_lNumReaders, 1);
  EXPECT_EQ(r.State().m_lNumVideoReaders, 1);
  ASSERT_NE(r.State().m_pFileInfo.Get(), nullptr);
  EXPECT_NE(r.State().m_pFileInfo.Get()->fi_pFrameTable, nullptr) << "the frame table is loaded";
  EXPECT_EQ(r.State().m_pDecoder.Get(), &decoder);
  EXPECT_EQ(decoder.setAllocatorCalls, 1);
  ASSERT_NE(r.State().m_pAllocator.Get(), nullptr);
  EXPECT_EQ(decoder.allocator.Get(), r.State().m_pAllocator.Get()) << "the decoder fills frames of the reader's allocator";
  EXPECT_NE(r.State().m_pFrameBuffer.get(), nullptr);
  // The ull suffix makes the addition 64-bit, so the expected capacity cannot wrap at 32 bits.
  EXPECT_EQ(r.State().m_ui64FrameBufferCapacity, capture.header.ulMaxVideoFrameSize + 16ull);

  EXPECT_EQ(reader->Exit(), S_OK);
  EXPECT_EQ(r.State().m_lInitCount, 0);
  EXPECT_EQ(r.State().m_lNumReaders, 0);
  EXPECT_EQ(r.State().m_lNumVideoReaders, 0);
  EXPECT_EQ(r.State().m_pFileInfo.Get(), nullptr);
  EXPECT_EQ(r.State().m_pDecoder.Get(), nullptr);
  EXPECT_EQ(r.State().m_pFrameBuffer.get(), nullptr);
  EXPECT_NE(r.State().m_pAllocator.Get(), nullptr) << "the allocator stays with the reader";
  // The fake's Release only counts down and destroys nothing, so the allocator pointer it kept
  // from SetAllocator has to be dropped by hand. A count of 0 then shows that the reference added
  // by the factory came back.
  decoder.allocator.Reset();
  EXPECT_EQ(decoder.refs, 0);
}

TEST_F(InitTest, SecondInitWithTheSameNameStaysAttachedAndAnotherNameDetachesFirst) {
  MakeReader();
  const std::string first = Write(FrameCapture(2), "first.qzv");
  const std::string second = Write(FrameCapture(4), "second.qzv");
  CJpegVideoStream& r = *reader;

  ASSERT_EQ(reader->Init(first.c_str(), nullptr, 0), S_OK);
  // Kept only to compare addresses after the second Init; it is never dereferenced.
  CQZVFileInfo* info = r.State().m_pFileInfo.Get();
  {
    // The block ends the capture right after the second Init, so only that call's messages are
    // searched.
    qzvtest::LogCapture log;
    EXPECT_EQ(reader->Init(first.c_str(), nullptr, 0), S_OK);
    EXPECT_TRUE(Has(log.Texts(), TEXT("CQZVideoStream::localBeginFrameRead:  WARNING localBeginFrameRead has already "
                                       "been called.")))
        << log.Dump();
  }
  EXPECT_EQ(r.State().m_lInitCount, 2);
  EXPECT_EQ(r.State().m_lNumReaders, 2);
  EXPECT_EQ(r.State().m_lNumVideoReaders, 2);
  EXPECT_EQ(r.State().m_pFileInfo.Get(), info) << "no Exit in between";
  EXPECT_EQ(g_factoryCalls, 1) << "the second video set-up reads nothing and makes no decoder";

  // Back to one user, then another file: the reader runs Exit itself and switches.
  EXPECT_EQ(reader->Exit(), S_OK);
  const double rate = 50.0;
  // Set while the first file is still attached with an init count of 1, so that the Exit inside
  // the next Init has an override to drop.
  ASSERT_EQ(reader->Set(QZV_KEY_FRAME_RATE_OVERRIDE, QZV_FRAME_RATE_OVERRIDE_ID, sizeof rate, &rate), S_OK);
  ASSERT_EQ(reader->Init(second.c_str(), nullptr, 0), S_OK);
  EXPECT_EQ(r.State().m_lInitCount, 1);
  EXPECT_EQ(r.State().m_lNumReaders, 1);
  EXPECT_EQ(r.State().m_lNumVideoReaders, 1);
  ASSERT_NE(r.State().m_pFileInfo.Get(), nullptr);
  // The captures differ in length, 2 frames against 4, so the frame count tells which file is
  // attached.
  EXPECT_EQ(r.State().m_pFileInfo.Get()->fi_pFrameTable->ft_nVideoFrames, 4u) << "the second file is attached";
  EXPECT_EQ(StoredOverride(reader), -1.0) << "the Exit run by Init dropped the override set before it";
  EXPECT_EQ(ReportedFrameRate(reader), 25.0);
  EXPECT_EQ(reader->Exit(), S_OK);
}

TEST_F(InitTest, FrameRateOverrideTakesEffectWithinItsRangeAndIsHalvedForFields) {
  const struct {
    const char* name;
    double override;
    bool fieldCoded;
    LONG initFlags;
    double expected;
  } cases[] = {
      {"progressive file keeps the override", 50.0, false, 0, 50.0},
      {"field-coded file halves it", 50.0, true, 0, 25.0},
      {"init field order on a progressive file does not count", 50.0, false, 0x400, 50.0},
      {"init field order 0x8000 on a field file: no field mode bit", 50.0, true, 0x8000, 50.0},
      {"upper bound 1000 is inside", 1000.0, false, 0, 1000.0},
      {"above 1000 is ignored: header rate", 2000.0, false, 0, 25.0},
      {"below 0.001 is ignored: header rate", 0.0005, false, 0, 25.0},
      {"no override: header rate", -1.0, false, 0, 25.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Releases the reader of the previous case and makes a new one, so no override or count
    // carries over.
    MakeReader();
    ASSERT_EQ(reader->Set(QZV_KEY_FRAME_RATE_OVERRIDE, QZV_FRAME_RATE_OVERRIDE_ID, sizeof c.override, &c.override),
              S_OK);
    ASSERT_EQ(Open(c.fieldCoded ? FieldCapture(2) : FrameCapture(2), c.initFlags), S_OK);
    // Exact comparison of doubles works here because 25, 50 and 1000 have exact binary forms and
    // halving 50 loses nothing.
    EXPECT_EQ(ReportedFrameRate(reader), c.expected);
    EXPECT_EQ(reader->Exit(), S_OK);
    EXPECT_EQ(StoredOverride(reader), -1.0) << "Exit drops the override";
    // GetVideoInfo still answers after Exit, when the reader has no user left.
    EXPECT_EQ(ReportedFrameRate(reader), 25.0) << "Exit drops the frame rate in force";
  }
}

// Whatever code the factory or the decoder returns, Init reports E_FAIL. The file user is counted
// even so, which is why a caller still owes an Exit after a failed Init.
TEST_F(InitTest, VideoSetUpFailuresFailInitButKeepTheFileAttachedUntilExit) {
  const struct {
    const char* name;
    HRESULT factoryResult;
    bool decoderMissing;
    HRESULT setAllocatorResult;
  } cases[] = {
      {"codec module missing", E_FAIL, false, S_OK},
      {"class not available", CLASS_E_CLASSNOTAVAILABLE, false, S_OK},
      {"factory succeeds without an object", S_OK, true, S_OK},
      {"decoder refuses the allocator", S_OK, false, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReader();
    // These settings must be in place before Open, whose Init asks the factory for the decoder.
    // Each case assigns all three, so nothing from the case before stays in force.
    g_factoryResult = c.factoryResult;
    g_decoder = c.decoderMissing ? nullptr : &decoder;
    decoder.setAllocatorResult = c.setAllocatorResult;
    EXPECT_EQ(Open(FrameCapture(2)), E_FAIL);
    CJpegVideoStream& r = *reader;
    EXPECT_EQ(r.State().m_lNumVideoReaders, 0);
    EXPECT_EQ(r.State().m_pDecoder.Get(), nullptr);
    EXPECT_EQ(r.State().m_pFrameBuffer.get(), nullptr);
    EXPECT_EQ(r.State().m_lNumReaders, 1) << "the file stays attached";
    EXPECT_NE(r.State().m_pFileInfo.Get(), nullptr);
    EXPECT_EQ(reader->Exit(), S_OK);
    EXPECT_EQ(r.State().m_lNumReaders, 0);
    EXPECT_EQ(r.State().m_pFileInfo.Get(), nullptr);
    // The fake stores the allocator before it returns its result, so even the refusing case leaves
    // a pointer behind. The same fake serves the next case.
    decoder.allocator.Reset();
    EXPECT_EQ(decoder.refs, 0);
  }
}

TEST_F(InitTest, WithoutTheCodecModuleInitFailsAfterTheLoaderLine) {
  MakeReader();
  // TearDown installs savedFactory again in any event, so the test need not put the fake back.
  ReplaceDecoderFactory(savedFactory);  // the real loader; no codec module beside the test
  qzvtest::LogCapture log(5, 1);
  EXPECT_EQ(Open(FrameCapture(2)), E_FAIL);
  // Has looks for a substring, so the library name that follows this text is left open.
  EXPECT_TRUE(Has(log.Texts(), TEXT("QZCoCreateInstance: ERROR LoadLibraryEx FAILED for library "))) << log.Dump();
  EXPECT_EQ(reader->State().m_lNumVideoReaders, 0);
  EXPECT_EQ(reader->Exit(), S_OK);
}

// If the stray Exit took the count to -1, the first Init would bring it only to 0 and the switch
// to the second file would start from a wrong count.
TEST_F(InitTest, ExitWithoutInitLeavesTheCountAtZeroSoALaterSwitchStillWorks) {
  MakeReader();
  const std::string first = Write(FrameCapture(2), "a.qzv");
  const std::string second = Write(FrameCapture(3), "b.qzv");
  EXPECT_EQ(reader->Exit(), S_OK);
  EXPECT_EQ(reader->State().m_lInitCount, 0);
  ASSERT_EQ(reader->Init(first.c_str(), nullptr, 0), S_OK);
  ASSERT_EQ(reader->Init(second.c_str(), nullptr, 0), S_OK) << "the second Init detaches the first file";
  EXPECT_EQ(reader->State().m_pFileInfo.Get()->fi_pFrameTable->ft_nVideoFrames, 3u);
  // One Exit is enough after two Inits, because the switch already ran the one owed for the first
  // file.
  EXPECT_EQ(reader->Exit(), S_OK);
  EXPECT_EQ(reader->State().m_lInitCount, 0);
}

TEST_F(InitTest, EndVideoReadReleasesOnlyAtTheLastUser) {
  MakeReader();
  ASSERT_EQ(Open(FrameCapture(2)), S_OK);
  CJpegVideoStream& r = *reader;
  // Adds a second video user directly, without another Init; the count then runs 2, 1, 0 and stays
  // at 0 on the third EndVideoRead.
  ASSERT_EQ(r.Session().localBeginFrameRead(), S_OK);
  EXPECT_EQ(r.State().m_lNumVideoReaders, 2);
  EXPECT_EQ(r.Session().EndVideoRead(), S_OK);
  EXPECT_NE(r.State().m_pDecoder.Get(), nullptr) << "one video user is left";
  EXPECT_EQ(r.Session().EndVideoRead(), S_OK);
  EXPECT_EQ(r.State().m_pDecoder.Get(), nullptr);
  EXPECT_EQ(r.Session().EndVideoRead(), S_OK) << "without users nothing happens";
  EXPECT_EQ(r.State().m_lNumVideoReaders, 0);
  // Exit still succeeds when the video part has already been torn down.
  EXPECT_EQ(reader->Exit(), S_OK);
}

}  // namespace
}  // namespace videotest
