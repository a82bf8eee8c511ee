// The reader object: interfaces and reference counts, plug-in information, status record,
// frame-rate override, host feature flags, reserved slots and destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dll/Exports.h"
#include "dll/ModuleLock.h"
#include "qzv/qzv.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "reader_test_peer.h"
#include "support/FakeHost.h"
#include "support/LogCapture.h"

// Gives every resource slot of the reader a counted object, as a long use would leave them.
static void Load(CJpegVideoStream& r, IQZVideoFrame* frame, IQZVideoAllocator* allocator, IJpegDecoder* decoder) {
  // Each ComPtr built from a raw pointer takes a reference of its own, so one frame object ends up
  // with five: four direct slots and the frame cache. The allocator and the decoder get one each,
  // and either may be null.
  CReaderState& s = ReaderTestPeer::State(r);
  s.m_pDecodedFrame = ComPtr<IQZVideoFrame>(frame);
  s.m_frameCache.Keep(ComPtr<IQZVideoFrame>(frame), -1, 0);
  s.m_pDeliveredFrame = ComPtr<IQZVideoFrame>(frame);
  s.m_pFieldFrame = ComPtr<IQZVideoFrame>(frame);
  s.m_pConversionFrame = ComPtr<IQZVideoFrame>(frame);
  s.m_pAllocator = ComPtr<IQZVideoAllocator>(allocator);
  s.m_pDecoder = ComPtr<IJpegDecoder>(decoder);
  // The buffers and records are handed over to owning members. They have no count to check
  // afterwards; the reader's destructor has to free them.
  s.m_pFrameBuffer.reset(new BYTE[16]);
  s.m_audioFrameBuffer.Reserve(16);
  s.m_pAudioFormat.reset(new WAVEFORMATEX{});
  s.m_pVideoHeader.reset(new JPEGVIDEOHEADER{});
}

namespace {

// Connects the log capture once, before the first test runs.
class BindLogCapture : public ::testing::Environment {
 public:
  void SetUp() override { qzvtest::LogCapture::Bind(); }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that its
// initialiser registers the object before main starts the tests.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new BindLogCapture);

// An address that is compared and not followed. It stands in an out-pointer to show whether a call
// wrote there.
void* const kSentinel = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xDEADBEEF));

// Counting stand-ins for what a reader holds. Only the reference counts matter.
template <class I>
class Counted : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  // Does not delete at 0, because the fakes live on the test's stack. The count starts at 0 and so
  // covers the reader's references alone; after the reader is gone it must be 0 again.
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  LONG refs = 0;
};
struct FakeFrame : Counted<IQZVideoFrame> {
  BITMAPINFOHEADER* STDMETHODCALLTYPE GetHeader() override { return nullptr; }
  void* STDMETHODCALLTYPE GetBits() override { return nullptr; }
  BITMAPINFOHEADER* STDMETHODCALLTYPE GetAlphaHeader() override { return nullptr; }
  void* STDMETHODCALLTYPE GetAlphaBits() override { return nullptr; }
  ULONG STDMETHODCALLTYPE GetSize() override { return 0; }
  HRESULT STDMETHODCALLTYPE GetFormat(VideoFrameFormat*) override { return E_NOTIMPL; }
  // The macro is given the names of the two plain members below, which return their structures by
  // value.
  QZV_FRAME_STRUCT_SLOTS(Dimensions, ValidRect)
  SIZE Dimensions() noexcept { return {0, 0}; }
  RECT ValidRect() noexcept { return {0, 0, 0, 0}; }
  double STDMETHODCALLTYPE GetAspectRatio() override { return -1.0; }
  LONG STDMETHODCALLTYPE GetBufferWidth() override { return 0; }
  ULONG STDMETHODCALLTYPE GetFlags() override { return 0; }
  HRESULT STDMETHODCALLTYPE SetValidRect(const RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
};
struct FakeAllocator : Counted<IQZVideoAllocator> {
  HRESULT STDMETHODCALLTYPE AllocVideoFrame(IQZVideoFrame**, const VideoFrameFormat*, ULONG, const char*, LONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AllocVideoFrameSized(IQZVideoFrame**, const VideoFrameFormat*, ULONG, ULONG, const char*, LONG,
                                                 ULONG) override {
    return E_NOTIMPL;
  }
};
struct FakeDecoder : Counted<IJpegDecoder> {
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Decode(IQZVideoFrame**, const void*, ULONG, LONG*, LONG, LONG, LONG, LONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetAllocator(IQZVideoAllocator*, LONG) override { return E_NOTIMPL; }
};

// A reader made the way a host makes it, with a fake host bound; the fixture checks that every
// reader reference is gone at the end.
class ReaderTest : public ::testing::Test {
 protected:
  // The module count must start at 0, or a reference leaked by an earlier test would be blamed on
  // this one. The host is bound before the reader is made because a new reader asks it for its
  // features.
  void SetUp() override {
    ASSERT_EQ(DllGetModuleLockCount(), 0);
    ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
    reader = NewReader();
    ASSERT_NE(reader, nullptr);
  }
  // A test that releases the reader itself sets the pointer to null, so it is not released twice.
  // The last reader reference goes first, then the host binding, and after that neither the module
  // nor the fake host may have a count left.
  void TearDown() override {
    if (reader) {
      EXPECT_EQ(reader->Release(), 0u);
    }
    QZSetHost(nullptr, nullptr);
    EXPECT_EQ(DllGetModuleLockCount(), 0);
    EXPECT_EQ(host.RefCount(), 0);
  }
  // The casts down from IUnknown are not checked at run time. They hold because IQZVideoStream is
  // the reader's primary interface, as EveryInterfaceReachesEveryOther confirms.
  static IQZVideoStream* NewReader() { return static_cast<IQZVideoStream*>(static_cast<IUnknown*>(CreateReader())); }
  template <class I>
  I* As(const IID& iid) {
    // The pointer comes back with a reference that the calling test must release, or the fixture's
    // last Release does not reach 0. If the query fails, the result stays null.
    void* p = nullptr;
    EXPECT_EQ(reader->QueryInterface(iid, &p), S_OK);
    return static_cast<I*>(p);
  }
  CJpegVideoStream& Object() { return *static_cast<CJpegVideoStream*>(reader); }

