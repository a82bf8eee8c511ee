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

// Checks how QzPath splits a path, rebuilds it, joins and canonicalizes directories, and finds
// known folders. W and P name the separator rules outright, so the parsing and operation tables
// run both rule sets on whatever platform builds them. RunOpCases applies one operation per row to
// a fresh path and compares the full path afterwards. The folder tests instead ask the running
// system, and the POSIX one changes environment variables, which EnvironmentGuard puts back at the
// end.
constexpr QzPathStyle W = QzPathStyle::Windows;
constexpr QzPathStyle P = QzPathStyle::Posix;

// Needs a non-null, terminated string. A unit of 0x80 or above becomes '?', so two results prove
// equality just for ASCII text, which is what the path tables hold.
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
    // Holds a drive with its colon, a UNC server with its share, or a URL scheme with its host. It
    // is empty for relative paths and for POSIX absolute ones.
    const WCHAR* drive;
    const WCHAR* directory;
    const WCHAR* fileName;
    // Begins at the last dot of the file name and includes it: "file.tar.gz" splits into
    // "file.tar" and ".gz". A dot in a directory does not count, and ".profile" is an extension
    // with an empty file name.
    const WCHAR* extension;
  };
  // With its two backslashes this part has 302 characters, well over 255. Both strings must stay
  // alive while the table is in use, because its rows hold pointers into them.
  const QzOSAL::QzWideText longDirPart = TEXT("\\") + QzOSAL::QzWideText(300, TEXT('d')) + TEXT("\\");
  const QzOSAL::QzWideText longDir = TEXT("C:") + longDirPart + TEXT("f.txt");
  const std::vector<Case> cases = {
      {"local", W, TEXT("C:\\Host\\host.exe"), TEXT("C:"), TEXT("\\Host\\"), TEXT("host"), TEXT(".exe")},
      {"bare drive gets a backslash", W, TEXT("C:"), TEXT("C:"), TEXT("\\"), TEXT(""), TEXT("")},
      {"bare drive gets a slash (POSIX)", P, TEXT("C:"), TEXT("C:"), TEXT("/"), TEXT(""), TEXT("")},
      {"drive without directory", W, TEXT("C:file.txt"), TEXT("C:"), TEXT("\\"), TEXT("file"), TEXT(".txt")},
      {"UNC server only", W, TEXT("\\\\server"), TEXT("\\\\server"), TEXT(""), TEXT(""), TEXT("")},
      {"UNC server and share", W, TEXT("\\\\server\\share"), TEXT("\\\\server\\share"), TEXT("\\"), TEXT(""), TEXT("")},
      {"UNC share with trailing backslash", W, TEXT("\\\\server\\share\\"), TEXT("\\\\server\\share"), TEXT("\\"), TEXT(""), TEXT("")},
      {"UNC file", W, TEXT("\\\\server\\share\\dir\\f.txt"), TEXT("\\\\server\\share"), TEXT("\\dir\\"), TEXT("f"), TEXT(".txt")},
      {"UNC with forward slashes", P, TEXT("//server/share/dir/f.txt"), TEXT("//server/share"), TEXT("/dir/"), TEXT("f"), TEXT(".txt")},
      {"URL", W, TEXT("http://host/a/b.c/file.tar.gz"), TEXT("http://host"), TEXT("/a/b.c/"), TEXT("file.tar"), TEXT(".gz")},
      {"URL host only", W, TEXT("http://host"), TEXT("http://host"), TEXT(""), TEXT(""), TEXT("")},
      {"URL with backslash", W, TEXT("file://host\\dir\\x"), TEXT("file://host"), TEXT("\\dir\\"), TEXT("x"), TEXT("")},
      {"relative", W, TEXT("rel\\dir.d\\name"), TEXT(""), TEXT("rel\\dir.d\\"), TEXT("name"), TEXT("")},
      {"POSIX absolute", P, TEXT("/usr/lib/x.so"), TEXT(""), TEXT("/usr/lib/"), TEXT("x"), TEXT(".so")},
      {"mixed separators", W, TEXT("C:/a\\b/c.d"), TEXT("C:"), TEXT("/a\\b/"), TEXT("c"), TEXT(".d")},
      {"dot in directory only", P, TEXT("/a.b/name"), TEXT(""), TEXT("/a.b/"), TEXT("name"), TEXT("")},
      {"leading dot is the extension", P, TEXT("/home/.profile"), TEXT(""), TEXT("/home/"), TEXT(""), TEXT(".profile")},
      {"empty", W, TEXT(""), TEXT(""), TEXT(""), TEXT(""), TEXT("")},
      {"directory longer than 255 is kept whole", W, longDir.c_str(), TEXT("C:"), longDirPart.c_str(), TEXT("f"), TEXT(".txt")},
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

TEST(QzPath, FullPathsNameOnePlaceWhateverTheCurrentFolder) {
  struct Case {
    const char* name;
    QzPathStyle style;
    const WCHAR* path;
    // Under Windows rules a path is full if it starts with a drive, colon and separator, or with
    // exactly two separators and then some other character. "C:x.dll" and "\a\x.dll" fail because
    // they still depend on the current folder or drive. Under POSIX rules a leading slash decides,
    // and a drive or a backslash counts for nothing.
    bool full;
  } const cases[] = {
      {"drive and backslash", W, TEXT("C:\\a\\x.dll"), true},
      {"drive and slash", W, TEXT("c:/a/x.dll"), true},
      {"UNC", W, TEXT("\\\\server\\share\\x.dll"), true},
      {"UNC with slashes", W, TEXT("//server/share/x.dll"), true},
      {"extended length", W, TEXT("\\\\?\\C:\\a\\x.dll"), true},
      {"device namespace", W, TEXT("\\\\.\\C:\\a\\x.dll"), true},
      {"bare name: found along the search path", W, TEXT("QZJPEG_x64.dll"), false},
      {"relative folder", W, TEXT("plugins\\x.dll"), false},
      {"drive-relative: the drive's current folder", W, TEXT("C:x.dll"), false},
      {"rooted without a drive: the current drive", W, TEXT("\\a\\x.dll"), false},
      {"two separators and nothing after", W, TEXT("\\\\"), false},
      {"three separators", W, TEXT("\\\\\\a"), false},
      {"empty", W, TEXT(""), false},
      {"POSIX absolute", P, TEXT("/usr/lib/x.so"), true},
      {"POSIX relative", P, TEXT("lib/x.so"), false},
      {"a drive is no root on POSIX", P, TEXT("C:/a/x.so"), false},
      {"a backslash is no root on POSIX", P, TEXT("\\a\\x.so"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QzPath(c.path, c.style).IsFullPath(), c.full);
  }
}

// Tells RunOpCases which method to call. Canonicalize takes no argument, so its rows pass nullptr.
enum class Op { SetExtension, SetFileNameAndExtension, SetDirectory, Combine, Canonicalize };

struct OpCase {
  const char* name;
  QzPathStyle style;
  const WCHAR* path;
  Op op;
  const WCHAR* argument;
  const WCHAR* expected;
  // Left empty for the setters, whose rows write {} so that no return value is compared.
  std::optional<bool> result;  // for Combine and Canonicalize
};

// Builds a new path for each row, so an operation never sees the outcome of the one before.
void RunOpCases(const std::vector<OpCase>& cases) {
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    QzPath path(c.path, c.style);
    // Stands in for the setters, which give no result here. It is compared just when the row
    // expects one.
    bool result = true;
    switch (c.op) {
      case Op::SetExtension: path.SetExtension(c.argument); break;
      case Op::SetFileNameAndExtension: path.SetFileNameAndExtension(c.argument); break;
      case Op::SetDirectory: path.SetDirectory(c.argument); break;
      case Op::Combine: result = path.Combine(c.argument); break;
      case Op::Canonicalize: result = path.Canonicalize(); break;
    }
    // Checked for refused operations too, which pins down that a failure leaves the path as it
    // was: combining "C:\a\" with "sub\f.txt" returns false and the path stays "C:\a\".
    EXPECT_EQ(Utf8(path.FullPath()), Utf8(c.expected));
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    }
  }
}

