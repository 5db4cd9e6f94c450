// Sharing state updates and the timing stream out within the update rate and
// the byte budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <map>
#include <vector>

#include "core/budget.h"
#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/relay.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int32_t kRace = 3;
constexpr int32_t kTick = 200;

IpAddress address_of(int n) { return IpAddress{0x0A000100u + static_cast<uint32_t>(n), static_cast<uint16_t>(5000 + n)}; }

int slot_of(const IpAddress& a) { return static_cast<int>(a.port) - 5000; }

StateRecord make_record(uint8_t fill) {
  StateRecord r{};
  for (int i = 0; i < STATE_RECORD_SIZE; ++i) r.bytes[i] = static_cast<uint8_t>(fill + i);
  return r;
}

void append_u16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

class ShareUpdatesTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  void SetUp() override {
    reset_transport();
    g_state.race_number = kRace;
    g_state.race_tick = kTick;
    g_state.race_running = 1;
    g_state.now = 500;
    g_race.progress_count = 0;
  }

  static Slot& seat(int n, int32_t status, bool ready = true) {
    Slot& s = seat_client(n, status, address_of(n));
    s.ready = ready ? 1 : 0;
    s.last_heard = g_state.now;
    s.last_active = g_state.now;
    return s;
  }

  // Stores a newest record straight into the ring, behind an older one.
  static void give_state(int n, uint32_t tick, uint8_t fill, int32_t clock_offset = 0) {
    Slot& s = slot_at(n);
    s.state_ticks[0] = tick - 1;
    s.state_ring[0] = make_record(static_cast<uint8_t>(fill ^ 0xFF));
    s.state_index = 1;
    s.state_ticks[1] = tick;
    s.state_ring[1] = make_record(fill);
    s.state_count = 2;
    s.clock_offset = clock_offset;
    mark_new_record(s);
  }

  // Riders listed in a state_batch, in order.
  static std::vector<int> riders_in(const Datagram& d) {
    std::vector<int> out;
    uint32_t count = get_u32(d.bytes.data() + 13);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = d.bytes.data() + 17 + 47 * i;
      out.push_back(e[0] | e[1] << 8);
    }
    return out;
  }

  static bool is_state(const Datagram& d) { return d.bytes[0] == 10 || d.bytes[0] == 11; }

  // Slots that got a state datagram, once per update, in serving order.
  static std::vector<int> served(const std::vector<Datagram>& sent) {
    std::vector<int> out;
    for (const Datagram& d : sent) {
      if (!is_state(d)) continue;
      int n = slot_of(d.peer);
      if (out.empty() || out.back() != n) out.push_back(n);
    }
    return out;
  }
};

TEST_F(ShareUpdatesTest, TwoPlayersEachGetTheOthersNewestRecord) {
  g_config.max_updates = 128;  // one update per client per tick
  seat(0, SLOT_PLAYER);
  seat(1, SLOT_PLAYER);
  give_state(0, 150, 0x10, 12);
  give_state(1, 190, 0x40, -5);

  auto batch = [](uint32_t own_tick, uint16_t rider, uint16_t offset, uint32_t tick, uint8_t fill) {
    std::vector<uint8_t> v{11};
    append_u32(v, kRace);
    append_u32(v, kTick);
    append_u32(v, own_tick);
    append_u32(v, 1);
    append_u16(v, rider);
    append_u16(v, offset);
    append_u32(v, tick);
    StateRecord r = make_record(fill);
    v.insert(v.end(), r.bytes, r.bytes + STATE_RECORD_SIZE);
    return v;
  };
  // Built in the send batch, as in a pass, or sent one by one: the same.
  for (bool batching : {false, true}) {
    SCOPED_TRACE(batching);
    g_state.relay_cursor = 0;
    set_send_batching(batching);
    share_state_updates();
    set_send_batching(false);
    std::vector<Datagram> sent = fake.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(slot_of(sent[0].peer), 0);
    EXPECT_EQ(sent[0].bytes, batch(150, 1, 0xFFFB, 190, 0x40));
    EXPECT_EQ(slot_of(sent[1].peer), 1);
    EXPECT_EQ(sent[1].bytes, batch(190, 0, 12, 150, 0x10));
    EXPECT_EQ(g_state.byte_carry, 0);  // plenty left over, none of it saved
    EXPECT_EQ(g_state.relay_cursor, 2);
  }
}

