// Client messages delivered by the reliable channel, by kind.
#pragma once

#include <cstdint>

#include "race/messages.h"

// One delivered message from slot 0..159: its kind and its body (len bytes,
// read only, no terminator needed). Chat, control words and erosion are
// handled here; rider info and progress go to their owners.
void dispatch_client_message(int slot, uint8_t kind, const uint8_t* body, int len);
