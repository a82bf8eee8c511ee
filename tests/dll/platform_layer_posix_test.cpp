// The POSIX platform pieces the plug-in frame relies on: code-page conversion, interlocked
// operations, critical sections, module loading and the registry stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/qzwin.h"

namespace {

// Calls the Windows-style functions directly and checks the return value together with the
// thread's last error, which is usually set to 0 first so that an old code cannot pass for a new
// one. Conversion cases go through a sizing call with no buffer, then a second call into a buffer
// of exactly that size. ToWide packs these two steps: it reports the count and error of the sizing
// call and returns an empty string when that call fails, so callers tell failure from the count.
// The module cases load a real file, and balance each successful load with a free.
std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0, int* result = nullptr, DWORD* error = nullptr) {
  SetLastError(0);
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (result) *result = n;
  if (error) *error = GetLastError();
  if (n <= 0) return {};
  // The source length is passed explicitly, so the count covers no terminator and the string is
  // exactly n units long.
  std::u16string w(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n), n);
  return w;
}

// The surrogate row traced: U+1F3A5 less 0x10000 is 0xF3A5, which splits into D83C and DFA5, so
// two units come back. The number of U+FFFD differs by input: E2 82 at the end is one valid
// beginning and gives one, while in ED A0 80 the A0 may not follow ED, so each byte gives its own.
TEST(CodePage, Utf8ToUtf16) {
  struct Case {
    const char* name;
    std::string in;
    DWORD flags;
    std::u16string out;   // expected when ok
    DWORD error;          // expected last error when the call fails (0: succeeds)
  } cases[] = {
      {"ASCII", "QZV", 0, u"QZV", 0},
      {"two-byte sequence", "\xC3\xA9", 0, u"\u00E9", 0},
      {"three-byte sequence", "\xE2\x82\xAC", 0, u"\u20AC", 0},
      {"four-byte sequence becomes a surrogate pair", "\xF0\x9F\x8E\xA5", 0, u"\U0001F3A5", 0},
      {"embedded zero is converted, not a terminator", std::string("a\0b", 3), 0, std::u16string(u"a\0b", 3), 0},
      // Ill-formed input, reason beside each: replaced with U+FFFD per maximal subpart.
      {"lone continuation byte", "a\x80z", 0, u"a\uFFFDz", 0},
      {"overlong encoding of '/'", "\xC0\xAF", 0, u"\uFFFD\uFFFD", 0},
      {"encoded surrogate D800", "\xED\xA0\x80", 0, u"\uFFFD\uFFFD\uFFFD", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
      {"sequence cut by the end", "ab\xE2\x82", 0, u"ab\uFFFD", 0},
      {"strict: cut sequence fails", "ab\xE2\x82", MB_ERR_INVALID_CHARS, u"", ERROR_NO_UNICODE_TRANSLATION},
      {"strict: overlong fails", "\xC0\xAF", MB_ERR_INVALID_CHARS, u"", ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (UINT cp : {CP_ACP, CP_UTF8}) {
      // The ANSI code page keeps ill-formed bytes instead (tests/platform/names_posix_test.cpp).
      if (cp == CP_ACP && c.out.find(u'\uFFFD') != std::u16string::npos) continue;
      int n = 0;
      DWORD error = 0;
      std::u16string w = ToWide(cp, c.in, c.flags, &n, &error);
      // Strict rows expect an empty text, so the skip above does not catch them and they must fail
      // under both code pages.
      if (c.error) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(error, c.error);
      } else {
        EXPECT_EQ(w, c.out);
      }
    }
  }
}

TEST(CodePage, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    UINT cp;
    DWORD flags;
    std::string out;
    DWORD error;
  } cases[] = {
      {"ASCII", u"Internal QZV Import", CP_ACP, 0, "Internal QZV Import", 0},
      {"BMP characters", u"\u00E9\u20AC", CP_UTF8, 0, "\xC3\xA9\xE2\x82\xAC", 0},
      {"surrogate pair", u"\U0001F3A5", CP_UTF8, 0, "\xF0\x9F\x8E\xA5", 0},
      // Lone surrogates, reason beside each.
      {"lone high surrogate in UTF-8 becomes U+FFFD", u"a\xD800z", CP_UTF8, 0, "a\xEF\xBF\xBDz", 0},
      {"lone low surrogate in the ANSI code page becomes '?'", u"a\xDC00", CP_ACP, 0, "a?", 0},
      {"strict: lone surrogate fails", u"\xD800", CP_UTF8, WC_ERR_INVALID_CHARS, "", ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    int n = WideCharToMultiByte(c.cp, c.flags, c.in.data(), static_cast<int>(c.in.size()), nullptr, 0, nullptr, nullptr);
    if (c.error) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    // Stops here on a failed sizing call, before n becomes a buffer size.
    ASSERT_GT(n, 0);
    std::string s(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.in.data(), static_cast<int>(c.in.size()), s.data(), n, nullptr,
                                  nullptr),
              n);
    EXPECT_EQ(s, c.out);
  }
}