TEST_F(ShareUpdatesTest, QueuedBatchesKeepTheRecordsOfTheirOwnUpdate) {
  // Batches wait in the send queue pointing at the prepared entries; a second
  // sharing before the queue goes out must not change what the first sends.
  g_config.max_updates = 128;
  seat(0, SLOT_PLAYER);
  seat(1, SLOT_PLAYER);
  give_state(0, 150, 0x10);
  give_state(1, 190, 0x40);
  set_send_batching(true);
  share_state_updates();
  give_state(0, 151, 0x20);
  give_state(1, 191, 0x50);
  share_state_updates();
  set_send_batching(false);

  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 4u);
  const uint32_t expected_ticks[] = {190, 150, 191, 151};  // what each receiver saw of the other
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].bytes.size(), 17u + 47) << i;
    EXPECT_EQ(get_u32(sent[i].bytes.data() + 17 + 4), expected_ticks[i]) << i;
  }
  EXPECT_EQ(sent[0].bytes[17 + 8], 0x40);  // the first record of the old ring, not the new one
  EXPECT_EQ(sent[2].bytes[17 + 8], 0x50);
}

TEST_F(ShareUpdatesTest, TwentyOnePlayersGoOutTenToADatagram) {
  g_config.max_updates = 128;
  g_config.rate = 1073741824;  // everyone fits into one tick
  for (int n = 0; n < 21; ++n) {
    seat(n, SLOT_PLAYER);
    give_state(n, 100 + static_cast<uint32_t>(n), static_cast<uint8_t>(n));
  }
  seat(21, SLOT_SPECTATOR);
  seat(22, SLOT_PLAYER);  // no record yet: listed for nobody

  // Sent one at a time, or built in the send batch and flushed client by
  // client: the same datagrams and the same dump.
  TempDir dir;
  fake.set_env("ZUZEREVI_DUMPFILE", dir.file("dump.txt"));
  std::vector<Datagram> sent[2];
  std::string dump[2];
  for (int batching : {0, 1}) {
    reset_transport();
    g_state.relay_cursor = 5;
    set_send_batching(batching != 0);
    share_state_updates();
    set_send_batching(false);
    reset_transport();  // closes the dump
    sent[batching] = fake.take_sent();
    dump[batching] = read_file(dir.file("dump.txt"));
  }
  ASSERT_EQ(sent[1].size(), sent[0].size());
  for (size_t i = 0; i < sent[0].size(); ++i) {
    EXPECT_EQ(sent[1][i].bytes, sent[0][i].bytes) << i;
    EXPECT_TRUE(sent[1][i].peer == sent[0][i].peer) << i;
  }
  EXPECT_EQ(dump[1], dump[0]);
  EXPECT_EQ(std::count(dump[0].begin(), dump[0].end(), '\n'), static_cast<long>(sent[0].size()));

  std::map<int, std::vector<Datagram>> by_slot;
  for (const Datagram& d : sent[1]) by_slot[slot_of(d.peer)].push_back(d);
  ASSERT_EQ(by_slot.size(), 23u);
  // Slot 5 is a Player: the 20 others with a record, slot order, itself left out.
  const std::vector<Datagram>& p = by_slot[5];
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].bytes.size(), 17u + 47 * 10);
  EXPECT_EQ(riders_in(p[0]), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(riders_in(p[1]), (std::vector<int>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  // The Spectator sees all 21: 10, 10 and 1.
  const std::vector<Datagram>& s = by_slot[21];
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].bytes.size(), 17u + 47);
  EXPECT_EQ(riders_in(s[2]), (std::vector<int>{20}));
  EXPECT_EQ(get_u32(s[2].bytes.data() + 9), 0u);  // it has no record of its own
  EXPECT_EQ(by_slot[22].size(), 3u);              // sees all 21, though nobody sees it
}

