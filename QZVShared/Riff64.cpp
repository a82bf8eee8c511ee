// The chunk layer of QZV files (see Riff64.h).
//
// Chunk ends are computed exactly, in 128 bits: a size read from the file cannot wrap an end to a
// position at or before the chunk's own header. An end beyond the largest file position is an end
// beyond the end of the file. Stepping to a sibling costs one read of its header: the seek before
// it only moves the handle's position, and the file size is asked for only when the read comes
// short, to tell a chunk that runs past the end of the file from a header cut off by it.
#include "QZVShared/Riff64.h"
#include "platform/faultinjection.h"

#include <climits>
#include <cstring>
#include <new>

namespace {

using Pos128 = unsigned __int128;
constexpr Pos128 kMaxFilePos = static_cast<Pos128>(LLONG_MAX);

bool SameId(const char* a, const char* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

Pos128 EndOf(ULONGLONG pos, ULONGLONG headerSize, ULONGLONG size) {
  return static_cast<Pos128>(pos) + headerSize + size;
}

Pos128 ParentEnd(const R64ChunkInfo* parent) {
  return EndOf(parent->rc_ui64Pos, R64HeaderSize(parent), parent->rc_ui64Size);
}

// Puts the file pointer at the end of the file and reports that a move stopped there.
bool StopAtEnd(HANDLE file) {
  if (FileSeek64(file, 0, FILE_END) >= 0) SetLastError(ERROR_HANDLE_EOF);
  return false;
}

// FileSeekClamped to target (FILE_BEGIN); true when the file pointer reached it.
bool SeekClampedTo(HANDLE file, Pos128 target) {
  if (target > kMaxFilePos) return StopAtEnd(file);
  const auto t = static_cast<LONGLONG>(target);
  return FileSeekClamped(file, t, FILE_BEGIN) == t;
}

// Behaves as SeekClampedTo(target) followed by a read of n bytes. Returns the bytes read (the
// file pointer then stands behind them), or -1 when the seek failed or target lies beyond the end
// of the file (then the file pointer is at the end and the last error ERROR_HANDLE_EOF).
LONGLONG SeekAndRead(HANDLE file, Pos128 target, void* buffer, DWORD n) {
  if (target > kMaxFilePos) {
    StopAtEnd(file);
    return -1;
  }
  const auto t = static_cast<LONGLONG>(target);
  if (FileSeek64(file, t, FILE_BEGIN) != t) return -1;
  DWORD got = 0;
  if (!ReadFile(file, buffer, n, &got, nullptr)) return -1;
  if (got == n) return got;
  const LONGLONG size = FileSize64(file);
  if (size < 0) return -1;
  if (t > size) {
    StopAtEnd(file);
    return -1;
  }
  return got;
}

// Steps 4 to 6 of a walk: reads the 24 bytes at target into the cursor.
bool ReadHeaderAt(HANDLE file, Pos128 target, R64ChunkInfo* cursor) {
  char header[24];
  const LONGLONG got = SeekAndRead(file, target, header, sizeof header);
  if (got < 0) return false;
  cursor->rc_ui64Pos = static_cast<ULONGLONG>(target);
  std::memcpy(cursor, header, static_cast<std::size_t>(got));
  if (got != static_cast<LONGLONG>(sizeof header)) return false;
  if (R64IsList(cursor->rc_achID)) return true;
  std::memset(cursor->rc_achType, 0, sizeof cursor->rc_achType);
  return FileSeek64(file, -8, FILE_CURRENT) >= 0;
}

// After a mismatch in a search: skip the cursor's chunk and read its sibling. When the sibling
// lies inside the parent the read does both (a header read at the chunk's end proves the chunk
// ends within the file); otherwise the skip alone leaves the file pointer where it must be.
bool StepToSibling(HANDLE file, R64ChunkInfo* cursor, const R64ChunkInfo* parent) {
  if (EndOf(cursor->rc_ui64Pos, R64HeaderSize(cursor), cursor->rc_ui64Size) >= ParentEnd(parent)) {
    R64SkipChunk(file, cursor);
    return false;
  }
  return R64NextChunk(file, cursor, parent);
}

bool WriteAll(HANDLE file, const void* data, DWORD n) {
  DWORD written = 0;
  return WriteFile(file, data, n, &written, nullptr) && written == n;
}

// Stores the size from the header's end to the current position in the record, rewrites the
// header there and returns to the current position.
template <typename Record>
bool PatchHeader(HANDLE file, Record* record, ULONGLONG headerSize) {
  const LONGLONG current = FileSeek64(file, 0, FILE_CURRENT);
  if (current < 0) return false;
  const Pos128 dataStart = static_cast<Pos128>(record->rc_ui64Pos) + headerSize;
  if (static_cast<Pos128>(current) <= dataStart) return false;  // needs at least one data byte
  record->rc_ui64Size = static_cast<ULONGLONG>(static_cast<Pos128>(current) - dataStart);
  const auto at = static_cast<LONGLONG>(record->rc_ui64Pos);
  if (FileSeek64(file, at, FILE_BEGIN) != at) return false;
  if (!WriteAll(file, record, static_cast<DWORD>(headerSize))) return false;
  return FileSeek64(file, current, FILE_BEGIN) == current;
}

template <typename Record>
bool BeginRecord(Record** slot, Record** record, bool* allocated) {
  if (!slot) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *allocated = *slot == nullptr;
  *record = *allocated ? (QzFaultAllocationFails() ? nullptr : new (std::nothrow) Record{}) : *slot;
  if (!*record) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

template <typename Record>
bool EndRecord(bool written, Record** slot, Record* record, bool allocated) {
  if (written) {
    *slot = record;
    return true;
  }
  if (allocated) delete record;
  return false;
}

// Splits and recombines the 64-bit value of a 32-bit call with a high part. A low part of
// 0xFFFFFFFF is a failure only when the call left a last error; a success keeps the caller's.
template <typename Call>
LONGLONG CombineParts(Call call) {
  const DWORD saved = GetLastError();
  SetLastError(ERROR_SUCCESS);
  ULONGLONG value = 0;
  const DWORD low = call(&value);
  if (low == 0xFFFFFFFFu && GetLastError() != ERROR_SUCCESS) return -1;
  SetLastError(saved);
  return static_cast<LONGLONG>(value | low);
}

}  // namespace

LONGLONG FileSize64(HANDLE file) noexcept {
  return CombineParts([&](ULONGLONG* high) {
    DWORD h = 0;
    const DWORD low = GetFileSize(file, &h);
    *high = static_cast<ULONGLONG>(h) << 32;
    return low;
  });
}

LONGLONG FileSeek64(HANDLE file, LONGLONG distance, DWORD method) noexcept {
  return CombineParts([&](ULONGLONG* high) {
    LONG h = static_cast<LONG>(static_cast<ULONGLONG>(distance) >> 32);
    const DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(distance)), &h, method);
    *high = static_cast<ULONGLONG>(static_cast<DWORD>(h)) << 32;
    return low;
  });
}

