// The per-address limit on redirect answers.
#include <gtest/gtest.h>

#include <memory>

#include "core/redirect.h"

namespace {

constexpr int64_t kMs = 1000000;

class RedirectLimitTest : public ::testing::Test {
 protected:
  std::unique_ptr<RedirectLimiter> limiter = std::make_unique<RedirectLimiter>();
  void SetUp() override { reset_redirect_limiter(*limiter, 0x5eed1234); }

  // Answers allowed to the address for `asks` requests spread evenly over
  // [from, from + span).
  int answered(uint32_t ip, int64_t from, int64_t span, int asks) {
    int n = 0;
    for (int i = 0; i < asks; ++i) n += redirect_allowed(*limiter, ip, from + span * i / asks) ? 1 : 0;
    return n;
  }
};

TEST_F(RedirectLimitTest, AFloodFromOneAddressGetsABurstThenTwoASecond) {
  const uint32_t victim = 0xC6336407;
  EXPECT_EQ(answered(victim, 1000 * kMs, 1 * kMs, 1000), REDIRECT_BURST);
  // Ten more seconds of flooding: one answer per half second, no more.
  EXPECT_EQ(answered(victim, 1001 * kMs, 10000 * kMs, 100000), 20);
  // Another address is not held back by it.
  EXPECT_EQ(answered(0x0A000001, 11001 * kMs, 1 * kMs, 10), REDIRECT_BURST);
  // A client that asks again after a quiet while is answered at once.
  EXPECT_TRUE(redirect_allowed(*limiter, victim, 20000 * kMs));
}

TEST_F(RedirectLimitTest, ForgedAddressesCannotPushAnActiveAddressOut) {
  const uint32_t victim = 0xC6336407;
  int64_t now = 5000 * kMs;
  EXPECT_EQ(answered(victim, now, 1 * kMs, 100), REDIRECT_BURST);
  // Every other address of a /12 asks once, all within the victim's wait.
  int others = 0;
  for (uint32_t ip = 0x0B000000; ip < 0x0B100000; ++ip) others += redirect_allowed(*limiter, ip, now + 2 * kMs) ? 1 : 0;
  EXPECT_GT(others, REDIRECT_SOURCES / 2);  // strangers still get answers
  EXPECT_LE(others, REDIRECT_SOURCES * REDIRECT_BURST);
  // The victim's entry survived: its limit still holds.
  EXPECT_FALSE(redirect_allowed(*limiter, victim, now + 3 * kMs));
}

}  // namespace
