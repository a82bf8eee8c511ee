// Host texts through IHostQuery key 63.
#include <gtest/gtest.h>

#include <string>

#include "host/HostDefaults.h"
#include "support/FakeHost.h"

namespace {

using qzvtest::FakeHost;

// Checks GetHostText, which asks the host's IHostQuery twice: first for the length, then for the
// text itself. The HostText fixture installs an accessor that returns g_query, so a test takes the
// host away by setting that pointer to null. Failures along the way all end in an empty text.
IHostQuery* g_query = nullptr;
IHostQuery* QueryAccessor() { return g_query; }

class HostText : public testing::Test {
 protected:
  void SetUp() override {
    g_query = &host;
    HostServices_SetAccessors(nullptr, &QueryAccessor);
  }
  void TearDown() override { HostServices_SetAccessors(nullptr, nullptr); }
  // Copies the characters while the temporary that GetHostText returns still exists; it is gone at
  // the end of this statement.
  std::basic_string<WCHAR> Text(ULONG id) { return std::basic_string<WCHAR>(GetHostText(id).Text()); }
  FakeHost host;
};

TEST_F(HostText, AsksForTheLengthThenForTheText) {
  host.SetText(4134, TEXT("Rebuilding the frame table"));
  EXPECT_EQ(Text(4134), TEXT("Rebuilding the frame table"));
  const auto calls = host.QueryCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.key, 63);
    EXPECT_EQ(c.type, 18);
    EXPECT_EQ(c.size, 24u);
    EXPECT_EQ(c.flags, 0);
    EXPECT_EQ(c.textId, 4134u);
  }
  EXPECT_EQ(host.RefCount(), 0) << "the reference taken for the call is released";
}

TEST_F(HostText, EmptyWithoutAnAnswer) {
  struct Case {
    const char* name;
    bool hasText;
    std::basic_string<WCHAR> text;
    size_t calls;
  } cases[] = {
      {"length 0 on the first call: no second call", true, TEXT(""), 1},
      {"host has no such text", false, TEXT(""), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearQueryCalls();
    if (c.hasText) host.SetText(7, c.text);
    // Id 8 is never given a text, whereas 7 has had one since the first case.
    EXPECT_EQ(Text(c.hasText ? 7 : 8), TEXT(""));
    EXPECT_EQ(host.QueryCalls().size(), c.calls);
  }
  g_query = nullptr;
  host.ClearQueryCalls();
  EXPECT_EQ(Text(4134), TEXT("")) << "no IHostQuery";
  EXPECT_TRUE(host.QueryCalls().empty());
}

TEST_F(HostText, SecondCallFailingOrUnterminatedStaysInsideTheBuffer) {
  int call = 0;
  // Captured by reference, so changing it later changes what the installed handler returns.
  HRESULT second = E_FAIL;
  host.SetQueryHandler(QZV_QUERY_HOST_TEXT, [&](LONG, LONG*, void* data, ULONG*, LONG) {
    auto* request = static_cast<HostTextRequest*>(data);
    // The first call reports 3 characters, which makes room for 4 with the terminator. The second
    // writes A, B, C and D over all of it, so the expected ABC needs the terminator to be put back
    // after the call.
    if (++call == 1) {
      request->usLength = 3;
      return S_OK;
    }
    // Fills every character it was given, terminator included.
    for (int i = 0; i < 4; ++i) request->pszBuffer[i] = TEXT('A') + i;
    return second;
  });
  // The handler has filled the buffer by then, but a failed call's characters are not used.
  EXPECT_EQ(Text(1), TEXT("")) << "second call fails";
  // Starts the count again, so that the next GetHostText is answered with the length first.
  call = 0;
  second = S_OK;
  EXPECT_EQ(Text(1), TEXT("ABC")) << "the text ends inside the buffer the host was given";
}

}  // namespace
