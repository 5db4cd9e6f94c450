#include "race/records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "net/transport.h"
#include "platform/platform.h"
#include "race/race.h"

namespace {

// One record file. Writes go through stdio, so an error may surface at any
// later write or flush; every call is checked and the first failure of an
// episode is reported.
struct RecordFile {
  const char* what;       // "results" or "demo", for the console line
  FILE* file = nullptr;
  bool failing = false;   // a failure was reported and nothing succeeded since
};

RecordFile g_results{"results"};
RecordFile g_demo{"demo"};
uint32_t g_demo_previous_length = 0;  // data length of the last demo record

void report_failure(RecordFile& r, int error, const char* consequence) {
  if (!r.failing) log_printf("Can't write %s file: %s%s\n", r.what, strerror(error), consequence);
  r.failing = true;
}

// Opened close-on-exec so the results command and extension commands do not
// inherit the descriptors.
void open_file(RecordFile& r, const char* path) {
  r.file = fopen(path, "we");
  r.failing = false;
}

// Closes the file; a failure the last flush reveals counts like any write error.
void close_file(RecordFile& r) {
  if (fclose(r.file) != 0) report_failure(r, errno, "");
  r.file = nullptr;
}

bool is_racing(const Slot& s) { return s.status == SLOT_PLAYER || s.status == SLOT_ZOMBIE; }


// ---- results file ----

// Flushes after each piece, so an outside tool reading the file mid-race
// sees whole lines. A success ends a failure episode.
void results_flush_checked(bool written) {
  int error = written ? 0 : errno;
  if (fflush(g_results.file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) {
    g_results.failing = false;
    return;
  }
  clearerr(g_results.file);
  // The file stays open: lines after the failure may still get through.
  report_failure(g_results, error, "");
}

bool write_results_head(FILE* f) {
  char hash[2 * sizeof g_track_info.hash + 1];
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof g_track_info.hash; ++i) {
    hash[2 * i] = DIGITS[g_track_info.hash[i] >> 4];
    hash[2 * i + 1] = DIGITS[g_track_info.hash[i] & 0x0F];
  }
  hash[sizeof hash - 1] = '\0';
  // Unix time kept to 32 bits, as the tools reading the file expect it.
  auto date = static_cast<uint32_t>(g_platform.wall_clock());
  if (fprintf(f, "dir=%s\nlongname=%s\nfirstlap=%d\nnormallap=%d\nhash=%s\nholeshotindex=%d\n", g_track_info.dir,
              g_track_info.longname, g_track_info.firstlap, g_track_info.normallap, hash,
              g_track_info.holeshotindex) < 0 ||
      fprintf(f, "time=%d\nlaps=%d\nstarttime=%d\ndate=%u\nplayers:\n", g_config.race_ticks, g_config.laps,
              g_race.start_tick, date) < 0) {
    return false;
  }
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status != SLOT_PLAYER) continue;
    char number[RIDER_NUMBER_MAX + 1];
    char bike[RIDER_BIKE_MAX + 1];
    rider_number(s, number);
    rider_bike(s, bike);
    if (fprintf(f, "slot=%d\nuid=%d\nnumber=%s\nbike=%s\nname=%s\n", n, s.uid, number, bike, rider_name(s)) < 0) {
      return false;
    }
  }
  return fputs("times:\n", f) >= 0;
}

// A results file that cannot be created simply is not written this race.
void open_results() {
  if (g_results.file != nullptr) close_results();
  if (g_config.results_file == nullptr) return;
  open_file(g_results, g_config.results_file);
  if (g_results.file == nullptr) return;
  results_flush_checked(write_results_head(g_results.file));
}

// ---- demo file ----

// A demo with a hole in it cannot be walked past the hole, so the first
// failure ends the recording for this race.
void stop_demo(int error) {
  report_failure(g_demo, error, " (demo stopped until the next race)");
  fclose(g_demo.file);  // whatever it says, the failure is already reported
  g_demo.file = nullptr;
}

bool demo_write(const void* data, size_t len) {
  if (len == 0 || fwrite(data, 1, len, g_demo.file) == len) return true;
  stop_demo(errno);
  return false;
}

void demo_flush() {
  if (fflush(g_demo.file) != 0) stop_demo(errno);
}

