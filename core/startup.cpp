/*
 * Runs start-up: platform set-up, option parsing, then either redirect mode or the main loop, and
 * opens the UDP socket both modes use. The options must be parsed before the mode test, because
 * the redirect text and the track list both come from them.
 */
#include "core/startup.h"

#include "core/config.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "core/options.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "platform/socket_errors.h"
#include "race/rider_info.h"

ServerConfig g_config;

const char* build_label() { return "zrserver " ZR_VERSION " for Linux"; }

int open_server_socket() {
  const char* failed_op = "socket";
  int wsa_error = 0;
  int sock = g_platform.udp_open(g_config.bind_address, static_cast<uint16_t>(g_config.port), &failed_op, &wsa_error);
  // An interrupted or would-block open prints nothing, but it still returns the invalid handle to
  // the caller.
  if (sock == INVALID_SOCKET_HANDLE && wsa_error != WSAEINTR && wsa_error != WSAEWOULDBLOCK) {
    log_printf("%s: %s\n", failed_op, wsa_error_name(wsa_error));
  }
  return sock;
}

int server_main(int argc, char** argv) {
  platform_init();
  advise_huge_pages(&g_slots, sizeof g_slots);
  if (!parse_options(argc, argv)) return 1;
  if (g_config.redirect != nullptr) return run_redirect();
  if (g_tracks.count == 0) {
    log_printf("No tracks specified\n");
    return 1;
  }
  log_printf("Server started (%s)\n", build_label());
  check_remote_command_settings();
  return run_main_loop() ? 0 : 1;
}
