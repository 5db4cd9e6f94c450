// The slot table: one fixed record per client (slots 0..159) plus the
// operator's own record (160). Everything the server knows about a client
// lives in its slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

constexpr int MAX_SLOTS = 160;            // client slots; also "no slot"
constexpr int CONSOLE_SLOT = MAX_SLOTS;   // the operator's record
constexpr int STATE_RING_SIZE = 128;      // game-state records kept per rider
constexpr int STATE_RECORD_SIZE = 39;     // bytes of one state record
constexpr int RIDER_INFO_SIZE = 512;      // bytes, including the terminating NUL
constexpr int RELIABLE_PAYLOAD_MAX = 475; // bytes of one reliable message
constexpr double SLOT_LIVE_SECONDS = 60.0;  // silence after which a slot is not live
constexpr int32_t STANDING_BLACK_FLAGGED = -999;

enum SlotStatus : int32_t {
  SLOT_EMPTY = 0,      // free
  SLOT_RESERVED = 1,   // connect accepted, waiting for identification
  SLOT_SPECTATOR = 2,  // identified, watching
  SLOT_PLAYER = 3,     // identified, racing
  SLOT_ZOMBIE = 4,     // a Player that left mid-race; kept for the results
};

enum SlotFlags : uint8_t {
  FLAG_SETTINGS_SENT = 0x01,  // greeting and race settings sent this race
  FLAG_KICKABLE = 0x02,       // course-cut limit reached
  FLAG_RESERVE_UID = 0x04,    // slot taken by a uid on the reserve list
  FLAG_MUTED = 0x08,
  FLAG_NAME_LOCKED = 0x10,    // rider name cannot be changed
};

// Status names, then the three ignore mode names, as the listing commands print them.
extern const char* const SLOT_STATUS_NAMES[8];
constexpr int IGNORE_MODE_NAME_BASE = 5;

// One game-state record, kept and relayed as the client sent it: a 36-byte
// body, a 16-bit value whose first byte is the control byte, an 8-bit value.
struct StateRecord {
  uint8_t bytes[STATE_RECORD_SIZE];
};

constexpr int RELIABLE_DATAGRAM_MAX = 5 + RELIABLE_PAYLOAD_MAX;  // type, sequence, payload

// One outgoing reliable message, waiting for its acknowledgement. The
// datagram is built once and sent as is each time. A node is allocated only
// as long as its datagram: bytes of datagram past length do not exist.
struct ReliableMessage {
  double send_time;  // seconds: when next due; 0 = never sent (due at once)
  ReliableMessage* next;
  uint32_t sequence;
  int32_t length;    // bytes of datagram: 5 + payload
  uint8_t datagram[RELIABLE_DATAGRAM_MAX];  // 17, sequence, kind, body
};

// What every pass reads of every slot comes first, within one aligned pair
// of cache lines, which the processor fetches together: a sweep over the
// table then costs one fetch a slot. The rest follows.
struct alignas(128) Slot {
  double last_heard;        // seconds: last datagram accepted from the client
  double last_active;       // seconds: last sign of the rider's activity
  double notice_time;       // seconds: next black-flag notice due; 0 = at once
  int32_t status;           // SlotStatus
  int32_t restart_vote;     // non-zero once the client voted this race
  int32_t ready;            // 1 once ready for the current race
  int32_t standing;         // 0 unidentified, 1 identified, -999 black-flagged
  int32_t clock_offset;     // ticks: server tick minus client tick
  int32_t client_version;
  ReliableMessage* reliable_queue;  // unacknowledged messages, oldest first
  // Messages go out in queue order, so the never-sent ones are the queue's
  // tail from this node on; the sender need not walk what it sent before.
  ReliableMessage* reliable_unsent;  // first message never sent, or none
  int32_t reliable_unsent_bytes;     // datagram bytes from reliable_unsent on
  int32_t queue_overflow;            // 1: the queue was full; the client is to be dropped
  double reliable_next_due;          // seconds: no sent message is due before this
  int32_t reliable_queue_len;        // messages in reliable_queue
  int32_t timing_queued;             // timing messages in reliable_queue
  int32_t timing_cursor;    // next progress-log entry to stream to the client
  int32_t state_index;      // ring position of the newest record
  // 0: no record this race; otherwise changes with every record stored and
  // never comes back, so a copy of the newest entry can tell it is current.
  uint64_t state_serial;
  IpAddress address;        // source of the last accepted datagram
  uint32_t session_id;
  uint8_t flags;            // SlotFlags
  // End of the per-pass fields.
  FILE* upload_file;        // file being received by file transfer, or none
  ReliableMessage* reliable_tail;   // last node of reliable_queue, or none
  int32_t race_number;      // race number the client acknowledged
  int32_t password_state;   // 0 normal, 1 asked for password, 2 verified (admin)
  int32_t password_failures;  // wrong password answers on this session
  int32_t sit_out;          // 1: watches the next race
  int32_t timing_batches;   // timing batches queued to the client
  int32_t next_checkpoint;  // first checkpoint not yet examined for cuts
  int32_t cuts;             // course cuts this race
  int32_t uid;
  uint32_t reliable_in_seq;   // next sequence expected from the client
  uint32_t reliable_out_seq;  // sequence of the next message to the client
  int32_t resend_count;     // messages sent a second or later time
  int32_t address_len;      // bytes of address as the socket layer gave it
  int32_t state_count;      // records stored, 0..128
  char rider_info[RIDER_INFO_SIZE];
  char pending_info[RIDER_INFO_SIZE];  // takes effect at the next race
  int32_t gate;             // start gate from 0
  int32_t gate_preference;  // requested start gate from 0
  int32_t ignore_mode;      // 0 NONE, 1 SPECS, 2 ALL
  uint32_t state_ticks[STATE_RING_SIZE];  // tick of each record; 0 = none
  StateRecord state_ring[STATE_RING_SIZE];
};

