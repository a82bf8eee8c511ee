// The message formatter. The dialect is the wide printf of the Windows C library:
//
//   %[flags][width][.precision][size]conversion
//   flags      - + space # 0
//   width      digits or * (taken from the argument list; negative means left-justify)
//   precision  . digits or .* (negative from the list means "none")
//   size       hh h l ll L w I I32 I64 j z t
//   conversion d i u o x X c C s S p e E f F g G a A %
//
// In a wide format %s and %ls/%ws are wide strings, %hs and %S narrow ones (UTF-8 on POSIX);
// %c, %lc and %wc are UTF-16 units, %hc and %C narrow characters. Widths and precisions count
// UTF-16 units.
//
// Because every argument carries its kind, a mismatch between a conversion and its argument is
// resolved by these rules instead of reading memory as the wrong type:
//   - integer conversions (d i u o x X) take any integer or pointer argument; the value is cut
//     to the width that the size prefix names (8, 16, 32 or 64 bits; no prefix and l mean 32)
//     and read as signed for d/i and unsigned otherwise, as the C library would read it;
//   - floating conversions take a floating argument, or an integer converted to its value;
//   - string conversions print the string in whatever width it was passed (a narrow string is
//     converted from UTF-8, a wide one copied) and print "(null)" for a null pointer;
//   - character conversions take an integer (its low 16 bits, or a byte for narrow %hc/%C);
//   - %p takes a pointer, a string pointer or an integer and prints 16 upper-case hex digits;
//   - in every other case (a missing argument, a string conversion given a number, a number
//     given to a string conversion, a * given no integer, %n) the text of the conversion is
//     copied to the output unchanged. A known conversion still uses up the arguments the C
//     library would read for it (its * values and its value, as far as they are present), so
//     the arguments after it keep their places. An unknown conversion character uses none.
// The output is never truncated.
#include "QzOSAL/QzFormat.h"

#include "QzOSAL/QzAnsi.h"

#include <climits>
#include <cstdio>
#include <vector>

namespace QzOSAL {
namespace {

enum class Size { Default, Char, Short, Long, LongLong, Int32, Int64, Ptr, LongDouble, Wide };

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  Size size = Size::Default;
  WCHAR conv = 0;
};

void Pad(QzWideText& out, std::size_t n, WCHAR c) {
  if (n) out.append(n, c);
}

// Writes body with the width rules: left-justified or right-justified with fill.
void PutPadded(QzWideText& out, const Spec& spec, const QzWideText& body, WCHAR fill = TEXT(' ')) {
  std::size_t width = static_cast<std::size_t>(spec.width);
  std::size_t pad = body.size() < width ? width - body.size() : 0;
  if (spec.left) {
    out += body;
    Pad(out, pad, TEXT(' '));
  } else {
    Pad(out, pad, fill);
    out += body;
  }
}

bool IsIntegerKind(QzFormatArg::Kind k) {
  using K = QzFormatArg::Kind;
  return k == K::Int32 || k == K::UInt32 || k == K::Int64 || k == K::UInt64;
}

bool IsSignedKind(QzFormatArg::Kind k) {
  using K = QzFormatArg::Kind;
  return k == K::Int32 || k == K::Int64;
}

// The argument's bits as a 64-bit value (signed kinds sign-extended).
std::uint64_t RawBits(const QzFormatArg& a) {
  using K = QzFormatArg::Kind;
  switch (a.kind()) {
    case K::Int32:
    case K::Int64:
      return static_cast<std::uint64_t>(a.AsInt64());
    case K::UInt32:
    case K::UInt64:
      return a.AsUInt64();
    case K::Pointer:
      return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a.AsPointer()));
    case K::Wide:
      return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a.AsWide()));
    case K::Narrow:
      return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a.AsNarrow()));
    case K::Double:
      break;
  }
  return 0;
}

int BitsFor(Size size) {
  switch (size) {
    case Size::Char:
      return 8;
    case Size::Short:
      return 16;
    case Size::LongLong:
    case Size::Int64:
    case Size::Ptr:
    case Size::LongDouble:
      return 64;
    default:
      return 32;
  }
}

