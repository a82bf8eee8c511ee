// The one reader of frame chunks, video and audio: a frame table entry's whole chunk read from the
// shared handle into a buffer the caller provides, with its ID and size checked.
#pragma once

#include "reader/ReaderState.h"

// What reading a frame chunk found. The callers write the messages: their texts name the kind of
// frame.
enum class EChunkRead {
  Unread,    // not within the file, no buffer, or the read failed or came short
  WrongId,   // the chunk does not begin with the expected ID
  TooShort,  // the table's size is smaller than the chunk (header and payload)
  Longer,    // the table's size is larger than the chunk: usable, with a warning
  Exact,     // the table's size is the chunk's
};

struct SChunkRead {
  EChunkRead result;
  BYTE* chunk;          // the buffer holding the chunk (also when the check failed); null unread
  ULONGLONG payload;    // the chunk's own payload size (rc_ui64Size)
  bool Usable() const noexcept { return result == EChunkRead::Longer || result == EChunkRead::Exact; }
};

class CFrameChunkReader {
 public:
  explicit CFrameChunkReader(CReaderState& state) noexcept : m_s(state) {}

  // Reads the chunk of size bytes at pos into getBuffer(size) (a BYTE* for at least size bytes,
  // null when it cannot be had) and checks its ID and size. A chunk the file cannot hold is not
  // given a buffer.
  template <class GetBuffer>
  SChunkRead Read(ULONGLONG pos, ULONG size, const char* id, GetBuffer&& getBuffer) noexcept {
    if (!ChunkWithinFile(pos, size)) return {EChunkRead::Unread, nullptr, 0};
    BYTE* buffer = getBuffer(static_cast<ULONGLONG>(size));
    if (!buffer || !ReadAt(buffer, pos, size)) return {EChunkRead::Unread, nullptr, 0};
    return Check(buffer, size, id);
  }

  // size bytes at position into buffer, under the file lock; true only when all of them came.
  // The seek is skipped while the handle stands at position.
  bool ReadAt(BYTE* buffer, ULONGLONG position, ULONGLONG size) noexcept;
  // Whether size bytes at pos lie inside the attached file as it is now; true when the file's
  // size cannot be learned (the read then decides).
  bool ChunkWithinFile(ULONGLONG pos, ULONGLONG size) const noexcept;

 private:
  static SChunkRead Check(BYTE* chunk, ULONG size, const char* id) noexcept;

  CReaderState& m_s;
};

// The payload size (rc_ui64Size) of a chunk in memory.
ULONGLONG ChunkPayloadSize(const BYTE* chunk) noexcept;
// Removes the header's frame data mask from a video frame chunk in memory: each whole 32-bit
// word of its payload XORed with mask, little-endian; the tail bytes stay. Nothing for a null
// chunk or a mask of 0.
void UnmaskFrameChunk(BYTE* chunk, ULONG mask) noexcept;
