/*
 * Sets up each race, decides when it starts, and decides whether a vote restarts it. prepare_race
 * clears the per-race state, settles each slot's status and rider info, caps the number of
 * Players, advances the race number and assigns gates. After that, handle_ready, record_progress
 * and vote_restart act only on client reports that carry the current race number. evaluate_restart
 * may call prepare_race again. Progress reports go into g_progress_log in arrival order, and
 * g_race points at the leader's entry and the latest one. Vote counts are rebuilt from the slots
 * on each call; votes_cast only tells whether anyone has voted.
 */
#include "race/race.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/interpreter.h"
#include "commands/race_settings.h"
#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "race/lineup.h"
#include "race/messages.h"
#include "race/records.h"

RaceState g_race;
// Filled in arrival order; once PROGRESS_LOG_CAP entries are stored, further reports in the race
// are dropped.
ProgressEntry g_progress_log[PROGRESS_LOG_CAP];

namespace {

// At 128 ticks a second the base is 1664 ticks; draw_start_tick adds 0 to 255, so the drop falls
// between tick 1664 and 1919.
constexpr int32_t GATE_DROP_BASE = 13 * 128;  // ticks: the gate drops 13 to 15 s after the start

uint32_t lcg_step(uint32_t s) { return s * 1103515245u + 12345u; }

int32_t draw_start_tick() {
  // The millisecond clock adds 0 to 990, in steps of 10, to the session seed. The seed then moves
  // two generator steps per draw, and the high bits of the first step pick the offset.
  auto m = static_cast<uint32_t>((clock_ms() % 100) * 10);
  uint32_t a = lcg_step(g_state.session_seed + m);
  uint32_t b = lcg_step(a);
  g_state.session_seed = b;
  return GATE_DROP_BASE + static_cast<int32_t>((a >> 16) % 256);
}

bool heard_recently(const Slot& s) { return s.last_heard + SLOT_LIVE_SECONDS >= g_state.now; }

// The name is the info's last line; info without any newline gives "Unnamed".
const char* name_of_info(const char* info) {
  const char* last = strrchr(info, '\n');
  return last != nullptr ? last + 1 : "Unnamed";
}

// A bike matches a class entry when the entry is the start of the rider info
// and the bike ends right after it (end, "|", "(" or the end of the line).
bool bike_in_class_list(const char* info) {
  // Walks the "|"-separated list one entry at a time. With the list "A|B" and the info
  // "B\n12\nName", "A" fails to match. "B" matches and is followed by a newline, so the bike is in
  // the list.
  const char* entry = g_class_list;
  for (;;) {
    size_t len = strcspn(entry, "|");
    if (strncmp(info, entry, len) == 0) {
      char next = info[len];
      if (next == '\0' || next == '|' || next == '(' || next == '\n') return true;
    }
    if (entry[len] == '\0') return false;
    entry += len + 1;
  }
}

// A bike outside the class list races as the first listed bike; number and
// name stay.
void enforce_class(Slot& s) {
  if (bike_in_class_list(s.rider_info)) return;
  size_t first_len = strcspn(g_class_list, "|");
  const char* rest = strchr(s.rider_info, '\n');
  if (rest == nullptr) rest = "";
  char out[RIDER_INFO_SIZE];
  // The first list entry replaces the info's first line, and everything from the first newline on
  // is kept. If that is too long but there is nothing after the first line, the info is left
  // unchanged. Otherwise the entry is cut so that the fixed fallback and its terminator still fit.
  if (first_len + strlen(rest) <= RIDER_INFO_SIZE - 1) {
    memcpy(out, g_class_list, first_len);
    strcpy(out + first_len, rest);
  } else if (rest[0] == '\0') {
    return;
  } else {
    const char fallback[] = "\n999\nrider info too long";
    size_t cut = first_len < RIDER_INFO_SIZE - sizeof fallback ? first_len : RIDER_INFO_SIZE - sizeof fallback;
    memcpy(out, g_class_list, cut);
    strcpy(out + cut, fallback);
  }
  memcpy(s.rider_info, out, sizeof out);
}

void sort_out_slot(int n) {
  Slot& s = slot_at(n);
  // Per-race fields are cleared for every slot, empty ones included, before the status checks can
  // return early.
  s.restart_vote = 0;
  s.ready = 0;
  s.timing_cursor = 0;
  s.timing_batches = 0;
  s.next_checkpoint = 0;
  s.cuts = 0;
  memset(s.state_ticks, 0, sizeof s.state_ticks);
  memset(s.state_ring, 0, sizeof s.state_ring);
  s.state_index = 0;
  s.state_serial = 0;
  s.state_count = 0;
  if (s.status == SLOT_EMPTY) return;
  // Zombies, and slots not heard from within SLOT_LIVE_SECONDS, are freed rather than carried into
  // the race.
  if (s.status == SLOT_ZOMBIE || !heard_recently(s)) {
    reset_slot(n);
    return;
  }
  // A verified Spectator who is not sitting out is promoted; a Player who is sitting out goes back
  // to watching.
  if (s.status == SLOT_SPECTATOR && !s.sit_out && s.standing == 1) {
    s.status = SLOT_PLAYER;
    s.last_active = g_state.now;
  } else if (s.status == SLOT_PLAYER && s.sit_out) {
    s.status = SLOT_SPECTATOR;
  }
  const char* old_name = name_of_info(s.rider_info);
  const char* new_name = name_of_info(s.pending_info);
  if (strcmp(old_name, new_name) != 0) log_printf("Slot %d (%s) renamed to %s\n", n, old_name, new_name);
  // The pending info becomes the info used for this race.
  memcpy(s.rider_info, s.pending_info, sizeof s.rider_info);
  if (s.status == SLOT_PLAYER && g_class_list[0] != '\0') enforce_class(s);
}

// Players beyond the limit watch this race; those kept go to the back of
// the join order, so the ones left out come first next time.
void limit_riders() {
  int32_t order[MAX_SLOTS];
  // Loops over a copy, because move_to_join_order_end reorders g_slots.join_order during the loop.
  memcpy(order, g_slots.join_order, sizeof order);
  int kept = 0;
  for (int32_t n : order) {
    Slot& s = slot_at(n);
    if (s.status != SLOT_PLAYER) continue;
    if (kept >= g_config.max_players) {
      s.status = SLOT_SPECTATOR;
      continue;
    }
    ++kept;
    move_to_join_order_end(n);
  }
}

void assign_gates() {
  // Players with client_version 0 keep their slot number as their gate, so those gates are marked
  // taken before anyone else chooses.
  bool taken[MAX_SLOTS] = {};
  for (int n = 0; n < MAX_SLOTS; ++n) {
    if (slot_at(n).status == SLOT_PLAYER && slot_at(n).client_version == 0) taken[n] = true;
  }
  int32_t gatecount = g_track_info.gatecount;
  for (int32_t n : g_slots.join_order) {
    Slot& s = slot_at(n);
    if (s.status != SLOT_PLAYER) continue;
    if (s.client_version == 0) {
      s.gate = n;
      continue;
    }
    // The preference is clamped to the track's last gate and to 0..MAX_SLOTS-1. d and u become the
    // nearest free gates at or below it and at or above it.
    int32_t e = gatecount - 1 < s.gate_preference ? gatecount - 1 : s.gate_preference;
    if (e < 0) e = 0;
    if (e > MAX_SLOTS - 1) e = MAX_SLOTS - 1;
    int32_t d = e;
    while (d >= 0 && taken[d]) --d;
    int32_t u = e;
    while (u < MAX_SLOTS - 1 && taken[u]) ++u;
    if (taken[u]) u = MAX_SLOTS;  // every gate from e up is taken: none above
    int32_t gate;
    // The lower gate is used when no gate above is free within the track, and also when both are
    // the same distance away. With preference 3 and gates 2 to 4 taken, d is 1 and u is 5, both
    // two away, so the rider gets gate 1.
    if (d < 0) {
      gate = u;
    } else if (u >= gatecount) {
      gate = d;
    } else if (e - d > u - e) {
      gate = u;
    } else {
      gate = d;
    }
    s.gate = gate;
    taken[gate] = true;
  }
}

}  // namespace

