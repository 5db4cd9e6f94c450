/*
 * Handles the datagrams that move a client's slot through its life. Connect hands out a Reserved
 * slot and a random session id. Identify checks version, ban and password, then makes the slot a
 * player or a spectator. Roster requests walk the other riders one datagram at a time, and
 * disconnect turns a player into a zombie or frees the slot. Every handler except connect first
 * checks the slot number and session id, and drops the datagram when the slot is not accepted.
 * They share the slot table, g_state's clock and flags, and g_config's limits.
 */
#include "net/connection.h"

#include <cstdio>
#include <cstring>

#include "commands/bans.h"
#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/rmd160.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/lineup.h"
#include "race/messages.h"
#include "race/race.h"

namespace {

// With the longest accepted identify, 551 bytes, the info is 551 - 41 = 510 bytes, exactly
// RIDER_INFO_MAX.
constexpr int IDENTIFY_MIN_INFO = 41;           // rider info starts at this byte
constexpr int IDENTIFY_MAX_LEN = 551;           // longer: the info is not taken
constexpr int RIDER_INFO_MAX = 510;             // bytes of rider info kept
constexpr double SILENT_RESERVED_TAKEOVER = 30.0;  // seconds
constexpr uint32_t CONNECT_ACCEPTED_CONSTANT = 6;
// One past any real slot index; sent as the gate to a requester that is not a player.
constexpr int32_t NO_GATE = MAX_SLOTS;

// A field of `connect` the datagram does not fully hold counts as 0.
uint32_t connect_field(const uint8_t* data, int len, int offset) {
  // For example, the field at offset 9 needs len of at least 13.
  return len >= offset + 4 ? get_u32(data + offset) : 0;
}

void send_connect_refused(const IpAddress& to) {
  uint8_t d[1] = {MSG_CONNECT_REFUSED};
  send_datagram(d, 1, to);
}

// Live slots are counted as reserved-uid or other. Admins are limited only by MAX_SLOTS, reserved
// uids by max_clients, and everyone else also leaves reserved_clients free. For example, with
// max_clients 10, reserved_clients 2, one live reserved slot and 6 others, a reserved uid gets 10
// - 7 = 3 places and any other uid gets 10 - 2 - 6 = 2.
int free_places(int32_t uid) {
  int reserved = 0;
  int others = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (!slot_is_live(s, g_state.now)) continue;  // does not count against the limits
    (s.flags & FLAG_RESERVE_UID ? reserved : others) += 1;
  }
  if (uid_in_list(uid, g_config.admins, g_config.admin_count)) {
    int f = MAX_SLOTS - (reserved + others);
    return f > 0 ? f : 0;
  }
  int f = g_config.max_clients - (reserved + others);
  if (f <= 0) return 0;
  if (!uid_in_list(uid, g_config.reserved_uids, g_config.reserved_count)) {
    f = g_config.max_clients - g_config.reserved_clients - others;
    if (f < 0) f = 0;
  }
  return f;
}

// A repeated connect from the same address reuses its Reserved slot, so retries do not take
// further slots; MAX_SLOTS means none.
int find_recyclable(const IpAddress& from) {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status == SLOT_RESERVED && s.address_len == 16 && s.address == from) return n;
  }
  return MAX_SLOTS;
}

// The first Empty slot; failing that, the Reserved slot silent longest if it
// has been silent for over 30 s, so that spoofed connects cannot hold every
// slot for good.
int find_free_slot() {
  int quietest = MAX_SLOTS;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status == SLOT_EMPTY) return n;
    if (s.status == SLOT_RESERVED && s.last_heard + SILENT_RESERVED_TAKEOVER < g_state.now &&
        (quietest == MAX_SLOTS || s.last_heard < slot_at(quietest).last_heard)) {
      quietest = n;
    }
  }
  // The taken-over slot is reset, so the caller fills it just like an Empty one.
  if (quietest != MAX_SLOTS) {
    log_printf("Taking over silent slot %d\n", quietest);
    reset_slot(quietest);
  }
  return quietest;
}

