/*
 * Implements the commands that edit the track list, the bike class list, the marshal uid list and
 * numeric settings held in the global configuration. Each handler reads its arguments with
 * read_int, scan_int_arg or strtod, then either rejects the value or clamps it. It then changes
 * the global and replies to the issuer, logging most changes. Added track paths are copied once
 * into a pool that lives as long as the process, because track entries only point at their path.
 * The marshal commands walk a blank-separated uid list through for_each_uid.
 */
#include "commands/track_commands.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/interpreter.h"
#include "commands/race_settings.h"
#include "core/alloc.h"
#include "core/config.h"
#include "core/log.h"
#include "core/trackinfo.h"
#include "core/tracks.h"
#include "race/messages.h"

namespace {

// There are 128 ticks a second and race lengths are kept in ticks, so one minute is 7680 ticks.
constexpr int32_t TICKS_PER_MINUTE = 60 * 128;
// Larger values would not fit the 32-bit tick and second counts they become.
constexpr int32_t MAX_TRACK_MINUTES = INT32_MAX / TICKS_PER_MINUTE;
// Intervals are stored in seconds (minutes * 60): 35791394 minutes gives 2147483640, the largest
// that fits.
constexpr int32_t MAX_INTERVAL_MINUTES = INT32_MAX / 60;
// The pool's capacity on its first growth; it then doubles, 16, 32, 64 and so on.
constexpr size_t FIRST_POOL_ROOM = 16;
// Range that int_setting clamps "maxupdates" to, so 500 becomes 128 and 1 becomes 4.
constexpr int32_t MIN_UPDATES = 4;
constexpr int32_t MAX_UPDATES = 128;
// Range for "serverrate": 2048 up to 2^30.
constexpr int32_t MIN_RATE = 2048;
constexpr int32_t MAX_RATE = 1073741824;
// Erode is stored as fixed point times 1024, so 100 is kept as 102400 and 0.5 as 512.
constexpr double MAX_ERODE = 100.0;
constexpr float ERODE_SCALE = 1024.0f;

// Reads a decimal integer at p as strtol does (leading blanks, sign), with
// out-of-range values saturated to 32 bits. False when no digit was read.
bool read_int(const char* p, const char** end, int32_t* out) {
  char* stop = nullptr;
  // strtoll itself saturates at the long long limits, and the two checks below then narrow to 32
  // bits: "5000000000" yields 2147483647.
  long long v = strtoll(p, &stop, 10);
  // No digits were read; in that case neither out nor end is written.
  if (stop == p) return false;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  *end = stop;
  return true;
}

// Past the token at p (up to its first blank) and the blanks after it.
const char* skip_token(const char* p) {
  while (*p != '\0' && !is_blank(*p)) ++p;
  // For example "10  5 x" returns a pointer to "5 x".
  return skip_blanks(p);
}

// Expects lo <= hi.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Paths of added tracks. A track entry only points at its path, so each
// distinct path is copied once and kept for the life of the process.
struct PathPool {
  // The owned copies; count of them are in use out of room slots.
  char** strings = nullptr;
  size_t count = 0;
  size_t room = 0;
};

PathPool g_path_pool;

// The pooled copy of path, added if new; null when memory ran out.
const char* pooled_path(const char* path) {
  // Linear search, so adding the same path twice returns the same pointer and stores nothing new.
  for (size_t i = 0; i < g_path_pool.count; ++i) {
    if (strcmp(g_path_pool.strings[i], path) == 0) return g_path_pool.strings[i];
  }
  if (g_path_pool.count == g_path_pool.room) {
    size_t room = g_path_pool.room == 0 ? FIRST_POOL_ROOM : g_path_pool.room * 2;
    void* grown = tracked_realloc(g_path_pool.strings, room * sizeof(char*));
    // On failure nothing is added and count and room keep their old values.
    if (grown == nullptr) return nullptr;
    g_path_pool.strings = static_cast<char**>(grown);
    g_path_pool.room = room;
  }
  size_t size = strlen(path) + 1;
  auto* copy = static_cast<char*>(tracked_malloc(size));
  // The grown array is kept even if the copy fails; the pool stays consistent.
  if (copy == nullptr) return nullptr;
  memcpy(copy, path, size);
  g_path_pool.strings[g_path_pool.count++] = copy;
  return copy;
}

// Linear search over the configured list; index is written only on success.
bool marshal_index(int32_t uid, int32_t* index) {
  for (int32_t i = 0; i < g_config.marshal_count; ++i) {
    if (g_config.marshals[i] == uid) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Runs fn for each uid token after the command word; a token that is not a
// whole number stops the walk with "Error parsing UIDs". fn returns false to
// stop early.
template <typename Fn>
void for_each_uid(int issuer, const char* line, Fn fn) {
  const char* p = rest_of_line(line);
  while (*p != '\0') {
    const char* end = nullptr;
    int32_t uid = 0;
    // A token must end at a blank or at the end of the line, so "12x" is an error. Uids before it
    // have already been handled.
    if (!read_int(p, &end, &uid) || (*end != '\0' && !is_blank(*end))) {
      send_message(issuer, "%cError parsing UIDs", KIND_TEXT);
      return;
    }
    // A callback that returns false ends the walk with no message of its own.
    if (!fn(uid)) return;
    p = skip_blanks(end);
  }
}

// With no number on the line this only reports the current value; otherwise it stores the clamped
// value.
void int_setting(int issuer, const char* line, const char* name, int32_t* field, int32_t lo, int32_t hi) {
  int32_t value = 0;
  if (!scan_int_arg(line, &value)) {
    send_message(issuer, "%c\"%s\" is currently %d", KIND_TEXT, name, *field);
    return;
  }
  *field = clamp(value, lo, hi);
  send_message(issuer, "%c\"%s\" is now %d", KIND_TEXT, name, *field);
  log_printf("\"%s\" is now %d\n", name, *field);
}

}  // namespace

void cmd_listtracks(int issuer, const char*) {
  for (int32_t i = 0; i < g_tracks.count; ++i) {
    const TrackEntry& t = g_tracks.entries[i];
    // Minutes are derived back from ticks with truncation, so 7700 ticks shows as 1M.
    send_message(issuer, "%c%2d %dM %dL %s", KIND_TEXT, i, t.race_ticks / TICKS_PER_MINUTE, t.laps, t.path);
  }
}

void cmd_settrack(int issuer, const char* line) {
  int32_t track = -1;
  scan_int_arg(line, &track);
  // The number must index an existing entry, 0 to count-1.
  if (track < 0 || track >= g_tracks.count) {
    send_message(issuer, "%cUsage: settrack <track number>", KIND_TEXT);
    return;
  }
  choose_next(track);
  send_message(issuer, "%cNext track will be %s", KIND_TEXT, g_tracks.entries[track].path);
}

void cmd_nexttrack(int issuer, const char*) {
  force_rotation();
  send_message(issuer, "%cNext track selected", KIND_TEXT);
}

// The arguments are minutes, laps, interval and then the path, which is everything left on the
// line, blanks included.
void cmd_addtrack(int issuer, const char* line) {
  if (g_tracks.count >= MAX_TRACKS) {
    send_message(issuer, "%cToo many tracks", KIND_TEXT);
    return;
  }
  const char* p = rest_of_line(line);
  const char* end = nullptr;
  int32_t minutes = -1;
  // Negative minutes are refused here; values too large are clamped below instead.
  if (!read_int(p, &end, &minutes) || minutes < 0) {
    send_message(issuer, "%cBad time", KIND_TEXT);
    return;
  }
  // Skips from the token's start, not from end, so trailing junk such as "10x" is read as 10 and
  // then dropped.
  p = skip_token(p);
  int32_t laps = -1;
  if (!read_int(p, &end, &laps) || laps < 0) {
    send_message(issuer, "%cBad laps", KIND_TEXT);
    return;
  }
  p = skip_token(p);
  if (*p == '\0') {
    send_message(issuer, "%cBad interval", KIND_TEXT);
    return;
  }
  // A word in place of the number keeps the track out of the rotation.
  int32_t interval = -1;
  // On failure read_int leaves interval at -1.
  read_int(p, &end, &interval);
  const char* path = skip_token(p);
  if (!trackinfo_is_valid(path)) {
    send_message(issuer, "%c\"%.128s\" is not a valid trackinfo file", KIND_TEXT, path);
    return;
  }
  // Pooled before the track is added, so the entry's path outlives this command line.
  const char* pooled = pooled_path(path);
  if (pooled == nullptr) {
    send_message(issuer, "%cOut of memory", KIND_TEXT);
    return;
  }
  // For example 300000 minutes clamps to 279620, which gives 2147481600 ticks.
  minutes = clamp(minutes, 0, MAX_TRACK_MINUTES);
  interval = clamp(interval, -MAX_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES);
  add_track(pooled, laps, minutes * TICKS_PER_MINUTE, interval * 60);
  send_message(issuer, "%c\"%.128s\" %dM %dL added, %d minute interval", KIND_TEXT, path, minutes, laps, interval);
}

void cmd_removetrack(int issuer, const char* line) {
  // Checked before parsing: the list never drops below one entry.
  if (g_tracks.count == 1) {
    send_message(issuer, "%cCan't delete last track", KIND_TEXT);
    return;
  }
  int32_t track = -1;
  if (!scan_int_arg(line, &track) || track < 0 || track >= g_tracks.count) {
    send_message(issuer, "%cBad track number", KIND_TEXT);
    return;
  }
  remove_track(track);
  send_message(issuer, "%cTrack removed", KIND_TEXT);
}

void cmd_clearclass(int issuer, const char*) {
  g_class_list[0] = '\0';
  send_message(issuer, "%cClass list cleared", KIND_TEXT);
  log_printf("Class list cleared\n");
}

void cmd_homologate(int issuer, const char* line) {
  const char* bike = rest_of_line(line);
  size_t used = strlen(g_class_list);
  size_t len = strlen(bike);
  // Room for the separator and the terminating zero, even for a first entry.
  if (used + len + 2 > CLASS_LIST_SIZE) {
    send_message(issuer, "%cHomologation failed - too many bikes", KIND_TEXT);
    return;
  }
  // Entries are joined as "A|B"; the first entry gets no separator.
  if (used != 0) g_class_list[used++] = '|';
  memcpy(g_class_list + used, bike, len + 1);
  send_message(issuer, "%c%s homologated", KIND_TEXT, bike);
}

void cmd_addmarshal(int issuer, const char* line) {
  for_each_uid(issuer, line, [issuer](int32_t uid) {
    // This runs before the duplicate test, so a full list stops the walk even for a uid already
    // present.
    if (g_config.marshal_count >= MAX_MARSHALS) {
      send_message(issuer, "%cToo many marshals!", KIND_TEXT);
      log_printf("Too many marshals!\n");
      return false;
    }
    int32_t index = 0;
    // A uid already in the list is not stored again but is still reported as added.
    if (!marshal_index(uid, &index)) g_config.marshals[g_config.marshal_count++] = uid;
    send_message(issuer, "%c%d added", KIND_TEXT, uid);
    log_printf("Added marshal %d\n", uid);
    return true;
  });
}

void cmd_removemarshal(int issuer, const char* line) {
  for_each_uid(issuer, line, [issuer](int32_t uid) {
    int32_t index = 0;
    // An unknown uid is reported and the walk goes on to the next token.
    if (!marshal_index(uid, &index)) {
      send_message(issuer, "%c%d is not a marshal", KIND_TEXT, uid);
      log_printf("Remove marshal failed - %d not a marshal\n", uid);
      return true;
    }
    // Entries behind index: with count 5 and index 1, three entries shift down by one.
    int32_t after = g_config.marshal_count - index - 1;
    memmove(&g_config.marshals[index], &g_config.marshals[index + 1], sizeof(int32_t) * static_cast<size_t>(after));
    --g_config.marshal_count;
    send_message(issuer, "%c%d removed", KIND_TEXT, uid);
    log_printf("Removed marshal %d\n", uid);
    return true;
  });
}

void cmd_clearmarshals(int issuer, const char*) {
  // Only the count is reset; old values are overwritten as marshals are added.
  g_config.marshal_count = 0;
  send_message(issuer, "%cAll track marshals removed", KIND_TEXT);
  log_printf("All track marshals removed\n");
}

void cmd_listmarshals(int issuer, const char*) {
  send_message(issuer, "%cCurrent track marshals:", KIND_TEXT);
  for (int32_t i = 0; i < g_config.marshal_count; ++i) send_message(issuer, "%c%d", KIND_TEXT, g_config.marshals[i]);
}

void cmd_knockout(int issuer, const char* line) {
  const char* text = rest_of_line(line);
  // Truncated to 1023 bytes so the zero always fits; the log line below still prints the full
  // text.
  size_t len = strnlen(text, KNOCKOUT_TEXT_SIZE - 1);
  memcpy(g_knockout_text, text, len);
  g_knockout_text[len] = '\0';
  send_message(issuer, "%cKnockout time set", KIND_TEXT);
  log_printf("Knockout set to \"%s\"\n", text);
}

void cmd_maxupdates(int issuer, const char* line) {
  int_setting(issuer, line, "maxupdates", &g_config.max_updates, MIN_UPDATES, MAX_UPDATES);
}

void cmd_serverrate(int issuer, const char* line) {
  int_setting(issuer, line, "serverrate", &g_config.rate, MIN_RATE, MAX_RATE);
}

void cmd_erode(int issuer, const char* line) {
  const char* text = rest_of_line(line);
  char* end = nullptr;
  double value = strtod(text, &end);
  if (end == text) {
    send_message(issuer, "%c\"%s\" is currently %f", KIND_TEXT, "erode",
                 static_cast<double>(static_cast<float>(g_config.erode) / ERODE_SCALE));
    return;
  }
  // Clamped before narrowing: a double beyond float range must not be
  // converted. Not-a-number fails "at most 100" and becomes 100; anything at
  // or below zero, -0 included, becomes plain 0.
  if (!(value <= MAX_ERODE)) value = MAX_ERODE;
  if (value <= 0) value = 0;
  float setting = static_cast<float>(value);
  // For example 0.3 gives 307.2, which floors to 307. The reply shows 0.300000, although the
  // stored value reads back as about 0.2998.
  g_config.erode = static_cast<int32_t>(std::floor(setting * ERODE_SCALE));
  send_message(issuer, "%c\"%s\" is now %f", KIND_TEXT, "erode", static_cast<double>(setting));
  log_printf("\"%s\" is now %f\n", "erode", static_cast<double>(setting));
}
