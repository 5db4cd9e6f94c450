// ServerState: the running server's process-wide state. Each field is written
// only by the code named in its comment.
#pragma once

#include <csignal>
#include <cstdint>

struct ServerState {
  int socket = -1;              // the bound, non-blocking UDP socket
  double now = 0;               // seconds; the loop clock, moved only by pacing
  int race_running = 0;         // set and cleared by race control
  int32_t race_tick = -1;       // ticks since the race was prepared
  int32_t race_number = 1;      // advanced at each race preparation
  uint32_t session_seed = 0;    // seed of the start-tick generator
  // 0 while running; counts passes once shutdown was asked for. The signal
  // handler may set it from 0 to 1, so it has a type a handler may write.
  volatile std::sig_atomic_t shutdown_counter = 0;
  int32_t update_remainder = 0; // 0..127, state-update fraction carried between ticks
  int32_t byte_carry = 0;       // bytes, never above 0: overspend carried forward
  int32_t relay_cursor = 0;     // 0..159, round-robin position of the relay
  int32_t reliable_sent = 0;    // bytes of reliable messages sent last pass
  int32_t reliable_held = 0;    // bytes of due reliable messages held back last pass
  int32_t reliable_carry = 0;   // bytes of reliable budget carried while messages are held
  int server_locked = 0;        // "lock"/"unlock"
  int gate_locked = 0;          // "lockgate"/"unlockgate"
  int32_t pass_counter = 0;     // 0..127, wraps about once a second
};

extern ServerState g_state;
