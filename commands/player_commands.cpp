/*
 * Carries out the rider and race commands: entering or leaving the next race, gate choice, ignore
 * modes, kicks, server and gate locks, mutes, slot and player limits, the reserved-uid list and
 * player listings. Each handler receives the line from its command word on. It reads arguments
 * through the interpreter's token helpers or the local saturating integer reader, then answers the
 * issuer with send_message. Changes go straight into the shared slot table, g_state and g_config.
 * Loops over lists of slot or uid tokens rely on the cursor moving forward on every path, or they
 * would never end. Mutes are also recorded through add_ban so that they last across a
 * reconnection.
 */
#include "commands/player_commands.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/bans.h"
#include "commands/interpreter.h"
#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "net/connection.h"
#include "net/slots.h"
#include "race/messages.h"
#include "race/race.h"

namespace {

// Users see gates 1..160, while slots store them 0-based as gate_preference.
constexpr int GATE_COUNT = 160;
// Applies when "mute <uid>" gives no number; an explicit 0 means without end.
constexpr int MUTE_DEFAULT_MINUTES = 60;

// Reads a decimal integer at p as strtol does (leading blanks, sign), with
// out-of-range values saturated to 32 bits. False when no digit was read.
bool read_int(const char** p, int32_t* out) {
  char* stop = nullptr;
  // strtoll skips leading blanks itself, so the cursor may sit before the next token's blanks.
  long long v = strtoll(*p, &stop, 10);
  if (stop == *p) return false;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  *p = stop;
  return true;
}

const char* skip_token(const char* p) {
  p = skip_blanks(p);
  while (*p != '\0' && !is_blank(*p)) ++p;
  // Steps over one token and its trailing blanks. Loops use it to pass a token the parser
  // rejected.
  return skip_blanks(p);
}

// The token at p up to its first blank, cut to fit out.
template <size_t N>
void token_text(const char* p, char (&out)[N]) {
  p = skip_blanks(p);
  size_t len = 0;
  while (len < N - 1 && p[len] != '\0' && !is_blank(p[len])) ++len;
  memcpy(out, p, len);
  out[len] = '\0';
}

// The argument word at p is exactly word (followed by a blank or the end).
bool argument_is(const char* p, const char* word) { return word_matches(p, word); }

// 0 NONE, 1 SPECS, 2 ALL; -1 for any other word.
int ignore_mode_named(const char* p) {
  // word_matches requires a blank or the end after the word, so "allx" matches nothing while "all
  // extra" matches "all".
  if (argument_is(p, "none")) return 0;
  if (argument_is(p, "specs")) return 1;
  if (argument_is(p, "all")) return 2;
  return -1;
}

const char* ignore_mode_name(int32_t mode) {
  // A stored mode outside 0..2 is shown under the name of mode 0.
  if (mode < 0 || mode > 2) mode = 0;
  return SLOT_STATUS_NAMES[IGNORE_MODE_NAME_BASE + mode];
}

const char* status_name(int32_t status) {
  // Any status outside SLOT_EMPTY..SLOT_ZOMBIE prints "?" instead of indexing past the names.
  if (status < SLOT_EMPTY || status > SLOT_ZOMBIE) return "?";
  return SLOT_STATUS_NAMES[status];
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive (ASCII) substring test.
bool contains_folded(const char* haystack, const char* needle, size_t needle_len) {
  size_t hay_len = strlen(haystack);
  if (needle_len > hay_len) return false;
  // Tries each start position where the whole needle still fits. For example, "Bob" against "OB"
  // fails at 0 and matches at 1. An empty needle would match anything, but listplayers only calls
  // this with a non-empty filter.
  for (size_t at = 0; at + needle_len <= hay_len; ++at) {
    size_t i = 0;
    while (i < needle_len && fold(haystack[at + i]) == fold(needle[i])) ++i;
    if (i == needle_len) return true;
  }
  return false;
}

bool uid_reserved(int32_t uid, int32_t* index) {
  for (int32_t i = 0; i < g_config.reserved_count; ++i) {
    if (g_config.reserved_uids[i] == uid) {
      // index may be null when the caller only needs to know whether the uid is listed.
      if (index != nullptr) *index = i;
      return true;
    }
  }
  return false;
}

void set_server_locked(int issuer, int value) {
  // While set, choose_next_race refuses status changes for every rider.
  g_state.server_locked = value;
  const char* text = value ? "Server is now locked" : "Server is now unlocked";
  send_message(issuer, "%c%s", KIND_TEXT, text);
  log_printf("%s\n", text);
}

void set_gate_locked(int issuer, int value) {
  g_state.gate_locked = value;
  const char* text = value ? "Gate is now locked" : "Gate is now unlocked";
  send_message(issuer, "%c%s", KIND_TEXT, text);
  log_printf("%s\n", text);
}

// Shared by "spectate"/"spec" (sit_out 1) and "play" (sit_out 0).
void choose_next_race(int issuer, int32_t sit_out) {
  // A race_running of 0 is treated as a restart in progress, and the status stays as it was.
  if (g_state.race_running == 0) {
    send_message(issuer, "%cCan't change status while restarting race", KIND_TEXT);
    return;
  }
  if (g_state.server_locked) {
    send_message(issuer, "%cCan't change status while server is locked", KIND_TEXT);
    return;
  }
  send_message(issuer, sit_out ? "%cEntry for next race withdrawn" : "%cEntered in next race", KIND_TEXT);
  // The choice is stored before move_to_join_order_end runs for the same slot.
  slot_at(issuer).sit_out = sit_out;
  move_to_join_order_end(issuer);
}

// Shared by "forceplay" (sit_out 0, "in") and "forcespec" (sit_out 1, "out").
void force_next_race(int issuer, const char* line, int32_t sit_out, const char* word) {
  const char* cursor = rest_of_line(line);
  // The "all" form changes only connected slots, and it skips move_to_join_order_end, unlike the
  // per-slot path.
  if (argument_is(cursor, "all")) {
    for (int n = 0; n < MAX_SLOTS; ++n) {
      Slot& s = slot_at(n);
      if (slot_is_connected(s)) s.sit_out = sit_out;
    }
    send_message(issuer, "%cAll slots are now %s", KIND_TEXT, word);
    return;
  }
  while (*cursor != '\0') {
    int target = MAX_SLOTS;
    if (!parse_slot_arg_or_reply(issuer, &cursor, &target)) {
      // The failed parse leaves the cursor at the bad token, so it must be skipped here or the
      // loop would never end.
      cursor = skip_token(cursor);
      continue;
    }
    move_to_join_order_end(target);
    Slot& s = slot_at(target);
    // An "sN" token may name a slot that is not connected, since only uid lookups are restricted
    // to connected slots. Such a slot is reported and left unchanged, and the loop goes on.
    if (!slot_is_connected(s)) {
      send_message(issuer, "%cSlot %d is not active", KIND_TEXT, target);
      continue;
    }
    send_message(issuer, "%cSlot %d (%s) is %s", KIND_TEXT, target, rider_name(s), word);
    s.sit_out = sit_out;
  }
}

// The mute's ban entry keeps the rider muted across reconnections.
void record_mute_ban(int issuer, int32_t uid, int32_t minutes) {
  // The "(mute)" tag makes check_ban admit the rider on a later identification and mute it through
  // apply_ban_tags, instead of refusing it.
  if (add_ban(uid, minutes, "(mute)") >= 0) {
    send_message(issuer, "%cAdded ID %d to ban list (mute)", KIND_TEXT, uid);
  } else {
    send_message(issuer, "%cError banning ID %d (mute)", KIND_TEXT, uid);
  }
}

}  // namespace

void cmd_spectate(int issuer, const char*) { choose_next_race(issuer, 1); }

void cmd_play(int issuer, const char*) { choose_next_race(issuer, 0); }

void cmd_gate(int issuer, const char* line) {
  if (g_state.gate_locked) {
    send_message(issuer, "%cCan't change gate while the gate is locked", KIND_TEXT);
    return;
  }
  int32_t gate = GATE_COUNT;
  // With no number, the initial 160 stays and passes the range check, so a bare "gate" chooses
  // gate 160.
  scan_int_arg(line, &gate);
  if (gate < 1 || gate > GATE_COUNT) {
    send_message(issuer, "%cUsage: gate <1-%d>", KIND_TEXT, GATE_COUNT);
    return;
  }
  // For example, "gate 5" stores 4.
  slot_at(issuer).gate_preference = gate - 1;
  send_message(issuer, "%cYour gate preference is now set to %d", KIND_TEXT, gate);
}

void cmd_ignore(int issuer, const char* line) {
  Slot& s = slot_at(issuer);
  int mode = ignore_mode_named(rest_of_line(line));
  // A missing or unknown word leaves the mode alone, so a bare "ignore" just reports the current
  // mode.
  if (mode >= 0) s.ignore_mode = mode;
  send_message(issuer, "%cIgnoring %s when racing", KIND_TEXT, ignore_mode_name(s.ignore_mode));
}

void cmd_allignore(int issuer, const char* line) {
  int mode = ignore_mode_named(rest_of_line(line));
  if (mode < 0) {
    send_message(issuer, "%cBad/missing parameter for allignore", KIND_TEXT);
    return;
  }
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& s = slot_at(n);
    if (slot_is_connected(s)) s.ignore_mode = mode;
  }
  send_message(issuer, "%cEveryone is now ignoring %s when racing", KIND_TEXT, ignore_mode_name(mode));
  log_printf("Everyone is now ignoring %s when racing\n", ignore_mode_name(mode));
}

