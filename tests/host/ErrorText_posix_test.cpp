// System error texts on POSIX: FormatMessageW and LocalFree.
#include <gtest/gtest.h>

#include <string>

#include "platform/qzwin.h"

namespace {

// Inserts are ignored because no arguments are passed: a text with a placeholder such as %1 must
// come back as it stands.
constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// The text for a code, or nullopt-like empty with ok=false.
bool Text(DWORD code, std::basic_string<WCHAR>& text) {
  WCHAR* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a new buffer's address through this
  // argument, hence the address of the pointer cast to a string pointer. The size 0 is then only a
  // minimum.
  const DWORD n = FormatMessageW(kFlags, nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0) return false;
  // The text is copied before the buffer is freed. The count n leaves out the terminator, which
  // the next line expects at index n.
  text.assign(buffer, n);
  EXPECT_EQ(buffer[n], 0);
  // LocalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(LocalFree(buffer), nullptr);
  return true;
}

TEST(ErrorText, CodesTheSystemMeetsHaveATextEndingInCrLf) {
  const DWORD codes[] = {ERROR_SUCCESS,          ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,    ERROR_ACCESS_DENIED,
                         ERROR_INVALID_HANDLE,   ERROR_NOT_ENOUGH_MEMORY, ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF,
                         ERROR_DISK_FULL,        ERROR_INVALID_PARAMETER, ERROR_MOD_NOT_FOUND,     ERROR_PROC_NOT_FOUND, ERROR_BAD_EXE_FORMAT,
                         0x80004005u /*E_FAIL*/, 0x80004002u /*E_NOINTERFACE*/, 0x80040111u /*CLASS_E_CLASSNOTAVAILABLE*/};
  for (DWORD code : codes) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
    std::basic_string<WCHAR> text;
    ASSERT_TRUE(Text(code, text));
    ASSERT_GT(text.size(), 2u);
    EXPECT_TRUE(text.ends_with(TEXT("\r\n")));
    // The first CR must be the one in the closing pair: "ab\r\n" has 4 characters and its CR at
    // index 2.
    EXPECT_EQ(text.find(TEXT('\r')), text.size() - 2) << "one line only";
  }
  std::basic_string<WCHAR> wrapped, plain;
  // ERROR_HANDLE_EOF is 38, so the wrapped code is 0x80070026; its low 16 bits are the Windows
  // code again.
  ASSERT_TRUE(Text(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)), wrapped));
  ASSERT_TRUE(Text(ERROR_HANDLE_EOF, plain));
  EXPECT_EQ(wrapped, plain) << "HRESULT_FROM_WIN32 keeps the Windows code's text";
}

TEST(ErrorText, CodesWithoutTextFailWithMessageNotFound) {
  struct Case {
    DWORD code;
    const char* why;
  } cases[] = {
      {0x80040200u, "interface range, first code"},
      {0x80040205u, "interface range"},
      {0x8004FFFFu, "interface range, last code"},
      {0x0004000Eu, "the reader's own success code"},
      {0xE0001234u, "unknown"},
      {0x8007FFFFu, "wrapped code without text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WCHAR* buffer = nullptr;
    // Cleared for each code, so that the error read below was set by this call and not left by the
    // one before.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, c.code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr),
              0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  }
}

TEST(ErrorText, CallerBufferMustHoldTextAndTerminator) {
  std::basic_string<WCHAR> text;
  ASSERT_TRUE(Text(ERROR_ACCESS_DENIED, text));
  WCHAR exact[128];
  // The size argument counts characters, not bytes. Passing the text's length leaves out the
  // terminator and must fail; one more is just enough, and the returned count is still the length
  // without it.
  const DWORD size = static_cast<DWORD>(text.size());
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, exact, size, nullptr), 0u)
      << "no room for the terminator";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, exact, size + 1, nullptr), size);
  EXPECT_EQ(std::basic_string<WCHAR>(exact), text);
  // The buffer has ample room for "x", so the zero comes from the kind of source asked for.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, TEXT("x"), 0, 0, exact, 128, nullptr), 0u) << "only system texts";
}

}  // namespace
