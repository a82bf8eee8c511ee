/*
 * Fetches one frame chunk through the shared file handle and judges it against its frame table
 * entry. Read asks ChunkWithinFile first, so that a damaged table size costs no buffer, then
 * ReadAt fills the buffer under the file lock and Check compares the ID and the sizes. Unmasking
 * is a separate step on a chunk already in memory.
 */
#include "reader/FrameChunkReader.h"

#include <algorithm>
#include <cstring>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "reader/ReaderFileLock.h"
#include "reader/ReaderSource.h"

namespace {

inline constexpr ULONGLONG kMaxReadSize = 0xFFFFFFFFull;

}  // namespace

ULONGLONG ChunkPayloadSize(const BYTE* chunk) noexcept {
  ULONGLONG size;
  // The size follows the 8-byte ID; memcpy reads it at any alignment of the buffer.
  std::memcpy(&size, chunk + 8, sizeof size);
  return size;
}

void UnmaskFrameChunk(BYTE* chunk, ULONG mask) noexcept {
  if (!chunk || mask == 0) return;
  // The count comes from the chunk itself, so the buffer must hold the whole payload. A payload of
  // 10 bytes gives 2 words and leaves its last 2 bytes alone.
  const auto words = static_cast<LONG>(static_cast<ULONG>(ChunkPayloadSize(chunk))) / 4;
  BYTE* p = chunk + R64_CHUNK_HEADER_SIZE;
  // Lowest byte first: a mask of 0x11223344 is applied as 44 33 22 11.
  const BYTE m[4] = {static_cast<BYTE>(mask), static_cast<BYTE>(mask >> 8), static_cast<BYTE>(mask >> 16),
                     static_cast<BYTE>(mask >> 24)};
  for (LONG i = 0; i < words; ++i, p += 4) {
    p[0] ^= m[0];
    p[1] ^= m[1];
    p[2] ^= m[2];
    p[3] ^= m[3];
  }
}

bool CFrameChunkReader::ReadAt(BYTE* buffer, ULONGLONG position, ULONGLONG size) noexcept {
  CReaderFileLock lock(m_s);
  CQZVFileInfo* info = m_s.m_pFileInfo.Get();
  if (!buffer || !info || info->fi_hFile == INVALID_HANDLE_VALUE) return false;
  HANDLE file = info->fi_hFile;
  const auto target = static_cast<LONGLONG>(position);
  // The remembered position is trusted only while the handle agrees: other users of the shared
  // handle (the chunk walk, audio reading) move it without updating it.
  if (info->fi_ui64FilePos != position || FileSeek64(file, 0, FILE_CURRENT) != target) {
    if (FileSeek64(file, target, FILE_BEGIN) != target) {
      ReaderTrace(TEXT("%s(%ld) CQZVideoStream::ReadFile:  ERROR seek failed - GetLastError() = %u\n"),
                  static_cast<ULONG>(GetLastError()));
    }
  }
  // ReadFile counts in a DWORD; a larger request is cut here and then fails the comparison with
  // size below.
  const DWORD toRead = static_cast<DWORD>(std::min(size, kMaxReadSize));
  DWORD read = 0;
  const BOOL ok = ::ReadFile(file, buffer, toRead, &read, nullptr);
  // Counts the bytes that really came, so 100 bytes read at 500 leave 600 and a request for the
  // next chunk there needs no seek.
  info->fi_ui64FilePos = position + read;
  return ok && read == size;
}

bool CFrameChunkReader::ChunkWithinFile(ULONGLONG pos, ULONGLONG size) const noexcept {
  const CQZVFileInfo* info = m_s.m_pFileInfo.Get();
  if (!info || info->fi_hFile == INVALID_HANDLE_VALUE) return true;
  const LONGLONG fileSize = FileSize64(info->fi_hFile);
  if (fileSize < 0) return true;
  const auto end = static_cast<ULONGLONG>(fileSize);
  // The subtraction runs only once pos <= end, so it cannot wrap: in a file of 1000 bytes, 100
  // bytes at 900 fit and 101 do not.
  return pos <= end && size <= end - pos;
}

SChunkRead CFrameChunkReader::Check(BYTE* chunk, ULONG size, const char* id) noexcept {
  if (std::memcmp(chunk, id, 8) != 0) return {EChunkRead::WrongId, chunk, 0};
  const ULONGLONG payload = ChunkPayloadSize(chunk);
  // size < payload + 16 and size > payload + 16, without forming the sum (it may wrap).
  if (size < R64_CHUNK_HEADER_SIZE || payload > size - R64_CHUNK_HEADER_SIZE) {
    return {EChunkRead::TooShort, chunk, payload};
  }
  // With a size of 116, a payload of 100 is Exact and one of 90 is Longer; 101 has already left as
  // TooShort.
  return {payload < size - R64_CHUNK_HEADER_SIZE ? EChunkRead::Longer : EChunkRead::Exact, chunk, payload};
}
