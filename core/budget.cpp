#include "core/budget.h"

#include <algorithm>

#include "core/config.h"
#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"

namespace {

constexpr int TICKS_PER_SECOND = 128;
constexpr double RESEND_INTERVAL = 0.5;  // seconds between repeats of an unacknowledged message
// While messages are held, unspent reliable budget is carried to the next
// pass up to this much, so that a message longer than a pass's share at a low
// rate still goes out in time; the long-run total stays within half the rate.
constexpr int32_t RELIABLE_CARRY_MAX = RELIABLE_DATAGRAM_MAX;

bool is_connected(const Slot& slot) { return slot.status == SLOT_SPECTATOR || slot.status == SLOT_PLAYER; }

bool sends_window(const Slot& slot) { return slot.client_version > 7; }

bool is_due(const ReliableMessage* m, double now) { return m->send_time < now; }

int32_t pending_bytes(const Slot& slot, double now) {
  if (!is_connected(slot)) return 0;
  int32_t pending = 0;
  for (const ReliableMessage* m = slot.reliable_queue; m != nullptr; m = m->next) {
    if (is_due(m, now)) pending += m->length;
    if (!sends_window(slot)) break;  // stop and wait: only the head counts
  }
  return pending;
}

void send_one(Slot& slot, ReliableMessage* m) {
  m->send_time = g_state.now + RESEND_INTERVAL;
  send_datagram(m->datagram, m->length, slot.address);
  g_state.reliable_sent += m->length;
}

}  // namespace

// The state relay is filled in with the race.
void share_state_updates() {}

void send_reliable_messages() {
  struct Demand {
    int32_t pending;
    int32_t slot;
  };
  Demand order[MAX_SLOTS];
  for (int n = 0; n < MAX_SLOTS; ++n) order[n] = Demand{pending_bytes(slot_at(n), g_state.now), n};
  std::sort(order, order + MAX_SLOTS, [](const Demand& a, const Demand& b) {
    return a.pending != b.pending ? a.pending < b.pending : a.slot < b.slot;
  });

  g_state.reliable_sent = 0;
  g_state.reliable_held = 0;
  int32_t total = g_config.rate / 2 / TICKS_PER_SECOND + g_state.reliable_carry;
  for (int p = 0; p < MAX_SLOTS; ++p) {
    int32_t share = total / (MAX_SLOTS - p);
    Slot& slot = slot_at(order[p].slot);
    if (!is_connected(slot)) continue;  // nothing is sent to it
    for (ReliableMessage* m = slot.reliable_queue; m != nullptr; m = m->next) {
      if (is_due(m, g_state.now)) {
        if (m->length < share) {
          if (sends_window(slot) && m->send_time != 0) slot.resend_count += 1;
          send_one(slot, m);
          share -= m->length;
          total -= m->length;
        } else {
          g_state.reliable_held += m->length;
          share = 0;  // the rest of this queue waits too, to keep its order
        }
      }
      if (!sends_window(slot)) break;  // stop and wait: the head only
    }
  }
  g_state.reliable_carry = g_state.reliable_held > 0 ? std::min(total, RELIABLE_CARRY_MAX) : 0;
}
