// Decoding ahead, the reader's side: while frame requests walk forward one frame at a time, the
// next frames are decoded on worker threads (reader/DecodeAhead.h) so that the host's next request
// finds its picture made. The frame path calls ReadAndDecode in place of its own decode step, and
// Stop when it releases its video resources (the last Exit, a new video reading, or the reader's
// destruction).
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
  std::unique_ptr<CDecodeAhead> pEngine;  // started at the first step forward
  ~CReaderAhead();
};

class CDecodeAheadPath {
 public:
  explicit CDecodeAheadPath(CReaderState& state) noexcept : m_s(state) {}

  // CVideoFramePath::ReadAndDecode, with the frame decoded ahead when decoding ahead is on and
  // the request is one step forward; the same frames and answers either way.
  HRESULT ReadAndDecode(ComPtr<IQZVideoFrame>& out, LONGLONG index, LONG decodeCode, LONG width) noexcept;
  // Ends decoding ahead for this video reading: the workers have ended when this returns.
  void Stop() noexcept;

 private:
  DecodeAheadKey KeyOf(LONG decodeCode, LONG width) const noexcept;
  // The table entry of index when the one-thread path reads it without a word.
  bool ReadEntry(LONGLONG index, ULONGLONG* pos, ULONG* size) const noexcept;
  bool Fill(CDecodeAhead& engine, DecodeAheadJob& job) noexcept;
  bool TakeFrame(CDecodeAhead& engine, LONGLONG index, ComPtr<IQZVideoFrame>& out) noexcept;
  void Plan(CDecodeAhead& engine, LONGLONG index) noexcept;
  std::unique_ptr<CDecodeAhead> StartEngine(LONG threads) const noexcept;

  CReaderState& m_s;
};
