// QzPath: a path split into drive, directory, file name and extension. The full path is the
// master; the parts are parsed from it on first request and cached until the next SetPath.
//
// The drive is "X:" for local paths, "\\server\share" for UNC paths and "scheme://host" for URLs;
// the directory keeps its leading and trailing separator; the extension keeps its dot.
//
// Separators: parsing accepts '\' and '/' alike. The rules that add a separator add the style's
// own: '\' in the Windows style, '/' in the POSIX style; a path object takes the platform's style
// unless told otherwise (tests run both rule sets on every platform). In the Windows style the
// rules test exactly the separators they name ("a trailing backslash", "a backslash or a forward
// slash"); in the POSIX style every test for a backslash accepts either separator.
#pragma once

#include <cstdint>

#include "QzOSAL/QzString.h"
#include "platform/qzwin.h"

namespace QzOSAL {

enum class QzPathStyle : std::uint8_t { Windows, Posix };
inline constexpr QzPathStyle kQzPlatformPathStyle = QZ_PLATFORM_WINDOWS ? QzPathStyle::Windows : QzPathStyle::Posix;

// Known-folder types (constructor QzPath(type, relative)).
enum QzKnownFolder : int {
  QZ_FOLDER_APPDATA = 0,
  QZ_FOLDER_TEMP = 7,
  QZ_FOLDER_LOCAL_APPDATA = 15,
  QZ_FOLDER_DOCUMENTS = 18,
  QZ_FOLDER_PROFILE = 19,
  QZ_FOLDER_PROGRAM_FILES = 21,
  QZ_FOLDER_VSTPLUGINS = 36,
  QZ_FOLDER_EXE_DIRECTORY = 42,
  QZ_FOLDER_EXE_FILE = 43,
};

class QzPath {
 public:
  QzPath() noexcept : QzPath(kQzPlatformPathStyle) {}
  explicit QzPath(QzPathStyle style) noexcept : m_style(style) {}
  QzPath(const WCHAR* path, QzPathStyle style = kQzPlatformPathStyle);
  QzPath(const QzString& path, QzPathStyle style = kQzPlatformPathStyle);
  // The known folder of a type, then Combine(relative) when a relative path is given. A failed
  // lookup leaves the path empty.
  QzPath(int knownFolder, const WCHAR* relative, QzPathStyle style = kQzPlatformPathStyle);
  QzPath(const QzPath& other);
  QzPath& operator=(const QzPath& other);
  virtual ~QzPath() = default;

  // Copies all parts, flags and the style.
  virtual void CopyFrom(const QzPath& other);
  // Clears all parts and flags and stores the path ("X:" alone becomes "X:" and a separator).
  virtual void SetPath(const QzString& path);
  virtual void SetPath(const WCHAR* path);

  const QzString& FullPath() const noexcept { return m_strFullPath; }
  const WCHAR* Text() const noexcept { return m_strFullPath.Text(); }
  bool IsEmpty() const noexcept { return m_strFullPath.IsEmpty(); }
  QzPathStyle Style() const noexcept { return m_style; }
  WCHAR Separator() const noexcept { return m_style == QzPathStyle::Windows ? TEXT('\\') : TEXT('/'); }

  // A path that names one place whatever the current folder and drive are. Windows style: "X:\"
  // or "X:/", a UNC path ("\\server\share", either separator) or a "\\?\" or "\\.\" path; POSIX
  // style: a path that starts with '/'.
  bool IsFullPath() const noexcept;

  const QzString& GetDrive() const;
  const QzString& GetDirectory() const;
  const QzString& GetFileName() const;
  const QzString& GetExtension() const;

  // Each setter rebuilds the full path from the parts (see docs/strings.md for the rules).
  void SetExtension(const WCHAR* extension);
  // The name is split at its last dot (the dot goes to the extension; no dot: no extension).
  void SetFileNameAndExtension(const WCHAR* name);
  void SetDirectory(const WCHAR* directory);

  // Appends a relative directory (no drive, file name or extension): false when not possible.
  bool Combine(const QzPath& relative);
  bool Combine(const WCHAR* relative);
  // Resolves "." and ".." in the directory; true when the path was changed.
  bool Canonicalize();

 private:
  void ParseDriveAndDirectory() const;
  void ParseFileNameAndExtension() const;
  void Rebuild(QzString drive, QzString directory, QzString fileName, QzString extension);
  bool IsSep(WCHAR c) const noexcept;            // either separator
  bool IsAddedSep(WCHAR c) const noexcept;       // what a rule naming "a backslash" tests for
  void ResolveKnownFolder(int type, QzString& out, bool& ok);

  mutable bool m_bDirectoryParsed = false;
  mutable bool m_bFileNameParsed = false;
  mutable bool m_bExtensionParsed = false;
  mutable bool m_bDriveParsed = false;
  mutable QzString m_strDrive;
  mutable QzString m_strDirectory;
  mutable QzString m_strFileName;
  mutable QzString m_strExtension;
  QzString m_strFullPath;
  QzPathStyle m_style;
};

}  // namespace QzOSAL
