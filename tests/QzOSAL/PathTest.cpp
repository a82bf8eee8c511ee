// QzPath: parsing, the rebuilding setters, Combine and Canonicalize under both separator rule
// sets, and the known folders on this platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "QzOSAL/QzPath.h"

using QzOSAL::QzPath;
using QzOSAL::QzPathStyle;

namespace {

constexpr QzPathStyle W = QzPathStyle::Windows;
constexpr QzPathStyle P = QzPathStyle::Posix;

std::string Utf8(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}
std::string Utf8(const QzOSAL::QzString& s) { return Utf8(s.Text()); }

TEST(QzPath, ParsesParts) {
  struct Case {
    const char* name;
    QzPathStyle style;
    const WCHAR* path;
    const WCHAR* drive;
    const WCHAR* directory;
    const WCHAR* fileName;
    const WCHAR* extension;
  };
  const std::u16string longDirPart = u"\\" + std::u16string(300, u'd') + u"\\";
  const std::u16string longDir = u"C:" + longDirPart + u"f.txt";
  const std::vector<Case> cases = {
      {"local", W, u"C:\\Host\\host.exe", u"C:", u"\\Host\\", u"host", u".exe"},
      {"bare drive gets a backslash", W, u"C:", u"C:", u"\\", u"", u""},
      {"bare drive gets a slash (POSIX)", P, u"C:", u"C:", u"/", u"", u""},
      {"drive without directory", W, u"C:file.txt", u"C:", u"\\", u"file", u".txt"},
      {"UNC server only", W, u"\\\\server", u"\\\\server", u"", u"", u""},
      {"UNC server and share", W, u"\\\\server\\share", u"\\\\server\\share", u"\\", u"", u""},
      {"UNC share with trailing backslash", W, u"\\\\server\\share\\", u"\\\\server\\share", u"\\", u"", u""},
      {"UNC file", W, u"\\\\server\\share\\dir\\f.txt", u"\\\\server\\share", u"\\dir\\", u"f", u".txt"},
      {"UNC with forward slashes", P, u"//server/share/dir/f.txt", u"//server/share", u"/dir/", u"f", u".txt"},
      {"URL", W, u"http://host/a/b.c/file.tar.gz", u"http://host", u"/a/b.c/", u"file.tar", u".gz"},
      {"URL host only", W, u"http://host", u"http://host", u"", u"", u""},
      {"URL with backslash", W, u"file://host\\dir\\x", u"file://host", u"\\dir\\", u"x", u""},
      {"relative", W, u"rel\\dir.d\\name", u"", u"rel\\dir.d\\", u"name", u""},
      {"POSIX absolute", P, u"/usr/lib/x.so", u"", u"/usr/lib/", u"x", u".so"},
      {"mixed separators", W, u"C:/a\\b/c.d", u"C:", u"/a\\b/", u"c", u".d"},
      {"dot in directory only", P, u"/a.b/name", u"", u"/a.b/", u"name", u""},
      {"leading dot is the extension", P, u"/home/.profile", u"", u"/home/", u"", u".profile"},
      {"empty", W, u"", u"", u"", u"", u""},
      {"directory longer than 255 is kept whole", W, longDir.c_str(), u"C:", longDirPart.c_str(), u"f", u".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QzPath path(c.path, c.style);
    // File name first on purpose: each pair of parts is parsed on its own.
    EXPECT_EQ(Utf8(path.GetFileName()), Utf8(c.fileName));
    EXPECT_EQ(Utf8(path.GetDrive()), Utf8(c.drive));
    EXPECT_EQ(Utf8(path.GetDirectory()), Utf8(c.directory));
    EXPECT_EQ(Utf8(path.GetExtension()), Utf8(c.extension));
  }
}

enum class Op { SetExtension, SetFileNameAndExtension, SetDirectory, Combine, Canonicalize };

struct OpCase {
  const char* name;
  QzPathStyle style;
  const WCHAR* path;
  Op op;
  const WCHAR* argument;
  const WCHAR* expected;
  std::optional<bool> result;  // for Combine and Canonicalize
};

void RunOpCases(const std::vector<OpCase>& cases) {
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    QzPath path(c.path, c.style);
    bool result = true;
    switch (c.op) {
      case Op::SetExtension: path.SetExtension(c.argument); break;
      case Op::SetFileNameAndExtension: path.SetFileNameAndExtension(c.argument); break;
      case Op::SetDirectory: path.SetDirectory(c.argument); break;
      case Op::Combine: result = path.Combine(c.argument); break;
      case Op::Canonicalize: result = path.Canonicalize(); break;
    }
    EXPECT_EQ(Utf8(path.FullPath()), Utf8(c.expected));
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    }
  }
}