void FormatInteger(QzWideText& out, const Spec& spec, std::uint64_t bits) {
  const int nbits = BitsFor(spec.size);
  const bool isSigned = spec.conv == TEXT('d') || spec.conv == TEXT('i');
  bool negative = false;
  std::uint64_t mag;
  if (nbits < 64) bits &= (std::uint64_t{1} << nbits) - 1;
  if (isSigned) {
    const std::uint64_t signBit = std::uint64_t{1} << (nbits - 1);
    if (bits & signBit) {
      negative = true;
      // Two's complement magnitude within nbits; well defined for the most negative value too.
      mag = ((~bits) + 1) & (nbits < 64 ? (std::uint64_t{1} << nbits) - 1 : ~std::uint64_t{0});
    } else {
      mag = bits;
    }
  } else {
    mag = bits;
  }

  unsigned base = 10;
  const char* digitsSet = "0123456789abcdef";
  if (spec.conv == TEXT('x')) {
    base = 16;
  } else if (spec.conv == TEXT('X')) {
    base = 16;
    digitsSet = "0123456789ABCDEF";
  } else if (spec.conv == TEXT('o')) {
    base = 8;
  }

  char buf[72];
  int n = 0;
  for (std::uint64_t v = mag; v != 0; v /= base) buf[n++] = digitsSet[v % base];

  QzWideText digits;
  const std::size_t minDigits = spec.precision < 0 ? 1 : static_cast<std::size_t>(spec.precision);
  if (static_cast<std::size_t>(n) < minDigits) digits.append(minDigits - static_cast<std::size_t>(n), TEXT('0'));
  for (int i = n - 1; i >= 0; --i) digits.push_back(static_cast<WCHAR>(buf[i]));
  if (base == 8 && spec.alt && (digits.empty() || digits[0] != TEXT('0'))) digits.insert(digits.begin(), TEXT('0'));

  QzWideText prefix;
  if (isSigned) {
    if (negative) {
      prefix = TEXT("-");
    } else if (spec.plus) {
      prefix = TEXT("+");
    } else if (spec.space) {
      prefix = TEXT(" ");
    }
  }
  if (base == 16 && spec.alt && mag != 0) prefix += spec.conv == TEXT('X') ? TEXT("0X") : TEXT("0x");

  const std::size_t width = static_cast<std::size_t>(spec.width);
  const std::size_t len = prefix.size() + digits.size();
  const std::size_t pad = len < width ? width - len : 0;
  if (spec.left) {
    out += prefix;
    out += digits;
    Pad(out, pad, TEXT(' '));
  } else if (spec.zero && spec.precision < 0) {
    out += prefix;
    Pad(out, pad, TEXT('0'));
    out += digits;
  } else {
    Pad(out, pad, TEXT(' '));
    out += prefix;
    out += digits;
  }
}

void FormatFloat(QzWideText& out, const Spec& spec, double value) {
  char fmt[16];
  int i = 0;
  fmt[i++] = '%';
  if (spec.left) fmt[i++] = '-';
  if (spec.plus) fmt[i++] = '+';
  if (spec.space) fmt[i++] = ' ';
  if (spec.alt) fmt[i++] = '#';
  if (spec.zero) fmt[i++] = '0';
  fmt[i++] = '*';
  fmt[i++] = '.';
  fmt[i++] = '*';
  fmt[i++] = static_cast<char>(spec.conv);
  fmt[i] = 0;
  const int precision = spec.precision < 0 ? 6 : spec.precision;
  int need = std::snprintf(nullptr, 0, fmt, spec.width, precision, value);
  if (need < 0) return;
  std::vector<char> buf(static_cast<std::size_t>(need) + 1);
  std::snprintf(buf.data(), buf.size(), fmt, spec.width, precision, value);
  for (int k = 0; k < need; ++k) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(buf[k])));
}

void FormatString(QzWideText& out, const Spec& spec, const QzFormatArg& arg) {
  const std::size_t maxUnits = spec.precision < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(spec.precision);
  QzWideText body;
  if (arg.kind() == QzFormatArg::Kind::Wide) {
    const WCHAR* s = arg.AsWide();
    if (!s) s = TEXT("(null)");
    for (std::size_t k = 0; k < maxUnits && s[k]; ++k) body.push_back(s[k]);
  } else {
    const char* s = arg.AsNarrow();
    QzAppendAnsi(body, s ? s : "(null)", maxUnits);
  }
  PutPadded(out, spec, body, spec.zero ? TEXT('0') : TEXT(' '));
}

