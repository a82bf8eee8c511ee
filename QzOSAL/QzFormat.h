// The message formatter: the wide printf dialect the system's texts are written in
// (%s wide string, %hs narrow string, %ld / %d 32-bit, %I64d / %I64u 64-bit, %08lX, widths,
// precision ...). Arguments travel as a typed list built by variadic templates, so that no
// argument type can make a conversion read what was not passed: a type the list cannot hold
// does not compile, and a conversion whose argument has another kind is resolved by the
// formatter's documented rules, never by reinterpreting memory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "platform/qzwin.h"

namespace QzOSAL {

using QzWideText = std::basic_string<WCHAR>;

class QzFormatArg {
 public:
  enum class Kind : std::uint8_t { Int32, UInt32, Int64, UInt64, Double, Wide, Narrow, Pointer };

  constexpr QzFormatArg(signed char v) noexcept : m_kind(Kind::Int32), m_i64(v) {}
  constexpr QzFormatArg(short v) noexcept : m_kind(Kind::Int32), m_i64(v) {}
  constexpr QzFormatArg(int v) noexcept : m_kind(Kind::Int32), m_i64(v) {}
  constexpr QzFormatArg(long v) noexcept : m_kind(sizeof(long) == 4 ? Kind::Int32 : Kind::Int64), m_i64(v) {}
  constexpr QzFormatArg(long long v) noexcept : m_kind(Kind::Int64), m_i64(v) {}
  constexpr QzFormatArg(unsigned char v) noexcept : m_kind(Kind::UInt32), m_u64(v) {}
  constexpr QzFormatArg(unsigned short v) noexcept : m_kind(Kind::UInt32), m_u64(v) {}
  constexpr QzFormatArg(unsigned int v) noexcept : m_kind(Kind::UInt32), m_u64(v) {}
  constexpr QzFormatArg(unsigned long v) noexcept
      : m_kind(sizeof(long) == 4 ? Kind::UInt32 : Kind::UInt64), m_u64(v) {}
  constexpr QzFormatArg(unsigned long long v) noexcept : m_kind(Kind::UInt64), m_u64(v) {}
  constexpr QzFormatArg(double v) noexcept : m_kind(Kind::Double), m_d(v) {}
  constexpr QzFormatArg(float v) noexcept : m_kind(Kind::Double), m_d(v) {}
  constexpr QzFormatArg(const WCHAR* v) noexcept : m_kind(Kind::Wide), m_ws(v) {}
  constexpr QzFormatArg(const char* v) noexcept : m_kind(Kind::Narrow), m_ns(v) {}
  constexpr QzFormatArg(const void* v) noexcept : m_kind(Kind::Pointer), m_p(v) {}
  // A character is formatted as its code, never as a string.
  constexpr QzFormatArg(char v) noexcept : m_kind(Kind::Int32), m_i64(static_cast<unsigned char>(v)) {}
  constexpr QzFormatArg(WCHAR v) noexcept : m_kind(Kind::UInt32), m_u64(v) {}
  QzFormatArg(bool) = delete;
  QzFormatArg(std::nullptr_t) = delete;

  constexpr Kind kind() const noexcept { return m_kind; }
  constexpr std::int64_t AsInt64() const noexcept { return m_i64; }
  constexpr std::uint64_t AsUInt64() const noexcept { return m_u64; }
  constexpr double AsDouble() const noexcept { return m_d; }
  constexpr const WCHAR* AsWide() const noexcept { return m_ws; }
  constexpr const char* AsNarrow() const noexcept { return m_ns; }
  constexpr const void* AsPointer() const noexcept { return m_p; }

 private:
  Kind m_kind;
  union {
    std::int64_t m_i64;
    std::uint64_t m_u64;
    double m_d;
    const WCHAR* m_ws;
    const char* m_ns;
    const void* m_p;
  };
};

using QzFormatArgs = std::span<const QzFormatArg>;

// Anything with a Text() member returning wide text (QzString, QzWString, QzPath parts) passes as
// its text; enumerations pass as their underlying integer.
template <class T>
constexpr QzFormatArg QzToFormatArg(const T& v) noexcept {
  if constexpr (std::is_enum_v<T>) {
    return QzFormatArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (requires { v.Text(); }) {
    return QzFormatArg(v.Text());
  } else if constexpr (std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, WCHAR> &&
                       !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    return QzFormatArg(static_cast<const void*>(v));
  } else {
    return QzFormatArg(v);
  }
}

template <class... A>
constexpr std::array<QzFormatArg, sizeof...(A)> QzMakeFormatArgs(const A&... a) noexcept {
  return {QzToFormatArg(a)...};
}

// Appends the formatted text to out. Never truncates.
void QzFormatAppend(QzWideText& out, const WCHAR* format, QzFormatArgs args);

template <class... A>
QzWideText QzFormat(const WCHAR* format, const A&... a) {
  QzWideText out;
  auto list = QzMakeFormatArgs(a...);
  QzFormatAppend(out, format, QzFormatArgs(list.data(), list.size()));
  return out;
}

}  // namespace QzOSAL
