// The objects behind the log calls: the process-wide logger (CLogger, a locked facade over
// CLoggerImpl), the registry of logger categories and the scoped lock used with them.
//
// The process-wide logger is created by the first log call and starts with threshold 5, so only
// formatted lines of level 5 or more (or with LOGGER_FLAG_ALWAYS) go on to the host. The
// categories "Trace logging" and "Video Allocator" give trace lines their level (1).
#pragma once

#include <set>

#include "QzOSAL/QzFormat.h"
#include "QzOSAL/QzString.h"
#include "platform/qzwin.h"

// Scoped holder of a critical section. A null lock is allowed and makes every call a no-op.
class CAutoCriticalSection {
 public:
  explicit CAutoCriticalSection(CRITICAL_SECTION* lock, int lockNow = 1) noexcept;
  virtual ~CAutoCriticalSection();
  CAutoCriticalSection(const CAutoCriticalSection&) = delete;
  CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

  // Leaves the old lock if held, then attaches the new one as the constructor does.
  void Attach(CRITICAL_SECTION* lock, int lockNow = 1) noexcept;
  void Lock() noexcept;
  void Unlock() noexcept;
  bool IsLocked() const noexcept { return m_lLocked != 0; }

 private:
  CRITICAL_SECTION* m_pLock = nullptr;
  LONG m_lLocked = 0;
};

inline constexpr LONG QZ_LOGGER_DEFAULT_SETTING1 = 10000000;
inline constexpr LONG QZ_LOGGER_DEFAULT_SETTING2 = 2000000;
inline constexpr LONG QZ_LOGGER_MAX_LEVEL = 5;
// Capacity of the formatting buffer: a formatted line is cut to this many characters.
inline constexpr size_t QZ_LOGGER_BUFFER_CHARS = 4095;
// Longest log-file path accepted from outside.
inline constexpr size_t QZ_LOGGER_MAX_PATH_CHARS = 260;

// The logger implementation: level threshold, formatting buffer and log-file path. Not locked on
// its own beyond its settings lock: CLogger serialises every call.
class CLoggerImpl {
 public:
  explicit CLoggerImpl(LONG argument);
  virtual ~CLoggerImpl();
  CLoggerImpl(const CLoggerImpl&) = delete;
  CLoggerImpl& operator=(const CLoggerImpl&) = delete;

  virtual int Close() noexcept;
  // Sets the path from path's text, then writes the path in force back into path.
  virtual int SetLogFilePath(QzOSAL::QzString& path) noexcept;
  // 0 when stored; -2 (default path set) for null, empty or longer than 260 characters; -1 on an
  // exception.
  virtual int SetLogFilePath(const WCHAR* path) noexcept;
  virtual void GetLogFilePath(QzOSAL::QzString& path) noexcept;
  virtual int SetSetting1(int value) noexcept;
  virtual int GetSetting1() noexcept;
  virtual int SetSetting2(int value) noexcept;
  virtual int GetSetting2() noexcept;
  // Stores the level clamped to 0..5.
  virtual int SetLevel(int level) noexcept;
  virtual int GetLevel() noexcept;
  // True when level >= threshold and threshold >= 1.
  virtual bool IsLevelEnabled(int level) noexcept;
  // The formatted path: level check, format into the reusable buffer (cut to 4095 characters),
  // then WriteText. A null format or args writes the format as text.
  virtual int WriteV(LONG level, ULONG flags, const WCHAR* format, const QzOSAL::QzFormatArgs* args) noexcept;
  // -1 for a null text or without a sink, else what the sink returns.
  virtual int WriteText(LONG level, ULONG flags, const WCHAR* text) noexcept;
  virtual void Extension1(void*) noexcept {}
  virtual void Extension2(void*) noexcept {}
  virtual void Extension3(void*) noexcept {}

  bool IsClosed() const noexcept { return m_bClosed != 0; }

 private:
  // Sets the default path; false when it could not be worked out.
  bool SetDefaultLogFilePath() noexcept;

  BYTE m_bClosed = 0;
  [[maybe_unused]] LONG m_lArgument;  // kept, not used
  LONG m_lSetting1 = QZ_LOGGER_DEFAULT_SETTING1;
  LONG m_lSetting2 = QZ_LOGGER_DEFAULT_SETTING2;
  [[maybe_unused]] LONG m_lReserved = 0;
  LONG m_lLevel = 1;
  QzOSAL::QzString m_strLogFilePath;
  CRITICAL_SECTION m_csSettings;
  // Reused for every line (a std::basic_string keeps its capacity across clear()).
  QzOSAL::QzWideText m_strBuffer;
  // Set while m_strBuffer holds a line on its way to the host, so that a line logged from inside
  // that write (the bridge's own warning) is formatted elsewhere instead of overwriting it.
  bool m_bBufferInUse = false;
};

