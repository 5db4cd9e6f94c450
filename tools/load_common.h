// Pieces shared by the load generator (zrload) and the baseline relay
// (zrbase): wire constants, little-endian fields, clocks and pacing.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/transport.h"
#include "platform/spin.h"

namespace load {

constexpr int TICKS_PER_SECOND = 128;
constexpr int64_t TICK_NS = 1000000000 / TICKS_PER_SECOND;  // 7812500, exact
constexpr int MAX_CLIENTS = 160;
constexpr int BATCH_RIDERS = 10;         // riders per state_batch datagram
constexpr int BATCH_HEADER = 17;         // type, race, race tick, newest tick, count
constexpr int BATCH_ENTRY = 47;          // slot, offset, tick, record
constexpr int RECORD_SIZE = 39;          // 36-byte body, 16-bit value, 8-bit value
constexpr int BODY_SIZE = 36;
constexpr int CONTROL_BYTE = 36;         // first byte of the record's 16-bit value
constexpr int STATE_UPDATE_SIZE = 60;
constexpr int STATE_NONE_SIZE = 16;
constexpr int AHEAD_LIMIT = 128;         // a state tick must stay below race tick + this
constexpr int BATCH_MAX_SIZE = BATCH_HEADER + BATCH_RIDERS * BATCH_ENTRY;  // 487

enum : uint8_t {
  T_CONNECT = 0,
  T_CONNECT_REFUSED = 1,
  T_CONNECT_ACCEPTED = 2,
  T_IDENTIFY = 3,
  T_RACE_INFO = 4,
  T_ROSTER_FIRST = 5,
  T_ROSTER_ENTRY = 6,
  T_ROSTER_NEXT = 7,
  T_ROSTER_END = 8,
  T_READY = 9,
  T_STATE_NONE = 10,
  T_STATE = 11,  // state_update in, state_batch out
  T_RESTART = 13,
  T_RACE_NUMBER = 14,  // race_number_ack in, race_notice out
  T_DISCONNECT = 15,
  T_NOTICE = 16,
  T_RELIABLE = 17,
  T_RELIABLE_ACK = 18,
};

// The server's own little-endian field helpers.
using ::get_u32;
using ::put_u32;

inline void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t get_u64(const uint8_t* p) {
  return static_cast<uint64_t>(get_u32(p)) | static_cast<uint64_t>(get_u32(p + 4)) << 32;
}

inline int64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t mono_ns() { return clock_ns(CLOCK_MONOTONIC); }
// Kernel receive timestamps (SO_TIMESTAMPNS) are on this clock, so send
// stamps in state bodies use it too.
inline int64_t real_ns() { return clock_ns(CLOCK_REALTIME); }

// The server's way of waiting for a tick: sleep to shortly before the
// deadline (a margin that follows the observed lateness), then watch the
// clock, so both relays pay the same for pacing. Callers set the timer slack
// to 1 ns first, as the server does.
inline void wait_until_mono(int64_t deadline_ns) {
  static int64_t stretch_ns = SPIN_STRETCH_INITIAL_NS;
  int64_t sleep_until = deadline_ns - stretch_ns;
  if (mono_ns() < sleep_until) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(sleep_until / 1000000000);
    ts.tv_nsec = static_cast<long>(sleep_until % 1000000000);
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == 0) {
      stretch_ns = next_spin_stretch(stretch_ns, mono_ns() - sleep_until);
    }
  }
  while (mono_ns() < deadline_ns) {
  }
}

// Numeric option value; exits with a message when it is not a number.
inline long long parse_number(const char* option, const char* text) {
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text || *end != 0) {
    fprintf(stderr, "%s: not a number: %s\n", option, text);
    exit(2);
  }
  return v;
}

}  // namespace load
