/*
 * Builds JSON values as a tree and writes them out as text. A scalar keeps its text in m_text,
 * while objects and arrays share one item list, in which array items have empty keys. The
 * factories make the nodes, Set and Push fill the containers, and Dump walks the tree through
 * DumpTo. Strings are stored raw and escaped only on output, by JsonString.
 */
#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qzvtool {

Json Json::Bool(bool b) {
  Json j;
  j.m_kind = Kind::Literal;
  j.m_text = b ? "true" : "false";
  return j;
}

Json Json::Int(long long v) {
  Json j;
  j.m_kind = Kind::Literal;
  j.m_text = std::to_string(v);
  return j;
}

// Apart from Int so that values above the largest long long keep their digits instead of turning
// negative.
Json Json::Uint(unsigned long long v) {
  Json j;
  j.m_kind = Kind::Literal;
  j.m_text = std::to_string(v);
  return j;
}

// Writes a fixed number of decimals: 29.97 with 6 becomes 29.970000.
Json Json::Real(double v, int decimals) {
  if (!std::isfinite(v)) return Json();  // JSON has no NaN or infinity
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  Json j;
  j.m_kind = Kind::Literal;
  j.m_text = text;
  return j;
}

Json Json::String(const std::string& utf8) {
  Json j;
  j.m_kind = Kind::String;
  j.m_text = utf8;
  return j;
}

Json Json::Object() {
  Json j;
  j.m_kind = Kind::Object;
  return j;
}

Json Json::Array() {
  Json j;
  j.m_kind = Kind::Array;
  return j;
}

// Setting a key again replaces its value but keeps its place: a, b, then a again still prints a
// first. The search is linear.
Json& Json::Set(const std::string& key, Json value) {
  for (auto& item : m_items) {
    if (item.first == key) {
      item.second = std::move(value);
      return *this;
    }
  }
  m_items.emplace_back(key, std::move(value));
  return *this;
}

Json& Json::Push(Json value) {
  m_items.emplace_back(std::string(), std::move(value));
  return *this;
}

std::string Json::Dump(bool indented) const {
  std::string out;
  DumpTo(out, indented, 0);
  return out;
}

// depth counts the containers around this one. The opening bracket goes where the caller stopped,
// such as after a key, so only items and the closing bracket are indented.
void Json::DumpTo(std::string& out, bool indented, int depth) const {
  switch (m_kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Literal: out += m_text; return;
    case Kind::String: out += JsonString(m_text); return;
    case Kind::Object:
    case Kind::Array: break;
  }
  const bool object = m_kind == Kind::Object;
  out += object ? '{' : '[';
  if (m_items.empty()) {
    out += object ? '}' : ']';
    return;
  }
  // An array of numbers and strings stays on one line ("frame_table_forms": [1, 2]).
  const bool flat = !object && std::all_of(m_items.begin(), m_items.end(), [](const auto& item) {
    return item.second.m_kind != Kind::Object && item.second.m_kind != Kind::Array;
  });
  if (flat) indented = false;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    if (i) out += indented ? "," : ", ";
    if (indented) {
      out += '\n';
      out.append(2 * static_cast<std::size_t>(depth + 1), ' ');
    }
    if (object) {
      out += JsonString(m_items[i].first);
      out += ": ";
    }
    m_items[i].second.DumpTo(out, indented, depth + 1);
  }
  // The closing bracket sits one level left of the items: at depth 1 they have 4 spaces and it has
  // 2.
  if (indented) {
    out += '\n';
    out.append(2 * static_cast<std::size_t>(depth), ' ');
  }
  out += object ? '}' : ']';
}

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when it is not one (overlong forms,
// surrogates and code points past U+10FFFF are not valid).
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(at);
  std::size_t n = 0;
  unsigned long cp = 0, least = 0;
  // C0 and C1 could only start overlong forms, and bytes from F5 up would pass U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(at + i) & 0x3F);
  }
  // E2 82 AC gives 0x20AC and passes; E0 80 80 gives 0, below least, and fails as overlong.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Returns the text with its quotes, as valid UTF-8 whatever bytes come in.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto u = static_cast<unsigned char>(text[at]);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += text[at++];
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
      ++at;
    } else if (u < 0x80) {
      out += text[at++];
    } else if (const std::size_t n = Utf8Length(text, at)) {
      out.append(text, at, n);
      at += n;
    } else {
      // Replaces a single byte and tries again at the next, so valid text after a broken sequence
      // survives: E2 82 41 gives two replacements, then A.
      out += "\\ufffd";
      ++at;
    }
  }
  return out + "\"";
}

}  // namespace qzvtool
