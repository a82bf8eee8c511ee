// The decode-ahead engine: worker threads, the jobs' states and what a worker does with a job.
#include "reader/DecodeAhead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "QZVShared/Riff64.h"
#include "reader/ReaderModule.h"
#include "video/PixelOps.h"
#include "video/VideoFrame.h"

namespace {

std::atomic<LONG> g_lLiveWorkers{0};
std::atomic<LONG> g_lLiveEngines{0};

// Failed jobs in a row after which a key's frames are no longer planned.
constexpr LONG kMaxFailures = 3;

// Frames ahead of the request: one per worker and one waiting. One more job holds the frame the
// host has.

LONG JobCount(LONG workers) noexcept { return workers + 2; }
LONG FramesAhead(LONG workers) noexcept { return workers + 1; }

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

// ---- The engine ------------------------------------------------------------------------------

CDecodeAhead::CDecodeAhead() noexcept {
  g_lLiveEngines.fetch_add(1);
  Reader_LockModule();  // released by the destructor, after the last worker has ended
  InitializeCriticalSection(&m_cs);
  InitializeConditionVariable(&m_cvWork);
  InitializeConditionVariable(&m_cvDone);
}

std::unique_ptr<CDecodeAhead> CDecodeAhead::Start(std::vector<ComPtr<IJpegDecoder>> decoders) noexcept {
  try {
    std::unique_ptr<CDecodeAhead> engine(new CDecodeAhead());
    // The jobs are all made before the first worker starts: the workers walk the list.
    const LONG jobs = JobCount(static_cast<LONG>(decoders.size()));
    for (LONG i = 0; i < jobs; ++i) engine->m_jobs.push_back(std::make_unique<DecodeAheadJob>());
    engine->m_workers.reserve(decoders.size());
    engine->m_threads.reserve(decoders.size());
    for (ComPtr<IJpegDecoder>& decoder : decoders) {
      if (!decoder) continue;
      engine->m_workers.push_back(std::make_unique<Worker>(Worker{engine.get(), std::move(decoder)}));
      g_lLiveWorkers.fetch_add(1);
      HANDLE thread = CreateThread(nullptr, 0, &WorkerMain, engine->m_workers.back().get(), 0, nullptr);
      if (!thread) {
        g_lLiveWorkers.fetch_sub(1);
        engine->m_workers.pop_back();
        break;
      }
      engine->m_threads.push_back(thread);
    }
    if (engine->m_threads.empty()) return nullptr;
    return engine;
  } catch (const std::bad_alloc&) {
    return nullptr;  // the destructor has stopped whatever had started
  }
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
  Reader_UnlockModule();
}

IQZVideoAllocator* CDecodeAhead::CreateRefusingAllocator() noexcept { return new (std::nothrow) CRefusingAllocator(); }

LONG CDecodeAhead::LiveWorkers() noexcept { return g_lLiveWorkers.load(); }
LONG CDecodeAhead::LiveEngines() noexcept { return g_lLiveEngines.load(); }

DWORD WINAPI CDecodeAhead::WorkerMain(LPVOID parameter) {
  auto* worker = static_cast<Worker*>(parameter);
  worker->pOwner->Run(worker->pDecoder.Get());
  g_lLiveWorkers.fetch_sub(1);
  return 0;
}

void CDecodeAhead::Run(IJpegDecoder* decoder) noexcept {
  EnterCriticalSection(&m_cs);
  for (;;) {
    DecodeAheadJob* job = nullptr;
    while (!m_bStop && !(job = FirstQueued())) SleepConditionVariableCS(&m_cvWork, &m_cs, INFINITE);
    if (m_bStop) break;
    job->state = DecodeAheadJob::State::Running;
    LeaveCriticalSection(&m_cs);
    const HRESULT hr = DecodeJob(decoder, *job);
    EnterCriticalSection(&m_cs);
    job->hr = hr;
    job->state = DecodeAheadJob::State::Done;
    WakeAllConditionVariable(&m_cvDone);
  }
  LeaveCriticalSection(&m_cs);
}

DecodeAheadJob* CDecodeAhead::FirstQueued() noexcept {
  DecodeAheadJob* first = nullptr;
  for (auto& job : m_jobs) {
    if (job->state == DecodeAheadJob::State::Queued && (!first || job->llIndex < first->llIndex)) first = job.get();
  }
  return first;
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

void CDecodeAhead::LearnPicture(IQZVideoFrame* decoded) noexcept {
  const BITMAPINFOHEADER* header = decoded ? decoded->GetHeader() : nullptr;
  if (!header || FAILED(decoded->GetFormat(&m_pictureFormat))) return;
  m_pictureFormat.pExtension = nullptr;  // only the 64 bytes are copied
  m_dwPictureCode = header->biCompression;
  m_bKnowsPicture = true;
}

DecodeAheadJob* CDecodeAhead::Take(LONGLONG index) noexcept {
  EnterCriticalSection(&m_cs);
  DecodeAheadJob* found = nullptr;
  for (auto& job : m_jobs) {
    if (job->llIndex == index && job->ulGeneration == m_ulGeneration && job->state != DecodeAheadJob::State::Free &&
        job->state != DecodeAheadJob::State::Filling) {
      found = job.get();
      break;
    }
  }
  while (found && found->state != DecodeAheadJob::State::Done) SleepConditionVariableCS(&m_cvDone, &m_cs, INFINITE);
  if (found && FAILED(found->hr)) {
    found->state = DecodeAheadJob::State::Free;
    found = nullptr;
    // Bad data fails a frame now and then; failing again and again, the frames cannot be made
    // ahead under this key and would only be decoded twice.
    if (++m_lFailures >= kMaxFailures) m_bPlanning = false;
  } else if (found) {
    m_lFailures = 0;
  }
  LeaveCriticalSection(&m_cs);
  return found;
}

void CDecodeAhead::Release(DecodeAheadJob* job) noexcept {
  EnterCriticalSection(&m_cs);
  job->state = DecodeAheadJob::State::Free;
  LeaveCriticalSection(&m_cs);
}

void CDecodeAhead::CancelWaiting() noexcept {
  EnterCriticalSection(&m_cs);
  for (auto& job : m_jobs) {
    if (job->state == DecodeAheadJob::State::Queued || job->state == DecodeAheadJob::State::Done) {
      job->state = DecodeAheadJob::State::Free;
    }
  }
  LeaveCriticalSection(&m_cs);
}

void CDecodeAhead::FreeStale(LONGLONG index) noexcept {
  const LONGLONG last = index + FramesAhead(Workers());
  for (auto& job : m_jobs) {
    const bool current = job->ulGeneration == m_ulGeneration && job->llIndex > index && job->llIndex <= last;
    if (!current && (job->state == DecodeAheadJob::State::Queued || job->state == DecodeAheadJob::State::Done)) {
      job->state = DecodeAheadJob::State::Free;
    }
  }
}

DecodeAheadJob* CDecodeAhead::NextToFill(LONGLONG index) noexcept {
  if (!m_bPlanning || !m_bKnowsPicture) return nullptr;
  EnterCriticalSection(&m_cs);
  FreeStale(index);
  DecodeAheadJob* job = nullptr;
  LONGLONG next = -1;
  const LONGLONG last = index + FramesAhead(Workers());
  for (LONGLONG i = index + 1; i <= last && next < 0; ++i) {
    bool planned = false;
    for (auto& j : m_jobs) {
      if (j->llIndex == i && j->ulGeneration == m_ulGeneration && j->state != DecodeAheadJob::State::Free) {
        planned = true;
        break;
      }
    }
    if (!planned) next = i;
  }
  if (next >= 0) {
    for (auto& j : m_jobs) {
      if (j->state == DecodeAheadJob::State::Free) {
        job = j.get();
        job->state = DecodeAheadJob::State::Filling;
        job->llIndex = next;
        job->ulGeneration = m_ulGeneration;
        job->key = m_key;
        job->hr = E_FAIL;
        job->lCodeA = job->lCodeB = -1;
        break;
      }
    }
  }
  LeaveCriticalSection(&m_cs);
  return job;
}

void CDecodeAhead::Submit(DecodeAheadJob* job) noexcept {
  EnterCriticalSection(&m_cs);
  job->state = DecodeAheadJob::State::Queued;
  WakeConditionVariable(&m_cvWork);
  LeaveCriticalSection(&m_cs);
}

void CDecodeAhead::Abandon(DecodeAheadJob* job) noexcept {
  EnterCriticalSection(&m_cs);
  job->state = DecodeAheadJob::State::Free;
  job->llIndex = -1;
  LeaveCriticalSection(&m_cs);
}