void prepare_race() {
  // The last race's demo and results are closed before the counters reset; open_records runs last,
  // once the race number and gates are set.
  close_demo();
  close_results();

  g_state.race_tick = 0;
  g_race.start_tick = draw_start_tick();
  g_race.progress_count = 0;
  g_race.leader_entry = NO_ENTRY;
  g_race.latest_entry = NO_ENTRY;
  g_race.votes_cast = 0;
  // count_votes adds the console's vote apart from the slots it loops over, so it is cleared here
  // on its own.
  slot_at(CONSOLE_SLOT).restart_vote = 0;
  g_state.race_running = 0;

  for (int n = 0; n < MAX_SLOTS; ++n) sort_out_slot(n);
  bool any_player = false;
  // When no Player remains, the lowest-numbered Spectator is promoted before limit_riders caps the
  // count, whatever its standing or sit-out choice.
  for (int n = 0; n < MAX_SLOTS && !any_player; ++n) any_player = slot_at(n).status == SLOT_PLAYER;
  for (int n = 0; n < MAX_SLOTS && !any_player; ++n) {
    Slot& s = slot_at(n);
    if (s.status != SLOT_SPECTATOR) continue;
    s.status = SLOT_PLAYER;
    s.last_active = g_state.now;
    any_player = true;
  }
  limit_riders();
  // The race number advances after the slots are settled, so reports and ready messages that carry
  // the old number are ignored from here on.
  g_state.race_number += 1;
  prepare_track_for_race();
  // Runs after limit_riders, so only the Players kept in the race take a gate.
  assign_gates();
  g_race.erode = g_config.erode;
  g_race.erode_dropped = 0;
  open_records();
}

