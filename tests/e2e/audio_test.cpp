// Audio through the built module, the way a host reads it: load the module, bind a host, create
// a reader through the class factory, OpenAudio, GetAudioInfo, GetAudioBuffer, CloseAudio, on
// files written by the QZV file builder. Only the contract header and the platform loader are
// used to talk to the module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;

// Relative sample frame k of the files made here: 16-bit stereo, never 0.
std::uint32_t SampleValue(std::uint64_t k) { return static_cast<std::uint32_t>(k + 1) | 0x80000000u; }
Bytes SampleBytes(std::uint64_t first, std::uint64_t count) {
  Bytes b;
  for (std::uint64_t k = first; k < first + count; ++k) {
    for (int s = 0; s < 4; ++s) b.push_back(static_cast<std::uint8_t>(SampleValue(k) >> (8 * s)));
  }
  return b;
}
// Bytes of count zero sample frames.
Bytes Zeros(std::uint64_t count) { return Bytes(count * 4, 0); }
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Six video frames, each followed by an audio frame of 250 samples starting at sample 48000.
qzvtest::CaptureSpec Spec() {
  qzvtest::CaptureSpec spec;
  for (std::uint32_t i = 0; i < 6; ++i) {
    spec.frames.push_back(qzvtest::FrameSpec::Video(64));
    auto audio = qzvtest::FrameSpec::Audio(48000 + i * 250, 250);
    audio.samples = SampleBytes(i * 250, 250);
    spec.frames.push_back(audio);
  }
  return spec;
}

class AudioModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    ASSERT_TRUE(module.getClassObject && module.setHost && module.canUnloadNow);
    host.AddInterface(IID_IHostLogger, &logger);
    host.SetFeature(QZV_FEATURE_FILE_LOCK, S_OK);  // the reader goes through the file info's lock
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
    ASSERT_EQ(module.getClassObject(CLSID_QZVReader, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  }
  void TearDown() override {
    for (IQZBasicAudioReader* r : readers) EXPECT_EQ(r->Release(), 0u);
    readers.clear();
    if (factory) {
      EXPECT_EQ(factory->Release(), 0u);
    }
    if (module.canUnloadNow) {
      EXPECT_EQ(module.canUnloadNow(), S_OK) << "every reader reference came back";
    }
    if (module.setHost) module.setHost(nullptr, nullptr);
    EXPECT_EQ(host.RefCount(), 0);
    if (module.Loaded()) {
      EXPECT_TRUE(module.Free());
    }
  }

  // A new reader, as IQZBasicAudioReader (released by the fixture).
  IQZBasicAudioReader* NewReader() {
    IUnknown* created = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IQZVideoStream, reinterpret_cast<void**>(&created)), S_OK);
    if (!created) return nullptr;
    IQZBasicAudioReader* audio = nullptr;
    EXPECT_EQ(created->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)), S_OK);
    created->Release();
    if (audio) readers.push_back(audio);
    return audio;
  }
  std::string Write(const std::string& name, const Bytes& bytes) { return dir.Write(name, bytes); }
  // GetAudioBuffer into byteCount bytes behind which a guard of 0xCD bytes must stay untouched.
  static HRESULT Read(IQZBasicAudioReader* r, LONGLONG start, LONG byteCount, Bytes& out) {
    out.assign(static_cast<size_t>(byteCount) + 8, 0xCD);
    return r->GetAudioBuffer(start, out.data(), byteCount);
  }
  static void ExpectBytes(const Bytes& out, const Bytes& expected) {
    ASSERT_LE(expected.size(), out.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "sample bytes differ";
    for (size_t k = expected.size(); k < out.size(); ++k) ASSERT_EQ(out[k], 0xCD) << "byte " << k << " written";
  }

  qzvtest::FakeHostLogger logger;  // outlives the host, which holds a reference to it
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  qzvtest::LoadedModule module;
  IClassFactory* factory = nullptr;
  std::vector<IQZBasicAudioReader*> readers;
};

