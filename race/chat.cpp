#include "race/chat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands/interpreter.h"
#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "net/connection.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/messages.h"
#include "race/race.h"
#include "race/records.h"

namespace {

constexpr char COMMAND_PREFIX[] = "server,";
constexpr size_t COMMAND_PREFIX_LEN = sizeof COMMAND_PREFIX - 1;

// ---- chat ----

// Whether a Player or Spectator is sent a line from a sender of the given status.
bool receives_chat(const Slot& receiver, bool from_player) {
  if (receiver.status == SLOT_SPECTATOR) return true;
  if (receiver.status != SLOT_PLAYER) return false;
  if (receiver.ignore_mode == 2) return false;                  // ALL
  if (receiver.ignore_mode == 1 && !from_player) return false;  // SPECS
  return true;
}

// ---- file transfer ----

void reply_control(int slot, const char* word) { send_message(slot, "%c%.128s", KIND_CONTROL, word); }

void reply_text(int slot, const char* phrase) { send_message(slot, "%c%.128s", KIND_TEXT, phrase); }

void temp_file_name(int slot, char (&out)[32]) { snprintf(out, sizeof out, "tmpfile.slot%03d", slot); }

// Created without following a link planted at the name, so an upload can
// never write through it to somewhere else.
FILE* create_temp_file(int slot) {
  char name[32];
  temp_file_name(slot, name);
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) close(fd);
  return f;
}

void discard_transfer(int slot) {
  Slot& s = slot_at(slot);
  if (s.upload_file != nullptr) fclose(s.upload_file);
  s.upload_file = nullptr;
  char name[32];
  temp_file_name(slot, name);
  remove(name);
}

// Letters, digits, "_" and "." only, and no leading "." (which also rules
// out "." and ".."), so the name cannot leave the prefix's directory or hide.
bool is_safe_file_name(const char* name) {
  if (name[0] == '\0' || name[0] == '.') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Both refusals of sendfile and sendpart end with "senddenied"; missing
// rights are also told as text.
bool may_transfer(int slot) {
  if (!check_permission(slot, LEVEL_ADMIN)) {
    reply_control(slot, "senddenied");
    return false;
  }
  if (g_config.sendfile_prefix == nullptr) {
    reply_control(slot, "senddenied");
    return false;
  }
  return true;
}

void start_transfer(int slot) {
  if (!may_transfer(slot)) return;
  Slot& s = slot_at(slot);
  if (s.upload_file != nullptr) {
    fclose(s.upload_file);
    s.upload_file = nullptr;  // the new file has the same name and truncates it
    reply_text(slot, "Previous transfer canceled");
  }
  s.upload_file = create_temp_file(slot);
  if (s.upload_file == nullptr) {
    reply_control(slot, "senddenied");
    return;
  }
  reply_control(slot, "sendready");
  reply_text(slot, "File transfer initiated");
}

// The data is everything after the first "-", to the end of the message.
void append_part(int slot, const char* text, int len) {
  if (!may_transfer(slot)) return;
  Slot& s = slot_at(slot);
  const char* dash = strchr(text, '-');
  if (dash == nullptr || s.upload_file == nullptr) {
    reply_control(slot, "senddenied");
    return;
  }
  size_t offset = static_cast<size_t>(dash + 1 - text);
  size_t count = static_cast<size_t>(len) - offset;
  // Flushed at once so a full disk shows up on this piece, not at the end.
  size_t written = fwrite(text + offset, 1, count, s.upload_file);
  if (written < count || fflush(s.upload_file) != 0) {
    reply_control(slot, "senddenied");
    discard_transfer(slot);
    return;
  }
  send_message(slot, "%c%ld bytes transferred", KIND_TEXT, ftell(s.upload_file));
}

void finish_transfer(int slot, const char* text) {
  if (!check_permission(slot, LEVEL_ADMIN)) return;
  Slot& s = slot_at(slot);
  if (g_config.sendfile_prefix == nullptr || s.upload_file == nullptr) return;
  fclose(s.upload_file);
  s.upload_file = nullptr;
  char temp[32];
  temp_file_name(slot, temp);

  const char* name = rest_of_line(text);
  if (!is_safe_file_name(name)) {
    remove(temp);
    return;
  }
  const char* prefix = g_config.sendfile_prefix;
  size_t prefix_len = strlen(prefix);
  size_t name_len = strlen(name);
  if (prefix_len + name_len + 1 > MAX_UPLOAD_PATH) {
    reply_text(slot, "File name too long");
    remove(temp);
    return;
  }
  // The prefix is used as given; it normally ends with a directory separator.
  char path[MAX_UPLOAD_PATH];
  memcpy(path, prefix, prefix_len);
  memcpy(path + prefix_len, name, name_len + 1);
  if (rename(temp, path) != 0) {
    remove(temp);
    reply_text(slot, "File transfer failed");
    return;
  }
  reply_text(slot, "File transfer complete");
}

}  // namespace

void handle_chat(int slot, char* text, int len) {
  // The line ends at its first NUL, as any text does.
  len = static_cast<int>(strnlen(text, static_cast<size_t>(len)));
  len = remove_escapes(reinterpret_cast<const uint8_t*>(text), len, text);
  text[len] = '\0';

  const Slot& sender = slot_at(slot);
  if (strncmp(text, COMMAND_PREFIX, COMMAND_PREFIX_LEN) == 0) {
    log_printf("%d %s: %s\n", slot, rider_name(sender), text);
    execute_command(slot, text + COMMAND_PREFIX_LEN);
    return;
  }
  if ((sender.flags & FLAG_MUTED) != 0) {
    send_message(slot, "%cYou are currently muted", KIND_TEXT);
    return;
  }
  const char* name = rider_name(sender);
  log_printf("%d %s: %s\n", slot, name, text);
  bool from_player = sender.status == SLOT_PLAYER;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    if (receives_chat(slot_at(n), from_player)) send_message(n, "%c%.64s: %.128s", KIND_TEXT, name, text);
  }
  if (demo_is_open()) {
    char line[256];
    int n = snprintf(line, sizeof line, "%.64s: %.128s", name, text);
    if (n > 0) write_demo_record(DEMO_RECORD_TEXT, reinterpret_cast<const uint8_t*>(line), n);
  }
}

void handle_control(int slot, const char* text, int len) {
  if (word_matches(text, "sendfile")) {
    start_transfer(slot);
  } else if (word_matches(text, "sendpart")) {
    append_part(slot, text, len);
  } else if (word_matches(text, "namefile")) {
    finish_transfer(slot, text);
  }
}

void relay_erosion(int slot, const uint8_t* body, int len) {
  if (len < 4) return;  // not even a race number
  auto race_number = static_cast<int32_t>(get_u32(body));
  if (race_number != g_state.race_number || g_race.erode <= 0 || slot_at(slot).status != SLOT_PLAYER) return;
  // Erosion is a nicety; when reliable traffic is already backing up it
  // gives way to the messages that matter.
  if (g_state.reliable_held >= g_config.rate / 4) {
    g_race.erode_dropped += 1;
    return;
  }
  uint8_t payload[RELIABLE_PAYLOAD_MAX];
  payload[0] = KIND_ERODE;
  int data_len = len < RELIABLE_PAYLOAD_MAX - 1 ? len : RELIABLE_PAYLOAD_MAX - 1;
  memcpy(payload + 1, body, static_cast<size_t>(data_len));
  for (int n = 0; n < MAX_SLOTS; ++n) queue_reliable(n, payload, 1 + data_len);  // only Spectators and Players take it
  if (demo_is_open()) write_demo_record(DEMO_RECORD_EROSION, body + 4, len - 4);
}