TEST(QzPath, OperationsWindowsRules) {
  const std::u16string deep = u"C:\\" + std::u16string(300, u'x') + u"\\.\\f";
  const std::u16string longRelative = std::u16string(300, u'y') + u"\\";
  RunOpCases({
      {"sibling of the module", W, u"D:\\Host\\Plugins\\QZVReader_x64.dll", Op::SetFileNameAndExtension,
       u"QZJPEG_x64.dll", u"D:\\Host\\Plugins\\QZJPEG_x64.dll", {}},
      {"sibling on an empty path is the bare name", W, u"", Op::SetFileNameAndExtension, u"QZJPEG_x64.dll",
       u"QZJPEG_x64.dll", {}},
      {"name without a dot has no extension", W, u"C:\\a\\b.txt", Op::SetFileNameAndExtension, u"README",
       u"C:\\a\\README", {}},
      {"trailing blanks leave the file name", W, u"C:\\a\\", Op::SetFileNameAndExtension, u"name  ", u"C:\\a\\name",
       {}},
      {"UNC share gets a file", W, u"\\\\server\\share", Op::SetFileNameAndExtension, u"f.txt",
       u"\\\\server\\share\\f.txt", {}},
      {"extension replaced", W, u"C:\\Host\\host.exe", Op::SetExtension, u"log", u"C:\\Host\\host.log", {}},
      {"empty extension removes it", W, u"C:\\Host\\host.exe", Op::SetExtension, u"", u"C:\\Host\\host", {}},
      {"extension trimmed", W, u"C:\\Host\\host.exe", Op::SetExtension, u".txt \t", u"C:\\Host\\host.txt", {}},
      {"UNC extension", W, u"\\\\srv\\share\\dir\\f.txt", Op::SetExtension, u"log", u"\\\\srv\\share\\dir\\f.log",
       {}},
      {"URL extension", W, u"http://host/a/b.html", Op::SetExtension, u"htm", u"http://host/a/b.htm", {}},
      {"rooted path without drive keeps its root", W, u"\\x.dll", Op::SetExtension, u"bak", u"\\x.bak", {}},
      {"directory with backslashes and a blank", W, u"C:\\x.txt", Op::SetDirectory, u"dir\\\\\\ ",
       u"C:\\dir\\x.txt", {}},
      {"directory gets both backslashes under a drive", W, u"C:\\x.txt", Op::SetDirectory, u"dir", u"C:\\dir\\x.txt",
       {}},
      {"empty directory under a drive", W, u"C:\\a\\x.txt", Op::SetDirectory, u"", u"C:\\x.txt", {}},
      {"forward slashes are kept", W, u"C:\\x", Op::SetDirectory, u"/fwd/", u"C:/fwd/x", {}},
      {"trailing forward slashes are not a backslash run", W, u"a.txt", Op::SetDirectory, u"d//", u"d//a.txt", {}},
      {"relative directory without drive", W, u"x.txt", Op::SetDirectory, u"a", u"a\\x.txt", {}},
      {"combine program files", W, u"C:\\Program Files\\", Op::Combine, u"VSTPlugins\\",
       u"C:\\Program Files\\VSTPlugins\\", true},
      {"combine keeps the file", W, u"C:\\a\\b\\x.dll", Op::Combine, u"..\\lib\\", u"C:\\a\\lib\\x.dll", true},
      {"combine on an empty path", W, u"", Op::Combine, u"sub\\", u"sub\\", true},
      {"combine refuses a file name", W, u"C:\\a\\", Op::Combine, u"sub\\f.txt", u"C:\\a\\", false},
      {"combine refuses a drive", W, u"C:\\a\\", Op::Combine, u"D:\\x\\", u"C:\\a\\", false},
      {"combine refuses a result past MAX_PATH", W, u"C:\\a\\", Op::Combine,
       longRelative.c_str(), u"C:\\a\\", false},
      {"canonicalize dot-dot", W, u"C:\\a\\b\\..\\c\\x.dll", Op::Canonicalize, nullptr, u"C:\\a\\c\\x.dll", true},
      {"canonicalize dot", W, u"C:\\a\\.\\b\\x", Op::Canonicalize, nullptr, u"C:\\a\\b\\x", true},
      {"canonicalize never climbs above the drive", W, u"C:\\..\\..\\x", Op::Canonicalize, nullptr, u"C:\\x", true},
      {"canonicalize UNC", W, u"\\\\srv\\share\\a\\..\\b\\f", Op::Canonicalize, nullptr, u"\\\\srv\\share\\b\\f",
       true},
      {"nothing to canonicalize", W, u"C:\\a\\x.dll", Op::Canonicalize, nullptr, u"C:\\a\\x.dll", false},
      {"root directory is left alone", W, u"C:\\..x", Op::Canonicalize, nullptr, u"C:\\..x", false},
      {"forward-slash dots are not a Windows sequence", W, u"C:/a/../b/x", Op::Canonicalize, nullptr, u"C:/a/../b/x",
       false},
      {"canonicalize past MAX_PATH changes nothing", W, deep.c_str(), Op::Canonicalize, nullptr, deep.c_str(), false},
  });
}

