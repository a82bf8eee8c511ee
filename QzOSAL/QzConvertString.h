// One-shot conversions between narrow and wide text for a code page: QzWString (narrow to wide)
// and QzAString (wide to narrow). Code page 65002 is the library's plain-ASCII mode: every code
// unit is copied one to one, and every one of 128 or above becomes '?'. Any other code page goes
// through MultiByteToWideChar / WideCharToMultiByte (no default-character options). A null or
// empty source, or a failed conversion, leaves no text; Text() then gives an empty string.
#pragma once

#include <cstddef>

#include "platform/qzwin.h"

namespace QzOSAL {

inline constexpr UINT kQzCodePageAscii = 65002;

class QzBaseString {
 public:
  virtual ~QzBaseString() = default;
  virtual int Length() const noexcept = 0;

 protected:
  QzBaseString() = default;
  QzBaseString(const QzBaseString&) = default;
  QzBaseString& operator=(const QzBaseString&) = default;
};

class QzWString : public QzBaseString {
 public:
  QzWString(const char* text, UINT codePage);
  QzWString(const QzWString& other);
  QzWString& operator=(const QzWString& other);
  ~QzWString() override;

  int Length() const noexcept override { return m_length; }  // wide characters
  const WCHAR* Text() const noexcept { return m_pwszText ? m_pwszText : TEXT(""); }
  bool HasText() const noexcept { return m_pwszText != nullptr; }
  UINT CodePage() const noexcept { return m_uCodePage; }

 private:
  WCHAR* m_pwszText = nullptr;  // owned; null when the source was null or empty or did not convert
  UINT m_uCodePage;
  char* m_pszOther = nullptr;   // a second buffer, never filled here
  int m_length = 0;
};

class QzAString : public QzBaseString {
 public:
  QzAString(const WCHAR* text, UINT codePage);
  QzAString(const QzAString& other);
  QzAString& operator=(const QzAString& other);
  ~QzAString() override;

  int Length() const noexcept override { return m_length; }  // bytes
  const char* Text() const noexcept { return m_pszText ? m_pszText : ""; }
  bool HasText() const noexcept { return m_pszText != nullptr; }
  UINT CodePage() const noexcept { return m_uCodePage; }

 private:
  char* m_pszText = nullptr;     // owned; null when the source was null or empty or did not convert
  UINT m_uCodePage;
  UINT m_uCodePage2;
  WCHAR* m_pwszOther = nullptr;  // a second buffer, never filled here
  int m_length = 0;
};

}  // namespace QzOSAL