namespace {

bool is_live(const Slot& s) { return slot_is_live(s, g_state.now); }

// Administrators and marshals, the password-verified and the console: the
// same rights the commands know.
bool is_privileged(int n) { return issuer_level(n) >= LEVEL_MARSHAL; }

struct VoteCount {
  int voters = 0;      // live slots that voted
  int privileged = 0;  // of them, privileged
  int others = 0;      // live slots that did not vote
};

// A vote from the console counts as one more privileged voter.
VoteCount count_votes() {
  VoteCount c;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    prefetch_slot_ahead(n);  // the first look at the slots after the pacing sleep
    const Slot& s = slot_at(n);
    if (!is_live(s)) continue;
    if (s.restart_vote != 0) {
      c.voters += 1;
      if (is_privileged(n)) c.privileged += 1;
    } else {
      c.others += 1;
    }
  }
  if (slot_at(CONSOLE_SLOT).restart_vote != 0) {
    c.voters += 1;
    c.privileged += 1;
  }
  return c;
}

void send_settings(int n) {
  Slot& s = slot_at(n);
  // The greeting and fixed settings go once per slot, guarded by FLAG_SETTINGS_SENT. Knockout and
  // erode go on each call, and the erode line carries the current race number.
  if (!(s.flags & FLAG_SETTINGS_SENT)) {
    if (g_config.greeting != nullptr) send_message(n, "%c%.128s", KIND_TEXT, g_config.greeting);
    if (g_config.no_arcade) send_message(n, "%c%.128s", KIND_CONTROL, "no_arcade");
    send_message(n, "%c%.128s %f", KIND_CONTROL, "off_course_bias", static_cast<double>(g_config.off_course_bias));
    send_message(n, "%c%.128s %f", KIND_CONTROL, "off_course_scale", static_cast<double>(g_config.off_course_scale));
  }
  send_message(n, "%c%.128s %.128s", KIND_CONTROL, "knockout", g_knockout_text);
  send_message(n, "%c%.128s %d %d", KIND_CONTROL, "erode", g_state.race_number, g_race.erode);
  s.flags |= FLAG_SETTINGS_SENT;
}

// The console's record of who races: one line per occupied slot.
void print_race_lines() {
  time_t wall = static_cast<time_t>(g_platform.wall_clock());
  struct tm local;
  char date[64] = "";
  // If the local time cannot be found, the date stays empty.
  if (localtime_r(&wall, &local) != nullptr) strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
  log_printf("%s %s\n", g_track_info.dir, date);
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status == SLOT_EMPTY) continue;
    char number[RIDER_NUMBER_MAX + 1];
    char bike[RIDER_BIKE_MAX + 1];
    rider_number(s, number);
    rider_bike(s, bike);
    log_printf("%2d %5d %-10s %-4s %-16.16s %s\n", n, s.uid, SLOT_STATUS_NAMES[s.status], number, bike,
               rider_name(s));
  }
}