TEST_F(ShareUpdatesTest, EachUpdateIsChargedItsDatagramsAndRidersWithBoundedDebt) {
  // 21 Players: a Player update costs 2 x 45 + 20 x 47 = 1030 bytes, a
  // Spectator's 3 x 45 + 21 x 47 = 1122.
  g_config.max_updates = 128;
  for (int n = 0; n < 21; ++n) {
    seat(n, SLOT_PLAYER);
    give_state(n, 100, 1);
  }
  seat(21, SLOT_SPECTATOR);
  g_config.rate = 128 * 1122;  // one Spectator update per tick
  g_state.relay_cursor = 21;

  struct Step {
    int32_t reliable_sent;
    std::vector<int> served;
    int32_t carry_after;
  };
  const Step steps[] = {
      {0, {21}, 0},         // exactly spent: nobody else fits
      {0, {0, 1}, -938},    // 1122 - 1030 leaves 92, still positive: one more
      {0, {2}, -846},       // the debt is paid first
      {5000, {}, -1122},    // reliable traffic ate the tick; debt capped
      {0, {}, 0},           // 1122 - 1122: nothing to spend
      {0, {3, 4}, -938},
  };
  int step_no = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step_no++);
    g_state.reliable_sent = step.reliable_sent;
    share_state_updates();
    EXPECT_EQ(served(fake.take_sent()), step.served);
    EXPECT_EQ(g_state.byte_carry, step.carry_after);
  }
}

TEST_F(ShareUpdatesTest, ALonePlayerGetsStateNoneAtFortyOneBytes) {
  g_config.rate = 2048;  // 16 bytes a tick
  g_config.max_updates = 128;
  seat(7, SLOT_PLAYER);
  give_state(7, 90, 1);  // its own record is never sent back to it
  share_state_updates();

  std::vector<uint8_t> none{10};
  append_u32(none, kRace);
  append_u32(none, kTick);
  append_u32(none, 90);
  none.resize(16, 0);
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, none);
  EXPECT_EQ(g_state.byte_carry, 16 - 41);
}

TEST_F(ShareUpdatesTest, AFullServerAtTheHighestRateIsServedInOneTick) {
  g_config.rate = 1073741824;
  g_config.max_updates = 128;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    seat(n, SLOT_PLAYER);
    give_state(n, 100, 1);
  }
  g_state.reliable_sent = 1073741824 / 2 / 128;
  share_state_updates();
  // 160 updates of 16 datagrams each, all within the tick's 8 MB.
  EXPECT_EQ(fake.take_sent().size(), 160u * 16);
  EXPECT_EQ(g_state.byte_carry, 0);
  EXPECT_EQ(g_state.relay_cursor, 0);
}

TEST_F(ShareUpdatesTest, RoundRobinSharesASmallBudgetFairly) {
  g_config.rate = 2048;  // 16 bytes a tick; a Player update costs 45 + 2 x 47 = 139
  g_config.max_updates = 128;
  seat(0, SLOT_PLAYER);
  seat(5, SLOT_PLAYER);
  seat(7, SLOT_SPECTATOR, false);  // counted, never served
  seat(159, SLOT_PLAYER);
  g_state.relay_cursor = 100;
  const int ticks = 128 * 10;
  std::vector<int> order;
  for (int t = 0; t < ticks; ++t) {
    share_state_updates();
    std::vector<int> s = served(fake.take_sent());
    EXPECT_LE(s.size(), 1u);  // one update overspends the whole tick
    order.insert(order.end(), s.begin(), s.end());
  }
  ASSERT_GE(order.size(), 3u);
  const int cycle[] = {159, 0, 5};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], cycle[i % 3]) << i;
  // The debt carried between ticks wastes nothing: what was charged is the
  // tick shares to within one update.
  int64_t charged = 139 * static_cast<int64_t>(order.size());
  EXPECT_LE(std::abs(charged - 16 * ticks), 139);
}

