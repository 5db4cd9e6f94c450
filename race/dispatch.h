// Client messages delivered by the reliable channel, by kind.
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

// One delivered message: the slot, its kind and its body (len bytes; the
// byte after the body may be overwritten with a terminating NUL).
void dispatch_client_message(int slot, uint8_t kind, const uint8_t* body, int len);
