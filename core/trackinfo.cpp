#include "core/trackinfo.h"

#include <cstdio>
#include <cstring>

bool read_trackinfo_lines(const char* path, TrackinfoLineFn fn, void* ctx) {
  FILE* file = fopen(path, "rbe");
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
