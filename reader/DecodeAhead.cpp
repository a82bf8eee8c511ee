// The decode-ahead scheduler: the walk, the jobs' states, the worker threads and what a decode of a
// job does.
#include "reader/DecodeAhead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "QZVShared/Riff64.h"
#include "reader/ReaderModule.h"
#include "video/PixelOps.h"
#include "video/VideoFrame.h"

namespace {

std::atomic<LONG> g_lLiveWorkers{0};
std::atomic<LONG> g_lLiveEngines{0};
std::atomic<LONG> g_lJobsDecoded{0};

// Failed jobs in a row after which a key's frames are no longer planned.
constexpr LONG kMaxFailures = 3;

// Frames ahead of the request: one per decoding thread (the workers, and the host's when it
// decodes too) and one waiting. One more job holds the frame being taken.
LONG FramesAhead(LONG decoders) noexcept { return decoders + 1; }
LONG JobCount(LONG decoders) noexcept { return FramesAhead(decoders) + 1; }

ULONG ReadU32(const BYTE* p) noexcept {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// An allocator that has no frame to give: the workers' decoders decode only into the frames the
// host's thread made for them.
class CRefusingAllocator final : public IQZVideoAllocator {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IQZVideoAllocator)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQZVideoAllocator*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return static_cast<ULONG>(++m_lRefs); }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const LONG left = --m_lRefs;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE AllocVideoFrame(IQZVideoFrame** frame, const VideoFrameFormat*, ULONG, const char*,
                                            LONG) noexcept override {
    if (frame) *frame = nullptr;
    return E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE AllocVideoFrameSized(IQZVideoFrame** frame, const VideoFrameFormat*, ULONG, ULONG,
                                                 const char*, LONG, ULONG) noexcept override {
    if (frame) *frame = nullptr;
    return E_OUTOFMEMORY;
  }

 private:
  ~CRefusingAllocator() = default;
  std::atomic<LONG> m_lRefs{1};
};

// One decode into the job's picture frame, which the decoder reuses in place (mode 1, as every
// request of the reader).
HRESULT DecodePicture(IJpegDecoder* decoder, DecodeAheadJob& job, const BYTE* data, ULONGLONG size, LONG width,
                      LONG* code) noexcept {
  if (!job.pPicture || size == 0 || size > 0xFFFFFFFFull) return E_FAIL;
  *code = job.key.lCode;
  IQZVideoFrame* slot = job.pPicture.Detach();
  const HRESULT hr =
      decoder->Decode(&slot, data, static_cast<ULONG>(size), code, width, 0, 1, 0);
  job.pPicture.Attach(slot);
  if (FAILED(hr)) return hr;
  return job.pPicture ? S_OK : E_FAIL;
}

// Field 0 or 1 of the chunk decoded and woven into the target, as the one-thread path does.
HRESULT DecodeField(IJpegDecoder* decoder, DecodeAheadJob& job, const BYTE* data, ULONGLONG size, LONG parity,
                    LONG* code) noexcept {
  HRESULT hr = DecodePicture(decoder, job, data, size, 0, code);
  if (FAILED(hr)) return hr;
  const BITMAPINFOHEADER* field = job.pPicture->GetHeader();
  if (!field || !job.pTarget) return E_FAIL;
  const LONGLONG lines = field->biHeight < 0 ? -static_cast<LONGLONG>(field->biHeight) : field->biHeight;
  if (field->biWidth != job.key.lFrameWidth || static_cast<LONGLONG>(job.key.lFrameHeight) > 2 * lines + 1) {
    return E_FAIL;
  }
  if (!WeaveField(job.pTarget->GetHeader(), job.pTarget->GetBits(), field, job.pPicture->GetBits(), parity)) {
    return E_FAIL;
  }
  CopyFrameTransferData(job.pTarget.Get(), job.pPicture.Get());
  return S_OK;
}

// The worker's part of a job: the chunk (read and unmasked on the host's thread) decoded.
HRESULT DecodeJob(IJpegDecoder* decoder, DecodeAheadJob& job) noexcept {
  const BYTE* payload = job.pChunk.get() + R64_CHUNK_HEADER_SIZE;
  const ULONGLONG payloadSize = job.ulSize - R64_CHUNK_HEADER_SIZE;
  if (!job.key.bFields) {
    return DecodePicture(decoder, job, payload, payloadSize, job.key.lWidth, &job.lCodeA);
  }
  // "FLDA", size A, A bytes, "FLDB", size B, B bytes; anything else is the one-thread path's to
  // report.
  if (payloadSize < 16 || std::memcmp(payload, "FLDA", 4) != 0) return E_FAIL;
  const ULONGLONG sizeA = ReadU32(payload + 4);
  if (sizeA == 0 || sizeA > payloadSize - 16) return E_FAIL;
  const BYTE* headerB = payload + 8 + sizeA;
  const ULONGLONG sizeB = ReadU32(headerB + 4);
  if (std::memcmp(headerB, "FLDB", 4) != 0 || sizeB == 0 || sizeB > payloadSize - 16 - sizeA) return E_FAIL;
  // Both fields on the same lines: the others are black, as on the one-thread path.
  if (job.key.lParityA == job.key.lParityB) FillImage(job.pTarget.Get(), 0);
  const HRESULT hr = DecodeField(decoder, job, payload + 8, sizeA, job.key.lParityA, &job.lCodeA);
  if (FAILED(hr)) return hr;
  return DecodeField(decoder, job, headerB + 8, sizeB, job.key.lParityB, &job.lCodeB);
}

}  // namespace