void format_ip(const IpAddress& a, char* buf, size_t size) {
  snprintf(buf, size, "%u.%u.%u.%u", a.ip >> 24, (a.ip >> 16) & 0xFF, (a.ip >> 8) & 0xFF, a.ip & 0xFF);
}

void take_rider_info(Slot& slot, const uint8_t* data, int len) {
  if (len >= IDENTIFY_MIN_INFO && len <= IDENTIFY_MAX_LEN) {
    int info_len = len - IDENTIFY_MIN_INFO;
    if (info_len > RIDER_INFO_MAX) info_len = RIDER_INFO_MAX;
    // Escape removal only drops bytes, so kept is never more than info_len.
    int kept = remove_escapes(data + IDENTIFY_MIN_INFO, info_len, slot.rider_info);
    slot.rider_info[kept] = '\0';
  } else {
    strcpy(slot.rider_info, "yz250f\n999\nrider info too long");
  }
  memcpy(slot.pending_info, slot.rider_info, sizeof slot.pending_info);
}

// True when the password check passes (or does not apply).
bool check_password(int n, uint32_t answer, const IpAddress& from) {
  Slot& slot = slot_at(n);
  // State 1 is set by a connect that asked for a password, and only that state is checked; after a
  // pass it becomes 2, so later identifies skip the check.
  if (slot.password_state != 1) return true;
  // With no server password, no answer passes.
  if (g_config.password != nullptr && password_answer(g_config.password, slot.session_id) == answer) {
    slot.password_state = 2;
    return true;
  }
  log_printf("Slot %d (%s) sent invalid password\n", n, rider_name(slot));
  send_notice("Bad password", from);
  // A 32-bit answer must not be open to guessing by retries on one session.
  slot.password_failures += 1;
  if (slot.password_failures >= MAX_PASSWORD_FAILURES) reset_slot(n);
  return false;
}

