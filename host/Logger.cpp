/*
 * Filters log lines by a threshold, formats them and hands the finished text to a single
 * replaceable sink function. CLogger is the locked front: each call takes its critical section,
 * checks that the implementation exists and forwards to CLoggerImpl, which holds the threshold,
 * the path and the reusable text buffer. QzGetLogger creates the process-wide CLogger on first use
 * and gives null once it has been torn down at exit, so callers must check. Until QzSetLogSink has
 * been given a function, writes that pass the threshold return -1. A separate registry tracks the
 * live category objects by address.
 */
#include "host/Logger.h"

#include <atomic>
#include <new>

#include "QzOSAL/QzPath.h"
#include "host/Log.h"

namespace {

std::atomic<PFN_QzLogSink> g_pfnLogSink{nullptr};

}  // namespace

void QzSetLogSink(PFN_QzLogSink sink) noexcept { g_pfnLogSink.store(sink); }

// ---- CAutoCriticalSection ---------------------------------------------------------------------

CAutoCriticalSection::CAutoCriticalSection(CRITICAL_SECTION* lock, int lockNow) noexcept { Attach(lock, lockNow); }

CAutoCriticalSection::~CAutoCriticalSection() { Unlock(); }

// Any section still held is left before the pointer is replaced; otherwise the old section would
// never be released. Only the value 1 locks at once, any other value just stores the pointer.
void CAutoCriticalSection::Attach(CRITICAL_SECTION* lock, int lockNow) noexcept {
  Unlock();
  m_pLock = lock;
  if (lockNow == 1) Lock();
}

void CAutoCriticalSection::Lock() noexcept {
  // The flag makes a repeated Lock enter the section once, so the single leave in Unlock balances
  // it.
  if (m_pLock && !m_lLocked) {
    EnterCriticalSection(m_pLock);
    m_lLocked = 1;
  }
}

void CAutoCriticalSection::Unlock() noexcept {
  if (m_pLock && m_lLocked) {
    m_lLocked = 0;
    LeaveCriticalSection(m_pLock);
  }
}

// ---- CLoggerImpl ------------------------------------------------------------------------------


CLoggerImpl::CLoggerImpl(LONG argument) : m_lArgument(argument) {
  InitializeCriticalSection(&m_csSettings);
  // Reserved up front so that lines within the limit can be formatted without growing the buffer.
  m_strBuffer.reserve(QZ_LOGGER_BUFFER_CHARS);
  SetDefaultLogFilePath();
}

CLoggerImpl::~CLoggerImpl() {
  Close();
  DeleteCriticalSection(&m_csSettings);
}

int CLoggerImpl::Close() noexcept {
  m_bClosed = 1;
  return 0;
}

// For a host "app.exe" the path becomes "app.log" in the same folder. False means that the path
// came out empty or that building it threw.
bool CLoggerImpl::SetDefaultLogFilePath() noexcept {
  try {
    // The host process's executable file with the extension "log".
    QzOSAL::QzPath path(QzOSAL::QZ_FOLDER_EXE_FILE, nullptr);
    path.SetExtension(TEXT("log"));
    m_strLogFilePath = path.FullPath();
    return !m_strLogFilePath.IsEmpty();
  } catch (...) {
    return false;
  }
}

// Returns 0 when the path is taken, -2 when it is null, empty or too long and the default was
// tried instead, and -1 on an exception. The scan stops one character past the limit, which is
// enough to tell that a path is too long.
int CLoggerImpl::SetLogFilePath(const WCHAR* path) noexcept {
  try {
    size_t length = 0;
    if (path != nullptr) {
      while (path[length] != 0 && length <= QZ_LOGGER_MAX_PATH_CHARS) ++length;
    }
    if (length == 0 || length > QZ_LOGGER_MAX_PATH_CHARS) {
      SetDefaultLogFilePath();
      return -2;
    }
    m_strLogFilePath = QzOSAL::QzString(path, static_cast<int>(length));
    return 0;
  } catch (...) {
    return -1;
  }
}

