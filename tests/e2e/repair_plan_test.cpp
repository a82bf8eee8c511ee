// The repair's plan as a host sees it through the built module (IRepairPlanReview on its progress
// object, IRepairPlan): shown before the first write, its ranges hold every byte the repair
// changes, its steps are what the repair makes, its result names the step that failed, and the
// plan keeps the module loaded while the host holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// What the host copied out of the plan at its review, and the file as it was then.
struct Seen {
  RepairPlanInfo info{};
  std::vector<RepairStep> steps;
  std::vector<RepairRange> ranges;
  Bytes fileAtReview;
};

std::basic_string<WCHAR> NameOf(const WCHAR* name) { return std::basic_string<WCHAR>(name); }

// An interrupted capture: header counts 0, no tables, frames list and root never closed.
qzvtest::CaptureSpec Interrupted(std::size_t nVideo, bool audio) {
  qzvtest::CaptureSpec spec = qzvtest::InterleavedCapture(nVideo, audio, 64, 100);
  spec.fillHeaderCounts = false;
  if (audio) spec.header.ulFlags = qzvtest::kFlagAvi;
  spec.tables = qzvtest::TableForms::None;
  spec.closeFramesList = spec.closeRoot = false;
  return spec;
}

struct Case {
  const char* name;
  Bytes bytes;
  std::size_t videoKept;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    qzvtest::CaptureSpec spec = Interrupted(4, true);
    spec.writeHD = true;
    qzvtest::Capture cap = qzvtest::BuildCapture(spec);
    cap.CutAt(cap.bytes.size() - 150);
    cases.push_back({"torn in its last audio frame, both header records", cap.bytes, 4});
  }
  {
    // A frames list closed at a size beyond its frames: its header is rewritten too.
    qzvtest::CaptureSpec spec = Interrupted(5, false);
    spec.closeFramesList = true;
    qzvtest::Capture cap = qzvtest::BuildCapture(spec);
    cap.CutAt(cap.bytes.size() - 20);
    cases.push_back({"torn in its last video frame, full header record only", cap.bytes, 4});
  }
  {
    // The last two pictures never got their end marker: both go, and the cut lies in front of
    // two whole chunks.
    qzvtest::CaptureSpec spec = Interrupted(6, false);
    spec.writeHD = true;
    for (std::size_t i : {4u, 5u}) spec.frames[i].picture = Bytes(64, static_cast<std::uint8_t>(0x30 + i));
    cases.push_back({"two unfinished pictures at the end", qzvtest::BuildCapture(spec).bytes, 4});
  }
  return cases;
}

class RepairPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    host.AddInterface(IID_IHostLogger, &logger);
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
  }
  void TearDown() override {
    QzFaultInjectionSetEnvironment(nullptr);
    EXPECT_EQ(module.canUnloadNow(), S_OK) << "every reference came back";
    module.setHost(nullptr, nullptr);
  }

  // OpenAudio and CloseAudio with consent, progress handed over in StatusInfo.
  HRESULT Open(const std::string& path, qzvtest::FakeProgress& progress) {
    IUnknown* created = nullptr;
    if (module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&created)) != S_OK || !created) return E_UNEXPECTED;
    IQZBasicAudioReader* reader = nullptr;
    IQZStatus* status = nullptr;
    created->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&reader));
    created->QueryInterface(IID_IQZStatus, reinterpret_cast<void**>(&status));
    created->Release();
    if (!reader || !status) return E_UNEXPECTED;
    progress.SetPermission(S_OK);
    StatusInfo info{};
    info.pProgress = &progress;
    status->SetStatusInfo(&info);
    status->Release();
    const HRESULT hr = reader->OpenAudio(path.c_str());
    reader->CloseAudio();
    EXPECT_EQ(reader->Release(), 0u);
    return hr;
  }

  // A review that copies the plan out, keeps it (one reference, released by the caller) and
  // gives answer.
  void Review(qzvtest::FakeProgress& progress, const std::string& path, Seen& seen, IRepairPlan*& kept, HRESULT answer) {
    progress.SetReview([&seen, &kept, path, answer](IRepairPlan* plan) {
      seen.fileAtReview = qzvtest::ReadWholeFile(path);
      seen.info.ulSize = QZV_REPAIR_PLAN_INFO_SIZE;
      EXPECT_EQ(plan->GetInfo(&seen.info), S_OK);
      for (ULONG i = 0; i < seen.info.ulSteps; ++i) {
        RepairStep step{};
        EXPECT_EQ(plan->GetStep(i, &step), S_OK);
        seen.steps.push_back(step);
      }
      for (ULONG i = 0; i < seen.info.ulRanges; ++i) {
        RepairRange range{};
        EXPECT_EQ(plan->GetRange(i, &range), S_OK);
        seen.ranges.push_back(range);
      }
      RepairStep beyond{};
      RepairRange past{};
      EXPECT_EQ(plan->GetStep(seen.info.ulSteps, &beyond), E_INVALIDARG);
      EXPECT_EQ(plan->GetRange(seen.info.ulRanges, &past), E_INVALIDARG);
      plan->AddRef();
      kept = plan;
      return answer;
    });
  }

  static RepairResult ResultOf(IRepairPlan* plan) {
    RepairResult r{};
    r.ulSize = QZV_REPAIR_RESULT_SIZE;
    EXPECT_EQ(plan->GetResult(&r), S_OK);
    return r;
  }

  qzvtest::FakeHostLogger logger;  // first: the host holds a reference to it until it goes
  qzvtest::FakeHost host;
  qzvtest::LoadedModule module;
  qzvtest::TempDir dir;
};

