// The decode-ahead scheduler of one reader: it follows the walk of the host's requests, plans the
// frames the walk will ask for next, has worker threads (each with its own decoder) decode them,
// and hands out the frame of an index. The reader's side (reading and unmasking chunks, making
// frames, checking the table again) is reader/DecodeAheadPath.h. Opt-in
// (reader/HostFeatures.h QueryDecodeAheadThreads); off, the reader starts no thread.
//
// One way in, one way out. Ask tells the scheduler which frame the walk asks for now: it learns
// the walk's step from the last requests (+1 at once, any other small step once two steps in a
// row were the same), drops every job the walk no longer reaches (a jump cancels what is queued,
// so no frame is decoded that nobody will ask for) and plans the next frames of the walk. Take
// gives the frame of an index when it was decoded ahead; while it is still being decoded the
// host's thread does not sleep but decodes the next queued frame itself, so that N cores need
// only N - 1 workers (with as many workers as the process has cores, it waits: one more decoding
// thread would only take turns with them).
//
// Who does what. The host's thread makes every call: it reads the next chunks (under the file
// lock, as the reader always reads), unmasks them, makes the frames the pictures go into from the
// reader's allocator, and takes the finished frames. A worker only decodes a chunk with its own
// decoder into the frames it was given, and weaves fields; its decoder's allocator refuses every
// request, so a worker never allocates a frame, logs or touches the file. Anything unusual (a
// table entry that changed, a chunk the one-thread path would warn about, a failed decode) is
// left to the one-thread path, so every frame and every log line is the one-thread path's.
//
// Memory: one job per decoding thread (the workers, and the host's when it decodes too) and two
// more (the frame being taken and one waiting), each with a chunk buffer and its frames; frames
// are pooled in their jobs and reused in place.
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
  ULONGLONG ui64Order = 0;      // when it was planned: the walk's order
  LONGLONG llIndex = -1;
  ULONGLONG ui64Pos = 0;  // the frame table entry the chunk was read from
  ULONG ulSize = 0;
  std::unique_ptr<BYTE[]> pChunk;  // the whole chunk, unmasked
  ULONGLONG ui64Capacity = 0;
  ComPtr<IQZVideoFrame> pPicture;  // the decoder's frame (a field picture for fields)
  ComPtr<IQZVideoFrame> pTarget;   // fields: the frame both fields are woven into
  DecodeAheadKey key;
  // Set by whoever decoded it.
  HRESULT hr = E_FAIL;
  LONG lCodeA = -1, lCodeB = -1;  // the decoder's answers, one per picture decoded
};

// A frame decoded ahead, as Take hands it out: the frame (a reference of its own), the table
// entry its chunk was read from and the decoder's answers.
struct DecodeAheadFrame {
  ComPtr<IQZVideoFrame> pFrame;
  ULONGLONG ui64Pos = 0;
  ULONG ulSize = 0;
  LONG lCodeA = -1, lCodeB = -1;
};

// What the scheduler asks of the reader's side, on the host's thread, during Ask.
struct IDecodeAheadSite {
  // Whether the format of the decoder's frames under key is known, from a frame the one-thread
  // path decoded: jobs are planned only once it is.
  virtual bool KnowsPicture(const DecodeAheadKey& key) noexcept = 0;
  // count decoders for the workers, each with an allocator that refuses every frame.
  virtual std::vector<ComPtr<IJpegDecoder>> MakeDecoders(LONG count) noexcept = 0;
  // The job's chunk (job.llIndex) read and unmasked and its frames made; false when the
  // one-thread path would have anything to say about this frame.
  virtual bool Fill(DecodeAheadJob& job) noexcept = 0;

 protected:
  ~IDecodeAheadSite() = default;
};

// The walk of the requests: the step the next request is expected at, from the last ones.
class CDecodeAheadWalk {
 public:
  // Steps larger than this (either way) are jumps.
  static constexpr LONGLONG kMaxStep = 8;
  // index asked for now; the step of the walk (0: no walk to follow). The index asked for last,
  // asked again, is the same request: its step stays.
  LONGLONG Next(LONGLONG index) noexcept;

 private:
  bool m_bHave = false;
  LONGLONG m_llLast = 0;
  LONGLONG m_llLastStep = 0;
  LONGLONG m_llStep = 0;
};

