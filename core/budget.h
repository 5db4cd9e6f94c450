// Sharing the outgoing byte budget: the state relay takes what the reliable
// channels leave, the reliable channels take at most half of a tick's bytes.
#pragma once

// Sends as many state updates as the update rate and byte budget allow.
void share_state_updates();

// Sends due reliable messages within half of the tick's byte budget.
void send_reliable_messages();
