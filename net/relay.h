// The game-state relay: storing each rider's state updates and sending the
// newest ones on to the other clients.
#pragma once

#include <cstdint>

#include "net/slots.h"
#include "platform/platform.h"

constexpr int STATE_UPDATE_SIZE = 60;    // bytes of a client's state update
constexpr int STATE_BATCH_MAX = 10;      // riders per state_batch datagram
constexpr int STATE_ENTRY_SIZE = 47;     // bytes per rider in a state_batch
constexpr int STATE_BATCH_HEADER = 17;   // bytes of a state_batch before its entries
constexpr int STATE_NONE_SIZE = 16;
constexpr int STATE_AHEAD_LIMIT = 128;   // ticks a state may run ahead of the server

// Type 11 from a client: checks and stores one state record in its ring.
void handle_state_update(const uint8_t* data, int len, const IpAddress& from);

// Asks for the memory a state update will read (its rider's newest record,
// long out of the cache): done for a whole received batch first, the waits
// overlap instead of coming one after another. Changes nothing.
void prefetch_state_update(const uint8_t* data, int len);

// Type 14 from a client: it has seen the current race number; it gets the
// race's details in answer.
void handle_race_number_ack(const uint8_t* data, int len, const IpAddress& from);

// The state_batch entries of every Player whose newest record has a tick, in
// slot order: brought up to date once a pass; every receiver's batches are
// built from them.
struct StateEntries {
  int32_t count = 0;
  int32_t slot[MAX_SLOTS];
  uint64_t serial[MAX_SLOTS];  // the rider's state_serial the entry was built from
  uint8_t bytes[MAX_SLOTS][STATE_ENTRY_SIZE];
};

// To be called whenever the slot's newest record, its tick or the clock
// offset changes: entries built before are then rebuilt.
void mark_new_record(Slot& s);

// Brings `entries` up to date: entries whose rider stored no record since
// they were built are kept as they are.
void collect_state_entries(StateEntries& entries);

// Sends slot `dest` one state_batch of the entries [start1, start1 + len1)
// followed by [start2, start2 + len2): 1 to 10 in all.
void send_state_entries(int dest, const StateEntries& entries, int start1, int len1, int start2, int len2);

// Sends slot `dest` a state_none: there is nobody to show it this time.
void send_state_none(int dest);