// The scheduler of one reader. Every method is called on the host's thread.
class CDecodeAhead {
 public:
  // The scheduler for up to workers worker threads, which start at the first walk it can follow;
  // null without memory.
  static std::unique_ptr<CDecodeAhead> Create(LONG workers) noexcept;
  // Stops the workers and waits for each to end (at most one decode each). Holds a module lock
  // while any worker was started.
  ~CDecodeAhead();
  CDecodeAhead(const CDecodeAhead&) = delete;
  CDecodeAhead& operator=(const CDecodeAhead&) = delete;

  // The allocator to give the workers' decoders: it refuses every frame.
  static IQZVideoAllocator* CreateRefusingAllocator() noexcept;  // with a reference; null: no memory

  // The way in: the walk asks for index under key. Drops what it no longer reaches, starts the
  // workers at the first walk it can follow and plans the frames the walk asks for next. Asked
  // again for the same index (once this thread's own decode taught the site the picture of the
  // key), it plans what it could not before.
  void Ask(LONGLONG index, const DecodeAheadKey& key, IDecodeAheadSite& site) noexcept;
  // The way out: the frame of index under the key last asked for when it was planned, decoded
  // (by helper on this thread, when the workers leave a core free, while a worker still has it or
  // none has started it; helper may be null); false when it was not planned or its decode failed.
  bool Take(LONGLONG index, IJpegDecoder* helper, DecodeAheadFrame& out) noexcept;

  LONG Workers() const noexcept { return static_cast<LONG>(m_threads.size()); }
  // The threads a frame this thread decodes itself may use without taking a core from the jobs
  // planned: the decoding threads asked for (the workers, and this thread where it decodes too)
  // less the jobs queued or being decoded; at least 1.
  LONG FreeDecoders() noexcept;
  // For tests: jobs waiting for a decoder.
  LONG Queued() noexcept;
  // For tests: worker threads running in the process, schedulers alive, and jobs decoded
  // (by a worker or the host's thread) since the process started.
  static LONG LiveWorkers() noexcept;
  static LONG LiveEngines() noexcept;
  static LONG JobsDecoded() noexcept;

 private:
  struct Worker {
    CDecodeAhead* pOwner;
    ComPtr<IJpegDecoder> pDecoder;
  };
  explicit CDecodeAhead(LONG workers) noexcept;
  static DWORD WINAPI WorkerMain(LPVOID parameter);
  void Run(IJpegDecoder* decoder) noexcept;
  bool StartWorkers(IDecodeAheadSite& site) noexcept;
  LONG Decoders() const noexcept { return m_lWanted + (m_bHostDecodes ? 1 : 0); }
  void UseKey(const DecodeAheadKey& key) noexcept;
  void Plan(LONGLONG index, LONGLONG step, IDecodeAheadSite& site) noexcept;
  // Under m_cs.
  DecodeAheadJob* FirstQueued() noexcept;  // the earliest planned
  DecodeAheadJob* Find(LONGLONG index) noexcept;  // planned under the key in force
  void Decode(IJpegDecoder* decoder, DecodeAheadJob& job) noexcept;  // entered; leaves m_cs while decoding
  void DropUnreached(LONGLONG index, LONGLONG step) noexcept;

  CRITICAL_SECTION m_cs;
  CONDITION_VARIABLE m_cvWork;  // a job was queued, or stop
  CONDITION_VARIABLE m_cvDone;  // a job finished
  bool m_bStop = false;
  LONG m_lWanted = 0;       // workers asked for
  bool m_bNoWorkers = false;  // none could be started: this video reading goes on alone
  bool m_bLocked = false;     // holds a module lock
  bool m_bHostDecodes = false;  // fewer workers than cores: the host's thread decodes while it waits
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::vector<HANDLE> m_threads;
  std::vector<std::unique_ptr<DecodeAheadJob>> m_jobs;
  CDecodeAheadWalk m_walk;
  DecodeAheadKey m_key;
  ULONG m_ulGeneration = 1;
  ULONGLONG m_ui64Order = 0;
  bool m_bKnowsPicture = false;
  bool m_bPlanning = true;
  LONG m_lFailures = 0;  // failed jobs in a row
};
