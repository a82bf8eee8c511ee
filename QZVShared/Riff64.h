// The chunk layer of QZV files: a 64-bit RIFF-like container of nested chunks.
//
// A 64-bit chunk has a 16-byte header (8-character ID, unsigned 64-bit size of the bytes after the
// header); the three list IDs "QZRIFF64", "QZLIST64" and "QZLIST32" carry an 8-character list type
// behind it (24-byte header, the type not counted in the size). Children of a "QZLIST32" list use
// 8-byte headers (4-character ID, unsigned 32-bit size). Siblings are contiguous, without padding.
//
// The functions keep no state: the caller holds the records and the handle's file pointer is the
// only moving part. They return false / null on any failed seek, short read or short write, leave
// the reason in the thread's last error and write no log line. A chunk that runs past the end of
// the file is found, but skipping it fails with ERROR_HANDLE_EOF and the file pointer at the end of
// the file. A chunk whose end does not lie beyond its header (a size that would wrap the 64-bit
// end) is treated the same way, so a walk only ever moves forward.
#pragma once
#include <memory>

#include "QZVShared/FileFormat.h"
#include "platform/qzwin.h"

// ---- List IDs (compared over their full 8 bytes); the other IDs: QZVShared/FileFormat.h ----------
inline constexpr const auto& R64ID_QZRIFF64 = qzvformat::id::kRoot;    // root list, form type QZJVID64
inline constexpr const auto& R64ID_QZLIST64 = qzvformat::id::kList64;  // list of 64-bit chunks
inline constexpr const auto& R64ID_QZLIST32 = qzvformat::id::kList32;  // list of 32-bit chunks

inline constexpr ULONGLONG R64_CHUNK_HEADER_SIZE = qzvformat::kChunkHeader;
inline constexpr ULONGLONG R64_LIST_HEADER_SIZE = qzvformat::kListHeader;
inline constexpr ULONGLONG R32_CHUNK_HEADER_SIZE = qzvformat::kEntryHeader;

// ---- Records (the first bytes mirror the on-disk header) -------------------------------------
// Packed, so that a header is read into a record or written from it in one call. The records are
// aligned as their 64-bit fields need, except R32ChunkInfo::rc_ui64Pos (offset 12): copy that
// field to a local before binding a reference to it.
#pragma pack(push, 1)
// 64-bit chunk header as it stands in the file.
struct alignas(8) R64Chunk {
  char rc_achID[8];
  ULONGLONG rc_ui64Size;
};
// Cursor over 64-bit chunks, a list being written, or the root. rc_ui64Pos 0: no current chunk.
struct alignas(8) R64ChunkInfo {
  char rc_achID[8];
  ULONGLONG rc_ui64Size;
  char rc_achType[8];  // all zero for a leaf
  ULONGLONG rc_ui64Pos;  // header position
};
// A leaf being written, or found by R64FindChunk.
struct alignas(8) R64LeafInfo {
  char rc_achID[8];
  ULONGLONG rc_ui64Size;
  ULONGLONG rc_ui64Pos;
};
// Cursor over the 32-bit children of a "QZLIST32" list.
struct alignas(4) R32ChunkInfo {
  char rc_achID[4];
  DWORD rc_ui32Size;
  char rc_achType[4];
  ULONGLONG rc_ui64Pos;
};
// A 32-bit chunk being written.
struct alignas(8) R32LeafInfo {
  char rc_achID[4];
  DWORD rc_ui32Size;
  ULONGLONG rc_ui64Pos;
};
#pragma pack(pop)

static_assert(sizeof(R64Chunk) == 16 && alignof(R64Chunk) == 8);
static_assert(offsetof(R64Chunk, rc_achID) == 0 && offsetof(R64Chunk, rc_ui64Size) == 8);
static_assert(sizeof(R64ChunkInfo) == 32 && alignof(R64ChunkInfo) == 8);
static_assert(offsetof(R64ChunkInfo, rc_ui64Size) == 8 && offsetof(R64ChunkInfo, rc_achType) == 16 &&
              offsetof(R64ChunkInfo, rc_ui64Pos) == 24);
static_assert(sizeof(R64LeafInfo) == 24 && alignof(R64LeafInfo) == 8);
static_assert(offsetof(R64LeafInfo, rc_ui64Size) == 8 && offsetof(R64LeafInfo, rc_ui64Pos) == 16);
static_assert(sizeof(R32ChunkInfo) == 20 && alignof(R32ChunkInfo) == 4);
static_assert(offsetof(R32ChunkInfo, rc_ui32Size) == 4 && offsetof(R32ChunkInfo, rc_achType) == 8 &&
              offsetof(R32ChunkInfo, rc_ui64Pos) == 12);
static_assert(sizeof(R32LeafInfo) == 16 && alignof(R32LeafInfo) == 8);
static_assert(offsetof(R32LeafInfo, rc_ui32Size) == 4 && offsetof(R32LeafInfo, rc_ui64Pos) == 8);

