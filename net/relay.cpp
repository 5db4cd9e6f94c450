#include "net/relay.h"

#include <cstring>

#include "core/state.h"
#include "net/connection.h"
#include "net/slots.h"
#include "net/transport.h"

namespace {

constexpr int CONTROL_BYTE = 36;  // offset in a record: first byte of its 16-bit value
constexpr int RECORD_OFFSET = 21; // offset of the record in a state update
constexpr int STATE_UPDATE_LEN = RECORD_OFFSET + STATE_RECORD_SIZE;
constexpr uint32_t OFFSET_FIELD_MAX = 65535;

uint32_t newest_tick(const Slot& s) { return s.state_ticks[s.state_index]; }

// The 16-bit clock offset field: large positive offsets saturate, everything
// else (negative offsets included) keeps its low 16 bits.
uint16_t offset_field(int32_t offset) {
  if (offset >= static_cast<int32_t>(OFFSET_FIELD_MAX)) return static_cast<uint16_t>(OFFSET_FIELD_MAX);
  return static_cast<uint16_t>(static_cast<uint32_t>(offset) & 0xFFFFu);
}

// Type, race number, race tick and the receiver's newest tick: the start of
// both state datagrams.
void put_state_header(uint8_t* d, uint8_t type, const Slot& dest) {
  d[0] = type;
  put_u32(d + 1, static_cast<uint32_t>(g_state.race_number));
  put_u32(d + 5, static_cast<uint32_t>(g_state.race_tick));
  put_u32(d + 9, newest_tick(dest));
}

}  // namespace

void mark_new_record(Slot& s) {
  static uint64_t records_stored = 0;
  s.state_serial = ++records_stored;
}

void handle_state_update(const uint8_t* data, int, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  if (static_cast<int32_t>(get_u32(data + 9)) != g_state.race_number) return;  // another race's state
  Slot& s = slot_at(n);
  uint32_t client_tick = get_u32(data + 13);
  uint32_t tick = get_u32(data + 17);
  if (tick <= newest_tick(s)) return;  // old or repeated
  // Unsigned, as the wire fields are: a tick more than a second ahead of the
  // server is not believed.
  uint32_t server_tick = static_cast<uint32_t>(g_state.race_tick);
  if (tick >= server_tick + static_cast<uint32_t>(STATE_AHEAD_LIMIT)) return;

  // Modulo 2^32, so a client clock on the far side of a wrap still gives
  // a small offset.
  s.clock_offset = static_cast<int32_t>(server_tick - client_tick);
  const uint8_t* record = data + RECORD_OFFSET;
  if (record[CONTROL_BYTE] != s.state_ring[s.state_index].bytes[CONTROL_BYTE]) s.last_active = g_state.now;
  s.state_index = (s.state_index + 1) % STATE_RING_SIZE;
  s.state_ticks[s.state_index] = tick;
  if (s.state_count < STATE_RING_SIZE) s.state_count += 1;
  memcpy(s.state_ring[s.state_index].bytes, record, STATE_RECORD_SIZE);
  mark_new_record(s);
}

void prefetch_state_update(const uint8_t* data, int len) {
  if (len < STATE_UPDATE_LEN) return;
  uint32_t n = get_u32(data + 1);
  if (n >= MAX_SLOTS) return;
  const Slot& s = slot_at(static_cast<int>(n));
  int at = s.state_index;
  int next = (at + 1) % STATE_RING_SIZE;
  __builtin_prefetch(&s.state_ticks[at]);
  __builtin_prefetch(&s.state_ring[at].bytes[CONTROL_BYTE]);
  __builtin_prefetch(&s.state_ring[next].bytes[0], 1);
  __builtin_prefetch(&s.state_ring[next].bytes[STATE_RECORD_SIZE - 1], 1);
}

void handle_race_number_ack(const uint8_t* data, int, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  auto race = static_cast<int32_t>(get_u32(data + 9));
  if (race != g_state.race_number) return;  // an older race: the next notice will ask again
  slot_at(n).race_number = race;
  send_race_info(from);
}

namespace {

// Slot number, clock offset, tick and the newest record of one rider.
void put_state_entry(uint8_t* e, int rider) {
  const Slot& s = slot_at(rider);
  auto number = static_cast<uint16_t>(rider);
  uint16_t offset = offset_field(s.clock_offset);
  e[0] = static_cast<uint8_t>(number);
  e[1] = static_cast<uint8_t>(number >> 8);
  e[2] = static_cast<uint8_t>(offset);
  e[3] = static_cast<uint8_t>(offset >> 8);
  put_u32(e + 4, newest_tick(s));
  memcpy(e + 8, s.state_ring[s.state_index].bytes, STATE_RECORD_SIZE);
}

}  // namespace

void collect_state_entries(StateEntries& entries) {
  // An entry changes only when its rider stores a record, a few riders a
  // pass; rebuilding the others would read every rider's record, long out of
  // the cache, again each pass.
  int32_t riders[MAX_SLOTS];
  int count = 0;
  bool same_riders = true;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status != SLOT_PLAYER || s.state_serial == 0) continue;
    if (count >= entries.count || entries.slot[count] != n) same_riders = false;
    riders[count++] = n;
  }
  if (count != entries.count) same_riders = false;
  for (int k = 0; k < count; ++k) {
    const Slot& s = slot_at(riders[k]);
    if (same_riders && entries.serial[k] == s.state_serial) continue;
    entries.slot[k] = riders[k];
    entries.serial[k] = s.state_serial;
    put_state_entry(entries.bytes[k], riders[k]);
  }
  entries.count = count;
}

void send_state_entries(int dest, const StateEntries& entries, int start1, int len1, int start2, int len2) {
  int count = len1 + len2;
  if (len1 < 1 || len2 < 0 || count > STATE_BATCH_MAX) return;
  if (start1 < 0 || start1 + len1 > entries.count || start2 < 0 || start2 + len2 > entries.count) return;
  const Slot& d_slot = slot_at(dest);
  int len = STATE_BATCH_HEADER + count * STATE_ENTRY_SIZE;
  // Built in the send batch: one client's batches lie back to back there
  // and reach the kernel as one piece.
  uint8_t local[STATE_BATCH_HEADER + STATE_BATCH_MAX * STATE_ENTRY_SIZE];
  uint8_t* d = reserve_datagram(len);
  if (d == nullptr) d = local;
  put_state_header(d, MSG_STATE_BATCH, d_slot);
  put_u32(d + 13, static_cast<uint32_t>(count));
  memcpy(d + STATE_BATCH_HEADER, entries.bytes[start1], static_cast<size_t>(len1) * STATE_ENTRY_SIZE);
  if (len2 > 0) {
    memcpy(d + STATE_BATCH_HEADER + len1 * STATE_ENTRY_SIZE, entries.bytes[start2],
           static_cast<size_t>(len2) * STATE_ENTRY_SIZE);
  }
  if (d == local) {
    send_datagram(local, len, d_slot.address);
  } else {
    commit_datagram(len, d_slot.address);
  }
}

void send_state_none(int dest) {
  const Slot& d_slot = slot_at(dest);
  uint8_t d[STATE_NONE_SIZE] = {};
  put_state_header(d, MSG_STATE_NONE, d_slot);
  send_datagram(d, STATE_NONE_SIZE, d_slot.address);
}
