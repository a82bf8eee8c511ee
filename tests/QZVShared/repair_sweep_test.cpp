// The repair under faults: every single fault the seam in the platform layer can inject
// (platform/faultinjection.h) at every point of opening, rebuilding and repairing a small torn
// capture with audio, through the built module (OpenAudio, Init, CheckFile) and through
// `qzv repair` as a process, with the host's consent given, refused and absent.
//
// For each case: the call either reports its failure (a failure result and an ERROR line the
// host receives; qzv a message and a non-zero exit) or it succeeds with exactly the frames of a
// clean repair. Either way a later open with consent gives exactly those frames, nothing calls
// the file intact (CheckFile S_OK, a table read without a rebuild) unless its stored table,
// header records and sizes agree with those frames, and without consent no byte changes.
// See docs/reliability.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "platform/faultinjection.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/FakeProgress.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;

constexpr std::size_t kRecordData = 24 + 16;  // the fixture's "QZJVH264" is the root's first child

// What a reader gets out of a file: the payload of every video frame and the samples of every
// audio frame, in table order.
struct Frames {
  std::vector<Bytes> video;
  std::vector<Bytes> audio;
  bool operator==(const Frames&) const = default;
};

Bytes AllSamples(const Frames& f) {
  Bytes all;
  for (const Bytes& a : f.audio) all.insert(all.end(), a.begin(), a.end());
  return all;
}

template <class T>
T At(const Bytes& b, std::size_t at) {
  T v{};
  if (at + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

struct TableFree {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};

// Whether the bytes agree with the table, read here without the system's code: the root runs to
// the end of the file, the frames list ends at the end of the last frame, and both header
// records hold the table's counts and largest sizes (as far as each record reaches).
bool Agrees(const Bytes& bytes, const CQZVFrameTable& t) {
  if (bytes.size() < 24 || At<ULONGLONG>(bytes, 8) != bytes.size() - 24) return false;
  ULONGLONG lastEnd = 0;
  ULONG maxVideo = 0, maxAudio = 0;
  for (ULONGLONG i = 0; i < t.ft_nVideoFrames; ++i) {
    lastEnd = std::max<ULONGLONG>(lastEnd, t.ft_pvfte[i].ui64Pos + t.ft_pvfte[i].sztSize);
    maxVideo = std::max(maxVideo, t.ft_pvfte[i].sztSize);
  }
  for (ULONGLONG i = 0; i < t.ft_nAudioFrames; ++i) {
    lastEnd = std::max<ULONGLONG>(lastEnd, t.ft_pafte[i].ui64Pos + t.ft_pafte[i].sztSize);
    maxAudio = std::max(maxAudio, t.ft_pafte[i].sztSize);
  }
  std::size_t pos = 24;
  while (pos + 24 <= bytes.size()) {
    const std::string id(reinterpret_cast<const char*>(bytes.data() + pos), 8);
    const auto size = At<ULONGLONG>(bytes, pos + 8);
    if (id == "QZLIST64") return pos + 24 + size == lastEnd;
    if (id == "QZJVH264" || id == "QZJVHD64") {
      const Bytes record(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 16),
                         bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pos + 16 + size, bytes.size())));
      auto holds = [&](std::size_t at, auto value) { return at + sizeof value > record.size() || At<decltype(value)>(record, at) == value; };
      if (!holds(16, t.ft_nVideoFrames) || !holds(68, maxVideo) || !holds(72, t.ft_nAudioFrames) || !holds(80, maxAudio)) return false;
    }
    pos += 16 + static_cast<std::size_t>(size);
  }
  return false;
}