// The setters replace one part and keep the others. Combine extends the directory, resolves dots
// and keeps the file name: "C:\a\b\x.dll" with "..\lib\" becomes "C:\a\lib\x.dll". It takes just a
// relative directory that ends in a separator. Canonicalize returns false when it changes nothing,
// so false is not always an error.
TEST(QzPath, OperationsWindowsRules) {
  // 307 characters long. Taking out the "\." would still leave 305, more than MAX_PATH (260), so
  // Canonicalize has to return false and keep the dots.
  const QzOSAL::QzWideText deep = TEXT("C:\\") + QzOSAL::QzWideText(300, TEXT('x')) + TEXT("\\.\\f");
  // 301 characters, which makes 306 once joined to "C:\a\". The limit applies to the combined
  // result, not just to the argument.
  const QzOSAL::QzWideText longRelative = QzOSAL::QzWideText(300, TEXT('y')) + TEXT("\\");
  RunOpCases({
      {"sibling of the module", W, TEXT("D:\\Host\\Plugins\\QZVReader_x64.dll"), Op::SetFileNameAndExtension,
       TEXT("QZJPEG_x64.dll"), TEXT("D:\\Host\\Plugins\\QZJPEG_x64.dll"), {}},
      {"sibling on an empty path is the bare name", W, TEXT(""), Op::SetFileNameAndExtension, TEXT("QZJPEG_x64.dll"),
       TEXT("QZJPEG_x64.dll"), {}},
      {"name without a dot has no extension", W, TEXT("C:\\a\\b.txt"), Op::SetFileNameAndExtension, TEXT("README"),
       TEXT("C:\\a\\README"), {}},
      {"trailing blanks leave the file name", W, TEXT("C:\\a\\"), Op::SetFileNameAndExtension, TEXT("name  "), TEXT("C:\\a\\name"),
       {}},
      {"sibling of an extended-length path keeps the prefix", W, TEXT("\\\\?\\C:\\Host\\QZVReader_x64.dll"),
       Op::SetFileNameAndExtension, TEXT("QZJPEG_x64.dll"), TEXT("\\\\?\\C:\\Host\\QZJPEG_x64.dll"), {}},
      {"sibling of an extended-length UNC path", W, TEXT("\\\\?\\UNC\\srv\\share\\p\\QZVReader_x64.dll"),
       Op::SetFileNameAndExtension, TEXT("QZJPEG_x64.dll"), TEXT("\\\\?\\UNC\\srv\\share\\p\\QZJPEG_x64.dll"), {}},
      {"UNC share gets a file", W, TEXT("\\\\server\\share"), Op::SetFileNameAndExtension, TEXT("f.txt"),
       TEXT("\\\\server\\share\\f.txt"), {}},
      {"extension replaced", W, TEXT("C:\\Host\\host.exe"), Op::SetExtension, TEXT("log"), TEXT("C:\\Host\\host.log"), {}},
      {"empty extension removes it", W, TEXT("C:\\Host\\host.exe"), Op::SetExtension, TEXT(""), TEXT("C:\\Host\\host"), {}},
      {"extension trimmed", W, TEXT("C:\\Host\\host.exe"), Op::SetExtension, TEXT(".txt \t"), TEXT("C:\\Host\\host.txt"), {}},
      {"UNC extension", W, TEXT("\\\\srv\\share\\dir\\f.txt"), Op::SetExtension, TEXT("log"), TEXT("\\\\srv\\share\\dir\\f.log"),
       {}},
      {"URL extension", W, TEXT("http://host/a/b.html"), Op::SetExtension, TEXT("htm"), TEXT("http://host/a/b.htm"), {}},
      {"rooted path without drive keeps its root", W, TEXT("\\x.dll"), Op::SetExtension, TEXT("bak"), TEXT("\\x.bak"), {}},
      {"directory with backslashes and a blank", W, TEXT("C:\\x.txt"), Op::SetDirectory, TEXT("dir\\\\\\ "),
       TEXT("C:\\dir\\x.txt"), {}},
      {"directory gets both backslashes under a drive", W, TEXT("C:\\x.txt"), Op::SetDirectory, TEXT("dir"), TEXT("C:\\dir\\x.txt"),
       {}},
      {"empty directory under a drive", W, TEXT("C:\\a\\x.txt"), Op::SetDirectory, TEXT(""), TEXT("C:\\x.txt"), {}},
      {"forward slashes are kept", W, TEXT("C:\\x"), Op::SetDirectory, TEXT("/fwd/"), TEXT("C:/fwd/x"), {}},
      {"trailing forward slashes are not a backslash run", W, TEXT("a.txt"), Op::SetDirectory, TEXT("d//"), TEXT("d//a.txt"), {}},
      {"relative directory without drive", W, TEXT("x.txt"), Op::SetDirectory, TEXT("a"), TEXT("a\\x.txt"), {}},
      {"combine program files", W, TEXT("C:\\Program Files\\"), Op::Combine, TEXT("VSTPlugins\\"),
       TEXT("C:\\Program Files\\VSTPlugins\\"), true},
      {"combine keeps the file", W, TEXT("C:\\a\\b\\x.dll"), Op::Combine, TEXT("..\\lib\\"), TEXT("C:\\a\\lib\\x.dll"), true},
      {"combine on an empty path", W, TEXT(""), Op::Combine, TEXT("sub\\"), TEXT("sub\\"), true},
      {"combine refuses a file name", W, TEXT("C:\\a\\"), Op::Combine, TEXT("sub\\f.txt"), TEXT("C:\\a\\"), false},
      {"combine refuses a drive", W, TEXT("C:\\a\\"), Op::Combine, TEXT("D:\\x\\"), TEXT("C:\\a\\"), false},
      {"combine refuses a result past MAX_PATH", W, TEXT("C:\\a\\"), Op::Combine,
       longRelative.c_str(), TEXT("C:\\a\\"), false},
      {"canonicalize dot-dot", W, TEXT("C:\\a\\b\\..\\c\\x.dll"), Op::Canonicalize, nullptr, TEXT("C:\\a\\c\\x.dll"), true},
      {"canonicalize dot", W, TEXT("C:\\a\\.\\b\\x"), Op::Canonicalize, nullptr, TEXT("C:\\a\\b\\x"), true},
      {"canonicalize never climbs above the drive", W, TEXT("C:\\..\\..\\x"), Op::Canonicalize, nullptr, TEXT("C:\\x"), true},
      {"canonicalize UNC", W, TEXT("\\\\srv\\share\\a\\..\\b\\f"), Op::Canonicalize, nullptr, TEXT("\\\\srv\\share\\b\\f"),
       true},
      {"nothing to canonicalize", W, TEXT("C:\\a\\x.dll"), Op::Canonicalize, nullptr, TEXT("C:\\a\\x.dll"), false},
      {"root directory is left alone", W, TEXT("C:\\..x"), Op::Canonicalize, nullptr, TEXT("C:\\..x"), false},
      {"forward-slash dots are not a Windows sequence", W, TEXT("C:/a/../b/x"), Op::Canonicalize, nullptr, TEXT("C:/a/../b/x"),
       false},
      {"canonicalize past MAX_PATH changes nothing", W, deep.c_str(), Op::Canonicalize, nullptr, deep.c_str(), false},
  });
}

