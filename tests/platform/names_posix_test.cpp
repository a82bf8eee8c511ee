// Names that are not UTF-8 through the POSIX ANSI code page: every byte string survives the
// round trip through UTF-16, names that differ only in such bytes stay different, and modules
// at such paths are the very files named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace {

std::u16string FromAnsi(const std::string& s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  EXPECT_GT(n, 0) << s;
  std::u16string w(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n), n);
  }
  return w;
}

std::string ToAnsi(const std::u16string& w) {
  BOOL usedDefault = TRUE;
  const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, &usedDefault);
  EXPECT_GT(n, 0);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, &usedDefault),
              n);
  }
  EXPECT_FALSE(usedDefault) << "nothing was replaced";
  return s;
}

TEST(AnsiNames, BytesThatAreNotUtf8SurviveTheRoundTrip) {
  const struct {
    const char* name;
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {"one Latin-1 byte", "take\xFF.qzv", u"take\xDCFF.qzv"},
      {"a lone continuation byte", "a\x80z", u"a\xDC80z"},
      {"overlong '/': both bytes kept, no '/' made", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"cut sequence before a valid one", "\xE2\x82\xE2\x82\xAC", u"\xDCE2\xDC82\u20AC"},
      {"valid UTF-8 is plain text", "gr\xC3\xBC\xC3\x9F", u"gr\u00FC\u00DF"},
      {"U+FFFD itself is valid text", "a\xEF\xBF\xBD", u"a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string wide = FromAnsi(c.bytes);
    EXPECT_EQ(wide, c.wide);
    EXPECT_EQ(ToAnsi(wide), c.bytes);
  }
  EXPECT_NE(FromAnsi("take\xFF.qzv"), FromAnsi("take\xFE.qzv")) << "names that differ only in such bytes";
  EXPECT_NE(FromAnsi("take\xFF.qzv"), FromAnsi("take\xEF\xBF\xBD.qzv")) << "nor the name with U+FFFD";

  // Strict conversions still refuse what is not UTF-8; CP_UTF8 keeps the replacement character.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  char16_t unit = 0;
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xFF", 1, &unit, 1), 1);
  EXPECT_EQ(unit, u'\uFFFD');
  char byte = 0;
  const char16_t escape[] = u"\xDCFF";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, escape, 1, &byte, 1, nullptr, nullptr), 0);
}

// A copy of the plug-in in a folder whose name is not UTF-8, and a decoy where a lossy
// conversion would land (the same name with U+FFFD): the module loaded and reported is the one
// named.
TEST(AnsiNames, ModulesAtSuchPathsAreTheFilesNamed) {
  const qzvtest::TempDir dir;
  const std::string named = dir.Path() + "/m\xFF";
  const std::string decoy = dir.Path() + "/m\xEF\xBF\xBD";
  const std::filesystem::path module = std::filesystem::path(QZV_MODULE_PATH).filename();
  for (const std::string& folder : {named, decoy}) {
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(QZV_MODULE_PATH, std::filesystem::path(folder) / module);
  }
  const std::string path = named + "/" + module.string();
  HMODULE h = LoadLibraryExW(FromAnsi(path).c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  WCHAR loaded[4096];
  const DWORD n = GetModuleFileNameW(h, loaded, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(ToAnsi(std::u16string(loaded, n)), path);
  EXPECT_TRUE(FreeLibrary(h));
}

}  // namespace
