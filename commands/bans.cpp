#include "commands/bans.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/interpreter.h"
#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "race/messages.h"

BanList g_bans;

namespace {

// Remaining time of a ban without end. Timed remainders are 64-bit and may
// run past 10^9 seconds for ends after 2038, so "without end" must outrank
// every one of them.
constexpr int64_t REMAINING_FOREVER = INT64_MAX;

constexpr size_t BAN_LINE_MAX = 1023;   // characters of a ban file line
constexpr size_t REFUSAL_TEXT_MAX = 159;
constexpr int UID_TOKEN_MAX = 63;       // characters quoted from a bad uid

// Copies text into out, cut to what fits with its terminator.
void copy_cut(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t len = strnlen(text, size - 1);
  memcpy(out, text, len);
  out[len] = '\0';
}

// A "(" marks a reason as a lighter sanction when bans compete, whatever
// follows it.
bool is_tagged(const char* reason) { return strchr(reason, '(') != nullptr; }

int64_t remaining_of(uint32_t expiry, int64_t now) {
  return expiry == 0 ? REMAINING_FOREVER : static_cast<int64_t>(expiry) - now;
}

// The end of a ban of minutes from now, in the stored 32-bit form: 0 only
// for a ban without end, a past end at least 1, a far end at the last
// second the form holds.
uint32_t expiry_after(int64_t now, int32_t minutes) {
  if (minutes == 0) return 0;
  int64_t end = now + int64_t{minutes} * 60;
  if (end < 1) return 1;
  if (end > int64_t{UINT32_MAX}) return UINT32_MAX;
  return static_cast<uint32_t>(end);
}

BanEntry* find_entry(int32_t uid) {
  for (int32_t i = 0; i < g_bans.count; ++i) {
    if (g_bans.entries[i].uid == uid) return &g_bans.entries[i];
  }
  return nullptr;
}

// --- The ban file ----------------------------------------------------------

// Reads one line, keeping at most 1023 characters. The rest of a longer line
// is dropped rather than read as further lines: it is usually a long comment
// or reason, and must never count as a ban of its own. A NUL byte ends the
// line's text.
bool read_line(FILE* file, char (&line)[BAN_LINE_MAX + 1]) {
  int c = getc_unlocked(file);
  if (c == EOF) return false;
  size_t len = 0;
  while (c != EOF && c != '\n') {
    if (len < BAN_LINE_MAX) line[len++] = static_cast<char>(c);
    c = getc_unlocked(file);
  }
  line[len] = '\0';
  return true;
}

// scanf "%u": blanks, an optional sign, decimal digits. A magnitude beyond
// 32 bits saturates (a huge expiry stays a far one); a minus sign negates
// modulo 2^32 as strtoul does.
bool scan_unsigned(const char** cursor, uint32_t* out) {
  const char* p = skip_blanks(*cursor);
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  uint32_t magnitude = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  *out = negative ? 0u - magnitude : magnitude;
  *cursor = p;
  return true;
}

struct FileBan {
  uint32_t expiry;
  bool by_address;
  uint32_t uid;
  uint32_t address[4];  // as written; 256 in the last two places is a wildcard
  const char* reason;
};

// "<expiry> <uid> [reason]"
bool parse_uid_line(const char* p, FileBan* ban) {
  if (!scan_unsigned(&p, &ban->expiry) || !scan_unsigned(&p, &ban->uid)) return false;
  ban->by_address = false;
  ban->reason = skip_blanks(p);
  return true;
}

// "ip <expiry> <a>.<b>.<c>.<d> [reason]"; the word opens the line.
bool parse_address_line(const char* p, FileBan* ban) {
  if (strncmp(p, "ip", 2) != 0) return false;
  p += 2;
  if (!scan_unsigned(&p, &ban->expiry)) return false;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    if (!scan_unsigned(&p, &ban->address[i])) return false;
  }
  ban->by_address = true;
  ban->reason = skip_blanks(p);
  return true;
}

bool address_matches(const uint32_t (&written)[4], uint32_t ip) {
  for (int i = 0; i < 4; ++i) {
    uint32_t byte = (ip >> (24 - 8 * i)) & 0xFF;
    if (i >= 2 && written[i] == 256) continue;
    if (written[i] != byte) return false;
  }
  return true;
}

struct FileVerdict {
  int64_t best = 0;  // remaining seconds of the chosen line; 0 = none
  char reason[BAN_REASON_MAX + 1] = "";
};

