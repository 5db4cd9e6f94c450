// Rider descriptions sent by clients after identification, and remote
// commands from the server's own machine.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int RIDER_INFO_MESSAGE_MAX = 510;  // bytes of a rider-info message

// A client's new rider-info text (len bytes); takes effect at the next race.
void store_rider_info(int slot, const char* text, int len);

// Type 120: a password-protected command from 127.0.0.1 or the bound
// address, run as the console. Returns true when a command was run.
bool run_remote_command(const uint8_t* data, int len, const IpAddress& from);

// Warns about settings that switch remote commands off; called at start.
void check_remote_command_settings();
