// The message formatter: one table of formats, arguments and the exact text expected.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "QzOSAL/QzFormat.h"

using QzOSAL::QzFormatArg;
using QzOSAL::QzWideText;

namespace {

std::string Narrow(const QzWideText& w) {
  std::string s;
  for (WCHAR c : w) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      s += buf;
    }
  }
  return s;
}

struct FormatCase {
  const char* name;
  const WCHAR* format;
  std::vector<QzFormatArg> args;
  const WCHAR* expected;
};

QzWideText FormatList(const WCHAR* format, const std::vector<QzFormatArg>& args) {
  QzWideText out;
  QzOSAL::QzFormatAppend(out, format, QzOSAL::QzFormatArgs(args.data(), args.size()));
  return out;
}

const std::vector<FormatCase>& Cases() {
  static const std::vector<FormatCase> cases = {
      // Message shapes the system writes.
      {"site prefix and error", u"%s(%ld) CQZVFrameTable::Build:  ERROR unable to build frame table.\n",
       {u"QZVShared/vid_jpeg", LONG{1234}},
       u"QZVShared/vid_jpeg(1234) CQZVFrameTable::Build:  ERROR unable to build frame table.\n"},
      {"narrow site and last error", u"%hs(%ld) %s (LastError = %d(0x%08lX) - %s)",
       {"host/Log.cpp", LONG{77}, u"open failed", DWORD{5}, DWORD{5}, u"Access is denied."},
       u"host/Log.cpp(77) open failed (LastError = 5(0x00000005) - Access is denied.)"},
      {"hresult as %08lX", u"(HRESULT = 0x%08lX)", {E_FAIL}, u"(HRESULT = 0x80004005)"},
      {"frame index as %I64d", u"video frame %I64d is invalid", {LONGLONG{-9000000000LL}},
       u"video frame -9000000000 is invalid"},
      {"%I64u of a 64-bit count", u"%I64u", {ULONGLONG{18446744073709551615ULL}}, u"18446744073709551615"},
      {"%0lX is plain hex", u"%0lX", {DWORD{0xABC}}, u"ABC"},
      {"IDispatch error", u"IDispatch error #%d", {42}, u"IDispatch error #42"},

      // Integers: sizes cut the value to the width the C library reads.
      {"%ld of a 64-bit value reads its low 32 bits", u"%ld", {LONGLONG{5000000000LL}}, u"705032704"},
      {"%u of -1", u"%u", {-1}, u"4294967295"},
      {"%I64u of int -1 is sign extended", u"%I64u", {-1}, u"18446744073709551615"},
      {"%hd cuts to 16 bits", u"%hd %hd", {70000, 0xFFFFu}, u"4464 -1"},
      {"%hhu cuts to 8 bits", u"%hhu", {257}, u"1"},
      {"%I32d and %I32u", u"%I32d %I32u", {-1, ULONGLONG{0x1FFFFFFFFULL}}, u"-1 4294967295"},
      {"%lld extremes", u"%lld %lld", {LLONG_MIN, LLONG_MAX}, u"-9223372036854775808 9223372036854775807"},
      {"%ld extremes", u"%ld %ld", {LONG{INT32_MIN}, LONG{INT32_MAX}}, u"-2147483648 2147483647"},
      {"%lu max", u"%lu", {ULONG{4294967295u}}, u"4294967295"},
      {"%I64x %I64X", u"%I64x %I64X", {ULONGLONG{0xDEADBEEFCAFEULL}, ULONGLONG{0xDEADBEEFCAFEULL}},
       u"deadbeefcafe DEADBEEFCAFE"},
      {"%Id is pointer sized", u"%Id", {LONGLONG{-5000000000LL}}, u"-5000000000"},
      {"%i and %o", u"%i %o", {-12, 8}, u"-12 10"},
      {"# prefix", u"%#x %#X %#x %#o %#o", {255, 255, 0, 8, 0}, u"0xff 0XFF 0 010 0"},
      {"width, left, zero", u"[%5d|%-5d|%05d|%05d]", {42, 42, 42, -42}, u"[   42|42   |00042|-0042]"},
      {"sign flags", u"%+d % d %+d % d", {5, 5, -5, -5}, u"+5  5 -5 -5"},
      {"sign flags ignored for unsigned", u"%+u", {5u}, u"5"},
      {"precision is minimum digits", u"[%.3d|%.0d|%5.3d|%05.3d|%.3x]", {7, 0, 7, 7, 10},
       u"[007||  007|  007|00a]"},
      {"zero flag after alt", u"%#010x", {255}, u"0x000000ff"},
      {"* width and precision", u"[%*d|%-*d|%*d|%.*d]", {6, 42, 4, 1, -4, 1, 3, 5},
       u"[    42|1   |1   |005]"},
      {"negative * precision means none", u"%.*d", {-1, 5}, u"5"},
      {"pointer given to %X", u"%I64X", {reinterpret_cast<const void*>(std::uintptr_t{0xBEEF})}, u"BEEF"},

      // Floating point.
      {"%f %e %E", u"%f %e %E", {1.5, 12345.678, 12345.678}, u"1.500000 1.234568e+04 1.234568E+04"},
      {"%g %G", u"%g %G %g", {0.0001, 1e-10, 100000.0}, u"0.0001 1E-10 100000"},
      {"float width and precision", u"[%8.2f|%-8.1f|%08.3f|%+.0f]", {-3.14159, 2.25, 3.14159, 2.0},
       u"[   -3.14|2.2     |0003.142|+2]"},
      {"%.*f", u"%.*f", {2, 3.14159}, u"3.14"},
      {"float given an integer uses its value", u"%.1f %.0f", {3, ULONGLONG{10}}, u"3.0 10"},
      {"float %#.0f keeps the point", u"%#.0f", {3.0}, u"3."},

      // Strings and characters.
      {"%ls and %ws are wide", u"%ls %ws", {u"a", u"b"}, u"a b"},
      {"%hs and %S are narrow", u"%hs %S", {"c", "d"}, u"c d"},
      {"%hs converts UTF-8", u"%hs", {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"}, u"gr\u00FC\u00DF \U0001F600"},
      {"invalid UTF-8 becomes U+FFFD", u"%hs", {"a\xFF" "b\xC3"}, u"a\uFFFDb\uFFFD"},
      {"%s given a narrow string prints it", u"%s", {"narrow"}, u"narrow"},
      {"%hs given a wide string prints it", u"%hs", {u"wide"}, u"wide"},
      {"string precision and width", u"[%.3s|%-6s|%6s|%.2hs]", {u"abcdef", u"ab", u"ab", "xyz"},
       u"[abc|ab    |    ab|xy]"},
      {"null strings", u"%s %hs %.2s", {static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr),
                                        static_cast<const WCHAR*>(nullptr)},
       u"(null) (null) (n"},
      {"zero flag pads strings with zeros", u"%05s", {u"ab"}, u"000ab"},
      {"characters", u"%c%hc%lc%C%c", {u'A', 'B', char16_t{0x263A}, 'D', 'x'}, u"AB\u263ADx"},
      {"narrow character above 127", u"%hc", {0xE9}, u"?"},
      {"character width", u"[%3c|%-3c]", {u'a', u'b'}, u"[  a|b  ]"},
      {"%p", u"%p %p", {reinterpret_cast<const void*>(std::uintptr_t{0x1234}), static_cast<const void*>(nullptr)},
       u"0000000000001234 0000000000000000"},
      {"percent", u"100%% %%d", {}, u"100% %d"},

      // Mismatches and missing arguments: the conversion is written as it stands.
      {"missing argument", u"%d and %d", {1}, u"1 and %d"},
      {"no arguments at all", u"%s(%ld) x", {}, u"%s(%ld) x"},
      {"string conversion given a number keeps later places", u"%s %d", {5, 6}, u"%s 6"},
      {"integer conversion given a string", u"%d|%d", {u"x", 2}, u"%d|2"},
      {"integer conversion given a double", u"%ld", {1.5}, u"%ld"},
      {"character conversion given a string", u"%c", {u"x"}, u"%c"},
      {"%p given a double", u"%p", {1.0}, u"%p"},
      {"* given a string", u"%*d|%d", {u"w", 5, 7}, u"%*d|7"},
      {"%n never writes", u"a%nb%d", {1, 2}, u"a%nb2"},
      {"unknown conversion uses no argument", u"%q %d", {3}, u"%q 3"},
      {"format ends in a conversion", u"x%5", {1}, u"x%5"},
      {"lone trailing percent", u"x%", {}, u"x%"},
  };
  return cases;
}

TEST(QzFormat, Table) {
  for (const FormatCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    QzWideText got = FormatList(c.format, c.args);
    EXPECT_EQ(Narrow(got), Narrow(c.expected));
    EXPECT_TRUE(got == c.expected);
  }
}

TEST(QzFormat, AppendsAndNeverTruncates) {
  QzWideText big(10000, u'x');
  QzWideText out = u"pre:";
  std::vector<QzFormatArg> args = {big.c_str(), 7};
  QzOSAL::QzFormatAppend(out, u"%s|%5000d", QzOSAL::QzFormatArgs(args.data(), args.size()));
  ASSERT_EQ(out.size(), 4u + 10000u + 1u + 5000u);
  EXPECT_EQ(out.substr(0, 4), u"pre:");
  EXPECT_EQ(out.substr(4, 10000), big);
  EXPECT_EQ(out.back(), u'7');
  EXPECT_EQ(out[4 + 10000 + 1], u' ');

  QzWideText f = QzOSAL::QzFormat(u"%.400f", 1.0);
  EXPECT_EQ(f.size(), 402u);
}

TEST(QzFormat, TypedHelpersPassTextAndEnums) {
  struct HasText {
    const WCHAR* Text() const { return u"txt"; }
  };
  enum class E : int { Seven = 7 };
  int local = 0;
  EXPECT_TRUE(QzOSAL::QzFormat(u"%s=%d", HasText{}, E::Seven) == u"txt=7");
  // A pointer that is not a string passes as a pointer, never as text.
  EXPECT_TRUE(QzOSAL::QzFormat(u"%s", &local) == u"%s");
  EXPECT_TRUE(QzOSAL::QzFormat(u"null format ok") == u"null format ok");
  QzWideText out = u"kept";
  QzOSAL::QzFormatAppend(out, nullptr, {});
  EXPECT_TRUE(out == u"kept");
}

}  // namespace