TEST(QzPath, OperationsPosixRules) {
  RunOpCases({
      {"sibling of the module", P, u"/opt/host/plugins/QZVReader_x64.so", Op::SetFileNameAndExtension,
       u"QZJPEG_x64.so", u"/opt/host/plugins/QZJPEG_x64.so", {}},
      {"extension replaced", P, u"/usr/bin/host", Op::SetExtension, u"log", u"/usr/bin/host.log", {}},
      {"root directory is kept", P, u"/x.so", Op::SetExtension, u"log", u"/x.log", {}},
      {"separator run and blank collapse to a slash", P, u"x.txt", Op::SetDirectory, u"dir\\\\/ ", u"dir/x.txt", {}},
      {"added separators are slashes under a drive", P, u"C:/x.txt", Op::SetDirectory, u"dir", u"C:/dir/x.txt", {}},
      {"empty directory leaves a relative name", P, u"/a/x", Op::SetDirectory, u"", u"x", {}},
      {"combine", P, u"/opt/", Op::Combine, u"VSTPlugins/", u"/opt/VSTPlugins/", true},
      {"combine adds the leading slash", P, u"/opt/a/f", Op::Combine, u"../b/", u"/opt/b/f", true},
      {"canonicalize", P, u"/a/b/../c/x.so", Op::Canonicalize, nullptr, u"/a/c/x.so", true},
      {"canonicalize Windows path under POSIX rules", P, u"C:\\a\\b\\..\\c\\x.dll", Op::Canonicalize, nullptr,
       u"C:\\a\\c\\x.dll", true},
      {"nothing to canonicalize", P, u"/a/x.so", Op::Canonicalize, nullptr, u"/a/x.so", false},
  });
}

