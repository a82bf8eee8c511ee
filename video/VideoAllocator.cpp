/*
 * Serves each frame request from a pool when a pooled frame fits and creates a new frame
 * otherwise, handing it out inside a wrapper. A list node moves with the frame: on the in-use list
 * it points at the wrapper, on the pool list at the bare frame. When the last reference to a
 * wrapper goes, its destructor calls ReturnFrame, which either pools the frame or leaves it for
 * the destructor to release. The lists and counts of an allocator are guarded by m_cs, which the
 * same thread may enter again, so the methods call each other while holding it. Destroying an
 * allocator first cuts the links from its wrappers, which then live on and release their frames
 * themselves.
 */
#include "video/VideoAllocator.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "host/Log.h"
#include "host/Logger.h"
#include "platform/boundary.h"
#include "platform/comptr.h"
#include "video/DibGeometry.h"
#include "video/PixelOps.h"

namespace {

constexpr const WCHAR* kSourceW = TEXT("QZVideoAllocator");
constexpr const char* kSourceA = "QZVideoAllocator";
constexpr ULONG kLineFlags = LOGGER_FLAG_TRACE | LOGGER_FLAG_SITE;  // 0x11

// The byte counters shared by all allocators (diagnostics for the log lines).
std::atomic<LONGLONG> g_llTotalBytes{0};
// A new frame is added to both counters, while pooling takes its size off this one alone. With one
// 1000-byte frame in use both read 1000; once it is pooled the total stays 1000 and this one reads
// 0.
std::atomic<LONGLONG> g_llAllocatedBytes{0};

// The process-wide lock of every frame list; always taken inside an allocator's m_cs.
CRITICAL_SECTION& ListLock() noexcept {
  // Built by the first call; the language makes concurrent first callers wait until the critical
  // section is initialised.
  struct Holder {
    CRITICAL_SECTION cs;
    Holder() noexcept { InitializeCriticalSection(&cs); }
  };
  static Holder holder;  // never deleted: lists may be touched until the very end
  return holder.cs;
}

struct ListLockScope {
  ListLockScope() noexcept { EnterCriticalSection(&ListLock()); }
  ~ListLockScope() { LeaveCriticalSection(&ListLock()); }
  ListLockScope(const ListLockScope&) = delete;
  ListLockScope& operator=(const ListLockScope&) = delete;
};

// Critical sections are re-entrant for the owning thread. Allocate depends on that: it holds m_cs
// while FindReusableFrame, DoGarbageCollection and even the destructor of a released wrapper enter
// it again.
struct CsScope {
  explicit CsScope(CRITICAL_SECTION* cs) noexcept : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~CsScope() { LeaveCriticalSection(m_cs); }
  CsScope(const CsScope&) = delete;
  CsScope& operator=(const CsScope&) = delete;
  CRITICAL_SECTION* m_cs;
};

// Guards the wrappers' m_pAllocator links and each allocator's count of returns under way, so
// that a wrapper released on one thread never calls into an allocator another thread is
// destroying. A leaf lock: nothing else is taken while it is held.
std::mutex g_linkLock;

LONG CategoryLevel() noexcept { return QzVideoAllocatorCategory().GetLevel(); }

// Cuts a pointer to its low 32 bits to suit the %08lX fields of the log lines, so in a 64-bit
// process two different frames can print the same value.
LONG Low32(const void* p) noexcept { return static_cast<LONG>(static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(p))); }
// Narrows a 64-bit counter for %ld. Above 2147483647 the printed number wraps: 3000000000 bytes
// show as -1294967296, while the counter itself stays right.
LONG As32(LONGLONG v) noexcept { return static_cast<LONG>(v); }

// Also completes the "deleted" and "released" messages, which end in " - " without a newline; call
// it straight after them.
void LogTotals() noexcept {
  LogLevelFlags(CategoryLevel(), kLineFlags, TEXT("total = %8ld, allocated = %8ld\n"), As32(g_llTotalBytes.load()),
                As32(g_llAllocatedBytes.load()));
}

// ---- Allocator registry --------------------------------------------------------------------

struct RegistryNode {
  RegistryNode* pNext;
  RegistryNode* pPrev;
  // Holds no reference; the allocator's destructor removes the node through Remove.
  CQZVideoAllocator* pAllocator;
  std::basic_string<WCHAR> strName;
};

