// The one way of the reader's tests into its state: for set-ups no host call and no internal
// operation can make (counts a reader cannot reach by itself, records taken away, a known raw
// format). Everything else the tests read through CJpegVideoStream::State() and drive through
// the reader's parts (Attachment(), Headers(), Session(), Frames(), Formats(), Audio()).
#pragma once

#include "reader/JpegVideoStream.h"

struct ReaderTestPeer {
  static CReaderState& State(CJpegVideoStream& r) { return r.m_state; }
};