TEST_F(ShareUpdatesTest, ThreeClientsGet32UpdatesEachPerSecond) {
  ASSERT_TRUE(main_loop_start());
  g_state.race_number = kRace;
  g_state.race_tick = 0;
  g_state.race_running = 1;
  seat(0, SLOT_PLAYER);
  seat(1, SLOT_PLAYER);
  seat(2, SLOT_SPECTATOR);
  // u = 96 a tick: 0, 1, 1, 1 updates as the remainder builds up.
  std::map<int, int> per_slot;
  for (int pass = 0; pass < 128; ++pass) {
    ASSERT_TRUE(main_loop_pass());
    std::vector<int> s = served(fake.take_sent());
    ASSERT_EQ(s.size(), pass % 4 == 0 ? 0u : 1u) << pass;
    for (int n : s) per_slot[n] += 1;
  }
  EXPECT_EQ(per_slot, (std::map<int, int>{{0, 32}, {1, 32}, {2, 32}}));
  EXPECT_EQ(g_state.update_remainder, 0);
}

TEST_F(ShareUpdatesTest, AClientNotReadyGetsNoStateButStillGetsItsMessages) {
  ASSERT_TRUE(main_loop_start());
  g_state.race_number = kRace;
  g_state.race_tick = 0;
  g_state.race_running = 1;
  g_config.max_updates = 128;  // two updates a tick, only one client to take them
  seat(0, SLOT_PLAYER, false);
  seat(1, SLOT_PLAYER);
  give_state(0, 1, 1);
  const uint8_t text[] = {19, 'h', 'i'};
  queue_reliable(0, text, sizeof text);
  int to_waiting = 0;
  int messages_to_waiting = 0;
  int to_ready = 0;
  for (int pass = 0; pass < 128; ++pass) {
    ASSERT_TRUE(main_loop_pass());
    for (const Datagram& d : fake.take_sent()) {
      if (slot_of(d.peer) == 0) {
        (is_state(d) ? to_waiting : messages_to_waiting) += 1;
      } else if (is_state(d)) {
        to_ready += 1;
      }
    }
  }
  EXPECT_EQ(to_waiting, 0);
  EXPECT_GE(messages_to_waiting, 1);
  EXPECT_EQ(to_ready, 128);  // once a tick, however many updates were left
}

class ShareTimingStreamTest : public ShareUpdatesTest {
 protected:
  void SetUp() override {
    ShareUpdatesTest::SetUp();
    g_config.max_updates = 128;  // the one client is served every tick
    seat(0, SLOT_PLAYER);
  }

  static void log_entries(int count) {
    for (int i = 0; i < count; ++i) {
      int32_t k = g_race.progress_count++;
      g_progress_log[k] = ProgressEntry{k % 7, static_cast<uint32_t>(100 + k), 1000 + 3 * k};
    }
  }

  static std::vector<const ReliableMessage*> timing_messages(const Slot& s) {
    std::vector<const ReliableMessage*> out;
    for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
      if (m->datagram[5] == 21) out.push_back(m);
    }
    return out;
  }

  void acknowledge_all(int n) {
    const Slot& s = slot_at(n);
    std::vector<uint32_t> seqs;
    for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) seqs.push_back(m->sequence);
    for (uint32_t q : seqs) fake.inject(ack_datagram(static_cast<uint32_t>(n), s.session_id, q), address_of(n));
    receive_datagrams();
  }
};