void cmd_kick(int issuer, const char* line) {
  int32_t target = -1;
  // This takes only a plain slot number. "s5" or a missing number leaves -1 and draws the usage
  // reply.
  scan_int_arg(line, &target);
  if (target < 0 || target >= MAX_SLOTS) {
    send_message(issuer, "%cUsage: kick <slot number>", KIND_TEXT);
    return;
  }
  Slot& s = slot_at(target);
  if (!slot_is_connected(s)) {
    send_message(issuer, "%cThat slot is not active", KIND_TEXT);
    return;
  }
  // A rider who reached the course-cut limit may be removed by anyone.
  if ((s.flags & FLAG_KICKABLE) == 0 && issuer_level(issuer) < LEVEL_MARSHAL) {
    send_message(issuer, "%cNot authorized to kick that player", KIND_TEXT);
    return;
  }
  // Kicking works in two steps: the first kick black-flags the rider, and a kick on a slot that is
  // already black-flagged nukes it.
  if (s.standing != STANDING_BLACK_FLAGGED) {
    log_printf("Slot %d (%s) has been black flagged\n", target, rider_name(s));
    broadcast_message("%cWaving black flag at %s...", KIND_TEXT, rider_name(s));
    s.standing = STANDING_BLACK_FLAGGED;
    s.notice_time = 0;
    return;
  }
  log_printf("Slot %d (%s) has been nuked\n", target, rider_name(s));
  broadcast_message("%cNuking %s...", KIND_TEXT, rider_name(s));
  if (s.status == SLOT_PLAYER) {
    // Kept as a Zombie for the results; the new session shuts the client out.
    s.status = SLOT_ZOMBIE;
    s.session_id = new_session_id();
  } else {
    // A rider who is not a player has nothing to keep for the results, so the slot is cleared
    // outright.
    reset_slot(target);
  }
}

