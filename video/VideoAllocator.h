// The pooled frame allocator. It hands out CAllocatedVideoFrame wrappers around CQZVideoFrame
// objects, keeps the frames of released reusable wrappers in a pool for matching requests, trims
// the pool to 5 reusable frames after every request and accounts for frame memory in two
// process-wide byte counters that its log lines print.
#pragma once

#include <cstdint>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/frame.h"
#include "video/VideoFrame.h"

// Allocation flags.
inline constexpr ULONG QZ_ALLOC_CLEAR_BLACK = 0x01;
inline constexpr ULONG QZ_ALLOC_ALPHA = 0x02;         // alpha image, not initialised
inline constexpr ULONG QZ_ALLOC_ALPHA_OPAQUE = 0x04;  // alpha image set to 0xFF
inline constexpr ULONG QZ_ALLOC_REUSABLE = 0x08;      // back into the pool when released
inline constexpr ULONG QZ_ALLOC_TAG17 = 0x10;         // allocation tag 17 instead of 18
inline constexpr ULONG QZ_ALLOC_CLEAR_MAGENTA = 0x20;
inline constexpr ULONG QZ_ALLOC_ALPHA_CLEAR = 0x40;   // alpha image set to 0x00
inline constexpr ULONG QZ_ALLOC_ALPHA_FLAGS = QZ_ALLOC_ALPHA | QZ_ALLOC_ALPHA_OPAQUE | QZ_ALLOC_ALPHA_CLEAR;

inline constexpr ULONG QZ_MEMTAG_17 = 17;
inline constexpr ULONG QZ_MEMTAG_18 = 18;
// Reusable frames (pooled and handed out) an allocator keeps after each request.
inline constexpr LONG QZ_MAX_REUSABLE_FRAMES = 5;

// A node of an allocator's lists: in the pool it owns the CQZVideoFrame's reference; in the
// in-use list it points at the handed-out wrapper without a reference.
struct FrameListNode {
  FrameListNode* pNext;
  FrameListNode* pPrev;
  IQZVideoFrame* pFrame;
  DWORD dwTime;  // timeGetTime when the node entered its list
};

// Intrusive doubly linked list with a sentinel. Every operation runs under the process-wide
// list lock and keeps the element count the caller passes.
class FrameList {
 public:
  FrameList() noexcept { m_sentinel.pNext = m_sentinel.pPrev = &m_sentinel; }
  FrameList(const FrameList&) = delete;
  FrameList& operator=(const FrameList&) = delete;

  void AddHead(FrameListNode* node, LONG& count) noexcept;
  void AddTail(FrameListNode* node, LONG& count) noexcept;
  FrameListNode* RemoveHead(LONG& count) noexcept;  // null when empty
  void Remove(FrameListNode* node, LONG& count) noexcept;
  FrameListNode* Head() const noexcept;                      // null when empty
  FrameListNode* Next(const FrameListNode* node) const noexcept;  // null after the last node

 private:
  FrameListNode m_sentinel{};
};

class CQZVideoAllocator final : public IQZVideoAllocator {
 public:
  class CAllocatedVideoFrame;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  // IQZVideoAllocator
  HRESULT STDMETHODCALLTYPE AllocVideoFrame(IQZVideoFrame** frame, const VideoFrameFormat* format, ULONG allocFlags,
                                            const char* file, LONG line) noexcept override;
  HRESULT STDMETHODCALLTYPE AllocVideoFrameSized(IQZVideoFrame** frame, const VideoFrameFormat* format,
                                                 ULONG imageSize, ULONG allocFlags, const char* file, LONG line,
                                                 ULONG tag) noexcept override;
  // The deleting destructor is the slot after AllocVideoFrameSized.
  virtual ~CQZVideoAllocator();

  // Tags the frame, clears its image and sets its alpha image as allocFlags ask.
  static void InitVideoFrame(IQZVideoFrame* frame, ULONG allocFlags, ULONG tag) noexcept;
  // Run by a wrapper's destruction: takes a reusable wrapper's frame into the pool. E_FAIL for a
  // wrapper that is not in the in-use list.
  HRESULT ReturnFrame(CAllocatedVideoFrame* wrapper) noexcept;
  void DoGarbageCollection() noexcept;

  LONG GetNumReusable() const noexcept { return m_lNumReusable; }
  LONG GetNumInUse() const noexcept { return m_lNumInUse; }

  // The process-wide byte counters: every frame that exists, and the frames handed out.
  static LONGLONG GetTotalBytes() noexcept;
  static LONGLONG GetAllocatedBytes() noexcept;
  // Allocators currently registered.
  static LONG GetRegisteredCount() noexcept;

 private:
  friend CQZVideoAllocator* CreateVideoAllocator(const WCHAR* name) noexcept;
  friend class CAllocatedVideoFrame;
  CQZVideoAllocator() noexcept;