// Restoring the plan's ranges of the original (the file cut or grown back to the original's
// size) gives back the original byte for byte: no byte the repair changes lies outside them.
TEST_F(RepairPlan, ShownBeforeTheFirstWriteItsRangesHoldEveryByteTheRepairChanges) {
  int n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("p" + std::to_string(n++) + ".qzv", c.bytes);
    qzvtest::FakeProgress progress;
    Seen seen;
    IRepairPlan* plan = nullptr;
    Review(progress, path, seen, plan, S_OK);
    ASSERT_EQ(Open(path, progress), S_OK);
    ASSERT_EQ(progress.ReviewCount(), 1);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(seen.fileAtReview, c.bytes) << "nothing was written before the review";

    const Bytes repaired = qzvtest::ReadWholeFile(path);
    EXPECT_NE(repaired, c.bytes);
    EXPECT_EQ(seen.info.ui64FileSize, c.bytes.size());
    EXPECT_EQ(seen.info.ui64NumVideoFrames, c.videoKept);
    EXPECT_EQ(seen.info.ui64RepairedSize, repaired.size());
    EXPECT_EQ(seen.info.ui64CutAt + seen.info.ui64TableBytes, repaired.size());

    // The steps: the cut first and on disk before anything else, a flush last.
    ASSERT_GE(seen.steps.size(), 3u);
    EXPECT_EQ(seen.steps[0].ulKind, QZV_REPAIR_STEP_CUT);
    EXPECT_EQ(seen.steps[0].ui64Offset, seen.info.ui64CutAt);
    EXPECT_EQ(seen.steps[1].ulKind, QZV_REPAIR_STEP_FLUSH);
    EXPECT_EQ(seen.steps.back().ulKind, QZV_REPAIR_STEP_FLUSH);
    for (const RepairStep& s : seen.steps) EXPECT_NE(s.wszName[0], 0) << "every step has its name";

    // The ranges: in order, apart, inside the original, the cut's tail the last.
    ASSERT_FALSE(seen.ranges.empty());
    for (std::size_t i = 0; i < seen.ranges.size(); ++i) {
      const RepairRange& r = seen.ranges[i];
      EXPECT_GT(r.ui64Length, 0u);
      EXPECT_LE(r.ui64Offset + r.ui64Length, c.bytes.size());
      if (i > 0) {
        EXPECT_GT(r.ui64Offset, seen.ranges[i - 1].ui64Offset + seen.ranges[i - 1].ui64Length);
      }
    }
    if (seen.info.ui64CutAt < c.bytes.size()) {
      EXPECT_EQ(seen.ranges.back().ui64Offset + seen.ranges.back().ui64Length, c.bytes.size());
      EXPECT_LE(seen.ranges.back().ui64Offset, seen.info.ui64CutAt);
    }
    Bytes restored = repaired;
    restored.resize(c.bytes.size());
    for (const RepairRange& r : seen.ranges) {
      std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(r.ui64Offset), static_cast<std::ptrdiff_t>(r.ui64Length),
                  restored.begin() + static_cast<std::ptrdiff_t>(r.ui64Offset));
    }
    EXPECT_EQ(restored, c.bytes);

    const RepairResult result = ResultOf(plan);
    EXPECT_EQ(result.ulState, QZV_REPAIR_DONE);
    EXPECT_EQ(result.hrResult, S_OK);
    EXPECT_EQ(result.ulStepsDone, seen.steps.size());
    EXPECT_EQ(result.ulFailedStep, QZV_REPAIR_NO_STEP);
    EXPECT_EQ(result.ui64FileSize, repaired.size());
    EXPECT_EQ(result.wszFailed[0], 0);

    // The host's reference keeps the module loaded; its release is the last.
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);
    EXPECT_EQ(plan->Release(), 0u);
    EXPECT_EQ(progress.RefCount(), 0);
  }
}