void cmd_lock(int issuer, const char*) { set_server_locked(issuer, 1); }

void cmd_unlock(int issuer, const char*) { set_server_locked(issuer, 0); }

void cmd_lockgate(int issuer, const char*) { set_gate_locked(issuer, 1); }

void cmd_unlockgate(int issuer, const char*) { set_gate_locked(issuer, 0); }

void cmd_forceplay(int issuer, const char* line) { force_next_race(issuer, line, 0, "in"); }

void cmd_forcespec(int issuer, const char* line) { force_next_race(issuer, line, 1, "out"); }

void cmd_forcegate(int issuer, const char* line) {
  const char* cursor = rest_of_line(line);
  while (*cursor != '\0') {
    int target = MAX_SLOTS;
    if (!parse_slot_arg_or_reply(issuer, &cursor, &target)) {
      cursor = skip_token(cursor);
      continue;
    }
    Slot& s = slot_at(target);
    if (!slot_is_connected(s)) {
      send_message(issuer, "%cSlot %d is not active", KIND_TEXT, target);
      // Unlike forceplay, an inactive slot or a bad gate stops the rest of the line. Pairs earlier
      // on the line stay applied.
      return;
    }
    int32_t gate = 0;
    const char* at = cursor;
    // The number is read from a copy of the cursor, and skip_token then passes the whole token, so
    // "3x" gives gate 3 without "x" being read as the next slot token.
    if (!read_int(&at, &gate)) {
      send_message(issuer, "%cCan't parse gate for slot %d (uid %d)", KIND_TEXT, target, s.uid);
      return;
    }
    cursor = skip_token(cursor);
    if (gate < 1 || gate > GATE_COUNT) {
      send_message(issuer, "%cGate out of range for slot %d (uid %d)", KIND_TEXT, target, s.uid);
      return;
    }
    // For example, "forcegate s2 5 123 7" puts slot 2 on gate 5 (stored 4) and uid 123's slot on
    // gate 7.
    send_message(issuer, "%cSlot %d (uid %d %s) is now on gate %d", KIND_TEXT, target, s.uid, rider_name(s), gate);
    s.gate_preference = gate - 1;
  }
}

