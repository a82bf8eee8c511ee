// QzWString and QzAString: conversions for a code page, including the plain-ASCII mode 65002.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzOSAL/QzConvertString.h"
#include "QzOSAL/QzFormat.h"

using QzOSAL::kQzCodePageAscii;
using QzOSAL::QzAString;
using QzOSAL::QzWString;

namespace {

// Runs tables of conversions from wide to narrow and from narrow to wide, then checks that copies
// hold their own text. Each row builds a fresh object from a source and a code page and compares
// HasText, Text and Length, so rows share no state. A null source, an empty source and an
// unsupported code page end alike: HasText is false, Text is an empty string and Length is 0.
TEST(QzConvertString, WideToNarrow) {
  struct Case {
    const char* name;
    const WCHAR* input;
    UINT codePage;
    bool hasText;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii mode keeps ASCII", TEXT("Rebuild 50%"), kQzCodePageAscii, true, "Rebuild 50%"},
      {"ascii mode: each unit >= 128 is '?'", TEXT("Gr\u00FC\u00DFe \u20AC!"), kQzCodePageAscii, true, "Gr??e ?!"},
      {"ascii mode: 127 stays, 128 does not", TEXT("\u007F\u0080"), kQzCodePageAscii, true, "\x7F?"},
      {"ascii mode: a surrogate pair is two units", TEXT("\U0001F600"), kQzCodePageAscii, true, "??"},
      {"ANSI code page is UTF-8", TEXT("Gr\u00FC\u00DFe"), CP_ACP, true, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"UTF-8", TEXT("\u20AC"), CP_UTF8, true, "\xE2\x82\xAC"},
      {"null source", nullptr, CP_ACP, false, ""},
      {"empty source", TEXT(""), kQzCodePageAscii, false, ""},
      {"unsupported code page fails cleanly (no system has 12345)", TEXT("abc"), 12345, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QzAString a(c.input, c.codePage);
    EXPECT_EQ(a.HasText(), c.hasText);
    // Text must give a terminated string even when HasText is false, because std::string cannot be
    // built from a null pointer.
    EXPECT_EQ(std::string(a.Text()), c.expected);
    // Length counts bytes, not characters: U+20AC as UTF-8 gives 3, but in ASCII mode it is one
    // '?'.
    EXPECT_EQ(a.Length(), static_cast<int>(c.expected.size()));
    const QzOSAL::QzBaseString& base = a;
    EXPECT_EQ(base.Length(), static_cast<int>(c.expected.size())) << "through the base slot";
  }
}

TEST(QzConvertString, NarrowToWide) {
  struct Case {
    const char* name;
    const char* input;
    UINT codePage;
    bool hasText;
    QzOSAL::QzWideText expected;
  };
  const std::vector<Case> cases = {
      {"ascii mode", "plain", kQzCodePageAscii, true, TEXT("plain")},
      {"ascii mode: each byte >= 128 is '?'", "gr\xC3\xBC", kQzCodePageAscii, true, TEXT("gr??")},
      {"ANSI code page is UTF-8", "gr\xC3\xBC\xF0\x9F\x98\x80", CP_ACP, true, TEXT("gr\u00FC\U0001F600")},
      {"ill-formed UTF-8 becomes U+FFFD", "a\xFF", CP_UTF8, true, TEXT("a\uFFFD")},
      {"null source", nullptr, CP_ACP, false, TEXT("")},
      {"empty source", "", CP_ACP, false, TEXT("")},
      {"unsupported code page fails cleanly (no system has 12345)", "abc", 12345, false, TEXT("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QzWString w(c.input, c.codePage);
    EXPECT_EQ(w.HasText(), c.hasText);
    EXPECT_EQ(QzOSAL::QzWideText(w.Text()), c.expected);
    // Length counts WCHAR units here. The eight bytes of the UTF-8 row give 5: g, r, U+00FC and
    // two surrogates.
    EXPECT_EQ(w.Length(), static_cast<int>(c.expected.size()));
  }
}

TEST(QzConvertString, CopiesOwnTheirText) {
  QzAString a(TEXT("abc"), CP_ACP);
  QzAString b = a;
  EXPECT_NE(a.Text(), b.Text());
  EXPECT_STREQ(b.Text(), "abc");
  QzAString none(nullptr, CP_ACP);
  // Assigning an empty object must drop the "abc" that b held, and leave a alone.
  b = none;
  EXPECT_FALSE(b.HasText());
  EXPECT_STREQ(a.Text(), "abc");

  QzWString w("xyz", kQzCodePageAscii);
  QzWString v(nullptr, CP_ACP);
  v = w;
  EXPECT_NE(v.Text(), w.Text());
  EXPECT_EQ(QzOSAL::QzWideText(v.Text()), TEXT("xyz"));
  // The code page travels with the text: v was built with CP_ACP.
  EXPECT_EQ(v.CodePage(), kQzCodePageAscii);
}

}  // namespace
