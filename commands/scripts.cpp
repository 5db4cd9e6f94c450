#include "commands/scripts.h"

#include <cstdio>
#include <cstring>

#include "commands/interpreter.h"
#include "core/files.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "race/messages.h"

namespace {

constexpr char SCRIPT_MARKER[] = "#zrserverscript";
constexpr size_t SCRIPT_MARKER_LEN = sizeof SCRIPT_MARKER - 1;

// The template may not start a step with less room than this: the longest
// step, a uid, needs 11 characters, and the rest is slack.
constexpr size_t TEMPLATE_ROOM = 16;

// Reads the marker line whole, however long, so that text after the marker
// never turns into a command line. True when the line starts with the marker.
bool read_marker_line(FILE* f) {
  char head[SCRIPT_MARKER_LEN];
  size_t got = 0;
  int c = EOF;
  while ((c = getc(f)) != EOF && c != '\n') {
    if (got < SCRIPT_MARKER_LEN) head[got] = static_cast<char>(c);
    ++got;
  }
  if (got == 0 && c == EOF) return false;  // empty file
  return got >= SCRIPT_MARKER_LEN && memcmp(head, SCRIPT_MARKER, SCRIPT_MARKER_LEN) == 0;
}

void strip_trailing_blanks(char* line) {
  size_t len = strlen(line);
  while (len > 0 && is_blank(line[len - 1])) --len;
  line[len] = '\0';
}

// Arguments come from whoever typed the command and end up in a shell line:
// only bytes with no meaning to a shell pass through.
char sanitise(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<char>(c);
  if (c != '\0' && strchr(" _.,/-+", c) != nullptr) return static_cast<char>(c);
  if (is_blank(static_cast<char>(c))) return ' ';
  return '_';
}

}  // namespace

void cmd_exec(int issuer, const char* line) { run_script(issuer, rest_of_line(line)); }

void run_script(int issuer, const char* file_name) {
  // Close-on-exec: an extension run from the script must not inherit it.
  FILE* f = open_regular_file(file_name);
  if (f == nullptr) {
    send_message(issuer, "%cCan't open '%.200s'", KIND_TEXT, file_name);
    return;
  }
  if (!read_marker_line(f)) {
    send_message(issuer, "%c'%.200s' is not a valid script", KIND_TEXT, file_name);
    fclose(f);
    return;
  }
  send_message(issuer, "%cRunning '%.200s'", KIND_TEXT, file_name);
  char line[SCRIPT_LINE_SIZE];
  for (int n = 2; fgets(line, sizeof line, f) != nullptr; ++n) {
    // A full buffer without its line feed means the line went on.
    if (strlen(line) == SCRIPT_LINE_SIZE - 1 && line[SCRIPT_LINE_SIZE - 2] != '\n') {
      send_message(issuer, "%cLine %d too long", KIND_TEXT, n);
      break;
    }
    // A script could otherwise run itself for ever.
    if (word_matches(line, "exec")) {
      send_message(issuer, "%cRecursive exec on line %d", KIND_TEXT, n);
      break;
    }
    if (line[0] == '#') continue;
    strip_trailing_blanks(line);
    execute_command(issuer, line);
  }
  fclose(f);
}

bool expand_template(int issuer, const char* command_template, const char* args,
                     char (&line)[EXTENSION_LINE_SIZE]) {
  size_t n = 0;
  const char* t = command_template;
  while (*t != '\0') {
    if (n > EXTENSION_LINE_SIZE - TEMPLATE_ROOM) return false;
    if (strncmp(t, "${uid}", 6) == 0) {
      n += static_cast<size_t>(snprintf(line + n, EXTENSION_LINE_SIZE - n, "%d", slot_at(issuer).uid));
      t += 6;
    } else if (strncmp(t, "${slot}", 7) == 0) {
      n += static_cast<size_t>(snprintf(line + n, EXTENSION_LINE_SIZE - n, "%d", issuer));
      t += 7;
    } else {
      line[n++] = *t++;
    }
  }
  for (const char* a = args; *a != '\0'; ++a) {
    if (n >= EXTENSION_LINE_SIZE - 1) return false;  // no room left for the zero
    line[n++] = sanitise(static_cast<unsigned char>(*a));
  }
  line[n] = '\0';
  return true;
}

void run_extension(int issuer, const char* command_template, const char* args) {
  char line[EXTENSION_LINE_SIZE];
  if (!expand_template(issuer, command_template, args, line)) {
    send_message(issuer, "%cCommand line too long", KIND_TEXT);
    return;
  }
  // The server stalls until the command ends; its exit status means nothing
  // to the server.
  g_platform.run_command(line);
}
