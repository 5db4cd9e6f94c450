// Reliable sending within the byte budget, driven by whole passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/budget.h"
#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"

namespace {

class ReliableSendTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  void SetUp() override {
    reset_transport();
    ASSERT_TRUE(main_loop_start());
  }

  Slot& client(int n, int version) {
    return seat_client(n, SLOT_SPECTATOR, IpAddress{0x7F000001, static_cast<uint16_t>(4000 + n)}, version);
  }

  // Queues a message whose datagram is `datagram_len` bytes long.
  void queue_sized(int n, int datagram_len) {
    std::string payload(static_cast<size_t>(datagram_len - 5), 'p');
    payload[0] = 19;
    queue_reliable(n, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int>(payload.size()));
  }

  // Runs passes for the given seconds of fake time; returns what was sent.
  std::vector<Datagram> run_for(double seconds) {
    int passes = static_cast<int>(seconds * 128);
    for (int i = 0; i < passes; ++i) main_loop_pass();
    return fake.take_sent();
  }

  static std::vector<uint32_t> sequences_sent(const std::vector<Datagram>& sent) {
    std::vector<uint32_t> seqs;
    for (const Datagram& d : sent) {
      if (d.bytes[0] == 17) seqs.push_back(get_u32(d.bytes.data() + 1));
    }
    return seqs;
  }
};

TEST_F(ReliableSendTest, UnacknowledgedMessageIsResentEveryHalfSecond) {
  Slot& newer = client(0, 8);
  Slot& older = client(1, 7);
  queue_sized(0, 20);
  queue_sized(1, 20);
  std::vector<Datagram> sent = run_for(2.0);  // sends at 0, 0.5, 1.0 and 1.5 s
  int to_newer = 0;
  int to_older = 0;
  for (const Datagram& d : sent) (d.peer == newer.address ? to_newer : to_older) += 1;
  EXPECT_EQ(to_newer, 4);
  EXPECT_EQ(to_older, 4);
  EXPECT_EQ(newer.resend_count, 3);
  EXPECT_EQ(older.resend_count, 0);  // only counted for windowed clients
}

TEST_F(ReliableSendTest, OldClientsStopAndWaitNewerOnesGetAWindow) {
  Slot& older = client(0, 7);
  Slot& newer = client(1, 8);
  for (int i = 0; i < 3; ++i) {
    queue_sized(0, 30);
    queue_sized(1, 30);
  }
  std::vector<Datagram> first_pass = run_for(1.0 / 128);
  std::vector<Datagram> rest = run_for(2.0);
  auto to = [](const std::vector<Datagram>& sent, const Slot& s) {
    std::vector<Datagram> out;
    for (const Datagram& d : sent) {
      if (d.peer == s.address) out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(sequences_sent(to(first_pass, newer)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(sequences_sent(to(first_pass, older)), (std::vector<uint32_t>{0}));
  // Unacknowledged, the old client hears only its head message again, at the
  // first pass after each half second.
  EXPECT_EQ(sequences_sent(to(rest, older)), (std::vector<uint32_t>{0, 0, 0}));

  // Once the head is acknowledged the next one goes out at the next pass.
  fake.inject(ack_datagram(0, older.session_id, 0), older.address);
  EXPECT_EQ(sequences_sent(to(run_for(1.0 / 128), older)), (std::vector<uint32_t>{1}));
}

TEST_F(ReliableSendTest, SmallDemandsAreServedFirstAndTheRestIsHeld) {
  g_config.rate = 25600;  // 100 bytes a pass for reliable messages
  client(0, 8);
  client(1, 8);
  for (int i = 0; i < 3; ++i) queue_sized(0, 60);
  queue_sized(1, 30);
  send_reliable_messages();
  // Slot 1 (30 bytes) comes before slot 0 (180): share 100/2 = 50 takes its
  // 30; slot 0 then has the 70 left: one 60-byte message, two held.
  EXPECT_EQ(g_state.reliable_sent, 90);
  EXPECT_EQ(g_state.reliable_held, 120);
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].peer.port, 4001);
  EXPECT_EQ(sent[1].peer.port, 4000);
  // Both totals are per pass. The 10 bytes left over are carried because
  // something was held: 110 this pass, one more 60-byte message fits.
  send_reliable_messages();
  EXPECT_EQ(g_state.reliable_sent, 60);
  EXPECT_EQ(g_state.reliable_held, 60);
}

TEST_F(ReliableSendTest, EveryMessageGoesOutAtTheLowestRateWithinHalfOfIt) {
  g_config.rate = 2048;  // 8 bytes a pass for reliable messages
  Slot& s = client(0, 8);
  Slot& old_client = client(1, 7);
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) {
    queue_sized(0, 480);
    queue_sized(1, 480);
  }
  int64_t bytes = 0;
  int passes = 0;
  bool delivered[2][kMessages] = {};
  int delivered_count = 0;
  double start = g_state.now;
  while (delivered_count < 2 * kMessages && passes < 128 * 120) {
    main_loop_pass();
    ++passes;
    for (const Datagram& d : fake.take_sent()) {
      bytes += static_cast<int64_t>(d.bytes.size());
      // The client acknowledges everything it receives.
      int who = d.peer == s.address ? 0 : 1;
      uint32_t seq = get_u32(d.bytes.data() + 1);
      if (d.bytes[0] != 17 || seq >= kMessages) continue;  // keep-alives once a queue is empty
      const Slot& receiver = who == 0 ? s : old_client;
      fake.inject(ack_datagram(static_cast<uint32_t>(who), receiver.session_id, seq), receiver.address);
      if (!delivered[who][seq]) {
        delivered[who][seq] = true;
        ++delivered_count;
      }
    }
    // Never more than half the rate, with at most one carried datagram of slack.
    ASSERT_LE(bytes, static_cast<int64_t>((g_state.now - start) * 1024) + 480 + 8);
  }
  EXPECT_EQ(delivered_count, 2 * kMessages);
  EXPECT_LT(passes, 128 * 12);  // about 9,600 bytes at 1,024 bytes a second
  main_loop_pass();  // takes in the last acknowledgements
  EXPECT_EQ(s.reliable_queue, nullptr);
  EXPECT_EQ(old_client.reliable_queue, nullptr);
}

TEST_F(ReliableSendTest, NotReadyOrIdleClientsStillGetReliableMessages) {
  Slot& s = client(3, 8);
  s.ready = 0;
  g_state.race_running = 1;
  g_state.race_tick = 0;
  queue_sized(3, 40);
  std::vector<Datagram> sent = run_for(1.0 / 128);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 40u);
}