  HRESULT Allocate(IQZVideoFrame** frame, const VideoFrameFormat& format, ULONG imageSize, ULONG allocFlags,
                   const char* file, LONG line, ULONG tag) noexcept;
  FrameListNode* FindReusableFrame(const VideoFrameFormat& request, ULONG imageSize, ULONG allocFlags) noexcept;
  // A wrapper around the pooled frame of node, moved to the in-use list; null without memory.
  ComPtr<CAllocatedVideoFrame> ReuseFrame(FrameListNode* node, ULONG allocFlags) noexcept;
  // A wrapper around a new frame, listed as in use; null when either cannot be made.
  ComPtr<CAllocatedVideoFrame> CreateFrame(const VideoFrameFormat& request, ULONG imageSize, ULONG allocFlags,
                                           const char* file, LONG line, ULONG tag) noexcept;
  static bool IsReusableMatch(IQZVideoFrame* frame, const VideoFrameFormat& request, ULONG imageSize,
                              ULONG allocFlags) noexcept;
  static void FreePoolNode(FrameListNode* node) noexcept;
  // Cuts the links of the handed-out wrappers and waits for returns already under way.
  void DetachWrappers() noexcept;

  LONG m_lRefCount = 1;
  FrameList m_ReusableList;
  LONG m_lNumReusable = 0;
  FrameList m_InUseList;
  LONG m_lNumInUse = 0;
  CRITICAL_SECTION m_cs;
  LONG m_lReturnsUnderWay = 0;  // guarded by the process-wide link lock
};

class CQZVideoAllocator::CAllocatedVideoFrame final : public IQZVideoFrame,
                                                      public IQZVideoframeID,
                                                      public IQZClientServerExchange2,
                                                      public CVideoFrameTransferData {
 public:
  // Takes over the caller's reference to frame; copies the frame's ID.
  CAllocatedVideoFrame(IQZVideoFrame* frame, CQZVideoAllocator* allocator, ULONG allocFlags) noexcept;

  IQZVideoFrame* GetWrappedFrame() const noexcept { return m_pFrame; }
  bool IsReusable() const noexcept { return (m_ulReusable & 1) != 0; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;
  // IQZVideoFrame: forwarded to the wrapped frame.
  BITMAPINFOHEADER* STDMETHODCALLTYPE GetHeader() noexcept override;
  void* STDMETHODCALLTYPE GetBits() noexcept override;
  BITMAPINFOHEADER* STDMETHODCALLTYPE GetAlphaHeader() noexcept override;
  void* STDMETHODCALLTYPE GetAlphaBits() noexcept override;
  ULONG STDMETHODCALLTYPE GetSize() noexcept override;
  HRESULT STDMETHODCALLTYPE GetFormat(VideoFrameFormat* out) noexcept override;
  QZV_FRAME_STRUCT_SLOTS(FrameDimensions, FrameValidRect)  // GetDimensions, GetValidRect
  double STDMETHODCALLTYPE GetAspectRatio() noexcept override;
  LONG STDMETHODCALLTYPE GetBufferWidth() noexcept override;
  ULONG STDMETHODCALLTYPE GetFlags() noexcept override;
  HRESULT STDMETHODCALLTYPE SetValidRect(const RECT* rect) noexcept override;
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) noexcept override;
  // What slots 9 and 12 return: the wrapped frame's answers, zeros once it is gone.
  SIZE FrameDimensions() noexcept;
  RECT FrameValidRect() noexcept;
  // IQZVideoframeID: the wrapper's own ID.
  HRESULT STDMETHODCALLTYPE GetID(GUID* out) noexcept override;
  HRESULT STDMETHODCALLTYPE SetID(const GUID* id) noexcept override;
  // IQZClientServerExchange2: the wrapper's own transfer data.
  HRESULT STDMETHODCALLTYPE Set(REFGUID key, LONG id, ULONG size, const void* data) noexcept override;
  HRESULT STDMETHODCALLTYPE Get(REFGUID key, LONG id, ULONG* size, void* data) noexcept override;
  HRESULT STDMETHODCALLTYPE Reserved5() noexcept override;
  HRESULT STDMETHODCALLTYPE IsSupported(REFGUID key, LONG id) noexcept override;

 private:
  friend class CQZVideoAllocator;
  ~CAllocatedVideoFrame();  // run by the last Release

  IQZVideoFrame* m_pFrame;
  LONG m_lRefCount = 1;
  CQZVideoAllocator* m_pAllocator;  // no reference; null once the allocator is destroyed
  ULONG m_ulReusable;
  GUID m_guidId = GUID_NULL;
};

// A new allocator with one reference, registered under name; null when out of memory.
CQZVideoAllocator* CreateVideoAllocator(const WCHAR* name) noexcept;
