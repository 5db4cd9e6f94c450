#include "core/trackinfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/files.h"

bool read_trackinfo_lines(const char* path, TrackinfoLineFn fn, void* ctx) {
  FILE* file = open_regular_file(path);
  if (file == nullptr) return false;
  // A fixed buffer keeps any file, however long its lines, to bounded memory;
  // the rest of a long line simply arrives as further lines.
  char line[1024];
  while (fgets(line, sizeof line, file) != nullptr) {
    // A NUL byte ends the line's text here: what follows it is not looked at.
    char* equals = strchr(line, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    char* value = equals + 1;
    size_t len = strlen(value);
    while (len > 0 && (value[len - 1] == '\r' || value[len - 1] == '\n')) value[--len] = '\0';
    fn(line, value, ctx);
  }
  fclose(file);
  return true;
}

namespace {

struct RequiredKeys {
  bool dir = false;
  bool firstlap = false;
  bool normallap = false;
  bool hash = false;
};

void note_key(const char* key, const char*, void* ctx) {
  auto* seen = static_cast<RequiredKeys*>(ctx);
  if (strcmp(key, "dir") == 0) seen->dir = true;
  else if (strcmp(key, "firstlap") == 0) seen->firstlap = true;
  else if (strcmp(key, "normallap") == 0) seen->normallap = true;
  else if (strcmp(key, "hash") == 0) seen->hash = true;
}

}  // namespace

bool trackinfo_is_valid(const char* path) {
  RequiredKeys seen;
  if (!read_trackinfo_lines(path, note_key, &seen)) return false;
  return seen.dir && seen.firstlap && seen.normallap && seen.hash;
}

namespace {

// Decimal, optional leading white space and sign, trailing text ignored.
// Values beyond int32 saturate; a non-number leaves *field alone.
void read_int_field(const char* text, int32_t* field) {
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text) return;
  if (v < INT32_MIN) v = INT32_MIN;
  if (v > INT32_MAX) v = INT32_MAX;
  *field = static_cast<int32_t>(v);
}

void copy_text(char (&dest)[512], const char* value) {
  snprintf(dest, sizeof dest, "%s", value);
}

// Hex pairs, each converted on its own. A pair the conversion does not use up
// still stores what it did read, and ends the hash there.
void read_hash(const char* value, uint8_t (&hash)[20]) {
  memset(hash, 0, sizeof hash);
  size_t left = strlen(value);
  for (size_t i = 0; i < sizeof hash && left >= 2; ++i, value += 2, left -= 2) {
    char pair[3] = {value[0], value[1], '\0'};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    hash[i] = static_cast<uint8_t>(v & 0xFF);
    if (end != pair + 2) break;
  }
}

void apply_info_line(const char* key, const char* value, void* ctx) {
  auto* info = static_cast<TrackInfo*>(ctx);
  if (strcmp(key, "dir") == 0) copy_text(info->dir, value);
  else if (strcmp(key, "longname") == 0) copy_text(info->longname, value);
  else if (strcmp(key, "firstlap") == 0) read_int_field(value, &info->firstlap);
  else if (strcmp(key, "normallap") == 0) read_int_field(value, &info->normallap);
  else if (strcmp(key, "gatecount") == 0) read_int_field(value, &info->gatecount);
  else if (strcmp(key, "holeshotindex") == 0) read_int_field(value, &info->holeshotindex);
  else if (strcmp(key, "hash") == 0) read_hash(value, info->hash);
}

}  // namespace

bool read_track_info(const char* path, TrackInfo* info) {
  // The defaults apply only once the file has opened: a track whose file is
  // gone keeps the previous description rather than an empty one.
  TrackInfo fresh{};
  fresh.gatecount = 40;
  fresh.holeshotindex = 1;
  if (!read_trackinfo_lines(path, apply_info_line, &fresh)) return false;
  if (fresh.gatecount < 1) fresh.gatecount = 1;
  if (fresh.gatecount > 160) fresh.gatecount = 160;
  *info = fresh;
  return true;
}
