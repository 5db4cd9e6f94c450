// Sixteen clients talk to the server over a network that loses, repeats and
// reorders datagrams. Every message, both ways, must arrive exactly once and
// in order, and everything must be acknowledged soon after the talking ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/messages.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/lossy_network.h"
#include "tests/support/reliable_client.h"

namespace {

constexpr int kClients = 16;
constexpr int kMessages = 10000;  // each way, per client
// Commands a client sends ahead of their answers, as a client's own pace
// would: keeps the server's queue for it far below the cap.
constexpr int kAhead = 16;
constexpr double kDrainSeconds = 5.0;
constexpr char kPassword[] = "lossy";
constexpr char kEcho[] = "echo ";

// What one stream of numbered messages looked like at its receiver.
struct StreamCheck {
  int lost = 0;
  int repeated = 0;
  int out_of_order = 0;  // arrived after a higher number (or is no number of ours)
};

StreamCheck check_stream(const std::vector<int>& numbers, int count) {
  StreamCheck c;
  std::vector<int> seen(static_cast<size_t>(count), 0);
  int highest = -1;
  for (int n : numbers) {
    if (n < 0 || n >= count) {
      c.out_of_order += 1;
      continue;
    }
    if (seen[static_cast<size_t>(n)]++ > 0) {
      c.repeated += 1;
      continue;
    }
    if (n < highest) c.out_of_order += 1;
    highest = std::max(highest, n);
  }
  for (int s : seen) c.lost += s == 0 ? 1 : 0;
  return c;
}

// The echo numbers a client has been delivered, in delivery order; each
// update reads only what arrived since the last.
struct Echoes {
  size_t read = 0;
  std::vector<int> numbers;
  void update(const ReliableClient& c) {
    for (; read < c.delivered().size(); ++read) {
      const DeliveredMessage& m = c.delivered()[read];
      if (m.kind == KIND_TEXT && m.body.rfind(kEcho, 0) == 0) numbers.push_back(atoi(m.body.c_str() + strlen(kEcho)));
    }
  }
};

// Every message in the queue has gone out at least once.
bool all_sent_once(const Slot& s) {
  for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
    if (m->send_time == 0) return false;
  }
  return true;
}

// Nothing but keep-alives, which the server sends a quiet client on its own.
bool queue_settled(const Slot& s) {
  for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
    if (m->length < 6 || m->datagram[5] != KIND_KEEPALIVE) return false;
  }
  return true;
}

class LossyReliableTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  LogCapture log;  // the server's chat log: what it delivered, in its order

  void SetUp() override {
    reset_transport();
    g_config.max_clients = kClients;
    g_config.rate = 64 * 1024 * 1024;  // the budget is not what is tested here
    g_config.password = kPassword;     // verified clients may run commands
    ASSERT_TRUE(main_loop_start());
  }

  // The commands the server delivered from each slot, from its chat log
  // ("<slot> <name>: server,broadcastto s<slot> echo <n>").
  std::vector<std::vector<int>> commands_by_slot() const {
    std::vector<std::vector<int>> by_slot(MAX_SLOTS);
    const std::string& text = log.text();
    const std::string marker = ": server,broadcastto s";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      size_t line_start = text.rfind('\n', at);
      long from = strtol(text.c_str() + (line_start == std::string::npos ? 0 : line_start + 1), nullptr, 10);
      char* end = nullptr;
      long target = strtol(text.c_str() + at + marker.size(), &end, 10);
      if (strncmp(end, " echo ", 6) != 0 || target != from || from < 0 || from >= MAX_SLOTS) continue;
      by_slot[static_cast<size_t>(from)].push_back(static_cast<int>(strtol(end + 6, nullptr, 10)));
    }
    return by_slot;
  }

  void run(uint32_t version, ReceiveRule rule, uint64_t seed);
};