// The frames of the file's stored table, when the table reads with the counts of the header
// record and agrees with the file; nothing otherwise.
std::optional<Frames> StoredFrames(const std::string& path) {
  const Bytes bytes = qzvtest::ReadWholeFile(path);
  qzvtest::FileHandle f = qzvtest::FileHandle::Open(path);
  if (!f.Valid()) return std::nullopt;
  const auto nVideo = At<ULONGLONG>(bytes, kRecordData + 16), nAudio = At<ULONGLONG>(bytes, kRecordData + 72);
  std::unique_ptr<CQZVFrameTable, TableFree> t(CQZVFrameTable::Read(f.Get(), At<ULONG>(bytes, kRecordData + 4), nVideo, nAudio));
  if (!t || !Agrees(bytes, *t)) return std::nullopt;
  Frames frames;
  auto payload = [&](ULONGLONG pos, ULONG size, std::size_t skip) {
    if (pos + size > bytes.size() || size < skip) return Bytes{};
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos + skip), bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
  };
  for (ULONGLONG i = 0; i < t->ft_nVideoFrames; ++i) frames.video.push_back(payload(t->ft_pvfte[i].ui64Pos, t->ft_pvfte[i].sztSize, 16));
  for (ULONGLONG i = 0; i < t->ft_nAudioFrames; ++i) frames.audio.push_back(payload(t->ft_pafte[i].ui64Pos, t->ft_pafte[i].sztSize, 32));
  return frames;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Video frames, each followed by an audio frame of 100 samples, cut inside the last audio frame;
// frames list and root never closed, header counts 0, both header records. Four frames by
// default; with more, the tables span several sectors.
Bytes TornCapture(std::size_t nVideo = 4) {
  qzvtest::CaptureSpec spec = qzvtest::InterleavedCapture(nVideo, true, 64, 100);
  spec.fillHeaderCounts = false;
  spec.header.ulFlags = qzvtest::kFlagAvi;
  spec.writeHD = true;
  spec.tables = qzvtest::TableForms::None;
  spec.closeFramesList = spec.closeRoot = false;
  qzvtest::Capture cap = qzvtest::BuildCapture(spec);
  cap.CutAt(cap.bytes.size() - 150);
  return cap.bytes;
}

enum class Consent { Given, Refused, Absent };
const char* Name(Consent c) { return c == Consent::Given ? "consent" : c == Consent::Refused ? "refused" : "no progress object"; }

struct Tally {
  int tried = 0, reported = 0, succeeded = 0, recovered = 0;
};

class RepairSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    logger.SetThreshold(1);
    host.AddInterface(IID_IHostLogger, &logger);
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
    faultLog = dir.Path() + "/fired.txt";
    torn = TornCapture();
    // The clean repair: what every case must end with.
    const std::string path = dir.Write("clean.qzv", torn);
    ASSERT_EQ(OpenAudio(path, Consent::Given), S_OK);
    const std::optional<Frames> frames = StoredFrames(path);
    ASSERT_TRUE(frames) << "a clean repair leaves a table that agrees with the file";
    ASSERT_EQ(frames->video.size(), 4u);
    ASSERT_EQ(frames->audio.size(), 3u) << "the torn audio frame is dropped";
    clean = *frames;
    codec = Init(path, Consent::Given) == S_OK;
  }
  void TearDown() override {
    QzFaultInjectionSetEnvironment(nullptr);
    module.setHost(nullptr, nullptr);
  }

  template <class I>
  I* NewReader(REFIID iid, Consent consent, qzvtest::FakeProgress& progress) {
    IUnknown* created = nullptr;
    if (module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&created)) != S_OK || !created) return nullptr;
    I* reader = nullptr;
    created->QueryInterface(iid, reinterpret_cast<void**>(&reader));
    created->Release();
    if (!reader) return nullptr;
    progress.SetPermission(consent == Consent::Given ? std::optional<HRESULT>(S_OK) : std::optional<HRESULT>(E_ABORT));
    if (consent != Consent::Absent) {
      IQZStatus* status = nullptr;
      if (reader->QueryInterface(IID_IQZStatus, reinterpret_cast<void**>(&status)) == S_OK) {
        StatusInfo info{};
        info.pProgress = &progress;
        status->SetStatusInfo(&info);
        status->Release();
      }
    }
    return reader;
  }

  // OpenAudio; on success the samples read (and the total) must be the clean repair's.
  HRESULT OpenAudio(const std::string& path, Consent consent, bool* asked = nullptr, std::optional<Bytes>* samples = nullptr) {
    qzvtest::FakeProgress progress;
    IQZBasicAudioReader* r = NewReader<IQZBasicAudioReader>(IID_IQZBasicAudioReader, consent, progress);
    if (!r) return E_UNEXPECTED;
    const HRESULT hr = r->OpenAudio(path.c_str());
    if (SUCCEEDED(hr) && samples) {
      AudioStreamInfo info{};
      Bytes got;
      if (r->GetAudioInfo(&info) == S_OK && info.llTotalSamples >= 0 && info.llTotalSamples < 1000000) {
        got.resize(static_cast<std::size_t>(info.llTotalSamples) * 4);
        if (!got.empty() && FAILED(r->GetAudioBuffer(0, got.data(), static_cast<LONG>(got.size())))) got.clear();
      }
      *samples = got;
    }
    r->CloseAudio();
    r->Release();
    if (asked) *asked = !progress.PermissionCalls().empty();
    return hr;
  }

  // Init; on success the frame count (from the duration) comes back in *frames.
  HRESULT Init(const std::string& path, Consent consent, LONGLONG* frames = nullptr) {
    qzvtest::FakeProgress progress;
    IQZVideoStream* r = NewReader<IQZVideoStream>(IID_IQZVideoStream, consent, progress);
    if (!r) return E_UNEXPECTED;
    const HRESULT hr = r->Init(path.c_str(), nullptr, 0);
    if (SUCCEEDED(hr) && frames) {
      LONGLONG ms = -1;
      *frames = r->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &ms) == S_OK ? ms / 40 : -1;  // 25 fps
      r->Exit();
    }
    r->Release();
    return hr;
  }

  HRESULT CheckFile(const std::string& path) {
    IQZVideoStream* r = nullptr;
    if (module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&r)) != S_OK || !r) return E_UNEXPECTED;
    const HRESULT hr = r->CheckFile(path.c_str(), nullptr, nullptr);
    r->Release();
    return hr;
  }

  // Arms the plan for the module and for child processes; the tag makes every case start afresh.
  void Arm(const std::string& plan) {
    std::remove(faultLog.c_str());
    static int tag = 0;
    const std::string tagged = plan + "@" + std::to_string(++tag);
    ASSERT_TRUE(QzFaultInjectionSetEnvironment(tagged.c_str(), faultLog.c_str()));
  }
  bool Disarm() {
    QzFaultInjectionSetEnvironment(nullptr);
    return !Slurp(faultLog).empty();
  }

  bool ErrorLineSince(std::size_t from) const {
    for (const auto& line : logger.Lines(from)) {
      const std::string text(line.text.begin(), line.text.end());
      if (text.find("  ERROR ") != std::string::npos) return true;
    }
    return false;
  }

  // The file as a fault left it: intact only with the clean frames; then a later open with
  // consent repairs it to them, after which it reads as intact. Returns whether it is recovered.
  bool ExpectRecoverable(const std::string& path) {
    const std::optional<Frames> stored = StoredFrames(path);
    if (stored) {
      EXPECT_EQ(*stored, clean) << "a table that agrees with the file holds the clean frames";
    }
    if (CheckFile(path) == S_OK) {  // CheckFile's S_OK says the file is intact
      bool asked = true;
      std::optional<Bytes> samples;
      EXPECT_EQ(OpenAudio(path, Consent::Refused, &asked, &samples), S_OK) << "CheckFile accepted the file";
      EXPECT_FALSE(asked) << "CheckFile accepted a file whose table must be rebuilt";
      EXPECT_TRUE(stored) << "CheckFile accepted a file whose header, sizes or table disagree";
    }
    bool asked = true;
    if (OpenAudio(path, Consent::Refused, &asked) == S_OK && !asked) {
      EXPECT_TRUE(stored) << "a table was read as intact from a file that disagrees with it";
    }
    std::optional<Bytes> samples;
    EXPECT_EQ(OpenAudio(path, Consent::Given, nullptr, &samples), S_OK) << "the later open with consent";
    const std::optional<Frames> after = StoredFrames(path);
    EXPECT_TRUE(after && *after == clean) << "the later open with consent repairs to the clean frames";
    EXPECT_EQ(CheckFile(path), S_OK);
    asked = true;
    EXPECT_EQ(OpenAudio(path, Consent::Refused, &asked), S_OK);
    EXPECT_FALSE(asked) << "the repaired file reads as intact";
    return after && *after == clean && !asked;
  }

  // Sweeps N = 1, 2, ... of a plan family until it no longer fires: fault(path) makes the call
  // with the plan armed, verify(path, tally) checks the outcome with the plan disarmed (the test
  // program's own frame table code reads the plan too).
  void Sweep(const std::string& family, const std::function<void(const std::string&)>& fault,
             const std::function<void(const std::string&, Tally&)>& verify, Tally& tally) {
    for (int n = 1; n <= 400; ++n) {
      SCOPED_TRACE(family + ":" + std::to_string(n));
      const std::string path = dir.Write(family + std::to_string(n) + ".qzv", torn);
      Arm(family + ":" + std::to_string(n));
      fault(path);
      if (!Disarm()) return;  // beyond the last call the family counts
      ++tally.tried;
      verify(path, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ADD_FAILURE() << family << " never stopped firing";
  }

  qzvtest::FakeHostLogger logger;
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  qzvtest::LoadedModule module;
  std::string faultLog;
  Bytes torn;
  Frames clean;
  bool codec = false;
};

const char* const kFailFamilies[] = {"write", "truncate", "flush", "alloc", "freeze"};

void Print(const std::string& what, const Tally& t) {
  std::printf("[ sweep    ] %-34s N tried %3d, failures reported %3d, succeeded %3d, files recovered %3d\n", what.c_str(),
              t.tried, t.reported, t.succeeded, t.recovered);
}

TEST_F(RepairSweep, OpenAudioWithConsentReportsOrRepairsEveryFault) {
  for (const char* family : kFailFamilies) {
    Tally tally;
    HRESULT hr = E_FAIL;
    std::size_t from = 0;
    std::optional<Bytes> samples;
    Sweep(family,
          [&](const std::string& path) {
            from = logger.Lines().size();
            samples.reset();
            hr = OpenAudio(path, Consent::Given, nullptr, &samples);
          },
          [&](const std::string& path, Tally& t) {
            if (FAILED(hr)) {
              ++t.reported;
              EXPECT_TRUE(ErrorLineSince(from)) << "a failure the host hears of";
            } else {
              ++t.succeeded;
              EXPECT_TRUE(samples && *samples == AllSamples(clean)) << "the session reads the clean frames";
            }
            if (ExpectRecoverable(path)) ++t.recovered;
          },
          tally);
    EXPECT_GT(tally.tried, 0) << family;
    Print(std::string("OpenAudio, consent, ") + family, tally);
  }
}

TEST_F(RepairSweep, InitWithConsentReportsOrRepairsEveryFault) {
  if (!codec) GTEST_SKIP() << "no JPEG codec module beside the plug-in";
  for (const char* family : kFailFamilies) {
    Tally tally;
    HRESULT hr = E_FAIL;
    std::size_t from = 0;
    LONGLONG frames = -1;
    Sweep(family,
          [&](const std::string& path) {
            from = logger.Lines().size();
            frames = -1;
            hr = Init(path, Consent::Given, &frames);
          },
          [&](const std::string& path, Tally& t) {
            if (FAILED(hr)) {
              ++t.reported;
              EXPECT_TRUE(ErrorLineSince(from)) << "a failure the host hears of";
            } else {
              ++t.succeeded;
              EXPECT_EQ(frames, static_cast<LONGLONG>(clean.video.size()));
            }
            if (ExpectRecoverable(path)) ++t.recovered;
          },
          tally);
    EXPECT_GT(tally.tried, 0) << family;
    Print(std::string("Init, consent, ") + family, tally);
  }
}

TEST_F(RepairSweep, WithoutConsentNoFaultChangesAByte) {
  for (const Consent consent : {Consent::Refused, Consent::Absent}) {
    for (const char* family : {"alloc", "write", "freeze"}) {
      Tally tally;
      HRESULT hr = E_FAIL;
      std::size_t from = 0;
      std::optional<Bytes> samples;
      Sweep(family,
            [&](const std::string& path) {
              from = logger.Lines().size();
              samples.reset();
              hr = OpenAudio(path, consent, nullptr, &samples);
            },
            [&](const std::string& path, Tally& t) {
              if (consent == Consent::Refused) {
                EXPECT_TRUE(FAILED(hr)) << "a refused rebuild fails the open";
              }
              if (FAILED(hr)) {
                ++t.reported;
                if (consent == Consent::Absent) {
                  EXPECT_TRUE(ErrorLineSince(from));
                }
              } else {
                ++t.succeeded;
                EXPECT_TRUE(samples && *samples == AllSamples(clean)) << "rebuilt in memory";
              }
              EXPECT_EQ(qzvtest::ReadWholeFile(path), torn) << "not one byte changed";
              if (ExpectRecoverable(path)) ++t.recovered;
            },
            tally);
      Print(std::string("OpenAudio, ") + Name(consent) + ", " + family, tally);
    }
  }
}

// ---- power cuts ---------------------------------------------------------------------------------
//
// What a power cut may leave of a repair: everything up to the last flush that returned is on
// disk; of the changes since then, any may be lost, land out of order, or land in part (each
// 512-byte sector of a write on its own, which also covers 4 KiB pages), and the file's size may
// be any it went through, with zeros where it grew and the data did not land. The changes are
// taken from the repair itself: the freeze plan stops the file after each call in turn (and says
// which kind of call that was), so the file before and after every change is known.

constexpr std::size_t kSector = 512;

enum class Call { Write, Truncate, Flush };

struct Recorded {
  std::vector<Bytes> states;  // states[k]: the file after the first k changes (states[0] the input)
  std::vector<Call> calls;    // calls[k - 1]: the kind of change k
};

// One part of a change that lands or is lost on its own: the bytes a write changed in one sector,
// or a truncation.
struct Piece {
  std::size_t change = 0;  // its change, 1-based
  bool truncate = false;
  std::size_t size = 0;    // a truncation's new size
  std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
};

std::vector<Piece> PiecesOf(const Recorded& r, std::size_t change) {
  const Bytes& before = r.states[change - 1];
  const Bytes& after = r.states[change];
  if (r.calls[change - 1] == Call::Truncate) {
    Piece cut;
    cut.change = change;
    cut.truncate = true;
    cut.size = after.size();
    return {cut};
  }
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < before.size() && before[i] == after[i]) continue;
    if (pieces.empty() || pieces.back().bytes.back().first / kSector != i / kSector) {
      pieces.emplace_back();
      pieces.back().change = change;
    }
    pieces.back().bytes.emplace_back(i, after[i]);
  }
  return pieces;
}

