// Joining: connect and identify, roster requests, disconnect.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int MAX_PASSWORD_FAILURES = 3;  // wrong answers before the slot is given up

void handle_connect(const uint8_t* data, int len, const IpAddress& from);
void handle_identify(const uint8_t* data, int len, const IpAddress& from);
void handle_roster_request(const uint8_t* data, int len, const IpAddress& from);
// Type 9: the rider is ready for the race.
void handle_ready_datagram(const uint8_t* data, int len, const IpAddress& from);
void handle_disconnect(const uint8_t* data, int len, const IpAddress& from);

// Sends `race_info` with the current race's values.
void send_race_info(const IpAddress& to);

// A fresh session id from the operating system's random source; never 0.
uint32_t new_session_id();

// Removes escape sequences (ESC, optional "[", then everything up to and
// including the first byte from 64 to 126) from len bytes of src into dst,
// which has room for len + 1 bytes; returns the new length.
int remove_escapes(const uint8_t* src, int len, char* dst);
