#include "commands/schedule.h"

#include <cstdint>
#include <cstring>

#include "commands/interpreter.h"
#include "commands/track_commands.h"
#include "core/alloc.h"
#include "core/log.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "race/messages.h"

namespace {

constexpr size_t COMMAND_SIZE = 256;  // bytes, NUL included

struct ScheduledCommand {
  int64_t due;  // wall-clock seconds since the epoch
  char command[COMMAND_SIZE];
  ScheduledCommand* next;
};

// Earliest first; entries with the same due time in the order they were added.
ScheduledCommand* g_schedule = nullptr;

// Reads the time as an unsigned decimal conversion does (one optional sign,
// then digits), but saturates instead of wrapping. A minus sign negates.
// False when no digit follows the sign.
bool read_time(const char* p, int64_t* value) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
  }
  *value = negative ? -v : v;
  return true;
}

// A due time is never before the epoch nor past the largest time we can hold.
int64_t due_time(int64_t base, int64_t offset) {
  int64_t due = 0;
  if (__builtin_add_overflow(base, offset, &due)) due = offset > 0 ? INT64_MAX : 0;
  return due < 0 ? 0 : due;
}

void insert(ScheduledCommand* entry) {
  ScheduledCommand** link = &g_schedule;
  while (*link != nullptr && (*link)->due <= entry->due) link = &(*link)->next;
  entry->next = *link;
  *link = entry;
}

}  // namespace

void run_due_scheduled_command() {
  ScheduledCommand* entry = g_schedule;
  if (entry == nullptr || entry->due > g_platform.wall_clock()) return;
  // Unlinked before it runs: the command may itself change the schedule.
  g_schedule = entry->next;
  log_printf("Running command scheduled for %lld '%s'\n", static_cast<long long>(entry->due), entry->command);
  execute_command(CONSOLE_SLOT, entry->command);
  tracked_free(entry);
}

void clear_schedule() {
  while (g_schedule != nullptr) {
    ScheduledCommand* entry = g_schedule;
    g_schedule = entry->next;
    tracked_free(entry);
  }
}

void cmd_at(int issuer, const char* line) {
  const char* time_token = rest_of_line(line);
  int64_t base = *time_token == '+' ? g_platform.wall_clock() : 0;
  int64_t offset = 0;
  if (!read_time(time_token, &offset)) {
    send_message(issuer, "%cInvalid timestamp", KIND_TEXT);
    return;
  }
  const char* command = rest_of_line(time_token);
  size_t len = strnlen(command, COMMAND_SIZE);
  if (len >= COMMAND_SIZE) {
    send_message(issuer, "%cCommand too long", KIND_TEXT);
    return;
  }
  auto* entry = static_cast<ScheduledCommand*>(tracked_malloc(sizeof(ScheduledCommand)));
  if (entry == nullptr) fatal_out_of_memory();
  entry->due = due_time(base, offset);
  memcpy(entry->command, command, len + 1);
  entry->next = nullptr;
  insert(entry);
  send_message(issuer, "%cScheduled for %llu", KIND_TEXT, static_cast<unsigned long long>(entry->due));
}

void cmd_clearschedule(int issuer, const char*) {
  clear_schedule();
  send_message(issuer, "%cSchedule cleared", KIND_TEXT);
  log_printf("Schedule cleared\n");
}

void cmd_listschedule(int issuer, const char*) {
  if (g_schedule == nullptr) {
    send_message(issuer, "%cNo commands scheduled", KIND_TEXT);
    return;
  }
  for (const ScheduledCommand* e = g_schedule; e != nullptr; e = e->next) {
    send_message(issuer, "%c%lld %s", KIND_TEXT, static_cast<long long>(e->due), e->command);
  }
}