void cmd_mute(int issuer, const char* line) {
  const char* cursor = rest_of_line(line);
  if (argument_is(cursor, "all")) {
    send_message(issuer, "%c'mute all' is now obsolete", KIND_TEXT);
    return;
  }
  int32_t uid = 0;
  if (!parse_uid_arg(&cursor, &uid)) {
    char token[32];
    copy_token(cursor, token);
    send_message(issuer, "%cCan't find UID for %s", KIND_TEXT, token);
    return;
  }
  int32_t minutes = MUTE_DEFAULT_MINUTES;  // 0: without end
  // The cursor already sits past the uid and its blanks. "mute 123 0" mutes without end, and "mute
  // 123 abc" keeps 60 minutes.
  read_int(&cursor, &minutes);
  // Every connected slot with the uid is muted now. The ban below is recorded even when no slot
  // matched, and a full list does not undo these mutes.
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& s = slot_at(n);
    if (!slot_is_connected(s) || s.uid != uid) continue;
    send_message(issuer, "%cSlot %d (%s) is muted", KIND_TEXT, n, rider_name(s));
    s.flags |= FLAG_MUTED;
  }
  record_mute_ban(issuer, uid, minutes);
}

void cmd_maxclients(int issuer, const char* line) {
  // The command word is skipped explicitly, because read_int only skips blanks.
  const char* cursor = skip_token(line);
  int32_t max = -1;
  int32_t reserved = -1;
  // As scanf "%*s %d %d": the second number is read only after the first.
  if (read_int(&cursor, &max)) read_int(&cursor, &reserved);
  if (max < 0) {
    send_message(issuer, "%cUsage: maxclients <max> [reserved]", KIND_TEXT);
    return;
  }
  // The value is clamped to the slot table, so "maxclients 200 10" opens 160 slots with 10
  // reserved. Reserved is not checked against max.
  g_config.max_clients = max < MAX_SLOTS ? max : MAX_SLOTS;
  // Without a second number, the reserved count stays at its previous value.
  if (reserved >= 0) g_config.reserved_clients = reserved < MAX_SLOTS ? reserved : MAX_SLOTS;
  send_message(issuer, "%c%d slots are now open (%d reserved)", KIND_TEXT, g_config.max_clients,
               g_config.reserved_clients);
  log_printf("%d slots are now open (%d reserved)\n", g_config.max_clients, g_config.reserved_clients);
}

void cmd_maxplayers(int issuer, const char* line) {
  int32_t max = -1;
  scan_int_arg(line, &max);
  if (max < 0) {
    send_message(issuer, "%cUsage: maxplayers <max>", KIND_TEXT);
    return;
  }
  // "maxplayers 0" passes the usage check and is then raised to 1.
  if (max < 1) max = 1;
  if (max > MAX_SLOTS) max = MAX_SLOTS;
  g_config.max_players = max;
  send_message(issuer, "%c%d player slots are now open", KIND_TEXT, max);
  log_printf("%d player slots are now open\n", max);
}

// Reads the next uid of a reserve list command; replies and returns false
// when the token is no uid or a negative one.
static bool next_reserve_uid(int issuer, const char** cursor, int32_t* uid) {
  // parse_uid_arg also accepts "sN" for the uid of a connected or Zombie slot.
  if (!parse_uid_arg(cursor, uid)) {
    char token[64];
    token_text(*cursor, token);
    send_message(issuer, "%cCan't convert '%s' to a UID", KIND_TEXT, token);
    return false;
  }
  // A token like "-3" parses as a uid but is refused here.
  if (*uid < 0) {
    send_message(issuer, "%cBad UID %d", KIND_TEXT, *uid);
    return false;
  }
  return true;
}