void update_race_running() {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    // Any live Player not yet ready keeps the race from counting as running; slots that are not
    // live do not hold it back.
    if (s.status == SLOT_PLAYER && is_live(s) && !s.ready) {
      g_state.race_running = 0;
      return;
    }
  }
  // The console lines and the lineup file are written only when the race turns running, not on
  // every ready message.
  if (g_state.race_running) return;
  g_state.race_running = 1;
  log_printf("All ready!\n");
  print_race_lines();
  write_lineup();
}

constexpr int WAITING_NOTICE_SECONDS = 5;
constexpr size_t WAITING_TEXT_MAX = 80;  // characters broadcast

void send_waiting_notice() {
  int64_t wall = g_platform.wall_clock();
  // The first call only starts the clock. After that the notice goes out at most once every
  // WAITING_NOTICE_SECONDS, and the clock restarts even when nobody is listed.
  if (g_race.waiting_notice_time == 0) g_race.waiting_notice_time = wall;
  if (wall - g_race.waiting_notice_time <= WAITING_NOTICE_SECONDS) return;
  char text[WAITING_TEXT_MAX + 1];
  size_t len = static_cast<size_t>(snprintf(text, sizeof text, "Still waiting on: "));
  bool listed = false;
  // Entries stop once the text reaches 80 characters; snprintf cuts the entry that crosses the
  // limit.
  for (int n = 0; n < MAX_SLOTS && len < WAITING_TEXT_MAX; ++n) {
    const Slot& s = slot_at(n);
    if (s.status != SLOT_PLAYER || !is_live(s) || s.ready) continue;
    char number[RIDER_NUMBER_MAX + 1];
    rider_number(s, number);
    // Shows 60 minus the seconds since the slot was last heard, so a slot last heard 12 s ago
    // shows "(48s)".
    int added = snprintf(text + len, sizeof text - len, "%s(%.0fs) ", number, 60.0 - (g_state.now - s.last_heard));
    if (added > 0) len += static_cast<size_t>(added);
    listed = true;
  }
  if (listed) broadcast_message("%c%.80s", KIND_TEXT, text);
  g_race.waiting_notice_time = wall;
}

}  // namespace

void handle_ready(int n, int32_t race_number) {
  // A ready message for another race number is ignored. Only the first ready message in a race
  // broadcasts and sends settings, but every call rechecks the start and the waiting notice.
  if (race_number != g_state.race_number) return;
  Slot& s = slot_at(n);
  if (!s.ready) {
    s.ready = 1;
    broadcast_message("%c%s is ready", KIND_TEXT, rider_name(s));
    log_printf("Slot %d is ready\n", n);
    send_settings(n);
  }
  update_race_running();
  send_waiting_notice();
}

void record_progress(int n, int32_t race_number, uint32_t checkpoint, int32_t tick) {
  if (race_number != g_state.race_number || g_race.progress_count >= PROGRESS_LOG_CAP) return;
  int32_t at = g_race.progress_count++;
  g_progress_log[at] = ProgressEntry{n, checkpoint, tick};

  // The checkpoints this rider reported lately count as passed.
  uint32_t recent[10];
  // recent holds up to ten checkpoints from this rider's latest entries, newest first, this report
  // included.
  int recent_count = 0;
  for (int32_t i = at; i >= 0 && recent_count < 10; --i) {
    if (g_progress_log[i].slot == n) recent[recent_count++] = g_progress_log[i].checkpoint;
  }
  // Every checkpoint from next_checkpoint up to four before this one that is
  // not among them was cut; counted at once, whatever the reported index.
  Slot& s = slot_at(n);
  // Example: next_checkpoint is 2, this report is at 12, and earlier ones were at 5 and 3. That
  // gives limit 8 and missed 6 - 2 = 4, for checkpoints 2, 4, 6 and 7; next_checkpoint then
  // becomes 8.
  int64_t from = s.next_checkpoint;
  // Working in int64_t lets a checkpoint below 4 give a negative limit instead of wrapping.
  int64_t limit = static_cast<int64_t>(checkpoint) - 4;
  if (from < limit) {
    int64_t missed = limit - from;
    for (int i = 0; i < recent_count; ++i) {
      bool seen_before = false;
      // A checkpoint reported more than once is subtracted only once.
      for (int j = 0; j < i; ++j) seen_before = seen_before || recent[j] == recent[i];
      if (!seen_before && recent[i] >= from && recent[i] < limit) missed -= 1;
    }
    int64_t before = s.cuts;
    int64_t after = before + missed;
    s.cuts = after > INT32_MAX ? INT32_MAX : static_cast<int32_t>(after);
    // The kick notice goes out only on the report that takes the count across max_cuts.
    if (before < g_config.max_cuts && after >= g_config.max_cuts) {
      s.flags |= FLAG_KICKABLE;
      log_printf("Slot %d (%s) is now kickable\n", n, rider_name(s));
      char number[RIDER_NUMBER_MAX + 1];
      char bike[RIDER_BIKE_MAX + 1];
      rider_number(s, number);
      rider_bike(s, bike);
      broadcast_message("%cType \"server, kick %d\" to remove number %s on the %s", KIND_TEXT, n, number, bike);
    }
    s.next_checkpoint = limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit);
  }

  // The leader is the entry with the highest checkpoint, and on a tie the earlier entry stays
  // leader. The latest entry is the one with the highest tick.
  if (g_race.leader_entry == NO_ENTRY || g_progress_log[g_race.leader_entry].checkpoint < checkpoint) {
    g_race.leader_entry = at;
  }
  if (g_race.latest_entry == NO_ENTRY || g_progress_log[g_race.latest_entry].tick < tick) g_race.latest_entry = at;
  append_result(n, checkpoint, tick);
}

