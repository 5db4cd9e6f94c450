#include "core/main_loop.h"

#include <cmath>

#include "commands/schedule.h"
#include "core/budget.h"
#include "core/config.h"
#include "core/inactivity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/state.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "platform/platform.h"
#include "race/race.h"
#include "race/records.h"

ServerState g_state;

namespace {

constexpr int PASSES_PER_SECOND = 128;
constexpr int SHUTDOWN_PASSES = 10 * PASSES_PER_SECOND;  // the longest a shutdown waits for clients
constexpr int DEMO_FRAME_TICKS = 16;

double clock_seconds() { return static_cast<double>(clock_ms()) * 0.001; }

bool is_connected(const Slot& slot) { return slot.status == SLOT_SPECTATOR || slot.status == SLOT_PLAYER; }

// Between races, once a second: clients that have not acknowledged the
// current race number are told it, and Zombies are cleared.
void send_race_notices() {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& slot = slot_at(n);
    if (slot.status == SLOT_ZOMBIE) {
      reset_slot(n);
    } else if (is_connected(slot) && slot.race_number != g_state.race_number) {
      send_padded16(MSG_RACE_NOTICE, static_cast<uint32_t>(g_state.race_number), slot.address);
    }
  }
}

void send_black_flag_notices() {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& slot = slot_at(n);
    if (!is_connected(slot) || slot.standing != STANDING_BLACK_FLAGGED) continue;  // not flagged
    if (slot.notice_time > g_state.now) continue;  // not due yet
    send_notice("You have been black flagged", slot.address);
    slot.notice_time = g_state.now + 1.0;
  }
}

// Returns false when the loop must end.
bool step_shutdown() {
  int g = g_state.shutdown_counter;
  if (g == 0) return true;
  if (g % PASSES_PER_SECOND == 2) {
    bool anyone = false;
    for (int n = 0; n < MAX_SLOTS; ++n) {
      const Slot& slot = slot_at(n);
      if (!is_connected(slot)) continue;  // nobody to tell
      send_notice("Server shutting down...", slot.address);
      anyone = true;
    }
    if (!anyone) return false;
  }
  if (g > SHUTDOWN_PASSES) return false;
  g_state.shutdown_counter = g + 1;
  return true;
}

}  // namespace

void pace_pass() {
  int64_t now_ns = g_platform.monotonic_ns();
  double t = static_cast<double>(now_ns / 1000000) * 0.001;
  double elapsed = t - g_state.now;
  if (elapsed >= TICK_LENGTH) {
    g_state.now = t;  // late: carry on from the present, no catching up
    return;
  }
  // Wait until the clock reaches the next tick; never longer than one tick,
  // whatever the clock did.
  int64_t deadline_ns = static_cast<int64_t>(std::ceil((g_state.now + TICK_LENGTH) * 1e9));
  int64_t longest_ns = now_ns + static_cast<int64_t>(TICK_LENGTH * 1e9);
  g_platform.wait_until_ns(deadline_ns < longest_ns ? deadline_ns : longest_ns);
  g_state.now += TICK_LENGTH;
}

bool main_loop_start() {
  install_shutdown_handler(&g_state.shutdown_counter);
  for (int n = 0; n < MAX_SLOTS; ++n) reset_slot(n);
  reset_console_slot();
  reset_join_order();

  g_state.session_seed = static_cast<uint32_t>(clock_ms() % 1000000);

  g_state.socket = open_server_socket();
  if (g_state.socket == INVALID_SOCKET_HANDLE) return false;
  if (!g_platform.udp_set_nonblocking(g_state.socket)) {
    log_printf("Can't set socket to non blocking mode\n");
    g_platform.udp_close(g_state.socket);
    g_state.socket = INVALID_SOCKET_HANDLE;
    return false;
  }
  transport_socket_opened();
  g_state.race_tick = -1;
  g_state.race_running = 0;
  g_state.now = clock_seconds();
  g_state.pass_counter = 0;
  return true;
}

bool main_loop_pass() {
  // A full server sends thousands of datagrams a pass; one system call each
  // cannot keep up.
  set_send_batching(true);
  reset_console_slot();
  receive_datagrams();
  if (g_state.pass_counter == 0) run_due_scheduled_command();
  if (g_state.race_running) {
    share_state_updates();
  } else if (g_state.pass_counter == 0) {
    send_race_notices();
  }
  drop_overflowed_clients();
  send_reliable_messages();
  send_black_flag_notices();
  check_inactivity();
  if (demo_is_open() && g_state.race_tick % DEMO_FRAME_TICKS == 0) write_demo_frame();
  if (g_state.race_running) g_state.race_tick += 1;
  g_state.pass_counter = (g_state.pass_counter + 1) % PASSES_PER_SECOND;
  flush_datagrams();  // out before the wait, not a tick late
  pace_pass();
  if (g_state.race_running) evaluate_restart();
  bool go_on = step_shutdown();
  set_send_batching(false);
  return go_on;
}

void main_loop_finish() {
  close_demo();
  close_results();
  g_platform.udp_close(g_state.socket);
  g_state.socket = INVALID_SOCKET_HANDLE;
}

bool run_main_loop() {
  if (!main_loop_start()) return false;
  while (main_loop_pass()) {
  }
  main_loop_finish();
  return true;
}