// A circular list around a sentinel, so linking and unlinking need no case for an empty list. It
// owns its nodes but not the allocators they name.
class AllocatorRegistry {
 public:
  AllocatorRegistry() noexcept { m_sentinel.pNext = m_sentinel.pPrev = &m_sentinel; }
  ~AllocatorRegistry() {
    while (m_sentinel.pNext != &m_sentinel) {
      RegistryNode* node = m_sentinel.pNext;
      Unlink(node);
      delete node;
    }
  }
  // Allocates the node and copies the name before taking the lock, so a failure returns false with
  // the list untouched. A null name is stored as an empty string.
  bool Add(CQZVideoAllocator* allocator, const WCHAR* name) noexcept {
    auto* node = new (std::nothrow) RegistryNode{nullptr, nullptr, allocator, {}};
    if (!node) return false;
    try {
      if (name) node->strName = name;
    } catch (...) {
      delete node;
      return false;
    }
    ListLockScope lock;
    // An allocator named "default", in any letter case, goes to the front; the others are
    // appended. With A and B listed, adding "Default" gives Default, A, B.
    RegistryNode* after = IsDefaultName(node->strName) ? &m_sentinel : m_sentinel.pPrev;
    node->pPrev = after;
    node->pNext = after->pNext;
    after->pNext->pPrev = node;
    after->pNext = node;
    ++m_lCount;
    return true;
  }
  // Does nothing for an allocator that was never added, which CreateVideoAllocator relies on when
  // Add fails. The node is freed after the lock is left.
  void Remove(CQZVideoAllocator* allocator) noexcept {
    RegistryNode* found = nullptr;
    {
      ListLockScope lock;
      for (RegistryNode* n = m_sentinel.pNext; n != &m_sentinel; n = n->pNext) {
        if (n->pAllocator == allocator) {
          found = n;
          Unlink(n);
          --m_lCount;
          break;
        }
      }
    }
    delete found;
  }
  LONG Count() noexcept {
    ListLockScope lock;
    return m_lCount;
  }

 private:
  static bool IsDefaultName(const std::basic_string<WCHAR>& name) noexcept {
    static constexpr WCHAR kDefault[] = TEXT("default");
    if (name.size() != 7) return false;
    // Folds A to Z alone and by hand, so the result does not depend on the locale.
    for (std::size_t i = 0; i < 7; ++i) {
      WCHAR c = name[i];
      if (c >= TEXT('A') && c <= TEXT('Z')) c = static_cast<WCHAR>(c - TEXT('A') + TEXT('a'));
      if (c != kDefault[i]) return false;
    }
    return true;
  }
  static void Unlink(RegistryNode* n) noexcept {
    n->pPrev->pNext = n->pNext;
    n->pNext->pPrev = n->pPrev;
  }
  RegistryNode m_sentinel{nullptr, nullptr, nullptr, {}};
  LONG m_lCount = 0;
};

AllocatorRegistry& Registry() noexcept {
  static AllocatorRegistry registry;  // remaining nodes are freed at process exit
  return registry;
}

}  // namespace

// ---- FrameList ---------------------------------------------------------------------------------

void FrameList::AddHead(FrameListNode* node, LONG& count) noexcept {
  ListLockScope lock;
  node->pPrev = &m_sentinel;
  node->pNext = m_sentinel.pNext;
  m_sentinel.pNext->pPrev = node;
  m_sentinel.pNext = node;
  ++count;
}

// The new node must read the old tail from m_sentinel.pPrev before that link is overwritten. In an
// empty list the old tail is the sentinel itself, and the same four writes hold.
void FrameList::AddTail(FrameListNode* node, LONG& count) noexcept {
  ListLockScope lock;
  node->pNext = &m_sentinel;
  node->pPrev = m_sentinel.pPrev;
  m_sentinel.pPrev->pNext = node;
  m_sentinel.pPrev = node;
  ++count;
}

FrameListNode* FrameList::RemoveHead(LONG& count) noexcept {
  ListLockScope lock;
  FrameListNode* node = m_sentinel.pNext;
  if (node == &m_sentinel) return nullptr;
  node->pPrev->pNext = node->pNext;
  node->pNext->pPrev = node->pPrev;
  node->pNext = node->pPrev = nullptr;
  --count;
  return node;
}

// The node must be linked in this list and count must be this list's counter; neither is checked.
// Clearing the links makes the node ready for another list but ends a walk standing on it, so
// callers stop walking or start again afterwards.
void FrameList::Remove(FrameListNode* node, LONG& count) noexcept {
  ListLockScope lock;
  node->pPrev->pNext = node->pNext;
  node->pNext->pPrev = node->pPrev;
  node->pNext = node->pPrev = nullptr;
  --count;
}

// The lock covers this one read, and Next likewise covers one step. A whole walk stays consistent
// because the caller holds the m_cs of the allocator throughout.
FrameListNode* FrameList::Head() const noexcept {
  ListLockScope lock;
  return m_sentinel.pNext == &m_sentinel ? nullptr : m_sentinel.pNext;
}