  qzvtest::FakeHost host;
  IQZVideoStream* reader = nullptr;
};

// Used both as starting points and as targets, so 7 entries give 49 queries. A new interface of
// the reader is covered by adding one line here.
const struct {
  const char* name;
  const IID& iid;
} kReaderInterfaces[] = {
    {"IQZVideoStream", IID_IQZVideoStream},
    {"IQZVideoImportPlugIn", IID_IQZVideoImportPlugIn},
    {"IQZStatus", IID_IQZStatus},
    {"IQZClientServerExchange2", IID_IQZClientServerExchange2},
    {"IQZBasicAudioReader", IID_IQZBasicAudioReader},
    {"IQZColorFormatSupport", IID_IQZColorFormatSupport},
    {"IUnknown", IID_IUnknown},
};

TEST_F(ReaderTest, EveryInterfaceReachesEveryOther) {
  for (const auto& from : kReaderInterfaces) {
    IUnknown* start = As<IUnknown>(from.iid);
    ASSERT_NE(start, nullptr);
    for (const auto& to : kReaderInterfaces) {
      SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
      const LONG locks = DllGetModuleLockCount();
      void* p = nullptr;
      ASSERT_EQ(start->QueryInterface(to.iid, &p), S_OK);
      EXPECT_EQ(DllGetModuleLockCount(), locks + 1) << "each reference counts in the module";
      // The same interface pointer whichever interface the query came through.
      void* direct = nullptr;
      // Asks the fixture's pointer for the same interface and compares addresses. The extra
      // reference is released at once, so the counts that follow include just the three named
      // below.
      ASSERT_EQ(reader->QueryInterface(to.iid, &direct), S_OK);
      EXPECT_EQ(p, direct);
      static_cast<IUnknown*>(direct)->Release();
      // Reference count: the fixture's one, start, and p.
      EXPECT_EQ(static_cast<IUnknown*>(p)->AddRef(), 4u);
      EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 3u);
      static_cast<IUnknown*>(p)->Release();
    }
    start->Release();
  }
  IUnknown* unknown = As<IUnknown>(IID_IUnknown);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(reader)) << "IUnknown is the primary interface";
  unknown->Release();
  // What remains is the fixture's own reference, so the 49 queries leaked nothing.
  EXPECT_EQ(DllGetModuleLockCount(), 1);
}

TEST_F(ReaderTest, QueryInterfaceRefusals) {
  IQZStatus* status = As<IQZStatus>(IID_IQZStatus);
  // Asked through a secondary interface and not the primary one. The IDs are real interfaces of
  // other objects, which the reader must not claim to have.
  for (const IID* iid : {&IID_IClassFactory, &IID_IQZVideoFrame, &IID_IQZVideoAllocator, &IID_IHostQuery}) {
    void* p = kSentinel;
    EXPECT_EQ(status->QueryInterface(*iid, &p), E_NOINTERFACE);
    // A caller that reads the pointer after a refusal finds its old value, so it has to initialise
    // the pointer or test the result first.
    EXPECT_EQ(p, kSentinel) << "the reader leaves the out-pointer alone";
  }
  EXPECT_EQ(status->QueryInterface(IID_IQZVideoStream, nullptr), E_POINTER);
  EXPECT_EQ(DllGetModuleLockCount(), 2);
  status->Release();
}

TEST_F(ReaderTest, PlugInInformation) {
  IQZVideoImportPlugIn* plugin = As<IQZVideoImportPlugIn>(IID_IQZVideoImportPlugIn);
  EXPECT_EQ(plugin->GetPlugInInfo(nullptr), E_POINTER);
  PlugInInfo info;
  std::memset(&info, 0xCD, sizeof(info));  // the whole record is rewritten
  ASSERT_EQ(plugin->GetPlugInInfo(&info), S_OK);
  EXPECT_EQ(info.ulSize, 48u);
  EXPECT_TRUE(IsEqualGUID(info.guidPlugInId, CLSID_QZVReader));
  EXPECT_EQ(info.ulReserved, 1u);
  EXPECT_EQ(info.pReserved, nullptr);
  // The two pointers must be real before the string comparisons and the frees below, hence ASSERT
  // and not EXPECT.
  ASSERT_NE(info.pszFormatName, nullptr);
  ASSERT_NE(info.pszDescription, nullptr);
  EXPECT_STREQ(info.pszFormatName, "QZV");
  EXPECT_STREQ(info.pszDescription, "Internal QZV Import");
  // Both strings were allocated for the caller, who has to free them with the COM task allocator.
  CoTaskMemFree(info.pszFormatName);
  CoTaskMemFree(info.pszDescription);
  plugin->Release();
}

TEST_F(ReaderTest, StatusRecord) {
  IQZStatus* status = As<IQZStatus>(IID_IQZStatus);
  StatusInfo good{};
  // Gives the eight slots different contents: for i = 2 each byte is 3. A slot that was skipped or
  // copied to the wrong place would fail the comparison.
  for (int i = 0; i < 8; ++i) good.aullReserved[i] = 0x0101010101010101ull * static_cast<ULONGLONG>(i + 1);
  good.pProgress = reinterpret_cast<IHostProgress*>(static_cast<ULONG_PTR>(0x1000));  // stored, never called here
  ASSERT_EQ(status->SetStatusInfo(&good), S_OK);
  EXPECT_EQ(std::memcmp(&Object().State().m_StatusInfo, &good, sizeof(good)), 0) << "all 72 bytes are kept";

  StatusInfo noProgress = good;
  // Differs from the accepted record in the progress pointer alone, so that pointer is what gets
  // it refused.
  noProgress.pProgress = nullptr;
  struct Case {
    const char* name;
    const StatusInfo* info;
    HRESULT expected;
  } cases[] = {
      {"no progress object", &noProgress, E_INVALIDARG},
      {"null record", nullptr, E_POINTER},
  };
  const StatusInfo zero{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stores a good record before each refusal. The zeros found afterwards must then come from the
    // refused call and not from a reader that was empty anyway.
    ASSERT_EQ(status->SetStatusInfo(&good), S_OK);
    EXPECT_EQ(status->SetStatusInfo(c.info), c.expected);
    EXPECT_EQ(std::memcmp(&Object().State().m_StatusInfo, &zero, sizeof(zero)), 0)
        << "a refused record still clears the stored one";
  }
  status->Release();
}

TEST_F(ReaderTest, FrameRateOverrideSet) {
  auto* exchange = As<IQZClientServerExchange2>(IID_IQZClientServerExchange2);
  const double fps = 29.97;
  // The rows follow the checks: first key and ID, which answer E_NOTIMPL, then the data pointer,
  // then the size, which must be exactly the 8 bytes of a double.
  struct Case {
    const char* name;
    const GUID& key;
    LONG id;
    ULONG size;
    const void* data;
    HRESULT expected;
  } cases[] = {
      {"the frame transfer key is the frames' key", QZV_KEY_FRAME_TRANSFER_DATA, 11, 8, &fps, E_NOTIMPL},
      {"id other than 11", QZV_KEY_FRAME_RATE_OVERRIDE, 10, 8, &fps, E_NOTIMPL},
      {"null data", QZV_KEY_FRAME_RATE_OVERRIDE, 11, 8, nullptr, E_POINTER},
      {"size of a float", QZV_KEY_FRAME_RATE_OVERRIDE, 11, 4, &fps, E_INVALIDARG},
      {"size too large", QZV_KEY_FRAME_RATE_OVERRIDE, 11, 16, &fps, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange->Set(c.key, c.id, c.size, c.data), c.expected);
    // -1.0 is the value for no override, so an override would show here whichever row had stored
    // it.
    EXPECT_EQ(Object().State().m_dFrameRateOverride, -1.0) << "refused: nothing stored";
  }
  EXPECT_EQ(exchange->Set(QZV_KEY_FRAME_RATE_OVERRIDE, 11, 8, &fps), S_OK);
  EXPECT_EQ(Object().State().m_dFrameRateOverride, fps);
  exchange->Release();
}

TEST_F(ReaderTest, FrameRateOverrideGet) {
  auto* exchange = As<IQZClientServerExchange2>(IID_IQZClientServerExchange2);
  double value = 0;
  ULONG size = 8;
  ASSERT_EQ(exchange->Get(QZV_KEY_FRAME_RATE_OVERRIDE, 11, &size, &value), S_OK);
  // With no override Get succeeds and returns the marker -1.0. Callers have to look at the value,
  // not at the result, to tell whether one is set.
  EXPECT_EQ(value, -1.0) << "no override set";
  const double fps = 50.0;
  ASSERT_EQ(exchange->Set(QZV_KEY_FRAME_RATE_OVERRIDE, 11, 8, &fps), S_OK);

  // sizeAfter is what the size variable must hold after the call. With null data the call works as
  // a question: size 0 goes in, S_OK and 8 come back. A buffer of 4 bytes is refused, and its size
  // stays 4.
  struct Case {
    const char* name;
    const GUID& key;
    LONG id;
    bool nullSize;
    ULONG size;
    bool nullData;
    HRESULT expected;
    ULONG sizeAfter;
  } cases[] = {
      {"other key", CLSID_QZVReader, 11, false, 8, false, E_NOTIMPL, 8},
      {"other id", QZV_KEY_FRAME_RATE_OVERRIDE, 0, false, 8, false, E_NOTIMPL, 8},
      {"null size", QZV_KEY_FRAME_RATE_OVERRIDE, 11, true, 0, false, E_POINTER, 0},
      {"null data asks for the size", QZV_KEY_FRAME_RATE_OVERRIDE, 11, false, 0, true, S_OK, 8},
      {"buffer of 4 bytes", QZV_KEY_FRAME_RATE_OVERRIDE, 11, false, 4, false, E_INVALIDARG, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An override of 50.0 is stored by now, so a value copied by mistake would replace this 0.
    double out = 0;
    ULONG sz = c.size;
    EXPECT_EQ(exchange->Get(c.key, c.id, c.nullSize ? nullptr : &sz, c.nullData ? nullptr : &out), c.expected);
    if (!c.nullSize) {
      EXPECT_EQ(sz, c.sizeAfter);
    }
    EXPECT_EQ(out, 0.0) << "nothing copied";
  }
  size = 8;
  ASSERT_EQ(exchange->Get(QZV_KEY_FRAME_RATE_OVERRIDE, 11, &size, &value), S_OK);
  EXPECT_EQ(value, 50.0);
  EXPECT_EQ(exchange->IsSupported(QZV_KEY_FRAME_RATE_OVERRIDE, 11), S_OK);
  EXPECT_EQ(exchange->IsSupported(QZV_KEY_FRAME_RATE_OVERRIDE, 12), E_NOTIMPL);
  EXPECT_EQ(exchange->IsSupported(QZV_KEY_FRAME_TRANSFER_DATA, 11), E_NOTIMPL);
  exchange->Release();
}

TEST_F(ReaderTest, ReservedSlotsAndArgumentChecks) {
  auto* status = As<IQZStatus>(IID_IQZStatus);
  auto* exchange = As<IQZClientServerExchange2>(IID_IQZClientServerExchange2);
  auto* audio = As<IQZBasicAudioReader>(IID_IQZBasicAudioReader);
  LONG zero = 0, one = 1;
  LONGLONG value = 1234;
  LONGLONG position = 0;
  struct Case {
    // Holds results, not calls: the calls run in row order while the table is built, before the
    // loop starts. A call that crashes therefore does so without the name of its case.
    const char* name;
    HRESULT actual;
    HRESULT expected;
  } cases[] = {
      {"video Reserved7", reader->Reserved7(), S_OK},
      {"video Reserved8", reader->Reserved8(), S_OK},
      {"video Reserved10", reader->Reserved10(), E_NOTIMPL},
      {"status Reserved3", status->Reserved3(), E_NOTIMPL},
      {"status Reserved4", status->Reserved4(), E_NOTIMPL},
      {"exchange Reserved5", exchange->Reserved5(), E_NOTIMPL},
      {"audio Reserved7", audio->Reserved7(), S_OK},
      {"audio Reserved8", audio->Reserved8(), S_OK},
      {"audio Reserved10 without option", audio->Reserved10(nullptr), E_INVALIDARG},
      {"audio Reserved10 with option 0", audio->Reserved10(&zero), E_INVALIDARG},
      {"audio Reserved10 without an audio format", audio->Reserved10(&one), QZV_E_NOT_OPEN},
      {"GetVideoFrame without header slot", reader->GetVideoFrame(2, &position, nullptr, nullptr, nullptr, 0),
       E_POINTER},
      {"GetVideoFrame without position", [&] {
         // The lambda gives the call a valid header slot, so the missing position is the one thing
         // left to refuse.
         const BITMAPINFOHEADER* h = nullptr;
         return reader->GetVideoFrame(2, nullptr, nullptr, &h, nullptr, 0);
       }(), E_POINTER},
      {"GetTime without value", reader->GetTime(1, 2, nullptr), E_POINTER},
      {"GetTime in time format 1", reader->GetTime(1, 1, &value), QZV_E_TIME_FORMAT},
      {"GetAudioInfo without record", audio->GetAudioInfo(nullptr), E_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_EQ(value, 1234) << "GetTime leaves the value alone when it refuses";
  // 7 is neither result, so the zeros below were written by CheckFile for a file that does not
  // exist.
  LONG r1 = 7, r2 = 7;
  reader->CheckFile("/nonexistent.qzv", &r1, &r2);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  status->Release();
  exchange->Release();
  audio->Release();
}

TEST_F(ReaderTest, ReleaseDestroysAndFreesEverythingHeld) {
  // The fakes are locals of the test and outlive the reader, which is released further down. That
  // keeps their counts readable after its destruction.
  FakeFrame frame;
  FakeAllocator allocator;
  FakeDecoder decoder;
  Load(Object(), &frame, &allocator, &decoder);
  ASSERT_EQ(frame.refs, 5);
  qzvtest::LogCapture capture;
  EXPECT_EQ(reader->Release(), 0u);
  // Keeps TearDown from releasing the destroyed reader a second time.
  reader = nullptr;
  EXPECT_EQ(frame.refs, 0);
  EXPECT_EQ(allocator.refs, 0);
  EXPECT_EQ(decoder.refs, 0);
  EXPECT_FALSE(capture.Contains(TEXT("~CQZVideoStream"))) << "no users counted, no warning";
}

TEST_F(ReaderTest, DestroyingWhileCountedWarns) {
  FakeFrame frame;
  Load(Object(), &frame, nullptr, nullptr);
  // Raises the counters by hand, without an open file, to imitate a host that drops its last
  // reference in the middle of a use.
  ReaderTestPeer::State(Object()).m_lNumReaders = 1;
  ReaderTestPeer::State(Object()).m_lNumVideoReaders = 1;
  qzvtest::LogCapture capture;
  EXPECT_EQ(reader->Release(), 0u);
  reader = nullptr;
  // The warning does not cut the cleanup short: the five frame references are gone here as well.
  EXPECT_EQ(frame.refs, 0);
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u) << capture.Dump();
  const std::basic_string<WCHAR>& line = texts[0];
  // rfind with position 0 matches at the start of the line alone, which makes this a prefix check.
  // The number in the parentheses is left out, so edits that move the logging line do not break
  // the test.
  EXPECT_EQ(line.rfind(TEXT("reader/qzvreader("), 0), 0u) << capture.Dump();
  EXPECT_NE(line.find(TEXT(") CQZVideoStream::~CQZVideoStream:  WARNING destroying QZV video stream while m_lNumReaders = 1 ")
                      TEXT("and m_lNumVideoReaders = 1")),
            std::basic_string<WCHAR>::npos)
      << capture.Dump();
}

// ---- Host feature flags -----------------------------------------------------------------------

class FeatureFlagsTest : public ::testing::Test {
 protected:
  // Does not look at a reader, since these tests release theirs themselves; one left over would
  // show as a module count above 0.
  void TearDown() override {
    QZSetHost(nullptr, nullptr);
    EXPECT_EQ(DllGetModuleLockCount(), 0);
  }
  static ULONG FlagsOfNewReader() {
    IUnknown* r = CreateReader();
    EXPECT_NE(r, nullptr);
    // Read while the new reader is alive. Creating it is what writes the flags, so the value
    // belongs to the host bound at that moment.
    const ULONG flags = GetHostFeatureFlags();
    if (r) r->Release();
    return flags;
  }
  qzvtest::FakeHost host;
};

TEST_F(FeatureFlagsTest, EachReaderAsksTheFourFeatures) {
  ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
  host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
  // Drops queries recorded earlier, so the four counted below come from making one reader.
  host.ClearQueryCalls();
  EXPECT_EQ(FlagsOfNewReader(), HFF_NON_RGB_FORMATS);
  const auto calls = host.QueryCalls();
  ASSERT_EQ(calls.size(), 4u);
  // Position matters as well as content: the features are expected in this order, one call for
  // each.
  const LONG features[] = {44, 45, 46, 47};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].key, 28);
    EXPECT_EQ(calls[i].type, 5);
    EXPECT_EQ(calls[i].size, 4u);
    EXPECT_EQ(calls[i].flags, 0);
    EXPECT_EQ(calls[i].feature, features[i]);
  }
}