int CLoggerImpl::SetLogFilePath(QzOSAL::QzString& path) noexcept {
  try {
    // Copied first because path is also the output: it comes back holding the path now in force,
    // which after -2 is the default and not the one asked for.
    const QzOSAL::QzString wanted = path;
    const int result = SetLogFilePath(wanted.Text());
    GetLogFilePath(path);
    return result;
  } catch (...) {
    return -1;
  }
}

void CLoggerImpl::GetLogFilePath(QzOSAL::QzString& path) noexcept {
  CAutoCriticalSection lock(&m_csSettings);
  try {
    path = m_strLogFilePath;
  } catch (...) {
    path.Empty();
  }
}

int CLoggerImpl::SetSetting1(int value) noexcept {
  m_lSetting1 = value;
  return 0;
}
int CLoggerImpl::GetSetting1() noexcept { return m_lSetting1; }
int CLoggerImpl::SetSetting2(int value) noexcept {
  m_lSetting2 = value;
  return 0;
}
int CLoggerImpl::GetSetting2() noexcept { return m_lSetting2; }

int CLoggerImpl::SetLevel(int level) noexcept {
  CAutoCriticalSection lock(&m_csSettings);
  // Clamped to 0..QZ_LOGGER_MAX_LEVEL, so -3 becomes 0, which turns off level-based logging
  // altogether.
  m_lLevel = level < 0 ? 0 : (level > QZ_LOGGER_MAX_LEVEL ? QZ_LOGGER_MAX_LEVEL : level);
  return 0;
}

int CLoggerImpl::GetLevel() noexcept { return m_lLevel; }

// With a threshold of 3, levels 3 and above pass and 2 does not. With a threshold of 0 no level
// passes.
bool CLoggerImpl::IsLevelEnabled(int level) noexcept { return level >= m_lLevel && m_lLevel >= 1; }

int CLoggerImpl::WriteV(LONG level, ULONG flags, const WCHAR* format, const QzOSAL::QzFormatArgs* args) noexcept {
  // A filtered line counts as success. LOGGER_FLAG_ALWAYS gets a line through even with a
  // threshold of 0.
  if (!IsLevelEnabled(level) && (flags & LOGGER_FLAG_ALWAYS) == 0) return 0;
  if (m_strLogFilePath.IsEmpty() && !SetDefaultLogFilePath()) return -1;
  if (format == nullptr || args == nullptr) return WriteText(level, flags, format);

  // The shared buffer is busy when this line is logged from inside the write of another one.
  QzOSAL::QzWideText nested;
  QzOSAL::QzWideText& buffer = m_bBufferInUse ? nested : m_strBuffer;
  try {
    buffer.clear();
    QzOSAL::QzFormatAppend(buffer, format, *args);
    // Longer lines are cut at the limit, not rejected.
    if (buffer.size() > QZ_LOGGER_BUFFER_CHARS) buffer.resize(QZ_LOGGER_BUFFER_CHARS);
  } catch (...) {
    buffer.clear();
    // The raw format still goes out so that the message is not lost entirely, but the caller is
    // told of the failure.
    WriteText(level, flags, format);
    return -1;
  }
  // Only the call that took the shared buffer may clear the flag. If a nested call cleared it, the
  // next nested line would overwrite text that the outer sink call is still reading.
  const bool outer = &buffer == &m_strBuffer;
  if (outer) m_bBufferInUse = true;
  const int result = WriteText(level, flags, buffer.c_str());
  if (outer) m_bBufferInUse = false;
  return result;
}

int CLoggerImpl::WriteText(LONG level, ULONG flags, const WCHAR* text) noexcept {
  if (text == nullptr) return -1;
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // the sink in between. No threshold is applied here; that happens in WriteV.
  const PFN_QzLogSink sink = g_pfnLogSink.load();
  return sink ? sink(level, flags, text) : -1;
}

// ---- CLogger ----------------------------------------------------------------------------------

CLogger::CLogger(LONG argument) {
  InitializeCriticalSection(&m_cs);
  CAutoCriticalSection lock(&m_cs);
  try {
    m_pImpl = new CLoggerImpl(argument);
  } catch (...) {
    // Without an implementation the object stays usable: the forwarding methods return their
    // failure value.
    m_pImpl = nullptr;
  }
  if (m_pImpl) {
    m_pImpl->SetSetting1(QZ_LOGGER_DEFAULT_SETTING1);
    // Starts at the strictest threshold; HostLogger_Bind lowers it when the host asks for more.
    m_pImpl->SetLevel(QZ_LOGGER_MAX_LEVEL);
  }
}

