#include "core/tracks.h"

#include <cstring>

#include "core/config.h"
#include "platform/platform.h"

TrackList g_tracks;
TrackInfo g_track_info;
TrackRotation g_rotation;

bool add_track(const char* path, int32_t laps, int32_t race_ticks, int32_t interval) {
  if (g_tracks.count >= MAX_TRACKS) return false;
  int32_t index = g_tracks.count++;
  g_tracks.entries[index] = TrackEntry{path, laps, race_ticks, interval, index + 1};
  return true;
}

void set_last_next(int32_t next) {
  if (g_tracks.count > 0) g_tracks.entries[g_tracks.count - 1].next = next;
}

namespace {

// Any index that does not name an entry means the first track, so a `next`
// left pointing past the end of the list simply wraps around.
int32_t valid_index(int32_t i) { return i >= 0 && i < g_tracks.count ? i : 0; }

void rotate(int64_t now) {
  if (g_rotation.deadline >= now) return;
  int32_t current = valid_index(g_rotation.next);
  g_rotation.current = current;
  g_rotation.deadline = now + g_tracks.entries[current].interval;
  // A negative interval leaves a track out of the rotation; after count steps
  // every entry has been looked at, so the walk ends even if all are left out.
  int32_t next = current;
  for (int32_t step = 0; step < g_tracks.count; ++step) {
    next = valid_index(g_tracks.entries[next].next);
    if (g_tracks.entries[next].interval >= 0) break;
  }
  g_rotation.next = next;
}

}  // namespace

void reset_track_rotation() {
  g_rotation = TrackRotation{0, 0, 0};
  g_track_info = TrackInfo{};
}

void remove_track(int32_t i) {
  for (int32_t n = 0; n < g_tracks.count; ++n) {
    if (g_tracks.entries[n].next > i) --g_tracks.entries[n].next;
  }
  if (g_rotation.current > i) --g_rotation.current;
  if (g_rotation.next > i) --g_rotation.next;
  memmove(&g_tracks.entries[i], &g_tracks.entries[i + 1],
          sizeof(TrackEntry) * static_cast<size_t>(g_tracks.count - i - 1));
  --g_tracks.count;
}

void choose_next(int32_t i) {
  g_rotation.next = i;
  g_rotation.deadline = 0;
}

void force_rotation() { g_rotation.deadline = 0; }

void prepare_track_for_race() {
  if (g_tracks.count == 0) return;
  rotate(g_platform.wall_clock());
  // Removing the last entry can leave `current` one past the end; the
  // remaining list's first track stands in for it.
  g_rotation.current = valid_index(g_rotation.current);
  const TrackEntry& entry = g_tracks.entries[g_rotation.current];
  read_track_info(entry.path, &g_track_info);
  g_config.laps = entry.laps;
  g_config.race_ticks = entry.race_ticks;
}
