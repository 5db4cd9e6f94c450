#include "race/lineup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "net/slots.h"

namespace {

constexpr size_t LINEUP_PATH_MAX = 1023;  // bytes of the temporary name, NUL included
constexpr char TEMP_SUFFIX[] = ".updating";
constexpr size_t NAME_MAX = 63;           // characters of the rider name shown

// The name must stay one whitespace-free column so the table splits on blanks.
void column_name(const Slot& slot, char (&out)[NAME_MAX + 1]) {
  const char* name = rider_name(slot);
  size_t len = 0;
  for (; len < NAME_MAX && name[len] != '\0'; ++len) {
    char c = name[len];
    out[len] = (c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v') ? '_' : c;
  }
  out[len] = '\0';
}

const char* status_name(int32_t status) {
  return status >= SLOT_EMPTY && status <= SLOT_ZOMBIE ? SLOT_STATUS_NAMES[status] : "?";
}

// Writes one line per occupied slot; false with errno set when a write fails.
bool write_lines(FILE* f) {
  for (int n = 0; n < MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    if (s.status == SLOT_EMPTY) continue;
    char number[RIDER_NUMBER_MAX + 1];
    char name[NAME_MAX + 1];
    rider_number(s, number);
    column_name(s, name);
    int gate = s.sit_out ? 0 : s.gate_preference + 1;
    if (fprintf(f, "%3d %5d %8s %10s %5d %4.4s %s\n", n, s.uid, s.standing == 1 ? "verified" : "pending",
                status_name(s.status), gate, number, name) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

void write_lineup() {
  const char* path = g_config.lineup_file;
  if (path == nullptr) return;
  size_t path_len = strlen(path);
  if (path_len + (sizeof TEMP_SUFFIX - 1) + 1 > LINEUP_PATH_MAX) {
    log_printf("Lineup filename too long\n");
    return;
  }
  char temp[LINEUP_PATH_MAX];
  memcpy(temp, path, path_len);
  memcpy(temp + path_len, TEMP_SUFFIX, sizeof TEMP_SUFFIX);

  FILE* f = fopen(temp, "we");
  if (f == nullptr) {
    log_printf("Can't open lineup file: %s\n", strerror(errno));
    return;
  }
  // Buffered writes may fail only at the flush or the close, so all three are
  // checked before the new table may replace the old one.
  bool written = write_lines(f) && fflush(f) == 0;
  int error = written ? 0 : errno;
  if (fclose(f) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    remove(temp);
    log_printf("Can't write lineup file: %s\n", strerror(error));
    return;
  }
  // rename replaces the old file in one step; deleting it first would leave
  // readers a moment with no file at all.
  if (rename(temp, path) != 0) {
    error = errno;
    remove(temp);
    log_printf("Can't rename lineup file: %s\n", strerror(error));
  }
}
