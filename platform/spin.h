// How long before a tick's deadline the pacing sleep ends. The kernel wakes a
// sleeper late by an amount that depends on the machine (a few microseconds
// on bare metal, a hundred or more on some virtual machines); the rest of the
// wait is spent watching the clock, which lands on time but costs processor
// time. The margin follows the observed lateness, so that about half of the
// wake-ups leave time to watch the clock: the median tick lands on time, and
// on a virtual machine the watching costs well under half of what a margin
// covering two wake-ups in three did.
#pragma once

#include <cstdint>

constexpr int64_t SPIN_STRETCH_INITIAL_NS = 100000;
constexpr int64_t SPIN_STRETCH_MIN_NS = 30000;
constexpr int64_t SPIN_STRETCH_MAX_NS = 300000;  // at most 4% of a tick spent watching
constexpr int64_t SPIN_STRETCH_UP_NS = 3000;     // after a wake-up later than the margin
constexpr int64_t SPIN_STRETCH_DOWN_NS = 3000;   // after one within it

// The margin for the next sleep, after one that woke overshoot_ns after it
// was due.
inline int64_t next_spin_stretch(int64_t stretch_ns, int64_t overshoot_ns) {
  int64_t next = overshoot_ns > stretch_ns ? stretch_ns + SPIN_STRETCH_UP_NS : stretch_ns - SPIN_STRETCH_DOWN_NS;
  return next < SPIN_STRETCH_MIN_NS ? SPIN_STRETCH_MIN_NS : next > SPIN_STRETCH_MAX_NS ? SPIN_STRETCH_MAX_NS : next;
}