// Every file a power cut can leave of the changes first..last (none of them a flush) on top of
// the file as it was before them.
std::set<Bytes> PowerCutStates(const Recorded& r, std::size_t first, std::size_t last) {
  std::vector<Piece> pieces;
  for (std::size_t c = first; c <= last; ++c) {
    for (Piece& p : PiecesOf(r, c)) pieces.push_back(std::move(p));
  }
  EXPECT_LE(pieces.size(), 16u) << "too many pieces to try every subset";
  if (pieces.size() > 16) return {};
  std::set<Bytes> states;
  const Bytes& base = r.states[first - 1];
  for (std::uint32_t subset = 0; subset < (1u << pieces.size()); ++subset) {
    for (bool reversed : {false, true}) {
      Bytes state = base;
      std::size_t sizesFrom = first - 1;  // a truncation that landed: only the sizes after it
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::size_t i = reversed ? pieces.size() - 1 - k : k;
        if (!(subset >> i & 1)) continue;
        const Piece& p = pieces[i];
        if (p.truncate) {
          state.resize(p.size);
          sizesFrom = std::max(sizesFrom, p.change);
          continue;
        }
        for (const auto& [at, value] : p.bytes) {
          if (at >= state.size()) state.resize(at + 1, 0);
          state[at] = value;
        }
      }
      for (std::size_t k = sizesFrom; k <= last; ++k) {
        Bytes sized = state;
        sized.resize(r.states[k].size(), 0);
        states.insert(std::move(sized));
      }
    }
  }
  return states;
}

