// qzv's JSON text: strings always valid JSON and UTF-8 whatever bytes a file name holds, and the
// two layouts (indented, one line) of the same value.
#include <gtest/gtest.h>

#include <string>

#include "json.h"

namespace {

using qzvtool::Json;
using qzvtool::JsonString;

// Checks that JSON text comes out valid and stable, first for single strings with awkward bytes,
// then for a whole value tree printed in both layouts. The string table compares exact output
// bytes, so it fixes which characters are escaped and which are kept. The second test builds one
// tree and dumps it twice, so the two results can differ only in layout.
TEST(JsonText, StringsAreValidJsonForAnyBytes) {
  struct Case {
    const char* name;
    // These are std::string because a row may contain a NUL byte, which would end a C string
    // early; such a row passes its length explicitly.
    std::string in, out;
  } cases[] = {
      {"plain ASCII", "take 1.qzv", "\"take 1.qzv\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters and DEL", std::string("a\tb\nc\x01\x7F", 7), "\"a\\u0009b\\u000ac\\u0001\\u007f\""},
      {"two-, three- and four-byte characters kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac\""},
      {"a stray continuation byte", "a\x80z", "\"a\\ufffdz\""},
      {"Latin-1 bytes (0xE9 alone)", "caf\xe9.qzv", "\"caf\\ufffd.qzv\""},
      {"a sequence cut by the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"an overlong form of '/'", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"a UTF-16 surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"0xFF and 0xFE", "\xff\xfe", "\"\\ufffd\\ufffd\""},
      {"a NUL byte", std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.in), c.out);
  }
}

TEST(JsonText, IndentedAndOneLineLayouts) {
  Json j = Json::Object();
  j.Set("a", Json::Int(-1));
  j.Set("forms", Json::Array().Push(Json::Int(1)).Push(Json::Int(2)));
  j.Set("none", Json::Null());
  j.Set("list", Json::Array().Push(Json::Object().Set("x", Json::Bool(true))));
  j.Set("empty", Json::Object());
  j.Set("rate", Json::Real(25.0, 3));
  // Zero divided by zero is NaN, which JSON numbers cannot express, so null is expected.
  j.Set("nan", Json::Real(0.0 / 0.0, 3));
  j.Set("a", Json::Uint(7));  // replaced in its place
  // When indented, an array of plain numbers stays on one line, while an array holding an object
  // is broken over several. Keys keep the order in which they were first set.
  EXPECT_EQ(j.Dump(true),
            "{\n  \"a\": 7,\n  \"forms\": [1, 2],\n  \"none\": null,\n  \"list\": [\n    {\n      \"x\": true\n    }\n  ],\n"
            "  \"empty\": {},\n  \"rate\": 25.000,\n  \"nan\": null\n}");
  EXPECT_EQ(j.Dump(false),
            "{\"a\": 7, \"forms\": [1, 2], \"none\": null, \"list\": [{\"x\": true}], \"empty\": {}, \"rate\": 25.000, \"nan\": null}");
}

}  // namespace
