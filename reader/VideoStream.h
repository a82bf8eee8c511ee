// The abstract reader: the primary interface IQZVideoStream and IQZVideoImportPlugIn, and the
// reference count. Every reference counts in the module lock count (reader/ReaderModule.h).
#pragma once

#include "platform/qzwin.h"
#include "qzv/reader.h"

class VideoStream : public IQZVideoStream, public IQZVideoImportPlugIn {
 public:
  // IUnknown (AddRef and Release serve every interface of the object).
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;

  // IQZVideoImportPlugIn
  HRESULT STDMETHODCALLTYPE GetPlugInInfo(PlugInInfo* info) noexcept override;

  // The object's own slots after the IQZVideoStream table.
  virtual ~VideoStream() = default;
  virtual HRESULT StartRead(const WCHAR* fileName) noexcept = 0;
  virtual void StopRead() noexcept = 0;
  virtual HRESULT ReadHeaders() noexcept = 0;

  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

 protected:
  VideoStream() noexcept = default;

 private:
  LONG m_lRefCount = 0;
};

// An ANSI copy (system ANSI code page) of a wide text in a CoTaskMemAlloc block of length + 1
// bytes; null when the conversion or the allocation fails.
char* CoTaskMemAnsiCopy(const WCHAR* text) noexcept;