bool write_demo_header(uint8_t type, uint32_t len) {
  uint8_t header[DEMO_RECORD_HEADER_SIZE];
  put_u32(header, len ^ g_demo_previous_length);
  put_u32(header + 4, static_cast<uint32_t>(g_state.race_tick));
  header[8] = type;
  g_demo_previous_length = len;
  return demo_write(header, sizeof header);
}

// "ZR06", the race, the track, then for each racing rider its bike line,
// its number line and the rest of its info, with stand-ins for what is
// missing. The order of the riders here gives their index in frames.
bool write_demo_head(FILE* f) {
  int riders = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) riders += is_racing(slot_at(n)) ? 1 : 0;
  if (fprintf(f, "ZR06 %d %d %d %d\n%s\n", riders, g_config.race_ticks, g_config.laps, g_race.start_tick,
              g_track_info.dir) < 0) {
    return false;
  }
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (!is_racing(s)) continue;
    const char* info = s.rider_info;
    const char* first_break = strchr(info, '\n');
    const char* second_break = first_break != nullptr ? strchr(first_break + 1, '\n') : nullptr;
    const char* number = first_break != nullptr ? first_break + 1 : "999";
    const char* rest = second_break != nullptr ? second_break + 1 : "Joe Noriderinfo";
    int bike_len = static_cast<int>(strcspn(info, "\n"));
    int number_len = static_cast<int>(strcspn(number, "\n"));
    if (fprintf(f, "%.*s\n%.*s\n%s\n\n", bike_len, info, number_len, number, rest) < 0) return false;
  }
  return true;
}

void open_demo() {
  if (g_demo.file != nullptr) close_demo();
  if (g_config.demo_file == nullptr) return;
  open_file(g_demo, g_config.demo_file);
  if (g_demo.file == nullptr) return;
  g_demo_previous_length = 0;
  if (!write_demo_head(g_demo.file)) {
    stop_demo(errno);
    return;
  }
  if (g_race.erode > 0) {
    char text[32];
    int len = snprintf(text, sizeof text, "erode %d", g_race.erode);
    write_demo_record(DEMO_RECORD_ERODE_SETTING, reinterpret_cast<const uint8_t*>(text), len);
  }
  if (g_demo.file != nullptr) demo_flush();
}

}  // namespace

void append_result(int slot, uint32_t checkpoint, int32_t tick) {
  if (g_results.file == nullptr) return;
  results_flush_checked(fprintf(g_results.file, "%d %d %d\n", slot, static_cast<int32_t>(checkpoint), tick) >= 0);
}

void close_results() {
  if (g_results.file == nullptr) return;
  close_file(g_results);
  // The command's status is of no concern to the race: a failing or missing
  // program costs only its own output.
  if (g_config.results_cmd != nullptr) g_platform.run_command(g_config.results_cmd);
}

bool demo_is_open() { return g_demo.file != nullptr; }

void write_demo_record(uint8_t type, const uint8_t* data, int len) {
  if (g_demo.file == nullptr || len < 0) return;
  if (write_demo_header(type, static_cast<uint32_t>(len))) demo_write(data, static_cast<size_t>(len));
}

void write_demo_frame() {
  if (g_demo.file == nullptr) return;
  uint32_t entries = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (is_racing(s)) entries += static_cast<uint32_t>(s.state_count);
  }
  if (entries == 0) return;

  bool ok = write_demo_header(DEMO_RECORD_FRAME, entries * DEMO_FRAME_ENTRY_SIZE);
  int rider = 0;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& s = slot_at(n);
    if (!is_racing(s)) continue;
    uint8_t block[STATE_RING_SIZE * DEMO_FRAME_ENTRY_SIZE];
    uint8_t* e = block;
    for (int k = s.state_count - 1; k >= 0; --k, e += DEMO_FRAME_ENTRY_SIZE) {
      int at = ((s.state_index - k) % STATE_RING_SIZE + STATE_RING_SIZE) % STATE_RING_SIZE;
      e[0] = static_cast<uint8_t>(rider);
      put_u32(e + 1, s.state_ticks[at]);
      memcpy(e + 5, s.state_ring[at].bytes, STATE_RECORD_SIZE);
    }
    if (ok) ok = demo_write(block, static_cast<size_t>(e - block));
    s.state_count = 0;
    ++rider;
  }
  if (ok) demo_flush();
}

void close_demo() {
  if (g_demo.file == nullptr) return;
  close_file(g_demo);
}

void open_records() {
  open_results();
  open_demo();
}