bool another_player_present(int n) {
  for (int k = 0; k < MAX_SLOTS; ++k) {
    if (k == n) continue;  // the identifying slot itself
    const Slot& s = slot_at(k);
    // While locked, zombies count as present too, however long they have been silent; otherwise
    // only players heard within SLOT_LIVE_SECONDS count.
    if (g_state.server_locked) {
      if (s.status == SLOT_PLAYER || s.status == SLOT_ZOMBIE) return true;
    } else if (s.status == SLOT_PLAYER && s.last_heard + SLOT_LIVE_SECONDS >= g_state.now) {
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t new_session_id() {
  // 0 is never handed out as an id.
  uint32_t id = 0;
  while (id == 0) g_platform.random_bytes(&id, sizeof id);
  return id;
}

// Copies bytes while dropping each ESC sequence: the ESC, an optional '[', then every byte up to
// the final one in 64..126, which the loop's own ++i steps over. For example, "a ESC [ 3 1 m b"
// yields "ab" and returns 2. No NUL is written.
int remove_escapes(const uint8_t* src, int len, char* dst) {
  int out = 0;
  for (int i = 0; i < len; ++i) {
    if (src[i] != 27) {
      dst[out++] = static_cast<char>(src[i]);
      continue;
    }
    ++i;
    if (i < len && src[i] == '[') ++i;
    while (i < len && !(src[i] >= 64 && src[i] <= 126)) ++i;  // parameter bytes, 128 up included
  }
  return out;
}

void handle_connect(const uint8_t* data, int len, const IpAddress& from) {
  uint32_t password_flag = connect_field(data, len, 1);
  auto uid = static_cast<int32_t>(connect_field(data, len, 5));
  auto version = static_cast<int32_t>(connect_field(data, len, 9));

  int f = free_places(uid);
  // A connect that asks for a password goes ahead even when free_places reports no room.
  if (password_flag == 0 && f <= 0) {
    send_connect_refused(from);
    return;
  }
  // A recycled slot keeps its session id, so the reply repeats the id already given.
  int n = find_recyclable(from);
  if (n != MAX_SLOTS) {
    log_printf("Recycling slot %d\n", n);
  } else {
    n = find_free_slot();
    if (n == MAX_SLOTS) {
      send_connect_refused(from);
      return;
    }
    Slot& fresh = slot_at(n);
    fresh.last_heard = g_state.now;
    fresh.last_active = g_state.now;
    fresh.status = SLOT_RESERVED;
    fresh.race_number = g_state.race_number;
    fresh.session_id = new_session_id();
    fresh.address = from;
    fresh.address_len = 16;
  }
  Slot& slot = slot_at(n);
  slot.client_version = version;
  // This is set again on a recycled slot, so the latest connect decides whether a password is
  // asked.
  slot.password_state = password_flag != 0 ? 1 : 0;
  if (uid_in_list(uid, g_config.reserved_uids, g_config.reserved_count)) {
    slot.flags |= FLAG_RESERVE_UID;
    slot.uid = uid;
  }
  char ip[16];
  format_ip(from, ip, sizeof ip);
  log_printf("AF_INET %s:%d Sending session id %x to slot %d %s\n", ip, from.port, slot.session_id, n,
             password_flag != 0 ? "(password)" : "(normal)");
  // An f of 1 means this connect took the last place.
  if (f == 1) log_printf("Server is now full\n");

  uint8_t reply[13];
  reply[0] = MSG_CONNECT_ACCEPTED;
  put_u32(reply + 1, static_cast<uint32_t>(n));
  put_u32(reply + 5, slot.session_id);
  put_u32(reply + 9, CONNECT_ACCEPTED_CONSTANT);
  send_datagram(reply, sizeof reply, from);
}

void handle_identify(const uint8_t* data, int len, const IpAddress& from) {
  // Bytes 1 and 5 are the slot number and session id; MAX_SLOTS means the datagram is dropped.
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  Slot& slot = slot_at(n);
  uint32_t answer = get_u32(data + 9);
  // A uid set at connect for a reserved uid is kept; otherwise the identify's field at byte 13
  // fills it.
  if (slot.uid == 0) slot.uid = static_cast<int32_t>(get_u32(data + 13));
  take_rider_info(slot, data, len);

  // client_version comes from the connect datagram.
  if (slot.client_version < g_config.min_version) {
    send_notice("Your client is too old for this server", from);
    return;
  }
  char refusal[NOTICE_TEXT_MAX + 1];
  if (!check_ban(n, from.ip, refusal, sizeof refusal)) {
    send_notice(refusal, from);
    return;
  }
  if (!check_password(n, answer, from)) return;

  // This is taken before the status changes, so "connected" is broadcast only on the first
  // identify, not on repeated ones.
  bool was_reserved = slot.status == SLOT_RESERVED;
  // A rider who finds nobody else becomes the player and a race is prepared. A player that
  // identifies again keeps its status and prepares no new race.
  if (another_player_present(n)) {
    slot.status = SLOT_SPECTATOR;
  } else if (slot.status != SLOT_PLAYER) {
    slot.status = SLOT_PLAYER;
    prepare_race();
  }
  slot.sit_out = g_state.server_locked ? 1 : 0;
  move_to_join_order_end(n);
  log_printf("Slot %d (%s) identified uid=%d\n", n, rider_name(slot), slot.uid);
  if (was_reserved) broadcast_message("%c%s connected", KIND_TEXT, rider_name(slot));
  slot.standing = 1;
  write_lineup();
  send_race_info(from);
}

void handle_roster_request(const uint8_t* data, int len, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  // A slot that has not identified proved nothing: the rider descriptions it
  // would be sent are many times the request, and its source may be forged.
  if (slot_at(n).status == SLOT_RESERVED) return;
  // A request made for an earlier race number is ignored.
  if (static_cast<int32_t>(get_u32(data + 9)) != g_state.race_number) return;  // stale
  uint32_t start = 0;
  if (data[0] == MSG_ROSTER_NEXT) {
    if (len < 17) return;
    start = get_u32(data + 13) + 1;  // wraps to 0 for 0xFFFFFFFF: a fresh walk
  }
  uint8_t reply[9 + RIDER_INFO_SIZE];
  put_u32(reply + 1, static_cast<uint32_t>(g_state.race_number));
  // Each request gets one reply: the first player or zombie at or after start, other than the
  // requester. The client asks again with MSG_ROSTER_NEXT and the index it last received. Once
  // none is left, the end reply carries the requester's own gate and info.
  for (uint32_t k = start; k < MAX_SLOTS; ++k) {
    const Slot& s = slot_at(static_cast<int>(k));
    if (static_cast<int>(k) == n || (s.status != SLOT_PLAYER && s.status != SLOT_ZOMBIE)) continue;
    reply[0] = MSG_ROSTER_ENTRY;
    put_u32(reply + 5, k);
    // This bound keeps the reply within its buffer: at most 9 + RIDER_INFO_SIZE - 1 bytes.
    size_t info_len = strnlen(s.rider_info, RIDER_INFO_SIZE - 1);
    memcpy(reply + 9, s.rider_info, info_len);
    send_datagram(reply, static_cast<int>(9 + info_len), from);
    return;
  }
  const Slot& self = slot_at(n);
  reply[0] = MSG_ROSTER_END;
  put_u32(reply + 5, static_cast<uint32_t>(self.status == SLOT_PLAYER ? self.gate : NO_GATE));
  size_t info_len = strnlen(self.rider_info, RIDER_INFO_SIZE - 1);
  memcpy(reply + 9, self.rider_info, info_len);
  send_datagram(reply, static_cast<int>(9 + info_len), from);
}

void handle_disconnect(const uint8_t* data, int, const IpAddress& from) {
  // The acknowledgement goes out before any check of the datagram.
  send_padded16(MSG_DISCONNECT_ACK, 0, from);
  uint32_t number = get_u32(data + 1);
  if (number >= MAX_SLOTS) return;
  int n = static_cast<int>(number);
  Slot& slot = slot_at(n);
  // Zombies and black-flagged slots may still say goodbye.
  if (slot.status == SLOT_EMPTY || slot.session_id != get_u32(data + 5)) return;
  slot.address = from;
  slot.address_len = 16;
  slot.last_heard = g_state.now;
  // Only spectators and players were announced. A zombie that says goodbye again, or a Reserved
  // slot, is reset without a message.
  bool announced = slot.status == SLOT_SPECTATOR || slot.status == SLOT_PLAYER;
  if (announced) {
    log_printf("Slot %d (%s) disconnected\n", n, rider_name(slot));
    broadcast_message("%c%s disconnected", KIND_TEXT, rider_name(slot));
  }
  if (slot.status == SLOT_PLAYER) {
    slot.status = SLOT_ZOMBIE;  // stays in the results until the race is over
  } else {
    reset_slot(n);
  }
  if (announced) write_lineup();
}

void send_race_info(const IpAddress& to) {
  // The header is 37 bytes: the type, four 32-bit fields and the 20-byte hash. The track name
  // follows, without its NUL.
  uint8_t d[37 + sizeof g_track_info.dir];
  d[0] = MSG_RACE_INFO;
  put_u32(d + 1, static_cast<uint32_t>(g_state.race_number));
  put_u32(d + 5, static_cast<uint32_t>(g_config.race_ticks));
  put_u32(d + 9, static_cast<uint32_t>(g_config.laps));
  put_u32(d + 13, static_cast<uint32_t>(g_race.start_tick));
  memcpy(d + 17, g_track_info.hash, 20);
  size_t dir_len = strnlen(g_track_info.dir, sizeof g_track_info.dir - 1);
  memcpy(d + 37, g_track_info.dir, dir_len);
  send_datagram(d, static_cast<int>(37 + dir_len), to);
}

void handle_ready_datagram(const uint8_t* data, int, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  // The 32-bit value at byte 9 is passed to handle_ready.
  handle_ready(n, static_cast<int32_t>(get_u32(data + 9)));
}