TEST_F(FeatureFlagsTest, AnswersMapToBits) {
  ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
  // Just S_OK sets a bit. Other success codes such as S_FALSE count as absent like failures do, so
  // testing the answers with SUCCEEDED would break two of these rows.
  struct Case {
    const char* name;
    std::vector<std::pair<LONG, HRESULT>> answers;
    ULONG expected;
  } cases[] = {
      {"nothing present", {}, 0},
      {"all four", {{44, S_OK}, {45, S_OK}, {46, S_OK}, {47, S_OK}}, 0xF},
      {"conversion and file lock", {{44, S_OK}, {47, S_OK}}, HFF_YV12_TO_YUY2 | HFF_FILE_LOCK},
      {"S_FALSE is not presence", {{44, S_FALSE}, {46, S_OK}}, HFF_CAPTURE_SHARING},
      {"other success codes are not presence", {{45, QZ_HR(2)}, {47, S_OK}}, HFF_FILE_LOCK},
      {"failures are absence", {{44, E_FAIL}, {45, E_NOTIMPL}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers stay in the fake host until cleared, so without this a row would inherit the bits of
    // the row before.
    host.ClearFeatures();
    for (auto [feature, hr] : c.answers) host.SetFeature(feature, hr);
    EXPECT_EQ(FlagsOfNewReader(), c.expected);
  }
}

TEST_F(FeatureFlagsTest, NewReaderRewritesTheWordForAll) {
  ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
  host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
  IUnknown* first = CreateReader();
  EXPECT_EQ(GetHostFeatureFlags(), HFF_NON_RGB_FORMATS);
  host.ClearFeatures();
  // The host now answers for another feature alone. The second reader replaces the word instead of
  // adding to it: the non-RGB bit is gone, although the first reader was made with it and is still
  // alive.
  host.SetFeature(QZV_FEATURE_FILE_LOCK, S_OK);
  IUnknown* second = CreateReader();
  EXPECT_EQ(GetHostFeatureFlags(), HFF_FILE_LOCK) << "the word is process-wide: the first reader now sees it too";
  first->Release();
  second->Release();
}

TEST_F(FeatureFlagsTest, WithoutHostQueryTheWordIsZero) {
  ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
  host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
  EXPECT_EQ(FlagsOfNewReader(), HFF_NON_RGB_FORMATS);
  qzvtest::FakeHost bare;
  bare.SetHasHostQuery(false);
  ASSERT_EQ(QZSetHost(&bare, nullptr), S_OK);
  EXPECT_EQ(FlagsOfNewReader(), 0u) << "the old answers are not kept";
  // Unbinds the bare host while it still exists. It is a local of this test and is destroyed
  // before TearDown runs, so leaving the release to TearDown would come too late.
  QZSetHost(nullptr, nullptr);
  EXPECT_EQ(FlagsOfNewReader(), 0u) << "no host at all";
}

}  // namespace
