// The command interpreter: one entry point for chat, remote, scheduled and
// script commands, one table of command words, one permission model.
#pragma once

#include <cstdint>

enum PermissionLevel : int {
  LEVEL_EVERYONE = 0,
  LEVEL_MARSHAL = 1,
  LEVEL_ADMIN = 2,
  LEVEL_OWN_RULE = -1,  // the handler checks rights itself
};

// A handler gets the issuer and the command line from its word on (leading
// blanks skipped); it replies with send_message.
using CommandHandler = void (*)(int issuer, const char* line);

// One row of the command table.
//   word:    the command word, case-sensitive
//   exact:   the line must be exactly the word, nothing after it
//   level:   the level needed, checked before the handler runs
//   handler: carries the command out
struct CommandEntry {
  const char* word;
  bool exact;
  int level;
  CommandHandler handler;
};

// Runs one command line on behalf of a slot (0..159, or CONSOLE_SLOT).
void execute_command(int slot, const char* text);

// The issuer's level, computed afresh from its slot and the uid lists.
int issuer_level(int slot);

// True when the issuer has the level; otherwise replies "Permission denied".
bool check_permission(int slot, int level);

// Blank as the commands understand it: isspace in the C locale.
bool is_blank(char c);
const char* skip_blanks(const char* p);

// True when the text, after leading blanks, starts with the word followed by
// a blank or the end.
bool word_matches(const char* text, const char* word);

// The rest of the line after the command word and the blanks that follow it.
const char* rest_of_line(const char* line);

// Reads one uid token ("123", or "s5" for the uid of the rider in slot 5).
// On success advances the cursor past the token and its blanks.
bool parse_uid_arg(const char** cursor, int32_t* uid);

// Reads one slot token ("s5" names slot 5; "123" the slot of uid 123).
bool parse_slot_arg(const char** cursor, int* slot);

// Copies the token at p (up to its first blank, at most 31 bytes) for
// "Can't find ..." replies.
void copy_token(const char* p, char (&out)[32]);

// parse_slot_arg, answering "Can't find slot for <token>" to the issuer when
// the token names no slot; the cursor then stays at the token.
bool parse_slot_arg_or_reply(int issuer, const char** cursor, int* slot);

// Reads the first integer after the command word, scanf "%*s %d" style;
// false leaves value as it was.
bool scan_int_arg(const char* line, int32_t* value);

// The command table, in matching order.
extern const CommandEntry COMMAND_TABLE[];
extern const int COMMAND_TABLE_SIZE;
