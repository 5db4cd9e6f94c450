#include "core/budget.h"

// Both steps are called by every pass; the relay and the reliable channel
// fill them in.
void share_state_updates() {}

void send_reliable_messages() {}