// Goes through the ban file for the lines that apply to this uid or address
// and chooses one. A plain ban beats a tagged one even when shorter, so a
// tagged line never hides a real ban further down.
FileVerdict scan_ban_file(uint32_t uid, uint32_t ip, int64_t now) {
  FileVerdict verdict;
  if (g_config.ban_file == nullptr) return verdict;
  FILE* file = open_regular_file(g_config.ban_file);
  if (file == nullptr) return verdict;  // the operator may not have one yet
  char line[BAN_LINE_MAX + 1];
  while (read_line(file, line)) {
    if (char* comment = strstr(line, "//")) *comment = '\0';
    size_t len = strlen(line);
    while (len > 0 && is_blank(line[len - 1])) line[--len] = '\0';

    FileBan ban{};
    if (!parse_uid_line(line, &ban) && !parse_address_line(line, &ban)) continue;
    bool applies = ban.by_address ? address_matches(ban.address, ip) : ban.uid == uid;
    if (!applies) continue;
    char reason[BAN_REASON_MAX + 1];
    copy_cut(reason, sizeof reason, ban.reason);

    if (ban.expiry == 0) {
      verdict.best = REMAINING_FOREVER;
      copy_cut(verdict.reason, sizeof verdict.reason, reason);
      if (!is_tagged(reason)) break;  // nothing further down can beat it
      continue;
    }
    if (now > int64_t{ban.expiry}) continue;
    int64_t remaining = int64_t{ban.expiry} - now;
    if (remaining > verdict.best || (!is_tagged(reason) && is_tagged(verdict.reason))) {
      verdict.best = remaining;
      copy_cut(verdict.reason, sizeof verdict.reason, reason);
    }
  }
  fclose(file);
  return verdict;
}

// "%d %s" of the largest non-zero unit: "1 day", "2 hours", "59 seconds".
void format_duration(int64_t seconds, char (&out)[32]) {
  struct Unit {
    int64_t count;
    const char* name;
  };
  const Unit units[] = {
      {seconds / 86400, "day"},
      {seconds / 3600 % 24, "hour"},
      {seconds / 60 % 60, "minute"},
      {seconds % 60, "second"},
  };
  const Unit* unit = &units[3];
  for (const Unit& u : units) {
    if (u.count != 0) {
      unit = &u;
      break;
    }
  }
  snprintf(out, sizeof out, "%lld %s%s", static_cast<long long>(unit->count), unit->name,
           unit->count == 1 ? "" : "s");
}

bool uid_is_admin(int32_t uid) {
  for (int32_t i = 0; i < g_config.admin_count; ++i) {
    if (g_config.admins[i] == uid) return true;
  }
  return false;
}

// strtol in base 10 on a 32-bit long: out-of-range values saturate, no digit
// leaves value alone.
void read_minutes(const char* p, int32_t* value) {
  char* end = nullptr;
  long long v = strtoll(p, &end, 10);
  if (end == p) return;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = static_cast<int32_t>(v);
}

const char* skip_word(const char* p) {
  p = skip_blanks(p);
  while (*p != '\0' && !is_blank(*p)) ++p;
  return skip_blanks(p);
}

}  // namespace

void reset_ban_list() { g_bans = BanList{}; }

int add_ban(int32_t uid, int32_t minutes, const char* reason) {
  int64_t now = g_platform.wall_clock();
  BanEntry* entry = find_entry(uid);
  if (entry == nullptr) {
    // An expired timed ban makes room; a ban without end is never given up.
    for (int32_t i = 0; i < g_bans.count && entry == nullptr; ++i) {
      uint32_t expiry = g_bans.entries[i].expiry;
      if (expiry != 0 && int64_t{expiry} < now) entry = &g_bans.entries[i];
    }
  }
  if (entry == nullptr) {
    if (g_bans.count >= BAN_LIST_SIZE) return -1;
    entry = &g_bans.entries[g_bans.count++];
  }
  entry->uid = uid;
  entry->expiry = expiry_after(now, minutes);
  copy_cut(entry->reason, sizeof entry->reason, reason);
  int index = static_cast<int>(entry - g_bans.entries);
  log_printf("Internal ban index %d set to uid %d time %u reason \"%s\"\n", index, uid, entry->expiry,
             entry->reason);
  return index;
}