bool DecodeAheadKey::Same(const DecodeAheadKey& o) const noexcept {
  return lCode == o.lCode && lWidth == o.lWidth && ulMask == o.ulMask &&
         bFields == o.bFields && IsEqualGUID(guidTarget, o.guidTarget) && lTargetBufferWidth == o.lTargetBufferWidth &&
         lFrameWidth == o.lFrameWidth && lFrameHeight == o.lFrameHeight && dAspectRatio == o.dAspectRatio &&
         lParityA == o.lParityA && lParityB == o.lParityB;
}

// ---- The walk --------------------------------------------------------------------------------

LONGLONG CDecodeAheadWalk::Next(LONGLONG index) noexcept {
  if (m_bHave && index == m_llLast) return m_llStep;
  LONGLONG step = 0;
  if (m_bHave && index >= 0 && m_llLast >= 0) step = index - m_llLast;  // both non-negative: no wrap
  m_bHave = true;
  m_llLast = index;
  const LONGLONG before = m_llLastStep;
  m_llLastStep = step;
  // Playback starts at the first step forward; any other small step is a walk once it was taken
  // twice in a row.
  const bool small = step != 0 && step <= kMaxStep && step >= -kMaxStep;
  m_llStep = small && (step == 1 || step == before) ? step : 0;
  return m_llStep;
}

// ---- The scheduler ---------------------------------------------------------------------------

CDecodeAhead::CDecodeAhead(LONG workers) noexcept
    : m_lWanted(workers), m_bHostDecodes(static_cast<DWORD>(workers) < QzUsableProcessorCount()) {
  g_lLiveEngines.fetch_add(1);
  InitializeCriticalSection(&m_cs);
  InitializeConditionVariable(&m_cvWork);
  InitializeConditionVariable(&m_cvDone);
}