// The per-pass fields fill one 128-byte pair of cache lines.
static_assert(offsetof(Slot, upload_file) <= 128, "per-pass slot fields spill out of the first 128 bytes");

// One 2 MiB huge page, aligned and sized to it, which the server asks for at
// start. A pass sweeps every slot several times, and the slots lie a page
// and more apart: on 4 KiB pages the first sweep after the pacing sleep
// waited on an address translation for nearly every slot.
constexpr size_t SLOT_TABLE_ALIGN = size_t{1} << 21;
struct alignas(SLOT_TABLE_ALIGN) SlotTable {
  Slot slots[MAX_SLOTS + 1];
  // Slots from the longest-standing identification to the newest.
  int32_t join_order[MAX_SLOTS];
};

extern SlotTable g_slots;

inline Slot& slot_at(int n) { return g_slots.slots[n]; }

// Slots lie 6.6 KiB apart, too far for the processor to guess the next one,
// and after the pacing sleep the first sweep over them misses the cache on
// every slot. A sweep that asks for the per-pass fields of the slot a few
// places ahead has them fetched while it works.
constexpr int SLOT_PREFETCH_DISTANCE = 16;
inline void prefetch_slot_ahead(int n) {
  int ahead = n + SLOT_PREFETCH_DISTANCE;
  if (ahead > MAX_SLOTS) return;
  const char* p = reinterpret_cast<const char*>(&g_slots.slots[ahead]);
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
}

// Releases what the slot owns and puts it back to its initial state; the
// address is kept.
void reset_slot(int n);

// Frees every queued reliable message of the slot and empties its queue.
void clear_reliable_queue(Slot& slot);

// Sets up the operator's record: a reset slot with administrator rights
// named "Server".
void reset_console_slot();

// Fills the join order with 0..159.
void reset_join_order();

// Moves a slot to the end of the join order (it is the newest to identify).
void move_to_join_order_end(int n);

// Looks up the slot a client datagram speaks for. Returns the slot number, or
// MAX_SLOTS when the number is out of range, the session differs, or the slot
// is Empty, a Zombie or black-flagged. A matching session refreshes the
// address and last_heard even when the datagram is then ignored.
int accept_slot_datagram(uint32_t slot_number, uint32_t session_id, const IpAddress& from, double now);

// The text after the last "\n" of the rider info, or "Unnamed".
const char* rider_name(const Slot& slot);

constexpr int RIDER_NUMBER_MAX = 3;  // characters of a rider number
constexpr int RIDER_BIKE_MAX = 63;   // characters of a bike name

// The rider number: the second line of the rider info, at most 3 characters;
// empty when the text has no line break.
void rider_number(const Slot& slot, char (&out)[RIDER_NUMBER_MAX + 1]);

// The bike: the first line up to the first "|", at most 63 characters.
void rider_bike(const Slot& slot, char (&out)[RIDER_BIKE_MAX + 1]);

// A Spectator or a Player: identified and taking part.
inline bool slot_is_connected(const Slot& slot) {
  return slot.status == SLOT_SPECTATOR || slot.status == SLOT_PLAYER;
}

// Neither Empty nor Zombie, and heard from within the last 60 s.
inline bool slot_is_live(const Slot& slot, double now) {
  return slot.status != SLOT_EMPTY && slot.status != SLOT_ZOMBIE && slot.last_heard + SLOT_LIVE_SECONDS >= now;
}
