// Module file names when memory runs out: GetModuleFileNameW answers ERROR_NOT_ENOUGH_MEMORY and
// keeps nothing it allocated (the C library's buffer of the resolved path included).
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/qzwin.h"

namespace {
// Armed by a test: the next operator new of this program throws std::bad_alloc.
std::atomic<bool> g_failNextNew{false};
}  // namespace

// The replacements keep malloc and free underneath, so that they mix with every other allocation
// of the program; every form that a sanitizer's runtime would otherwise provide is replaced
// together, so that no block is made by one allocator and freed by another.
void* operator new(std::size_t size) {
  if (g_failNextNew.exchange(false)) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// GCC takes the free below for a mismatch wherever it inlines a new and a delete of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(ModuleFileName, AFailedAllocationLeaksNothing) {
  // A module with a name of its own (the executable has none in the link map); the path is ASCII.
  const std::string path = QZV_MODULE_PATH;
  const std::u16string wide(path.begin(), path.end());
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
  ASSERT_NE(module, nullptr);
  WCHAR name[4096];
  ASSERT_GT(GetModuleFileNameW(module, name, 4096), 0u) << "works while memory lasts";

  // Many failed calls, so that a leak stands out from the allocator's own caching.
  constexpr int kCalls = 1000;
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kCalls; ++i) {
    g_failNextNew = true;  // the copy of the resolved path
    SetLastError(0);
    ASSERT_EQ(GetModuleFileNameW(module, name, 4096), 0u);
    ASSERT_FALSE(g_failNextNew) << "the call allocated";
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  const std::size_t after = mallinfo2().uordblks;
  g_failNextNew = false;
  EXPECT_LT(static_cast<long long>(after) - static_cast<long long>(before), 4096)
      << "bytes still allocated after " << kCalls << " failed calls";
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