TEST_F(RepairSweep, PowerCutStatesReopenToTheCleanFrames) {
  for (const std::size_t frames : {std::size_t{4}, std::size_t{40}}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    torn = TornCapture(frames);
    {
      const std::string path = dir.Write("clean" + std::to_string(frames) + ".qzv", torn);
      ASSERT_EQ(OpenAudio(path, Consent::Given), S_OK);
      const std::optional<Frames> stored = StoredFrames(path);
      ASSERT_TRUE(stored);
      clean = *stored;
    }
    // The repair as the plug-in makes it (OpenAudio with consent), stopped after each change.
    Recorded r;
    r.states.push_back(torn);
    for (int n = 1; n <= 400; ++n) {
      const std::string path = dir.Write("record" + std::to_string(n) + ".qzv", torn);
      Arm("freeze:" + std::to_string(n));
      OpenAudio(path, Consent::Given);
      const std::string fired = Slurp(faultLog);
      QzFaultInjectionSetEnvironment(nullptr);
      if (fired.empty()) break;
      if (n > 1) r.states.push_back(qzvtest::ReadWholeFile(path));
      r.calls.push_back(fired.find("at a flush") != std::string::npos      ? Call::Flush
                        : fired.find("at a truncation") != std::string::npos ? Call::Truncate
                                                                              : Call::Write);
    }
    // The file after the last change: the clean repair.
    {
      const std::string path = dir.Write("whole.qzv", torn);
      ASSERT_EQ(OpenAudio(path, Consent::Given), S_OK);
      r.states.push_back(qzvtest::ReadWholeFile(path));
    }
    ASSERT_EQ(r.states.size(), r.calls.size() + 1);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back(), Call::Flush) << "nothing is written after the last flush";

    // Between two flushes (and after the last one), every state a power cut can leave.
    std::size_t first = 1, flushes = 0;
    for (std::size_t c = 1; c <= r.calls.size() + 1; ++c) {
      if (c <= r.calls.size() && r.calls[c - 1] != Call::Flush) continue;
      const std::size_t last = c - 1;
      int writes = 0, truncations = 0;
      for (std::size_t k = first; k <= last; ++k) (r.calls[k - 1] == Call::Truncate ? truncations : writes)++;
      std::string label = c <= r.calls.size() ? "before flush " + std::to_string(++flushes) : "after the last flush";
      label = "power cut " + label + " (" + std::to_string(writes) + " writes, " + std::to_string(truncations) +
              " cuts), " + std::to_string(frames) + " frames";
      SCOPED_TRACE(label);
      int states = 0, intact = 0, recovered = 0;
      if (last >= first) {
        const bool failedBefore = ::testing::Test::HasFailure();
        int k = 0;
        for (const Bytes& state : PowerCutStates(r, first, last)) {
          SCOPED_TRACE("state " + std::to_string(k));
          const std::string path = dir.Write("cut" + std::to_string(k++) + ".qzv", state);
          ++states;
          if (StoredFrames(path)) ++intact;
          if (ExpectRecoverable(path)) ++recovered;
          if (!failedBefore && ::testing::Test::HasFailure()) break;  // the first state that fails is shown
        }
      }
      std::printf("[ sweep    ] %-50s states %4d, read as intact %4d, files recovered %4d\n", label.c_str(), states, intact,
                  recovered);
      EXPECT_EQ(recovered, states);
      first = c + 1;
    }
  }
}

