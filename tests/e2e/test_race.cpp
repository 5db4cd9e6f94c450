// Two clients race on the real binary over loopback: join, ready, exchange
// states, report a checkpoint, vote for a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) | static_cast<uint32_t>(v[at + 1]) << 8 |
         static_cast<uint32_t>(v[at + 2]) << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// One simulated client: its socket plus the slot and session from its accept, which every header
// it sends carries.
struct TestClient {
  UdpClient udp;
  uint16_t port = 0;
  uint32_t slot = 0;
  uint32_t session = 0;
  uint32_t next_seq = 0;
  std::vector<std::vector<uint8_t>> inbox;  // everything received, oldest first

  // Header layout: type byte, slot, session; 9 bytes in all.
  std::vector<uint8_t> header(uint8_t type) const {
    std::vector<uint8_t> v{type};
    append_u32(v, slot);
    append_u32(v, session);
    return v;
  }

  // Receives for a while; acknowledges reliable messages like a real client.
  void pump(int ms) {
    // The first receive waits up to 10 ms; receive(0) then drains what is already queued without
    // waiting.
    for (int waited = 0; waited < ms; waited += 10) {
      for (std::vector<uint8_t> d = udp.receive(10); !d.empty(); d = udp.receive(0)) {
        // The size check keeps u32_at(d, 1) in range; the ack echoes that sequence number back.
        if (d[0] == 17 && d.size() >= 5) {
          std::vector<uint8_t> ack = header(18);
          append_u32(ack, u32_at(d, 1));
          udp.send_to(port, ack);
        }
        inbox.push_back(std::move(d));
      }
    }
  }

  // The first received datagram satisfying pred, waiting up to ms.
  template <typename Pred>
  std::vector<uint8_t> await(Pred pred, int ms) {
    // The inbox is checked before pumping, so datagrams stored by earlier pumps count; the wait is
    // about ms + 20 ms at most.
    for (int waited = 0; waited <= ms; waited += 20) {
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (pred(*it)) {
          std::vector<uint8_t> found = *it;
          // The match and everything older are dropped, so skipped datagrams can never satisfy a
          // later await; callers must await messages in the order they arrive.
          inbox.erase(inbox.begin(), it + 1);
          return found;
        }
      }
      pump(20);
    }
    return {};
  }

  // Reliable layout: header(17), sequence number, kind byte, body; next_seq starts at 0 and rises
  // by one per message, with no resend if an ack never comes.
  void send_reliable(uint8_t kind, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> d = header(17);
    append_u32(d, next_seq++);
    d.push_back(kind);
    d.insert(d.end(), body.begin(), body.end());
    udp.send_to(port, d);
  }
};

