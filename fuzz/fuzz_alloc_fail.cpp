// Fails one allocation of the frame table code (through the fault injection seam, "alloc:N" with
// N from the first two input bytes) while the file is opened, its table read, rebuilt by the scan
// and loaded through the file info, after a run of the same steps without the fault. No failed
// allocation may crash or leak (LeakSanitizer), and a step that still reports success must give
// the frames of the run without the fault; a failed scan says E_OUTOFMEMORY.
// Input: N (2 bytes), then version, video and audio counts and the file as fuzz_frametable_read.
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "FuzzInput.h"
#include "FuzzTables.h"
#include "QZVShared/FileInfo.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "platform/faultinjection.h"
#include "qzv/records.h"

namespace {

ULONGLONG Count(std::uint64_t raw) { return (raw >> 63) ? raw : raw & 0xFFFF; }

struct Step {
  HRESULT hr = E_FAIL;
  std::optional<qzvfuzz::Frames> frames;  // set when the step gave a table
};

struct Outcome {
  Step read, positions, build, load;
  bool walked = false;  // the root opened and its frames list was found
};

Outcome Run(HANDLE file, const std::u16string& name, ULONG version, ULONGLONG nVideo, ULONGLONG nAudio) {
  Outcome out;
  if (R64ChunkInfo* root = R64OpenRiff(file, R64TYPE_QZJVID64)) {
    R64ChunkInfo* frames = R64FindList64(file, root, R64TYPE_QZJVFL64);
    out.walked = frames != nullptr;
    R64FreeInfo(&frames);
    R64FreeInfo(&root);
  }
  if (CQZVFrameTable* table = CQZVFrameTable::Read(file, version, nVideo, nAudio)) {
    out.read = {S_OK, qzvfuzz::Frames::Of(table)};
    CQZVFrameTable::DestroyAndFree(table);
  }
  if (CQZVFrameTable* table = CQZVFrameTable::ReadVersion0(file, nVideo)) {
    out.positions = {S_OK, qzvfuzz::Frames::Of(table)};
    CQZVFrameTable::DestroyAndFree(table);
  }
  HRESULT built = S_OK;
  if (CQZVFrameTable* table = CQZVFrameTable::Build(file, nullptr, &built)) {
    QZV_FUZZ_REQUIRE(built == S_OK);
    out.build = {S_OK, qzvfuzz::Frames::Of(table)};
    CQZVFrameTable::DestroyAndFree(table);
  } else {
    QZV_FUZZ_REQUIRE(built == E_FAIL || built == E_OUTOFMEMORY);
    out.build.hr = built;
  }
  CQZVFileInfo* info = nullptr;
  const HRESULT created = CQZVFileInfo::Create(&info, name.c_str(), FI_READ, INVALID_HANDLE_VALUE);
  QZV_FUZZ_REQUIRE(created == S_OK || created == E_OUTOFMEMORY || created == E_ACCESSDENIED);
  if (SUCCEEDED(created) && info) {
    out.load.hr = info->ReadFrameTable(version, nVideo, nAudio, nullptr, true);
    QZV_FUZZ_REQUIRE(out.load.hr == S_OK || out.load.hr == S_FRAME_TABLE_REBUILT || out.load.hr == E_FAIL ||
                     out.load.hr == E_OUTOFMEMORY);
    if (SUCCEEDED(out.load.hr)) {
      QZV_FUZZ_REQUIRE(info->fi_pFrameTable != nullptr);
      out.load.frames = qzvfuzz::Frames::Of(info->fi_pFrameTable);
    } else {
      QZV_FUZZ_REQUIRE(info->fi_pFrameTable == nullptr);
    }
    CQZVFileInfo::Release(info);
  } else {
    out.load.hr = created;
  }
  return out;
}

// A step under the fault: failed, or the frames of the run without it.
void RequireSameOrFailed(const char* step, const Step& clean, const Step& faulted) {
  if (faulted.frames && !(clean.frames && *faulted.frames == *clean.frames)) {
    std::fprintf(stderr, "%s under the fault: 0x%08X with %zu video and %zu audio frames; without: 0x%08X, %zu and %zu\n",
                 step, static_cast<unsigned>(faulted.hr), faulted.frames->video.size(), faulted.frames->audio.size(),
                 static_cast<unsigned>(clean.hr), clean.frames ? clean.frames->video.size() : 0,
                 clean.frames ? clean.frames->audio.size() : 0);
    QZV_FUZZ_REQUIRE(!"a step that succeeds under the fault gives the frames of the run without it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzvfuzz::ParamReader params({data, size});
  const unsigned nth = 1 + static_cast<unsigned>(params.Take(2));
  const ULONG version = static_cast<ULONG>(params.Take(1) % 4);
  const ULONGLONG nVideo = Count(params.Take(8));
  const ULONGLONG nAudio = Count(params.Take(8));
  qzvfuzz::InputFile input(params.Rest(), "allocfail.qzv");
  const std::u16string name = qzvtest::WidePath(input.Path());

  const Outcome clean = Run(input.Get(), name, version, nVideo, nAudio);
  const std::string plan = "alloc:" + std::to_string(nth);
  QZV_FUZZ_REQUIRE(QzFaultInjectionSetPlan(plan.c_str()));
  const Outcome faulted = Run(input.Get(), name, version, nVideo, nAudio);
  const unsigned fired = QzFaultInjectionFired();
  QzFaultInjectionSetPlan(nullptr);

  if (fired == 0) {
    // Fewer allocations than N: the runs are the same.
    QZV_FUZZ_REQUIRE(faulted.walked == clean.walked);
    for (auto [c, f] : {std::pair{&clean.read, &faulted.read}, std::pair{&clean.positions, &faulted.positions},
                        std::pair{&clean.build, &faulted.build},
                        std::pair{&clean.load, &faulted.load}}) {
      QZV_FUZZ_REQUIRE(f->hr == c->hr && f->frames == c->frames);
    }
    return 0;
  }
  QZV_FUZZ_REQUIRE(!faulted.walked || clean.walked);
  RequireSameOrFailed("Read", clean.read, faulted.read);
  RequireSameOrFailed("ReadVersion0", clean.positions, faulted.positions);
  RequireSameOrFailed("Build", clean.build, faulted.build);
  RequireSameOrFailed("ReadFrameTable", clean.load, faulted.load);
  // A scan that found frames without the fault and none with it ran out of memory.
  if (clean.build.frames && !faulted.build.frames) QZV_FUZZ_REQUIRE(faulted.build.hr == E_OUTOFMEMORY);
  return 0;
}