LONGLONG FileSeekClamped(HANDLE file, LONGLONG distance, DWORD method) noexcept {
  bool clamped = false;
  if (method == FILE_BEGIN) {
    const LONGLONG size = FileSize64(file);
    if (size < 0) return -1;
    if (distance > size) {
      distance = size;
      clamped = true;
    }
  } else if (method == FILE_CURRENT && distance > 0) {
    const LONGLONG size = FileSize64(file);
    if (size < 0) return -1;
    const LONGLONG current = FileSeek64(file, 0, FILE_CURRENT);
    if (current < 0) return -1;
    if (distance > size - current) {  // current + distance > size, without overflow
      distance = size - current;
      clamped = true;
    }
  }
  const LONGLONG result = FileSeek64(file, distance, method);
  if (result >= 0 && clamped) SetLastError(ERROR_HANDLE_EOF);
  return result;
}

bool R64IsList(const char* id) noexcept {
  return id && qzvformat::IsListId(id);
}

ULONGLONG R64HeaderSize(const R64Chunk* record) noexcept {
  return record && R64IsList(record->rc_achID) ? R64_LIST_HEADER_SIZE : R64_CHUNK_HEADER_SIZE;
}
ULONGLONG R64HeaderSize(const R64ChunkInfo* record) noexcept {
  return record && R64IsList(record->rc_achID) ? R64_LIST_HEADER_SIZE : R64_CHUNK_HEADER_SIZE;
}
ULONGLONG R64HeaderSize(const R64LeafInfo* record) noexcept {
  return record && R64IsList(record->rc_achID) ? R64_LIST_HEADER_SIZE : R64_CHUNK_HEADER_SIZE;
}

