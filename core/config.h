// ServerConfig: the one configuration record, filled from the command line at
// start-up and changed later only by the commands that own a field.
#pragma once

#include <cstdint>

constexpr double TICK_RATE = 128.0;        // ticks per second
constexpr double TICK_LENGTH = 0.0078125;  // seconds per tick (1/128)

constexpr int MAX_RESERVED_UIDS = 1000;
constexpr int MAX_ADMINS = 100;
constexpr int MAX_MARSHALS = 1000;
constexpr int MAX_EXTENSIONS = 1000;
constexpr int MAX_REDIRECT_LEN = 127;  // characters of the redirect text

// Text fields point at the argument text itself (argv or an arguments file's
// token buffer); that text lives as long as the process.
struct ServerConfig {
  int32_t port = 19800;            // UDP port; only the low 16 bits are used
  uint32_t bind_address = 0;       // IPv4 address, host order; 0 = any
  int32_t laps = 5;                // captured by each track named after it
  int32_t race_ticks = 0;          // ticks; captured by each track named after it
  int32_t track_interval = 60;     // seconds; captured by each track named after it
  int32_t max_cuts = 1000000000;   // course cuts that make a rider kickable
  int32_t max_clients = 10;        // 0..160 connections
  int32_t max_players = 160;       // 1..160 riders in a race
  int32_t min_version = 0;         // oldest client version admitted
  int32_t reserved_clients = 0;    // 0..160 connections kept for reserved uids
  int32_t reserved_uids[MAX_RESERVED_UIDS] = {};
  int32_t reserved_count = 0;
  int32_t max_updates = 32;        // 4..128 state updates per second per client
  int32_t rate = 1000000;          // 2048..1073741824 bytes per second
  double fake_lag = 0;             // seconds, 0..1; stored only
  int32_t fake_loss = 0;           // percent, 0..100; stored only
  double inactivity_timeout = 900; // seconds, 5..31536000
  int32_t admins[MAX_ADMINS] = {}; // uids; a uid given twice is stored twice
  int32_t admin_count = 0;
  int32_t marshals[MAX_MARSHALS] = {};  // uids, no duplicates
  int32_t marshal_count = 0;
  float off_course_bias = 10.0f;   // 0..1000000, sent to clients
  float off_course_scale = 1.5f;   // -100..100, sent to clients
  int32_t erode = 0;               // fixed point x1024, 0..102400
  const char* password = nullptr;
  const char* greeting = nullptr;
  const char* ban_file = nullptr;
  const char* lineup_file = nullptr;
  const char* results_file = nullptr;
  const char* results_cmd = nullptr;
  const char* demo_file = nullptr;
  bool no_arcade = false;
  const char* sendfile_prefix = nullptr;
  const char* xcmd_password = nullptr;
  const char* extensions[MAX_EXTENSIONS] = {};
  int32_t extension_count = 0;
  const char* redirect = nullptr;  // set: the process runs in redirect mode
};

extern ServerConfig g_config;

// True when the uid is one of the first count entries of list.
inline bool uid_in_list(int32_t uid, const int32_t* list, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (list[i] == uid) return true;
  }
  return false;
}
