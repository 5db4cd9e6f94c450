// Program entry and the pieces of start-up shared by both modes.
#pragma once

// The whole program: returns the exit status.
int server_main(int argc, char** argv);

// The build label printed at start.
const char* build_label();

// Opens the UDP socket on g_config's address and port (blocking). On failure
// prints "socket: NAME" or "bind: NAME" (nothing for an interrupted or
// would-block call) and returns -1.
int open_server_socket();

// Redirect mode: answers every connect request with the redirect text until
// shut down. Returns the exit status.
int run_redirect();
