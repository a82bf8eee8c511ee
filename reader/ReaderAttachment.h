// The reader's attachment to a file: obtaining, sharing and releasing the file info, counting the
// users of the attachment (StartRead/StopRead), loading the frame table at reader level, and the
// host operations that attach for the length of one call (CheckFile, GetVideoInfo, GetTime).
#pragma once

#include "reader/ReaderState.h"

class CReaderAttachment {
 public:
  explicit CReaderAttachment(CReaderState& state) noexcept : m_s(state) {}

  // One more user of the file fileName (null: the stored name), attached first when needed.
  HRESULT StartRead(const WCHAR* fileName) noexcept;
  // One user less; the last one releases the file info and the header records.
  void StopRead() noexcept;
  // Attaches a file info for fileName (null: the stored name): the host's capture file info when
  // it is capturing that file, else one the reader opens itself; then reads the header records.
  // S_OK when a file info was already attached.
  HRESULT OpenFileInfo(const WCHAR* fileName) noexcept;
  // The host's file info of the capture in progress (IHostQuery key 57) when it is fileName:
  // attached, S_OK. E_INVALIDARG null name, E_NOTIMPL no query or no capture sharing, E_FAIL
  // no capture or another file (whose reference is dropped), or the host's error.
  HRESULT GetCaptureFileInfo(const WCHAR* fileName) noexcept;
  // Attaches info, taking over its reference; the old file info's reference is dropped (under
  // the new lock, then the old one).
  void SetFileInfo(CFileInfoRef info) noexcept;
  // Clears the user count, drops the file info reference (warning when the count left is not the
  // expected one) and frees the header records.
  void ReleaseFileInfo() noexcept;
  // Gives the attached file info its frame table (read, or rebuilt with the host's consent on a
  // second file info that replaces the first), refreshes the header counts and writes the header
  // back after a rebuild. S_OK or S_FALSE when a table is there; S_FRAME_TABLE_REBUILT; errors.
  HRESULT ReadFrameTable() noexcept;

  // Keeps a copy of the name; a null or empty name is ignored.
  void SetFileName(const WCHAR* name);
  // The attached file info's name, else the stored name; null when there is neither.
  const WCHAR* CurrentFileName() const noexcept;

  // IQZVideoStream operations that attach for the call.
  HRESULT CheckFile(const char* fileName, LONG* reserved1, LONG* reserved2) noexcept;
  HRESULT GetVideoInfo(VideoStreamInfo* info) noexcept;
  HRESULT GetTime(LONG which, LONG timeFormat, LONGLONG* value) noexcept;

 private:
  CReaderState& m_s;
};
