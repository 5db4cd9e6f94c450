/*
 * Parses and dispatches command lines. execute_command skips leading blanks and tries each
 * COMMAND_TABLE row in order. When a row matches, it checks that row's level through issuer_level
 * and hands the line, from its word on, to the row's handler. A line that no row matches falls to
 * the configured extension definitions, then to an "Unknown command" reply. Handlers read
 * arguments with the token helpers here: a uid or slot token is an optional "s" followed by a
 * decimal number, and numbers saturate to 32 bits. An issuer's level is recomputed on every call
 * from its slot and the configured admin and marshal uid lists.
 */
#include "commands/interpreter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/scripts.h"
#include "core/config.h"
#include "net/slots.h"
#include "race/messages.h"

namespace {

// Reads a decimal integer as strtol would on a 32-bit long: out-of-range
// values saturate. Returns false when no digit was read.
bool read_int32(const char* p, const char** end, int32_t* out) {
  char* stop = nullptr;
  errno = 0;
  long long v = strtoll(p, &stop, 10);
  if (stop == p) return false;
  // Out-of-range text saturates instead of wrapping, so "99999999999" reads as INT32_MAX and
  // "-99999999999" as INT32_MIN.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  *end = stop;
  return true;
}

// The shared token syntax of uid and slot arguments: an optional "s", then a
// number that ends at a blank or the end of the text.
bool read_reference(const char* p, bool* slot_ref, int32_t* number, const char** after) {
  p = skip_blanks(p);
  *slot_ref = *p == 's';
  if (*slot_ref) ++p;
  // Without this check, strtoll would skip the blank itself, and "s 5" would be read as slot 5.
  if (*p == '\0' || is_blank(*p)) return false;
  const char* end = nullptr;
  if (!read_int32(p, &end, number)) return false;
  // The number must fill the token, so "12abc" is refused rather than read as 12.
  if (*end != '\0' && !is_blank(*end)) return false;
  *after = skip_blanks(end);
  return true;
}

// Extension definitions: plus signs for the level, a name, ":", a template.
bool run_matching_extension(int slot, const char* text) {
  for (int32_t i = 0; i < g_config.extension_count; ++i) {
    const char* def = g_config.extensions[i];
    int plus = 0;
    while (def[plus] == '+') ++plus;
    const char* name = def + plus;
    const char* colon = strchr(name, ':');
    if (colon == nullptr) continue;  // not a definition
    size_t name_len = static_cast<size_t>(colon - name);
    if (strncmp(text, name, name_len) != 0) continue;
    char after = text[name_len];
    // An extension name, like a table word, must be followed by a blank or the end. The first
    // definition whose name matches wins.
    if (after != '\0' && !is_blank(after)) continue;
    // None: administrators; "+": marshals; "++": everyone; more: nobody.
    int level = plus <= 2 ? LEVEL_ADMIN - plus : plus;
    // A matched name returns true even when permission fails, so the line does not also draw
    // "Unknown command". The template receives the text that follows the name.
    if (check_permission(slot, level)) run_extension(slot, colon + 1, text + name_len);
    return true;
  }
  return false;
}

}  // namespace

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

bool word_matches(const char* text, const char* word) {
  text = skip_blanks(text);
  size_t len = strlen(word);
  if (strncmp(text, word, len) != 0) return false;
  return text[len] == '\0' || is_blank(text[len]);
}

const char* rest_of_line(const char* line) {
  line = skip_blanks(line);
  while (*line != '\0' && !is_blank(*line)) ++line;
  return skip_blanks(line);
}

int issuer_level(int slot) {
  const Slot& s = slot_at(slot);
  if (s.password_state == 2) return LEVEL_ADMIN;
  // Any standing other than 1 drops the issuer to the lowest level, even when its uid is in the
  // admin or marshal list. Only a password state of 2 comes before this test.
  if (s.standing != 1) return LEVEL_EVERYONE;
  if (uid_in_list(s.uid, g_config.admins, g_config.admin_count)) return LEVEL_ADMIN;
  if (uid_in_list(s.uid, g_config.marshals, g_config.marshal_count)) return LEVEL_MARSHAL;
  return LEVEL_EVERYONE;
}

bool check_permission(int slot, int level) {
  if (issuer_level(slot) >= level) return true;
  send_message(slot, "%cPermission denied", KIND_TEXT);
  return false;
}

bool parse_uid_arg(const char** cursor, int32_t* uid) {
  bool slot_ref = false;
  int32_t number = 0;
  const char* after = nullptr;
  if (!read_reference(*cursor, &slot_ref, &number, &after)) return false;
  if (slot_ref) {
    if (number < 0 || number >= MAX_SLOTS) return false;
    const Slot& s = slot_at(number);
    // A Zombie slot still resolves to its uid here, although parse_slot_arg only finds connected
    // slots when given a uid.
    if (!slot_is_connected(s) && s.status != SLOT_ZOMBIE) return false;
    number = s.uid;
  }
  *uid = number;
  *cursor = after;
  return true;
}

bool parse_slot_arg(const char** cursor, int* slot) {
  bool slot_ref = false;
  int32_t number = 0;
  const char* after = nullptr;
  if (!read_reference(*cursor, &slot_ref, &number, &after)) return false;
  int found = MAX_SLOTS;
  if (slot_ref) {
    if (number < 0 || number >= MAX_SLOTS) return false;
    found = number;
  } else {
    // The uid's most recently heard slot; ties go to the higher slot.
    for (int n = 0; n < MAX_SLOTS; ++n) {
      const Slot& s = slot_at(n);
      if (!slot_is_connected(s) || s.uid != number) continue;
      if (found == MAX_SLOTS || s.last_heard >= slot_at(found).last_heard) found = n;
    }
    if (found == MAX_SLOTS) return false;
  }
  *slot = found;
  *cursor = after;
  return true;
}

void copy_token(const char* p, char (&out)[32]) {
  p = skip_blanks(p);
  size_t len = 0;
  while (len < sizeof out - 1 && p[len] != '\0' && !is_blank(p[len])) ++len;
  memcpy(out, p, len);
  out[len] = '\0';
}

bool parse_slot_arg_or_reply(int issuer, const char** cursor, int* slot) {
  if (parse_slot_arg(cursor, slot)) return true;
  char token[32];
  copy_token(*cursor, token);
  send_message(issuer, "%cCan't find slot for %s", KIND_TEXT, token);
  return false;
}

bool scan_int_arg(const char* line, int32_t* value) {
  const char* p = skip_blanks(line);
  while (*p != '\0' && !is_blank(*p)) ++p;  // the command word
  p = skip_blanks(p);
  const char* end = nullptr;
  return read_int32(p, &end, value);
}

void execute_command(int slot, const char* text) {
  text = skip_blanks(text);
  for (int i = 0; i < COMMAND_TABLE_SIZE; ++i) {
    const CommandEntry& entry = COMMAND_TABLE[i];
    // Exact rows compare the whole remaining text, so a trailing blank makes an exact row miss.
    // The line then goes on to later rows and the extensions.
    bool matched = entry.exact ? strcmp(text, entry.word) == 0 : word_matches(text, entry.word);
    if (!matched) continue;
    // Rows at LEVEL_EVERYONE or LEVEL_OWN_RULE run unchecked. A failed check ends the line after
    // the denial, with no fallback to the extensions.
    if (entry.level > LEVEL_EVERYONE && !check_permission(slot, entry.level)) return;
    entry.handler(slot, text);
    return;
  }
  if (run_matching_extension(slot, text)) return;
  send_message(slot, "%cUnknown command", KIND_TEXT);
}