TEST_F(AudioModule, HostOpensReadsAndClosesAudio) {
  const qzvtest::Capture cap = qzvtest::BuildCapture(Spec());
  const std::string path = Write("take1.qzv", cap.bytes);
  IQZBasicAudioReader* r = NewReader();
  ASSERT_NE(r, nullptr);

  EXPECT_EQ(r->CheckAudioFile(path.c_str()), S_OK);
  AudioStreamInfo probe{};
  EXPECT_EQ(r->GetAudioInfo(&probe), QZV_E_NOT_OPEN) << "CheckAudioFile opens and closes again";

  ASSERT_EQ(r->OpenAudio(path.c_str()), S_OK);
  AudioStreamInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(r->GetAudioInfo(&info), S_OK);
  EXPECT_EQ(info.ulSize, 0xABABABABu) << "the size field is neither read nor written";
  EXPECT_EQ(info.ulValidMask, 63u);
  EXPECT_EQ(info.ulReserved, 6u);
  EXPECT_EQ(info.ulGrowing, 0u);
  EXPECT_EQ(info.ulReserved16, 0u);
  EXPECT_EQ(info.llTotalSamples, 1500);
  const WAVEFORMATEX expectFormat{1, 2, 48000, 192000, 4, 16, 0};
  EXPECT_EQ(std::memcmp(&info.wfx, &expectFormat, sizeof expectFormat), 0);
  EXPECT_EQ(info.bReserved96, 0);
  EXPECT_EQ(info.ulUnnamed20, 0xABABABABu) << "bytes not named are left untouched";
  for (BYTE b : info.abUnnamed32) EXPECT_EQ(b, 0xAB);
  for (BYTE b : info.abUnnamed97) EXPECT_EQ(b, 0xAB);

  Bytes out;
  EXPECT_EQ(Read(r, 0, 6000, out), S_OK);
  ExpectBytes(out, SampleBytes(0, 1500));
  EXPECT_EQ(Read(r, 777, 2003, out), S_OK) << "from the middle of frame 3 across two boundaries";
  ExpectBytes(out, SampleBytes(777, 500));
  EXPECT_EQ(Read(r, 1400, 800, out), S_OK);
  ExpectBytes(out, Concat({SampleBytes(1400, 100), Zeros(100)}));
  EXPECT_EQ(Read(r, 1500, 400, out), E_INVALIDARG);
  ExpectBytes(out, {});
  EXPECT_EQ(Read(r, 0, 0, out), S_OK);
  ExpectBytes(out, {});

  EXPECT_EQ(r->CloseAudio(), S_OK);
  EXPECT_EQ(Read(r, 0, 400, out), QZV_E_NOT_OPEN) << "closed";
  EXPECT_EQ(r->GetAudioInfo(&info), QZV_E_NOT_OPEN);

  // Reopened, the reader reads the same again.
  ASSERT_EQ(r->OpenAudio(path.c_str()), S_OK);
  EXPECT_EQ(Read(r, 250, 1000, out), S_OK);
  ExpectBytes(out, SampleBytes(250, 250));
  EXPECT_EQ(r->CloseAudio(), S_OK);
}

TEST_F(AudioModule, DamagedFilesGiveZerosWhereTheirFramesCannotBeRead) {
  // Frame 2's chunk ID is overwritten: its samples are zeros, the others are read.
  qzvtest::Capture spoiled = qzvtest::BuildCapture(Spec());
  spoiled.Patch(spoiled.audio[2].ui64Pos, qzvtest::Ascii("XXXXXXXX"));
  IQZBasicAudioReader* r = NewReader();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->OpenAudio(Write("spoiled.qzv", spoiled.bytes).c_str()), S_OK);
  Bytes out;
  EXPECT_EQ(Read(r, 400, 2000, out), S_FALSE);
  ExpectBytes(out, Concat({SampleBytes(400, 100), Zeros(250), SampleBytes(750, 150)}));
  EXPECT_EQ(r->CloseAudio(), S_OK);

  // A capture cut in the middle of its last audio frame and without a frame table: OpenAudio
  // rebuilds the table, which ends with frame 4; without a progress object the table is not
  // written back (the header with the new counts is).
  qzvtest::CaptureSpec spec = Spec();
  spec.writeHD = true;
  qzvtest::Capture torn = qzvtest::BuildCapture(spec);
  torn.CutAt(torn.audio[5].ui64Pos + 32 + 100);
  const std::string tornPath = Write("torn.qzv", torn.bytes);
  ASSERT_EQ(r->OpenAudio(tornPath.c_str()), S_OK);
  AudioStreamInfo info{};
  ASSERT_EQ(r->GetAudioInfo(&info), S_OK);
  EXPECT_EQ(info.llTotalSamples, 1250);
  EXPECT_EQ(Read(r, 1200, 1000, out), S_OK);
  ExpectBytes(out, Concat({SampleBytes(1200, 50), Zeros(200)}));
  EXPECT_EQ(r->CloseAudio(), S_OK);
  EXPECT_EQ(qzvtest::ReadWholeFile(tornPath).size(), torn.bytes.size()) << "no table was appended";
}

