#include "core/budget.h"

#include <algorithm>
#include <limits>

#include "core/config.h"
#include "core/state.h"
#include "net/relay.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/messages.h"
#include "race/race.h"

namespace {

constexpr int TICKS_PER_SECOND = 128;
constexpr int64_t STATE_NONE_COST = 41;      // bytes charged for an update with nobody in it
constexpr int64_t STATE_DATAGRAM_COST = 45;  // bytes charged per state_batch datagram
constexpr int64_t STATE_RIDER_COST = 47;     // bytes charged per rider carried
constexpr int32_t TIMING_BATCH_MAX = 16;     // progress entries per timing message
constexpr double RESEND_INTERVAL = 0.5;  // seconds between repeats of an unacknowledged message
// While messages are held, unspent reliable budget is carried to the next
// pass up to this much, so that a message longer than a pass's share at a low
// rate still goes out in time; the long-run total stays within half the rate.
constexpr int32_t RELIABLE_CARRY_MAX = RELIABLE_DATAGRAM_MAX;

bool sends_window(const Slot& slot) { return slot.client_version > 7; }

bool is_due(const ReliableMessage* m, double now) { return m->send_time < now; }

// Bytes of the slot's due messages: every due one for a windowed client, the
// head for an older one. Only the sent part of the queue is walked, and only
// when something in it may be due.
int32_t pending_bytes(const Slot& slot, double now) {
  if (!slot_is_connected(slot) || slot.reliable_queue == nullptr) return 0;
  if (!sends_window(slot)) return is_due(slot.reliable_queue, now) ? slot.reliable_queue->length : 0;
  int32_t pending = now > 0 ? slot.reliable_unsent_bytes : 0;
  if (slot.reliable_next_due < now) {
    for (const ReliableMessage* m = slot.reliable_queue; m != slot.reliable_unsent; m = m->next) {
      if (is_due(m, now)) pending += m->length;
    }
  }
  return pending;
}

// Bytes charged for one state update that carries `riders` riders: what its
// datagrams weigh on the wire, counted without looking at who has a record.
int64_t update_cost(int32_t riders) {
  if (riders <= 0) return STATE_NONE_COST;
  int64_t datagrams = (riders + STATE_BATCH_MAX - 1) / STATE_BATCH_MAX;
  return datagrams * STATE_DATAGRAM_COST + static_cast<int64_t>(riders) * STATE_RIDER_COST;
}

// Streams the next progress-log entries to the client. One batch at a time
// while it keeps up; a client far behind gets a batch every update until it
// has caught up.
void queue_timing(int d) {
  Slot& slot = slot_at(d);
  int32_t pending = g_race.progress_count - slot.timing_cursor;
  if (pending <= 0) return;
  if (pending < TIMING_BATCH_MAX && slot.timing_queued > 0) return;
  int32_t k = std::min(pending, TIMING_BATCH_MAX);
  uint8_t payload[9 + TIMING_BATCH_MAX * 12];
  payload[0] = KIND_PROGRESS;
  put_u32(payload + 1, static_cast<uint32_t>(g_state.race_number));
  put_u32(payload + 5, static_cast<uint32_t>(k));
  uint8_t* p = payload + 9;
  for (int32_t i = 0; i < k; ++i, p += 12) {
    const ProgressEntry& e = g_progress_log[slot.timing_cursor + i];
    put_u32(p, static_cast<uint32_t>(e.slot));
    put_u32(p + 4, e.checkpoint);
    put_u32(p + 8, static_cast<uint32_t>(e.tick));
  }
  int32_t queued_before = slot.reliable_queue_len;
  queue_reliable(d, payload, 9 + k * 12);
  // A client whose queue is full is dropped instead; nothing was sent then.
  if (slot.reliable_queue_len <= queued_before) return;
  slot.timing_cursor += k;
  slot.timing_batches += 1;
}

// One client's state update: every other Player with a record, ten to a
// datagram, or a state_none when there is nobody to show. The entries are in
// slot order, so the others are the entries before the client's own and
// those after it.
void serve_state(int d, const StateEntries& entries) {
  const int32_t* first = entries.slot;
  const int32_t* last = entries.slot + entries.count;
  int own = static_cast<int>(std::lower_bound(first, last, d) - first);  // where the client's own is or would be
  int skip = own < entries.count && entries.slot[own] == d ? 1 : 0;
  int others = entries.count - skip;
  for (int v = 0; v < others; v += STATE_BATCH_MAX) {
    int n = std::min(others - v, static_cast<int>(STATE_BATCH_MAX));
    if (skip == 0 || v + n <= own) {
      send_state_entries(d, entries, v, n, 0, 0);
    } else if (v >= own) {
      send_state_entries(d, entries, v + 1, n, 0, 0);
    } else {  // the batch spans the client's own entry
      send_state_entries(d, entries, v, own - v, own + 1, v + n - own);
    }
  }
  queue_timing(d);
  if (others == 0) send_state_none(d);
  // Sent while its bytes are still in the processor's cache: with every
  // client's update queued first, a full pass wrote hundreds of kilobytes
  // before the kernel read them back.
  flush_datagrams();
}

void send_one(Slot& slot, ReliableMessage* m) {
  m->send_time = g_state.now + RESEND_INTERVAL;
  send_datagram(m->datagram, m->length, slot.address);
  g_state.reliable_sent += m->length;
  slot.reliable_next_due = std::min(slot.reliable_next_due, m->send_time);
  if (m == slot.reliable_unsent) {
    slot.reliable_unsent = m->next;
    slot.reliable_unsent_bytes -= m->length;
  }
}

// Sends what fits of one slot's due messages, in queue order, from its share
// of the pass's bytes; the first that does not fit holds back the rest.
void send_slot_messages(Slot& slot, int32_t& share, int32_t& total) {
  double now = g_state.now;
  auto offer = [&](ReliableMessage* m) {
    if (m->length < share) {
      if (sends_window(slot) && m->send_time != 0) slot.resend_count += 1;
      send_one(slot, m);
      share -= m->length;
      total -= m->length;
    } else {
      g_state.reliable_held += m->length;
      share = 0;
    }
  };
  ReliableMessage* head = slot.reliable_queue;
  if (head == nullptr) return;
  if (!sends_window(slot)) {  // stop and wait: the head only
    if (is_due(head, now)) offer(head);
    return;
  }
  if (slot.reliable_next_due < now) {
    double next_due = std::numeric_limits<double>::infinity();
    for (ReliableMessage* m = head; m != slot.reliable_unsent; m = m->next) {
      if (is_due(m, now)) offer(m);
      next_due = std::min(next_due, m->send_time);
    }
    slot.reliable_next_due = next_due;
  }
  if (!(now > 0)) return;  // never-sent messages are due once the clock runs
  while (slot.reliable_unsent != nullptr && slot.reliable_unsent->length < share) offer(slot.reliable_unsent);
  if (slot.reliable_unsent != nullptr) {  // held, and everything after it
    g_state.reliable_held += slot.reliable_unsent_bytes;
    share = 0;
  }
}

}  // namespace

