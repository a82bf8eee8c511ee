// The host's default video format with every fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/HostDefaults.h"
#include "support/FakeHostVideoDefaults.h"

namespace {

using qzvtest::FakeHostVideoDefaults;

// Checks how GetHostVideoDefaults turns a host's reply into a complete record, putting a fallback
// in place of what is missing or out of range. The HostDefaults fixture installs an accessor that
// returns g_defaults, so a test changes the host by editing fake or by calling Use. Most of the
// checks set fake.reply, fetch a record and compare it. GetDefaultFrameRate and
// GetDefaultAudioSampleRate take no record and are held to the same values.
IHostVideoDefaults* g_defaults = nullptr;
IHostVideoDefaults* DefaultsAccessor() { return g_defaults; }

// Makes the fake the host's IHostVideoDefaults for one test.
class HostDefaults : public testing::Test {
 protected:
  void SetUp() override { Use(&fake); }
  // fake dies with the fixture while g_defaults keeps its address, so the accessor has to be
  // unhooked here or a later caller would reach a destroyed object.
  void TearDown() override { HostServices_SetAccessors(nullptr, nullptr); }
  static void Use(IHostVideoDefaults* defaults) {
    // With nullptr the accessor stays installed and returns null, which stands for a host without
    // the interface.
    g_defaults = defaults;
    HostServices_SetAccessors(&DefaultsAccessor, nullptr);
  }
  FakeHostVideoDefaults fake;
};

// Value-initialised, so a field that a test does not set reaches the reader as 0.
HostVideoDefaults Reply(ULONG flags) {
  HostVideoDefaults r{};
  r.ulSize = QZV_HOST_DEFAULTS_SIZE;
  r.ulFlags = flags;
  return r;
}

TEST_F(HostDefaults, FallbacksForEveryMissingOrOutOfRangeGroup) {
  struct Case {
    const char* name;
    HostVideoDefaults reply;
    LONG width, height;
    double aspect, frameRate;
    ULONG sampleRate;
  };
  // set is a generic parameter because each case passes a lambda of its own type; it edits a copy
  // that already carries the size and the flags.
  auto with = [](ULONG flags, auto set) {
    HostVideoDefaults r = Reply(flags);
    set(r);
    return r;
  };
  // Width and height stand or fall together: 1922 leaves remainder 2 when divided by 4, so the
  // valid height 1080 goes too and standard 2 supplies 720x480. 9604 and 12 are multiples of 4, so
  // those cases test the limits alone. Standard 2 changes the fallback height from 576 to 480 and
  // the rate from 25 to 29.97. A missing aspect is width divided by height if the host's size was
  // accepted, otherwise 4:3.
  const Case cases[] = {
      {"nothing reported", Reply(0), 720, 576, 4.0 / 3.0, 25.0, 48000},
      {"standard 2 and nothing else", with(QZV_HVD_STANDARD_VALID, [](auto& r) { r.lVideoStandard = 2; }), 720, 480,
       4.0 / 3.0, 29.97, 48000},
      {"values without their validity bits are ignored",
       with(0, [](auto& r) { r.lVideoStandard = 2, r.lWidth = 1920, r.lHeight = 1080, r.dFrameRate = 50.0; }), 720,
       576, 4.0 / 3.0, 25.0, 48000},
      {"1920x1080 without aspect",
       with(QZV_HVD_SIZE_VALID, [](auto& r) { r.lWidth = 1920, r.lHeight = 1080; }), 1920, 1080, 1920.0 / 1080.0,
       25.0, 48000},
      {"width 1922 is not a multiple of 4",
       with(QZV_HVD_SIZE_VALID | QZV_HVD_STANDARD_VALID,
            [](auto& r) { r.lWidth = 1922, r.lHeight = 1080, r.lVideoStandard = 2; }),
       720, 480, 4.0 / 3.0, 29.97, 48000},
      {"height 9604 is above 9600", with(QZV_HVD_SIZE_VALID, [](auto& r) { r.lWidth = 1920, r.lHeight = 9604; }), 720,
       576, 4.0 / 3.0, 25.0, 48000},
      {"width 12 is below 16", with(QZV_HVD_SIZE_VALID, [](auto& r) { r.lWidth = 12, r.lHeight = 16; }), 720, 576,
       4.0 / 3.0, 25.0, 48000},
      {"16x9600 are the limits", with(QZV_HVD_SIZE_VALID, [](auto& r) { r.lWidth = 16, r.lHeight = 9600; }), 16, 9600,
       16.0 / 9600.0, 25.0, 48000},
      {"aspect and rate taken when in range",
       with(QZV_HVD_ASPECT_VALID | QZV_HVD_FRAME_RATE_VALID, [](auto& r) { r.dAspectRatio = 1.5, r.dFrameRate = 100.0; }),
       720, 576, 1.5, 100.0, 48000},
      {"aspect 10.5 and rate 0 out of range",
       with(QZV_HVD_ASPECT_VALID | QZV_HVD_FRAME_RATE_VALID, [](auto& r) { r.dAspectRatio = 10.5, r.dFrameRate = 0; }),
       720, 576, 4.0 / 3.0, 25.0, 48000},
      {"NaN aspect and rate are out of range",
       with(QZV_HVD_ASPECT_VALID | QZV_HVD_FRAME_RATE_VALID, [](auto& r) { r.dAspectRatio = NAN, r.dFrameRate = NAN; }),
       720, 576, 4.0 / 3.0, 25.0, 48000},
      {"sample rate 7999 too low", with(QZV_HVD_SAMPLE_RATE_VALID, [](auto& r) { r.ulAudioSampleRate = 7999; }), 720,
       576, 4.0 / 3.0, 25.0, 48000},
      {"sample rate 96001 too high", with(QZV_HVD_SAMPLE_RATE_VALID, [](auto& r) { r.ulAudioSampleRate = 96001; }),
       720, 576, 4.0 / 3.0, 25.0, 48000},
      {"sample rate 8000 accepted", with(QZV_HVD_SAMPLE_RATE_VALID, [](auto& r) { r.ulAudioSampleRate = 8000; }), 720,
       576, 4.0 / 3.0, 25.0, 8000},
      {"sample rate 96000 accepted", with(QZV_HVD_SAMPLE_RATE_VALID, [](auto& r) { r.ulAudioSampleRate = 96000; }),
       720, 576, 4.0 / 3.0, 25.0, 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply = c.reply;
    HostVideoDefaults record;
    // A pattern instead of zeros, so that a field the call fails to write shows up as a wrong
    // value.
    std::memset(&record, 0xCD, sizeof record);
    EXPECT_TRUE(GetHostVideoDefaults(&record));
    EXPECT_EQ(record.ulSize, 64u);
    EXPECT_EQ(record.lWidth, c.width);
    EXPECT_EQ(record.lHeight, c.height);
    EXPECT_DOUBLE_EQ(record.dAspectRatio, c.aspect);
    EXPECT_DOUBLE_EQ(record.dFrameRate, c.frameRate);
    EXPECT_EQ(record.ulAudioSampleRate, c.sampleRate);
    // Every validity bit is set in the result, even for a reply with no flags, because each group
    // then holds a host value or a fallback.
    EXPECT_EQ(record.ulFlags, QZV_HVD_ALL);
    EXPECT_DOUBLE_EQ(GetDefaultFrameRate(), c.frameRate);
    EXPECT_EQ(GetDefaultAudioSampleRate(), c.sampleRate);
  }
}

TEST_F(HostDefaults, OtherIntegersKeepTheHostsValueOnlyWithTheirBits) {
  // lValue32 and lValue56 get values below but no bits here, so they have to come back as 0.
  fake.reply = Reply(QZV_HVD_VALUE12_VALID | QZV_HVD_AUDIO44_VALID);
  fake.reply.lValue12 = 12;
  fake.reply.lValue32 = 32;
  fake.reply.lAudioValue44 = 44;
  fake.reply.lValue56 = 56;
  std::memset(fake.reply.abHost48, 0x48, sizeof fake.reply.abHost48);
  HostVideoDefaults record;
  ASSERT_TRUE(GetHostVideoDefaults(&record));
  EXPECT_EQ(record.lValue12, 12);
  EXPECT_EQ(record.lValue32, 0);
  EXPECT_EQ(record.lAudioValue44, 44);
  EXPECT_EQ(record.lValue56, 0);
  EXPECT_EQ(record.abHost48[7], 0x48) << "left as the host wrote it";

  fake.reply = Reply(0);
  fake.reply.lAudioValue44 = 44;
  ASSERT_TRUE(GetHostVideoDefaults(&record));
  // The fallback of this field is 2, unlike lValue32 and lValue56, which fall back to 0.
  EXPECT_EQ(record.lAudioValue44, 2);
}

TEST_F(HostDefaults, CallsTheHostWithTheHandleAndAFreshRecord) {
  fake.reply = Reply(QZV_HVD_ALL);
  HostVideoDefaults record;
  ASSERT_TRUE(GetHostVideoDefaults(&record));
  EXPECT_EQ(fake.seen.which, 1);
  EXPECT_EQ(fake.seen.handle, fake.handle);
  EXPECT_EQ(fake.seen.size, 64u);
  EXPECT_EQ(fake.seen.flags, QZV_HVD_ALL);
  EXPECT_EQ(fake.seen.reserved, 0);
  EXPECT_EQ(fake.RefCount(), 1) << "the reference taken for the call is released";

  // A failed handle lookup does not stop the query: the host is still asked and the result is
  // still true.
  fake.handleResult = E_FAIL;
  ASSERT_TRUE(GetHostVideoDefaults(&record));
  EXPECT_EQ(fake.seen.handle, 0u) << "without a handle the host gets 0";
}

TEST_F(HostDefaults, FailingOrMissingHostGivesEveryFallback) {
  // The return value and the record answer different questions. True needs exactly S_OK, while the
  // record is used on any success code, so S_FALSE gives false together with the host's width of
  // 1280. With E_FAIL the same reply is ignored and the width is the fallback 720.
  struct Case {
    const char* name;
    HRESULT hr;
    bool result;
    LONG width;
  } cases[] = {
      {"host fails: what it wrote is dropped", E_FAIL, false, 720},
      {"S_FALSE: record used, but not S_OK", S_FALSE, false, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply = Reply(QZV_HVD_SIZE_VALID | QZV_HVD_STANDARD_VALID);
    fake.reply.lWidth = 1280;
    fake.reply.lHeight = 720;
    fake.reply.lVideoStandard = 2;
    fake.defaultsResult = c.hr;
    HostVideoDefaults record;
    EXPECT_EQ(GetHostVideoDefaults(&record), c.result);
    EXPECT_EQ(record.lWidth, c.width);
  }

  // Without a host the result is false, yet the record is filled in completely, so a caller may
  // use it whatever the return value.
  Use(nullptr);
  HostVideoDefaults record;
  EXPECT_FALSE(GetHostVideoDefaults(&record));
  EXPECT_EQ(record.lWidth, 720);
  EXPECT_EQ(record.lHeight, 576);
  EXPECT_DOUBLE_EQ(record.dAspectRatio, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(GetDefaultFrameRate(), 25.0);
  EXPECT_EQ(GetDefaultAudioSampleRate(), 48000u);
  // A null record is refused with false and not written through.
  EXPECT_FALSE(GetHostVideoDefaults(nullptr));
}

}  // namespace