void vote_restart(int n, uint32_t vote) {
  Slot& s = slot_at(n);
  if (s.restart_vote != 0) return;  // a vote cannot be withdrawn
  s.restart_vote = static_cast<int32_t>(vote != 0);
  // A zero vote records nothing and counts nothing.
  if (vote == 0) return;
  g_race.votes_cast += 1;
  VoteCount c = count_votes();
  // On a locked server the vote is logged but not announced. Once any privileged slot has voted,
  // every live slot is shown as agreeing.
  if (!g_state.server_locked) {
    int yes = c.privileged > 0 ? c.voters + c.others : c.voters;
    broadcast_message("%c%s has requested a restart (%d/%d)", KIND_TEXT, rider_name(s), yes, c.voters + c.others);
  }
  log_printf("Slot %d (%s) voted for restart\n", n, rider_name(s));
}

void evaluate_restart() {
  if (g_race.votes_cast == 0) return;  // nobody asked
  VoteCount c = count_votes();
  // A privileged voter turns every live slot into a yes and leaves no no, so every branch below
  // then restarts.
  int yes = c.privileged > 0 ? c.voters + c.others : c.voters;
  int no = c.privileged > 0 ? 0 : c.others;
  if (yes == 0) return;
  bool restart;
  if (g_state.server_locked) {
    restart = c.privileged > 0;
  } else if (g_race.leader_entry == NO_ENTRY) {
    restart = yes >= no;
  } else {
    const ProgressEntry& leader = g_progress_log[g_race.leader_entry];
    int64_t laps = g_config.laps;
    // Checkpoints to finish the race: with laps 3, firstlap 20 and normallap 18, it is 20 + 18 * 2
    // - 1 = 55, so a leader past 27 is over halfway. With laps 0 or less it is 0.
    int64_t distance = laps > 0 ? int64_t{g_track_info.firstlap} + int64_t{g_track_info.normallap} * (laps - 1) - 1 : 0;
    // The latest report's tick is within 30 s of the race clock, at 128 ticks a second.
    bool recent = g_race.latest_entry != NO_ENTRY &&
                  g_progress_log[g_race.latest_entry].tick * (1.0 / 128) + 30 > g_state.race_tick * (1.0 / 128);
    // Past half distance and half the race time, any live slot that did not vote blocks the
    // restart. Once the leader reaches firstlap - 1, yes must be at least twice no.
    if (int64_t{leader.checkpoint} >= distance / 2 && leader.tick >= g_config.race_ticks / 2 && recent) {
      restart = no == 0;
    } else if (leader.checkpoint >= static_cast<uint32_t>(g_track_info.firstlap - 1) && recent) {
      restart = yes >= 2 * no;
    } else {
      restart = yes >= no;
    }
  }
  if (restart) prepare_race();
}
