// Threads, condition variables and the environment under their Win32 names, as decoding ahead
// uses them: a thread's end is waited for and its code read, a handle closed before the thread
// ends leaves the thread to finish and free itself, and nothing but a thread or file handle is
// accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/qzwin.h"

namespace {

struct Gate {
  CRITICAL_SECTION cs;
  CONDITION_VARIABLE cv;
  bool open = false;
  std::atomic<int> ran{0};
  Gate() {
    InitializeCriticalSection(&cs);
    InitializeConditionVariable(&cv);
  }
  ~Gate() {
    QzDeleteConditionVariable(&cv);
    DeleteCriticalSection(&cs);
  }
  void Open() {
    EnterCriticalSection(&cs);
    open = true;
    WakeAllConditionVariable(&cv);
    LeaveCriticalSection(&cs);
  }
};

DWORD WINAPI WaitAtGate(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  EnterCriticalSection(&gate->cs);
  EnterCriticalSection(&gate->cs);  // recursive: the sleep needs the lock entered once
  LeaveCriticalSection(&gate->cs);
  while (!gate->open) SleepConditionVariableCS(&gate->cv, &gate->cs, INFINITE);
  LeaveCriticalSection(&gate->cs);
  gate->ran.fetch_add(1);
  return 42;
}

TEST(ThreadsPosix, WaitEndsAfterTheThreadAndGivesItsExitCode) {
  Gate gate;
  HANDLE threads[3];
  for (HANDLE& t : threads) {
    t = CreateThread(nullptr, 0, &WaitAtGate, &gate, 0, nullptr);
    ASSERT_NE(t, nullptr);
  }
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(threads[0], &code));
  EXPECT_EQ(code, STILL_ACTIVE) << "the gate is still shut";
  gate.Open();
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0) << "a second wait returns at once";
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));
  }
  EXPECT_EQ(gate.ran.load(), 3);
}

TEST(ThreadsPosix, AHandleClosedWhileTheThreadRunsLeavesItToFinish) {
  Gate gate;
  HANDLE t = CreateThread(nullptr, 0, &WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  gate.Open();
  while (gate.ran.load() == 0) std::this_thread::yield();
  // The thread frees its object on its way out (the sanitizer runs see a leak or a double free).
}

TEST(ThreadsPosix, RefusesWhatItCannotDo) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  int notAHandle[8] = {};
  EXPECT_EQ(WaitForSingleObject(notAHandle, INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(notAHandle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Gate gate;
  gate.Open();
  HANDLE t = CreateThread(nullptr, 0, &WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_FAILED) << "only INFINITE waits";
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(t));
}

TEST(EnvironmentPosix, GetCopiesOrSaysHowMuchRoomItNeeds) {
  ASSERT_TRUE(SetEnvironmentVariableA("QZV_TEST_VARIABLE", "abc"));
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(GetEnvironmentVariableA("QZV_TEST_VARIABLE", buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer), "abc");
  char small[3] = "xx";
  EXPECT_EQ(GetEnvironmentVariableA("QZV_TEST_VARIABLE", small, sizeof small), 4u) << "length + 1";
  EXPECT_EQ(std::string(small), "xx") << "nothing copied";
  ASSERT_TRUE(SetEnvironmentVariableA("QZV_TEST_VARIABLE", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QZV_TEST_VARIABLE", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_FALSE(SetEnvironmentVariableA("A=B", "1")) << "a name holds no '='";
}

}  // namespace