FrameListNode* FrameList::Next(const FrameListNode* node) const noexcept {
  ListLockScope lock;
  return node->pNext == &m_sentinel ? nullptr : node->pNext;
}

// ---- CQZVideoAllocator -------------------------------------------------------------------------

CQZVideoAllocator::CQZVideoAllocator() noexcept { InitializeCriticalSection(&m_cs); }

// If registration fails, the destructor still runs in full; its call to Remove then finds no node.
CQZVideoAllocator* CreateVideoAllocator(const WCHAR* name) noexcept {
  auto* allocator = new (std::nothrow) CQZVideoAllocator();
  if (!allocator) return nullptr;
  if (!Registry().Add(allocator, name)) {
    delete allocator;
    return nullptr;
  }
  return allocator;
}

LONGLONG CQZVideoAllocator::GetTotalBytes() noexcept { return g_llTotalBytes.load(); }
LONGLONG CQZVideoAllocator::GetAllocatedBytes() noexcept { return g_llAllocatedBytes.load(); }
LONG CQZVideoAllocator::GetRegisteredCount() noexcept { return Registry().Count(); }

// Works in two stages. Links are cut under the link lock, so a wrapper destroyed later sees null
// and does not call back. Wrappers that had already read the link have raised m_lReturnsUnderWay,
// and those are waited for.
void CQZVideoAllocator::DetachWrappers() noexcept {
  {
    CsScope lock(&m_cs);
    std::lock_guard<std::mutex> link(g_linkLock);
    for (FrameListNode* n = m_InUseList.Head(); n; n = m_InUseList.Next(n)) {
      static_cast<CAllocatedVideoFrame*>(n->pFrame)->m_pAllocator = nullptr;
    }
  }
  // A wrapper that read its link before it was cut finishes its ReturnFrame first.
  for (;;) {
    {
      // m_cs must not be held during this wait, because the ReturnFrame being waited for needs it.
      // The link lock is dropped between polls so that the returning thread can lower the count.
      std::lock_guard<std::mutex> link(g_linkLock);
      if (m_lReturnsUnderWay == 0) break;
    }
    std::this_thread::yield();
  }
}

// DetachWrappers has to come first, while m_cs and the lists still work for returns under way.
// In-use nodes are deleted without touching their wrappers, which belong to the callers; pool
// nodes own a frame reference, so FreePoolNode gives that up before the node goes.
CQZVideoAllocator::~CQZVideoAllocator() {
  DetachWrappers();
  EnterCriticalSection(&m_cs);
  Registry().Remove(this);
  while (FrameListNode* node = m_InUseList.RemoveHead(m_lNumInUse)) delete node;
  while (FrameListNode* node = m_ReusableList.RemoveHead(m_lNumReusable)) {
    FreePoolNode(node);
    delete node;
  }
  LeaveCriticalSection(&m_cs);
  DeleteCriticalSection(&m_cs);
}

