// Redirect mode: the process only tells connecting clients where the real
// server is.
#include <cstring>

#include "core/config.h"
#include "core/startup.h"
#include "core/state.h"
#include "net/transport.h"
#include "platform/platform.h"

constexpr int REDIRECT_REPLY_SIZE = 132;  // bytes
constexpr int CONNECT_MIN_SIZE = 21;      // a connect request is longer than 20 bytes

int run_redirect() {
  int sock = open_server_socket();
  if (sock == INVALID_SOCKET_HANDLE) return 1;
  install_shutdown_handler(&g_state.shutdown_counter);

  uint8_t reply[REDIRECT_REPLY_SIZE] = {};
  reply[0] = MSG_REDIRECT_REPLY;
  memcpy(reply + 5, g_config.redirect, strnlen(g_config.redirect, MAX_REDIRECT_LEN));

  uint8_t buf[RECEIVE_BUFFER_SIZE];
  while (g_state.shutdown_counter == 0) {
    IpAddress from;
    int wsa_error = 0;
    // Blocking: a signal interrupts the receive and the loop test sees it.
    int len = g_platform.udp_recv(sock, buf, sizeof buf, &from, &wsa_error);
    if (g_state.shutdown_counter != 0) break;
    if (len < CONNECT_MIN_SIZE || buf[0] != MSG_CONNECT) continue;
    memcpy(reply + 1, buf + 13, 4);
    int ignored = 0;
    g_platform.udp_send(sock, reply, sizeof reply, from, &ignored);
  }
  g_platform.udp_close(sock);
  return 0;
}
