// Decoding ahead, the reader's side: while frame requests follow a walk (forward, reverse, or in
// steps of a few frames), the frames the walk asks for next are decoded on worker threads
// (reader/DecodeAhead.h) so that the host's next request finds its picture made. The frame path
// hands its decode step to Decode, which gives a frame decoded ahead when there is one and runs
// the step otherwise, and calls Stop when it releases its video resources (the last Exit, a new
// video reading, or the reader's destruction). This part calls nothing of the frame path but the
// step it was given: it reads the reader's allocator, decoder and header records from the state.
//
// Only the host's thread runs this: it reads and unmasks the next chunks under the file lock,
// makes the frames they are decoded into from the reader's allocator, and takes the finished
// frames. Anything the one-thread path would warn about or fail on goes to the one-thread path,
// so the frames, answers and log lines are the one-thread path's.
#pragma once

#include <utility>

#include "reader/DecodeAhead.h"
#include "reader/ReaderState.h"

// What a reader keeps for decoding ahead, from its first frame request to Stop.
struct CReaderAhead {
  LONG lThreads = 0;  // worker threads asked for; 0: off for this video reading
  std::unique_ptr<CDecodeAhead> pScheduler;
  // The decoder's frame format under a key, from the last frame this thread decoded.
  bool bLearned = false;
  DecodeAheadKey learnedKey;
  VideoFrameFormat learnedFormat{};
  DWORD dwLearnedCode = 0;
  ~CReaderAhead();
};

class CDecodeAheadPath final : private IDecodeAheadSite {
 public:
  explicit CDecodeAheadPath(CReaderState& state) noexcept : m_s(state) {}

  // The decode step of frame index: the frame decoded ahead when there is one, else
  // decodeHere(out)'s result, this thread's own decode. The host is asked once per video reading,
  // at its first request here, whether to decode ahead.
  template <typename DecodeHere>
  HRESULT Decode(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG decodeCode, LONG width,
                 DecodeHere&& decodeHere) noexcept {
    CDecodeAhead* scheduler = Scheduler();
    if (!scheduler) return std::forward<DecodeHere>(decodeHere)(out);
    const DecodeAheadKey key = KeyOf(decodeCode, width);
    scheduler->Ask(index, key, *this);
    if (Take(*scheduler, index, out)) return S_OK;
    // A frame nobody decoded ahead (a jump, a walk not yet learned): the host waits for it, so its
    // picture is decoded in bands on the decoding threads no planned job takes.
    const HRESULT hr = DecodeInBands(scheduler->FreeDecoders(), std::forward<DecodeHere>(decodeHere), out);
    // The first frame of a key shows what its frames look like: what could not be planned before
    // it is planned now.
    if (SUCCEEDED(hr) && Learn(key)) scheduler->Ask(index, key, *this);
    return hr;
  }
  // Ends decoding ahead for this video reading: the workers have ended when this returns.
  void Stop() noexcept;

 private:
  template <typename DecodeHere>
  HRESULT DecodeInBands(LONG threads, DecodeHere&& decodeHere, ComPtr<IQZVideoFrame>& out) noexcept {
    SetBandThreads(threads);
    const HRESULT hr = std::forward<DecodeHere>(decodeHere)(out);
    // The reader's decoder also decodes jobs on this thread while the workers are busy: one thread.
    SetBandThreads(1);
    return hr;
  }
  // The reader's decoder may decode one picture on threads threads (a decoder without the band
  // interface decodes on this thread only).
  void SetBandThreads(LONG threads) noexcept;
  CDecodeAhead* Scheduler() noexcept;  // null: off
  DecodeAheadKey KeyOf(LONG decodeCode, LONG width) const noexcept;
  bool Take(CDecodeAhead& scheduler, LONGLONG index, ComPtr<IQZVideoFrame>& out) noexcept;
  // Learns the decoder's frame format under key from its frame; true when it was not known.
  bool Learn(const DecodeAheadKey& key) noexcept;
  // The table entry of index when the one-thread path reads it without a word.
  bool ReadEntry(LONGLONG index, ULONGLONG* pos, ULONG* size) const noexcept;

  bool KnowsPicture(const DecodeAheadKey& key) noexcept override;
  std::vector<ComPtr<IJpegDecoder>> MakeDecoders(LONG count) noexcept override;
  bool Fill(DecodeAheadJob& job) noexcept override;

  CReaderState& m_s;
};
