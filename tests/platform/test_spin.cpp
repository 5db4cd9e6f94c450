// The pacing margin follows how late the kernel wakes the server.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/spin.h"

namespace {

// Feeds wake-up lateness drawn evenly from [low, high) and returns where the
// margin settles.
int64_t settle(int64_t low_ns, int64_t high_ns) {
  int64_t stretch = SPIN_STRETCH_INITIAL_NS;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525u + 1013904223u;
    int64_t overshoot = low_ns + static_cast<int64_t>(x >> 8) % (high_ns - low_ns);
    stretch = next_spin_stretch(stretch, overshoot);
  }
  return stretch;
}

TEST(SpinStretch, SettlesWhereFourWakeUpsInFiveComeWithinIt) {
  struct Case {
    int64_t low, high, expected;
  };
  const Case cases[] = {
      {50000, 250000, 210000},   // a virtual machine's slow wake-ups: their 80th percentile
      {100000, 200000, 180000},
      {0, 20000, SPIN_STRETCH_MIN_NS},              // bare metal: as little watching as allowed
      {1000000, 3000000, SPIN_STRETCH_MAX_NS},      // hopeless: the cost stays bounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.high);
    EXPECT_NEAR(static_cast<double>(settle(c.low, c.high)), static_cast<double>(c.expected), 12000.0);
  }
}

}  // namespace
