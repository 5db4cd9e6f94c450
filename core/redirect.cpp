// Redirect mode: the process only tells connecting clients where the real
// server is.
#include "core/redirect.h"

#include <cstring>

#include "core/config.h"
#include "core/startup.h"
#include "core/state.h"
#include "net/transport.h"
#include "platform/platform.h"

constexpr int REDIRECT_REPLY_SIZE = 132;  // bytes
constexpr int CONNECT_MIN_SIZE = 21;      // a connect request is longer than 20 bytes

void reset_redirect_limiter(RedirectLimiter& limiter, uint32_t key) {
  memset(&limiter, 0, sizeof limiter);
  limiter.key = key;
}

bool redirect_allowed(RedirectLimiter& limiter, uint32_t ip, int64_t now_ns) {
  uint32_t h = (ip ^ limiter.key) * 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  size_t i = (h >> 20) % REDIRECT_SOURCES;
  if (limiter.full_at_ns[i] <= now_ns) {
    limiter.ip[i] = ip;  // free, or its old address has been quiet long enough
    limiter.full_at_ns[i] = now_ns;
  } else if (limiter.ip[i] != ip) {
    return false;  // taken by an address still asking: it waits its turn
  }
  // Each answer moves the time of a whole allowance on by one interval; it
  // may run ahead of now by at most the burst.
  if (limiter.full_at_ns[i] - now_ns > (REDIRECT_BURST - 1) * REDIRECT_INTERVAL_NS) return false;
  limiter.full_at_ns[i] += REDIRECT_INTERVAL_NS;
  return true;
}

static RedirectLimiter g_redirect_limiter;

int run_redirect() {
  int sock = open_server_socket();
  if (sock == INVALID_SOCKET_HANDLE) return 1;
  install_shutdown_handler(&g_state.shutdown_counter);

  uint8_t reply[REDIRECT_REPLY_SIZE] = {};
  reply[0] = MSG_REDIRECT_REPLY;
  memcpy(reply + 5, g_config.redirect, strnlen(g_config.redirect, MAX_REDIRECT_LEN));

  uint32_t key = 0;
  g_platform.random_bytes(&key, sizeof key);
  reset_redirect_limiter(g_redirect_limiter, key);

  uint8_t buf[RECEIVE_BUFFER_SIZE];
  while (g_state.shutdown_counter == 0) {
    IpAddress from;
    int wsa_error = 0;
    // Blocking: a signal interrupts the receive and the loop test sees it.
    int len = g_platform.udp_recv(sock, buf, sizeof buf, &from, &wsa_error);
    if (g_state.shutdown_counter != 0) break;
    if (len < CONNECT_MIN_SIZE || buf[0] != MSG_CONNECT) continue;
    if (!redirect_allowed(g_redirect_limiter, from.ip, g_platform.monotonic_ns())) continue;
    memcpy(reply + 1, buf + 13, 4);
    int ignored = 0;
    g_platform.udp_send(sock, reply, sizeof reply, from, &ignored);
  }
  g_platform.udp_close(sock);
  return 0;
}
