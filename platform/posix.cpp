#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/socket_errors.h"

namespace {

// Sleep until this close to the deadline, then watch the clock: the kernel's
// wake-up is late by tens of microseconds, the watch costs a fraction of that.
constexpr int64_t SPIN_STRETCH_NS = 100000;

int64_t posix_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void posix_wait_until_ns(int64_t deadline_ns) {
  int64_t sleep_until = deadline_ns - SPIN_STRETCH_NS;
  if (posix_monotonic_ns() < sleep_until) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(sleep_until / 1000000000);
    ts.tv_nsec = static_cast<long>(sleep_until % 1000000000);
    // EINTR (a signal) just ends the sleep early; the spin below covers it.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
  while (posix_monotonic_ns() < deadline_ns) {
  }
}

int64_t posix_wall_clock() { return static_cast<int64_t>(time(nullptr)); }

sockaddr_in to_sockaddr(uint32_t ip, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

int posix_udp_open(uint32_t ip, uint16_t port, const char** failed_op, int* wsa_error) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    *failed_op = "socket";
    *wsa_error = wsa_code_from_errno(errno);
    return INVALID_SOCKET_HANDLE;
  }
  sockaddr_in sa = to_sockaddr(ip, port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *failed_op = "bind";
    *wsa_error = wsa_code_from_errno(errno);
    close(sock);
    return INVALID_SOCKET_HANDLE;
  }
  return sock;
}

bool posix_udp_set_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

int posix_udp_recv(int sock, uint8_t* buf, int cap, IpAddress* from, int* wsa_error) {
  sockaddr_in sa;
  socklen_t sa_len = sizeof sa;
  ssize_t n = recvfrom(sock, buf, static_cast<size_t>(cap), 0, reinterpret_cast<sockaddr*>(&sa), &sa_len);
  if (n < 0) {
    *wsa_error = wsa_code_from_errno(errno);
    return -1;
  }
  from->ip = ntohl(sa.sin_addr.s_addr);
  from->port = ntohs(sa.sin_port);
  return static_cast<int>(n);
}

int posix_udp_send(int sock, const uint8_t* buf, int len, const IpAddress& to, int* wsa_error) {
  sockaddr_in sa = to_sockaddr(to.ip, to.port);
  ssize_t n = sendto(sock, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) {
    *wsa_error = wsa_code_from_errno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

void posix_udp_close(int sock) {
  if (sock >= 0) close(sock);
}

const char* posix_get_env(const char* name) { return getenv(name); }

int posix_run_command(const char* command_line) { return system(command_line); }

void posix_random_bytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();  // no random source on a Linux host is a broken host
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

volatile std::sig_atomic_t* g_shutdown_target = nullptr;

void on_shutdown_signal(int) {
  volatile std::sig_atomic_t* counter = g_shutdown_target;
  if (counter != nullptr && *counter == 0) *counter = 1;
}

}  // namespace

Platform posix_platform() {
  return Platform{posix_monotonic_ns, posix_wait_until_ns, posix_wall_clock,
                  posix_udp_open,     posix_udp_set_nonblocking, posix_udp_recv,
                  posix_udp_send,     posix_udp_close,     posix_get_env,
                  posix_run_command,  posix_random_bytes};
}

Platform g_platform = posix_platform();

void platform_init() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

void install_shutdown_handler(volatile std::sig_atomic_t* counter) {
  g_shutdown_target = counter;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking receive must return
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