void FormatChar(QzWideText& out, const Spec& spec, std::uint64_t bits, bool narrow) {
  QzWideText body;
  if (narrow) {
    const unsigned char b = static_cast<unsigned char>(bits & 0xFF);
    body.push_back(b < 0x80 ? static_cast<WCHAR>(b) : TEXT('?'));
  } else {
    body.push_back(static_cast<WCHAR>(bits & 0xFFFF));
  }
  PutPadded(out, spec, body, spec.zero ? TEXT('0') : TEXT(' '));
}

void FormatPointer(QzWideText& out, const Spec& spec, std::uint64_t bits) {
  QzWideText body;
  const char* hex = "0123456789ABCDEF";
  for (int shift = 60; shift >= 0; shift -= 4) body.push_back(static_cast<WCHAR>(hex[(bits >> shift) & 0xF]));
  PutPadded(out, spec, body);
}

// Reads a decimal number, saturating at INT_MAX.
int ReadNumber(const WCHAR*& p) {
  long long v = 0;
  while (*p >= TEXT('0') && *p <= TEXT('9')) {
    if (v < INT_MAX) v = v * 10 + (*p - TEXT('0'));
    ++p;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Takes a * value from the list; false when the next argument is missing or not an integer
// (a present argument is used up either way).
bool TakeStar(QzFormatArgs args, std::size_t& next, long long& value) {
  if (next >= args.size()) return false;
  const QzFormatArg& a = args[next++];
  if (!IsIntegerKind(a.kind())) return false;
  // Read as the C library reads an int.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(RawBits(a)));
  return true;
}

bool IsKnownConversion(WCHAR c) {
  switch (c) {
    case TEXT('d'): case TEXT('i'): case TEXT('u'): case TEXT('o'): case TEXT('x'): case TEXT('X'): case TEXT('c'): case TEXT('C'):
    case TEXT('s'): case TEXT('S'): case TEXT('p'): case TEXT('e'): case TEXT('E'): case TEXT('f'): case TEXT('F'): case TEXT('g'):
    case TEXT('G'): case TEXT('a'): case TEXT('A'): case TEXT('n'):
      return true;
    default:
      return false;
  }
}

// The flags of a conversion: any of - + space # 0, in any order.
void ReadFlags(const WCHAR*& p, Spec& spec) {
  for (;; ++p) {
    if (*p == TEXT('-')) {
      spec.left = true;
    } else if (*p == TEXT('+')) {
      spec.plus = true;
    } else if (*p == TEXT(' ')) {
      spec.space = true;
    } else if (*p == TEXT('#')) {
      spec.alt = true;
    } else if (*p == TEXT('0')) {
      spec.zero = true;
    } else {
      return;
    }
  }
}

// A width or precision: digits, or * taking the value from the list. False when a * finds no
// integer.
bool ReadCount(const WCHAR*& p, QzFormatArgs args, std::size_t& next, long long& value) {
  if (*p != TEXT('*')) {
    value = ReadNumber(p);
    return true;
  }
  ++p;
  return TakeStar(args, next, value);
}

// The width; a negative one from the list means left-justify.
bool ReadWidth(const WCHAR*& p, Spec& spec, QzFormatArgs args, std::size_t& next) {
  long long w = 0;
  if (!ReadCount(p, args, next, w)) return false;
  if (w < 0) {
    spec.left = true;
    spec.width = w == INT_MIN ? INT_MAX : static_cast<int>(-w);
  } else {
    spec.width = static_cast<int>(w);
  }
  return true;
}

// The precision behind a '.'; a negative one from the list means none.
bool ReadPrecision(const WCHAR*& p, Spec& spec, QzFormatArgs args, std::size_t& next) {
  if (*p != TEXT('.')) return true;
  ++p;
  long long pr = 0;
  if (!ReadCount(p, args, next, pr)) return false;
  spec.precision = pr < 0 ? -1 : static_cast<int>(pr);
  return true;
}

// A size letter that may stand twice (h hh, l ll).
Size SingleOrDoubled(const WCHAR*& p, Size single, Size doubled) {
  const WCHAR letter = *p++;
  if (*p != letter) return single;
  ++p;
  return doubled;
}

// The size prefix: hh h l ll L w I I32 I64 j z t.
void ReadSize(const WCHAR*& p, Spec& spec) {
  switch (*p) {
    case TEXT('h'):
      spec.size = SingleOrDoubled(p, Size::Short, Size::Char);
      break;
    case TEXT('l'):
      spec.size = SingleOrDoubled(p, Size::Long, Size::LongLong);
      break;
    case TEXT('L'):
      ++p;
      spec.size = Size::LongDouble;
      break;
    case TEXT('w'):
      ++p;
      spec.size = Size::Wide;
      break;
    case TEXT('j'):
    case TEXT('z'):
    case TEXT('t'):
      ++p;
      spec.size = Size::Ptr;
      break;
    case TEXT('I'):
      if (p[1] == TEXT('3') && p[2] == TEXT('2')) {
        p += 3;
        spec.size = Size::Int32;
      } else if (p[1] == TEXT('6') && p[2] == TEXT('4')) {
        p += 3;
        spec.size = Size::Int64;
        if (*p == TEXT('l')) ++p;  // "%I64ld" in the system's texts: still a 64-bit value
      } else {
        ++p;
        spec.size = Size::Ptr;
      }
      break;
    default:
      break;
  }
}

// Writes one conversion of arg (null when missing); false, writing nothing, when the argument
// does not suit the conversion.
bool FormatConversion(QzWideText& out, const Spec& spec, const QzFormatArg* arg) {
  using K = QzFormatArg::Kind;
  if (!arg) return false;
  switch (spec.conv) {
    case TEXT('d'):
    case TEXT('i'):
    case TEXT('u'):
    case TEXT('o'):
    case TEXT('x'):
    case TEXT('X'):
      if (!IsIntegerKind(arg->kind()) && arg->kind() != K::Pointer) return false;
      FormatInteger(out, spec, RawBits(*arg));
      return true;
    case TEXT('e'):
    case TEXT('E'):
    case TEXT('f'):
    case TEXT('F'):
    case TEXT('g'):
    case TEXT('G'):
    case TEXT('a'):
    case TEXT('A'):
      if (arg->kind() == K::Double) {
        FormatFloat(out, spec, arg->AsDouble());
        return true;
      }
      if (!IsIntegerKind(arg->kind())) return false;
      FormatFloat(out, spec,
                  IsSignedKind(arg->kind()) ? static_cast<double>(arg->AsInt64()) : static_cast<double>(arg->AsUInt64()));
      return true;
    case TEXT('s'):
    case TEXT('S'):
      if (arg->kind() != K::Wide && arg->kind() != K::Narrow) return false;
      FormatString(out, spec, *arg);
      return true;
    case TEXT('c'):
    case TEXT('C'): {
      if (!IsIntegerKind(arg->kind())) return false;
      const bool narrow =
          spec.size == Size::Short || (spec.conv == TEXT('C') && spec.size != Size::Long && spec.size != Size::Wide);
      FormatChar(out, spec, RawBits(*arg), narrow);
      return true;
    }
    case TEXT('p'):
      if (arg->kind() == K::Double) return false;
      FormatPointer(out, spec, RawBits(*arg));
      return true;
    default:
      return false;
  }
}

}  // namespace

void QzFormatAppend(QzWideText& out, const WCHAR* format, QzFormatArgs args) {
  if (!format) return;
  std::size_t next = 0;
  const WCHAR* p = format;
  while (*p) {
    if (*p != TEXT('%')) {
      const WCHAR* run = p;
      while (*p && *p != TEXT('%')) ++p;
      out.append(run, static_cast<std::size_t>(p - run));
      continue;
    }
    const WCHAR* start = p++;
    if (*p == TEXT('%')) {
      out.push_back(TEXT('%'));
      ++p;
      continue;
    }
    Spec spec;
    const std::size_t argAtStart = next;
    ReadFlags(p, spec);
    const bool widthRead = ReadWidth(p, spec, args, next);
    const bool precisionRead = ReadPrecision(p, spec, args, next);
    ReadSize(p, spec);
    spec.conv = *p;
    if (spec.conv == 0) {
      // The format ends inside a conversion: copy what is there.
      out.append(start, static_cast<std::size_t>(p - start));
      break;
    }
    ++p;
    const bool starsRead = widthRead && precisionRead;
    const QzFormatArg* arg = (starsRead && next < args.size()) ? &args[next] : nullptr;
    if (!FormatConversion(out, spec, arg)) out.append(start, static_cast<std::size_t>(p - start));
    // A known conversion uses up its value; an unknown one gives back what its stars took.
    if (IsKnownConversion(spec.conv)) {
      if (next < args.size()) ++next;
    } else {
      next = argAtStart;
    }
  }
}

}  // namespace QzOSAL
