// The extended-length form the Windows file layer opens long names by; its rules run on every
// platform (long_names_windows_test.cpp opens such a name).
#include <gtest/gtest.h>

#include <string>

#include "platform/qzwin.h"

namespace {

using Text = std::basic_string<WCHAR>;

// Runs a table of paths through QzExtendedLengthPath and compares the whole result, so an unwanted
// change shows as well as a missing one. Ascii widens char by char, which is enough because the
// paths hold only 7-bit characters.
Text Ascii(const std::string& s) { return Text(s.begin(), s.end()); }

TEST(ExtendedLengthPath, PrefixesOnlyFullPathsOfMaxPathOrMore) {
  // 250 + 5 = 255 characters. Even the shortest use, the relative path with x.qzv, reaches 260, so
  // the relative, drive-relative and rooted cases stay unchanged because of their form and not
  // their length. The mixed separators show that a slash in the middle of a path is converted too.
  const std::string folders = std::string(250, 'f') + "\\sub/";  // with the drive: over MAX_PATH
  // 3 for the drive, 250 for the folder and 6 for the file name make 259; the terminator fills the
  // 260th place of MAX_PATH.
  const std::string at259 = "C:\\" + std::string(250, 'g') + "\\x.qzv";   // 259 characters: fits
  const std::string at260 = "C:\\" + std::string(251, 'g') + "\\x.qzv";   // 260: does not
  ASSERT_EQ(at259.size(), 259u);
  ASSERT_EQ(at260.size(), 260u);
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  } const cases[] = {
      {"short full path as given", "C:\\a\\x.qzv", "C:\\a\\x.qzv"},
      {"259 characters fit MAX_PATH with the terminator", at259, at259},
      {"260 characters get the prefix", at260, "\\\\?\\" + at260},
      {"drive path, slashes become backslashes", "D:/" + folders + "x.qzv",
       "\\\\?\\D:\\" + std::string(250, 'f') + "\\sub\\x.qzv"},
      {"UNC path", "\\\\server\\share\\" + folders + "x.qzv",
       "\\\\?\\UNC\\server\\share\\" + std::string(250, 'f') + "\\sub\\x.qzv"},
      {"UNC path with slashes", "//server/share/" + folders + "x.qzv",
       "\\\\?\\UNC\\server\\share\\" + std::string(250, 'f') + "\\sub\\x.qzv"},
      {"already extended", "\\\\?\\C:\\" + folders + "x.qzv", "\\\\?\\C:\\" + folders + "x.qzv"},
      {"device namespace", "\\\\.\\C:\\" + folders + "x.qzv", "\\\\.\\C:\\" + folders + "x.qzv"},
      {"relative: not a full path", folders + "x.qzv", folders + "x.qzv"},
      {"drive-relative: not a full path", "C:" + folders + "x.qzv", "C:" + folders + "x.qzv"},
      {"rooted without a drive: not a full path", "\\" + folders + "x.qzv", "\\" + folders + "x.qzv"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QzExtendedLengthPath(Ascii(c.path).c_str()), Ascii(c.expected));
  }
}

}  // namespace