std::unique_ptr<CDecodeAhead> CDecodeAhead::Create(LONG workers) noexcept {
  if (workers <= 0) return nullptr;
  try {
    std::unique_ptr<CDecodeAhead> scheduler(new CDecodeAhead(workers));
    // The jobs are all made before the first worker starts: the workers walk the list. A job
    // holds memory only once it is filled.
    const LONG jobs = JobCount(scheduler->Decoders());
    for (LONG i = 0; i < jobs; ++i) scheduler->m_jobs.push_back(std::make_unique<DecodeAheadJob>());
    return scheduler;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CDecodeAhead::StartWorkers(IDecodeAheadSite& site) noexcept {
  std::vector<ComPtr<IJpegDecoder>> decoders = site.MakeDecoders(m_lWanted);
  try {
    m_workers.reserve(decoders.size());
    m_threads.reserve(decoders.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!decoders.empty() && !m_bLocked) {
    Reader_LockModule();  // released by the destructor, after the last worker has ended
    m_bLocked = true;
  }
  for (ComPtr<IJpegDecoder>& decoder : decoders) {
    if (!decoder) continue;
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker{this, std::move(decoder)});
    if (!worker) break;
    g_lLiveWorkers.fetch_add(1);
    HANDLE thread = CreateThread(nullptr, 0, &WorkerMain, worker.get(), 0, nullptr);
    if (!thread) {
      g_lLiveWorkers.fetch_sub(1);
      break;
    }
    m_workers.push_back(std::move(worker));  // reserved: cannot throw
    m_threads.push_back(thread);
  }
  return !m_threads.empty();
}

CDecodeAhead::~CDecodeAhead() {
  EnterCriticalSection(&m_cs);
  m_bStop = true;
  WakeAllConditionVariable(&m_cvWork);
  LeaveCriticalSection(&m_cs);
  for (HANDLE thread : m_threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  m_threads.clear();
  m_jobs.clear();
  m_workers.clear();
  QzDeleteConditionVariable(&m_cvDone);
  QzDeleteConditionVariable(&m_cvWork);
  DeleteCriticalSection(&m_cs);
  g_lLiveEngines.fetch_sub(1);
  if (m_bLocked) Reader_UnlockModule();
}

IQZVideoAllocator* CDecodeAhead::CreateRefusingAllocator() noexcept { return new (std::nothrow) CRefusingAllocator(); }

LONG CDecodeAhead::LiveWorkers() noexcept { return g_lLiveWorkers.load(); }
LONG CDecodeAhead::LiveEngines() noexcept { return g_lLiveEngines.load(); }
LONG CDecodeAhead::JobsDecoded() noexcept { return g_lJobsDecoded.load(); }

LONG CDecodeAhead::Queued() noexcept {
  EnterCriticalSection(&m_cs);
  const auto n = std::count_if(m_jobs.begin(), m_jobs.end(),
                               [](const auto& job) { return job->state == DecodeAheadJob::State::Queued; });
  LeaveCriticalSection(&m_cs);
  return static_cast<LONG>(n);
}

LONG CDecodeAhead::FreeDecoders() noexcept {
  EnterCriticalSection(&m_cs);
  const auto busy = std::count_if(m_jobs.begin(), m_jobs.end(), [](const auto& job) {
    return job->state == DecodeAheadJob::State::Queued || job->state == DecodeAheadJob::State::Running;
  });
  LeaveCriticalSection(&m_cs);
  return std::max<LONG>(1, Decoders() - static_cast<LONG>(busy));
}

DWORD WINAPI CDecodeAhead::WorkerMain(LPVOID parameter) {
  auto* worker = static_cast<Worker*>(parameter);
  worker->pOwner->Run(worker->pDecoder.Get());
  g_lLiveWorkers.fetch_sub(1);
  return 0;
}

void CDecodeAhead::Decode(IJpegDecoder* decoder, DecodeAheadJob& job) noexcept {
  job.state = DecodeAheadJob::State::Running;
  LeaveCriticalSection(&m_cs);
  g_lJobsDecoded.fetch_add(1);
  const HRESULT hr = DecodeJob(decoder, job);
  EnterCriticalSection(&m_cs);
  job.hr = hr;
  job.state = DecodeAheadJob::State::Done;
  WakeAllConditionVariable(&m_cvDone);
}

void CDecodeAhead::Run(IJpegDecoder* decoder) noexcept {
  EnterCriticalSection(&m_cs);
  for (;;) {
    DecodeAheadJob* job = nullptr;
    while (!m_bStop && !(job = FirstQueued())) SleepConditionVariableCS(&m_cvWork, &m_cs, INFINITE);
    if (m_bStop) break;
    Decode(decoder, *job);
  }
  LeaveCriticalSection(&m_cs);
}

DecodeAheadJob* CDecodeAhead::FirstQueued() noexcept {
  DecodeAheadJob* first = nullptr;
  for (auto& job : m_jobs) {
    if (job->state == DecodeAheadJob::State::Queued && (!first || job->ui64Order < first->ui64Order)) first = job.get();
  }
  return first;
}

DecodeAheadJob* CDecodeAhead::Find(LONGLONG index) noexcept {
  for (auto& job : m_jobs) {
    if (job->llIndex == index && job->ulGeneration == m_ulGeneration && job->state != DecodeAheadJob::State::Free &&
        job->state != DecodeAheadJob::State::Filling) {
      return job.get();
    }
  }
  return nullptr;
}

void CDecodeAhead::UseKey(const DecodeAheadKey& key) noexcept {
  if (key.Same(m_key)) return;
  EnterCriticalSection(&m_cs);
  m_key = key;
  ++m_ulGeneration;
  for (auto& job : m_jobs) {
    if (job->state == DecodeAheadJob::State::Queued || job->state == DecodeAheadJob::State::Done) {
      job->state = DecodeAheadJob::State::Free;
    }
  }
  LeaveCriticalSection(&m_cs);
  m_bKnowsPicture = false;
  m_bPlanning = true;
  m_lFailures = 0;
}

void CDecodeAhead::DropUnreached(LONGLONG index, LONGLONG step) noexcept {
  const LONGLONG ahead = FramesAhead(Decoders());
  for (auto& job : m_jobs) {
    if (job->state != DecodeAheadJob::State::Queued && job->state != DecodeAheadJob::State::Done) continue;
    bool reached = job->ulGeneration == m_ulGeneration && job->llIndex == index;
    if (!reached && step != 0 && job->ulGeneration == m_ulGeneration) {
      const LONGLONG distance = job->llIndex - index;  // both non-negative: no wrap
      reached = distance % step == 0 && distance / step >= 1 && distance / step <= ahead;
    }
    // A queued job nobody reaches is never decoded; a running one finishes and is dropped later.
    if (!reached) job->state = DecodeAheadJob::State::Free;
  }
}

void CDecodeAhead::Plan(LONGLONG index, LONGLONG step, IDecodeAheadSite& site) noexcept {
  const LONGLONG ahead = FramesAhead(Decoders());
  for (LONGLONG k = 1; k <= ahead; ++k) {
    // index + k * step, refused where it would leave the int64 range or go below frame 0.
    if (step > 0 && index > std::numeric_limits<LONGLONG>::max() - k * step) return;
    const LONGLONG next = index + k * step;
    if (next < 0) return;
    EnterCriticalSection(&m_cs);
    DecodeAheadJob* job = nullptr;
    if (!Find(next)) {
      for (auto& j : m_jobs) {
        if (j->state == DecodeAheadJob::State::Free) {
          job = j.get();
          job->state = DecodeAheadJob::State::Filling;
          job->llIndex = next;
          job->ulGeneration = m_ulGeneration;
          job->ui64Order = ++m_ui64Order;
          job->key = m_key;
          job->hr = E_FAIL;
          job->lCodeA = job->lCodeB = -1;
          break;
        }
      }
      if (!job) {
        LeaveCriticalSection(&m_cs);
        return;  // every job is taken
      }
    }
    LeaveCriticalSection(&m_cs);
    if (!job) continue;  // planned before
    // Filled outside the lock: the workers decode the jobs queued before meanwhile.
    const bool filled = site.Fill(*job);
    EnterCriticalSection(&m_cs);
    if (filled) {
      job->state = DecodeAheadJob::State::Queued;
      WakeConditionVariable(&m_cvWork);
    } else {
      job->state = DecodeAheadJob::State::Free;
      job->llIndex = -1;
    }
    LeaveCriticalSection(&m_cs);
    if (!filled) return;
  }
}

void CDecodeAhead::Ask(LONGLONG index, const DecodeAheadKey& key, IDecodeAheadSite& site) noexcept {
  UseKey(key);
  const LONGLONG step = m_walk.Next(index);
  EnterCriticalSection(&m_cs);
  DropUnreached(index, step);
  LeaveCriticalSection(&m_cs);
  if (step == 0 || !m_bPlanning || m_bNoWorkers) return;
  if (!m_bKnowsPicture) {
    m_bKnowsPicture = site.KnowsPicture(m_key);
    if (!m_bKnowsPicture) return;
  }
  if (m_threads.empty() && !StartWorkers(site)) {
    m_bNoWorkers = true;
    return;
  }
  Plan(index, step, site);
}

bool CDecodeAhead::Take(LONGLONG index, IJpegDecoder* helper, DecodeAheadFrame& out) noexcept {
  if (!m_bHostDecodes) helper = nullptr;
  EnterCriticalSection(&m_cs);
  DecodeAheadJob* job = Find(index);
  while (job && job->state != DecodeAheadJob::State::Done) {
    if (helper && job->state == DecodeAheadJob::State::Queued) {
      Decode(helper, *job);  // nobody has started it: this thread decodes it
    } else if (DecodeAheadJob* other = helper ? FirstQueued() : nullptr) {
      Decode(helper, *other);  // a worker has it: this thread decodes the next one meanwhile
    } else {
      SleepConditionVariableCS(&m_cvDone, &m_cs, INFINITE);
    }
  }
  bool taken = false;
  if (job && FAILED(job->hr)) {
    // Bad data fails a frame now and then; failing again and again, the frames cannot be made
    // ahead under this key and would only be decoded twice.
    if (++m_lFailures >= kMaxFailures) m_bPlanning = false;
  } else if (job) {
    m_lFailures = 0;
    out.pFrame = job->key.bFields ? job->pTarget : job->pPicture;
    out.ui64Pos = job->ui64Pos;
    out.ulSize = job->ulSize;
    out.lCodeA = job->lCodeA;
    out.lCodeB = job->lCodeB;
    taken = out.pFrame.Get() != nullptr;
  }
  if (job) job->state = DecodeAheadJob::State::Free;
  LeaveCriticalSection(&m_cs);
  return taken;
}
