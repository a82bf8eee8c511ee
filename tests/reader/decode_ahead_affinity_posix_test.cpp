// The workers a host gets for decoding ahead follow the cores the process may use (its affinity
// mask, as `taskset` sets it), not the machine's processor count.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/host.h"
#include "reader/HostFeatures.h"
#include "support/FakeHost.h"

namespace {

// The calling thread's affinity mask for a scope, the old one put back after it.
class MaskScope {
 public:
  MaskScope() { m_saved = sched_getaffinity(0, sizeof m_old, &m_old) == 0; }
  ~MaskScope() {
    if (m_saved) sched_setaffinity(0, sizeof m_old, &m_old);
  }
  bool Saved() const { return m_saved; }
  std::vector<int> Allowed() const {
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &m_old)) cpus.push_back(c);
    }
    return cpus;
  }
  // Restricts the thread to the first n CPUs it may use now.
  bool Restrict(std::size_t n) const {
    cpu_set_t set;
    CPU_ZERO(&set);
    const std::vector<int> cpus = Allowed();
    for (std::size_t i = 0; i < n && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  }

 private:
  cpu_set_t m_old{};
  bool m_saved = false;
};

TEST(DecodeAheadAffinityPosix, TheHostsWorkersAreTheUsableCoresButItsOwn) {
  char old[64];
  const DWORD had = GetEnvironmentVariableA("QZV_DECODE_AHEAD", old, sizeof old);
  const std::string oldValue = had > 0 && had < sizeof old ? old : "";
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", nullptr);  // the host decides

  qzvtest::FakeHost host;
  host.SetFeature(QZV_FEATURE_DECODE_AHEAD, S_OK);
  MaskScope mask;
  ASSERT_TRUE(mask.Saved());
  const std::size_t allowed = mask.Allowed().size();
  EXPECT_EQ(QzUsableProcessorCount(), allowed) << "the mask as it is";
  const struct Case {
    std::size_t cpus;
    LONG workers;
  } cases[] = {
      {1, 0},  // one core: the host's thread alone, no worker to switch to
      {2, 1},
      {3, 2},
      {12, 8},  // capped
  };
  for (const Case& c : cases) {
    if (c.cpus > allowed) continue;  // not on this machine
    SCOPED_TRACE(std::to_string(c.cpus) + " cpus");
    ASSERT_TRUE(mask.Restrict(c.cpus));
    EXPECT_EQ(QzUsableProcessorCount(), c.cpus);
    EXPECT_EQ(QueryDecodeAheadThreads(&host), c.workers);
  }
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", had > 0 && had < sizeof old ? oldValue.c_str() : nullptr);
}

}  // namespace