// The same operations with slash as the separator that gets added. Trailing separators of a new
// directory are treated more broadly than under Windows rules: a mixed run of backslashes and
// slashes plus a blank shrinks to one slash, while the Windows table keeps "d//" as it is.
// Sequences of dots between backslashes are still resolved here, although the Windows rules leave
// those between forward slashes alone.
TEST(QzPath, OperationsPosixRules) {
  RunOpCases({
      {"sibling of the module", P, TEXT("/opt/host/plugins/QZVReader_x64.so"), Op::SetFileNameAndExtension,
       TEXT("QZJPEG_x64.so"), TEXT("/opt/host/plugins/QZJPEG_x64.so"), {}},
      {"extension replaced", P, TEXT("/usr/bin/host"), Op::SetExtension, TEXT("log"), TEXT("/usr/bin/host.log"), {}},
      {"root directory is kept", P, TEXT("/x.so"), Op::SetExtension, TEXT("log"), TEXT("/x.log"), {}},
      {"separator run and blank collapse to a slash", P, TEXT("x.txt"), Op::SetDirectory, TEXT("dir\\\\/ "), TEXT("dir/x.txt"), {}},
      {"added separators are slashes under a drive", P, TEXT("C:/x.txt"), Op::SetDirectory, TEXT("dir"), TEXT("C:/dir/x.txt"), {}},
      {"empty directory leaves a relative name", P, TEXT("/a/x"), Op::SetDirectory, TEXT(""), TEXT("x"), {}},
      {"combine", P, TEXT("/opt/"), Op::Combine, TEXT("VSTPlugins/"), TEXT("/opt/VSTPlugins/"), true},
      {"combine adds the leading slash", P, TEXT("/opt/a/f"), Op::Combine, TEXT("../b/"), TEXT("/opt/b/f"), true},
      {"canonicalize", P, TEXT("/a/b/../c/x.so"), Op::Canonicalize, nullptr, TEXT("/a/c/x.so"), true},
      {"canonicalize Windows path under POSIX rules", P, TEXT("C:\\a\\b\\..\\c\\x.dll"), Op::Canonicalize, nullptr,
       TEXT("C:\\a\\c\\x.dll"), true},
      {"nothing to canonicalize", P, TEXT("/a/x.so"), Op::Canonicalize, nullptr, TEXT("/a/x.so"), false},
  });
}

