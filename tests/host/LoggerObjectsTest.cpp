// The logger objects: threshold rules, the log-file path, the category registry and the scoped lock.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "host/Logger.h"
#include "support/LogCapture.h"

namespace {

using QzOSAL::QzString;

// The calling thread waits in get(), so the answer describes the lock at that moment. A probe that
// does get in leaves again, so asking never changes the lock's state.
bool HeldElsewhere(CRITICAL_SECTION* cs) {
  // Asks from another thread, where the recursive lock cannot be re-entered.
  return std::async(std::launch::async, [cs] {
           if (!TryEnterCriticalSection(cs)) return true;
           LeaveCriticalSection(cs);
           return false;
         }).get();
}

TEST(LoggerImpl, SetLevelClampsAndThresholdZeroEnablesNothing) {
  CLoggerImpl impl(0);
  EXPECT_EQ(impl.GetLevel(), 1) << "a new implementation starts at 1";
  struct Case {
    int set;
    // Values outside 0 to 5 are clamped, not refused: 9 is kept as 5 and -3 as 0, and SetLevel
    // still returns 0.
    int kept;
  } cases[] = {{9, 5}, {-3, 0}, {3, 3}, {5, 5}, {0, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("SetLevel(" + std::to_string(c.set) + ")");
    EXPECT_EQ(impl.SetLevel(c.set), 0);
    EXPECT_EQ(impl.GetLevel(), c.kept);
  }
  // Threshold 0 is an off switch, not the lowest threshold: even level 1000 stays disabled
  // although it is above 0.
  impl.SetLevel(0);
  for (int level : {-1, 0, 1, 5, 6, 1000}) EXPECT_FALSE(impl.IsLevelEnabled(level)) << level;
  impl.SetLevel(3);
  EXPECT_FALSE(impl.IsLevelEnabled(2));
  EXPECT_TRUE(impl.IsLevelEnabled(3));
  // Levels have no upper limit here: 6 passes even though a threshold cannot go above 5.
  EXPECT_TRUE(impl.IsLevelEnabled(6));
}

TEST(LoggerImpl, LogFilePathAcceptsOneTo260CharactersElseFallsBackToTheDefault) {
  CLoggerImpl impl(0);
  QzString defaultPath;
  // Read before any path is set, so it can serve as the reference for every fallback below.
  impl.GetLogFilePath(defaultPath);

  const qzvtest::WideText longest(260, TEXT('p'));
  EXPECT_EQ(impl.SetLogFilePath(longest.c_str()), 0);
  QzString path;
  impl.GetLogFilePath(path);
  EXPECT_EQ(path.Length(), 260);

  struct Case {
    const WCHAR* text;
    const char* why;
  } bad[] = {{nullptr, "null"}, {TEXT(""), "empty"}};
  const qzvtest::WideText tooLong(261, TEXT('p'));
  for (const Case& c : bad) {
    SCOPED_TRACE(c.why);
    // A different valid path is set first, so a refused call that merely kept the old path would
    // fail the comparison with the default.
    impl.SetLogFilePath(TEXT("C:\\other.log"));
    EXPECT_EQ(impl.SetLogFilePath(c.text), -2);
    impl.GetLogFilePath(path);
    EXPECT_TRUE(path == defaultPath);
  }
  impl.SetLogFilePath(TEXT("C:\\other.log"));
  EXPECT_EQ(impl.SetLogFilePath(tooLong.c_str()), -2) << "261 characters";
  impl.GetLogFilePath(path);
  EXPECT_TRUE(path == defaultPath);

  // The in/out form hands back the path in force.
  QzString inOut(tooLong.c_str());
  // A refused text is replaced in the caller's string as well, so inOut goes from 261 characters
  // to the default path.
  EXPECT_EQ(impl.SetLogFilePath(inOut), -2);
  EXPECT_TRUE(inOut == defaultPath);
  inOut = TEXT("D:\\x.log");
  EXPECT_EQ(impl.SetLogFilePath(inOut), 0);
  EXPECT_TRUE(inOut == TEXT("D:\\x.log"));
}

TEST(LoggerImpl, DefaultLogFilePathIsTheExecutableWithExtensionLog) {
  WCHAR exe[4096];
  const DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
  ASSERT_GT(n, 0u);
  qzvtest::WideText expected(exe, n);
  const size_t slash = expected.find_last_of(TEXT("/\\"));
  const size_t dot = expected.find_last_of(TEXT('.'));
  // A dot counts as the extension only after the last separator: "/v1.2/tool" becomes
  // "/v1.2/tool.log", while "/v1/tool.exe" becomes "/v1/tool.log".
  if (dot != qzvtest::WideText::npos && (slash == qzvtest::WideText::npos || dot > slash)) expected.resize(dot);
  expected += TEXT(".log");

  CLoggerImpl impl(0);
  QzString path;
  impl.GetLogFilePath(path);
  EXPECT_EQ(qzvtest::WideText(path.Text()), expected);
}

TEST(LoggerImpl, SettingsAndClose) {
  CLoggerImpl impl(7);
  EXPECT_EQ(impl.GetSetting1(), 10000000);
  EXPECT_EQ(impl.GetSetting2(), 2000000);
  EXPECT_EQ(impl.SetSetting2(42), 0);
  EXPECT_EQ(impl.GetSetting2(), 42);
  EXPECT_EQ(impl.Close(), 0);
  EXPECT_EQ(impl.Close(), 0);
  EXPECT_TRUE(impl.IsClosed());
  // Level 5 passes the starting threshold of 1, so -1 comes from the null text; a filtered write
  // returns 0.
  EXPECT_EQ(impl.WriteText(5, 0, nullptr), -1);

  // Writes after Close behave as before.
  qzvtest::LogCapture capture(5, 1);
  impl.SetLevel(5);
  // A filtered line returns 0 just like a written one, so only the captured texts show that it was
  // dropped.
  EXPECT_EQ(impl.WriteV(4, 0, TEXT("filtered"), nullptr), 0);
  const auto args = QzOSAL::QzMakeFormatArgs(3);
  const QzOSAL::QzFormatArgs list(args.data(), args.size());
  EXPECT_EQ(impl.WriteV(5, 0, TEXT("after close %d"), &list), 0);
  EXPECT_EQ(capture.Texts(), std::vector<qzvtest::WideText>{TEXT("after close 3")});
}

TEST(Logger, ProcessWideLoggerStartsAtThresholdFive) {
  CLogger* logger = QzGetLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->HasImpl());
  // This threshold is state shared by the whole process, unlike the 1 of a fresh CLoggerImpl, so a
  // test that changes it and does not restore it would break this one.
  EXPECT_EQ(logger->GetLevel(), 5);
  EXPECT_EQ(logger->GetSetting1(), 10000000);
  EXPECT_FALSE(logger->IsLevelEnabled(4));
  EXPECT_TRUE(logger->IsLevelEnabled(5));
  EXPECT_EQ(QzGetLogger(), logger) << "one logger per process";
}

TEST(LoggerRegistry, CategoriesRegisterOnceAndReportLevelOne) {
  CLoggerRegistryItem& trace = QzTraceLoggingCategory();
  CLoggerRegistryItem& allocator = QzVideoAllocatorCategory();
  EXPECT_TRUE(trace.Name() == TEXT("Trace logging"));
  EXPECT_TRUE(allocator.Name() == TEXT("Video Allocator"));
  EXPECT_EQ(trace.GetLevel(), 1);
  EXPECT_EQ(allocator.GetLevel(), 1);

  CLoggerRegistryImpl& registry = QzLoggerRegistry();
  EXPECT_TRUE(registry.Contains(&trace));
  EXPECT_TRUE(registry.Contains(&allocator));
  EXPECT_FALSE(registry.Add(&trace)) << "already registered";
  EXPECT_FALSE(registry.Add(nullptr));

  {
    // The constructor enters the item into the process-wide registry by itself, and a null name
    // becomes an empty one.
    CLoggerRegistryItem local(nullptr, 9, GUID{}, GUID{});
    EXPECT_TRUE(local.Name().IsEmpty());
    EXPECT_EQ(local.GetLevel(), 1) << "the constructor's level is not kept";
    EXPECT_TRUE(registry.Contains(&local));
    CLoggerRegistryImpl other;
    EXPECT_FALSE(other.Remove(&local)) << "not registered there";
    // Registries are independent: the item joins a second one while still in the first. It is
    // removed again before either object is destroyed.
    EXPECT_TRUE(other.Add(&local));
    EXPECT_TRUE(other.Remove(&local));
  }
  EXPECT_TRUE(registry.Contains(&trace));
}

TEST(LoggerRegistry, ItemLeavesTheRegistryWhenDestroyed) {
  CLoggerRegistryItem* item = new CLoggerRegistryItem(TEXT("temporary"), 1, GUID{}, GUID{});
  // After the delete this address serves only as a lookup key, so Contains must not read through
  // it.
  const CLoggerRegistryItem* address = item;
  EXPECT_TRUE(QzLoggerRegistry().Contains(address));
  delete item;
  EXPECT_FALSE(QzLoggerRegistry().Contains(address));
}

TEST(AutoCriticalSection, HoldsAndLeavesItsLock) {
  CRITICAL_SECTION a, b;
  InitializeCriticalSection(&a);
  InitializeCriticalSection(&b);
  {
    // With 0 the guard only remembers the lock; with 1, as in the Attach call below, it enters at
    // once.
    CAutoCriticalSection lock(&a, 0);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_FALSE(HeldElsewhere(&a));
    lock.Lock();
    lock.Lock();  // once held, Lock does not enter again
    EXPECT_TRUE(HeldElsewhere(&a));
    // Had the second Lock entered again, the recursion count would be 2 here and this single
    // Unlock would leave the lock held.
    lock.Unlock();
    EXPECT_FALSE(HeldElsewhere(&a)) << "one Unlock leaves a lock entered once";
    lock.Lock();
    lock.Attach(&b, 1);
    EXPECT_FALSE(HeldElsewhere(&a)) << "Attach leaves the old lock";
    EXPECT_TRUE(HeldElsewhere(&b));
  }
  EXPECT_FALSE(HeldElsewhere(&b)) << "the destructor leaves the lock";
  {
    // With no lock to enter, the request to lock is ignored and the destructor has nothing to
    // leave.
    CAutoCriticalSection none(nullptr, 1);
    EXPECT_FALSE(none.IsLocked());
  }
  // Both guards are out of scope by now; a critical section must not be deleted while a guard
  // still holds it or will leave it later.
  DeleteCriticalSection(&a);
  DeleteCriticalSection(&b);
}

}  // namespace
