/*
 * Stores the rider-info text a client sends and runs console commands that arrive over the
 * network. store_rider_info unescapes the text into pending_info; for a name-locked rider it then
 * swaps the text after the last line break for the name in rider_info. run_remote_command accepts
 * a datagram only from loopback or the bound address, and only when the password right after its
 * first byte matches; it then runs the rest as the console.
 */
#include "race/rider_info.h"

#include <cstring>

#include "commands/interpreter.h"
#include "core/config.h"
#include "core/log.h"
#include "net/connection.h"
#include "net/slots.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1

// Compares every byte whatever the first difference, so the time taken does
// not tell how much of a guess was right.
bool same_bytes(const uint8_t* a, const char* b, size_t len) {
  // The OR of every XOR stays zero only when all bytes match.
  uint8_t diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<uint8_t>(a[i] ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

// An empty password switches remote commands off, just as a missing one does.
bool remote_commands_enabled() { return g_config.xcmd_password != nullptr && g_config.xcmd_password[0] != '\0'; }

}  // namespace

void store_rider_info(int n, const char* text, int len) {
  // A length out of range drops the whole message and leaves pending_info as it was.
  if (len < 0 || len > RIDER_INFO_MESSAGE_MAX) return;
  Slot& s = slot_at(n);
  int kept = remove_escapes(reinterpret_cast<const uint8_t*>(text), len, s.pending_info);
  s.pending_info[kept] = '\0';
  if (!(s.flags & FLAG_NAME_LOCKED)) return;
  char* pending_last = strrchr(s.pending_info, '\n');
  const char* locked_last = strrchr(s.rider_info, '\n');
  // If either text has no line break, there is no name line to swap, so the sent name stays.
  if (pending_last == nullptr || locked_last == nullptr) return;
  size_t room = sizeof s.pending_info - 1 - static_cast<size_t>(pending_last + 1 - s.pending_info);
  // The copy is bounded by the room left, so a long locked name is cut rather than run past
  // pending_info.
  size_t name_len = strnlen(locked_last + 1, room);
  memcpy(pending_last + 1, locked_last + 1, name_len);
  pending_last[1 + name_len] = '\0';
}

bool run_remote_command(const uint8_t* data, int len, const IpAddress& from) {
  if (!remote_commands_enabled()) return false;
  // When bind_address is 0, only loopback passes.
  if (from.ip != LOOPBACK && (g_config.bind_address == 0 || from.ip != g_config.bind_address)) {
    log_printf("Command from remote IP %u.%u.%u.%u ignored\n", from.ip >> 24, (from.ip >> 16) & 0xFF,
               (from.ip >> 8) & 0xFF, from.ip & 0xFF);
    return false;
  }
  size_t password_len = strlen(g_config.xcmd_password);
  // The length is checked first, so the comparison never reads past len. The password follows the
  // type byte directly.
  if (static_cast<size_t>(len) < 1 + password_len || !same_bytes(data + 1, g_config.xcmd_password, password_len)) {
    log_printf("Command sent with incorrect password\n");
    return false;
  }
  char text[1024];
  size_t text_len = static_cast<size_t>(len) - 1 - password_len;
  // Longer command text is cut to 1023 bytes.
  if (text_len > sizeof text - 1) text_len = sizeof text - 1;
  memcpy(text, data + 1 + password_len, text_len);
  text[text_len] = '\0';
  text_len = strlen(text);  // a NUL inside the datagram ends the command
  while (text_len > 0 && is_blank(text[text_len - 1])) text[--text_len] = '\0';
  log_printf("Running remote command '%s'\n", text);
  execute_command(CONSOLE_SLOT, text);
  return true;
}

void check_remote_command_settings() {
  if (g_config.xcmd_password != nullptr && g_config.xcmd_password[0] == '\0') {
    log_printf("Empty --xcmd-password: remote commands are off\n");
  }
}
