// The track list: every trackinfo file the server may race on, in the order
// the tracks were added. The rotation walks it through each entry's `next`.
#pragma once

#include <cstdint>

#include "core/trackinfo.h"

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

// The description read from the current track's file at the last race
// preparation.
extern TrackInfo g_track_info;

// Which track is raced, and until when it stays.
struct TrackRotation {
  int32_t current;   // index of the track being raced
  int32_t next;      // index the next rotation switches to
  int64_t deadline;  // wall-clock seconds; a preparation after it rotates
};

extern TrackRotation g_rotation;

// Back to the start-up state: track 0 first, rotation due at once, and an
// empty track description.
void reset_track_rotation();

// Removes entry i and renumbers every index that pointed past it. The caller
// checks 0 <= i < count and count >= 2.
void remove_track(int32_t i);

// Makes track i (0 <= i < count) the one the next race preparation switches to.
void choose_next(int32_t i);

// Makes the next race preparation switch tracks.
void force_rotation();

// Called by each race preparation: moves the rotation on when the current
// track's time is up, reads the current track's file into g_track_info and
// copies the track's laps and duration into g_config.
void prepare_track_for_race();
