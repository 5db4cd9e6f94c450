#include "core/tracks.h"

TrackList g_tracks;

bool add_track(const char* path, int32_t laps, int32_t race_ticks, int32_t interval) {
  if (g_tracks.count >= MAX_TRACKS) return false;
  int32_t index = g_tracks.count++;
  g_tracks.entries[index] = TrackEntry{path, laps, race_ticks, interval, index + 1};
  return true;
}

void set_last_next(int32_t next) {
  if (g_tracks.count > 0) g_tracks.entries[g_tracks.count - 1].next = next;
}
