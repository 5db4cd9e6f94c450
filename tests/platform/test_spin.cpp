// The pacing margin follows how late the kernel wakes the server.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/spin.h"

namespace {

// Feeds wake-up lateness drawn evenly from [low, high) and returns where the
// margin settles: its mean once it had time to get there.
int64_t settle(int64_t low_ns, int64_t high_ns) {
  int64_t stretch = SPIN_STRETCH_INITIAL_NS;
  uint64_t x = 12345;
  int64_t sum = 0;
  constexpr int kSteps = 40000;
  for (int i = 0; i < kSteps; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    int64_t overshoot = low_ns + static_cast<int64_t>((x >> 33) % static_cast<uint64_t>(high_ns - low_ns));
    stretch = next_spin_stretch(stretch, overshoot);
    if (i >= kSteps / 2) sum += stretch;
  }
  return sum / (kSteps / 2);
}

TEST(SpinStretch, SettlesOnTheMedianWakeUp) {
  struct Case {
    int64_t low, high, expected;
  };
  const Case cases[] = {
      {50000, 250000, 150000},   // a virtual machine's slow wake-ups: their median
      {100000, 160000, 130000},
      {0, 20000, SPIN_STRETCH_MIN_NS},              // bare metal: as little watching as allowed
      {1000000, 3000000, SPIN_STRETCH_MAX_NS},      // hopeless: the cost stays bounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.high);
    EXPECT_NEAR(static_cast<double>(settle(c.low, c.high)), static_cast<double>(c.expected), 6000.0);
  }
}

}  // namespace
