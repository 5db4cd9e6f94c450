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

// One datagram of a batch send. The caller fills data, len and to; the send
// fills result (the byte count sent, or -1) and, on failure, wsa_error.
struct OutDatagram {
  const uint8_t* data;
  int len;
  IpAddress to;
  int result;
  int wsa_error;
};

// One datagram of a batch receive. The caller points buf at cap bytes; the
// receive fills len (a longer datagram is cut to cap) and from.
struct InDatagram {
  uint8_t* buf;
  int cap;
  int len;
  IpAddress from;
};

// How a socket's batch sends go out, best first. The caller keeps one value
// per socket, starting at Unknown; the batch send finds out what the kernel
// allows and moves the value down when the kernel refuses a way, so that a
// refusal costs one failed call, not one per batch.
enum class BatchMode : uint8_t {
  Unknown,
  Segmented,  // a run of datagrams for one destination in one send (UDP_SEGMENT)
  Plain,      // many datagrams per call, one message each (sendmmsg)
  Single,     // one call per datagram (sendto)
};

struct Platform {
  // Monotonic clock in nanoseconds; never wraps in practice (64-bit).
  int64_t (*monotonic_ns)();
  // Returns once monotonic_ns() >= deadline_ns: sleeps most of the way, then
  // waits on the clock for the last stretch so the deadline is met closely.
  void (*wait_until_ns)(int64_t deadline_ns);
  // Wall clock, whole seconds since the epoch.
  int64_t (*wall_clock)();

  // Opens an IPv4 UDP socket bound to ip:port (blocking, close-on-exec),
  // with buffers large enough for the bursts a full server makes.
  // On failure returns INVALID_SOCKET_HANDLE, with the failing operation
  // ("socket" or "bind") and its Windows Sockets error code.
  int (*udp_open)(uint32_t ip, uint16_t port, const char** failed_op, int* wsa_error);
  bool (*udp_set_nonblocking)(int sock);
  // Both return the byte count, or -1 with *wsa_error set. A datagram longer
  // than cap is cut to cap bytes.
  int (*udp_recv)(int sock, uint8_t* buf, int cap, IpAddress* from, int* wsa_error);
  int (*udp_send)(int sock, const uint8_t* buf, int len, const IpAddress& to, int* wsa_error);
  void (*udp_close)(int sock);
  // Sends list[0..count) in this order, each to its own address, in as few
  // calls as *mode allows; fills in every entry's result.
  void (*udp_send_batch)(int sock, OutDatagram* list, int count, BatchMode* mode);
  // Receives up to max waiting datagrams into list (on a blocking socket it
  // waits for the first only). Returns how many, or -1 with *wsa_error set.
  // Fewer than max: nothing more was waiting, or an error came up, which the
  // next call reports.
  int (*udp_recv_batch)(int sock, InDatagram* list, int max, int* wsa_error);
  // The receive and send buffer sizes the kernel granted the socket.
  bool (*udp_buffer_sizes)(int sock, int* receive_bytes, int* send_bytes);

  const char* (*get_env)(const char* name);
  // Runs a command line through the shell and waits for it; returns its status.
  int (*run_command)(const char* command_line);
  // Fills buf with bytes from the operating system's random source.
  void (*random_bytes)(void* buf, size_t len);
};

extern Platform g_platform;

// The real implementation, as g_platform holds it at start.
Platform posix_platform();

// What udp_recv_batch falls back on where the kernel lacks recvmmsg; named
// here so that tests can reach it.
int posix_recv_one_at_a_time(int sock, InDatagram* list, int max, int* wsa_error);

// Process set-up for precise pacing (1 ns timer slack); call once at start.
void platform_init();

// Asks for [start, start + len) to be backed by huge pages where the system
// allows it; a hint, which changes nothing where it is not taken. For memory
// swept every pass, before anything touches it.
void advise_huge_pages(void* start, size_t len);

// Installs the SIGINT/SIGTERM handler: it sets *counter from 0 to 1 and does
// nothing else. Blocking calls are interrupted (no SA_RESTART) so a waiting
// receive returns and the caller can look at the counter.
void install_shutdown_handler(volatile std::sig_atomic_t* counter);

inline int64_t clock_ms() { return g_platform.monotonic_ns() / 1000000; }
