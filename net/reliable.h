// The reliable channel: per slot, one ordered stream of acknowledged
// messages in each direction.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// A client that lets this many messages pile up unacknowledged is gone; its
// queue is not allowed to grow further.
constexpr int RELIABLE_QUEUE_CAP = 1024;

// Treats every client whose queue overflowed since the last call as gone:
// "Slot %d (%s) stopped acknowledging messages"; a Player becomes a Zombie
// (it stays in the race's results), a Spectator's slot is reset.
void drop_overflowed_clients();

// Appends one message (kind byte and body) to a Spectator's or Player's
// queue; the payload is cut to 475 bytes. Other slots get nothing.
void queue_reliable(int slot, const uint8_t* payload, int len);

// Type 17 from a client: acknowledge, then deliver once and in order.
void handle_reliable(const uint8_t* data, int len, const IpAddress& from);

// Type 18 from a client: removes the acknowledged message from the queue.
void handle_reliable_ack(const uint8_t* data, int len, const IpAddress& from);