TEST(QzPath, CopiesAndResetsParts) {
  QzPath a(u"C:\\a\\b.txt", W);
  EXPECT_EQ(Utf8(a.GetDirectory()), "\\a\\");
  QzPath b = a;
  EXPECT_EQ(Utf8(b.GetExtension()), ".txt");
  EXPECT_EQ(b.Style(), W);
  b.SetPath(u"/x/y.z");
  EXPECT_EQ(Utf8(b.GetDirectory()), "/x/") << "SetPath drops the cached parts";
  EXPECT_EQ(Utf8(a.FullPath()), "C:\\a\\b.txt");
  EXPECT_TRUE(QzOSAL::QzFormat(u"[%s]", a) == u"[C:\\a\\b.txt]") << "formats as its full path";
}

class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::vector<const char*> names) : m_names(std::move(names)) {
    for (const char* n : m_names) {
      const char* v = std::getenv(n);
      m_saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      if (m_saved[i]) {
        setenv(m_names[i], m_saved[i]->c_str(), 1);
      } else {
        unsetenv(m_names[i]);
      }
    }
  }

 private:
  std::vector<const char*> m_names;
  std::vector<std::optional<std::string>> m_saved;
};

TEST(QzPath, KnownFoldersOnPosix) {
  if (QZ_PLATFORM_WINDOWS) GTEST_SKIP() << "POSIX folder mapping";
  EnvironmentGuard guard({"TMPDIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"});
  setenv("TMPDIR", "/var/tmp/qz", 1);
  setenv("HOME", "/home/qz", 1);
  setenv("XDG_CONFIG_HOME", "/etc/qzcfg/", 1);
  unsetenv("XDG_DATA_HOME");

  struct Case {
    const char* name;
    int type;
    const WCHAR* relative;
    const WCHAR* expected;
  };
  const std::vector<Case> cases = {
      {"temporary folder from TMPDIR", 7, nullptr, u"/var/tmp/qz/"},
      {"application data from XDG_CONFIG_HOME", 0, nullptr, u"/etc/qzcfg/"},
      {"relative path combined", 0, u"Vendor/App/", u"/etc/qzcfg/Vendor/App/"},
      {"relative path with a file name is not combined", 0, u"Vendor/app.ini", u"/etc/qzcfg/"},
      {"local application data falls back to HOME", 15, nullptr, u"/home/qz/.local/share/"},
      {"documents", 18, nullptr, u"/home/qz/"},
      {"documents (second type)", 34, nullptr, u"/home/qz/"},
      {"profile", 19, nullptr, u"/home/qz/"},
      {"program files has no counterpart", 21, nullptr, u""},
      {"VSTPlugins needs program files", 36, nullptr, u""},
      {"drives has no counterpart", 11, nullptr, u""},
      {"unknown type is the desktop, none here", 99, u"x/", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8(QzPath(c.type, c.relative).FullPath()), Utf8(c.expected));
  }

  unsetenv("TMPDIR");
  EXPECT_EQ(Utf8(QzPath(7, nullptr).FullPath()), "/tmp/");
  unsetenv("HOME");
  EXPECT_TRUE(QzPath(19, nullptr).IsEmpty()) << "no HOME: the lookup fails cleanly";

  WCHAR tiny[3];
  EXPECT_EQ(GetTempPathW(3, tiny), 6u) << "too small: the size needed, terminator included";
}

TEST(QzPath, ExecutableFolders) {
  WCHAR buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH)) << "test binary path too long for this check";
  const std::u16string exe(buffer, n);

  QzPath file(43, nullptr);
  EXPECT_EQ(Utf8(file.FullPath()), Utf8(exe.c_str()));
  QzPath folder(42, nullptr);
  const std::size_t cut = exe.find_last_of(u"\\/");
  EXPECT_EQ(Utf8(folder.FullPath()), Utf8(exe.substr(0, cut + 1).c_str())) << "file name removed, separator kept";

  QzPath log(43, nullptr);
  log.SetExtension(u"log");
  EXPECT_TRUE(log.FullPath().EndsWith(u"tests_QzOSAL.log")) << Utf8(log.FullPath());
}

}  // namespace