TEST(QzPath, CopiesAndResetsParts) {
  QzPath a(TEXT("C:\\a\\b.txt"), W);
  // Reading a part before the copy makes sure a has already been parsed when b is made from it.
  EXPECT_EQ(Utf8(a.GetDirectory()), "\\a\\");
  QzPath b = a;
  EXPECT_EQ(Utf8(b.GetExtension()), ".txt");
  EXPECT_EQ(b.Style(), W);
  // The new path is split under the Windows style that b took from a, which accepts forward
  // slashes as separators too.
  b.SetPath(TEXT("/x/y.z"));
  EXPECT_EQ(Utf8(b.GetDirectory()), "/x/") << "SetPath drops the cached parts";
  // Changing b must not reach the path it was copied from.
  EXPECT_EQ(Utf8(a.FullPath()), "C:\\a\\b.txt");
  EXPECT_TRUE(QzOSAL::QzFormat(TEXT("[%s]"), a) == TEXT("[C:\\a\\b.txt]")) << "formats as its full path";
}

#if !QZ_PLATFORM_WINDOWS
// Restores environment variables changed by a test.
class EnvironmentGuard {
 public:
  // Records the values at construction, so the guard must exist before the test changes a
  // variable. The loop reads m_names because names has been moved from.
  explicit EnvironmentGuard(std::vector<const char*> names) : m_names(std::move(names)) {
    for (const char* n : m_names) {
      const char* v = std::getenv(n);
      // Copies the text, since a later setenv may invalidate the pointer from getenv. An unset
      // variable is stored as nullopt, which keeps it apart from one set to an empty string.
      m_saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Runs on each way out of the test, including a failed assertion that returns early, so later
  // tests in the process see the old environment.
  ~EnvironmentGuard() {
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      if (m_saved[i]) {
        setenv(m_names[i], m_saved[i]->c_str(), 1);
      } else {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        unsetenv(m_names[i]);
      }
    }
  }

 private:
  // Holds the pointers alone, so the names must outlive the guard. String literals do.
  std::vector<const char*> m_names;
  // Runs parallel to m_names: entry i is the old value of name i.
  std::vector<std::optional<std::string>> m_saved;
};

TEST(QzPath, KnownFoldersOnPosix) {
  // Lists the four variables this test touches. One missing here would leak its changed value into
  // later tests.
  EnvironmentGuard guard({"TMPDIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"});
  setenv("TMPDIR", "/var/tmp/qz", 1);
  setenv("HOME", "/home/qz", 1);
  // This value ends in a slash and TMPDIR does not, yet both expected folders end in exactly one.
  setenv("XDG_CONFIG_HOME", "/etc/qzcfg/", 1);
  // Forces the fallback, which puts ".local/share/" under HOME.
  unsetenv("XDG_DATA_HOME");

  struct Case {
    const char* name;
    int type;
    // Added to the folder only if it names a directory, that is, ends in a separator.
    // "Vendor/App/" is appended, while "Vendor/app.ini" leaves the plain base folder.
    const WCHAR* relative;
    // An empty path means the platform has no such folder. A relative part does not rescue it:
    // type 99 with "x/" stays empty instead of becoming "x/".
    const WCHAR* expected;
  };
  const std::vector<Case> cases = {
      {"temporary folder from TMPDIR", 7, nullptr, TEXT("/var/tmp/qz/")},
      {"application data from XDG_CONFIG_HOME", 0, nullptr, TEXT("/etc/qzcfg/")},
      {"relative path combined", 0, TEXT("Vendor/App/"), TEXT("/etc/qzcfg/Vendor/App/")},
      {"relative path with a file name is not combined", 0, TEXT("Vendor/app.ini"), TEXT("/etc/qzcfg/")},
      {"local application data falls back to HOME", 15, nullptr, TEXT("/home/qz/.local/share/")},
      {"documents", 18, nullptr, TEXT("/home/qz/")},
      {"documents (second type)", 34, nullptr, TEXT("/home/qz/")},
      {"profile", 19, nullptr, TEXT("/home/qz/")},
      {"program files has no counterpart", 21, nullptr, TEXT("")},
      {"VSTPlugins needs program files", 36, nullptr, TEXT("")},
      {"drives has no counterpart", 11, nullptr, TEXT("")},
      {"unknown type is the desktop, none here", 99, TEXT("x/"), TEXT("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8(QzPath(c.type, c.relative).FullPath()), Utf8(c.expected));
  }

  // Done after the table, whose first row needs TMPDIR. Without the variable the folder falls back
  // to /tmp/.
  unsetenv("TMPDIR");
  EXPECT_EQ(Utf8(QzPath(7, nullptr).FullPath()), "/tmp/");
  unsetenv("HOME");
  EXPECT_TRUE(QzPath(19, nullptr).IsEmpty()) << "no HOME: the lookup fails cleanly";

  WCHAR tiny[3];
  // TMPDIR is still unset here, so the answer is "/tmp/": 5 characters and the terminator make 6,
  // which does not fit into 3.
  EXPECT_EQ(GetTempPathW(3, tiny), 6u) << "too small: the size needed, terminator included";
}
#endif

TEST(QzPath, ExecutableFolders) {
  WCHAR buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  // GetModuleFileNameW returns the buffer size when it has to cut the path, so a count below
  // MAX_PATH proves that the whole path arrived. A return of 0, ruled out above, means the call
  // failed.
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH)) << "test binary path too long for this check";
  // The count leaves out the terminator, so exactly the path is copied.
  const QzOSAL::QzWideText exe(buffer, n);

  QzPath file(43, nullptr);
  EXPECT_EQ(Utf8(file.FullPath()), Utf8(exe.c_str()));
  QzPath folder(42, nullptr);
  // Looks for either separator, so the same check serves both platforms. Taking cut + 1 characters
  // keeps the separator itself.
  const std::size_t cut = exe.find_last_of(TEXT("\\/"));
  EXPECT_EQ(Utf8(folder.FullPath()), Utf8(exe.substr(0, cut + 1).c_str())) << "file name removed, separator kept";

  QzPath log(43, nullptr);
  // The dot is supplied by SetExtension. An executable with an extension has it replaced, and one
  // without gains ".log".
  log.SetExtension(TEXT("log"));
  // Compares just the end of the path, since the folder differs between builds. It relies on the
  // test program being named tests_QzOSAL.
  EXPECT_TRUE(log.FullPath().EndsWith(TEXT("tests_QzOSAL.log"))) << Utf8(log.FullPath());
}

}  // namespace
