/*
 * Stands in for the platform function table over an in-memory FakeWorld owned by FakePlatform. The
 * constructor swaps g_platform to the FakeCalls functions and resets all server globals, and the
 * destructor puts the saved table back. The clock only moves when the server waits. Sockets are
 * queues: tests inject inbound datagrams and take sent ones, and scripted errors hit single and
 * batched sends alike. Commands and environment lookups come from the world, and random bytes come
 * from a counter in it.
 */
#include "tests/support/fake_platform.h"

#include <cstring>

#include "commands/bans.h"
#include "commands/race_settings.h"
#include "commands/schedule.h"
#include "core/config.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "race/race.h"

constexpr int FAKE_SOCKET = 3;
constexpr int FAKE_WOULDBLOCK = 10035;

struct FakeCalls {
  static FakeWorld& w() { return *FakePlatform::world_; }
  static int64_t monotonic_ns() { return w().clock_ns; }
  // Notes how many datagrams were sent before the wait, then jumps the clock to the deadline,
  // never backwards.
  static void wait_until_ns(int64_t deadline) {
    w().sent_at_wait = w().sent.size();
    if (w().clock_ns < deadline) w().clock_ns = deadline;
  }
  static int64_t wall_clock() { return w().wall; }
  static int udp_open(uint32_t, uint16_t, const char** failed_op, int* wsa_error) {
    if (w().open_fails) {
      *failed_op = "bind";
      *wsa_error = 10048;
      return INVALID_SOCKET_HANDLE;
    }
    w().socket_open = true;
    return FAKE_SOCKET;
  }
  static bool udp_set_nonblocking(int) { return !w().nonblocking_fails; }
  // A scripted receive error is reported once and cleared. An empty queue reports would-block, and
  // a datagram larger than cap is cut to cap.
  static int udp_recv(int, uint8_t* buf, int cap, IpAddress* from, int* wsa_error) {
    if (w().recv_error != 0) {
      *wsa_error = w().recv_error;
      w().recv_error = 0;
      return -1;
    }
    if (w().inbound.empty()) {
      *wsa_error = FAKE_WOULDBLOCK;
      return -1;
    }
    Datagram d = std::move(w().inbound.front());
    w().inbound.pop_front();
    int n = static_cast<int>(d.bytes.size()) < cap ? static_cast<int>(d.bytes.size()) : cap;
    if (n > 0) memcpy(buf, d.bytes.data(), static_cast<size_t>(n));
    *from = d.peer;
    return n;
  }
  // Batched or not, a datagram meets the same fate and is recorded alike.
  static int record_send(const uint8_t* buf, int len, const IpAddress& to, int* wsa_error) {
    // Queued per-send errors come first, one used per datagram. Otherwise the standing send_error
    // applies, and zero means the datagram is recorded.
    int error = w().send_error;
    if (!w().send_errors.empty()) {
      error = w().send_errors.front();
      w().send_errors.pop_front();
    }
    if (error != 0) {
      *wsa_error = error;
      return -1;
    }
    w().sent.push_back({std::vector<uint8_t>(buf, buf + len), to});
    return len;
  }
  static int udp_send(int, const uint8_t* buf, int len, const IpAddress& to, int* wsa_error) {
    ++w().single_sends;
    return record_send(buf, len, to, wsa_error);
  }
  static void udp_close(int) { w().socket_open = false; }
  // The mode passed in is recorded, and an Unknown or Segmented mode is settled to Plain or
  // Segmented by refuse_segmenting. Every datagram is then sent alone through record_send, so each
  // keeps its own result and error.
  static void udp_send_batch(int, OutDatagram* list, int count, BatchMode* mode) {
    w().batch_calls.push_back({*mode, count});
    if (*mode == BatchMode::Unknown || *mode == BatchMode::Segmented) {
      *mode = w().refuse_segmenting ? BatchMode::Plain : BatchMode::Segmented;
    }
    for (int i = 0; i < count; ++i) {
      list[i].wsa_error = 0;
      list[i].result = record_send(list[i].data, list[i].len, list[i].to, &list[i].wsa_error);
    }
  }
  static int udp_recv_batch(int sock, InDatagram* list, int max, int* wsa_error) {
    ++w().recv_batch_calls;
    int n = 0;
    // The first read always happens, so an empty queue or pending error fails the call with -1.
    // Later reads stop before an empty queue or a pending error, leaving that error for the next
    // call.
    while (n < max && (n == 0 || (!w().inbound.empty() && w().recv_error == 0))) {
      int len = udp_recv(sock, list[n].buf, list[n].cap, &list[n].from, wsa_error);
      if (len < 0) return -1;
      list[n++].len = len;
    }
    return n;
  }
  static bool udp_buffer_sizes(int, int* receive_bytes, int* send_bytes) {
    *receive_bytes = w().receive_buffer;
    *send_bytes = w().send_buffer;
    return true;
  }
  static const char* get_env(const char* name) {
    for (const auto& [k, v] : w().env) {
      if (k == name) return v.c_str();
    }
    return nullptr;
  }
  static int run_command(const char* line) {
    w().commands.emplace_back(line);
    return w().command_status;
  }
  static void random_bytes(void* buf, size_t len) {
    // splitmix64 over a counter: repeatable, with no short cycle.
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i) {
      // Each byte uses the next counter value, so a run repeats exactly for a fresh world and no
      // byte reuses a counter.
      uint64_t z = (w().random_counter++ + 1) * 0x9E3779B97F4A7C15ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      p[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
  }
};

// The order of the functions must match the Platform member order.
FakePlatform::FakePlatform() : saved_(g_platform) {
  world_ = &storage_;
  g_platform = Platform{FakeCalls::monotonic_ns,   FakeCalls::wait_until_ns,    FakeCalls::wall_clock,
                        FakeCalls::udp_open,       FakeCalls::udp_set_nonblocking, FakeCalls::udp_recv,
                        FakeCalls::udp_send,       FakeCalls::udp_close,        FakeCalls::udp_send_batch,
                        FakeCalls::udp_recv_batch, FakeCalls::udp_buffer_sizes, FakeCalls::get_env,
                        FakeCalls::run_command,    FakeCalls::random_bytes};
  // Each test starts from default config, no tracks, empty slots and a fresh race.
  reset_server_records();
}

FakePlatform::~FakePlatform() {
  g_platform = saved_;
  world_ = nullptr;
}

// Swapping hands over every recorded datagram and leaves the list empty for the next check.
std::vector<Datagram> FakePlatform::take_sent() {
  std::vector<Datagram> out;
  out.swap(world_->sent);
  return out;
}

// Config and state are reset before the slots, join order, console slot, race settings, bans and
// schedule, with the race state last.
void reset_server_records() {
  g_config = ServerConfig{};
  g_tracks.count = 0;
  reset_track_rotation();
  g_state = ServerState{};
  for (int n = 0; n <= MAX_SLOTS; ++n) reset_slot(n);
  reset_join_order();
  reset_console_slot();
  reset_race_settings();
  reset_ban_list();
  clear_schedule();
  g_race = RaceState{};
}