void R64SetUnboundedSize(R64ChunkInfo* parent) noexcept {
  if (parent) parent->rc_ui64Size = ~0ull - R64_LIST_HEADER_SIZE - parent->rc_ui64Pos;
}

bool R64NextChunk(HANDLE file, R64ChunkInfo* cursor, const R64ChunkInfo* parent) noexcept {
  if (!cursor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Pos128 target;
  if (!parent) {
    target = 0;
  } else if (cursor->rc_ui64Pos != 0) {
    target = EndOf(cursor->rc_ui64Pos, R64HeaderSize(cursor), cursor->rc_ui64Size);
    if (target >= ParentEnd(parent)) return false;  // no further child
  } else {
    target = static_cast<Pos128>(parent->rc_ui64Pos) + R64_LIST_HEADER_SIZE;
  }
  return ReadHeaderAt(file, target, cursor);
}

bool R64SkipChunk(HANDLE file, const R64ChunkInfo* record) noexcept {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return SeekClampedTo(file, EndOf(record->rc_ui64Pos, R64HeaderSize(record), record->rc_ui64Size));
}

bool R64SkipChunk(HANDLE file, const R64LeafInfo* record) noexcept {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return SeekClampedTo(file, EndOf(record->rc_ui64Pos, R64HeaderSize(record), record->rc_ui64Size));
}

R64ChunkInfo* R64OpenRiff(HANDLE file, const char* formType) noexcept {
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (!formType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* root = QzFaultAllocationFails() ? nullptr : new (std::nothrow) R64ChunkInfo{};
  if (!root) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (R64NextChunk(file, root, nullptr) && SameId(root->rc_achID, R64ID_QZRIFF64, 8) &&
      SameId(root->rc_achType, formType, 8)) {
    return root;
  }
  delete root;
  return nullptr;
}

R64ChunkInfo* R64FindList(HANDLE file, const R64ChunkInfo* parent, const R64ChunkInfo* after, const char* id,
                          const char* type) noexcept {
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // Without a parent every step would read the root again: there are no siblings to search.
  if (!parent || !id || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* record = QzFaultAllocationFails() ? nullptr : new (std::nothrow) R64ChunkInfo{};
  if (!record) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (after) *record = *after;
  if (R64NextChunk(file, record, parent)) {
    do {
      if (SameId(record->rc_achID, id, 8) && SameId(record->rc_achType, type, 8)) return record;
    } while (StepToSibling(file, record, parent));
  }
  delete record;
  return nullptr;
}

R64ChunkInfo* R64FindList64(HANDLE file, const R64ChunkInfo* parent, const char* type) noexcept {
  return R64FindList(file, parent, nullptr, R64ID_QZLIST64, type);
}

R64ChunkInfo* R64FindList32(HANDLE file, const R64ChunkInfo* parent, const char* type) noexcept {
  return R64FindList(file, parent, nullptr, R64ID_QZLIST32, type);
}

R64LeafInfo* R64FindChunk(HANDLE file, const R64ChunkInfo* parent, const R64LeafInfo* after, const char* id) noexcept {
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (!parent || !id) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  R64ChunkInfo cursor{};
  if (after) {
    std::memcpy(cursor.rc_achID, after->rc_achID, sizeof cursor.rc_achID);
    cursor.rc_ui64Size = after->rc_ui64Size;
    cursor.rc_ui64Pos = after->rc_ui64Pos;
  }
  if (!R64NextChunk(file, &cursor, parent)) return nullptr;
  do {
    if (SameId(cursor.rc_achID, id, 8)) {
      // A match whose record cannot be allocated ends the search: going on would hand out a
      // later chunk of the same ID as if it were the first.
      auto* leaf = QzFaultAllocationFails() ? nullptr : new (std::nothrow) R64LeafInfo{};
      if (!leaf) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      std::memcpy(leaf->rc_achID, cursor.rc_achID, sizeof leaf->rc_achID);
      leaf->rc_ui64Size = cursor.rc_ui64Size;
      leaf->rc_ui64Pos = cursor.rc_ui64Pos;
      return leaf;
    }
  } while (StepToSibling(file, &cursor, parent));
  return nullptr;
}

R64LeafInfo* R64FindFirstChunk(HANDLE file, const R64ChunkInfo* parent, const char* id) noexcept {
  return R64FindChunk(file, parent, nullptr, id);
}

bool R64CreateChunk(HANDLE file, R64LeafInfo** leaf, const char* id) noexcept {
  R64LeafInfo* record;
  bool allocated;
  if (!id) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!BeginRecord(leaf, &record, &allocated)) return false;
  const LONGLONG pos = FileSeek64(file, 0, FILE_CURRENT);
  bool written = false;
  if (pos >= 0) {
    std::memcpy(record->rc_achID, id, sizeof record->rc_achID);
    record->rc_ui64Size = 0;
    record->rc_ui64Pos = static_cast<ULONGLONG>(pos);
    written = WriteAll(file, record, sizeof(R64Chunk));
  }
  return EndRecord(written, leaf, record, allocated);
}

bool R64CloseChunk(HANDLE file, R64LeafInfo* leaf) noexcept {
  if (!leaf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return PatchHeader(file, leaf, R64_CHUNK_HEADER_SIZE);
}

bool R64CreateList(HANDLE file, R64ChunkInfo** list, const char* id, const char* type) noexcept {
  R64ChunkInfo* record;
  bool allocated;
  if (!id || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!BeginRecord(list, &record, &allocated)) return false;
  const LONGLONG pos = FileSeek64(file, 0, FILE_CURRENT);
  bool written = false;
  if (pos >= 0) {
    std::memcpy(record->rc_achID, id, sizeof record->rc_achID);
    record->rc_ui64Size = 0;
    std::memcpy(record->rc_achType, type, sizeof record->rc_achType);
    record->rc_ui64Pos = static_cast<ULONGLONG>(pos);
    written = WriteAll(file, record, static_cast<DWORD>(R64_LIST_HEADER_SIZE));
  }
  return EndRecord(written, list, record, allocated);
}

bool R64CloseList(HANDLE file, R64ChunkInfo* list) noexcept {
  if (!list) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return PatchHeader(file, list, R64_LIST_HEADER_SIZE);
}

bool R32CreateChunk(HANDLE file, R32LeafInfo** leaf, const char* id, DWORD size) noexcept {
  R32LeafInfo* record;
  bool allocated;
  if (!id) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!BeginRecord(leaf, &record, &allocated)) return false;
  const LONGLONG pos = FileSeek64(file, 0, FILE_CURRENT);
  bool written = false;
  if (pos >= 0) {
    std::memcpy(record->rc_achID, id, sizeof record->rc_achID);
    record->rc_ui32Size = size;
    record->rc_ui64Pos = static_cast<ULONGLONG>(pos);
    written = WriteAll(file, record, static_cast<DWORD>(R32_CHUNK_HEADER_SIZE));
  }
  return EndRecord(written, leaf, record, allocated);
}

bool R32NextChunk(HANDLE file, R32ChunkInfo* cursor, const R64ChunkInfo* parent) noexcept {
  if (!cursor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Pos128 target;
  if (!parent) {
    target = 0;
  } else if (cursor->rc_ui64Pos != 0) {
    target = EndOf(cursor->rc_ui64Pos, R32_CHUNK_HEADER_SIZE, cursor->rc_ui32Size);
    if (target >= ParentEnd(parent)) return false;
  } else {
    target = static_cast<Pos128>(parent->rc_ui64Pos) + R64_LIST_HEADER_SIZE;
  }
  char header[12];
  const LONGLONG got = SeekAndRead(file, target, header, sizeof header);
  if (got < 0) return false;
  cursor->rc_ui64Pos = static_cast<ULONGLONG>(target);
  std::memcpy(cursor, header, static_cast<std::size_t>(got));
  if (got != static_cast<LONGLONG>(sizeof header)) return false;
  return FileSeek64(file, -4, FILE_CURRENT) >= 0;
}

bool R32SkipChunk(HANDLE file, const R32ChunkInfo* cursor) noexcept {
  if (!cursor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return SeekClampedTo(file, EndOf(cursor->rc_ui64Pos, R32_CHUNK_HEADER_SIZE, cursor->rc_ui32Size));
}

void R64FreeInfo(R64ChunkInfo** record) noexcept {
  if (record) {
    delete *record;
    *record = nullptr;
  }
}
void R64FreeInfo(R64LeafInfo** record) noexcept {
  if (record) {
    delete *record;
    *record = nullptr;
  }
}
void R64FreeInfo(R32ChunkInfo** record) noexcept {
  if (record) {
    delete *record;
    *record = nullptr;
  }
}
void R64FreeInfo(R32LeafInfo** record) noexcept {
  if (record) {
    delete *record;
    *record = nullptr;
  }
}
