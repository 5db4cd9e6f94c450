// The server over the fake network in conditions that break careless code:
// a millisecond clock about to wrap, a flood of forged connects, and a
// client that never acknowledges while chat pours in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/messages.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/lossy_network.h"
#include "tests/support/reliable_client.h"

namespace {

constexpr char kPassword[] = "letmein";
constexpr int64_t kNsPerSecond = 1000000000;

ClientOptions client_options(int i, uint32_t version = 8) {
  ClientOptions o;
  o.address = IpAddress{0x0A000001u + static_cast<uint32_t>(i), static_cast<uint16_t>(20000 + i)};
  o.uid = 100 + static_cast<uint32_t>(i);
  o.version = version;
  o.rider_info = "yz250f\n" + std::to_string(i) + "\nRider" + std::to_string(i);
  return o;
}

// A client that keeps talking sends a keep-alive every half second.
void keep_talking(ReliableClient& c) {
  if (c.joined() && c.unacknowledged() == 0) c.send(KIND_KEEPALIVE, "");
}

class RobustnessTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  LogCapture log;

  void SetUp() override { reset_transport(); }

  double clock_seconds() { return static_cast<double>(fake.world().clock_ns) / kNsPerSecond; }

  // Runs passes until every client has joined; false if that takes a minute.
  bool join_all(LossyNetwork& net, std::deque<ReliableClient>& clients) {
    for (ReliableClient& c : clients) c.start();
    for (int pass = 0; pass < 128 * 60; ++pass) {
      pass_with_clients(net, clients);
      if (std::all_of(clients.begin(), clients.end(), [](const ReliableClient& c) { return c.joined(); })) return true;
    }
    return false;
  }
};

TEST_F(RobustnessTest, PacingAndTimeOutsHoldAcrossTheMillisecondClockWrap) {
  constexpr int64_t kWrapMs = int64_t{1} << 32;
  fake.world().clock_ns = (kWrapMs - 5000) * 1000000;
  ASSERT_TRUE(main_loop_start());
  LinkConditions link;
  link.latency_ms = 20;
  link.jitter_ms = 10;
  LossyNetwork net(fake, network_seed(4242), link, link);

  std::deque<ReliableClient> clients;
  ReliableClient& player = clients.emplace_back(fake, net, client_options(0, 8));
  ReliableClient& older = clients.emplace_back(fake, net, client_options(1, 7));
  ClientOptions quiet_options = client_options(2);
  quiet_options.acknowledge = false;  // says nothing at all once identified
  ReliableClient& quiet = clients.emplace_back(fake, net, quiet_options);

  // Ten seconds of fake time across the wrap, each pass taking up to 6 ms
  // of work before its wait.
  int64_t start_ns = fake.world().clock_ns;
  int passes = 0;
  player.start();  // first in, so it is the Player; the others watch
  while (fake.world().clock_ns < start_ns + 10 * kNsPerSecond) {
    fake.advance_ms(static_cast<int64_t>(net.random().below(7)));
    pass_with_clients(net, clients);
    keep_talking(player);
    keep_talking(older);
    if (player.joined() && older.stage() == ReliableClient::Stage::Idle) {
      older.start();
      quiet.start();
    }
    ++passes;
  }
  EXPECT_NEAR(passes, 1280, 13);
  ASSERT_TRUE(player.joined() && older.joined() && quiet.joined());
  ASSERT_EQ(slot_at(static_cast<int>(quiet.slot())).status, SLOT_SPECTATOR);
  const Slot& silent = slot_at(static_cast<int>(quiet.slot()));
  double silent_since = silent.last_heard;
  for (const ReliableClient* c : {&player, &older, &quiet}) {
    EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(c->slot())))) << "port " << c->address().port;
  }

  // The silent one goes a minute after it was last heard, not before and
  // not never; the talkers stay.
  double gone_at = -1;
  for (int pass = 0; pass < 128 * 80 && clock_seconds() < silent_since + 75; ++pass) {
    pass_with_clients(net, clients);
    keep_talking(player);
    keep_talking(older);
    if (gone_at < 0 && !slot_is_connected(silent)) gone_at = g_state.now;
  }
  ASSERT_GE(gone_at, 0) << "the silent client was never timed out";
  EXPECT_GT(gone_at - silent_since, 60.0);
  EXPECT_LE(gone_at - silent_since, 60.0 + 2 * TICK_LENGTH);
  EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(player.slot()))));
  EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(older.slot()))));
  EXPECT_EQ(log.text().find("Rider0 Timed out"), std::string::npos);
  EXPECT_EQ(log.text().find("Rider1 Timed out"), std::string::npos);
  EXPECT_NE(log.text().find("Rider2 Timed out"), std::string::npos);
}

