// Race control: preparation, start, progress, restart voting.
#pragma once

#include <cstdint>

constexpr int32_t PROGRESS_LOG_CAP = 262144;  // entries per race
constexpr int32_t NO_ENTRY = -1;

struct ProgressEntry {
  int32_t slot;
  uint32_t checkpoint;
  int32_t tick;
};

// The current race beyond what ServerState holds.
struct RaceState {
  int32_t start_tick = 0;           // tick at which the gate drops
  int32_t erode = 0;                // erode setting taken at preparation (x1024)
  int64_t waiting_notice_time = 0;  // wall-clock second of the last waiting notice
  int32_t erode_dropped = 0;        // erosion messages dropped for congestion
  int32_t leader_entry = NO_ENTRY;  // progress entry with the highest checkpoint
  int32_t latest_entry = NO_ENTRY;  // progress entry with the highest tick
  int32_t progress_count = 0;
  // Restart votes cast since preparation. While none was, the pass need not
  // look at every slot for one.
  int32_t votes_cast = 0;
};

extern RaceState g_race;
extern ProgressEntry g_progress_log[PROGRESS_LOG_CAP];

// Starts a new race: riders moved between racing and watching, gates,
// race number, track, record files.
void prepare_race();

// A rider reports ready for the race; starts the race when all are.
void handle_ready(int slot, int32_t race_number);

// A rider passed a checkpoint at a tick; checks it for course cuts.
void record_progress(int slot, int32_t race_number, uint32_t checkpoint, int32_t tick);

// Counts the restart votes and prepares the next race when the vote passes.
void evaluate_restart();

// A restart vote: from a restart request, or the "restart"/"norestart" commands.
void vote_restart(int slot, uint32_t vote);