TEST_F(RepairPlan, RecordsAreCheckedAndADeclinedPlanWritesNothing) {
  const Case c = Cases()[0];
  const std::string path = dir.Write("declined.qzv", c.bytes);
  qzvtest::FakeProgress progress;
  Seen seen;
  IRepairPlan* plan = nullptr;
  Review(progress, path, seen, plan, E_ABORT);
  EXPECT_EQ(Open(path, progress), S_OK) << "the rebuilt table serves from memory";
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(qzvtest::ReadWholeFile(path), c.bytes);
  const RepairResult result = ResultOf(plan);
  EXPECT_EQ(result.ulState, QZV_REPAIR_PLANNED);
  EXPECT_EQ(result.ulStepsDone, 0u);

  RepairPlanInfo wrongInfo{};
  wrongInfo.ulSize = QZV_REPAIR_PLAN_INFO_SIZE - 8;
  RepairResult wrongResult{};
  wrongResult.ulSize = QZV_REPAIR_RESULT_SIZE + 1;
  EXPECT_EQ(plan->GetInfo(&wrongInfo), E_INVALIDARG);
  EXPECT_EQ(plan->GetResult(&wrongResult), E_INVALIDARG);
  EXPECT_EQ(plan->GetInfo(nullptr), E_POINTER);
  EXPECT_EQ(plan->GetStep(0, nullptr), E_POINTER);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(plan->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown->Release(), 1u);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(plan->QueryInterface(IID_IRepairPermission, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(plan->Release(), 0u);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every write, cut and flush of the repair failed in turn: the result names that step (as its
// ERROR line does), says how many steps were made before it, what kind of call failed and its
// error.
TEST_F(RepairPlan, TheResultNamesTheStepThatFailed) {
  const Case c = Cases()[0];
  const std::string faultLog = dir.Path() + "/fired.txt";
  struct Family {
    const char* name;
    ULONG kind;
    DWORD error;  // what the injected fault sets
  } families[] = {{"write", QZV_REPAIR_STEP_WRITE, ERROR_DISK_FULL},
                  {"truncate", QZV_REPAIR_STEP_CUT, ERROR_GEN_FAILURE},
                  {"flush", QZV_REPAIR_STEP_FLUSH, ERROR_GEN_FAILURE}};
  int tag = 0, failed = 0;
  for (const Family& f : families) {
    for (int k = 1; k < 40; ++k) {
      const std::string plan = std::string(f.name) + ":" + std::to_string(k);
      SCOPED_TRACE(plan);
      const std::string path = dir.Write("f" + std::to_string(tag) + ".qzv", c.bytes);
      qzvtest::FakeProgress progress;
      Seen seen;
      IRepairPlan* kept = nullptr;
      Review(progress, path, seen, kept, S_OK);
      std::remove(faultLog.c_str());
      ASSERT_TRUE(QzFaultInjectionSetEnvironment((plan + "@" + std::to_string(++tag)).c_str(), faultLog.c_str()));
      Open(path, progress);
      QzFaultInjectionSetEnvironment(nullptr);
      const bool fired = !Slurp(faultLog).empty();
      ASSERT_NE(kept, nullptr);
      const RepairResult result = ResultOf(kept);
      EXPECT_EQ(kept->Release(), 0u);
      if (!fired) {
        EXPECT_EQ(result.ulState, QZV_REPAIR_DONE) << "a plan beyond the last call";
        break;
      }
      ++failed;
      ASSERT_EQ(result.ulState, QZV_REPAIR_FAILED);
      EXPECT_EQ(result.hrResult, HRESULT_FROM_WIN32(f.error));
      EXPECT_EQ(result.ulLastError, f.error);
      ASSERT_LT(result.ulFailedStep, seen.steps.size());
      EXPECT_EQ(result.ulStepsDone, result.ulFailedStep);
      const RepairStep& step = seen.steps[result.ulFailedStep];
      EXPECT_EQ(step.ulKind, f.kind);
      EXPECT_EQ(NameOf(result.wszFailed), NameOf(step.wszName));
      EXPECT_EQ(result.ui64FileSize, qzvtest::ReadWholeFile(path).size());
    }
  }
  EXPECT_GT(failed, 10) << "the faults reached the repair's calls";
}

}  // namespace
