// Text and control messages to one client, to every client, or to the
// operator's console. Every format starts with "%c" for the message kind.
#pragma once

#include <cstdint>

// Kinds of reliable message payloads (the first payload byte).
enum MessageKind : uint8_t {
  KIND_RIDER_INFO = 3,
  KIND_TEXT = 19,
  KIND_KEEPALIVE = 20,
  KIND_PROGRESS = 21,
  KIND_CONTROL = 24,
  KIND_ERODE = 27,
};

// To one slot 0..159 (queued if it is a Spectator or Player), or to
// CONSOLE_SLOT (text is printed as "Message: ...", other kinds are dropped).
void send_message(int slot, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// To every Spectator and Player; text also goes to the console and the demo.
void broadcast_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
