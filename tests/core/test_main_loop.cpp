/*
 * These tests drive the server's main loop one pass at a time, with FakePlatform supplying the
 * clock and recording every sent datagram. They check how shutdown counts down and ends the loop,
 * how each pass is paced to one tick of 1/128 s, which once-a-second notices go out between and
 * during races, how the console slot is reset, and what main_loop_start does on failure and on
 * success. The fixture starts the loop in SetUp. connect_slot then makes a slot look like a live
 * client, and run_passes reports on which pass the loop ended.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/slots.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

// Base client address; connect_slot adds the slot number to the port, so each slot's datagrams can
// be told apart by peer.
const IpAddress kClient{0x7F000001, 5000};

class MainLoopTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  // Every test needs a started loop, because main_loop_start resets the slots and sets g_state.now
  // from the clock, as StartResetsSlotsAndSeedsFromTheClock shows.
  void SetUp() override { ASSERT_TRUE(main_loop_start()); }

  // last_heard is set to now so the slot is not timed out at once, and race_number matches the
  // current race so no race notice goes out unless a test lowers it.
  Slot& connect_slot(int n, int32_t status) {
    Slot& s = slot_at(n);
    s.status = status;
    s.session_id = 100 + static_cast<uint32_t>(n);
    s.address = IpAddress{kClient.ip, static_cast<uint16_t>(kClient.port + n)};
    s.last_heard = g_state.now;
    s.race_number = g_state.race_number;
    return s;
  }

  // Runs passes until the loop ends or the limit is reached; returns how many ran.
  int run_passes(int limit) {
    // Counts from 1, so the value returned is the number of the pass on which main_loop_pass
    // returned false, counting that pass too.
    for (int i = 1; i <= limit; ++i) {
      if (!main_loop_pass()) return i;
    }
    return limit;
  }

  // Only exact byte-for-byte matches count, so a padded or differently worded datagram is not
  // counted.
  static int count(const std::vector<Datagram>& sent, const std::vector<uint8_t>& bytes) {
    int n = 0;
    for (const Datagram& d : sent) n += d.bytes == bytes;
    return n;
  }
};

TEST_F(MainLoopTest, ShutdownWithNoClientEndsOnSecondPass) {
  EXPECT_TRUE(main_loop_pass());
  g_state.shutdown_counter = 1;
  EXPECT_TRUE(main_loop_pass());   // 1 -> 2
  // With no client connected, the loop ends on the first pass where the notice is due.
  EXPECT_FALSE(main_loop_pass());  // notice due, nobody to send it to
  main_loop_finish();
  EXPECT_FALSE(fake.world().socket_open);
  EXPECT_TRUE(fake.take_sent().empty());
}

TEST_F(MainLoopTest, ShutdownWithAClientNotifiesTenTimesThenEnds) {
  connect_slot(4, SLOT_SPECTATOR);
  g_state.shutdown_counter = 1;
  double start = g_state.now;
  // Ten notices, and the loop ends on pass 1281, which is 10 * 128 + 1.
  EXPECT_EQ(run_passes(5000), 1281);
  std::vector<Datagram> sent = fake.take_sent();
  EXPECT_EQ(count(sent, notice_bytes("Server shutting down...")), 10);
  for (const Datagram& d : sent) EXPECT_TRUE(d.peer == slot_at(4).address);
  // Each pass advanced `now` by exactly one tick, so the elapsed time equals the pass count times
  // 1/128 s.
  EXPECT_DOUBLE_EQ(g_state.now - start, 1281 * (1.0 / 128));
}

TEST_F(MainLoopTest, ShutdownCommandDuringShutdownRestartsNothingButTheCount) {
  connect_slot(0, SLOT_PLAYER);
  g_state.shutdown_counter = 1;
  run_passes(200);
  // Setting the counter back to 1 after 200 passes starts the whole countdown again, so a further
  // 1281 passes are needed.
  g_state.shutdown_counter = 1;  // "shutdown" again sets it back to 1
  int passes = run_passes(5000);
  EXPECT_EQ(passes, 1281);
}

TEST_F(MainLoopTest, PacingAdvancesExactlyOneTickAndDoesNotCatchUp) {
  double t0 = g_state.now;
  for (int i = 1; i <= 256; ++i) {
    main_loop_pass();
    // 0.0078125 is 1/128 s, so after pass i `now` equals t0 + i/128 exactly.
    ASSERT_DOUBLE_EQ(g_state.now, t0 + i * 0.0078125) << "pass " << i;
  }
  // The real clock stands exactly where `now` says after an on-time pass.
  EXPECT_EQ(fake.world().clock_ns / 1000000, static_cast<int64_t>(g_state.now * 1000));

  // A pass that overruns by 30 ms leaves `now` at the present...
  fake.advance_ms(30);
  // clock_ns is in nanoseconds; dividing by 1000000 gives the milliseconds that `now` should match
  // once it is scaled by 0.001.
  int64_t late_ms = fake.world().clock_ns / 1000000;
  main_loop_pass();
  EXPECT_DOUBLE_EQ(g_state.now, static_cast<double>(late_ms) * 0.001);
  // ...and the next pass still waits a full tick.
  int64_t before = fake.world().clock_ns;
  main_loop_pass();
  EXPECT_DOUBLE_EQ(g_state.now, static_cast<double>(late_ms) * 0.001 + 0.0078125);
  // 7812500 ns is one tick, so the wait after a late pass is a whole tick and missed time is not
  // made up.
  EXPECT_EQ(fake.world().clock_ns - before, 7812500);
}

TEST_F(MainLoopTest, PacingWaitsAtMostOneTickWhenTheClockRunsBack) {
  // The clock steps back 5 s; the pass must not wait out those 5 s, only up to one tick.
  fake.world().clock_ns -= 5000000000;  // a clock that stepped back 5 s
  int64_t before = fake.world().clock_ns;
  main_loop_pass();
  EXPECT_LE(fake.world().clock_ns - before, 7812500);
}

TEST_F(MainLoopTest, BetweenRacesClientsLearnTheRaceNumberOnceASecondAndZombiesGo) {
  connect_slot(1, SLOT_SPECTATOR).race_number = 0;  // lags a race
  connect_slot(2, SLOT_PLAYER);                     // up to date
  connect_slot(3, SLOT_RESERVED).race_number = 0;   // not identified: not told
  connect_slot(5, SLOT_ZOMBIE);
  g_state.race_number = 7;
  slot_at(2).race_number = 7;

  // The pass counter is 0 here, so the once-a-second work runs: slot 1 lags and is told race 7,
  // slot 2 is current, slot 3 is only reserved, and the zombie in slot 5 is emptied.
  main_loop_pass();  // pass counter 0
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, padded16(14, 7));
  EXPECT_TRUE(sent[0].peer == slot_at(1).address);
  EXPECT_EQ(slot_at(5).status, SLOT_EMPTY);

  // Keep-alives may go to the quiet Spectator meanwhile; race notices wait
  // for the next second.
  run_passes(127);
  // The 127 passes in between carry no race notice; the next pass brings the counter back to 0.
  EXPECT_EQ(count(fake.take_sent(), padded16(14, 7)), 0);
  main_loop_pass();  // counter back at 0
  EXPECT_EQ(count(fake.take_sent(), padded16(14, 7)), 1);
}

TEST_F(MainLoopTest, NoRaceNoticesWhileARaceRuns) {
  connect_slot(1, SLOT_SPECTATOR).race_number = 0;
  connect_slot(5, SLOT_ZOMBIE);
  // While a race runs, the pass advances race_tick from 0 to 1 and skips both the race notices and
  // the zombie cleanup.
  g_state.race_running = 1;
  g_state.race_tick = 0;
  main_loop_pass();
  EXPECT_TRUE(fake.take_sent().empty());
  EXPECT_EQ(slot_at(5).status, SLOT_ZOMBIE);
  EXPECT_EQ(g_state.race_tick, 1);
}

TEST_F(MainLoopTest, BlackFlaggedClientHearsItOnceASecond) {
  Slot& flagged = connect_slot(9, SLOT_PLAYER);
  flagged.standing = STANDING_BLACK_FLAGGED;
  connect_slot(10, SLOT_RESERVED).standing = STANDING_BLACK_FLAGGED;  // not connected: not told
  // 3 * 128 passes is three seconds, so there is one notice per second for the connected Player
  // and none for the reserved slot.
  run_passes(3 * 128);
  std::vector<Datagram> sent = fake.take_sent();
  EXPECT_EQ(count(sent, notice_bytes("You have been black flagged")), 3);
  EXPECT_EQ(sent.size(), 3u);
  for (const Datagram& d : sent) EXPECT_TRUE(d.peer == flagged.address);
}

TEST_F(MainLoopTest, ConsoleSlotIsResetEveryPass) {
  Slot& console = slot_at(CONSOLE_SLOT);
  console.password_state = 0;
  console.uid = 42;
  strcpy(console.rider_info, "x\ny\nz");
  main_loop_pass();
  // The pass overwrites the console slot's password state, uid and rider text whatever they held
  // before.
  EXPECT_EQ(console.password_state, 2);
  EXPECT_EQ(console.uid, 0);
  EXPECT_STREQ(console.rider_info, "yz250f\n0\nServer");
}

TEST(MainLoopStartTest, SocketFailuresEndStartWithTheirMessage) {
  {
    // Each block builds its own FakePlatform, so the second failure starts from a fresh world.
    FakePlatform fake;
    fake.world().open_fails = true;
    LogCapture log;
    EXPECT_FALSE(main_loop_start());
    EXPECT_EQ(log.text(), "bind: Programmer too lazy error\n");
  }
  {
    FakePlatform fake;
    fake.world().nonblocking_fails = true;
    LogCapture log;
    EXPECT_FALSE(main_loop_start());
    EXPECT_EQ(log.text(), "Can't set socket to non blocking mode\n");
    // A failure after the socket has opened still leaves the socket closed.
    EXPECT_FALSE(fake.world().socket_open);
  }
}

TEST(MainLoopStartTest, StartResetsSlotsAndSeedsFromTheClock) {
  FakePlatform fake;
  // 1234567890123 ms gives a seed of 890123 (modulo 1000000) and now = 1234567890.123 s.
  fake.world().clock_ns = 1234567890123LL * 1000000;  // ms clock 1234567890123
  slot_at(3).status = SLOT_PLAYER;
  g_slots.join_order[0] = 99;
  ASSERT_TRUE(main_loop_start());
  EXPECT_EQ(slot_at(3).status, SLOT_EMPTY);
  EXPECT_EQ(g_slots.join_order[0], 0);
  EXPECT_EQ(g_state.session_seed, 890123u);  // the millisecond clock modulo 1000000
  EXPECT_DOUBLE_EQ(g_state.now, 1234567890.123);
  // A race_tick of -1 is the state after start, when no race has been run.
  EXPECT_EQ(g_state.race_tick, -1);
  main_loop_finish();
}

}  // namespace
