#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static void write_stderr(const char* text, size_t len) {
  fwrite(text, 1, len, stderr);
  fflush(stderr);
}

LogSink g_log_sink = write_stderr;

void log_printf(const char* fmt, ...) {
  char line[2048];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof line) {
    // A line cut short still ends its line, so the next one starts clean.
    len = sizeof line - 1;
    if (fmt[0] != '\0' && fmt[__builtin_strlen(fmt) - 1] == '\n') line[len - 1] = '\n';
  }
  g_log_sink(line, len);
}

void fatal_out_of_memory() {
  log_printf("Out of memory\n");
  exit(1);
}
