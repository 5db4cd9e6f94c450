// The platform layer: the only code that touches sockets, clocks, sleeping,
// processes, randomness and the environment. The server calls it through
// g_platform, so tests can put a fake clock and an in-memory network there.
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>

// An IPv4 peer. Both fields in host order (10.0.0.2 is 0x0A000002).
struct IpAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
};

inline bool operator==(const IpAddress& a, const IpAddress& b) {
  return a.ip == b.ip && a.port == b.port;
}

constexpr int INVALID_SOCKET_HANDLE = -1;

struct Platform {
  // Monotonic clock in nanoseconds; never wraps in practice (64-bit).
  int64_t (*monotonic_ns)();
  // Returns once monotonic_ns() >= deadline_ns: sleeps most of the way, then
  // waits on the clock for the last stretch so the deadline is met closely.
  void (*wait_until_ns)(int64_t deadline_ns);
  // Wall clock, whole seconds since the epoch.
  int64_t (*wall_clock)();

  // Opens an IPv4 UDP socket bound to ip:port (blocking, close-on-exec).
  // On failure returns INVALID_SOCKET_HANDLE, with the failing operation
  // ("socket" or "bind") and its Windows Sockets error code.
  int (*udp_open)(uint32_t ip, uint16_t port, const char** failed_op, int* wsa_error);
  bool (*udp_set_nonblocking)(int sock);
  // Both return the byte count, or -1 with *wsa_error set. A datagram longer
  // than cap is cut to cap bytes.
  int (*udp_recv)(int sock, uint8_t* buf, int cap, IpAddress* from, int* wsa_error);
  int (*udp_send)(int sock, const uint8_t* buf, int len, const IpAddress& to, int* wsa_error);
  void (*udp_close)(int sock);

  const char* (*get_env)(const char* name);
  // Runs a command line through the shell and waits for it; returns its status.
  int (*run_command)(const char* command_line);
  // Fills buf with bytes from the operating system's random source.
  void (*random_bytes)(void* buf, size_t len);
};

extern Platform g_platform;

// The real implementation, as g_platform holds it at start.
Platform posix_platform();

// Process set-up for precise pacing (1 ns timer slack); call once at start.
void platform_init();

// Installs the SIGINT/SIGTERM handler: it sets *counter from 0 to 1 and does
// nothing else. Blocking calls are interrupted (no SA_RESTART) so a waiting
// receive returns and the caller can look at the counter.
void install_shutdown_handler(volatile std::sig_atomic_t* counter);

inline int64_t clock_ms() { return g_platform.monotonic_ns() / 1000000; }
