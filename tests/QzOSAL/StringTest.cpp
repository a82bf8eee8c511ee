// QzString: sharing and copy-on-write, the buffer pools, the string table and the operations.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "QzOSAL/QzString.h"
#include "QzOSAL/QzStringPool.h"

using QzOSAL::QzString;

namespace {

std::u16string Str(const QzString& s) { return std::u16string(s.Text(), static_cast<std::size_t>(s.Length())); }

TEST(QzString, EmptyStringsShareOneStaticBuffer) {
  QzString a;
  QzString b(static_cast<const WCHAR*>(nullptr));
  QzString c(u"");
  QzString d(static_cast<const char*>(nullptr));
  QzString e(u"x");
  e.Empty();
  for (const QzString* s : {&b, &c, &d, &e}) {
    EXPECT_TRUE(a.SharesBufferWith(*s));
    EXPECT_EQ(s->Length(), 0);
    EXPECT_TRUE(s->IsEmpty());
    ASSERT_NE(s->Text(), nullptr);
    EXPECT_EQ(s->Text()[0], 0);
  }
  const auto before = QzOSAL::QzGetStringPoolStats(0);
  { QzString f = a, g; g = f; }
  EXPECT_EQ(QzOSAL::QzGetStringPoolStats(0).inUse, before.inUse) << "copying empty strings allocates nothing";
}

TEST(QzString, CopiesShareUntilWritten) {
  QzString a(u"hello");
  QzString b = a;
  EXPECT_TRUE(a.SharesBufferWith(b));
  EXPECT_EQ(a.RefCount(), 2);

  b += u" world";
  EXPECT_FALSE(a.SharesBufferWith(b));
  EXPECT_EQ(Str(a), u"hello");
  EXPECT_EQ(Str(b), u"hello world");
  EXPECT_EQ(a.RefCount(), 1);

  // Every writing operation leaves the other copy untouched.
  const std::vector<std::pair<const char*, std::function<void(QzString&)>>> writes = {
      {"append", [](QzString& s) { s += u'!'; }},
      {"assign text", [](QzString& s) { s = u"other"; }},
      {"insert", [](QzString& s) { s.Insert(0, u">"); }},
      {"trim", [](QzString& s) { s.TrimRight(u"o"); }},
      {"format", [](QzString& s) { s.Format(u"%d", 5); }},
      {"get buffer", [](QzString& s) { s.GetBuffer(3)[0] = u'J'; s.ReleaseBuffer(); }},
      {"release buffer without get", [](QzString& s) { s.ReleaseBuffer(2); }},
      {"empty", [](QzString& s) { s.Empty(); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    QzString original(u"hello");
    QzString copy = original;
    write(copy);
    EXPECT_EQ(Str(original), u"hello");
    EXPECT_EQ(original.RefCount(), 1);
  }

  QzString m = a;
  QzString moved = std::move(m);
  EXPECT_TRUE(moved.SharesBufferWith(a));
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(a.RefCount(), 2);
  moved = moved;  // self-assignment keeps the value
  EXPECT_EQ(Str(moved), u"hello");
}

TEST(QzString, OpenBufferIsNotShared) {
  QzString s(u"abc");
  QzString shared = s;
  WCHAR* p = s.GetBuffer(10);
  EXPECT_FALSE(s.SharesBufferWith(shared)) << "GetBuffer makes a private copy";
  EXPECT_LT(s.RefCount(), 0);
  EXPECT_GE(s.Capacity(), 10);
  EXPECT_EQ(std::u16string(p), u"abc") << "content is kept";

  QzString snapshot = s;  // copies the characters while the buffer is open
  EXPECT_FALSE(snapshot.SharesBufferWith(s));
  p[0] = u'X';
  EXPECT_EQ(Str(snapshot), u"abc");

  p[3] = u'd';
  p[4] = 0;
  s.ReleaseBuffer();
  EXPECT_EQ(Str(s), u"Xbcd") << "-1 takes the length up to the first zero";
  EXPECT_EQ(s.RefCount(), 1);
  QzString after = s;
  EXPECT_TRUE(after.SharesBufferWith(s)) << "shareable again after ReleaseBuffer";

  QzString t(u"abcdef");
  t.GetBuffer(0);
  t.ReleaseBuffer(2);
  EXPECT_EQ(Str(t), u"ab");
  WCHAR* q = t.GetBuffer(4);
  const int cap = t.Capacity();
  for (int i = 0; i <= cap; ++i) q[i] = u'z';  // no terminator inside the capacity
  t.ReleaseBuffer(-1);
  EXPECT_EQ(t.Length(), cap) << "the scan for the zero stops at the capacity";
  t.GetBuffer(0);
  t.ReleaseBuffer(cap + 100);
  EXPECT_EQ(t.Length(), cap) << "lengths are clamped to the capacity";
}

TEST(QzString, BuffersComeFromTheirPoolClass) {
  struct Case {
    int length;
    int capacity;  // -1: from the heap, exactly the length
  };
  const Case cases[] = {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {512, 512},
                        {513, -1}, {5000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const int pool = QzOSAL::QzStringPoolFor(c.length);
    const auto before = pool >= 0 ? QzOSAL::QzGetStringPoolStats(pool) : QzOSAL::QzStringPoolStats{0, 0};
    {
      QzString s(std::u16string(static_cast<std::size_t>(c.length), u'a').c_str());
      EXPECT_EQ(s.Length(), c.length);
      EXPECT_EQ(s.Capacity(), c.capacity < 0 ? c.length : c.capacity);
      if (pool >= 0) {
        EXPECT_EQ(QzOSAL::QzGetStringPoolStats(pool).inUse, before.inUse + 1);
      }
    }
    if (pool >= 0) {
      EXPECT_EQ(QzOSAL::QzGetStringPoolStats(pool).inUse, before.inUse) << "block returned";
    }
  }
}

TEST(QzString, PoolsGrowSixtyFourBlocksAtATime) {
  const auto before = QzOSAL::QzGetStringPoolStats(1);
  const std::size_t spare = before.blocks - before.inUse;
  std::vector<QzString> held;
  for (std::size_t i = 0; i < spare + 1; ++i) held.emplace_back(std::u16string(100, u'b').c_str());
  const auto grown = QzOSAL::QzGetStringPoolStats(1);
  EXPECT_EQ(grown.blocks, before.blocks + 64) << "one more block than was free adds one chunk of 64";
  EXPECT_EQ(grown.inUse, before.inUse + spare + 1);
  held.clear();
  EXPECT_EQ(QzOSAL::QzGetStringPoolStats(1).inUse, before.inUse);
  EXPECT_EQ(QzOSAL::QzGetStringPoolStats(1).blocks, grown.blocks) << "blocks stay in the pool for reuse";
}

TEST(QzString, ReferenceCountsAreAtomicAcrossThreads) {
  QzString s(u"shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 20000; ++i) {
        QzString copy = s;
        QzString other = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.RefCount(), 1);
}

TEST(QzString, LoadsFromTheStringTable) {
  const std::u16string longText(70000, u'L');
  const QzStringTableEntry table[] = {{5, u"entry five"}, {6, u""}, {7, longText.c_str()}};
  ASSERT_TRUE(QzRegisterStringTable(QzOSAL::QzGetResourceModule(), table, 3));
  EXPECT_EQ(Str(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{5}))), u"entry five");
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{6})).IsEmpty()) << "empty entry";
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{9})).IsEmpty()) << "absent entry";
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{65535})).IsEmpty()) << "highest id";
  EXPECT_EQ(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{7})).Length(), 70000) << "any length";
  ASSERT_TRUE(QzUnregisterStringTable(QzOSAL::QzGetResourceModule(), table));
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{5})).IsEmpty());

  WCHAR small[4];
  ASSERT_TRUE(QzRegisterStringTable(nullptr, table, 3));
  EXPECT_EQ(LoadStringW(nullptr, 5, small, 4), 3) << "cut to the buffer";
  EXPECT_EQ(std::u16string(small), u"ent");
  EXPECT_EQ(LoadStringW(nullptr, 9, small, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(LoadStringW(reinterpret_cast<HMODULE>(std::uintptr_t{0x1000}), 5, small, 4), 0) << "other module";
  QzUnregisterStringTable(nullptr, table);
}

TEST(QzString, ConvertsNarrowTextFromTheAnsiCodePage) {
  EXPECT_EQ(Str(QzString("plain")), u"plain");
  EXPECT_EQ(Str(QzString("gr\xC3\xBC\xC3\x9F")), u"gr\u00FC\u00DF");
}

TEST(QzString, Operations) {
  struct Case {
    const char* name;
    const WCHAR* input;
    std::function<QzString(const QzString&)> op;
    const WCHAR* expected;
  };
  const std::vector<Case> cases = {
      {"Left", u"abcdef", [](const QzString& s) { return s.Left(2); }, u"ab"},
      {"Left past end clamps", u"abc", [](const QzString& s) { return s.Left(10); }, u"abc"},
      {"Left negative clamps", u"abc", [](const QzString& s) { return s.Left(-1); }, u""},
      {"Right", u"abcdef", [](const QzString& s) { return s.Right(2); }, u"ef"},
      {"Right past end clamps", u"abc", [](const QzString& s) { return s.Right(7); }, u"abc"},
      {"Right negative clamps", u"abc", [](const QzString& s) { return s.Right(-3); }, u""},
      {"Mid", u"abcdef", [](const QzString& s) { return s.Mid(1, 3); }, u"bcd"},
      {"Mid to end", u"abcdef", [](const QzString& s) { return s.Mid(4); }, u"ef"},
      {"Mid count past end", u"abcdef", [](const QzString& s) { return s.Mid(4, 100); }, u"ef"},
      {"Mid first past end", u"abc", [](const QzString& s) { return s.Mid(9, 2); }, u""},
      {"Mid negative first", u"abc", [](const QzString& s) { return s.Mid(-5, 2); }, u"ab"},
      {"Mid huge count no overflow", u"abc", [](const QzString& s) { return s.Mid(1, INT_MAX); }, u"bc"},
      {"TrimRight spaces", u"dir \t\r\n", [](QzString s) { s.TrimRight(); return s; }, u"dir"},
      {"TrimRight keeps inner", u" a b ", [](QzString s) { s.TrimRight(); return s; }, u" a b"},
      {"TrimRight all", u"   ", [](QzString s) { s.TrimRight(); return s; }, u""},
      {"TrimRight set", u"dir\\\\\\", [](QzString s) { s.TrimRight(u"\\/"); return s; }, u"dir"},
      {"TrimRight set leaves others", u"dir\\ ", [](QzString s) { s.TrimRight(u"\\"); return s; }, u"dir\\ "},
      {"Insert middle", u"ac", [](QzString s) { s.Insert(1, u"b"); return s; }, u"abc"},
      {"Insert negative clamps", u"bc", [](QzString s) { s.Insert(-4, u"a"); return s; }, u"abc"},
      {"Insert past end clamps", u"ab", [](QzString s) { s.Insert(99, u"c"); return s; }, u"abc"},
      {"Insert own text", u"ab", [](QzString s) { s.Insert(1, s.Text()); return s; }, u"aabb"},
      {"Append own text", u"ab", [](QzString s) { s += s; s += s.Text() + 1; return s; }, u"ababbab"},
      {"Assign own tail", u"abcd", [](QzString s) { s = s.Text() + 2; return s; }, u"cd"},
      {"Format", u"", [](QzString s) { s.Format(u"%s(%ld) %hs", u"src", LONG{12}, "x"); return s; }, u"src(12) x"},
      {"AppendFormat", u"n=", [](QzString s) { s.AppendFormat(u"%I64u", ULONGLONG{7}); return s; }, u"n=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QzString input(c.input);
    QzString got = c.op(input);
    EXPECT_EQ(Str(got), std::u16string(c.expected));
    EXPECT_EQ(got.Text()[got.Length()], 0) << "terminated";
  }
}

TEST(QzString, Searches) {
  const QzString s(u"a/b\\c.d.e");
  struct Case {
    const char* name;
    int got;
    int expected;
  };
  const Case cases[] = {
      {"Find text", s.Find(u".d"), 5},
      {"Find from start", s.Find(u".", 6), 7},
      {"Find none", s.Find(u"x"), -1},
      {"Find start past end", s.Find(u"a", 50), -1},
      {"Find negative start", s.Find(u"a", -3), 0},
      {"Find longer than rest", s.Find(u"d.e.", 6), -1},
      {"Find char", s.Find(u'c'), 4},
      {"FindOneOf", s.FindOneOf(u"\\/"), 1},
      {"FindOneOf none", s.FindOneOf(u"xyz"), -1},
      {"FindOneOf empty set", s.FindOneOf(u""), -1},
      {"ReverseFind", s.ReverseFind(u'.'), 7},
      {"ReverseFind none", s.ReverseFind(u'q'), -1},
      {"ReverseFindOneOf", s.ReverseFindOneOf(u"\\/"), 3},
      {"ReverseFindOneOf on empty", QzString().ReverseFindOneOf(u"a"), -1},
      {"EndsWith", s.EndsWith(u".e"), 1},
      {"EndsWith whole", s.EndsWith(s.Text()), 1},
      {"EndsWith other", s.EndsWith(u".d"), 0},
      {"EndsWith empty text is false", s.EndsWith(u""), 0},
      {"EndsWith null is false", s.EndsWith(nullptr), 0},
      {"EndsWith longer", QzString(u"e").EndsWith(u".e"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(QzString, FormatNeverTruncatesAndReusesTheBuffer) {
  QzString s;
  const std::u16string big(20000, u'q');
  s.Format(u"[%s]", big.c_str());
  EXPECT_EQ(s.Length(), 20002);

  QzString buffer;
  buffer.GetBuffer(4095);
  buffer.ReleaseBuffer(0);
  const WCHAR* storage = buffer.Text();
  buffer.Format(u"%s(%ld) line\n", u"reader/qzvreader", LONG{42});
  EXPECT_EQ(Str(buffer), u"reader/qzvreader(42) line\n");
  EXPECT_EQ(buffer.Text(), storage) << "a private buffer with room is reused";
  EXPECT_EQ(buffer.Capacity(), 4095);
}

TEST(QzString, ImpossibleSizesRaiseOutOfMemory) {
  QzString s(u"x");
  EXPECT_THROW(s.GetBuffer(INT_MAX), std::bad_alloc);
  EXPECT_EQ(Str(s), u"x") << "unchanged after the failure";
}

}  // namespace
