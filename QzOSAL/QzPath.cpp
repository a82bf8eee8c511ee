/*
 * Splits a path into drive, directory, file name and extension, and builds it again when a part is
 * replaced. The full text is the source of truth: SetPath stores it and clears the parsed flags,
 * and the getters split it on first use and cache the parts. The setters and Combine read the
 * current parts through the getters and hand them to Rebuild, which normalises them, joins them
 * and goes back through SetPath. A path can also start from a known folder, which
 * ResolveKnownFolder finds and Combine then extends.
 */
#include "QzOSAL/QzPath.h"

namespace QzOSAL {
namespace {

// A fixed list of code points, so trimming does not depend on the locale; the no-break spaces 0xA0
// and 0x202F count as white space too.
bool IsSpace(WCHAR c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsAnySep(WCHAR c) noexcept { return c == TEXT('\\') || c == TEXT('/'); }

bool IsDriveLetter(WCHAR c) noexcept { return (c >= TEXT('a') && c <= TEXT('z')) || (c >= TEXT('A') && c <= TEXT('Z')); }

// Gives 0 for an empty string, which no separator test matches, so callers need no emptiness check
// of their own.
WCHAR LastChar(const QzString& s) noexcept { return s.IsEmpty() ? WCHAR{0} : s[s.Length() - 1]; }

// Known-folder type to CSIDL value.
int CsidlFor(int type) noexcept {
  // A type without a case gets 0x00, the same value as type 9, so an unlisted number leads to the
  // desktop folder and not to a failure. ResolveKnownFolder handles the temp, VSTPlugins and
  // executable types before it calls this.
  switch (type) {
    case 0: return 0x1A;
    case 1: return 0x23;
    case 2: return 0x2E;
    case 3: return 0x17;
    case 4: return 0x16;
    case 5: return 0x18;
    case 6: return 0x2D;
    case 8: return 0x21;
    case 9: return 0x00;
    case 10: return 0x10;
    case 11: return 0x11;
    case 12: return 0x06;
    case 13: return 0x14;
    case 14: return 0x20;
    case 15: return 0x1C;
    case 16: return 0x0D;
    case 17: return 0x27;
    case 18:
    case 34: return 0x05;
    case 19: return 0x28;
    case 20: return 0x15;
    case 21: return 0x26;
    case 22: return 0x2B;
    case 23: return 0x25;
    case 24: return 0x24;
    case 25: return 0x12;
    case 26: return 0x13;
    case 27: return 0x2F;
    case 28: return 0x35;
    case 29: return 0x3A;
    case 30: return 0x36;
    case 31: return 0x37;
    case 32: return 0x3D;
    case 33: return 0x31;
    case 35: return 0x0E;
    case 37: return 0x2A;
    case 38: return 0x2C;
    case 39: return 0x38;
    case 40: return 0x39;
    case 41: return 0x29;
    case 44: return 0x22;
    case 45: return 0x30;
    case 46: return 0x3B;
    default: return 0x00;
  }
}

// The known-folder identifiers the shell documents as equivalents of the CSIDL values.
struct KnownFolderId {
  int csidl;
  GUID id;
};
// Keyed by the values CsidlFor returns; the search takes the first row that matches. 0x3D (type
// 32) has no row, so for it the fallback finds nothing and the lookup fails.
constexpr KnownFolderId kKnownFolderIds[] = {
    {0x00, {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}}},  // Desktop
    {0x05, {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}}},  // Documents
    {0x06, {0x1777F761, 0x68AD, 0x4D8A, {0x87, 0xBD, 0x30, 0xB7, 0x59, 0xFA, 0x33, 0xDD}}},  // Favorites
    {0x0D, {0x4BD8D571, 0x6D19, 0x48D3, {0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43}}},  // Music
    {0x0E, {0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}}},  // Videos
    {0x10, {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}}},  // Desktop
    {0x11, {0x0AC0837C, 0xBBF8, 0x452A, {0x85, 0x0D, 0x79, 0xD0, 0x8E, 0x66, 0x7C, 0xA7}}},  // ComputerFolder
    {0x12, {0xD20BEEC4, 0x5CA8, 0x4905, {0xAE, 0x3B, 0xBF, 0x25, 0x1E, 0xA0, 0x9B, 0x53}}},  // NetworkFolder
    {0x13, {0xC5ABBF53, 0xE17F, 0x4121, {0x89, 0x00, 0x86, 0x62, 0x6F, 0xC2, 0xC9, 0x73}}},  // NetHood
    {0x14, {0xFD228CB7, 0xAE11, 0x4AE3, {0x86, 0x4C, 0x16, 0xF3, 0x91, 0x0A, 0xB8, 0xFE}}},  // Fonts
    {0x15, {0xA63293E8, 0x664E, 0x48DB, {0xA0, 0x79, 0xDF, 0x75, 0x9E, 0x05, 0x09, 0xF7}}},  // Templates
    {0x16, {0xA4115719, 0xD62E, 0x491D, {0xAA, 0x7C, 0xE7, 0x4B, 0x8B, 0xE3, 0xB0, 0x67}}},  // CommonStartMenu
    {0x17, {0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}}},  // CommonPrograms
    {0x18, {0x82A5EA35, 0xD9CD, 0x47C5, {0x96, 0x29, 0xE1, 0x5D, 0x2F, 0x71, 0x4E, 0x6E}}},  // CommonStartup
    {0x1A, {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}}},  // RoamingAppData
    {0x1C, {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}}},  // LocalAppData
    {0x20, {0x352481E8, 0x33BE, 0x4251, {0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D}}},  // InternetCache
    {0x21, {0x2B0F765D, 0xC0E9, 0x4171, {0x90, 0x8E, 0x08, 0xA6, 0x11, 0xB8, 0x4F, 0xF6}}},  // Cookies
    {0x22, {0xD9DC8A3B, 0xB784, 0x432E, {0xA7, 0x81, 0x5A, 0x11, 0x30, 0xA7, 0x59, 0x63}}},  // History
    {0x23, {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}}},  // ProgramData
    {0x24, {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}}},  // Windows
    {0x25, {0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}}},  // System
    {0x26, {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}}},  // ProgramFiles
    {0x27, {0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}}},  // Pictures
    {0x28, {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}}},  // Profile
    {0x29, {0xD65231B0, 0xB2F1, 0x4857, {0xA4, 0xCE, 0xA8, 0xE7, 0xC6, 0xEA, 0x7D, 0x27}}},  // SystemX86
    {0x2A, {0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}}},  // ProgramFilesX86
    {0x2B, {0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}}},  // ProgramFilesCommon
    {0x2C, {0xDE974D24, 0xD9C6, 0x4D3E, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}}},  // ProgramFilesCommonX86
    {0x2D, {0xB94237E7, 0x57AC, 0x4347, {0x91, 0x51, 0xB0, 0x8C, 0x6C, 0x32, 0xD1, 0xF7}}},  // CommonTemplates
    {0x2E, {0xED4824AF, 0xDCE4, 0x45A8, {0x81, 0xE2, 0xFC, 0x79, 0x65, 0x08, 0x36, 0x34}}},  // PublicDocuments
    {0x2F, {0xD0384E7D, 0xBAC3, 0x4797, {0x8F, 0x14, 0xCB, 0xA2, 0x29, 0xB3, 0x92, 0xB5}}},  // CommonAdminTools
    {0x30, {0x724EF170, 0xA42D, 0x4FEF, {0x9F, 0x26, 0xB6, 0x0E, 0x84, 0x6F, 0xBA, 0x4F}}},  // AdminTools
    {0x31, {0x6F0CD92B, 0x2E97, 0x45D1, {0x88, 0xFF, 0xB0, 0xD1, 0x86, 0xB8, 0xDE, 0xDD}}},  // ConnectionsFolder
    {0x35, {0x3214FAB5, 0x9757, 0x4298, {0xBB, 0x61, 0x92, 0xA9, 0xDE, 0xAA, 0x44, 0xFF}}},  // PublicMusic
    {0x36, {0xB6EBFB86, 0x6907, 0x413C, {0x9A, 0xF7, 0x4F, 0xC2, 0xAB, 0xF0, 0x7C, 0xC5}}},  // PublicPictures
    {0x37, {0x2400183A, 0x6185, 0x49FB, {0xA2, 0xD8, 0x4A, 0x39, 0x2A, 0x60, 0x2B, 0xA3}}},  // PublicVideos
    {0x38, {0x8AD10C31, 0x2ADB, 0x4296, {0xA8, 0xF7, 0xE4, 0x70, 0x12, 0x32, 0xC9, 0x72}}},  // ResourceDir
    {0x39, {0x2A00375E, 0x224C, 0x49DE, {0xB8, 0xD1, 0x44, 0x0D, 0xF7, 0xEF, 0x3D, 0xDC}}},  // LocalizedResourcesDir
    {0x3A, {0xC1BAE2D0, 0x10DF, 0x4334, {0xBE, 0xDD, 0x7A, 0xA2, 0x0B, 0x22, 0x7A, 0x9D}}},  // CommonOEMLinks
    {0x3B, {0x9E52AB10, 0xF80D, 0x49DF, {0xAC, 0xB8, 0x43, 0x30, 0xF5, 0x68, 0x78, 0x55}}},  // CDBurning
};

using PfnGetKnownFolderPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);

// The shell's SHGetKnownFolderPath, looked up in the already loaded shell32; null where the
// platform has none.
PfnGetKnownFolderPath LookUpGetKnownFolderPath() noexcept {
  HMODULE shell = nullptr;
  // The flag leaves the module's reference count alone, so there is nothing to free here, and the
  // pointer returned stays valid just as long as something else keeps shell32 loaded.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, TEXT("shell32.dll"), &shell) || !shell) {
    return nullptr;
  }
  FARPROC proc = GetProcAddress(shell, "SHGetKnownFolderPath");
  return reinterpret_cast<PfnGetKnownFolderPath>(reinterpret_cast<void*>(proc));
}

// Removes the trailing run of characters for which pred is true.
template <class Pred>
void TrimRightWhile(QzString& s, Pred pred) {
  // Stops at the first character from the right that pred rejects; if none is rejected, the string
  // ends up empty. Rebuild has to allow for that when a directory is all separators.
  int n = s.Length();
  while (n > 0 && pred(s[n - 1])) --n;
  if (n != s.Length()) s = s.Left(n);
}

}  // namespace

QzPath::QzPath(const WCHAR* path, QzPathStyle style) : m_style(style) { SetPath(path); }

QzPath::QzPath(const QzString& path, QzPathStyle style) : m_style(style) { SetPath(path); }