// ---- 64-bit file position helpers (−1 reports a failure, reason in the last error) ------------
LONGLONG FileSize64(HANDLE file) noexcept;
// method: FILE_BEGIN, FILE_CURRENT or FILE_END. Returns the new position.
LONGLONG FileSeek64(HANDLE file, LONGLONG distance, DWORD method) noexcept;
// As FileSeek64, but a move past the end of the file (FILE_BEGIN, or a positive FILE_CURRENT
// move) stops at the end of the file and sets the last error to ERROR_HANDLE_EOF.
LONGLONG FileSeekClamped(HANDLE file, LONGLONG distance, DWORD method) noexcept;

// ---- Chunk functions --------------------------------------------------------------------------
// id and type arguments point at 8 bytes (4 for the 32-bit functions); no terminator is needed.

// True for "QZRIFF64", "QZLIST64" and "QZLIST32".
bool R64IsList(const char* id) noexcept;
// 24 for a list ID, else 16.
ULONGLONG R64HeaderSize(const R64Chunk* record) noexcept;
ULONGLONG R64HeaderSize(const R64ChunkInfo* record) noexcept;
ULONGLONG R64HeaderSize(const R64LeafInfo* record) noexcept;

// Gives a parent record the unbounded size (2^64 − 25 − position): a walk over its children then
// ends only at the end of the file.
void R64SetUnboundedSize(R64ChunkInfo* parent) noexcept;

// Reads the next chunk header into cursor: the root (parent null), the parent's first child
// (cursor position 0) or the cursor's next sibling. The file pointer then stands at the leaf's
// data or the list's first child. Costs one read of the header.
bool R64NextChunk(HANDLE file, R64ChunkInfo* cursor, const R64ChunkInfo* parent) noexcept;
// Moves the file pointer to the end of the chunk; true when the chunk ends within the file.
bool R64SkipChunk(HANDLE file, const R64ChunkInfo* record) noexcept;
bool R64SkipChunk(HANDLE file, const R64LeafInfo* record) noexcept;

// The root "QZRIFF64" chunk of that form type at offset 0 (new record owned by the caller), or
// null. The file pointer is left at the root's first child.
R64ChunkInfo* R64OpenRiff(HANDLE file, const char* formType) noexcept;
// The first child list of parent with that ID and type behind the sibling after (null: from the
// first child); new record owned by the caller, or null.
R64ChunkInfo* R64FindList(HANDLE file, const R64ChunkInfo* parent, const R64ChunkInfo* after, const char* id,
                          const char* type) noexcept;
R64ChunkInfo* R64FindList64(HANDLE file, const R64ChunkInfo* parent, const char* type) noexcept;
R64ChunkInfo* R64FindList32(HANDLE file, const R64ChunkInfo* parent, const char* type) noexcept;
// The first child with that ID behind the sibling after (null: from the first child); new record
// owned by the caller, or null. On success the file pointer stands at the chunk's data.
R64LeafInfo* R64FindChunk(HANDLE file, const R64ChunkInfo* parent, const R64LeafInfo* after, const char* id) noexcept;
R64LeafInfo* R64FindFirstChunk(HANDLE file, const R64ChunkInfo* parent, const char* id) noexcept;

// Writers. *leaf / *list null: a record is allocated and stored there on success only; not null:
// the record is reused. The header is written at the current position with size 0 (32-bit: the
// given size, never patched), and the file pointer is left behind it.
bool R64CreateChunk(HANDLE file, R64LeafInfo** leaf, const char* id) noexcept;
// Patches the size to the current position − header end (needs at least one data byte) and
// returns the file pointer to where it was.
bool R64CloseChunk(HANDLE file, R64LeafInfo* leaf) noexcept;
bool R64CreateList(HANDLE file, R64ChunkInfo** list, const char* id, const char* type) noexcept;
// As R64CloseChunk for a list written with R64CreateList or the root read with R64OpenRiff.
bool R64CloseList(HANDLE file, R64ChunkInfo* list) noexcept;
bool R32CreateChunk(HANDLE file, R32LeafInfo** leaf, const char* id, DWORD size) noexcept;

// 32-bit chunks inside the 64-bit list parent (see R64NextChunk); the file pointer is left at
// the chunk's data.
bool R32NextChunk(HANDLE file, R32ChunkInfo* cursor, const R64ChunkInfo* parent) noexcept;
bool R32SkipChunk(HANDLE file, const R32ChunkInfo* cursor) noexcept;

// Frees a record returned by an open, find or create call and sets the pointer to null.
void R64FreeInfo(R64ChunkInfo** record) noexcept;
void R64FreeInfo(R64LeafInfo** record) noexcept;
void R64FreeInfo(R32ChunkInfo** record) noexcept;
void R64FreeInfo(R32LeafInfo** record) noexcept;

// Owns a record returned by an open, find or create call and frees it with R64FreeInfo.
struct R64RecordFree {
  template <class E>
  void operator()(E* record) const noexcept {
    R64FreeInfo(&record);
  }
};
template <class E>
using R64RecordPtr = std::unique_ptr<E, R64RecordFree>;
