// Bans: an in-memory list set by "ban" and "mute", and a hand-edited ban
// file read afresh at every identification. A reason may carry tags that
// turn a ban into a lighter sanction: "(mute)" and "(name=...)".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int BAN_LIST_SIZE = 1000;
constexpr int BAN_REASON_MAX = 79;  // characters of a stored reason

struct BanEntry {
  int32_t uid;
  // Seconds since the epoch; 0 = without end. Kept as an unsigned 32-bit
  // number so that ends after 2038 still fit (up to 2106).
  uint32_t expiry;
  char reason[BAN_REASON_MAX + 1];
};

// Entries 0..count-1 are in use. The count never shrinks; entries whose
// time has passed stay until a new ban reuses them.
struct BanList {
  BanEntry entries[BAN_LIST_SIZE];
  int32_t count;
};

extern BanList g_bans;

// Empties the list (start of the process; tests).
void reset_ban_list();

// Records a ban for minutes (0 = without end) with the reason cut to 79
// characters, overwriting the uid's own entry or an expired timed one.
// Returns the entry index, or -1 when the list is full.
int add_ban(int32_t uid, int32_t minutes, const char* reason);

// Applies the tags of a reason to a slot: "(mute)" mutes, "(name=X)" renames
// the rider to X and locks the name. True when the reason held a tag.
bool apply_ban_tags(int slot, const char* reason);

// Decides whether an identifying client may join, from the ban list and the
// ban file. ip is the client's IPv4 address, first byte most significant (0
// when it has none). Returns true to admit (tags of a lighter sanction are
// then in force); false to refuse, with the refusal text in message.
bool check_ban(int slot, uint32_t ip, char* message, size_t message_size);

// "ban <uid> [minutes] [reason]" and "listbans"; line is the whole command
// line from the command word on.
void cmd_ban(int issuer, const char* line);
void cmd_listbans(int issuer, const char* line);