TEST_F(AudioModule, FilesWithoutAudioOrWithoutTheAviFlag) {
  IQZBasicAudioReader* r = NewReader();
  ASSERT_NE(r, nullptr);
  Bytes out;

  // Audio frames and format record, but the header lacks QZV_FLAG_AVI. (Without the flag the
  // reader counts no audio frames, so the entry list does not match and the table is rebuilt;
  // the header rewrite that follows needs the "QZJVHD64" record.)
  qzvtest::CaptureSpec spec = Spec();
  spec.writeHD = true;
  qzvtest::Capture unflagged = qzvtest::BuildCapture(spec);
  qzvtest::VideoHeaderRecord header = unflagged.header;
  header.ulFlags &= ~qzvtest::kFlagAvi;
  unflagged.Patch(unflagged.headerPos + 16, qzvtest::AsBytes(&header, sizeof header));
  const std::string unflaggedPath = Write("unflagged.qzv", unflagged.bytes);
  EXPECT_EQ(r->CheckAudioFile(unflaggedPath.c_str()), E_FAIL);
  ASSERT_TRUE(SUCCEEDED(r->OpenAudio(unflaggedPath.c_str()))) << "the video can still be read";
  for (LONGLONG start : {0LL, 100LL, 1499LL}) {
    SCOPED_TRACE(start);
    EXPECT_EQ(Read(r, start, 400, out), E_FAIL);
    ExpectBytes(out, {});
  }
  AudioStreamInfo info{};
  EXPECT_EQ(r->GetAudioInfo(&info), E_UNEXPECTED) << "no audio length without the flag";
  EXPECT_EQ(r->CloseAudio(), S_OK);

  // Video only: no audio format record at all.
  const std::string videoPath = Write("video.qzv", qzvtest::BuildCapture(qzvtest::InterleavedCapture(3, false)).bytes);
  EXPECT_EQ(r->CheckAudioFile(videoPath.c_str()), E_FAIL);
  ASSERT_EQ(r->OpenAudio(videoPath.c_str()), S_OK);
  EXPECT_EQ(r->GetAudioInfo(&info), QZV_E_NOT_OPEN);
  EXPECT_EQ(Read(r, 0, 400, out), QZV_E_NOT_OPEN);
  const LONG option = 1;
  EXPECT_EQ(r->Reserved10(&option), QZV_E_NOT_OPEN);
  EXPECT_EQ(r->CloseAudio(), S_OK);

  // A missing file: the open's error, and nothing stays open.
  const std::string missing = dir.Path() + "/missing.qzv";
  EXPECT_EQ(r->CheckAudioFile(missing.c_str()), E_ACCESSDENIED);
  EXPECT_EQ(r->OpenAudio(missing.c_str()), E_ACCESSDENIED);
  EXPECT_EQ(Read(r, 0, 400, out), QZV_E_NOT_OPEN);
}

TEST_F(AudioModule, ReservedSlotsAndNullArguments) {
  IQZBasicAudioReader* r = NewReader();
  ASSERT_NE(r, nullptr);
  const std::string path = Write("take2.qzv", qzvtest::BuildCapture(Spec()).bytes);
  const LONG zero = 0, one = 1;
  EXPECT_EQ(r->Reserved10(nullptr), E_INVALIDARG);
  EXPECT_EQ(r->Reserved10(&zero), E_INVALIDARG);
  EXPECT_EQ(r->Reserved10(&one), QZV_E_NOT_OPEN) << "no audio format record yet";
  EXPECT_EQ(r->GetAudioInfo(nullptr), E_POINTER);
  ASSERT_EQ(r->OpenAudio(path.c_str()), S_OK);
  EXPECT_EQ(r->Reserved7(), S_OK);
  EXPECT_EQ(r->Reserved8(), S_OK);
  EXPECT_EQ(r->Reserved10(&one), E_NOTIMPL);
  EXPECT_EQ(r->Reserved10(&zero), E_INVALIDARG);
  EXPECT_EQ(r->GetAudioInfo(nullptr), E_POINTER);
  EXPECT_EQ(r->GetAudioBuffer(0, nullptr, 400), E_POINTER);
  BYTE b[4];
  EXPECT_EQ(r->GetAudioBuffer(0, b, -1), E_INVALIDARG);
  EXPECT_EQ(r->CloseAudio(), S_OK);
}

}  // namespace