void cmd_reserve(int issuer, const char* line) {
  const char* cursor = rest_of_line(line);
  if (argument_is(cursor, "all")) {
    for (int n = 0; n < MAX_SLOTS; ++n) {
      const Slot& s = slot_at(n);
      // A uid already in the list is skipped. This also covers two slots sharing a uid, because
      // the list is checked after each addition.
      if (!slot_is_connected(s) || uid_reserved(s.uid, nullptr)) continue;
      if (g_config.reserved_count >= MAX_RESERVED_UIDS) {
        send_message(issuer, "%cToo many reserved uids", KIND_TEXT);
        return;
      }
      g_config.reserved_uids[g_config.reserved_count++] = s.uid;
      send_message(issuer, "%cAdded UID %d to reserved list", KIND_TEXT, s.uid);
    }
    return;
  }
  while (*cursor != '\0') {
    int32_t uid = 0;
    if (!next_reserve_uid(issuer, &cursor, &uid)) return;
    // The limit is tested before the duplicate check, so a full list reports "Too many" even for a
    // uid that is already reserved.
    if (g_config.reserved_count >= MAX_RESERVED_UIDS) {
      send_message(issuer, "%cToo many reserved UIDs", KIND_TEXT);
      return;
    }
    if (uid_reserved(uid, nullptr)) {
      send_message(issuer, "%cUID %d is already reserved", KIND_TEXT, uid);
      continue;
    }
    g_config.reserved_uids[g_config.reserved_count++] = uid;
    send_message(issuer, "%cAdded UID %d to reserved list", KIND_TEXT, uid);
  }
}

void cmd_unreserve(int issuer, const char* line) {
  const char* cursor = rest_of_line(line);
  if (argument_is(cursor, "all")) {
    // Resetting the count is enough, since only entries 0..count-1 are ever read.
    g_config.reserved_count = 0;
    send_message(issuer, "%cReserved list cleared", KIND_TEXT);
    return;
  }
  while (*cursor != '\0') {
    int32_t uid = 0;
    if (!next_reserve_uid(issuer, &cursor, &uid)) return;
    int32_t at = 0;
    if (!uid_reserved(uid, &at)) {
      send_message(issuer, "%cUID %d is not reserved", KIND_TEXT, uid);
      // Unlike reserve's duplicate case, an unreserved uid stops the rest of the line.
      return;
    }
    int32_t* list = g_config.reserved_uids;
    // The tail shifts down one place to keep the order. With count 5 and at 1, three entries move.
    memmove(&list[at], &list[at + 1], static_cast<size_t>(g_config.reserved_count - 1 - at) * sizeof list[0]);
    --g_config.reserved_count;
    send_message(issuer, "%cRemoved UID %d from reserved list", KIND_TEXT, uid);
  }
}

void cmd_listplayers(int issuer, const char* line) {
  // The filter is the whole rest of the line, blanks included. An empty filter lists every slot.
  const char* filter = rest_of_line(line);
  size_t filter_len = strlen(filter);
  int found = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    // Unlike most commands here, the listing includes every non-empty slot, Zombies too.
    if (s.status == SLOT_EMPTY) continue;
    char number[RIDER_NUMBER_MAX + 1];
    rider_number(s, number);
    // A slot is shown when the filter appears, ignoring ASCII case, in either its name or its
    // number.
    if (filter_len > 0 && !contains_folded(rider_name(s), filter, filter_len) &&
        !contains_folded(number, filter, filter_len)) {
      continue;
    }
    char gate[16] = "Spec";
    // A rider sitting out shows "Spec"; any other rider shows the 1-based gate.
    if (!s.sit_out) snprintf(gate, sizeof gate, "%d", s.gate_preference + 1);
    // "down" is the time since the slot was last heard, printed with three decimals.
    send_message(issuer, "%cslot=%d id=%d status=%s gate=%s down=%.3f number=%s name=%s", KIND_TEXT, n, s.uid,
                 status_name(s.status), gate, g_state.now - s.last_heard, number, rider_name(s));
    ++found;
  }
  send_message(issuer, "%c%d found", KIND_TEXT, found);
}

void cmd_debugplayers(int issuer, const char*) {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status == SLOT_EMPTY) continue;
    char number[RIDER_NUMBER_MAX + 1];
    rider_number(s, number);
    // Prints the same slots as listplayers, unfiltered, with the slot's reliable sequence, queue,
    // resend and timing counters added.
    send_message(issuer,
                 "%cslot=%d id=%d status=%s nri=%d nro=%d q=%d rs=%d te=%d tp=%d down=%.3f number=%s name=%s",
                 KIND_TEXT, n, s.uid, status_name(s.status), static_cast<int>(s.reliable_in_seq),
                 static_cast<int>(s.reliable_out_seq), s.reliable_queue_len, s.resend_count, s.timing_cursor,
                 s.timing_batches, g_state.now - s.last_heard, number, rider_name(s));
  }
  // A final line gives the server-wide reliable message totals and the count that erode dropped.
  send_message(issuer, "%creliable_sent=%d reliable_held=%d erode_dropped=%d", KIND_TEXT, g_state.reliable_sent,
               g_state.reliable_held, g_race.erode_dropped);
}
