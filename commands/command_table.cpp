// The command table and the commands that need no more than a few lines.
#include <cstring>

#include "commands/bans.h"
#include "commands/interpreter.h"
#include "commands/player_commands.h"
#include "commands/scripts.h"
#include "commands/schedule.h"
#include "commands/track_commands.h"
#include "core/state.h"
#include "net/slots.h"
#include "race/messages.h"
#include "race/race.h"

namespace {

// Both restart words go through vote_restart and differ only in its second argument: 1 here, 0 for
// norestart.
void cmd_restart(int issuer, const char*) { vote_restart(issuer, 1); }

void cmd_norestart(int issuer, const char*) { vote_restart(issuer, 0); }

// The row still requires a marshal, so a lower-level issuer gets "Permission denied" instead of
// this reply.
void cmd_unmute(int issuer, const char*) { send_message(issuer, "%cunmute is obsolete", KIND_TEXT); }

// The row is not exact, so text after "shutdown" is accepted and ignored. The handler only sets
// the shared counter to 1.
void cmd_shutdown(int, const char*) { g_state.shutdown_counter = 1; }

// "%.80s" cuts the text to at most 80 characters, and an empty remainder sends an empty text.
// word_matches needs a blank or the end after "broadcast", so a "broadcastto" line never reaches
// this handler although this row comes first.
void cmd_broadcast(int, const char* line) { broadcast_message("%c%.80s", KIND_TEXT, rest_of_line(line)); }

void cmd_broadcastto(int issuer, const char* line) {
  // For "broadcastto s3 hello", the cursor starts at "s3".
  const char* cursor = rest_of_line(line);
  int target = MAX_SLOTS;
  // On failure the helper has already told the issuer which token named no slot. A plain number
  // such as "123" picks the most recently heard connected slot of uid 123.
  if (!parse_slot_arg_or_reply(issuer, &cursor, &target)) return;
  // Everything after the slot token and its blanks goes to the target uncut, unlike broadcast's
  // 80-character limit.
  send_message(target, "%c%s", KIND_TEXT, cursor);
}

}  // namespace

// Tried in this order; the first word that matches runs. Exact words match
// only the whole line. Levels: 0 everyone, 1 marshals, 2 administrators,
// LEVEL_OWN_RULE for a command that decides by itself.
const CommandEntry COMMAND_TABLE[] = {
    {"spectate", true, LEVEL_EVERYONE, cmd_spectate},
    {"spec", true, LEVEL_EVERYONE, cmd_spectate},
    {"play", true, LEVEL_EVERYONE, cmd_play},
    {"listtracks", true, LEVEL_EVERYONE, cmd_listtracks},
    {"listplayers", false, LEVEL_EVERYONE, cmd_listplayers},
    {"debugplayers", true, LEVEL_EVERYONE, cmd_debugplayers},
    {"gate", false, LEVEL_EVERYONE, cmd_gate},
    {"kick", false, LEVEL_OWN_RULE, cmd_kick},
    {"restart", false, LEVEL_EVERYONE, cmd_restart},
    {"norestart", false, LEVEL_EVERYONE, cmd_norestart},
    {"lock", false, LEVEL_MARSHAL, cmd_lock},
    {"unlock", false, LEVEL_MARSHAL, cmd_unlock},
    {"lockgate", false, LEVEL_MARSHAL, cmd_lockgate},
    {"unlockgate", false, LEVEL_MARSHAL, cmd_unlockgate},
    {"forceplay", false, LEVEL_MARSHAL, cmd_forceplay},
    {"forcespec", false, LEVEL_MARSHAL, cmd_forcespec},
    {"forcegate", false, LEVEL_MARSHAL, cmd_forcegate},
    {"ignore", false, LEVEL_EVERYONE, cmd_ignore},
    {"allignore", false, LEVEL_MARSHAL, cmd_allignore},
    {"mute", false, LEVEL_MARSHAL, cmd_mute},
    {"unmute", false, LEVEL_MARSHAL, cmd_unmute},
    {"maxclients", false, LEVEL_ADMIN, cmd_maxclients},
    {"maxplayers", false, LEVEL_ADMIN, cmd_maxplayers},
    {"maxupdates", false, LEVEL_ADMIN, cmd_maxupdates},
    {"serverrate", false, LEVEL_ADMIN, cmd_serverrate},
    {"reserve", false, LEVEL_ADMIN, cmd_reserve},
    {"unreserve", false, LEVEL_ADMIN, cmd_unreserve},
    {"settrack", false, LEVEL_MARSHAL, cmd_settrack},
    {"nexttrack", true, LEVEL_MARSHAL, cmd_nexttrack},
    {"ban", false, LEVEL_MARSHAL, cmd_ban},
    {"listbans", true, LEVEL_MARSHAL, cmd_listbans},
    {"shutdown", false, LEVEL_ADMIN, cmd_shutdown},
    {"broadcast", false, LEVEL_MARSHAL, cmd_broadcast},
    {"broadcastto", false, LEVEL_MARSHAL, cmd_broadcastto},
    {"exec", false, LEVEL_ADMIN, cmd_exec},
    {"at", false, LEVEL_ADMIN, cmd_at},
    {"clearschedule", false, LEVEL_ADMIN, cmd_clearschedule},
    {"listschedule", false, LEVEL_ADMIN, cmd_listschedule},
    {"clearclass", false, LEVEL_MARSHAL, cmd_clearclass},
    {"homologate", false, LEVEL_MARSHAL, cmd_homologate},
    {"addtrack", false, LEVEL_ADMIN, cmd_addtrack},
    {"removetrack", false, LEVEL_ADMIN, cmd_removetrack},
    {"addmarshal", false, LEVEL_ADMIN, cmd_addmarshal},
    {"removemarshal", false, LEVEL_ADMIN, cmd_removemarshal},
    {"clearmarshals", false, LEVEL_ADMIN, cmd_clearmarshals},
    {"listmarshals", false, LEVEL_ADMIN, cmd_listmarshals},
    {"knockout", false, LEVEL_MARSHAL, cmd_knockout},
    {"erode", false, LEVEL_MARSHAL, cmd_erode},
};

// The row count comes from the array itself, so a new row in COMMAND_TABLE needs no other change
// for execute_command to try it.
const int COMMAND_TABLE_SIZE = static_cast<int>(sizeof COMMAND_TABLE / sizeof COMMAND_TABLE[0]);