void share_state_updates() {
  int32_t players = 0;
  int32_t spectators = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    prefetch_slot_ahead(n);
    const Slot& slot = slot_at(n);
    if (slot.status == SLOT_PLAYER) players += 1;
    if (slot.status == SLOT_SPECTATOR) spectators += 1;
  }

  // Every client is owed max_updates a second; the fraction of an update
  // that does not fit into this tick is carried to the next.
  int32_t wanted = g_config.max_updates * (players + spectators);
  int32_t updates = wanted / TICKS_PER_SECOND;
  g_state.update_remainder += wanted % TICKS_PER_SECOND;
  if (g_state.update_remainder >= TICKS_PER_SECOND) {
    g_state.update_remainder -= TICKS_PER_SECOND;
    updates += 1;
  }
  updates = std::clamp(updates, 0, static_cast<int32_t>(MAX_SLOTS));

  // The relay gets what the reliable channels left of the tick's bytes.
  int64_t budget = static_cast<int64_t>(g_config.rate) / TICKS_PER_SECOND + g_state.byte_carry - g_state.reliable_sent;
  int64_t player_cost = update_cost(players - 1);
  int64_t spectator_cost = update_cost(players);

  // Nothing a served client is sent changes the riders' records, so each
  // rider's entry is built once, when the first client is served.
  static StateEntries entries;
  bool collected = false;
  for (int examined = 0; examined < MAX_SLOTS && budget > 0 && updates > 0; ++examined) {
    int d = g_state.relay_cursor;
    g_state.relay_cursor = (d + 1) % MAX_SLOTS;
    const Slot& slot = slot_at(d);
    if (!slot_is_connected(slot) || !slot.ready) continue;
    bool is_player = slot.status == SLOT_PLAYER;
    if (!collected) collect_state_entries(entries);
    collected = true;
    serve_state(d, entries);
    budget -= is_player ? player_cost : spectator_cost;
    updates -= 1;
  }

  // Unspent bytes are lost; an overspend is paid back next tick, but never
  // more than one update's worth.
  g_state.byte_carry = static_cast<int32_t>(std::clamp(budget, -spectator_cost, int64_t{0}));
}

void send_reliable_messages() {
  struct Demand {
    int32_t pending;
    int32_t slot;
  };
  // Slots with nothing due would come first in the order and take nothing,
  // so only the others are sorted; they are served as if after them.
  Demand order[MAX_SLOTS];
  int waiting = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    int32_t pending = pending_bytes(slot_at(n), g_state.now);
    if (pending > 0) order[waiting++] = Demand{pending, n};
  }
  std::sort(order, order + waiting, [](const Demand& a, const Demand& b) {
    return a.pending != b.pending ? a.pending < b.pending : a.slot < b.slot;
  });

  g_state.reliable_sent = 0;
  g_state.reliable_held = 0;
  int32_t total = g_config.rate / 2 / TICKS_PER_SECOND + g_state.reliable_carry;
  for (int i = 0; i < waiting; ++i) {
    int32_t share = total / (waiting - i);
    Slot& slot = slot_at(order[i].slot);
    if (!slot_is_connected(slot)) continue;  // nothing is sent to it
    send_slot_messages(slot, share, total);
  }
  g_state.reliable_carry = g_state.reliable_held > 0 ? std::min(total, RELIABLE_CARRY_MAX) : 0;
}
