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

// Checks QzString from outside: each test builds strings, runs an operation and compares the
// characters, the buffer identity (SharesBufferWith, Text()) and RefCount(). Characters are
// compared through a wide copy of exactly Length() characters, so a wrong length shows up as wrong
// text. The pool tests compare QzGetStringPoolStats before and after an action instead of
// expecting absolute numbers, because the pools keep their blocks from one test to the next. The
// string table test has to unregister what it registered, since its table lives on the test's own
// stack.
QzOSAL::QzWideText Str(const QzString& s) { return QzOSAL::QzWideText(s.Text(), static_cast<std::size_t>(s.Length())); }

TEST(QzString, EmptyStringsShareOneStaticBuffer) {
  QzString a;
  // The casts choose between the wide and the narrow constructor; a bare nullptr would fit both.
  QzString b(static_cast<const WCHAR*>(nullptr));
  QzString c(TEXT(""));
  QzString d(static_cast<const char*>(nullptr));
  QzString e(TEXT("x"));
  // e held a buffer of its own until here; Empty() must go back to the shared one, not just set
  // the length to 0.
  e.Empty();
  for (const QzString* s : {&b, &c, &d, &e}) {
    EXPECT_TRUE(a.SharesBufferWith(*s));
    EXPECT_EQ(s->Length(), 0);
    EXPECT_TRUE(s->IsEmpty());
    ASSERT_NE(s->Text(), nullptr);
    // Callers may pass the text of an empty string on without a null check, since it points at a
    // terminator.
    EXPECT_EQ(s->Text()[0], 0);
  }
  const auto before = QzOSAL::QzGetStringPoolStats(0);
  { QzString f = a, g; g = f; }
  EXPECT_EQ(QzOSAL::QzGetStringPoolStats(0).inUse, before.inUse) << "copying empty strings allocates nothing";
}

TEST(QzString, CopiesShareUntilWritten) {
  QzString a(TEXT("hello"));
  QzString b = a;
  EXPECT_TRUE(a.SharesBufferWith(b));
  EXPECT_EQ(a.RefCount(), 2);

  // The append has to leave the shared buffer before it writes. That drops a's count from 2 to 1
  // and keeps "hello" intact.
  b += TEXT(" world");
  EXPECT_FALSE(a.SharesBufferWith(b));
  EXPECT_EQ(Str(a), TEXT("hello"));
  EXPECT_EQ(Str(b), TEXT("hello world"));
  EXPECT_EQ(a.RefCount(), 1);

  // Every writing operation leaves the other copy untouched.
  const std::vector<std::pair<const char*, std::function<void(QzString&)>>> writes = {
      {"append", [](QzString& s) { s += TEXT('!'); }},
      {"assign text", [](QzString& s) { s = TEXT("other"); }},
      {"insert", [](QzString& s) { s.Insert(0, TEXT(">")); }},
      {"trim", [](QzString& s) { s.TrimRight(TEXT("o")); }},
      {"format", [](QzString& s) { s.Format(TEXT("%d"), 5); }},
      {"get buffer", [](QzString& s) { s.GetBuffer(3)[0] = TEXT('J'); s.ReleaseBuffer(); }},
      {"release buffer without get", [](QzString& s) { s.ReleaseBuffer(2); }},
      {"empty", [](QzString& s) { s.Empty(); }},
  };
  // Every round starts with a fresh pair that shares one buffer. A count of 1 on the original
  // afterwards shows that the written copy really gave its reference up, and did not merely write
  // somewhere else.
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    QzString original(TEXT("hello"));
    QzString copy = original;
    write(copy);
    EXPECT_EQ(Str(original), TEXT("hello"));
    EXPECT_EQ(original.RefCount(), 1);
  }

  // b detached earlier, so a and m make a count of 2. The move hands m's reference to the new
  // string instead of adding a third, which is why the count is still 2 at the end and m is empty.
  QzString m = a;
  QzString moved = std::move(m);
  EXPECT_TRUE(moved.SharesBufferWith(a));
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(a.RefCount(), 2);
  moved = moved;  // self-assignment keeps the value
  EXPECT_EQ(Str(moved), TEXT("hello"));
}

