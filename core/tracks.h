// The track list: every trackinfo file the server may race on, in the order
// the tracks were added. The rotation walks it through each entry's `next`.
#pragma once

#include <cstdint>

constexpr int MAX_TRACKS = 1000;

struct TrackEntry {
  const char* path;    // trackinfo file; argument text or a pooled copy
  int32_t laps;        // laps of a race on this track
  int32_t race_ticks;  // race duration in ticks (minutes x 60 x 128)
  int32_t interval;    // seconds the track stays selected; negative: left out
  int32_t next;        // index of the following track; out of range means 0
};

struct TrackList {
  TrackEntry entries[MAX_TRACKS];
  int32_t count = 0;
};

extern TrackList g_tracks;

// Appends an entry whose `next` is its own index + 1. The caller checks the
// limit first and reports its own message; returns false when full.
bool add_track(const char* path, int32_t laps, int32_t race_ticks, int32_t interval);

// Sets `next` of the last entry; does nothing when the list is empty.
void set_last_next(int32_t next);
