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
  std::memcpy(&size, chunk + 8, sizeof size);
  return size;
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
  const DWORD toRead = static_cast<DWORD>(std::min(size, kMaxReadSize));
  DWORD read = 0;
  const BOOL ok = ::ReadFile(file, buffer, toRead, &read, nullptr);
  info->fi_ui64FilePos = position + read;
  return ok && read == size;
}

bool CFrameChunkReader::ChunkWithinFile(ULONGLONG pos, ULONGLONG size) const noexcept {
  const CQZVFileInfo* info = m_s.m_pFileInfo.Get();
  if (!info || info->fi_hFile == INVALID_HANDLE_VALUE) return true;
  const LONGLONG fileSize = FileSize64(info->fi_hFile);
  if (fileSize < 0) return true;
  const auto end = static_cast<ULONGLONG>(fileSize);
  return pos <= end && size <= end - pos;
}

SChunkRead CFrameChunkReader::Check(BYTE* chunk, ULONG size, const char* id) noexcept {
  if (std::memcmp(chunk, id, 8) != 0) return {EChunkRead::WrongId, chunk, 0};
  const ULONGLONG payload = ChunkPayloadSize(chunk);
  // size < payload + 16 and size > payload + 16, without forming the sum (it may wrap).
  if (size < R64_CHUNK_HEADER_SIZE || payload > size - R64_CHUNK_HEADER_SIZE) {
    return {EChunkRead::TooShort, chunk, payload};
  }
  return {payload < size - R64_CHUNK_HEADER_SIZE ? EChunkRead::Longer : EChunkRead::Exact, chunk, payload};
}