// Forged password-mode connects need no password and are not held back by
// the connection limits, so they fill every free slot. A real client gets
// in once the forged slots have been silent long enough: a password-mode
// one by taking over a Reserved slot silent for 30 s, a normal one only when
// the forged slots stop counting against the limits after 60 s.
TEST_F(RobustnessTest, RealClientGetsInSoonAfterAForgedConnectFlood) {
  struct Case {
    bool password;
    double window;  // seconds from the flood's start
  };
  for (const Case& k : {Case{true, 30}, Case{false, 60}}) {
    SCOPED_TRACE(k.password ? "password mode" : "normal mode");
    reset_server_records();
    reset_transport();
    fake.world().inbound.clear();
    fake.take_sent();
    g_config.password = kPassword;
    ASSERT_TRUE(main_loop_start());
    LinkConditions link;
    link.latency_ms = 20;
    LossyNetwork net(fake, network_seed(k.password ? 101 : 102), link, link);

    std::deque<ReliableClient> clients;
    ReliableClient& player = clients.emplace_back(fake, net, client_options(0));
    ASSERT_TRUE(join_all(net, clients));

    // 10,000 connects in about a second from ports all over the range.
    double flood_start = g_state.now;
    constexpr int kForged = 10000;
    constexpr int kPerPass = 80;
    for (int sent = 0; sent < kForged;) {
      for (int i = 0; i < kPerPass && sent < kForged; ++i, ++sent) {
        std::vector<uint8_t> d{0};
        append_u32(d, 1);  // password mode
        append_u32(d, static_cast<uint32_t>(sent));
        append_u32(d, 8);
        d.resize(21, 0);
        net.send_to_server(d, IpAddress{0xCB007142, static_cast<uint16_t>(1024 + net.random().below(64512))});
      }
      pass_with_clients(net, clients);
      keep_talking(player);
    }
    int reserved = 0;
    for (int n = 0; n < MAX_SLOTS; ++n) reserved += slot_at(n).status == SLOT_RESERVED ? 1 : 0;
    EXPECT_EQ(reserved, MAX_SLOTS - 1);  // every slot but the Player's

    ClientOptions o = client_options(1);
    o.password = k.password ? kPassword : nullptr;
    ReliableClient& real = clients.emplace_back(fake, net, o);
    real.start();
    double joined_at = -1;
    while (joined_at < 0 && g_state.now < flood_start + 2 * k.window) {
      pass_with_clients(net, clients);
      keep_talking(player);
      if (real.joined()) joined_at = g_state.now;
    }
    ASSERT_GE(joined_at, 0) << "the real client never got in";
    printf("[   info   ] %s client in %.2f s after the flood began, refused %d times\n",
           k.password ? "password-mode" : "normal", joined_at - flood_start, real.refusals());
    EXPECT_GT(real.refusals(), 0);  // the table was full while the forged slots were fresh
    // Its next retry after the window, and the round trip.
    EXPECT_LE(joined_at - flood_start, k.window + 1.0);
    EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(real.slot()))));
    EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(player.slot()))));
    EXPECT_EQ(net.unclaimed(), kForged);  // one answer to each forged connect, at its forged source
    main_loop_finish();
  }
}

TEST_F(RobustnessTest, ClientThatNeverAcknowledgesAChatFloodIsDroppedAtTheQueueCap) {
  ASSERT_TRUE(main_loop_start());
  LinkConditions link;
  link.latency_ms = 10;
  LossyNetwork net(fake, network_seed(515), link, link);

  std::deque<ReliableClient> clients;
  ReliableClient& flooder = clients.emplace_back(fake, net, client_options(0));
  ReliableClient& watcher = clients.emplace_back(fake, net, client_options(1));
  ClientOptions deaf = client_options(2);
  deaf.acknowledge = false;
  ReliableClient& mute = clients.emplace_back(fake, net, deaf);
  ASSERT_TRUE(join_all(net, clients));
  const Slot& mute_slot = slot_at(static_cast<int>(mute.slot()));
  uint32_t mute_session = mute_slot.session_id;

  int lines = 0;
  int32_t longest = 0;
  int32_t most_queued = 0;  // over every slot: what the server holds in memory
  double start = g_state.now;
  while (g_state.now < start + 60 && mute_slot.session_id == mute_session) {
    if (flooder.unacknowledged() == 0) flooder.send(KIND_TEXT, "flood " + std::to_string(lines++));
    keep_talking(mute);  // it talks, so silence is not what ends it
    keep_talking(watcher);
    pass_with_clients(net, clients);
    int32_t queued = 0;
    for (int n = 0; n < MAX_SLOTS; ++n) queued += slot_at(n).reliable_queue_len;
    most_queued = std::max(most_queued, queued);
    if (mute_slot.session_id == mute_session) longest = std::max(longest, mute_slot.reliable_queue_len);
  }
  EXPECT_EQ(mute_slot.status, SLOT_EMPTY);
  EXPECT_EQ(mute_slot.reliable_queue, nullptr);
  EXPECT_EQ(longest, RELIABLE_QUEUE_CAP);
  EXPECT_LE(most_queued, RELIABLE_QUEUE_CAP + 64);
  EXPECT_NE(log.text().find("Slot " + std::to_string(mute.slot()) + " (Rider2) stopped acknowledging messages"),
            std::string::npos);
  EXPECT_EQ(log.text().find("Rider2 Timed out"), std::string::npos);
  // The others kept up and stay.
  EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(flooder.slot()))));
  EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(watcher.slot()))));
  EXPECT_LT(slot_at(static_cast<int>(watcher.slot())).reliable_queue_len, 64);
}

}  // namespace