HRESULT CQZVideoAllocator::QueryInterface(REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IQZVideoAllocator) || IsEqualIID(riid, IID_IUnknown)) {
    AddRef();
    *ppv = static_cast<IQZVideoAllocator*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CQZVideoAllocator::AddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CQZVideoAllocator::Release() noexcept {
  // The new count is kept in a local because the object may be gone by the time it is returned.
  const LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

// Derives the image size from the format and hands over to Allocate. The copy drops pExtension, so
// no extension of the caller reaches the request.
HRESULT CQZVideoAllocator::AllocVideoFrame(IQZVideoFrame** frame, const VideoFrameFormat* format, ULONG allocFlags,
                                           const char* file, LONG line) noexcept {
  if (!frame || !format) return E_POINTER;
  VideoFrameFormat copy;
  std::memcpy(&copy, format, QZV_VIDEO_FRAME_FORMAT_SIZE);
  copy.pExtension = nullptr;
  const ULONG tag = (allocFlags & QZ_ALLOC_TAG17) ? QZ_MEMTAG_17 : QZ_MEMTAG_18;
  const std::uint64_t size = FormatImageSize(copy);
  ULONG imageSize = static_cast<ULONG>(size);
  // The cast alone would turn a size of 0x100000010 into 0x10. A size above 32 bits therefore
  // becomes 0, which Allocate answers with E_FAIL; exactly 0xFFFFFFFF is logged as well but keeps
  // its value.
  if (size >= 0xFFFFFFFFull) {
    LogTrace(TEXT("%hs(%ld) ERROR loss of data in cast (see WARNING C4244)\n"), kSourceA, LONG{__LINE__});
    // A block of 0xFFFFFFFF bytes would be smaller than the geometry its header describes and
    // every fill or weave of it would run past its end: such a frame is not made.
    if (size > 0xFFFFFFFFull) imageSize = 0;
  }
  return Allocate(frame, copy, imageSize, allocFlags, file, line, tag);
}

// Takes the image size from the caller instead of computing it. Null arguments give E_INVALIDARG
// here, where AllocVideoFrame gives E_POINTER, and a size of 0 with a valid format ends in E_FAIL.
HRESULT CQZVideoAllocator::AllocVideoFrameSized(IQZVideoFrame** frame, const VideoFrameFormat* format,
                                                ULONG imageSize, ULONG allocFlags, const char* file, LONG line,
                                                ULONG tag) noexcept {
  if (!frame || !format) return E_INVALIDARG;
  VideoFrameFormat copy;
  std::memcpy(&copy, format, QZV_VIDEO_FRAME_FORMAT_SIZE);
  copy.pExtension = nullptr;
  return Allocate(frame, copy, imageSize, allocFlags, file, line, tag);
}

// Tries the pool, then a new frame, all under m_cs so that two requests cannot claim the same
// pooled frame. On entry *frame must be null or a frame whose reference the caller gives up; on
// failure it is left as it was.
HRESULT CQZVideoAllocator::Allocate(IQZVideoFrame** frame, const VideoFrameFormat& format, ULONG imageSize,
                                    ULONG allocFlags, const char* file, LONG line, ULONG tag) noexcept {
  if (!frame || !IsValidVideoFrameFormat(format)) return E_INVALIDARG;
  CsScope lock(&m_cs);
  VideoFrameFormat request{};
  CopyVideoFrameFormat(request, format);
  request.ulFlags &= ~QZ_FRAME_FLAGS_CLEARED_BY_ALLOCATOR;

  HRESULT hr = E_FAIL;
  CAllocatedVideoFrame* wrapper = nullptr;
  // Size 0: the format gives no size (unknown or compressed colour format, or a size beyond 32
  // bits); no frame is made or reused for it.
  FrameListNode* node = imageSize != 0 ? FindReusableFrame(request, imageSize, allocFlags) : nullptr;
  if (node) {
    IQZVideoFrame* pooled = node->pFrame;
    // The wrapper is made while the node is still pooled. If memory runs out the pool keeps its
    // frame and the code below tries to create a new one.
    wrapper = new (std::nothrow) CAllocatedVideoFrame(pooled, this, allocFlags);
    if (wrapper) {
      m_ReusableList.Remove(node, m_lNumReusable);
      // The pool's reference to the frame now belongs to the wrapper, which took it over without
      // AddRef. The node holds the wrapper without a reference, otherwise the wrapper could never
      // reach a count of zero.
      node->pFrame = wrapper;
      node->dwTime = timeGetTime();
      m_InUseList.AddTail(node, m_lNumInUse);
      const ULONG size = pooled->GetSize();
      // The total is left alone, since it kept counting the frame while it was pooled.
      g_llAllocatedBytes += size;
      LogLevelFlags(CategoryLevel(), kLineFlags,
                    TEXT("%s(%ld) AllocVideoFrame INFO: reusing   video frame 0x%08lX(%8ld) - total = %8ld, allocated = %8ld\n"),
                    kSourceW, LONG{__LINE__}, Low32(pooled), static_cast<LONG>(size), As32(g_llTotalBytes.load()),
                    As32(g_llAllocatedBytes.load()));
      hr = S_OK;
    }
  }
  if (!wrapper && imageSize != 0) {
    // This choice affects creation; InitVideoFrame below then applies the tag argument to the
    // frame.
    const ULONG createTag = (allocFlags & QZ_ALLOC_TAG17) ? QZ_MEMTAG_17 : tag;
    CQZVideoFrame* created = CQZVideoFrame::Create(request, imageSize, allocFlags, createTag, file, line);
    if (created) {
      IQZVideoFrame* createdFrame = created;
      wrapper = new (std::nothrow) CAllocatedVideoFrame(createdFrame, this, allocFlags);
      if (!wrapper) {
        // No wrapper took over the reference and no counter has been raised yet, so a plain
        // Release undoes the creation.
        created->Release();
      } else {
        const ULONG size = createdFrame->GetSize();
        // Counted before the node is made, so that a wrapper released on failure below takes
        // exactly this much off again.
        g_llTotalBytes += size;
        g_llAllocatedBytes += size;
        auto* node = new (std::nothrow) FrameListNode{nullptr, nullptr, wrapper, timeGetTime()};
        if (!node) {
          // Runs the wrapper's destructor. ReturnFrame fails there because the wrapper is not
          // listed, so the destructor itself releases the frame and lowers both counters; hr is
          // still E_FAIL.
          wrapper->Release();
          wrapper = nullptr;
        } else {
          m_InUseList.AddTail(node, m_lNumInUse);
          LogLevelFlags(CategoryLevel(), kLineFlags,
                        TEXT("%s(%ld) AllocVideoFrame INFO: allocated video frame 0x%08lX(%8ld) - total = %8ld, allocated = %8ld\n"),
                        kSourceW, LONG{__LINE__}, Low32(createdFrame), static_cast<LONG>(size),
                        As32(g_llTotalBytes.load()), As32(g_llAllocatedBytes.load()));
          hr = S_OK;
        }
      }
    }
  }
  if (hr == S_OK) {
    InitVideoFrame(wrapper, allocFlags, tag);
    wrapper->AddRef();
    // The old frame is given up once its replacement is ready. If it is a wrapper of this
    // allocator, this can re-enter ReturnFrame on the same thread and add a frame to the pool.
    if (IQZVideoFrame* old = *frame) old->Release();
    *frame = wrapper;
    wrapper->Release();  // the construction reference: the caller holds the only one
  }
  // Runs after failed attempts too. A new reusable wrapper is already listed by now, so it counts
  // towards the limit.
  DoGarbageCollection();
  ResetVideoFrameFormat(request);
  return hr;
}

// Takes the first fit, not the best one. Returned frames are appended, so the search begins with
// the frame pooled longest. The node found stays in the pool; Allocate moves it.
FrameListNode* CQZVideoAllocator::FindReusableFrame(const VideoFrameFormat& request, ULONG imageSize,
                                                    ULONG allocFlags) noexcept {
  CsScope lock(&m_cs);
  if (m_lNumReusable <= 0) return nullptr;
  for (FrameListNode* n = m_ReusableList.Head(); n; n = m_ReusableList.Next(n)) {
    if (!IsReusableMatch(n->pFrame, request, imageSize, allocFlags)) continue;
    CQZVideoFrame* frame = FindVideoFrameObject(n->pFrame);
    // The frame takes on the format of the request here, before any wrapper exists. One that
    // refuses it stays pooled and the search goes on.
    if (!frame || FAILED(frame->SetFormat(request))) continue;
    if (allocFlags & QZ_ALLOC_ALPHA_FLAGS) frame->SetFlags(frame->GetFlags() & ~QZV_FRAME_FLAG_HIDE_ALPHA);
    return n;
  }
  return nullptr;
}

bool CQZVideoAllocator::IsReusableMatch(IQZVideoFrame* frame, const VideoFrameFormat& request, ULONG imageSize,
                                        ULONG allocFlags) noexcept {
  if (!frame) return false;
  VideoFrameFormat current{};
  ResetVideoFrameFormat(current);
  if (FAILED(frame->GetFormat(&current))) return false;
  if (!SameFrameGeometry(current, request)) return false;
  const BITMAPINFOHEADER* header = frame->GetHeader();
  // A larger block will do, a smaller one will not: a pooled frame of 1000 bytes serves a request
  // for 800 but not one for 1200.
  if (!header || header->biSizeImage < imageSize) return false;
  // Alpha must agree both ways: a request with any of the three alpha flags needs a frame that has
  // alpha, and a request without them is not given such a frame.
  return ((allocFlags & QZ_ALLOC_ALPHA_FLAGS) != 0) == HasAlphaChannel(frame);
}

// Runs for reused and new frames alike. Pooling does not wipe a frame, so without a clear flag a
// reused one still shows its previous picture.
void CQZVideoAllocator::InitVideoFrame(IQZVideoFrame* frame, ULONG allocFlags, ULONG tag) noexcept {
  if (!frame) return;
  if (CQZVideoFrame* object = FindVideoFrameObject(frame)) object->SetMemoryTag(tag);
  const BITMAPINFOHEADER* header = frame->GetHeader();
  // Leaves before the alpha steps as well, so the alpha flags have no effect on such a frame
  // beyond its allocation.
  if (header && header->biCompression == BI_JPEG) return;  // compressed data is not initialised
  if (allocFlags & (QZ_ALLOC_CLEAR_BLACK | QZ_ALLOC_CLEAR_MAGENTA)) {
    // Magenta wins when both clear flags are set: 0x21 fills with 0xFF00FF.
    FillImage(frame, (allocFlags & QZ_ALLOC_CLEAR_MAGENTA) ? 0xFF00FFu : 0x000000u);
  }
  if (!(allocFlags & QZ_ALLOC_ALPHA_FLAGS)) return;
  frame->SetFlags(frame->GetFlags() & ~QZV_FRAME_FLAG_HIDE_ALPHA);
  BITMAPINFOHEADER* alpha = frame->GetAlphaHeader();
  void* alphaBits = frame->GetAlphaBits();
  if (!alpha || !alphaBits) {
    LogTrace(TEXT("%hs(%ld) CQZVideoAllocator::InitVideoFrame ERROR - alpha channel not allocated\n"), kSourceA,
             LONG{__LINE__});
    return;
  }
  // Opaque wins over clear, so 0x44 writes 0xFF. With QZ_ALLOC_ALPHA alone the alpha bytes stay as
  // they are.
  if (allocFlags & (QZ_ALLOC_ALPHA_OPAQUE | QZ_ALLOC_ALPHA_CLEAR)) {
    const std::uint64_t size = GetDibImageSize(alpha);
    std::memset(alphaBits, (allocFlags & QZ_ALLOC_ALPHA_OPAQUE) ? 0xFF : 0x00, static_cast<std::size_t>(size));
  }
}

// Called from the wrapper's destructor, so the wrapper must not be kept. Returning a frame does
// not trim the pool: a reusable frame counts the same in use or pooled, so the sum
// DoGarbageCollection limits is unchanged.
HRESULT CQZVideoAllocator::ReturnFrame(CAllocatedVideoFrame* wrapper) noexcept {
  CsScope lock(&m_cs);
  if (m_lNumInUse <= 0) return E_FAIL;
  FrameListNode* node = nullptr;
  for (FrameListNode* n = m_InUseList.Head(); n; n = m_InUseList.Next(n)) {
    if (n->pFrame == wrapper) {
      node = n;
      break;
    }
  }
  if (!node) return E_FAIL;
  m_InUseList.Remove(node, m_lNumInUse);
  // Must be read before m_pFrame is cleared, after which the wrapper reports a size of 0.
  const ULONG size = wrapper->GetSize();
  if (wrapper->m_pFrame && wrapper->IsReusable()) {
    IQZVideoFrame* frame = wrapper->m_pFrame;
    wrapper->m_pFrame = nullptr;  // the reference passes to the node
    g_llAllocatedBytes -= size;
    LogLevelFlags(CategoryLevel(), kLineFlags,
                  TEXT("%s(%ld) AllocVideoFrame INFO: freed     video frame 0x%08lX(%8ld) - total = %8ld, allocated = %8ld\n"),
                  kSourceW, LONG{__LINE__}, Low32(frame), static_cast<LONG>(size), As32(g_llTotalBytes.load()),
                  As32(g_llAllocatedBytes.load()));
    frame->SetFlags(frame->GetFlags() & ~QZV_FRAME_FLAG_HIDE_ALPHA);
    if (CQZVideoFrame* object = FindVideoFrameObject(frame)) object->SetMemoryTag(QZ_MEMTAG_18);
    node->pFrame = frame;
    // The age that DoGarbageCollection compares starts again here, so it measures time in the pool
    // rather than time since creation.
    node->dwTime = timeGetTime();
    m_ReusableList.AddTail(node, m_lNumReusable);
  } else {
    // The frame stays in the wrapper, whose destructor releases it and settles both counters.
    delete node;
  }
  return S_OK;
}

// Gives up the pool's reference and leaves the node itself to the caller. The allocated counter is
// not touched, as ReturnFrame already lowered it when the frame was pooled.
void CQZVideoAllocator::FreePoolNode(FrameListNode* node) noexcept {
  IQZVideoFrame* frame = node->pFrame;
  node->pFrame = nullptr;
  if (!frame) return;
  // AddRef followed by Release reads the reference count, because Release returns what remains. A
  // 1 means the pool holds the last reference and the frame is about to go, so its bytes leave the
  // total; otherwise it lives on and stays counted. The size is read while the frame surely
  // exists.
  frame->AddRef();
  const ULONG count = frame->Release();
  const ULONG size = frame->GetSize();
  if (count == 1) {
    LogLevelFlags(CategoryLevel(), kLineFlags, TEXT("%s(%ld) AllocVideoFrame INFO: deleted   video frame 0x%08lX(%8ld) - "),
                  kSourceW, LONG{__LINE__}, Low32(frame), static_cast<LONG>(size));
    g_llTotalBytes -= size;
  } else {
    LogLevelFlags(CategoryLevel(), kLineFlags, TEXT("%s(%ld) AllocVideoFrame INFO: released  video frame 0x%08lX(%8ld) - "),
                  kSourceW, LONG{__LINE__}, Low32(frame), static_cast<LONG>(size));
  }
  frame->Release();
  LogTotals();
}

// Limits pooled plus handed-out reusable frames to QZ_MAX_REUSABLE_FRAMES, but can free pooled
// ones alone. With 4 pooled and 3 in use it frees the two oldest, leaving 2 + 3. With 1 pooled and
// 6 in use it empties the pool, still counts 6 and logs the warning.
void CQZVideoAllocator::DoGarbageCollection() noexcept {
  CsScope lock(&m_cs);
  if (m_lNumReusable <= 0) return;
  const DWORD now = timeGetTime();
  LONG inUse = 0;
  for (FrameListNode* n = m_InUseList.Head(); n; n = m_InUseList.Next(n)) {
    auto* wrapper = dynamic_cast<CAllocatedVideoFrame*>(n->pFrame);
    // Wrappers made without QZ_ALLOC_REUSABLE will not enter the pool, so they do not count
    // towards the limit.
    if (wrapper && wrapper->IsReusable()) ++inUse;
  }
  LONG count = 0;
  for (;;) {
    count = m_lNumReusable + inUse;
    if (m_lNumReusable <= 0) {
      if (count > QZ_MAX_REUSABLE_FRAMES) {
        LogLevelFlags(CategoryLevel(), kLineFlags,
                      TEXT("%s(%ld) CQZVideoAllocator::DoGarbageCollection WARNING: could not limit number of reuseable frames to %ld. %ld reusable frame allocated\n"),
                      kSourceW, LONG{__LINE__}, QZ_MAX_REUSABLE_FRAMES, count);
      }
      break;
    }
    if (count <= QZ_MAX_REUSABLE_FRAMES) break;
    FrameListNode* oldest = nullptr;
    DWORD oldestAge = 0;
    for (FrameListNode* n = m_ReusableList.Head(); n; n = m_ReusableList.Next(n)) {
      // For example, a node stamped 0xFFFFFFF0 and seen at 0x00000010 has an age of 0x20, or 32
      // ms.
      const DWORD age = now - n->dwTime;  // unsigned: the tick's wrap-around is harmless
      // The strict comparison settles equal ages in favour of the earlier node, which was pooled
      // first.
      if (!oldest || age > oldestAge) {
        oldest = n;
        oldestAge = age;
      }
    }
    m_ReusableList.Remove(oldest, m_lNumReusable);
    FreePoolNode(oldest);
    delete oldest;
  }
  LogLevelFlags(CategoryLevel(), kLineFlags,
                TEXT("%s(%ld) CQZVideoAllocator::DoGarbageCollection INFO: %ld reusable frame allocated\n"), kSourceW,
                LONG{__LINE__}, count);
}

// ---- CAllocatedVideoFrame ----------------------------------------------------------------------

using CAllocatedVideoFrame = CQZVideoAllocator::CAllocatedVideoFrame;

// Bit 3 of the flags is QZ_ALLOC_REUSABLE, so 0x09 gives 1 and 0x01 gives 0. A frame that offers
// no ID interface leaves m_guidId at GUID_NULL.
CAllocatedVideoFrame::CAllocatedVideoFrame(IQZVideoFrame* frame, CQZVideoAllocator* allocator,
                                           ULONG allocFlags) noexcept
    : m_pFrame(frame), m_pAllocator(allocator), m_ulReusable((allocFlags >> 3) & 1) {
  if (!frame) return;
  ComPtr<IQZVideoframeID> id;
  if (SUCCEEDED(frame->QueryInterface(IID_IQZVideoframeID, id.PutVoid())) && id) id->GetID(&m_guidId);
}

// Offers the frame to the allocator first and releases whatever ReturnFrame left in m_pFrame: a
// frame that is not reusable, one never listed, or one whose allocator is gone.
CAllocatedVideoFrame::~CAllocatedVideoFrame() {
  CQZVideoAllocator* allocator = nullptr;
  {
    std::lock_guard<std::mutex> link(g_linkLock);
    allocator = m_pAllocator;
    // Reading the link and raising the count form one step under the lock. DetachWrappers thus
    // either cut the link earlier or sees the count and waits, which keeps the allocator alive
    // during ReturnFrame.
    if (allocator) ++allocator->m_lReturnsUnderWay;
  }
  if (allocator) {
    allocator->ReturnFrame(this);  // E_FAIL when this wrapper was never listed: handled below
    std::lock_guard<std::mutex> link(g_linkLock);
    // The allocator may be destroyed as soon as this lock is released, so nothing below may use
    // it. The lock itself is global and outlives it.
    --allocator->m_lReturnsUnderWay;
  }
  if (IQZVideoFrame* frame = m_pFrame) {
    m_pFrame = nullptr;
    frame->AddRef();
    const ULONG count = frame->Release();
    const ULONG size = frame->GetSize();
    // The same count probe as in FreePoolNode, but here both counters drop, because the frame was
    // still counted as handed out. If someone else holds a reference, neither changes.
    if (count == 1) {
      LogLevelFlags(CategoryLevel(), kLineFlags,
                    TEXT("%s(%ld) AllocVideoFrame INFO: deleted   video frame 0x%08lX(%8ld) - "), kSourceW,
                    LONG{__LINE__}, Low32(frame), static_cast<LONG>(size));
      g_llTotalBytes -= size;
      g_llAllocatedBytes -= size;
    } else {
      LogLevelFlags(CategoryLevel(), kLineFlags,
                    TEXT("%s(%ld) AllocVideoFrame ERR:  released  video frame 0x%08lX(%8ld) - "), kSourceW,
                    LONG{__LINE__}, Low32(frame), static_cast<LONG>(size));
    }
    frame->Release();
    LogTotals();
  }
}

HRESULT CAllocatedVideoFrame::QueryInterface(REFIID riid, void** ppv) noexcept {
  return QzFrameQueryInterface(this, riid, ppv);
}

ULONG CAllocatedVideoFrame::AddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CAllocatedVideoFrame::Release() noexcept {
  const LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

// The forwarders below answer without a wrapped frame too: null pointers, zeros, -1.0 for the
// aspect ratio and E_POINTER from the methods returning HRESULT.
BITMAPINFOHEADER* CAllocatedVideoFrame::GetHeader() noexcept { return m_pFrame ? m_pFrame->GetHeader() : nullptr; }
void* CAllocatedVideoFrame::GetBits() noexcept { return m_pFrame ? m_pFrame->GetBits() : nullptr; }
BITMAPINFOHEADER* CAllocatedVideoFrame::GetAlphaHeader() noexcept {
  return m_pFrame ? m_pFrame->GetAlphaHeader() : nullptr;
}
void* CAllocatedVideoFrame::GetAlphaBits() noexcept { return m_pFrame ? m_pFrame->GetAlphaBits() : nullptr; }
ULONG CAllocatedVideoFrame::GetSize() noexcept { return m_pFrame ? m_pFrame->GetSize() : 0; }
HRESULT CAllocatedVideoFrame::GetFormat(VideoFrameFormat* out) noexcept {
  return m_pFrame ? m_pFrame->GetFormat(out) : E_POINTER;
}
SIZE CAllocatedVideoFrame::FrameDimensions() noexcept { return m_pFrame ? QzFrameDimensions(m_pFrame) : SIZE{0, 0}; }
double CAllocatedVideoFrame::GetAspectRatio() noexcept { return m_pFrame ? m_pFrame->GetAspectRatio() : -1.0; }
LONG CAllocatedVideoFrame::GetBufferWidth() noexcept { return m_pFrame ? m_pFrame->GetBufferWidth() : 0; }
RECT CAllocatedVideoFrame::FrameValidRect() noexcept { return m_pFrame ? QzFrameValidRect(m_pFrame) : RECT{0, 0, 0, 0}; }
ULONG CAllocatedVideoFrame::GetFlags() noexcept { return m_pFrame ? m_pFrame->GetFlags() : 0; }
HRESULT CAllocatedVideoFrame::SetValidRect(const RECT* rect) noexcept {
  return m_pFrame ? m_pFrame->SetValidRect(rect) : E_POINTER;
}
HRESULT CAllocatedVideoFrame::SetFlags(ULONG flags) noexcept { return m_pFrame ? m_pFrame->SetFlags(flags) : E_POINTER; }

HRESULT CAllocatedVideoFrame::GetID(GUID* out) noexcept {
  if (!out) return E_POINTER;
  *out = m_guidId;
  return S_OK;
}

// Changes the wrapper's copy alone. The wrapped frame keeps its own ID, and the next wrapper
// around it starts from that one.
HRESULT CAllocatedVideoFrame::SetID(const GUID* id) noexcept {
  if (!id) return E_POINTER;
  m_guidId = *id;
  return S_OK;
}

// The LONG argument is ignored here and in Get, so calls that differ in it alone address the same
// key.
HRESULT CAllocatedVideoFrame::Set(REFGUID key, LONG, ULONG size, const void* data) noexcept {
  return SetTransferData(key, size, data);
}

HRESULT CAllocatedVideoFrame::Get(REFGUID key, LONG, ULONG* size, void* data) noexcept {
  return GetTransferData(key, size, data);
}

HRESULT CAllocatedVideoFrame::Reserved5() noexcept { return E_NOTIMPL; }

HRESULT CAllocatedVideoFrame::IsSupported(REFGUID, LONG) noexcept { return E_NOTIMPL; }