QzPath::QzPath(const QzPath& other) : m_style(other.m_style) { CopyFrom(other); }

QzPath& QzPath::operator=(const QzPath& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

// Text, cached parts and flags must travel together: a flag copied without its part would make a
// getter return the target's old text. A new cached member has to be added here as well. The style
// is copied too, so assignment can change the style of the target.
void QzPath::CopyFrom(const QzPath& other) {
  m_bDirectoryParsed = other.m_bDirectoryParsed;
  m_bFileNameParsed = other.m_bFileNameParsed;
  m_bExtensionParsed = other.m_bExtensionParsed;
  m_bDriveParsed = other.m_bDriveParsed;
  m_strDrive = other.m_strDrive;
  m_strDirectory = other.m_strDirectory;
  m_strFileName = other.m_strFileName;
  m_strExtension = other.m_strExtension;
  m_strFullPath = other.m_strFullPath;
  m_style = other.m_style;
}

// The parts are emptied before path is read, so path must not be a reference to one of this
// object's own parts.
void QzPath::SetPath(const QzString& path) {
  m_bDirectoryParsed = m_bFileNameParsed = m_bExtensionParsed = m_bDriveParsed = false;
  m_strDrive.Empty();
  m_strDirectory.Empty();
  m_strFileName.Empty();
  m_strExtension.Empty();
  m_strFullPath = path;
  // A bare drive such as "C:" gets a separator and so means the drive's root. "C:name" is longer
  // than two characters and is stored as it stands.
  if (path.Length() == 2 && IsDriveLetter(path[0]) && path[1] == TEXT(':')) m_strFullPath += Separator();
}

void QzPath::SetPath(const WCHAR* path) { SetPath(QzString(path ? path : TEXT(""))); }

bool QzPath::IsSep(WCHAR c) const noexcept { return IsAnySep(c); }

// Narrower than IsSep in Windows style: only a backslash counts. Rebuild therefore collapses a
// trailing run of backslashes but leaves a trailing "//" as it is.
bool QzPath::IsAddedSep(WCHAR c) const noexcept { return m_style == QzPathStyle::Windows ? c == TEXT('\\') : IsAnySep(c); }

// In Windows style "\\srv" and "C:\x" are full, while "\x" and "C:x" are not, as they still depend
// on the current drive or directory. The tests short-circuit at the terminator, so short strings
// are not read past their end.
bool QzPath::IsFullPath() const noexcept {
  const WCHAR* p = m_strFullPath.Text();
  if (m_style == QzPathStyle::Posix) return p[0] == TEXT('/');
  if (IsAnySep(p[0])) return IsAnySep(p[1]) && p[2] != 0 && !IsAnySep(p[2]);
  return IsDriveLetter(p[0]) && p[1] == TEXT(':') && IsAnySep(p[2]);
}

// Returns the cached member itself, so a later SetPath changes what the reference shows. Though
// const, the first call after SetPath writes the cache, for the drive and the directory together.
const QzString& QzPath::GetDrive() const {
  if (!m_bDriveParsed) ParseDriveAndDirectory();
  return m_strDrive;
}

const QzString& QzPath::GetDirectory() const {
  if (!m_bDirectoryParsed) ParseDriveAndDirectory();
  return m_strDirectory;
}

// The name comes without its extension: "a.tar.gz" gives "a.tar" here and ".gz" from GetExtension.
const QzString& QzPath::GetFileName() const {
  if (!m_bFileNameParsed) ParseFileNameAndExtension();
  return m_strFileName;
}

const QzString& QzPath::GetExtension() const {
  if (!m_bExtensionParsed) ParseFileNameAndExtension();
  return m_strExtension;
}

namespace {

struct Parts {
  QzString drive, directory, fileName, extension;
};

// Splits the rest of a path after its drive: directory up to the last separator inclusive, then
// the file name up to the last dot and the extension from it.
void SplitLocal(const WCHAR* p, int length, Parts& parts) {
  // For "\a\b.tar.gz" lastSep is 2, so the directory is "\a\". The name "b.tar.gz" has its last
  // dot at 5, which gives "b.tar" and ".gz".
  int lastSep = -1;
  for (int i = 0; i < length; ++i) {
    if (IsAnySep(p[i])) lastSep = i;
  }
  parts.directory = QzString(p, lastSep + 1);
  const WCHAR* name = p + lastSep + 1;
  const int nameLength = length - (lastSep + 1);
  // Dots are searched in the name alone, so one in a directory such as "\v1.2\file" starts no
  // extension. A leading dot does count: ".profile" has an empty file name, and ".." splits into
  // "." and ".".
  int lastDot = -1;
  for (int i = 0; i < nameLength; ++i) {
    if (name[i] == TEXT('.')) lastDot = i;
  }
  if (lastDot < 0) {
    parts.fileName = QzString(name, nameLength);
    parts.extension.Empty();
  } else {
    parts.fileName = QzString(name, lastDot);
    parts.extension = QzString(name + lastDot, nameLength - lastDot);
  }
}

// The order of the tests matters: a bare server or share is also a UNC path, so it has to be
// caught before the general UNC case, and the plain drive test comes last.
Parts ParseAll(const QzString& full, WCHAR sep) {
  Parts parts;
  const WCHAR* p = full.Text();
  const int length = full.Length();
  if (PathIsUNCServerW(p) || PathIsUNCServerShareW(p)) {
    parts.drive = full;
    // A share has a root directory, a server alone has none.
    if (PathIsUNCServerShareW(p)) parts.directory = QzString(&sep, 1);
    return parts;
  }
  if (PathIsUNCW(p)) {
    const WCHAR* rest = PathSkipRootW(p);
    if (!rest) {
      parts.drive = full;
      return parts;
    }
    // The drive ends before the separator that ends the root.
    int driveLength = static_cast<int>(rest - p);
    // For "\\srv\share\dir\f.txt" the root ends at 12, and stepping back gives the 11-character
    // drive "\\srv\share". The rest then starts with its separator and yields the directory
    // "\dir\".
    if (driveLength > 0 && IsAnySep(p[driveLength - 1])) --driveLength;
    parts.drive = QzString(p, driveLength);
    SplitLocal(p + driveLength, length - driveLength, parts);
    return parts;
  }
  if (PathIsURLW(p)) {
    int hostStart = full.Find(TEXT("://"));
    if (hostStart >= 0) {
      hostStart += 3;
    } else {
      hostStart = full.Find(TEXT(':')) + 1;
    }
    int slash = -1;
    for (int i = hostStart; i < length; ++i) {
      if (IsAnySep(p[i])) {
        slash = i;
        break;
      }
    }
    if (slash < 0) {
      parts.drive = full;
      return parts;
    }
    parts.drive = QzString(p, slash);
    SplitLocal(p + slash, length - slash, parts);
    return parts;
  }
  int start = 0;
  if (length >= 2 && p[1] == TEXT(':')) {
    parts.drive = QzString(p, 2);
    start = 2;
  }
  SplitLocal(p + start, length - start, parts);
  // A drive is given a root directory when the text has none, so "C:name.txt" parses as if it were
  // "C:\name.txt". The stored full path is not changed by this.
  if (!parts.drive.IsEmpty() && parts.directory.IsEmpty()) parts.directory = QzString(&sep, 1);
  return parts;
}

}  // namespace

void QzPath::ParseDriveAndDirectory() const {
  Parts parts = ParseAll(m_strFullPath, Separator());
  m_strDrive = parts.drive;
  m_strDirectory = parts.directory;
  m_bDriveParsed = m_bDirectoryParsed = true;
}

// Parses the whole text again but keeps just these two parts; the drive and directory have their
// own flags and are left alone.
void QzPath::ParseFileNameAndExtension() const {
  Parts parts = ParseAll(m_strFullPath, Separator());
  m_strFileName = parts.fileName;
  m_strExtension = parts.extension;
  m_bFileNameParsed = m_bExtensionParsed = true;
}

// The parts come by value because they are edited here, while callers pass references to the
// cached members that SetPath empties at the end.
void QzPath::Rebuild(QzString drive, QzString directory, QzString fileName, QzString extension) {
  const WCHAR sep = Separator();
  // 1. Directory: trailing white space goes, a trailing run of separators becomes one, and a
  //    directory that does not end with a separator gets one. A directory made only of
  //    separators keeps one: it is the root.
  TrimRightWhile(directory, IsSpace);
  if (IsAddedSep(LastChar(directory))) {
    // Saved before the trim, which removes a directory of separators entirely: "\\\" becomes empty
    // and is then restored as "\". The index is valid because LastChar found a separator, so the
    // text is not empty.
    const WCHAR root = directory[0];
    TrimRightWhile(directory, [this](WCHAR c) { return IsAddedSep(c); });
    if (directory.IsEmpty()) directory = QzString(&root, 1);
  }
  // Tests for either separator, so a directory ending in "/" gets no second one. An empty
  // directory stays empty here, which keeps "file.txt" relative.
  if (!directory.IsEmpty() && !IsAnySep(LastChar(directory))) directory += sep;

  // 2. Under a drive the directory starts with a separator, and the drive takes its normal form.
  if (!drive.IsEmpty()) {
    if (directory.IsEmpty()) {
      directory = QzString(&sep, 1);
    } else if (!IsAnySep(directory[0])) {
      directory.Insert(0, sep);
    }
    // UNC and URL drives must not get the colon that a letter drive ends with.
    const bool unc = PathIsUNCW(drive.Text());
    const bool url = PathIsURLW(drive.Text());
    if (!unc && !url) {
      TrimRightWhile(drive, IsAnySep);
      const int firstColon = drive.Find(TEXT(':'));
      // "D", "D\" and "D:" all end up as "D:"; the colon is added unless the first one found is
      // already the last character.
      if (firstColon < 0 || firstColon != drive.Length() - 1) drive += TEXT(':');
    } else if (unc && IsAddedSep(LastChar(drive))) {
      // The directory now starts with a separator, so one left on the share would be doubled in
      // the joined text.
      drive = drive.Left(drive.Length() - 1);
    }
  }

  // 3. The extension starts with a dot.
  if (!extension.IsEmpty() && extension[0] != TEXT('.')) extension.Insert(0, TEXT('.'));

  // 4. No trailing white space on the last part.
  if (!extension.IsEmpty()) {
    TrimRightWhile(extension, IsSpace);
  } else {
    // Without an extension the file name is the end of the path. With one, spaces before the dot
    // are kept, as in "name .txt".
    TrimRightWhile(fileName, IsSpace);
  }

  QzString full;
  full.Format(TEXT("%s%s%s%s"), drive, directory, fileName, extension);
  // The joined text is split afresh on the next read, so parts can come back divided differently:
  // extension "tar.gz" on "x" gives "x.tar.gz", which then reads as "x.tar" and ".gz".
  SetPath(full);
}

void QzPath::SetExtension(const WCHAR* extension) {
  Rebuild(GetDrive(), GetDirectory(), GetFileName(), QzString(extension));
}

void QzPath::SetFileNameAndExtension(const WCHAR* name) {
  QzString whole(name);
  // Cuts at the last dot, as SplitLocal does. A name without a dot also drops the old extension.
  const int dot = whole.ReverseFind(TEXT('.'));
  QzString fileName = dot < 0 ? whole : whole.Left(dot);
  QzString extension = dot < 0 ? QzString() : whole.Mid(dot);
  Rebuild(GetDrive(), GetDirectory(), fileName, extension);
}

void QzPath::SetDirectory(const WCHAR* directory) {
  Rebuild(GetDrive(), QzString(directory), GetFileName(), GetExtension());
}

bool QzPath::Combine(const WCHAR* relative) { return Combine(QzPath(relative, m_style)); }

// Accepts a pure directory only, so relative must end with a separator: "..\x\" is taken, but
// "..\x" has the file name "x" and is refused. On false the path is unchanged.
bool QzPath::Combine(const QzPath& relative) {
  if (!relative.GetDrive().IsEmpty() || !relative.GetFileName().IsEmpty() || !relative.GetExtension().IsEmpty()) {
    return false;
  }
  QzString relDir = relative.GetDirectory();
  if (relDir.IsEmpty() || !IsAnySep(relDir[0])) relDir.Insert(0, Separator());
  QzString joined;
  // The dot keeps the two separators apart: "\a\b\" and "\..\c\" join as "\a\b\.\..\c\", which
  // reduces to "\a\c\". With an empty directory it also stops the result from starting at the
  // root.
  joined.Format(TEXT("%s.%s"), GetDirectory(), relDir);
  WCHAR canonical[MAX_PATH] = {};
  if (!PathCanonicalizeW(canonical, joined.Text())) return false;
  // The file name stays at the end: "C:\a\f.txt" combined with "b\" gives "C:\a\b\f.txt".
  Rebuild(GetDrive(), QzString(canonical), GetFileName(), GetExtension());
  return true;
}

// False means either that there was nothing to do or that the call failed; the path is unchanged
// in both cases.
bool QzPath::Canonicalize() {
  const QzString& directory = GetDirectory();
  if (directory.IsEmpty() || (directory.Length() == 1 && IsAnySep(directory[0]))) return false;
  // Every sequence that asks for work (\.\ \..\ .\) contains a dot followed by a separator.
  bool needed = false;
  const WCHAR* p = m_strFullPath.Text();
  for (int i = 0; i + 1 < m_strFullPath.Length(); ++i) {
    // Also matches a directory name that ends in a dot, such as "\abc.\", so this is a cheap
    // filter and not proof of a dot segment.
    if (p[i] == TEXT('.') && IsAddedSep(p[i + 1])) {
      needed = true;
      break;
    }
  }
  if (!needed) return false;
  WCHAR canonical[MAX_PATH] = {};
  if (!PathCanonicalizeW(canonical, directory.Text())) return false;
  QzString newDirectory(canonical);
  // Without the separator the file name would be glued to the last directory name.
  if (!IsAnySep(LastChar(newDirectory))) newDirectory += Separator();
  QzString full;
  full.Format(TEXT("%s%s%s%s"), GetDrive(), newDirectory, GetFileName(), GetExtension());
  SetPath(full);
  return true;
}

QzPath::QzPath(int knownFolder, const WCHAR* relative, QzPathStyle style) : m_style(style) {
  QzString folder;
  bool ok = false;
  ResolveKnownFolder(knownFolder, folder, ok);
  if (!ok) folder.Empty();
  ok = ok && !folder.IsEmpty();
  // The separator makes the last folder part of the directory; without it "C:\Windows" would parse
  // with the file name "Windows" and Combine would drop that level's role. The executable's path
  // names a file and must stay as it is.
  if (ok && knownFolder != QZ_FOLDER_EXE_FILE && !IsAnySep(LastChar(folder))) folder += Separator();
  SetPath(folder);
  // The result is not passed on: if relative is refused, the path stays at the folder alone. A
  // failed lookup leaves an empty path, and relative is then not applied.
  if (ok && relative) Combine(relative);
}

void QzPath::ResolveKnownFolder(int type, QzString& out, bool& ok) {
  WCHAR buffer[MAX_PATH + 1] = {};
  ok = false;
  if (type == QZ_FOLDER_TEMP) {
    const DWORD n = GetTempPathW(MAX_PATH, buffer);
    // On success the count excludes the terminator; for a buffer that is too small it is the size
    // needed, so MAX_PATH or more is a failure.
    if (n == 0 || n >= MAX_PATH) return;
    out = QzString(buffer, static_cast<int>(n));
    ok = true;
    return;
  }
  if (type == QZ_FOLDER_VSTPLUGINS) {
    QzString relative(TEXT("VSTPlugins"));
    // Combine refuses a relative path without this trailing separator, and the result would be the
    // program files folder itself.
    relative += Separator();
    QzPath programFiles(QZ_FOLDER_PROGRAM_FILES, relative.Text(), m_style);
    out = programFiles.FullPath();
    ok = !out.IsEmpty();
    return;
  }
  if (type == QZ_FOLDER_EXE_DIRECTORY || type == QZ_FOLDER_EXE_FILE) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // A cut name would be a wrong path: a full buffer counts as failure.
    if (n == 0 || n >= MAX_PATH) return;
    QzPath exe(QzString(buffer, static_cast<int>(n)), m_style);
    if (type == QZ_FOLDER_EXE_FILE) {
      out = exe.FullPath();
    } else {
      out = exe.GetDrive();
      out += exe.GetDirectory();
    }
    ok = !out.IsEmpty();
    return;
  }
  const int csidl = CsidlFor(type);
  // FALSE asks the shell not to create the folder. Success with an empty text counts as a miss and
  // goes on to the known-folder lookup.
  if (SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE) && buffer[0]) {
    buffer[MAX_PATH] = 0;
    out = buffer;
    ok = true;
    return;
  }
  PfnGetKnownFolderPath getKnownFolderPath = LookUpGetKnownFolderPath();
  if (!getKnownFolderPath) return;
  for (const KnownFolderId& k : kKnownFolderIds) {
    if (k.csidl != csidl) continue;
    PWSTR path = nullptr;
    // Asks for the folder's default location, which can differ from one the user has redirected;
    // the null token means the current user.
    const HRESULT hr = getKnownFolderPath(k.id, KF_FLAG_DEFAULT_PATH, nullptr, &path);
    if (hr == S_OK && path && path[0]) {
      out = path;
      ok = true;
    }
    // The shell allocates the text and the caller frees it, whether or not the call succeeded, and
    // only after out has been assigned from it.
    if (path) CoTaskMemFree(path);
    return;
  }
}

}  // namespace QzOSAL