// The thread-safe facade: every operation holds the logger's recursive lock for its whole
// duration and forwards to the implementation; without one it returns -1 (false, nothing).
class CLogger {
 public:
  explicit CLogger(LONG argument);
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  virtual int Close() noexcept;
  virtual int SetLogFilePath(const WCHAR* path) noexcept;
  virtual void GetLogFilePath(QzOSAL::QzString& path, int unused) noexcept;
  virtual int SetSetting1(int value) noexcept;
  virtual int GetSetting1() noexcept;
  virtual int SetSetting2(int value) noexcept;
  virtual int GetSetting2() noexcept;
  virtual int SetLevel(int level) noexcept;
  virtual int GetLevel() noexcept;
  virtual bool IsLevelEnabled(int level) noexcept;
  virtual int WriteText(const WCHAR* text) noexcept;
  virtual int WriteText(LONG level, const WCHAR* text) noexcept;
  virtual int WriteText(LONG level, ULONG flags, const WCHAR* text) noexcept;
  virtual int Write(const WCHAR* format, QzOSAL::QzFormatArgs args) noexcept;
  virtual int Write(LONG level, const WCHAR* format, QzOSAL::QzFormatArgs args) noexcept;
  virtual int Write(LONG level, ULONG flags, const WCHAR* format, QzOSAL::QzFormatArgs args) noexcept;
  virtual int WriteV(LONG level, ULONG flags, const WCHAR* format, const QzOSAL::QzFormatArgs* args) noexcept;
  virtual void Extension1(void* p) noexcept;
  virtual void Extension2(void* p) noexcept;
  virtual void Extension3(void* p) noexcept;

  bool HasImpl() const noexcept { return m_pImpl != nullptr; }

 private:
  CLoggerImpl* m_pImpl = nullptr;
  CRITICAL_SECTION m_cs;
};

// The process-wide logger, created by the first call; null once it has been destroyed at exit.
CLogger* QzGetLogger() noexcept;

// Where every logger's written lines go: 0 written or filtered out, -1 on failure. The host
// logger bridge hands its writer down when it is bound (HostLogger_Bind); until then there is
// none and no line is written.
using PFN_QzLogSink = int (*)(LONG level, ULONG flags, const WCHAR* text) noexcept;
void QzSetLogSink(PFN_QzLogSink sink) noexcept;

class CLoggerRegistryItem;

// The set of logger categories, ordered by address.
class CLoggerRegistryImpl {
 public:
  CLoggerRegistryImpl();
  virtual ~CLoggerRegistryImpl();
  CLoggerRegistryImpl(const CLoggerRegistryImpl&) = delete;
  CLoggerRegistryImpl& operator=(const CLoggerRegistryImpl&) = delete;

  // False for null or an item already registered.
  bool Add(CLoggerRegistryItem* item) noexcept;
  // False when the item was not registered.
  bool Remove(CLoggerRegistryItem* item) noexcept;
  bool Contains(const CLoggerRegistryItem* item) noexcept;

 private:
  CRITICAL_SECTION m_cs;
  std::set<CLoggerRegistryItem*> m_items;
};

// The process-wide registry, created by the first category that registers.
CLoggerRegistryImpl& QzLoggerRegistry();

// A logger category: a name that registers itself with the process-wide registry for its life.
// Every category has level 1; the level passed to the constructor is not kept.
class CLoggerRegistryItem {
 public:
  CLoggerRegistryItem(const WCHAR* name, LONG level, REFGUID id1, REFGUID id2);
  virtual ~CLoggerRegistryItem();
  CLoggerRegistryItem(const CLoggerRegistryItem&) = delete;
  CLoggerRegistryItem& operator=(const CLoggerRegistryItem&) = delete;

  LONG GetLevel() noexcept;
  const QzOSAL::QzString& Name() const noexcept { return m_strName; }

 private:
  QzOSAL::QzString m_strName;
  CRITICAL_SECTION m_cs;
  [[maybe_unused]] GUID m_id1;
  [[maybe_unused]] GUID m_id2;
};

// The two categories of this module, created when the module loads.
CLoggerRegistryItem& QzTraceLoggingCategory();   // "Trace logging": the level of LogTrace
CLoggerRegistryItem& QzVideoAllocatorCategory(); // "Video Allocator": the frame allocator's lines
