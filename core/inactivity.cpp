#include "core/inactivity.h"

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "net/slots.h"
#include "race/messages.h"
#include "race/records.h"

namespace {

constexpr double SPECTATOR_SILENCE = 60.0;  // seconds before a silent Spectator is dropped
constexpr double KEEPALIVE_AFTER = 1.0;     // seconds of quiet before a Spectator is prodded
constexpr double WARNING_WINDOW = 1.0;      // seconds after the limit in which the warning goes out
constexpr double SLEEP_GRACE = 30.0;        // seconds after the limit before falling asleep
constexpr double WARNING_SETBACK = 1.5;     // seconds the warning moves the limit back

void check_spectator(int n) {
  Slot& s = slot_at(n);
  if (s.last_heard + SPECTATOR_SILENCE < g_state.now) {
    broadcast_message("%c%s Timed out", KIND_TEXT, rider_name(s));
    log_printf("Slot %d (%s) Timed out\n", n, rider_name(s));
    reset_slot(n);
  } else if (s.reliable_queue == nullptr && g_state.now > s.last_heard + KEEPALIVE_AFTER) {
    // Something to acknowledge keeps a quiet client's last_heard fresh.
    send_message(n, "%c", KIND_KEEPALIVE);
  }
}

void check_player(int n) {
  Slot& s = slot_at(n);
  if (s.standing == STANDING_BLACK_FLAGGED) return;  // already sent away
  double limit = s.last_active + g_config.inactivity_timeout;
  if (g_state.now <= limit) return;
  if (g_state.now < limit + WARNING_WINDOW) {
    send_message(n, "%cTiming out in 30 seconds!", KIND_TEXT);
    s.last_active = g_state.now - g_config.inactivity_timeout - WARNING_SETBACK;
  } else if (g_state.now > limit + SLEEP_GRACE) {
    s.last_active = g_state.now;
    log_printf("Slot %d (%s) fell asleep\n", n, rider_name(s));
    broadcast_message("%c%s fell asleep...", KIND_TEXT, rider_name(s));
    s.standing = STANDING_BLACK_FLAGGED;
    s.notice_time = 0;
  }
}

}  // namespace

void check_inactivity() {
  bool any_player = false;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    int32_t status = slot_at(n).status;
    if (status == SLOT_SPECTATOR) {
      check_spectator(n);
    } else if (status == SLOT_PLAYER) {
      any_player = true;
      check_player(n);
    }
  }
  if (!any_player) close_results();
}