bool apply_ban_tags(int slot, const char* reason) {
  Slot& s = slot_at(slot);
  bool tagged = false;
  if (strstr(reason, "(mute)") != nullptr) {
    s.flags |= FLAG_MUTED;
    tagged = true;
  }
  if (const char* tag = strstr(reason, "(name=")) {
    const char* name = tag + strlen("(name=");
    size_t name_len = strcspn(name, ")");
    if (char* last = strrchr(s.rider_info, '\n')) {
      size_t kept = static_cast<size_t>(last + 1 - s.rider_info);
      size_t room = RIDER_INFO_SIZE - 1 - kept;
      if (name_len > room) name_len = room;
      memcpy(last + 1, name, name_len);
      last[1 + name_len] = '\0';
      // The next race start takes pending_info as the rider info.
      memcpy(s.pending_info, s.rider_info, sizeof s.pending_info);
    }
    s.flags |= FLAG_NAME_LOCKED;
    tagged = true;
  }
  return tagged;
}

bool check_ban(int slot, uint32_t ip, char* message, size_t message_size) {
  copy_cut(message, message_size, "");
  Slot& s = slot_at(slot);
  int64_t now = g_platform.wall_clock();

  int64_t memory_remaining = 0;
  const char* memory_reason = "";
  if (const BanEntry* entry = find_entry(s.uid)) {
    memory_remaining = remaining_of(entry->expiry, now);
    memory_reason = entry->reason;
  }
  FileVerdict file = scan_ban_file(static_cast<uint32_t>(s.uid), ip, now);

  // The memory entry is set by a marshal at run time: it decides when it
  // lasts longer, or when the file only offers a lighter sanction.
  int64_t remaining = file.best;
  const char* reason = file.reason;
  if (file.best < memory_remaining || (is_tagged(file.reason) && memory_remaining > 0)) {
    remaining = memory_remaining;
    reason = memory_reason;
  }
  if (remaining <= 0) return true;
  if (apply_ban_tags(slot, reason)) return true;

  char text[REFUSAL_TEXT_MAX + 1];
  if (remaining == REMAINING_FOREVER) {
    snprintf(text, sizeof text, "Banned (Permanently) %s", reason);
  } else {
    char duration[32];
    format_duration(remaining, duration);
    snprintf(text, sizeof text, "Banned (%s remaining) %s", duration, reason);
  }
  log_printf("Slot %d (%s) %s\n", slot, rider_name(s), text);
  copy_cut(message, message_size, text);
  return false;
}

void cmd_ban(int issuer, const char* line) {
  const char* cursor = rest_of_line(line);
  int32_t uid = 0;
  if (!parse_uid_arg(&cursor, &uid)) {
    const char* token = skip_blanks(cursor);
    int len = 0;
    while (len < UID_TOKEN_MAX && token[len] != '\0' && !is_blank(token[len])) ++len;
    send_message(issuer, "%cCan't convert '%.*s' to a UID", KIND_TEXT, len, token);
    return;
  }
  // The word in the minutes place is skipped whether or not it is a number,
  // so "ban 123 cheater" bans without end and without a reason.
  int32_t minutes = 0;
  read_minutes(cursor, &minutes);
  const char* reason = skip_word(cursor);

  if (uid_is_admin(uid)) {
    send_message(issuer, "%cThe administrator cannot be banned", KIND_TEXT);
    return;
  }
  if (add_ban(uid, minutes, reason) >= 0) {
    send_message(issuer, "%cAdded ID %d to ban list", KIND_TEXT, uid);
  } else {
    send_message(issuer, "%cError banning ID %d", KIND_TEXT, uid);
  }

  // Riders already on the server feel the ban at once, even when the list
  // is full; the tags are taken from the reason as it would be stored.
  char stored[BAN_REASON_MAX + 1];
  copy_cut(stored, sizeof stored, reason);
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& s = slot_at(n);
    if ((s.status != SLOT_SPECTATOR && s.status != SLOT_PLAYER) || s.uid != uid) continue;
    if (apply_ban_tags(n, stored)) continue;
    send_message(issuer, "%cWaving black flag at %s...", KIND_TEXT, rider_name(s));
    s.standing = STANDING_BLACK_FLAGGED;
    s.notice_time = 0;
  }
}

void cmd_listbans(int issuer, const char*) {
  if (g_bans.count == 0) {
    send_message(issuer, "%cNo bans", KIND_TEXT);
    return;
  }
  for (int32_t i = 0; i < g_bans.count; ++i) {
    const BanEntry& e = g_bans.entries[i];
    send_message(issuer, "%cbanidx=%d uid=%d time=%d reason=\"%s\"", KIND_TEXT, i, e.uid,
                 static_cast<int32_t>(e.expiry), e.reason);
  }
}