TEST_F(ShareTimingStreamTest, EntriesGoOutSixteenAtATimeOneBatchInFlight) {
  Slot& s = slot_at(0);
  log_entries(20);
  share_state_updates();
  std::vector<const ReliableMessage*> q = timing_messages(s);
  ASSERT_EQ(q.size(), 1u);
  std::vector<uint8_t> payload{21};
  append_u32(payload, kRace);
  append_u32(payload, 16);
  for (int k = 0; k < 16; ++k) {
    append_u32(payload, static_cast<uint32_t>(k % 7));
    append_u32(payload, static_cast<uint32_t>(100 + k));
    append_u32(payload, static_cast<uint32_t>(1000 + 3 * k));
  }
  EXPECT_EQ(std::vector<uint8_t>(q[0]->datagram + 5, q[0]->datagram + q[0]->length), payload);
  EXPECT_EQ(q[0]->send_time, 0.0);  // due at once
  EXPECT_EQ(s.timing_cursor, 16);
  EXPECT_EQ(s.timing_batches, 1);

  share_state_updates();  // four pending, one batch unacknowledged: wait
  EXPECT_EQ(timing_messages(s).size(), 1u);
  EXPECT_EQ(s.timing_cursor, 16);

  acknowledge_all(0);
  share_state_updates();
  q = timing_messages(s);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]->length, 5 + 9 + 4 * 12);
  EXPECT_EQ(get_u32(q[0]->datagram + 10), 4u);
  EXPECT_EQ(get_u32(q[0]->datagram + 14), 16u % 7);  // continues at entry 16
  EXPECT_EQ(s.timing_cursor, 20);
  EXPECT_EQ(s.timing_batches, 2);

  acknowledge_all(0);
  share_state_updates();  // caught up
  EXPECT_TRUE(timing_messages(s).empty());
  EXPECT_EQ(s.timing_batches, 2);
}

TEST_F(ShareTimingStreamTest, AFullBatchWaitingGoesOutDespiteOneInFlight) {
  struct Case {
    uint8_t in_flight_kind;  // 0: queue empty
    int pending;
    int expected_k;          // 0: nothing queued
  };
  const Case cases[] = {
      {0, 1, 1},
      {19, 3, 3},  // only a timing message holds the stream back
      {21, 15, 0},
      {21, 16, 16},
      {21, 40, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    reset_slot(0);
    Slot& s = seat(0, SLOT_PLAYER);
    g_race.progress_count = 0;
    log_entries(c.pending);
    if (c.in_flight_kind != 0) {
      const uint8_t earlier[] = {c.in_flight_kind, 0};
      queue_reliable(0, earlier, sizeof earlier);
    }
    int before = s.reliable_queue_len;
    share_state_updates();
    EXPECT_EQ(s.reliable_queue_len, before + (c.expected_k > 0 ? 1 : 0));
    EXPECT_EQ(s.timing_cursor, c.expected_k);
    EXPECT_EQ(s.timing_batches, c.expected_k > 0 ? 1 : 0);
    if (c.expected_k > 0) {
      EXPECT_EQ(get_u32(s.reliable_tail->datagram + 10), static_cast<uint32_t>(c.expected_k));
    }
  }
}

TEST_F(ShareTimingStreamTest, OnlyServedClientsAreStreamedTo) {
  Slot& waiting = seat(1, SLOT_SPECTATOR, false);
  log_entries(3);
  for (int t = 0; t < 4; ++t) share_state_updates();
  EXPECT_EQ(waiting.reliable_queue_len, 0);
  EXPECT_EQ(waiting.timing_cursor, 0);
  EXPECT_EQ(slot_at(0).timing_cursor, 3);
}

TEST_F(ShareTimingStreamTest, AClientDroppedForAFullQueueKeepsNoTimingPosition) {
  LogCapture log;
  Slot& s = seat(1, SLOT_SPECTATOR);
  const uint8_t text[] = {19, 'x'};
  for (int i = 0; i < RELIABLE_QUEUE_CAP; ++i) queue_reliable(1, text, sizeof text);
  log_entries(5);
  share_state_updates();
  EXPECT_EQ(s.timing_cursor, 0);  // nothing was queued
  drop_overflowed_clients();
  EXPECT_EQ(s.status, SLOT_EMPTY);  // it stopped acknowledging
  EXPECT_EQ(s.timing_cursor, 0);    // a newcomer in the slot must start from the beginning
  EXPECT_EQ(s.timing_batches, 0);
  EXPECT_EQ(slot_at(0).timing_cursor, 5);
}

}  // namespace
