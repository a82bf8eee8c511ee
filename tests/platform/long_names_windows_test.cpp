// CreateFileW of the file layer opens a name whose full path is longer than MAX_PATH as written:
// the test programs are no more long-path aware than a host is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace {

TEST(LongNames, FileBelowFoldersOverMaxPathOpensByItsPlainName) {
  qzvtest::TempDir dir;
  std::wstring path = qzvtest::WidePath(dir.Path());
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  // The folders are made through the extended form, which the system takes at any length.
  std::vector<std::wstring> folders;
  while (path.size() < 300) {
    path += L"\\a-folder-name-of-forty-characters-------";
    ASSERT_TRUE(CreateDirectoryW(QzExtendedLengthPath(path.c_str()).c_str(), nullptr)) << GetLastError();
    folders.push_back(path);
  }
  const std::wstring name = path + L"\\file.bin";

  HANDLE made = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD moved = 0;
  EXPECT_TRUE(WriteFile(made, "qzv", 3, &moved, nullptr));
  CloseHandle(made);

  HANDLE opened = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[4] = {};
  EXPECT_TRUE(ReadFile(opened, buffer, 4, &moved, nullptr));
  EXPECT_EQ(std::string(buffer, moved), "qzv");
  CloseHandle(opened);

  // Taken down through the extended form as well.
  EXPECT_TRUE(DeleteFileW(QzExtendedLengthPath(name.c_str()).c_str())) << GetLastError();
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    EXPECT_TRUE(RemoveDirectoryW(QzExtendedLengthPath(f->c_str()).c_str())) << GetLastError();
  }
}

}  // namespace
