// The bridge to the host's logger on bridge instances of their own (the process-wide one is bound
// once per process by LogCapture): the binding sequence, rebinding, threshold and flag rules.
#include <gtest/gtest.h>

#include "host/HostLogger.h"
#include "host/Log.h"
#include "qzv/guids.h"
#include "support/FakeHostLogger.h"
#include "support/LogCapture.h"

namespace {

using qzvtest::FakeHostLogger;
using qzvtest::HostLoggerCall;
using Kind = HostLoggerCall::Kind;

// Runs CHostLoggerBridge against FakeHostLogger and checks which calls reach the host and what the
// bridge returns. A full Bind registers the client, opens a channel and sends commands 5, 4, 2 and
// 3. Write then reads the threshold with command 2 and sends the line with command 1; level 6
// skips the reading. BindReader gives each test the same identity, and Commands narrows the fake's
// call log to commands. The fakes are declared before the bridge because it releases its reference
// when it is destroyed.
HRESULT BindReader(CHostLoggerBridge& bridge, IUnknown* host) {
  return bridge.Bind(host, CLSID_QZVReader, TEXT("QZV Reader DLL"), TEXT("QZV Reader"));
}

// Keeps the order of the calls, so index 0 is the first command since the log was last cleared.
std::vector<HostLoggerCall> Commands(const FakeHostLogger& logger) {
  std::vector<HostLoggerCall> out;
  for (auto& c : logger.Calls()) {
    if (c.kind == Kind::Command) out.push_back(c);
  }
  return out;
}

TEST(HostLoggerBridge, BindRegistersOpensReadsTextAndHandsBackTheThreshold) {
  FakeHostLogger host;
  // Both values are set before Bind because Bind reads them.
  host.SetThreshold(3);
  host.SetTextLength(7);
  CHostLoggerBridge bridge;
  ASSERT_EQ(BindReader(bridge, &host), S_OK);
  EXPECT_TRUE(bridge.IsBound());
  EXPECT_EQ(host.RefCount(), 2) << "the bridge keeps one reference";

  const auto calls = host.Calls();
  // Six calls: RegisterClient, OpenChannel and the four commands checked in the loop below.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, Kind::RegisterClient);
  EXPECT_EQ(calls[0].name, TEXT("QZV Reader DLL"));
  // Name lengths are in characters without the terminator: 14 for the DLL name, 10 for the channel
  // name.
  EXPECT_EQ(calls[0].length, 14u);
  EXPECT_TRUE(IsEqualGUID(calls[0].clientId, CLSID_QZVReader));

  EXPECT_EQ(calls[1].kind, Kind::OpenChannel);
  EXPECT_EQ(calls[1].name, TEXT("QZV Reader"));
  EXPECT_EQ(calls[1].length, 10u);
  EXPECT_EQ(calls[1].channelKind, 5);
  EXPECT_TRUE(IsEqualGUID(calls[1].clientId, CLSID_QZVReader));

  // The rows depend on each other. Command 5 reports a text length of 7, so command 4 gets a
  // buffer of 7 + 1 = 8 characters. Command 2 reads the threshold 3 and command 3 sends the same 3
  // back.
  struct Expected {
    LONG command;
    ULONG size;
    LONG value;
  } expected[] = {{5, 4, 7}, {4, 8, 0}, {2, 4, 3}, {3, 4, 3}};
  for (size_t i = 0; i < 4; ++i) {
    const HostLoggerCall& c = calls[2 + i];
    SCOPED_TRACE("command " + std::to_string(expected[i].command));
    EXPECT_EQ(c.kind, Kind::Command);
    EXPECT_EQ(c.command, expected[i].command);
    EXPECT_EQ(c.size, expected[i].size);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_TRUE(IsEqualGUID(c.clientId, CLSID_QZVReader));
    EXPECT_TRUE(IsEqualGUID(c.channelId, FakeHostLogger::kChannelId)) << "the channel OpenChannel handed out";
    // Command 4 carries a text buffer, not a number, so its row has no value to compare.
    if (c.command != 4) {
      EXPECT_EQ(c.value, expected[i].value);
    }
  }
  EXPECT_TRUE(calls[3].bufferZeroed) << "command 4 gets n+1 zeroed characters";
}

TEST(HostLoggerBridge, BindResultsAndWhatFollowsAFailure) {
  // Failures weigh differently. A refused registration ends the sequence and becomes the result.
  // An unreadable text length only skips command 4 and leaves the result at S_OK. An unreadable
  // threshold skips command 3 and its error is returned.
  struct Case {
    const char* name;
    HRESULT registerHr, textLengthHr, getLevelHr, setLevelHr;
    HRESULT result;
    std::vector<LONG> commands;  // commands sent after RegisterClient/OpenChannel
    bool openChannel;
  } cases[] = {
      {"RegisterClient refused: no further call", E_ACCESSDENIED, S_OK, S_OK, S_OK, E_ACCESSDENIED, {}, false},
      {"text length unreadable: command 4 skipped", S_OK, E_FAIL, S_OK, S_OK, S_OK, {5, 2, 3}, true},
      {"threshold unreadable: command 3 skipped", S_OK, S_OK, E_FAIL, S_OK, E_FAIL, {5, 4, 2}, true},
      {"result is that of command 3", S_OK, S_OK, S_OK, S_FALSE, S_FALSE, {5, 4, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostLogger host;
    host.SetRegisterResult(c.registerHr);
    // With length 0 command 4 is still sent, for the terminator alone; just a failing length query
    // leaves it out.
    host.SetTextLength(0, c.textLengthHr);
    host.SetGetLevelResult(c.getLevelHr);
    host.SetSetLevelResult(c.setLevelHr);
    CHostLoggerBridge bridge;
    EXPECT_EQ(BindReader(bridge, &host), c.result);
    EXPECT_TRUE(bridge.IsBound()) << "the interface stays stored once QueryInterface succeeded";
    std::vector<LONG> commands;
    bool opened = false;
    for (auto& call : host.Calls()) {
      if (call.kind == Kind::Command) commands.push_back(call.command);
      if (call.kind == Kind::OpenChannel) opened = true;
    }
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(opened, c.openChannel);
  }
}

TEST(HostLoggerBridge, FailedQueryAllowsALaterBindAndABoundBridgeRefusesRebinding) {
  FakeHostLogger refusing, first, second;  // outlive the bridge, which releases what it bound
  refusing.SetQueryInterfaceResult(E_NOINTERFACE);
  CHostLoggerBridge bridge;
  EXPECT_EQ(BindReader(bridge, &refusing), E_NOINTERFACE);
  EXPECT_FALSE(bridge.IsBound());
  EXPECT_EQ(bridge.Write(5, 0, TEXT("lost")), -1) << "an unbound bridge writes nothing";
  EXPECT_EQ(bridge.GetLevel(), 0);
  // The interface query comes first and its failure ends Bind, so not even RegisterClient goes
  // out.
  EXPECT_EQ(refusing.CallCount(), 0u);

  EXPECT_EQ(BindReader(bridge, &first), S_OK);

  // Refused with E_UNEXPECTED before the new host is touched; the next Write shows that the first
  // binding still works.
  EXPECT_EQ(BindReader(bridge, &second), E_UNEXPECTED);
  EXPECT_EQ(second.CallCount(), 0u);
  EXPECT_EQ(second.RefCount(), 1) << "the second host is not even queried";
  EXPECT_EQ(bridge.Write(5, 0, TEXT("still the first")), 0);
  ASSERT_EQ(first.Lines().size(), 1u);
  EXPECT_EQ(first.Lines()[0].text, TEXT("still the first"));
}

TEST(HostLoggerBridge, HostThresholdDecidesWhetherALineIsWritten) {
  // A line passes if the threshold is above 0 and the level is at least the threshold, or if the
  // level is 6. Level 1 at threshold -5 fails on the first condition although 1 is the larger
  // number.
  struct Case {
    LONG level;
    LONG threshold;
    bool written;
    const char* why;
  } cases[] = {
      {3, 0, false, "threshold 0 lets nothing through"},
      {3, 1, true, "level above the threshold"},
      {3, 2, true, "level above the threshold"},
      {3, 3, true, "level equal to the threshold"},
      {3, 4, false, "level below the threshold"},
      {1, -5, false, "negative threshold lets nothing through"},
      {6, 0, true, "level 6 is always written"},
      {6, 10, true, "level 6 is always written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " at " + std::to_string(c.threshold) + ": " + c.why);
    FakeHostLogger host;
    CHostLoggerBridge bridge;
    ASSERT_EQ(BindReader(bridge, &host), S_OK);
    host.ClearCalls();
    // Changed after Bind, so the outcome shows that Write uses the host's current threshold and
    // not the one Bind read.
    host.SetThreshold(c.threshold);
    // Write returns 0 for a dropped line as well, so callers cannot tell from the result whether
    // the host got it.
    EXPECT_EQ(bridge.Write(c.level, 0, TEXT("line")), 0);
    const auto commands = Commands(host);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (c.level == 6) {
      ASSERT_EQ(commands.size(), 1u) << "no threshold query for level 6";
      EXPECT_EQ(lines[0].flags, 0x02u) << "level 6 is written as 'always'";
    } else {
      // At least one: a dropped line leaves just the threshold query, a written one adds command 1
      // behind it.
      ASSERT_GE(commands.size(), 1u);
      EXPECT_EQ(commands[0].command, 2) << "the threshold is read before every line";
    }
  }
}

TEST(HostLoggerBridge, UnreadableThresholdOrRefusedLine) {
  FakeHostLogger host;
  CHostLoggerBridge bridge;
  ASSERT_EQ(BindReader(bridge, &host), S_OK);
  host.SetGetLevelResult(E_FAIL);
  EXPECT_EQ(bridge.GetLevel(), 0);
  EXPECT_EQ(bridge.Write(5, 0, TEXT("not written")), 0) << "an unreadable threshold counts as 0";
  EXPECT_TRUE(host.Lines().empty());

  host.SetGetLevelResult(S_OK);
  // Threshold 1 lets the level 5 line through, so the return value now depends on how the host
  // answers the write itself.
  host.SetThreshold(1);
  host.SetWriteResult(E_FAIL);
  EXPECT_EQ(bridge.Write(5, 0, TEXT("refused")), -1);
  host.SetWriteResult(S_FALSE);
  EXPECT_EQ(bridge.Write(5, 0, TEXT("accepted")), 0) << "any success counts";
}

TEST(HostLoggerBridge, WriteSendsTheTextItsLengthAndBothIdentifiers) {
  FakeHostLogger host;
  CHostLoggerBridge bridge;
  ASSERT_EQ(BindReader(bridge, &host), S_OK);
  host.ClearCalls();
  ASSERT_EQ(bridge.Write(5, 0, TEXT("abc\n")), 0);
  const auto commands = Commands(host);
  ASSERT_EQ(commands.size(), 2u);
  // Index 0 is the threshold query that comes before the line.
  const HostLoggerCall& write = commands[1];
  EXPECT_EQ(write.command, 1);
  EXPECT_EQ(write.text, TEXT("abc\n"));
  // Counts the line feed but not the terminator, in characters and not in bytes.
  EXPECT_EQ(write.size, 4u);
  EXPECT_TRUE(IsEqualGUID(write.clientId, CLSID_QZVReader));
  EXPECT_TRUE(IsEqualGUID(write.channelId, FakeHostLogger::kChannelId));
}

TEST(HostLoggerBridge, FlagsAreTranslatedBitByBit) {
  // The four supported bits map as 0x01 to 0x04, 0x02 to 0x01, 0x10 to 0x08 and 0x20 to 0x02;
  // other bits are dropped. 0x15 is 0x10 + 0x04 + 0x01: 0x04 falls away and 0x08 + 0x04 gives
  // 0x0C.
  struct Case {
    ULONG flags;
    ULONG host;
  } cases[] = {
      {0x00, 0x00}, {0x01, 0x04}, {0x02, 0x01}, {0x10, 0x08}, {0x20, 0x02},
      {0x11, 0x0C}, {0x33, 0x0F}, {0x04, 0x00}, {0xFFFFFFFF, 0x0F}, {0x15, 0x0C},
  };
  FakeHostLogger host;
  CHostLoggerBridge bridge;
  ASSERT_EQ(BindReader(bridge, &host), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    EXPECT_EQ(HostLogger_TranslateFlags(c.flags), c.host);
    // The call log grows from case to case; starting at this position leaves out the lines of
    // earlier ones.
    const size_t from = host.CallCount();
    ASSERT_EQ(bridge.Write(5, c.flags, TEXT("x")), 0);
    const auto lines = host.Lines(from);
    ASSERT_EQ(lines.size(), 1u) << "unsupported bits never stop the line";
    EXPECT_EQ(lines[0].flags, c.host);
  }
}

TEST(HostLoggerBridge, UnsupportedFlagsDrawTheBridgeWarningAsATraceLine) {
  // Two hosts take part: the line itself goes to this one through the local bridge, while the
  // warning about its flags goes through the process-wide logger to LogCapture.
  FakeHostLogger host;
  CHostLoggerBridge bridge;
  ASSERT_EQ(BindReader(bridge, &host), S_OK);
  const qzvtest::WideText warning = TEXT("QZDLLShared/HostLogger(114) HostLogger_Write WARNING: unsupported LOGGER_FLAG\n");
  {
    // At the logger's own threshold 5 the trace line is dropped before formatting.
    qzvtest::LogCapture capture(5, 1);
    ASSERT_EQ(bridge.Write(5, 0x04, TEXT("line")), 0);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
  }
  {
    qzvtest::LogCapture capture(1, 1);
    ASSERT_EQ(bridge.Write(5, 0x04, TEXT("line")), 0);
    ASSERT_EQ(capture.Texts(), std::vector<qzvtest::WideText>{warning}) << capture.Dump();
    EXPECT_EQ(capture.Lines()[0].flags, 0u);
    ASSERT_EQ(bridge.Write(5, 0x33, TEXT("line")), 0);
    EXPECT_EQ(capture.Lines().size(), 1u) << "0x33 holds only supported bits";
  }
  // One line from the first block and two from the second; the warning is not among them.
  EXPECT_EQ(host.Lines().size(), 3u);
}

}  // namespace
