#include "race/race.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "race/records.h"

RaceState g_race;
ProgressEntry g_progress_log[PROGRESS_LOG_CAP];

namespace {

constexpr int32_t GATE_DROP_BASE = 13 * 128;  // ticks: the gate drops 13 to 15 s after the start

uint32_t lcg_step(uint32_t s) { return s * 1103515245u + 12345u; }

int32_t draw_start_tick() {
  auto m = static_cast<uint32_t>((clock_ms() % 100) * 10);
  uint32_t a = lcg_step(g_state.session_seed + m);
  uint32_t b = lcg_step(a);
  g_state.session_seed = b;
  return GATE_DROP_BASE + static_cast<int32_t>((a >> 16) % 256);
}

bool heard_recently(const Slot& s) { return s.last_heard + SLOT_LIVE_SECONDS >= g_state.now; }

const char* name_of_info(const char* info) {
  const char* last = strrchr(info, '\n');
  return last != nullptr ? last + 1 : "Unnamed";
}

void sort_out_slot(int n) {
  Slot& s = slot_at(n);
  s.restart_vote = 0;
  s.ready = 0;
  s.timing_cursor = 0;
  s.timing_batches = 0;
  s.next_checkpoint = 0;
  s.cuts = 0;
  memset(s.state_ticks, 0, sizeof s.state_ticks);
  memset(s.state_ring, 0, sizeof s.state_ring);
  s.state_index = 0;
  s.state_count = 0;
  if (s.status == SLOT_EMPTY) return;
  if (s.status == SLOT_ZOMBIE || !heard_recently(s)) {
    reset_slot(n);
    return;
  }
  if (s.status == SLOT_SPECTATOR && !s.sit_out && s.standing == 1) {
    s.status = SLOT_PLAYER;
    s.last_active = g_state.now;
  } else if (s.status == SLOT_PLAYER && s.sit_out) {
    s.status = SLOT_SPECTATOR;
  }
  const char* old_name = name_of_info(s.rider_info);
  const char* new_name = name_of_info(s.pending_info);
  if (strcmp(old_name, new_name) != 0) log_printf("Slot %d (%s) renamed to %s\n", n, old_name, new_name);
  memcpy(s.rider_info, s.pending_info, sizeof s.rider_info);
}

// Players beyond the limit watch this race; those kept go to the back of
// the join order, so the ones left out come first next time.
void limit_riders() {
  int32_t order[MAX_SLOTS];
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
    int32_t e = gatecount - 1 < s.gate_preference ? gatecount - 1 : s.gate_preference;
    if (e < 0) e = 0;
    if (e > MAX_SLOTS - 1) e = MAX_SLOTS - 1;
    int32_t d = e;
    while (d >= 0 && taken[d]) --d;
    int32_t u = e;
    while (u < MAX_SLOTS - 1 && taken[u]) ++u;
    int32_t gate;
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
  close_demo();
  close_results();

  g_state.race_tick = 0;
  g_race.start_tick = draw_start_tick();
  g_race.progress_count = 0;
  g_race.leader_entry = NO_ENTRY;
  g_race.latest_entry = NO_ENTRY;
  slot_at(CONSOLE_SLOT).restart_vote = 0;
  g_state.race_running = 0;

  for (int n = 0; n < MAX_SLOTS; ++n) sort_out_slot(n);
  bool any_player = false;
  for (int n = 0; n < MAX_SLOTS && !any_player; ++n) any_player = slot_at(n).status == SLOT_PLAYER;
  for (int n = 0; n < MAX_SLOTS && !any_player; ++n) {
    Slot& s = slot_at(n);
    if (s.status != SLOT_SPECTATOR) continue;
    s.status = SLOT_PLAYER;
    s.last_active = g_state.now;
    any_player = true;
  }
  limit_riders();
  g_state.race_number += 1;
  prepare_track_for_race();
  assign_gates();
  g_race.erode = g_config.erode;
  g_race.erode_dropped = 0;
  open_records();
}

// Votes are counted once races run.
void evaluate_restart() {}

void vote_restart(int, uint32_t) {}
