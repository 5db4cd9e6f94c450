#include "net/reliable.h"

#include <cstddef>
#include <cstring>

#include "core/alloc.h"
#include "core/log.h"
#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/dispatch.h"
#include "race/messages.h"

void drop_overflowed_clients() {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    prefetch_slot_ahead(n);  // between races, the pass's first look at the slots
    Slot& slot = slot_at(n);
    if (slot.queue_overflow == 0) continue;
    slot.queue_overflow = 0;
    if (slot.status != SLOT_SPECTATOR && slot.status != SLOT_PLAYER) continue;
    log_printf("Slot %d (%s) stopped acknowledging messages\n", n, rider_name(slot));
    if (slot.status == SLOT_PLAYER) {
      slot.status = SLOT_ZOMBIE;  // stays in the results until the race is over
    } else {
      reset_slot(n);
    }
  }
}

void queue_reliable(int n, const uint8_t* payload, int len) {
  if (n < 0 || n >= MAX_SLOTS) return;
  Slot& slot = slot_at(n);
  if (slot.status != SLOT_SPECTATOR && slot.status != SLOT_PLAYER) return;
  // Full: the client is dropped at the start of the next send step, not
  // here, where the caller may still be working on the slot.
  if (slot.queue_overflow != 0) return;
  if (slot.reliable_queue_len >= RELIABLE_QUEUE_CAP) {
    slot.queue_overflow = 1;
    return;
  }
  if (len > RELIABLE_PAYLOAD_MAX) len = RELIABLE_PAYLOAD_MAX;
  if (len < 0) len = 0;
  // Sized to its datagram: most messages are a few dozen bytes, and a join
  // of many clients queues thousands of them at once.
  size_t node_size = offsetof(ReliableMessage, datagram) + 5 + static_cast<size_t>(len);
  auto* m = static_cast<ReliableMessage*>(tracked_malloc(node_size));
  if (m == nullptr) fatal_out_of_memory();
  m->send_time = 0;
  m->next = nullptr;
  m->sequence = slot.reliable_out_seq++;
  m->length = 5 + len;
  m->datagram[0] = MSG_RELIABLE;
  put_u32(m->datagram + 1, m->sequence);
  if (len > 0) memcpy(m->datagram + 5, payload, static_cast<size_t>(len));
  if (slot.reliable_tail != nullptr) {
    slot.reliable_tail->next = m;
  } else {
    slot.reliable_queue = m;
  }
  slot.reliable_tail = m;
  slot.reliable_queue_len += 1;
  if (slot.reliable_unsent == nullptr) slot.reliable_unsent = m;
  slot.reliable_unsent_bytes += m->length;
  if (len > 0 && payload[0] == KIND_PROGRESS) slot.timing_queued += 1;
}

void handle_reliable(const uint8_t* data, int len, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  Slot& slot = slot_at(n);
  // Not yet identified: nothing it says may get past identification's checks.
  // The client resends once it has identified.
  if (slot.status == SLOT_RESERVED) return;
  uint32_t sequence = get_u32(data + 9);
  send_padded16(MSG_RELIABLE_ACK, sequence, from);
  if (sequence != slot.reliable_in_seq) return;  // a repeat, or ahead of a lost one
  slot.reliable_in_seq += 1;
  dispatch_client_message(n, data[13], data + 14, len - 14);
}

void handle_reliable_ack(const uint8_t* data, int, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  Slot& slot = slot_at(n);
  uint32_t sequence = get_u32(data + 9);
  ReliableMessage* prev = nullptr;
  for (ReliableMessage* m = slot.reliable_queue; m != nullptr; prev = m, m = m->next) {
    if (m->sequence != sequence) continue;
    (prev != nullptr ? prev->next : slot.reliable_queue) = m->next;
    if (slot.reliable_tail == m) slot.reliable_tail = prev;
    if (m->send_time == 0) slot.reliable_unsent_bytes -= m->length;  // acknowledged before it went out
    if (slot.reliable_unsent == m) slot.reliable_unsent = m->next;
    if (m->length > 5 && m->datagram[5] == KIND_PROGRESS) slot.timing_queued -= 1;
    slot.reliable_queue_len -= 1;
    tracked_free(m);
    return;
  }
}