TEST(CodePage, TerminatorsBuffersAndBadArguments) {
  // -1: the terminator is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "QZV", -1, nullptr, 0), 4);
  // Filled with ones, so the comparison below finds the end of the text only if the call wrote the
  // terminator itself.
  WCHAR w[4] = {1, 1, 1, 1};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "QZV", -1, w, 4), 4);
  EXPECT_EQ(std::u16string(w), u"QZV");
  // Three bytes for the euro sign, E2 82 AC, and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);

  struct Bad {
    const char* name;
    std::function<int()> call;
    DWORD error;
  } bad[] = {
      {"buffer one unit short", [&] { return MultiByteToWideChar(CP_ACP, 0, "QZV", -1, w, 3); },
       ERROR_INSUFFICIENT_BUFFER},
      {"zero source length", [&] { return MultiByteToWideChar(CP_ACP, 0, "QZV", 0, w, 4); }, ERROR_INVALID_PARAMETER},
      {"null source", [&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, -1, w, 4); }, ERROR_INVALID_PARAMETER},
      {"negative length other than -1", [&] { return MultiByteToWideChar(CP_ACP, 0, "QZV", -2, w, 4); },
       ERROR_INVALID_PARAMETER},
      {"code page without a converter", [&] { return MultiByteToWideChar(1252, 0, "QZV", -1, w, 4); },
       ERROR_INVALID_PARAMETER},
      {"wide buffer one byte short", [&] {
         // Room for the three bytes of the character but not for the terminator that length -1
         // adds.
         char out[3];
         return WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, out, 3, nullptr, nullptr);
       }, ERROR_INSUFFICIENT_BUFFER},
      {"UTF-8 takes no default character",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, nullptr, 0, "?", nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    SetLastError(0);
    EXPECT_EQ(b.call(), 0);
    EXPECT_EQ(GetLastError(), b.error);
  }
  BOOL usedDefault = FALSE;
  char out[8];
  // With a length of 1 no terminator is written, so only out[0] may be read afterwards.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\xD800", 1, out, 8, "#", &usedDefault), 1);
  EXPECT_EQ(out[0], '#');
  EXPECT_TRUE(usedDefault);
}

// Increment and decrement return the new value, while the exchange and add forms return the old
// one. Compare-exchange takes the new value before the comparand: with v at 9, (1, 8) changes
// nothing and (1, 9) stores 1.
TEST(Interlocked, ResultsAreThoseOfWindows) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9) << "no match: value kept, old value returned";
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
  EXPECT_EQ(v, 11);
}

// A non-atomic increment could lose updates and end below 4 * 100000. The plain read of count is
// sound only after every thread is joined.
TEST(Interlocked, ConcurrentIncrementsAreNotLost) {
  LONG count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) InterlockedIncrement(&count);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 400000);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner enters again
  BOOL otherGot = TRUE;
  // The attempt needs another thread, because the owner would simply enter again. Joining at once
  // makes otherGot readable on the next line.
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot) << "still held once";
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    // Ownership belongs to the thread that entered, so it must leave here, before the section is
    // deleted.
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot);
  DeleteCriticalSection(&cs);
}

std::u16string Wide(const char* s) {
  std::u16string w;
  // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9, where a signed char would
  // widen to 0xFFE9. Bytes are widened one by one, not decoded, so this suits ASCII text.
  for (; *s; ++s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return w;
}

TEST(Module, LoadLookUpNameAndFree) {
  const std::u16string path = Wide(QZV_MODULE_PATH);
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "DllGetClassObject"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, "CreateReader"), nullptr) << "internal functions are not exported";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  WCHAR name[4096];
  DWORD n = GetModuleFileNameW(m, name, 4096);
  EXPECT_EQ(std::u16string(name, n), path);
  // Too small: cut, terminated, the buffer size returned.
  WCHAR small[8];
  // Eight units hold seven characters and the terminator, hence the seven-character prefix
  // expected below.
  EXPECT_EQ(GetModuleFileNameW(m, small, 8), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(small), path.substr(0, 7));

  // The .dll name of the same file finds the .so.
  std::u16string dllName = path.substr(0, path.size() - 3) + u".dll";
  // The second load yields the same handle but counts as a load of its own, so it gets its own
  // FreeLibrary.
  HMODULE again = LoadLibraryExW(dllName.c_str(), nullptr, 0);
  EXPECT_EQ(again, m);
  if (again) {
    EXPECT_TRUE(FreeLibrary(again));
  }
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(Module, FailuresSetTheLastError) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(u"/nonexistent/QZJPEG_x64.dll", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // A file that is there but no module: a folder, a text file.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qzv-module-test";
  // Also creates the parent folder, which the text file on the next line needs.
  std::filesystem::create_directories(folder / "folder.so");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load is tried.
  std::ofstream(folder / "text.so") << "not a module\n";
  for (const char* name : {"/folder.so", "/text.so"}) {
    SCOPED_TRACE(name);
    const std::string native = folder.string() + name;  // ASCII
    const std::u16string path(native.begin(), native.end());
    EXPECT_EQ(LoadLibraryExW(path.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Module, HandleFromAddressAndExecutableName) {
  HMODULE self = nullptr;
  // The unchanged-refcount flag means the handle carries no reference, so it is not freed.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&GetModuleFileNameW), &self));
  EXPECT_EQ(self, QzGetCurrentModule());
  WCHAR a[4096], b[4096];
  ASSERT_GT(GetModuleFileNameW(self, a, 4096), 0u);
  ASSERT_GT(GetModuleFileNameW(nullptr, b, 4096), 0u);
  EXPECT_EQ(std::u16string(a), std::u16string(b)) << "the platform layer is linked into this executable";
  // The executable's path must end in the nine characters of tests_dll. Because find gives the
  // first match, a folder of that name earlier in the path would also fail this.
  EXPECT_EQ(std::u16string(b).find(u"tests_dll"), std::u16string(b).size() - 9);
}

TEST(Registry, KeyDeletionFindsNothing) {
  // The registry call returns its error code directly, so the last error is not consulted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{535B2EAE-41A8-4bf4-8188-70FF5026C7D8}"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(TaskMemory, BlocksComeFromTheCHeap) {
  void* p = CoTaskMemAlloc(48);
  ASSERT_NE(p, nullptr);
  std::free(p);  // a host built separately frees with the C library
  CoTaskMemFree(nullptr);
}

}  // namespace