// The sender keeps summaries so that it does not walk every queue in every
// pass. Whatever the order of queuing, acknowledgements (of sent, unsent and
// unknown messages) and passes, it must send and hold exactly what walking
// every queue in full would.
TEST_F(ReliableSendTest, SendsWhatAFullWalkOfEveryQueueWould) {
  constexpr int kClients = 4;
  const int versions[kClients] = {8, 7, 8, 8};
  for (int n = 0; n < kClients; ++n) client(n, versions[n]);
  slot_at(2).status = SLOT_PLAYER;
  uint64_t rng = 12345;
  auto next = [&rng](uint32_t bound) {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((rng >> 33) % bound);
  };
  const int32_t rates[] = {2048, 25600, 200000, 4000000};
  int64_t sent_total = 0;
  int64_t held_total = 0;
  for (int step = 0; step < 6000; ++step) {
    if (step % 1000 == 0) g_config.rate = rates[next(4)];
    for (int k = next(4); k > 0; --k) queue_sized(static_cast<int>(next(kClients)), 6 + static_cast<int>(next(475)));
    for (int k = next(5); k > 0; --k) {
      int n = static_cast<int>(next(kClients));
      Slot& s = slot_at(n);
      // Mostly the oldest, sometimes any queued message, sometimes none.
      uint32_t seq = s.reliable_out_seq - 1 - next(s.reliable_out_seq + 1 > 40 ? 40 : s.reliable_out_seq + 1);
      if (next(2) == 0 && s.reliable_queue != nullptr) seq = s.reliable_queue->sequence;
      std::vector<uint8_t> ack = ack_datagram(static_cast<uint32_t>(n), s.session_id, seq);
      handle_reliable_ack(ack.data(), static_cast<int>(ack.size()), s.address);
    }
    g_state.now += 1.0 / 128;

    // The full walk.
    struct Expected {
      uint16_t port;
      uint32_t seq;
    };
    std::vector<Expected> expected;
    int32_t held = 0;
    std::vector<std::pair<int32_t, int>> order;
    for (int n = 0; n < MAX_SLOTS; ++n) {
      int32_t pending = 0;
      const Slot& s = slot_at(n);
      if (slot_is_connected(s)) {
        for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
          if (m->send_time < g_state.now) pending += m->length;
          if (s.client_version <= 7) break;
        }
      }
      order.emplace_back(pending, n);
    }
    std::sort(order.begin(), order.end());
    int32_t total = g_config.rate / 2 / 128 + g_state.reliable_carry;
    for (int p = 0; p < MAX_SLOTS; ++p) {
      int32_t share = total / (MAX_SLOTS - p);
      const Slot& s = slot_at(order[static_cast<size_t>(p)].second);
      if (!slot_is_connected(s)) continue;
      for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
        if (m->send_time < g_state.now) {
          if (m->length < share) {
            expected.push_back({s.address.port, m->sequence});
            share -= m->length;
            total -= m->length;
          } else {
            held += m->length;
            share = 0;
          }
        }
        if (s.client_version <= 7) break;
      }
    }

    send_reliable_messages();
    std::vector<Datagram> sent = fake.take_sent();
    ASSERT_EQ(sent.size(), expected.size()) << "step " << step;
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].peer.port, expected[i].port) << "step " << step;
      ASSERT_EQ(get_u32(sent[i].bytes.data() + 1), expected[i].seq) << "step " << step;
    }
    ASSERT_EQ(g_state.reliable_held, held) << "step " << step;
    sent_total += static_cast<int64_t>(sent.size());
    held_total += held;
  }
  // The run went through both regimes: sending and holding back.
  EXPECT_GT(sent_total, 1000);
  EXPECT_GT(held_total, 0);
}

}  // namespace
