// A seeded, unreliable stretch of network between simulated clients and the
// fake platform. Datagrams are lost (alone or in bursts), duplicated, held
// back so that later ones overtake them, delayed with jitter, cut short or
// corrupted, each direction by its own conditions and all on the fake clock.
// One seed gives one run, so a failure can be replayed exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <vector>

#include "platform/platform.h"
#include "tests/support/fake_platform.h"

// A small generator with a fixed algorithm (splitmix64), so that a seed
// means the same run with every standard library.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return p > 0 && unit() < p; }
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

// What one direction does to the datagrams that cross it. Chances are per
// datagram, 0..1; times are milliseconds of fake time.
struct LinkConditions {
  double loss = 0;         // lost on its own
  double burst = 0;        // starts a burst: this and the next burst_length - 1 are lost
  int burst_length = 0;    // datagrams lost by one burst
  double duplicate = 0;    // arrives twice (each copy delayed on its own)
  double reorder = 0;      // held back so that datagrams sent after it arrive first
  double reorder_ms = 20;  // the hold is up to this much longer than any other delay
  double latency_ms = 0;   // every datagram's delay
  double jitter_ms = 0;    // plus up to this much
  double truncate = 0;     // arrives cut to a random shorter length (possibly 0)
  double corrupt = 0;      // arrives with one random byte changed
};

// What a direction did, so a test can show the conditions really applied.
struct LinkCounts {
  int64_t offered = 0;  // datagrams put on the link
  int64_t lost = 0;     // including bursts
  int64_t duplicated = 0;
  int64_t reordered = 0;
  int64_t truncated = 0;
  int64_t corrupted = 0;
  int64_t delivered = 0;  // copies that reached the other end
};

// Reads the seed from ZR_NET_SEED when set (to replay a failure), else uses
// the fallback, and prints it either way.
uint64_t network_seed(uint64_t fallback);

class LossyNetwork {
 public:
  using Receiver = std::function<void(const std::vector<uint8_t>&)>;

  LossyNetwork(FakePlatform& fake, uint64_t seed, const LinkConditions& up, const LinkConditions& down);

  // Datagrams the server sends to this address are handed to the receiver.
  void attach(IpAddress client, Receiver receiver);
  // A client's datagram enters the link towards the server now.
  void send_to_server(const std::vector<uint8_t>& bytes, IpAddress from);
  // Call after each pass: puts what the server sent on the downlink, hands
  // every due downlink datagram to its client (whose answers enter the
  // uplink), then queues every due uplink datagram for the server's next
  // receive.
  void exchange();

  bool in_flight() const { return !up_.queue.empty() || !down_.queue.empty(); }
  const LinkCounts& up() const { return up_.counts; }
  const LinkCounts& down() const { return down_.counts; }
  // Server datagrams to addresses no client is attached to (forged sources).
  int64_t unclaimed() const { return unclaimed_; }
  SeededRandom& random() { return random_; }

 private:
  struct InFlight {
    int64_t due_ns;
    uint64_t order;  // ties keep the order of sending
    Datagram datagram;
  };
  struct Later {
    bool operator()(const InFlight& a, const InFlight& b) const {
      return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.order > b.order;
    }
  };
  struct Link {
    LinkConditions conditions;
    LinkCounts counts;
    int burst_left = 0;
    std::priority_queue<InFlight, std::vector<InFlight>, Later> queue;
  };

  void offer(Link& link, Datagram d);
  void launch(Link& link, Datagram d, bool held_back);
  static bool due(const Link& link, int64_t now_ns) { return !link.queue.empty() && link.queue.top().due_ns <= now_ns; }

  FakePlatform& fake_;
  SeededRandom random_;
  Link up_;
  Link down_;
  uint64_t next_order_ = 0;
  int64_t unclaimed_ = 0;
  std::map<uint64_t, Receiver> receivers_;  // by address: ip << 16 | port
};
