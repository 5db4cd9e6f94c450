// A simulated game client for whole-pass tests over a LossyNetwork: it
// connects and identifies through the protocol (retrying both every half
// second until answered), then keeps the client's end of the reliable
// channel.
//
// Sending is stop and wait: the next message goes out only once the one
// before it is acknowledged, and an unacknowledged message is sent again
// every half second. Nothing else is safe against this server: it
// acknowledges a message that arrives ahead of a lost one and then drops it,
// so with two messages in flight an acknowledgement cannot tell the client
// whether its message was delivered.
//
// Receiving acknowledges every reliable datagram and delivers each message
// once, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "platform/platform.h"
#include "tests/support/lossy_network.h"

enum class ReceiveRule {
  NextOnly,  // as the server receives: a message ahead of a gap is acknowledged and dropped
  Buffered,  // a message ahead of a gap is acknowledged and kept until the gap fills
};

struct ClientOptions {
  IpAddress address;
  uint32_t uid = 0;
  uint32_t version = 8;
  const char* password = nullptr;  // set: connect in password mode and answer the challenge
  std::string rider_info = "yz250f\n1\nRider";
  ReceiveRule receive = ReceiveRule::NextOnly;
  bool acknowledge = true;  // false: a client that never acknowledges anything
};

struct DeliveredMessage {
  uint8_t kind;
  std::string body;
};

class ReliableClient {
 public:
  static constexpr int64_t RESEND_NS = 500000000;  // half a second

  // Attached to the network at its address for its whole life, so it stays
  // where it was made: keep clients in a std::deque or behind pointers.
  ReliableClient(FakePlatform& fake, LossyNetwork& net, const ClientOptions& options);
  ReliableClient(const ReliableClient&) = delete;
  ReliableClient& operator=(const ReliableClient&) = delete;

  // Starts connecting. Until answered, connect and then identify are sent
  // again every half second.
  void start();
  // Call once per pass: sends what is due.
  void tick();
  // Queues one message (kind byte, body) behind those not yet acknowledged.
  void send(uint8_t kind, const std::string& body);

  enum class Stage { Idle, Connecting, Identifying, Joined };
  Stage stage() const { return stage_; }
  bool joined() const { return stage_ == Stage::Joined; }
  uint32_t slot() const { return slot_; }
  uint32_t session() const { return session_; }
  const IpAddress& address() const { return options_.address; }

  // Messages queued and not yet acknowledged, and of those, never sent.
  size_t unacknowledged() const { return outbox_.size(); }
  size_t unsent() const { return outbox_.empty() ? 0 : outbox_.size() - (head_sent_ ? 1 : 0); }
  const std::vector<DeliveredMessage>& delivered() const { return delivered_; }
  const std::vector<std::string>& notices() const { return notices_; }
  int refusals() const { return refusals_; }
  int64_t resends() const { return resends_; }

 private:
  struct Outgoing {
    uint32_t sequence;
    uint8_t kind;
    std::string body;
  };

  void receive(const std::vector<uint8_t>& d);
  void receive_reliable(const std::vector<uint8_t>& d);
  void send_head();
  void send_connect();
  void send_identify();
  void send_raw(const std::vector<uint8_t>& d) { net_.send_to_server(d, options_.address); }
  std::vector<uint8_t> header(uint8_t type) const;
  int64_t now() const { return fake_.world().clock_ns; }

  FakePlatform& fake_;
  LossyNetwork& net_;
  ClientOptions options_;
  Stage stage_ = Stage::Idle;
  int64_t retry_at_ = 0;  // ns: next connect or identify attempt
  uint32_t slot_ = 0;
  uint32_t session_ = 0;

  std::deque<Outgoing> outbox_;  // oldest first; only the head is ever in flight
  uint32_t next_out_ = 0;        // sequence of the next message queued
  bool head_sent_ = false;
  int64_t head_due_ = 0;  // ns: when the head goes out again
  int64_t resends_ = 0;

  uint32_t expected_ = 0;                       // next sequence to deliver
  std::map<uint32_t, DeliveredMessage> ahead_;  // Buffered only: kept until their turn
  std::vector<DeliveredMessage> delivered_;
  std::vector<std::string> notices_;
  int refusals_ = 0;
};

// One main-loop pass, then what the clients' timers make due, then the
// network's deliveries both ways.
template <typename Clients>
void pass_with_clients(LossyNetwork& net, Clients& clients) {
  main_loop_pass();
  for (ReliableClient& c : clients) c.tick();
  net.exchange();
}
