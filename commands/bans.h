// Bans: an in-memory list set by command and a hand-edited ban file.
#pragma once

#include <cstddef>
#include <cstdint>

// Decides whether an identifying client may join. Returns true to admit;
// false to refuse, with the refusal text (for the client) in message.
bool check_ban(int slot, uint32_t ip, char* message, size_t message_size);
