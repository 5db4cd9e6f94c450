#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/records.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class InactivityTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  void SetUp() override {
    reset_transport();
    ASSERT_TRUE(main_loop_start());
  }

  Slot& rider(int n, int32_t status) {
    Slot& s = seat_client(n, status, IpAddress{0x7F000001, static_cast<uint16_t>(3000 + n)});
    s.last_heard = g_state.now;
    s.last_active = g_state.now;
    snprintf(s.rider_info, sizeof s.rider_info, "bike\n%d\nRider%d", n, n);
    return s;
  }

  // Runs passes until `now` has moved on by the given seconds; a client that
  // keeps talking would refresh last_heard, so this one does.
  void run_seconds(double seconds, Slot* heard = nullptr) {
    double end = g_state.now + seconds;
    while (g_state.now < end) {
      if (heard != nullptr) heard->last_heard = g_state.now;
      main_loop_pass();
    }
  }

  static bool queued(const Slot& s, const std::string& payload) {
    for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
      if (std::string(reinterpret_cast<const char*>(m->datagram) + 5, static_cast<size_t>(m->length - 5)) == payload)
        return true;
    }
    return false;
  }
};

TEST_F(InactivityTest, IdlePlayerIsWarnedThenFallsAsleepThenIsFlagged) {
  g_config.inactivity_timeout = 5;
  Slot& p = rider(0, SLOT_PLAYER);
  double start = g_state.now;
  LogCapture log;
  run_seconds(5.0, &p);
  EXPECT_FALSE(queued(p, "\x13Timing out in 30 seconds!"));
  run_seconds(0.02, &p);
  EXPECT_TRUE(queued(p, "\x13Timing out in 30 seconds!"));
  double warned = g_state.now;
  EXPECT_EQ(log.text(), "");
  // Asleep about 28.5 s after the warning.
  while (p.standing != STANDING_BLACK_FLAGGED && g_state.now < start + 60) run_seconds(0.0078125, &p);
  EXPECT_NEAR(g_state.now - warned, 28.5, 0.02);
  EXPECT_EQ(log.text(), "Slot 0 (Rider0) fell asleep\nBroadcast: Rider0 fell asleep...\n");
  // The black-flag notice goes out on the next pass.
  fake.take_sent();
  main_loop_pass();
  bool flagged = false;
  for (const Datagram& d : fake.take_sent()) flagged |= d.bytes == notice_bytes("You have been black flagged");
  EXPECT_TRUE(flagged);
}

TEST_F(InactivityTest, LatePassSkipsTheWarning) {
  g_config.inactivity_timeout = 5;
  Slot& p = rider(0, SLOT_PLAYER);
  // The check runs before the pass's wait, so each jump shows one pass later.
  fake.advance_ms(6500);  // a pass lands 1.5 s past the limit
  main_loop_pass();
  main_loop_pass();
  EXPECT_FALSE(queued(p, "\x13Timing out in 30 seconds!"));
  EXPECT_EQ(p.standing, 1);
  fake.advance_ms(29000);  // now past limit + 30
  LogCapture log;
  main_loop_pass();
  main_loop_pass();
  EXPECT_EQ(p.standing, STANDING_BLACK_FLAGGED);
  EXPECT_FALSE(queued(p, "\x13Timing out in 30 seconds!"));
}

TEST_F(InactivityTest, ActivityKeepsAPlayerAwake) {
  g_config.inactivity_timeout = 5;
  Slot& p = rider(0, SLOT_PLAYER);
  for (int i = 0; i < 10; ++i) {
    run_seconds(4.0, &p);
    p.last_active = g_state.now;
  }
  EXPECT_EQ(p.standing, 1);
  EXPECT_EQ(p.reliable_queue, nullptr);
}

TEST_F(InactivityTest, SilentSpectatorTimesOutAfterAMinute) {
  Slot& s = rider(7, SLOT_SPECTATOR);
  strcpy(s.rider_info, "no line feed");
  LogCapture log;
  run_seconds(59.9);
  EXPECT_EQ(s.status, SLOT_SPECTATOR);
  run_seconds(0.2);
  EXPECT_EQ(s.status, SLOT_EMPTY);
  EXPECT_EQ(log.text(), "Broadcast: Unnamed Timed out\nSlot 7 (Unnamed) Timed out\n");
}

TEST_F(InactivityTest, KeepAliveOnlyWhenTheQueueIsEmpty) {
  Slot& s = rider(2, SLOT_SPECTATOR);
  run_seconds(0.9);
  EXPECT_EQ(s.reliable_queue, nullptr);  // not quiet long enough
  run_seconds(0.2);
  ASSERT_NE(s.reliable_queue, nullptr);
  EXPECT_EQ(s.reliable_queue_len, 1);
  EXPECT_EQ(s.reliable_queue->length, 6);  // type, sequence, the kind byte 20 alone
  EXPECT_EQ(s.reliable_queue->datagram[5], 20);
  run_seconds(2.0);
  EXPECT_EQ(s.reliable_queue_len, 1);  // held while the first is unacknowledged
}

TEST_F(InactivityTest, ResultsCloseWhenTheLastPlayerLeaves) {
  TempDir dir;
  std::string results = dir.file("results.txt");
  g_config.results_file = results.c_str();
  g_config.results_cmd = "process-results";
  rider(0, SLOT_PLAYER);
  open_records();
  main_loop_pass();
  EXPECT_TRUE(fake.world().commands.empty());  // a Player is still there
  slot_at(0).status = SLOT_ZOMBIE;
  main_loop_pass();
  EXPECT_EQ(fake.world().commands.size(), 1u);
  main_loop_pass();
  EXPECT_EQ(fake.world().commands.size(), 1u);  // once per closed file
}

}  // namespace