CLogger::~CLogger() {
  {
    CAutoCriticalSection lock(&m_cs);
    delete m_pImpl;
    m_pImpl = nullptr;
  }
  DeleteCriticalSection(&m_cs);
}

// Forms a whole method body, since the guard must live until the forwarded call returns. The lock
// is therefore held while the sink runs; a sink that logs on the same thread re-enters the
// section, which is how nested writes arise. Void methods pass an empty failure value.
#define QZ_LOGGER_FORWARD(failure, call)  \
  CAutoCriticalSection lock(&m_cs);       \
  if (m_pImpl == nullptr) return failure; \
  return m_pImpl->call

int CLogger::Close() noexcept { QZ_LOGGER_FORWARD(-1, Close()); }
int CLogger::SetLogFilePath(const WCHAR* path) noexcept { QZ_LOGGER_FORWARD(-1, SetLogFilePath(path)); }
void CLogger::GetLogFilePath(QzOSAL::QzString& path, int) noexcept { QZ_LOGGER_FORWARD(, GetLogFilePath(path)); }
int CLogger::SetSetting1(int value) noexcept { QZ_LOGGER_FORWARD(-1, SetSetting1(value)); }
int CLogger::GetSetting1() noexcept { QZ_LOGGER_FORWARD(-1, GetSetting1()); }
int CLogger::SetSetting2(int value) noexcept { QZ_LOGGER_FORWARD(-1, SetSetting2(value)); }
int CLogger::GetSetting2() noexcept { QZ_LOGGER_FORWARD(-1, GetSetting2()); }
int CLogger::SetLevel(int level) noexcept { QZ_LOGGER_FORWARD(-1, SetLevel(level)); }
int CLogger::GetLevel() noexcept { QZ_LOGGER_FORWARD(-1, GetLevel()); }
bool CLogger::IsLevelEnabled(int level) noexcept { QZ_LOGGER_FORWARD(false, IsLevelEnabled(level)); }
// Without a level of its own, the line takes the current threshold as its level.
int CLogger::WriteText(const WCHAR* text) noexcept { QZ_LOGGER_FORWARD(-1, WriteText(m_pImpl->GetLevel(), 0, text)); }
int CLogger::WriteText(LONG level, const WCHAR* text) noexcept { QZ_LOGGER_FORWARD(-1, WriteText(level, 0, text)); }
int CLogger::WriteText(LONG level, ULONG flags, const WCHAR* text) noexcept {
  QZ_LOGGER_FORWARD(-1, WriteText(level, flags, text));
}
int CLogger::Write(const WCHAR* format, QzOSAL::QzFormatArgs args) noexcept {
  QZ_LOGGER_FORWARD(-1, WriteV(m_pImpl->GetLevel(), 0, format, &args));
}
int CLogger::Write(LONG level, const WCHAR* format, QzOSAL::QzFormatArgs args) noexcept {
  QZ_LOGGER_FORWARD(-1, WriteV(level, 0, format, &args));
}
int CLogger::Write(LONG level, ULONG flags, const WCHAR* format, QzOSAL::QzFormatArgs args) noexcept {
  QZ_LOGGER_FORWARD(-1, WriteV(level, flags, format, &args));
}
int CLogger::WriteV(LONG level, ULONG flags, const WCHAR* format, const QzOSAL::QzFormatArgs* args) noexcept {
  QZ_LOGGER_FORWARD(-1, WriteV(level, flags, format, args));
}
void CLogger::Extension1(void* p) noexcept { QZ_LOGGER_FORWARD(, Extension1(p)); }
void CLogger::Extension2(void* p) noexcept { QZ_LOGGER_FORWARD(, Extension2(p)); }
void CLogger::Extension3(void* p) noexcept { QZ_LOGGER_FORWARD(, Extension3(p)); }

#undef QZ_LOGGER_FORWARD

