/*
 * Keeps the slot table. It resets slots and their reliable queues and keeps the join order. It
 * matches incoming datagrams to slots by slot number and session id, and it reads the rider name,
 * number and bike out of a slot's newline-separated rider_info.
 */
#include "net/slots.h"

#include <cstring>

#include "core/alloc.h"

// Initialized at compile time, so nothing touches its pages before the
// server has asked for a huge page for them.
constinit SlotTable g_slots{};

const char* const SLOT_STATUS_NAMES[8] = {"Empty", "Reserved", "Spectator", "Player", "Zombie",
                                          "NONE",  "SPECS",    "ALL"};

// Frees every queued node and zeroes all the counters that queue_reliable and handle_reliable_ack
// keep, so the queue is empty and consistent again.
void clear_reliable_queue(Slot& slot) {
  for (ReliableMessage* m = slot.reliable_queue; m != nullptr;) {
    ReliableMessage* next = m->next;
    tracked_free(m);
    m = next;
  }
  slot.reliable_queue = nullptr;
  slot.reliable_tail = nullptr;
  slot.reliable_queue_len = 0;
  slot.reliable_unsent = nullptr;
  slot.reliable_unsent_bytes = 0;
  slot.reliable_next_due = 0;
  slot.timing_queued = 0;
}

void reset_slot(int n) {
  Slot& slot = g_slots.slots[n];
  clear_reliable_queue(slot);
  if (slot.upload_file != nullptr) fclose(slot.upload_file);
  IpAddress address = slot.address;
  int32_t address_len = slot.address_len;
  // Every other field goes back to its default; the queue and the upload file are released first,
  // or their pointers would be lost here.
  slot = Slot{};
  slot.status = SLOT_EMPTY;
  slot.gate = 10;
  slot.gate_preference = 10;
  slot.address = address;
  slot.address_len = address_len;
}

void reset_console_slot() {
  reset_slot(CONSOLE_SLOT);
  Slot& console = g_slots.slots[CONSOLE_SLOT];
  // Read back by the parsers below as bike "yz250f", number "0" and name "Server".
  strcpy(console.rider_info, "yz250f\n0\nServer");
  console.password_state = 2;
}

void reset_join_order() {
  for (int i = 0; i < MAX_SLOTS; ++i) g_slots.join_order[i] = i;
}

void move_to_join_order_end(int n) {
  int32_t* order = g_slots.join_order;
  int at = 0;
  while (at < MAX_SLOTS && order[at] != n) ++at;
  if (at == MAX_SLOTS) return;
  // Shifts the entries after n one place left, over it. For example, order 0,1,2,3 with n = 1
  // becomes 0,2,3,1. An n not in the order changes nothing.
  memmove(&order[at], &order[at + 1], static_cast<size_t>(MAX_SLOTS - 1 - at) * sizeof order[0]);
  order[MAX_SLOTS - 1] = n;
}

int accept_slot_datagram(uint32_t slot_number, uint32_t session_id, const IpAddress& from, double now) {
  if (slot_number >= MAX_SLOTS) return MAX_SLOTS;
  Slot& slot = g_slots.slots[slot_number];
  // An Empty slot has no session: without this check a datagram carrying
  // session 0 would speak for any free slot.
  if (slot.status == SLOT_EMPTY || slot.session_id != session_id) return MAX_SLOTS;
  slot.address = from;
  slot.address_len = 16;
  slot.last_heard = now;
  // Address and last_heard are already updated for Zombie and black-flagged slots, but their
  // datagrams are still turned away.
  if (slot.status == SLOT_ZOMBIE || slot.standing == STANDING_BLACK_FLAGGED) return MAX_SLOTS;
  return static_cast<int>(slot_number);
}

const char* rider_name(const Slot& slot) {
  const char* last = strrchr(slot.rider_info, '\n');
  return last != nullptr ? last + 1 : "Unnamed";
}

void rider_number(const Slot& slot, char (&out)[RIDER_NUMBER_MAX + 1]) {
  out[0] = '\0';
  const char* first = strchr(slot.rider_info, '\n');
  if (first == nullptr) return;
  size_t len = strcspn(first + 1, "\n");
  if (len > RIDER_NUMBER_MAX) len = RIDER_NUMBER_MAX;
  memcpy(out, first + 1, len);
  out[len] = '\0';
}

void rider_bike(const Slot& slot, char (&out)[RIDER_BIKE_MAX + 1]) {
  size_t len = strcspn(slot.rider_info, "|\n");
  if (len > RIDER_BIKE_MAX) len = RIDER_BIKE_MAX;
  memcpy(out, slot.rider_info, len);
  out[len] = '\0';
}