TEST(RaceEndToEndTest, TwoClientsRaceAndRestart) {
  TempDir dir;
  uint16_t port = free_udp_port();
  std::string examples = std::string(ZR_SOURCE_DIR) + "/examples/";
  ServerProcess p = start_server({"--address", "127.0.0.1", "--port", std::to_string(port), "--max-updates", "64",
                                  examples + "sandpit.trackinfo", examples + "hillside.trackinfo"},
                                 dir.file("log"));
  ASSERT_TRUE(wait_for_log(p, "Server started", 5000)) << read_file(p.log_path);

  TestClient a;
  TestClient b;
  for (TestClient* c : {&a, &b}) {
    c->port = port;
    std::vector<uint8_t> connect{0};
    append_u32(connect, 0);
    // Password mode 0 with uid 101 for Alice and 202 for Bob; the identify below repeats the uid
    // with a zero answer.
    append_u32(connect, c == &a ? 101 : 202);
    append_u32(connect, 8);
    connect.resize(21, 0);
    std::vector<uint8_t> accepted;
    for (int attempt = 0; attempt < 20 && accepted.empty(); ++attempt) {
      c->udp.send_to(port, connect);
      accepted = c->await([](const std::vector<uint8_t>& d) { return d[0] == 2; }, 200);
    }
    ASSERT_EQ(accepted.size(), 13u);
    c->slot = u32_at(accepted, 1);
    c->session = u32_at(accepted, 5);
    std::vector<uint8_t> identify = c->header(3);
    append_u32(identify, 0);
    append_u32(identify, c == &a ? 101 : 202);
    identify.resize(41, 0);
    std::string info = c == &a ? "yz250f\n1\nAlice" : "cr250\n2\nBob";
    identify.insert(identify.end(), info.begin(), info.end());
    c->udp.send_to(port, identify);
    ASSERT_FALSE(c->await([](const std::vector<uint8_t>& d) { return d[0] == 4; }, 2000).empty());
  }
  // Alice races alone in race 2 while Bob watches; her ready starts it.
  auto confirm_race = [&](TestClient& c, uint32_t race) {
    std::vector<uint8_t> notice = c.await(
        [&](const std::vector<uint8_t>& d) { return d[0] == 14 && d.size() == 16 && u32_at(d, 1) == race; }, 3000);
    ASSERT_EQ(notice.size(), 16u);
    std::vector<uint8_t> ack = c.header(14);
    append_u32(ack, race);
    c.udp.send_to(port, ack);
    ASSERT_FALSE(c.await([](const std::vector<uint8_t>& d) { return d[0] == 4; }, 2000).empty());
  };
  auto send_ready = [&](TestClient& c, uint32_t race) {
    std::vector<uint8_t> ready = c.header(9);
    append_u32(ready, race);
    c.udp.send_to(port, ready);
  };
  auto vote = [&](TestClient& c) {
    std::vector<uint8_t> v = c.header(13);
    append_u32(v, 1);
    c.udp.send_to(port, v);
  };
  // Race 2 needs only Alice's ready; the two votes then move both clients on to race 3.
  confirm_race(a, 2);
  send_ready(a, 2);
  ASSERT_TRUE(wait_for_log(p, "All ready!", 3000)) << read_file(p.log_path);
  vote(a);
  vote(b);
  // Race 3: Bob races too. Both learn the number between races and confirm it.
  for (TestClient* c : {&a, &b}) {
    confirm_race(*c, 3);
    send_ready(*c, 3);
  }
  // Slot 1 must be the last to report ready, directly before "All ready!".
  ASSERT_TRUE(wait_for_log(p, "Slot 1 is ready\nAll ready!", 3000)) << read_file(p.log_path);

  // Each sends one state record; each must receive the other's bytes.
  std::vector<uint8_t> records[2];
  TestClient* clients[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // Each update carries race 3, client tick 50, state tick 5 and a 39-byte record; the records
    // hold 0..38 and 100..138, so each side can tell whose bytes arrived.
    std::vector<uint8_t> update = clients[i]->header(11);
    append_u32(update, 3);
    append_u32(update, 50);  // client tick
    append_u32(update, 5);   // state tick
    for (int k = 0; k < 39; ++k) records[i].push_back(static_cast<uint8_t>(i * 100 + k));
    update.insert(update.end(), records[i].begin(), records[i].end());
    clients[i]->udp.send_to(port, update);
  }
  for (int i = 0; i < 2; ++i) {
    TestClient* other = clients[1 - i];
    uint32_t other_slot = other->slot;
    std::vector<uint8_t> batch = clients[i]->await(
        [&](const std::vector<uint8_t>& d) {
          // A 64-byte batch is a 17-byte head plus one 47-byte entry: a 16-bit slot at 17, the
          // tick at 21 and the 39 record bytes from 25 to 63.
          return d[0] == 11 && d.size() == 17 + 47 && (d[17] | d[18] << 8) == static_cast<int>(other_slot);
        },
        3000);
    ASSERT_EQ(batch.size(), 64u) << "client " << i;
    EXPECT_EQ(u32_at(batch, 13), 1u);
    EXPECT_EQ(u32_at(batch, 21), 5u);  // the record's tick
    EXPECT_EQ(std::vector<uint8_t>(batch.begin() + 25, batch.end()), records[1 - i]);
  }

  // Alice passes checkpoint 0; both get it in the timing stream.
  std::vector<uint8_t> progress;
  // Progress body: race 3, checkpoint 0, time 77.
  append_u32(progress, 3);
  append_u32(progress, 0);
  append_u32(progress, 77);
  a.send_reliable(21, progress);
  for (TestClient* c : {&a, &b}) {
    std::vector<uint8_t> timing = c->await(
        [](const std::vector<uint8_t>& d) { return d[0] == 17 && d.size() >= 6 && d[5] == 21; }, 3000);
    // 26 bytes: the 5-byte reliable head, the kind byte, race and count (8), then one 12-byte
    // entry with slot, checkpoint and time at 14, 18 and 22.
    ASSERT_EQ(timing.size(), 5u + 1 + 8 + 12);
    EXPECT_EQ(u32_at(timing, 6), 3u);   // race number
    EXPECT_EQ(u32_at(timing, 10), 1u);  // one entry
    EXPECT_EQ(u32_at(timing, 14), a.slot);
    EXPECT_EQ(u32_at(timing, 18), 0u);
    EXPECT_EQ(u32_at(timing, 22), 77u);
  }

  // Both vote: the next race number arrives.
  vote(a);
  vote(b);
  for (TestClient* c : {&a, &b}) {
    std::vector<uint8_t> notice = c->await(
        [](const std::vector<uint8_t>& d) { return d[0] == 14 && d.size() == 16 && d[1] == 4; }, 3000);
    EXPECT_EQ(notice.size(), 16u);
  }

  // A bare header(15) ends each session; Alice then pumps for 100 ms, acknowledging any reliable
  // messages still arriving, before the signal.
  for (TestClient* c : {&a, &b}) c->udp.send_to(port, c->header(15));
  a.pump(100);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_server(p, 5000), 0);
}

}  // namespace
