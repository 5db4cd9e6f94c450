#include "race/dispatch.h"

// Delivered messages are handed on by kind as chat, progress and the other
// kinds get their handlers; until then a delivered message has no effect.
void dispatch_client_message(int, uint8_t, const uint8_t*, int) {}
