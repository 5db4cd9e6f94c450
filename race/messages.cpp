/*
 * Formats a message whose first byte is its kind, then queues it on the reliable channel for one
 * slot or for every slot. Text messages are also copied to the console log, and broadcast text
 * also goes to the demo.
 */
#include "race/messages.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "core/log.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "race/records.h"

namespace {

constexpr int FORMAT_BUFFER_SIZE = 4096;  // bytes; formats bound their free text well below this

// Formats into buf and returns the length, kind byte included.
__attribute__((format(printf, 3, 0))) int format_message(char* buf, int size, const char* fmt, va_list args) {
  int n = vsnprintf(buf, static_cast<size_t>(size), fmt, args);
  if (n < 0) return 0;
  // vsnprintf reports the length it wanted, not what fit: a 5000-byte result in the 4096-byte
  // buffer is cut to 4095 bytes, the last buffer byte being the terminator.
  return n < size ? n : size - 1;
}

}  // namespace

void send_message(int slot, const char* fmt, ...) {
  char text[FORMAT_BUFFER_SIZE];
  va_list args;
  va_start(args, fmt);
  int len = format_message(text, sizeof text, fmt, args);
  va_end(args);
  // An empty result or a formatting error has not even the kind byte, so nothing is sent.
  if (len < 1) return;
  if (slot == CONSOLE_SLOT) {
    if (static_cast<uint8_t>(text[0]) == KIND_TEXT) log_printf("Message: %s\n", text + 1);
    return;
  }
  queue_reliable(slot, reinterpret_cast<const uint8_t*>(text), len);
}

void broadcast_message(const char* fmt, ...) {
  char text[FORMAT_BUFFER_SIZE];
  va_list args;
  va_start(args, fmt);
  int len = format_message(text, sizeof text, fmt, args);
  va_end(args);
  if (len < 1) return;
  if (static_cast<uint8_t>(text[0]) == KIND_TEXT) log_printf("Broadcast: %s\n", text + 1);
  // The demo record gets the text without its kind byte.
  if (demo_is_open()) write_demo_record(DEMO_RECORD_TEXT, reinterpret_cast<const uint8_t*>(text + 1), len - 1);
  for (int n = 0; n < MAX_SLOTS; ++n) queue_reliable(n, reinterpret_cast<const uint8_t*>(text), len);
}
