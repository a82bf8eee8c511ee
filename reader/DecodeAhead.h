// The decode-ahead engine of one reader: worker threads, each with its own decoder, and the jobs
// they decode. The reader's side (which requests it serves, filling jobs, taking frames) is
// reader/DecodeAheadPath.h. Opt-in (reader/HostFeatures.h QueryDecodeAheadThreads); off, the
// reader starts no thread.
//
// Who does what. The host's thread makes every call: it reads the next chunks (under the file
// lock, as the reader always reads), unmasks them, makes the frames the pictures go into from the
// reader's allocator, and takes the finished frames. A worker only decodes a chunk with its own
// decoder into the frames it was given, and weaves fields; its decoder's allocator refuses every
// request, so a worker never allocates a frame, logs or touches the file. Anything unusual (a
// table entry that changed, a chunk the one-thread path would warn about, a failed decode) is
// left to the one-thread path, so every frame and every log line is the one-thread path's.
//
// Memory: one job per worker and two more (the frame the host holds and one waiting), each with a
// chunk buffer and its frames; frames are pooled in their jobs and reused in place.
#pragma once

#include <memory>
#include <vector>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/codec.h"
#include "qzv/frame.h"

// What the frames decoded ahead were made for; a request for anything else drops them.
struct DecodeAheadKey {
  LONG lCode = 0;   // the colour code to decode to (-1: the decoder's own)
  LONG lWidth = 0;  // the buffer width asked for (0: any)
  ULONG ulMask = 0;     // the frame data mask
  bool bFields = false;  // two field pictures woven into one frame
  GUID guidTarget{};     // fields: the woven frame's colour format, buffer width and size
  LONG lTargetBufferWidth = 0;
  LONG lFrameWidth = 0;
  LONG lFrameHeight = 0;
  double dAspectRatio = -1.0;
  LONG lParityA = 0, lParityB = 0;

  bool Same(const DecodeAheadKey& other) const noexcept;
};

struct DecodeAheadJob {
  enum class State { Free, Filling, Queued, Running, Done };
  State state = State::Free;
  ULONG ulGeneration = 0;       // the key's generation it was filled for
  ULONG ulFrameGeneration = 0;  // the generation its frames were made for
  LONGLONG llIndex = -1;
  ULONGLONG ui64Pos = 0;  // the frame table entry the chunk was read from
  ULONG ulSize = 0;
  std::unique_ptr<BYTE[]> pChunk;  // the whole chunk, unmasked
  ULONGLONG ui64Capacity = 0;
  ComPtr<IQZVideoFrame> pPicture;  // the decoder's frame (a field picture for fields)
  ComPtr<IQZVideoFrame> pTarget;   // fields: the frame both fields are woven into
  DecodeAheadKey key;
  // Set by the worker.
  HRESULT hr = E_FAIL;
  LONG lCodeA = -1, lCodeB = -1;  // the decoder's answers, one per picture decoded
};

// The worker threads and their jobs, for one reader. Every method is called on the host's thread.
class CDecodeAhead {
 public:
  // Starts one worker per decoder; null when not even one thread could be started. Holds a
  // module lock until it is destroyed.
  static std::unique_ptr<CDecodeAhead> Start(std::vector<ComPtr<IJpegDecoder>> decoders) noexcept;
  // Stops the workers and waits for each to end (at most one decode each).
  ~CDecodeAhead();
  CDecodeAhead(const CDecodeAhead&) = delete;
  CDecodeAhead& operator=(const CDecodeAhead&) = delete;

  // The allocator to give the workers' decoders: it refuses every frame.
  static IQZVideoAllocator* CreateRefusingAllocator() noexcept;  // with a reference; null: no memory

  // Drops every job and the learned frame format unless key is the one in force.
  void UseKey(const DecodeAheadKey& key) noexcept;
  const DecodeAheadKey& Key() const noexcept { return m_key; }
  // The format and colour code of the decoder's frames under this key, from a frame the
  // one-thread path decoded; jobs are planned only once it is known.
  void LearnPicture(IQZVideoFrame* decoded) noexcept;
  bool KnowsPicture() const noexcept { return m_bKnowsPicture; }
  const VideoFrameFormat& PictureFormat() const noexcept { return m_pictureFormat; }
  DWORD PictureCode() const noexcept { return m_dwPictureCode; }

  // The finished job of index under the key in force, waiting for it when it is still being
  // decoded; null when there is none or it failed. The job stays Done until Release.
  DecodeAheadJob* Take(LONGLONG index) noexcept;
  void Release(DecodeAheadJob* job) noexcept;
  // Drops the jobs not yet started (a request that is no step forward).
  void CancelWaiting() noexcept;
  // A free job given the next index after index not yet planned, within the frames ahead; null
  // when enough are planned, or planning stopped. The caller fills it, then Submits or Abandons.
  DecodeAheadJob* NextToFill(LONGLONG index) noexcept;
  void Submit(DecodeAheadJob* job) noexcept;
  void Abandon(DecodeAheadJob* job) noexcept;
  // Stops planning under this key (its frames cannot be made ahead).
  void StopPlanning() noexcept { m_bPlanning = false; }

  LONG Workers() const noexcept { return static_cast<LONG>(m_threads.size()); }
  // For tests: worker threads running in the process, and engines alive.
  static LONG LiveWorkers() noexcept;
  static LONG LiveEngines() noexcept;

 private:
  struct Worker {
    CDecodeAhead* pOwner;
    ComPtr<IJpegDecoder> pDecoder;
  };
  CDecodeAhead() noexcept;
  static DWORD WINAPI WorkerMain(LPVOID parameter);
  void Run(IJpegDecoder* decoder) noexcept;
  DecodeAheadJob* FirstQueued() noexcept;  // lowest index; under m_cs
  void FreeStale(LONGLONG index) noexcept;  // under m_cs

  CRITICAL_SECTION m_cs;
  CONDITION_VARIABLE m_cvWork;  // a job was queued, or stop
  CONDITION_VARIABLE m_cvDone;  // a job finished
  bool m_bStop = false;
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::vector<HANDLE> m_threads;
  std::vector<std::unique_ptr<DecodeAheadJob>> m_jobs;
  DecodeAheadKey m_key;
  ULONG m_ulGeneration = 1;
  bool m_bKnowsPicture = false;
  bool m_bPlanning = true;
  LONG m_lFailures = 0;  // failed jobs in a row
  VideoFrameFormat m_pictureFormat{};
  DWORD m_dwPictureCode = 0;
};