TEST(QzString, OpenBufferIsNotShared) {
  QzString s(TEXT("abc"));
  QzString shared = s;
  WCHAR* p = s.GetBuffer(10);
  EXPECT_FALSE(s.SharesBufferWith(shared)) << "GetBuffer makes a private copy";
  // A negative count marks a buffer that is open for direct writing. Copies must not share it,
  // because its characters can change through the raw pointer at any moment.
  EXPECT_LT(s.RefCount(), 0);
  EXPECT_GE(s.Capacity(), 10);
  EXPECT_EQ(QzOSAL::QzWideText(p), TEXT("abc")) << "content is kept";

  QzString snapshot = s;  // copies the characters while the buffer is open
  EXPECT_FALSE(snapshot.SharesBufferWith(s));
  p[0] = TEXT('X');
  EXPECT_EQ(Str(snapshot), TEXT("abc"));

  // Index 3 held the terminator of "abc", so the new end has to be written as well: X b c d 0
  // gives length 4.
  p[3] = TEXT('d');
  p[4] = 0;
  s.ReleaseBuffer();
  EXPECT_EQ(Str(s), TEXT("Xbcd")) << "-1 takes the length up to the first zero";
  EXPECT_EQ(s.RefCount(), 1);
  QzString after = s;
  EXPECT_TRUE(after.SharesBufferWith(s)) << "shareable again after ReleaseBuffer";

  QzString t(TEXT("abcdef"));
  // Asking for 0 characters opens the buffer without needing more room and keeps the text; the
  // release then cuts "abcdef" to its first 2 characters.
  t.GetBuffer(0);
  t.ReleaseBuffer(2);
  EXPECT_EQ(Str(t), TEXT("ab"));
  WCHAR* q = t.GetBuffer(4);
  const int cap = t.Capacity();
  // The loop runs to cap inclusive. The capacity does not count the terminator, so index cap is
  // the terminator's place and still belongs to the buffer.
  for (int i = 0; i <= cap; ++i) q[i] = TEXT('z');  // no terminator inside the capacity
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
  // The lengths lie on both sides of each class limit: 64 still fits the 64-character class, while
  // 65 needs the 128 one. Above 512 no class fits and the capacity equals the length.
  const Case cases[] = {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {512, 512},
                        {513, -1}, {5000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A negative index means that no pool serves this length, so there are no figures to compare
    // and the checks below are skipped.
    const int pool = QzOSAL::QzStringPoolFor(c.length);
    const auto before = pool >= 0 ? QzOSAL::QzGetStringPoolStats(pool) : QzOSAL::QzStringPoolStats{0, 0};
    {
      QzString s(QzOSAL::QzWideText(static_cast<std::size_t>(c.length), TEXT('a')).c_str());
      EXPECT_EQ(s.Length(), c.length);
      EXPECT_EQ(s.Capacity(), c.capacity < 0 ? c.length : c.capacity);
      if (pool >= 0) {
        // One string takes exactly one block. The inner scope destroys s before the figures are
        // read again, so the block must be back by then.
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
  // Free blocks left by earlier users of the pool. Taking these first makes the test independent
  // of what ran before it.
  const std::size_t spare = before.blocks - before.inUse;
  std::vector<QzString> held;
  // Length 100 falls into class 1 (65 to 128 characters). With 64 blocks and 3 in use, 61 are
  // spare and 62 strings are made, so the pool grows to 128 blocks with 65 in use. When the vector
  // grows, its strings move or share their buffers and take no extra blocks.
  for (std::size_t i = 0; i < spare + 1; ++i) held.emplace_back(QzOSAL::QzWideText(100, TEXT('b')).c_str());
  const auto grown = QzOSAL::QzGetStringPoolStats(1);
  EXPECT_EQ(grown.blocks, before.blocks + 64) << "one more block than was free adds one chunk of 64";
  EXPECT_EQ(grown.inUse, before.inUse + spare + 1);
  held.clear();
  EXPECT_EQ(QzOSAL::QzGetStringPoolStats(1).inUse, before.inUse);
  EXPECT_EQ(QzOSAL::QzGetStringPoolStats(1).blocks, grown.blocks) << "blocks stay in the pool for reuse";
}

TEST(QzString, ReferenceCountsAreAtomicAcrossThreads) {
  QzString s(TEXT("shared text"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of the 4 threads makes 20000 x 2 copies of one buffer, 160000 increments and as many
    // decrements in total. A single lost update would leave the final count different from 1. s is
    // captured by reference, so it must outlive the joins.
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
  // Longer than a 16-bit length could express.
  const QzOSAL::QzWideText longText(70000, TEXT('L'));
  const QzStringTableEntry table[] = {{5, TEXT("entry five")}, {6, TEXT("")}, {7, longText.c_str()}};
  ASSERT_TRUE(QzRegisterStringTable(QzOSAL::QzGetResourceModule(), table, 3));
  // A pointer whose value is a small integer is taken as a string id and looked up in the table,
  // not read as an address.
  EXPECT_EQ(Str(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{5}))), TEXT("entry five"));
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{6})).IsEmpty()) << "empty entry";
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{9})).IsEmpty()) << "absent entry";
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{65535})).IsEmpty()) << "highest id";
  EXPECT_EQ(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{7})).Length(), 70000) << "any length";
  // Must happen before table and longText go out of scope. The lookup of id 5 that follows then
  // finds nothing.
  ASSERT_TRUE(QzUnregisterStringTable(QzOSAL::QzGetResourceModule(), table));
  EXPECT_TRUE(QzString(reinterpret_cast<const WCHAR*>(std::uintptr_t{5})).IsEmpty());

  WCHAR small[4];
  ASSERT_TRUE(QzRegisterStringTable(nullptr, table, 3));
  // Room for 4 characters includes the terminator, so "entry five" is cut to 3 characters, and the
  // return value counts those 3.
  EXPECT_EQ(LoadStringW(nullptr, 5, small, 4), 3) << "cut to the buffer";
  EXPECT_EQ(QzOSAL::QzWideText(small), TEXT("ent"));
  EXPECT_EQ(LoadStringW(nullptr, 9, small, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(LoadStringW(reinterpret_cast<HMODULE>(std::uintptr_t{0x1000}), 5, small, 4), 0) << "other module";
  QzUnregisterStringTable(nullptr, table);
}

TEST(QzString, ConvertsNarrowTextFromTheAnsiCodePage) {
  EXPECT_EQ(Str(QzString("plain")), TEXT("plain"));
  // Each of the two byte pairs is the UTF-8 form of one character, so 6 bytes become 4 characters.
  EXPECT_EQ(Str(QzString("gr\xC3\xBC\xC3\x9F")), TEXT("gr\u00FC\u00DF"));
}

TEST(QzString, Operations) {
  struct Case {
    const char* name;
    const WCHAR* input;
    std::function<QzString(const QzString&)> op;
    const WCHAR* expected;
  };
  // The changing operations take their string by value and so work on a copy that shares the
  // input's buffer. In the "own text" rows the source lies inside the string being changed, so it
  // must survive any change of buffer. For the append, "ab" becomes "abab", and adding its text
  // from index 1, "bab", gives "ababbab".
  const std::vector<Case> cases = {
      {"Left", TEXT("abcdef"), [](const QzString& s) { return s.Left(2); }, TEXT("ab")},
      {"Left past end clamps", TEXT("abc"), [](const QzString& s) { return s.Left(10); }, TEXT("abc")},
      {"Left negative clamps", TEXT("abc"), [](const QzString& s) { return s.Left(-1); }, TEXT("")},
      {"Right", TEXT("abcdef"), [](const QzString& s) { return s.Right(2); }, TEXT("ef")},
      {"Right past end clamps", TEXT("abc"), [](const QzString& s) { return s.Right(7); }, TEXT("abc")},
      {"Right negative clamps", TEXT("abc"), [](const QzString& s) { return s.Right(-3); }, TEXT("")},
      {"Mid", TEXT("abcdef"), [](const QzString& s) { return s.Mid(1, 3); }, TEXT("bcd")},
      {"Mid to end", TEXT("abcdef"), [](const QzString& s) { return s.Mid(4); }, TEXT("ef")},
      {"Mid count past end", TEXT("abcdef"), [](const QzString& s) { return s.Mid(4, 100); }, TEXT("ef")},
      {"Mid first past end", TEXT("abc"), [](const QzString& s) { return s.Mid(9, 2); }, TEXT("")},
      {"Mid negative first", TEXT("abc"), [](const QzString& s) { return s.Mid(-5, 2); }, TEXT("ab")},
      {"Mid huge count no overflow", TEXT("abc"), [](const QzString& s) { return s.Mid(1, INT_MAX); }, TEXT("bc")},
      {"TrimRight spaces", TEXT("dir \t\r\n"), [](QzString s) { s.TrimRight(); return s; }, TEXT("dir")},
      {"TrimRight keeps inner", TEXT(" a b "), [](QzString s) { s.TrimRight(); return s; }, TEXT(" a b")},
      {"TrimRight all", TEXT("   "), [](QzString s) { s.TrimRight(); return s; }, TEXT("")},
      {"TrimRight set", TEXT("dir\\\\\\"), [](QzString s) { s.TrimRight(TEXT("\\/")); return s; }, TEXT("dir")},
      {"TrimRight set leaves others", TEXT("dir\\ "), [](QzString s) { s.TrimRight(TEXT("\\")); return s; }, TEXT("dir\\ ")},
      {"Insert middle", TEXT("ac"), [](QzString s) { s.Insert(1, TEXT("b")); return s; }, TEXT("abc")},
      {"Insert negative clamps", TEXT("bc"), [](QzString s) { s.Insert(-4, TEXT("a")); return s; }, TEXT("abc")},
      {"Insert past end clamps", TEXT("ab"), [](QzString s) { s.Insert(99, TEXT("c")); return s; }, TEXT("abc")},
      {"Insert own text", TEXT("ab"), [](QzString s) { s.Insert(1, s.Text()); return s; }, TEXT("aabb")},
      {"Append own text", TEXT("ab"), [](QzString s) { s += s; s += s.Text() + 1; return s; }, TEXT("ababbab")},
      {"Assign own tail", TEXT("abcd"), [](QzString s) { s = s.Text() + 2; return s; }, TEXT("cd")},
      {"Format", TEXT(""), [](QzString s) { s.Format(TEXT("%s(%ld) %hs"), TEXT("src"), LONG{12}, "x"); return s; }, TEXT("src(12) x")},
      {"Format own text", TEXT("ab"), [](QzString s) { s.Format(TEXT("<%s%s>"), s.Text(), s); return s; }, TEXT("<abab>")},
      {"AppendFormat", TEXT("n="), [](QzString s) { s.AppendFormat(TEXT("%I64u"), ULONGLONG{7}); return s; }, TEXT("n=7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QzString input(c.input);
    QzString got = c.op(input);
    EXPECT_EQ(Str(got), QzOSAL::QzWideText(c.expected));
    EXPECT_EQ(got.Text()[got.Length()], 0) << "terminated";
  }
}

TEST(QzString, Searches) {
  const QzString s(TEXT("a/b\\c.d.e"));
  struct Case {
    const char* name;
    int got;
    int expected;
  };
  // The searches run while this table is being built; the loop below only compares. EndsWith
  // answers are listed as 1 and 0.
  const Case cases[] = {
      {"Find text", s.Find(TEXT(".d")), 5},
      {"Find from start", s.Find(TEXT("."), 6), 7},
      {"Find none", s.Find(TEXT("x")), -1},
      {"Find start past end", s.Find(TEXT("a"), 50), -1},
      {"Find negative start", s.Find(TEXT("a"), -3), 0},
      {"Find longer than rest", s.Find(TEXT("d.e."), 6), -1},
      {"Find char", s.Find(TEXT('c')), 4},
      {"FindOneOf", s.FindOneOf(TEXT("\\/")), 1},
      {"FindOneOf none", s.FindOneOf(TEXT("xyz")), -1},
      {"FindOneOf empty set", s.FindOneOf(TEXT("")), -1},
      {"ReverseFind", s.ReverseFind(TEXT('.')), 7},
      {"ReverseFind none", s.ReverseFind(TEXT('q')), -1},
      {"ReverseFindOneOf", s.ReverseFindOneOf(TEXT("\\/")), 3},
      {"ReverseFindOneOf on empty", QzString().ReverseFindOneOf(TEXT("a")), -1},
      {"EndsWith", s.EndsWith(TEXT(".e")), 1},
      {"EndsWith whole", s.EndsWith(s.Text()), 1},
      {"EndsWith other", s.EndsWith(TEXT(".d")), 0},
      {"EndsWith empty text is false", s.EndsWith(TEXT("")), 0},
      {"EndsWith null is false", s.EndsWith(nullptr), 0},
      {"EndsWith longer", QzString(TEXT("e")).EndsWith(TEXT(".e")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(QzString, FormatNeverTruncatesAndReusesTheBuffer) {
  QzString s;
  const QzOSAL::QzWideText big(20000, TEXT('q'));
  s.Format(TEXT("[%s]"), big.c_str());
  EXPECT_EQ(s.Length(), 20002);

  QzString buffer;
  // Leaves an empty string with a private buffer of 4095 characters, which is what Format can
  // write into without allocating.
  buffer.GetBuffer(4095);
  buffer.ReleaseBuffer(0);
  const WCHAR* storage = buffer.Text();
  buffer.Format(TEXT("%s(%ld) line\n"), TEXT("reader/qzvreader"), LONG{42});
  EXPECT_EQ(Str(buffer), TEXT("reader/qzvreader(42) line\n"));
  EXPECT_EQ(buffer.Text(), storage) << "a private buffer with room is reused";
  EXPECT_EQ(buffer.Capacity(), 4095);
}

TEST(QzString, ImpossibleSizesRaiseOutOfMemory) {
  QzString s(TEXT("x"));
  // The request must fail before s gives up its old buffer or changes its length; otherwise the
  // text would be lost.
  EXPECT_THROW(s.GetBuffer(INT_MAX), std::bad_alloc);
  EXPECT_EQ(Str(s), TEXT("x")) << "unchanged after the failure";
}

}  // namespace
