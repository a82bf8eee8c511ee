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
      // An escape for a 16-bit unit takes 7 bytes: backslash, u, four digits and the terminator.
      // Even eight digits would need just 11.
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      s += buf;
    }
  }
  return s;
}

struct FormatCase {
  const char* name;
  // The format, name and expected pointers refer to string literals, which outlive the static
  // table that holds them.
  const WCHAR* format;
  // Arguments are used up from left to right, also by a conversion that rejects its argument: "%s
  // %d" with 5 and 6 gives "%s 6". A * takes one of its own, so "%*d|%d" with "w", 5 and 7 spends
  // two on the failed conversion and prints 7 for the next. An unknown conversion such as %q takes
  // none.
  std::vector<QzFormatArg> args;
  // A conversion that lacks a usable argument appears here unchanged, flags and width included,
  // while the text around it is still written.
  const WCHAR* expected;
};

// Starts from an empty string, so the result holds nothing but this one format. An empty vector is
// passed with a count of 0, which is how the rows without arguments run.
QzWideText FormatList(const WCHAR* format, const std::vector<QzFormatArg>& args) {
  QzWideText out;
  QzOSAL::QzFormatAppend(out, format, QzOSAL::QzFormatArgs(args.data(), args.size()));
  return out;
}

// The table is built on the first call and returned by reference afterwards. Integer rows fix how
// a value is cut to the size in the conversion: %ld of 5000000000 keeps the low 32 bits,
// 5000000000 - 4294967296 = 705032704, and %hd of 70000 gives 70000 - 65536 = 4464. In the * rows
// a width of -4 means left-aligned in 4 columns, and a precision of -1 counts as not given.
// Precision also cuts the "(null)" written for a null string, so %.2s prints "(n".
const std::vector<FormatCase>& Cases() {
  static const std::vector<FormatCase> cases = {
      // Message shapes the system writes.
      {"site prefix and error", TEXT("%s(%ld) CQZVFrameTable::Build:  ERROR unable to build frame table.\n"),
       {TEXT("QZVShared/vid_jpeg"), LONG{1234}},
       TEXT("QZVShared/vid_jpeg(1234) CQZVFrameTable::Build:  ERROR unable to build frame table.\n")},
      {"narrow site and last error", TEXT("%hs(%ld) %s (LastError = %d(0x%08lX) - %s)"),
       {"host/Log.cpp", LONG{77}, TEXT("open failed"), DWORD{5}, DWORD{5}, TEXT("Access is denied.")},
       TEXT("host/Log.cpp(77) open failed (LastError = 5(0x00000005) - Access is denied.)")},
      {"hresult as %08lX", TEXT("(HRESULT = 0x%08lX)"), {E_FAIL}, TEXT("(HRESULT = 0x80004005)")},
      {"frame index as %I64d", TEXT("video frame %I64d is invalid"), {LONGLONG{-9000000000LL}},
       TEXT("video frame -9000000000 is invalid")},
      {"%I64u of a 64-bit count", TEXT("%I64u"), {ULONGLONG{18446744073709551615ULL}}, TEXT("18446744073709551615")},
      {"%0lX is plain hex", TEXT("%0lX"), {DWORD{0xABC}}, TEXT("ABC")},
      {"IDispatch error", TEXT("IDispatch error #%d"), {42}, TEXT("IDispatch error #42")},

      // Integers: sizes cut the value to the width the C library reads.
      {"%ld of a 64-bit value reads its low 32 bits", TEXT("%ld"), {LONGLONG{5000000000LL}}, TEXT("705032704")},
      {"%u of -1", TEXT("%u"), {-1}, TEXT("4294967295")},
      {"%I64u of int -1 is sign extended", TEXT("%I64u"), {-1}, TEXT("18446744073709551615")},
      {"%hd cuts to 16 bits", TEXT("%hd %hd"), {70000, 0xFFFFu}, TEXT("4464 -1")},
      {"%hhu cuts to 8 bits", TEXT("%hhu"), {257}, TEXT("1")},
      {"%I32d and %I32u", TEXT("%I32d %I32u"), {-1, ULONGLONG{0x1FFFFFFFFULL}}, TEXT("-1 4294967295")},
      {"%lld extremes", TEXT("%lld %lld"), {LLONG_MIN, LLONG_MAX}, TEXT("-9223372036854775808 9223372036854775807")},
      {"%ld extremes", TEXT("%ld %ld"), {LONG{INT32_MIN}, LONG{INT32_MAX}}, TEXT("-2147483648 2147483647")},
      {"%lu max", TEXT("%lu"), {ULONG{4294967295u}}, TEXT("4294967295")},
      {"%I64x %I64X", TEXT("%I64x %I64X"), {ULONGLONG{0xDEADBEEFCAFEULL}, ULONGLONG{0xDEADBEEFCAFEULL}},
       TEXT("deadbeefcafe DEADBEEFCAFE")},
      {"%Id is pointer sized", TEXT("%Id"), {LONGLONG{-5000000000LL}}, TEXT("-5000000000")},
      {"%i and %o", TEXT("%i %o"), {-12, 8}, TEXT("-12 10")},
      {"# prefix", TEXT("%#x %#X %#x %#o %#o"), {255, 255, 0, 8, 0}, TEXT("0xff 0XFF 0 010 0")},
      {"width, left, zero", TEXT("[%5d|%-5d|%05d|%05d]"), {42, 42, 42, -42}, TEXT("[   42|42   |00042|-0042]")},
      {"sign flags", TEXT("%+d % d %+d % d"), {5, 5, -5, -5}, TEXT("+5  5 -5 -5")},
      {"sign flags ignored for unsigned", TEXT("%+u"), {5u}, TEXT("5")},
      {"precision is minimum digits", TEXT("[%.3d|%.0d|%5.3d|%05.3d|%.3x]"), {7, 0, 7, 7, 10},
       TEXT("[007||  007|  007|00a]")},
      {"zero flag after alt", TEXT("%#010x"), {255}, TEXT("0x000000ff")},
      {"* width and precision", TEXT("[%*d|%-*d|%*d|%.*d]"), {6, 42, 4, 1, -4, 1, 3, 5},
       TEXT("[    42|1   |1   |005]")},
      {"negative * precision means none", TEXT("%.*d"), {-1, 5}, TEXT("5")},
      {"pointer given to %X", TEXT("%I64X"), {reinterpret_cast<const void*>(std::uintptr_t{0xBEEF})}, TEXT("BEEF")},

      // Floating point.
      {"%f %e %E", TEXT("%f %e %E"), {1.5, 12345.678, 12345.678}, TEXT("1.500000 1.234568e+04 1.234568E+04")},
      {"%g %G", TEXT("%g %G %g"), {0.0001, 1e-10, 100000.0}, TEXT("0.0001 1E-10 100000")},
      {"float width and precision", TEXT("[%8.2f|%-8.1f|%08.3f|%+.0f]"), {-3.14159, 2.25, 3.14159, 2.0},
       TEXT("[   -3.14|2.2     |0003.142|+2]")},
      {"%.*f", TEXT("%.*f"), {2, 3.14159}, TEXT("3.14")},
      {"float given an integer uses its value", TEXT("%.1f %.0f"), {3, ULONGLONG{10}}, TEXT("3.0 10")},
      {"float %#.0f keeps the point", TEXT("%#.0f"), {3.0}, TEXT("3.")},

      // Strings and characters.
      {"%ls and %ws are wide", TEXT("%ls %ws"), {TEXT("a"), TEXT("b")}, TEXT("a b")},
      {"%hs and %S are narrow", TEXT("%hs %S"), {"c", "d"}, TEXT("c d")},
      {"%hs converts UTF-8", TEXT("%hs"), {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"}, TEXT("gr\u00FC\u00DF \U0001F600")},
      // The POSIX ANSI code page keeps such bytes as U+DC80 to U+DCFF (platform/posix/text.h).
      {"invalid UTF-8 becomes U+FFFD (Windows) or keeps its bytes (POSIX)", TEXT("%hs"), {"a\xFF" "b\xC3"},
       QZ_PLATFORM_WINDOWS ? TEXT("a\uFFFDb\uFFFD") : TEXT("a\xDCFF" "b\xDCC3")},
      {"%s given a narrow string prints it", TEXT("%s"), {"narrow"}, TEXT("narrow")},
      {"%hs given a wide string prints it", TEXT("%hs"), {TEXT("wide")}, TEXT("wide")},
      {"string precision and width", TEXT("[%.3s|%-6s|%6s|%.2hs]"), {TEXT("abcdef"), TEXT("ab"), TEXT("ab"), "xyz"},
       TEXT("[abc|ab    |    ab|xy]")},
      {"null strings", TEXT("%s %hs %.2s"), {static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr),
                                        static_cast<const WCHAR*>(nullptr)},
       TEXT("(null) (null) (n")},
      {"zero flag pads strings with zeros", TEXT("%05s"), {TEXT("ab")}, TEXT("000ab")},
      {"characters", TEXT("%c%hc%lc%C%c"), {TEXT('A'), 'B', WCHAR{0x263A}, 'D', 'x'}, TEXT("AB\u263ADx")},
      {"narrow character above 127", TEXT("%hc"), {0xE9}, TEXT("?")},
      {"character width", TEXT("[%3c|%-3c]"), {TEXT('a'), TEXT('b')}, TEXT("[  a|b  ]")},
      {"%p", TEXT("%p %p"), {reinterpret_cast<const void*>(std::uintptr_t{0x1234}), static_cast<const void*>(nullptr)},
       TEXT("0000000000001234 0000000000000000")},
      {"percent", TEXT("100%% %%d"), {}, TEXT("100% %d")},

      // Mismatches and missing arguments: the conversion is written as it stands.
      {"missing argument", TEXT("%d and %d"), {1}, TEXT("1 and %d")},
      {"no arguments at all", TEXT("%s(%ld) x"), {}, TEXT("%s(%ld) x")},
      {"string conversion given a number keeps later places", TEXT("%s %d"), {5, 6}, TEXT("%s 6")},
      {"integer conversion given a string", TEXT("%d|%d"), {TEXT("x"), 2}, TEXT("%d|2")},
      {"integer conversion given a double", TEXT("%ld"), {1.5}, TEXT("%ld")},
      {"character conversion given a string", TEXT("%c"), {TEXT("x")}, TEXT("%c")},
      {"%p given a double", TEXT("%p"), {1.0}, TEXT("%p")},
      {"* given a string", TEXT("%*d|%d"), {TEXT("w"), 5, 7}, TEXT("%*d|7")},
      {"%n never writes", TEXT("a%nb%d"), {1, 2}, TEXT("a%nb2")},
      {"unknown conversion uses no argument", TEXT("%q %d"), {3}, TEXT("%q 3")},
      {"format ends in a conversion", TEXT("x%5"), {1}, TEXT("x%5")},
      {"lone trailing percent", TEXT("x%"), {}, TEXT("x%")},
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
  // Both the 10000-character string and the 5000-column number are there to show that neither a
  // long argument nor a wide field is cut.
  QzWideText big(10000, TEXT('x'));
  QzWideText out = TEXT("pre:");
  std::vector<QzFormatArg> args = {big.c_str(), 7};
  QzOSAL::QzFormatAppend(out, TEXT("%s|%5000d"), QzOSAL::QzFormatArgs(args.data(), args.size()));
  // Stops the test on a wrong length, since the checks below index far into the string. The parts
  // are the kept prefix, the long string, the bar and the padded number: 15005 units.
  ASSERT_EQ(out.size(), 4u + 10000u + 1u + 5000u);
  EXPECT_EQ(out.substr(0, 4), TEXT("pre:"));
  EXPECT_EQ(out.substr(4, 10000), big);
  EXPECT_EQ(out.back(), TEXT('7'));
  // The bar is at index 10004, so 10005 is the first blank of the field that pads 7 to 5000
  // columns.
  EXPECT_EQ(out[4 + 10000 + 1], TEXT(' '));

  QzWideText f = QzOSAL::QzFormat(TEXT("%.400f"), 1.0);
  // One digit, the point and 400 decimals make 402.
  EXPECT_EQ(f.size(), 402u);
}

TEST(QzFormat, TypedHelpersPassTextAndEnums) {
  // Shares no base class with the library's strings. Offering a Text method that returns wide text
  // is enough for %s to accept it.
  struct HasText {
    const WCHAR* Text() const { return TEXT("txt"); }
  };
  // A scoped enum does not convert to int by itself, so the helper has to pass its underlying
  // value for %d to print 7.
  enum class E : int { Seven = 7 };
  int local = 0;
  EXPECT_TRUE(QzOSAL::QzFormat(TEXT("%s=%d"), HasText{}, E::Seven) == TEXT("txt=7"));
  // A pointer that is not a string passes as a pointer, never as text.
  EXPECT_TRUE(QzOSAL::QzFormat(TEXT("%s"), &local) == TEXT("%s"));
  EXPECT_TRUE(QzOSAL::QzFormat(TEXT("null format ok")) == TEXT("null format ok"));
  QzWideText out = TEXT("kept");
  // A null format adds nothing and leaves the text already in out untouched.
  QzOSAL::QzFormatAppend(out, nullptr, {});
  EXPECT_TRUE(out == TEXT("kept"));
}

}  // namespace
