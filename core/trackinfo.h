// Trackinfo files: "key=value" lines describing one track.
#pragma once

#include <cstdint>

// The current track's description, as the race, the clients and the results
// file see it. Refreshed at each race preparation.
struct TrackInfo {
  char dir[512];        // track name sent to clients
  char longname[512];
  int32_t firstlap;     // checkpoints of the first lap
  int32_t normallap;    // checkpoints of each later lap
  int32_t gatecount;    // start gates, 1..160
  int32_t holeshotindex;  // checkpoint that decides the holeshot
  uint8_t hash[20];
};

// Called for each line that holds "=": the key is the text before the first
// "=", the value the rest without trailing CR/LF characters.
using TrackinfoLineFn = void (*)(const char* key, const char* value, void* ctx);

// Reads the file line by line (a line longer than 1023 bytes is read as
// several lines). Returns false when the file cannot be opened.
bool read_trackinfo_lines(const char* path, TrackinfoLineFn fn, void* ctx);

// True when the file opens and holds the keys "dir", "firstlap", "normallap"
// and "hash".
bool trackinfo_is_valid(const char* path);

// Fills *info from the file: defaults first (empty texts, lap counts 0,
// 40 gates, holeshot checkpoint 1, zero hash), then every known key. Returns
// false, leaving *info untouched, when the file cannot be opened.
bool read_track_info(const char* path, TrackInfo* info);