// ---- qzv repair, a process of its own -------------------------------------------------------

struct ToolRun {
  int status;
  std::string err;
};

ToolRun RunRepair(const std::string& file, const std::string& base, bool yes, const std::string& answer = "") {
  const std::string in = base + ".in", out = base + ".out", err = base + ".err";
  std::ofstream(in, std::ios::binary) << answer;
  const std::string command = "\"" QZV_BIN_DIR "/qzv\" repair \"" + file + "\"" + (yes ? " --yes" : "") + " < \"" + in +
                              "\" > \"" + out + "\" 2> \"" + err + "\"";
  ToolRun r;
  r.status = std::system((QZ_PLATFORM_WINDOWS ? "\"" + command + "\"" : command).c_str());
  r.err = Slurp(err);
  return r;
}

TEST_F(RepairSweep, QzvRepairReportsOrRepairsEveryFaultAndSurvivesKills) {
  for (const std::string family : {"write", "truncate", "flush", "alloc", "kill", "interrupt"}) {
    Tally tally;
    ToolRun r{};
    Sweep(family, [&](const std::string& path) { r = RunRepair(path, path, true); },
          [&](const std::string& path, Tally& t) {
            if (r.status != 0) {
              ++t.reported;
              // A killed process says nothing; every other failure is a message naming the file.
              if (family != "kill" && family != "interrupt") {
                EXPECT_NE(r.err.find("qzv: " + path + ": "), std::string::npos) << r.err;
              }
              // (An allocation may also fail in the tool's check of the repaired file, which
              // then fails with its own message.)
              if (family == "write" || family == "truncate" || family == "flush") {
                EXPECT_NE(r.err.find("not repaired: "), std::string::npos) << "names the step that failed: " << r.err;
              }
            } else {
              ++t.succeeded;
              const std::optional<Frames> stored = StoredFrames(path);
              EXPECT_TRUE(stored && *stored == clean) << "exit 0 only for the clean repair: " << r.err;
            }
            if (ExpectRecoverable(path)) ++t.recovered;
          },
          tally);
    EXPECT_GT(tally.tried, 0) << family;
    Print("qzv repair --yes, " + family, tally);
  }
}

