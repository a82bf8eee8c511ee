// Decoding ahead, the reader's side: while frame requests walk forward one frame at a time, the
// next frames are decoded on worker threads (reader/DecodeAhead.h) so that the host's next request
// finds its picture made. The frame path asks TakeDecoded for a frame before its own decode step,
// tells Decoded after that step, and calls Stop when it releases its video resources (the last
// Exit, a new video reading, or the reader's destruction). This part calls nothing of the frame
// path: it reads the reader's allocator, decoder and header records from the state.
//
// Only the host's thread runs this: it reads and unmasks the next chunks under the file lock,
// makes the frames they are decoded into from the reader's allocator, and takes the finished
// frames. Anything the one-thread path would warn about or fail on goes to the one-thread path,
// so the frames, answers and log lines are the one-thread path's.
#pragma once

#include "reader/ReaderState.h"

class CDecodeAhead;
struct DecodeAheadJob;
struct DecodeAheadKey;

// What a reader keeps for decoding ahead, from its first frame request to Stop.
struct CReaderAhead {
  LONG lThreads = 0;          // worker threads asked for; 0: off for this video reading
  LONGLONG llLastIndex = -2;  // the index the decode step was last asked for
  bool bLastForward = false;  // that request was one step forward of the one before
  std::unique_ptr<CDecodeAhead> pEngine;  // started at the first step forward
  ~CReaderAhead();
};

class CDecodeAheadPath {
 public:
  explicit CDecodeAheadPath(CReaderState& state) noexcept : m_s(state) {}

  // Before the frame path's own decode step of frame index: true, with the frame in out, when
  // decoding ahead is on, the request is one step forward and the frame was decoded ahead (the
  // next frames are then planned); false leaves the decode to the frame path. The host is asked
  // once per video reading, at its first request here, whether to decode ahead.
  bool TakeDecoded(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG decodeCode, LONG width) noexcept;
  // After the frame path's own decode step of the request TakeDecoded last saw, hr its result: a
  // step forward that decoded starts the workers (the first time) and plans the next frames.
  void Decoded(HRESULT hr, LONGLONG index, LONG decodeCode, LONG width) noexcept;
  // Ends decoding ahead for this video reading: the workers have ended when this returns.
  void Stop() noexcept;

 private:
  DecodeAheadKey KeyOf(LONG decodeCode, LONG width) const noexcept;
  // The table entry of index when the one-thread path reads it without a word.
  bool ReadEntry(LONGLONG index, ULONGLONG* pos, ULONG* size) const noexcept;
  bool FillJob(CDecodeAhead& engine, DecodeAheadJob& job) noexcept;
  bool TakeFrame(CDecodeAhead& engine, LONGLONG index, ComPtr<IQZVideoFrame>& out) noexcept;
  void Plan(CDecodeAhead& engine, LONGLONG index) noexcept;
  std::unique_ptr<CDecodeAhead> StartEngine(LONG threads) const noexcept;

  CReaderState& m_s;
};