namespace {

// Owns the process-wide logger; once it has been destroyed at exit, late log calls find null.
struct CLoggerHolder {
  CLogger* logger = nullptr;
  CLoggerHolder() {
    try {
      logger = new CLogger(0);
    } catch (...) {
      logger = nullptr;
    }
  }
  ~CLoggerHolder() {
    CLogger* gone = logger;
    // Cleared before the delete, so the holder never offers a logger that is being destroyed.
    logger = nullptr;
    delete gone;
  }
};

// A plain bool has no destructor, so it can still be read after the function statics are gone.
bool g_loggerGone = false;

struct CLoggerGoneMarker {
  ~CLoggerGoneMarker() { g_loggerGone = true; }
};

}  // namespace

CLogger* QzGetLogger() noexcept {
  if (g_loggerGone) return nullptr;
  try {
    static CLoggerHolder holder;
    // Constructed after the holder, so destroyed before it: marks the logger as gone first.
    static CLoggerGoneMarker marker;
    return holder.logger;
  } catch (...) {
    return nullptr;
  }
}

// ---- CLoggerRegistryImpl ----------------------------------------------------------------------

CLoggerRegistryImpl::CLoggerRegistryImpl() { InitializeCriticalSection(&m_cs); }

CLoggerRegistryImpl::~CLoggerRegistryImpl() { DeleteCriticalSection(&m_cs); }

bool CLoggerRegistryImpl::Add(CLoggerRegistryItem* item) noexcept {
  if (item == nullptr) return false;
  CAutoCriticalSection lock(&m_cs);
  try {
    // False for an item already present, as well as for null or when memory runs out.
    return m_items.insert(item).second;
  } catch (...) {
    return false;
  }
}

bool CLoggerRegistryImpl::Remove(CLoggerRegistryItem* item) noexcept {
  CAutoCriticalSection lock(&m_cs);
  return m_items.erase(item) != 0;
}

bool CLoggerRegistryImpl::Contains(const CLoggerRegistryItem* item) noexcept {
  CAutoCriticalSection lock(&m_cs);
  return m_items.count(const_cast<CLoggerRegistryItem*>(item)) != 0;
}

CLoggerRegistryImpl& QzLoggerRegistry() {
  // The first item's constructor calls this, so the registry is complete before that item is and,
  // for static items, is destroyed after them. Their destructors can still call Remove.
  static CLoggerRegistryImpl registry;
  return registry;
}

// ---- CLoggerRegistryItem ----------------------------------------------------------------------

namespace {
// The level every category of this system reports.
constexpr LONG kCategoryLevel = 1;
constexpr GUID kNoId{};
}  // namespace

CLoggerRegistryItem::CLoggerRegistryItem(const WCHAR* name, LONG, REFGUID id1, REFGUID id2)
    : m_id1(id1), m_id2(id2) {
  InitializeCriticalSection(&m_cs);
  if (name != nullptr) m_strName = name;
  // Registered last, once the lock and name are ready for anyone who finds the item.
  QzLoggerRegistry().Add(this);
}

CLoggerRegistryItem::~CLoggerRegistryItem() {
  // Taken out of the registry before its own lock is deleted.
  QzLoggerRegistry().Remove(this);
  DeleteCriticalSection(&m_cs);
}

LONG CLoggerRegistryItem::GetLevel() noexcept {
  CAutoCriticalSection lock(&m_cs);
  // The level given to the constructor is ignored. A line written at level 1 passes IsLevelEnabled
  // only while the threshold is exactly 1.
  return kCategoryLevel;
}

CLoggerRegistryItem& QzTraceLoggingCategory() {
  static CLoggerRegistryItem category(TEXT("Trace logging"), 1, kNoId, kNoId);
  return category;
}

CLoggerRegistryItem& QzVideoAllocatorCategory() {
  static CLoggerRegistryItem category(TEXT("Video Allocator"), 1, kNoId, kNoId);
  return category;
}

namespace {
// Both categories exist from module load on.
[[maybe_unused]] const bool g_categoriesCreated = (QzTraceLoggingCategory(), QzVideoAllocatorCategory(), true);
}  // namespace