ToolRun RunUndo(const std::string& file, const std::string& base) {
  const std::string out = base + ".out", err = base + ".err";
  const std::string command = "\"" QZV_BIN_DIR "/qzv\" repair --undo \"" + file + "\" > \"" + out + "\" 2> \"" + err + "\"";
  ToolRun r;
  r.status = std::system((QZ_PLATFORM_WINDOWS ? "\"" + command + "\"" : command).c_str());
  r.err = Slurp(err);
  return r;
}

void CopyIfThere(const std::string& from, const std::string& to) {
  std::remove(to.c_str());
  std::ifstream in(from, std::ios::binary);
  if (in) std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// qzv repair ended before each of its file changes (the undo record's, the repair's, the seal's):
// the next 'qzv repair --yes' finishes it (exit 0 and the clean frames), after which --undo gives
// back the original byte for byte; and from the same state --undo gives back the original at
// once or says why it cannot, and the file then still repairs. An interrupted repair says where
// the file stands.
TEST_F(RepairSweep, AnEndedQzvRepairIsFinishedByTheNextOrUndone) {
  for (const std::string family : {"kill", "interrupt"}) {
    Tally tally;
    ToolRun r{};
    Sweep(family, [&](const std::string& path) { r = RunRepair(path, path, true); },
          [&](const std::string& path, Tally& t) {
            const std::string undo = path + ".qzv-undo", copy = path + ".copy.qzv";
            const Bytes state = qzvtest::ReadWholeFile(path);
            if (r.status != 0) ++t.reported;
            if (family == "interrupt" && !QZ_PLATFORM_WINDOWS) {
              EXPECT_EQ(r.status, 130 << 8) << "exit 130, as after a Ctrl-C: " << r.err;
              if (state == torn) {
                EXPECT_NE(r.err.find("interrupted before the repair changed it; the file is as it was"), std::string::npos)
                    << r.err;
              } else {
                EXPECT_NE(r.err.find("'qzv repair --undo " + path + "' restores the original"), std::string::npos) << r.err;
              }
            }
            // The same state, for the undo below.
            std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(state.data()),
                                                        static_cast<std::streamsize>(state.size()));
            CopyIfThere(undo, copy + ".qzv-undo");
            CopyIfThere(undo + ".part", copy + ".qzv-undo.part");

            const ToolRun next = RunRepair(path, path + ".next", true);
            EXPECT_EQ(next.status, 0) << "the next repair finishes: " << next.err;
            const std::optional<Frames> stored = StoredFrames(path);
            EXPECT_TRUE(stored && *stored == clean) << next.err;
            const ToolRun back = RunUndo(path, path + ".back");
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_EQ(qzvtest::ReadWholeFile(path), torn) << "the original, byte for byte";

            const ToolRun direct = RunUndo(copy, copy);
            if (direct.status == 0) {
              EXPECT_EQ(qzvtest::ReadWholeFile(copy), torn) << direct.err;
            } else {
              EXPECT_NE(direct.err.find("qzv: "), std::string::npos) << "says why";
            }
            const ToolRun again = RunRepair(copy, copy + ".again", true);
            EXPECT_EQ(again.status, 0) << again.err;
            const std::optional<Frames> repaired = StoredFrames(copy);
            EXPECT_TRUE(repaired && *repaired == clean) << again.err;
            if (stored && *stored == clean && repaired && *repaired == clean) ++t.recovered;
          },
          tally);
    EXPECT_GT(tally.tried, 0) << family;
    Print("qzv repair --yes ended, then " + family, tally);
  }
}

TEST_F(RepairSweep, QzvRepairRefusedChangesNoByteUnderFaults) {
  for (const std::string family : {"alloc", "write", "kill"}) {
    Tally tally;
    ToolRun r{};
    Sweep(family, [&](const std::string& path) { r = RunRepair(path, path, false, "n\n"); },
          [&](const std::string& path, Tally& t) {
            EXPECT_NE(r.status, 0);
            ++t.reported;
            EXPECT_EQ(qzvtest::ReadWholeFile(path), torn) << "not one byte changed";
            if (ExpectRecoverable(path)) ++t.recovered;
          },
          tally);
    Print("qzv repair, refused, " + family, tally);
  }
}

}  // namespace
