// A video reading from Init to Exit: the reader's users, the frame-rate override in force, and
// the frame path's resources made at the start and released at the end.
#pragma once

#include "reader/ReaderState.h"

class CVideoSession {
 public:
  explicit CVideoSession(CReaderState& state) noexcept : m_s(state) {}

  // IQZVideoStream::Init and Exit.
  HRESULT Init(const char* fileName, LONG flags) noexcept;
  HRESULT Exit() noexcept;

  // First use loads the frame table and runs BeginVideoRead (decoder and frame buffer); E_FAIL
  // with the count back at 0 when either fails.
  HRESULT localBeginFrameRead() noexcept;
  HRESULT BeginVideoRead() noexcept;
  HRESULT EndVideoRead() noexcept;  // always S_OK; the last one releases the video resources

 private:
  CReaderState& m_s;
};
