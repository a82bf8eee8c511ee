// The JSON qzv prints: one ordered value type, written either indented (--json) or on one line
// (--json-lines). Keys keep the order they were set in, so that every command's objects read the
// same way from run to run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qzvtool {

// schema_version of every JSON object qzv prints; it grows when a key changes meaning or goes.
inline constexpr int kJsonSchemaVersion = 1;

class Json {
 public:
  Json() = default;  // null
  static Json Null() { return Json(); }
  static Json Bool(bool b);
  static Json Int(long long v);
  static Json Uint(unsigned long long v);
  // A number written with that many decimals (frame rates, durations).
  static Json Real(double v, int decimals);
  static Json String(const std::string& utf8);
  static Json Object();
  static Json Array();

  // Sets a key of an object (replaces it when it is there; keeps its place).
  Json& Set(const std::string& key, Json value);
  // Appends to an array.
  Json& Push(Json value);
  bool IsNull() const { return m_kind == Kind::Null; }
  std::size_t Size() const { return m_items.size(); }

  // Indented by two spaces per level, or on one line; no newline at the end.
  std::string Dump(bool indented) const;

 private:
  enum class Kind { Null, Literal, String, Object, Array };
  void DumpTo(std::string& out, bool indented, int depth) const;

  Kind m_kind = Kind::Null;
  std::string m_text;  // a literal's text, or a string's value
  std::vector<std::pair<std::string, Json>> m_items;
};

// A JSON string literal of text. Control characters, quotes and backslashes are escaped; a byte
// sequence that is not valid UTF-8 (a file name in another encoding) comes out as \ufffd, one
// for each invalid byte, so that the output is always valid JSON.
std::string JsonString(const std::string& text);

}  // namespace qzvtool