// Each client sends kMessages commands that make the server answer it with
// one numbered line each, so the answers leave in the order the commands
// were delivered: the server's log shows the upward stream, the client's
// deliveries the downward one.
void LossyReliableTest::run(uint32_t version, ReceiveRule rule, uint64_t seed) {
  auto real_start = std::chrono::steady_clock::now();
  LinkConditions link;
  link.loss = 0.20;
  link.duplicate = 0.05;
  link.reorder = 0.10;
  link.reorder_ms = 30;
  LossyNetwork net(fake, network_seed(seed), link, link);

  std::deque<ReliableClient> clients;
  for (int i = 0; i < kClients; ++i) {
    ClientOptions o;
    o.address = IpAddress{0x0A000001u + static_cast<uint32_t>(i), static_cast<uint16_t>(20000 + i)};
    o.uid = 100 + static_cast<uint32_t>(i);
    o.version = version;
    o.password = kPassword;
    o.rider_info = "yz250f\n" + std::to_string(i) + "\nRider" + std::to_string(i);
    o.receive = rule;
    clients.emplace_back(fake, net, o).start();
  }
  for (int pass = 0; pass < 128 * 60; ++pass) {
    pass_with_clients(net, clients);
    if (std::all_of(clients.begin(), clients.end(), [](const ReliableClient& c) { return c.joined(); })) break;
  }
  for (const ReliableClient& c : clients) ASSERT_TRUE(c.joined()) << "client at port " << c.address().port;

  std::vector<int> queued(kClients, 0);
  std::vector<Echoes> echoes(kClients);
  size_t delivered_total = 0;
  double last_progress = g_state.now;
  double stopped_at = -1;  // every message, both ways, had gone out at least once
  double drained_at = -1;
  int passes = 0;
  int32_t longest_queue = 0;
  while (drained_at < 0) {
    for (int i = 0; i < kClients; ++i) {
      ReliableClient& c = clients[static_cast<size_t>(i)];
      int& q = queued[static_cast<size_t>(i)];
      int answered = static_cast<int>(echoes[static_cast<size_t>(i)].numbers.size());
      for (; q < kMessages && q < answered + kAhead; ++q) {
        c.send(KIND_TEXT, "server,broadcastto s" + std::to_string(c.slot()) + " " + kEcho + std::to_string(q));
      }
    }
    pass_with_clients(net, clients);
    ++passes;
    bool all_sent = true;
    bool drained = true;
    size_t delivered = 0;
    for (int i = 0; i < kClients; ++i) {
      const ReliableClient& c = clients[static_cast<size_t>(i)];
      const Slot& s = slot_at(static_cast<int>(c.slot()));
      Echoes& e = echoes[static_cast<size_t>(i)];
      e.update(c);
      all_sent = all_sent && queued[static_cast<size_t>(i)] == kMessages && c.unsent() == 0 && all_sent_once(s);
      drained =
          drained && c.unacknowledged() == 0 && e.numbers.size() == static_cast<size_t>(kMessages) && queue_settled(s);
      delivered += c.delivered().size();
      longest_queue = std::max(longest_queue, s.reliable_queue_len);
    }
    if (delivered != delivered_total) {
      delivered_total = delivered;
      last_progress = g_state.now;
    }
    if (stopped_at < 0 && all_sent) stopped_at = g_state.now;
    if (stopped_at >= 0 && drained) drained_at = g_state.now;
    // A stream that has stopped for good ends the run; the checks below say where.
    if (g_state.now - last_progress > 30 || (stopped_at >= 0 && g_state.now - stopped_at > kDrainSeconds + 1)) break;
  }

  int64_t client_resends = 0;
  for (const ReliableClient& c : clients) client_resends += c.resends();
  double real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
  printf(
      "[   info   ] version %u: %d passes (%.0f s of fake time), drained %.2f s after sending stopped, "
      "longest server queue %d, client resends %lld, %.2f s of real time\n",
      version, passes, passes / 128.0, drained_at - stopped_at, longest_queue, static_cast<long long>(client_resends),
      real_seconds);

  std::vector<std::vector<int>> commands = commands_by_slot();
  for (int i = 0; i < kClients; ++i) {
    const ReliableClient& c = clients[static_cast<size_t>(i)];
    SCOPED_TRACE("slot " + std::to_string(c.slot()));
    StreamCheck up = check_stream(commands[c.slot()], kMessages);
    EXPECT_EQ(up.lost, 0);
    EXPECT_EQ(up.repeated, 0);
    EXPECT_EQ(up.out_of_order, 0);
    StreamCheck down = check_stream(echoes[static_cast<size_t>(i)].numbers, kMessages);
    EXPECT_EQ(down.lost, 0);
    EXPECT_EQ(down.repeated, 0);
    EXPECT_EQ(down.out_of_order, 0);
    EXPECT_EQ(c.unacknowledged(), 0u);
    EXPECT_TRUE(slot_is_connected(slot_at(static_cast<int>(c.slot()))));
  }
  ASSERT_GE(stopped_at, 0) << "messages were still waiting for their first send";
  ASSERT_GE(drained_at, 0) << "queues still held messages " << kDrainSeconds << " s after sending stopped";
  EXPECT_LE(drained_at - stopped_at, kDrainSeconds);

  // The network did what it was set to do, both ways.
  for (const LinkCounts* counts : {&net.up(), &net.down()}) {
    EXPECT_GT(counts->lost, counts->offered / 10);
    EXPECT_GT(counts->duplicated, 0);
    EXPECT_GT(counts->reordered, 0);
  }
}

// Old clients are sent one message per round trip; the 0.5 s resend after
// each loss sets the pace, some 3,000 s of fake time for 10,000 messages.
TEST_F(LossyReliableTest, Version7ClientsGetEveryMessageOnceAndInOrder) { run(7, ReceiveRule::NextOnly, 7001); }

// Newer clients are sent a window; this client keeps what arrives ahead of a
// lost message until the gap is filled. A window needs such a client: one
// that acknowledged an early arrival and dropped it could not be told apart
// from one that kept it, not even by the order of the acknowledgements,
// which the network may swap.
TEST_F(LossyReliableTest, Version8ClientsKeepingEarlyArrivalsGetEveryMessageOnceAndInOrder) {
  run(8, ReceiveRule::Buffered, 8001);
}

}  // namespace
