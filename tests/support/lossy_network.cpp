/*
 * Simulates an unreliable link between clients and the server. Each datagram offered to a
 * direction is first tested for loss (a running burst, a new burst, or a single loss), then may be
 * cut short and corrupted, and is then launched once or twice onto that direction's priority queue
 * with a due time on the fake clock. exchange moves the server's sent datagrams onto the downlink,
 * hands due downlink copies to attached receivers (whose replies enter the uplink), then injects
 * due uplink copies into the fake's inbound queue. All draws come from one generator in call
 * order, so a seed fixes the whole run.
 */
#include "tests/support/lossy_network.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Shifts ip above the 16-bit port, so each ip and port pair gets its own key.
uint64_t address_key(IpAddress a) { return static_cast<uint64_t>(a.ip) << 16 | a.port; }

int64_t ms_to_ns(double ms) { return static_cast<int64_t>(ms * 1e6); }

}  // namespace

// strtoull with base 0 accepts decimal, 0x hex or leading-zero octal; the seed is printed and
// flushed so the line is out even if the test later dies.
uint64_t network_seed(uint64_t fallback) {
  uint64_t seed = fallback;
  const char* given = getenv("ZR_NET_SEED");
  if (given != nullptr && given[0] != '\0') seed = strtoull(given, nullptr, 0);
  printf("[   seed   ] ZR_NET_SEED=%llu\n", static_cast<unsigned long long>(seed));
  fflush(stdout);
  return seed;
}

LossyNetwork::LossyNetwork(FakePlatform& fake, uint64_t seed, const LinkConditions& up, const LinkConditions& down)
    : fake_(fake), random_(seed) {
  up_.conditions = up;
  down_.conditions = down;
}

void LossyNetwork::attach(IpAddress client, Receiver receiver) {
  receivers_[address_key(client)] = std::move(receiver);
}

void LossyNetwork::send_to_server(const std::vector<uint8_t>& bytes, IpAddress from) {
  offer(up_, Datagram{bytes, from});
}

void LossyNetwork::offer(Link& link, Datagram d) {
  const LinkConditions& c = link.conditions;
  link.counts.offered += 1;
  if (link.burst_left > 0) {
    link.burst_left -= 1;
    link.counts.lost += 1;
    return;
  }
  // The burst counts this datagram as its first loss, so e.g. burst_length 3 loses this one and
  // the next two offered on this link; the burst chance is drawn only when burst_length > 0.
  if (c.burst_length > 0 && random_.chance(c.burst)) {
    link.burst_left = c.burst_length - 1;
    link.counts.lost += 1;
    return;
  }
  if (random_.chance(c.loss)) {
    link.counts.lost += 1;
    return;
  }
  if (!d.bytes.empty() && random_.chance(c.truncate)) {
    // below(size) gives 0..size-1, so the copy is always shorter and may become empty, which also
    // skips the corruption step.
    d.bytes.resize(random_.below(d.bytes.size()));
    link.counts.truncated += 1;
  }
  if (!d.bytes.empty() && random_.chance(c.corrupt)) {
    // XOR with 1..255 is never 0, so the chosen byte always changes.
    d.bytes[random_.below(d.bytes.size())] ^= static_cast<uint8_t>(1 + random_.below(255));
    link.counts.corrupted += 1;
  }
  // Both copies carry the same truncation and corruption but draw their own delay and reorder
  // chance; the extra copy is launched first.
  bool twice = random_.chance(c.duplicate);
  if (twice) {
    link.counts.duplicated += 1;
    launch(link, d, random_.chance(c.reorder));
  }
  launch(link, std::move(d), random_.chance(c.reorder));
}

void LossyNetwork::launch(Link& link, Datagram d, bool held_back) {
  const LinkConditions& c = link.conditions;
  // An ordinary delay lies in [latency_ms, latency_ms + jitter_ms).
  double delay_ms = c.latency_ms + c.jitter_ms * random_.unit();
  if (held_back) {
    // Longer than any delay an ordinary datagram can get, so the ones sent
    // just after it (in the same pass, too) arrive first.
    delay_ms = c.latency_ms + c.jitter_ms + c.reorder_ms * (0.01 + 0.99 * random_.unit());
    link.counts.reordered += 1;
  }
  int64_t due = fake_.world().clock_ns + ms_to_ns(delay_ms);
  // next_order_ breaks ties so copies with equal due times pop in launch order.
  link.queue.push(InFlight{due, next_order_++, std::move(d)});
}

void LossyNetwork::exchange() {
  // The server's datagrams leave when the pass that sent them has ended.
  for (Datagram& d : fake_.take_sent()) offer(down_, std::move(d));
  // Replies launched during the downlink loop get due times from this same clock; with zero
  // latency and jitter they are already due and reach the server in this call.
  int64_t now = fake_.world().clock_ns;
  while (due(down_, now)) {
    Datagram d = down_.queue.top().datagram;
    down_.queue.pop();
    down_.counts.delivered += 1;
    auto it = receivers_.find(address_key(d.peer));
    // delivered is counted before the lookup, so copies to unattached addresses count as both
    // delivered and unclaimed.
    if (it == receivers_.end()) {
      unclaimed_ += 1;
      continue;
    }
    it->second(d.bytes);  // may send answers onto the uplink
  }
  while (due(up_, now)) {
    Datagram d = up_.queue.top().datagram;
    up_.queue.pop();
    up_.counts.delivered += 1;
    // The server picks these up on its next receive.
    fake_.inject(d.bytes, d.peer);
  }
}
