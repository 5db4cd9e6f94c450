// Client messages delivered by the reliable channel, by kind.
#pragma once

#include <cstdint>

#include "race/messages.h"

// One delivered message: the slot, its kind and its body (len bytes; the
// byte after the body may be overwritten with a terminating NUL).
void dispatch_client_message(int slot, uint8_t kind, const uint8_t* body, int len);
