#include "core/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/config.h"
#include "core/log.h"
#include "core/trackinfo.h"
#include "core/tracks.h"

namespace {

constexpr int32_t MAX_ARGS_FILE_DEPTH = 16;

// One argument of the vector being read. Depth 0 is the command line; the
// tokens of an arguments file named at depth d have depth d + 1.
struct Arg {
  char* text;
  int32_t depth;
};

struct FileId {
  dev_t dev;
  ino_t ino;
};

struct Cursor {
  Arg* args = nullptr;  // always our own vector, so it can be replaced
  size_t pos = 0;       // next argument
  size_t left = 0;      // arguments not yet read
  bool end_of_options = false;
  int32_t value_depth = 0;  // depth of the argument the last value came from
  // open_files[d]: the arguments file whose tokens carry depth d. While an
  // argument of depth d is read, entries 1..d are exactly the files it came
  // through, which is what a cycle check needs.
  FileId open_files[MAX_ARGS_FILE_DEPTH + 1] = {};
};

// ---- Numbers ----

// Decimal, optional leading white space and sign, trailing text ignored.
// Out-of-range values saturate instead of wrapping.
bool parse_int(const char* text, int32_t* out) {
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text) return false;
  *out = static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  return true;
}

// Same shape as parse_int. A non-finite value would poison every clamp and
// conversion after it, so it counts as no number at all.
bool parse_real(const char* text, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

int32_t clamp_to_int32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Two wordings of the same failure, fixed per option.
enum class IntMessage { NotValid, BadArg };

bool int_value(const char* name, const char* text, IntMessage message, int32_t* out) {
  if (parse_int(text, out)) return true;
  if (message == IntMessage::NotValid) {
    log_printf("Parameter for %s is not a valid integer\n", name);
  } else {
    log_printf("Bad arg for %s\n", name);
  }
  return false;
}

bool real_value(const char* name, const char* text, double* out) {
  if (parse_real(text, out)) return true;
  log_printf("Bad arg for %s\n", name);
  return false;
}

bool int_option(const char* name, const char* text, IntMessage message, int32_t* field,
                int32_t lo = INT32_MIN, int32_t hi = INT32_MAX) {
  int32_t v;
  if (!int_value(name, text, message, &v)) return false;
  *field = std::clamp(v, lo, hi);
  return true;
}

// Four unsigned decimal parts joined by dots; each keeps its low 8 bits and
// anything after the fourth part is ignored.
bool parse_address(const char* text, uint32_t* out) {
  uint32_t address = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    char* end = nullptr;
    unsigned long long v = strtoull(p, &end, 10);
    if (end == p) return false;
    address = (address << 8) | static_cast<uint32_t>(v & 0xFF);
    p = end;
  }
  *out = address;
  return true;
}

// ---- Tracks and lists ----

bool add_track_file(char* path) {
  if (g_tracks.count >= MAX_TRACKS) {
    log_printf("Too many tracks\n");
    return false;
  }
  if (!trackinfo_is_valid(path)) {
    log_printf("\"%s\" is not a valid trackinfo file\n", path);
    return false;
  }
  add_track(path, g_config.laps, g_config.race_ticks, g_config.track_interval);
  return true;
}

bool list_contains(const int32_t* list, int32_t count, int32_t uid) {
  return std::find(list, list + count, uid) != list + count;
}

// ---- Arguments files ----

bool is_separator(unsigned char c) {
  return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\b';
}

// Splits text[0..len) into tokens. With out == nullptr it only counts and
// leaves the text alone; otherwise it rewrites the text in place (a token
// never grows once its quotes are dropped) and stores each token's start.
// text must have room for one byte past len.
size_t tokenize(char* text, size_t len, Arg* out, int32_t depth) {
  size_t count = 0;
  size_t r = 0;
  size_t w = 0;
  for (;;) {
    while (r < len && is_separator(static_cast<unsigned char>(text[r]))) ++r;
    if (r >= len) break;
    size_t start = w;
    while (r < len && !is_separator(static_cast<unsigned char>(text[r]))) {
      if (text[r] == '"') {
        ++r;
        while (r < len && text[r] != '"') {
          if (out != nullptr) text[w] = text[r];
          ++w;
          ++r;
        }
        if (r < len) ++r;  // the closing quote
      } else {
        if (out != nullptr) text[w] = text[r];
        ++w;
        ++r;
      }
    }
    // Step over the separator before the terminator may land on it.
    if (r < len) ++r;
    if (out != nullptr) {
      text[w] = '\0';
      out[count] = Arg{text + start, depth};
    }
    ++w;
    ++count;
  }
  return count;
}

// Texts of arguments files live for the process (configuration points into
// them); each block starts with a link so that all of them stay reachable.
struct KeptText {
  KeptText* next;
};
KeptText* g_kept_texts = nullptr;

char* text_of(KeptText* block) { return reinterpret_cast<char*>(block + 1); }
KeptText* block_of(char* text) { return reinterpret_cast<KeptText*>(text) - 1; }

// Reads the whole file into a fresh buffer with one spare byte at the end.
bool read_whole_file(FILE* file, const char* path, char** text, size_t* len) {
  if (fseeko(file, 0, SEEK_END) != 0) {
    log_printf("Can't determine length of %s\n", path);
    return false;
  }
  off_t size = ftello(file);
  if (size < 0) {
    log_printf("Can't determine length of %s\n", path);
    return false;
  }
  if (fseeko(file, 0, SEEK_SET) != 0) {
    log_printf("Can't rewind %s\n", path);
    return false;
  }
  size_t want = static_cast<size_t>(size);
  auto* block = static_cast<KeptText*>(tracked_malloc(sizeof(KeptText) + want + 1));
  if (block == nullptr) {
    log_printf("Out of memory\n");
    return false;
  }
  char* buffer = text_of(block);
  size_t got = 0;
  while (got < want) {
    size_t n = fread(buffer + got, 1, want - got, file);
    if (n == 0) {
      if (ferror(file)) {
        log_printf("Error reading %s\n", path);
        tracked_free(block);
        return false;
      }
      break;  // the file shrank: keep what was there
    }
    got += n;
  }
  *text = buffer;
  *len = got;
  return true;
}

// Puts the tokens of the file at path in front of the arguments still left.
// depth is that of the argument that named the file.
bool insert_args_file(Cursor& cursor, const char* path, int32_t depth) {
  FILE* file = fopen(path, "rbe");
  if (file == nullptr) {
    log_printf("Can't open %s\n", path);
    return false;
  }
  struct stat info;
  // A directory opens for reading here but holds no text; treating it as
  // unopenable keeps its odd seek results from reaching the allocator.
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    log_printf("Can't open %s\n", path);
    fclose(file);
    return false;
  }
  FileId id{info.st_dev, info.st_ino};
  for (int32_t d = 1; d <= depth; ++d) {
    if (cursor.open_files[d].dev == id.dev && cursor.open_files[d].ino == id.ino) {
      log_printf("Arguments file %s includes itself\n", path);
      fclose(file);
      return false;
    }
  }
  if (depth + 1 > MAX_ARGS_FILE_DEPTH) {
    log_printf("Arguments files nested more than %d deep at %s\n", MAX_ARGS_FILE_DEPTH, path);
    fclose(file);
    return false;
  }
  char* text = nullptr;
  size_t len = 0;
  bool read = read_whole_file(file, path, &text, &len);
  fclose(file);
  if (!read) return false;

  size_t count = tokenize(text, len, nullptr, 0);
  size_t total = count + cursor.left;
  Arg* args = static_cast<Arg*>(tracked_malloc(std::max<size_t>(total, 1) * sizeof(Arg)));
  if (args == nullptr) {
    tracked_free(block_of(text));
    log_printf("Out of memory\n");
    return false;
  }
  tokenize(text, len, args, depth + 1);
  std::copy(cursor.args + cursor.pos, cursor.args + cursor.pos + cursor.left, args + count);
  // Configuration fields will point into the text, so it is kept for good
  // unless nothing came out of it.
  if (count == 0) {
    tracked_free(block_of(text));
  } else {
    block_of(text)->next = g_kept_texts;
    g_kept_texts = block_of(text);
  }
  tracked_free(cursor.args);
  cursor.args = args;
  cursor.pos = 0;
  cursor.left = total;
  cursor.open_files[depth + 1] = id;
  return true;
}

// ---- The option table ----

using Apply = bool (*)(Cursor& cursor, const char* name, char* value);

struct Option {
  const char* name;
  bool takes_value;
  Apply apply;
};

constexpr IntMessage NOT_VALID = IntMessage::NotValid;
constexpr IntMessage BAD_ARG = IntMessage::BadArg;

// Tried in this order; the first match wins.
const Option OPTIONS[] = {
    {"--port", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, NOT_VALID, &g_config.port);
     }},
    {"--address", true,
     [](Cursor&, const char* name, char* value) {
       if (parse_address(value, &g_config.bind_address)) return true;
       log_printf("Parameter for %s is not a valid address\n", name);
       return false;
     }},
    {"--laps", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, NOT_VALID, &g_config.laps);
     }},
    {"--minutes", true,
     [](Cursor&, const char* name, char* value) {
       int32_t minutes;
       if (!int_value(name, value, NOT_VALID, &minutes)) return false;
       g_config.race_ticks = clamp_to_int32(int64_t{minutes} * 60 * static_cast<int64_t>(TICK_RATE));
       return true;
     }},
    {"--track", true, [](Cursor&, const char*, char* value) { return add_track_file(value); }},
    {"--track-interval", true,
     [](Cursor&, const char* name, char* value) {
       int32_t minutes;
       if (!int_value(name, value, NOT_VALID, &minutes)) return false;
       g_config.track_interval = clamp_to_int32(int64_t{minutes} * 60);
       return true;
     }},
    {"--next-track", true,
     [](Cursor&, const char* name, char* value) {
       int32_t next;
       if (!int_value(name, value, NOT_VALID, &next)) return false;
       if (g_tracks.count == 0) {
         log_printf("At least one track must be set before %s\n", name);
         return false;
       }
       // Negative counts back from the last track: -1 is the one before it.
       if (next < 0) next = (g_tracks.count - 1) + next;
       set_last_next(next);
       return true;
     }},
    {"--max-cuts", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, BAD_ARG, &g_config.max_cuts);
     }},
    {"--max-clients", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, BAD_ARG, &g_config.max_clients, 0, 160);
     }},
    {"--max-players", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, BAD_ARG, &g_config.max_players, 1, 160);
     }},
    {"--min-version", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, BAD_ARG, &g_config.min_version);
     }},
    {"--reserved-clients", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, BAD_ARG, &g_config.reserved_clients, 0, 160);
     }},
    {"--reserve", true,
     [](Cursor&, const char* name, char* value) {
       int32_t uid;
       if (!int_value(name, value, NOT_VALID, &uid)) return false;
       if (g_config.reserved_count >= MAX_RESERVED_UIDS) {
         log_printf("Too many reserved slots - can't add uid %d\n", uid);
       } else {
         g_config.reserved_uids[g_config.reserved_count++] = uid;
       }
       return true;
     }},
    {"--max-updates", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, NOT_VALID, &g_config.max_updates, 4, 128);
     }},
    {"--rate", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, NOT_VALID, &g_config.rate, 2048, 1073741824);
     }},
    {"--fake-lag", true,
     [](Cursor&, const char* name, char* value) {
       double ms;
       if (!real_value(name, value, &ms)) return false;
       g_config.fake_lag = std::clamp(ms * 0.001, 0.0, 1.0);
       return true;
     }},
    {"--fake-loss", true,
     [](Cursor&, const char* name, char* value) {
       return int_option(name, value, BAD_ARG, &g_config.fake_loss, 0, 100);
     }},
    {"--inactivity-timeout", true,
     [](Cursor&, const char* name, char* value) {
       double seconds;
       if (!real_value(name, value, &seconds)) return false;
       g_config.inactivity_timeout = std::clamp(seconds, 5.0, 31536000.0);
       return true;
     }},
    {"--admin", true,
     [](Cursor&, const char* name, char* value) {
       int32_t uid;
       if (!int_value(name, value, NOT_VALID, &uid)) return false;
       if (g_config.admin_count >= MAX_ADMINS) {
         log_printf("Too many administrators - can't add uid %d\n", uid);
       } else {
         g_config.admins[g_config.admin_count++] = uid;
       }
       return true;
     }},
    {"--marshal", true,
     [](Cursor&, const char* name, char* value) {
       int32_t uid;
       if (!int_value(name, value, NOT_VALID, &uid)) return false;
       if (list_contains(g_config.marshals, g_config.marshal_count, uid)) return true;
       if (g_config.marshal_count >= MAX_MARSHALS) {
         log_printf("Too many marshals - can't add uid %d\n", uid);
       } else {
         g_config.marshals[g_config.marshal_count++] = uid;
       }
       return true;
     }},
    {"--off-course-bias", true,
     [](Cursor&, const char* name, char* value) {
       double v;
       if (!real_value(name, value, &v)) return false;
       g_config.off_course_bias = static_cast<float>(std::clamp(v, 0.0, 1000000.0));
       return true;
     }},
    {"--off-course-scale", true,
     [](Cursor&, const char* name, char* value) {
       double v;
       if (!real_value(name, value, &v)) return false;
       g_config.off_course_scale = static_cast<float>(std::clamp(v, -100.0, 100.0));
       return true;
     }},
    {"--erode", true,
     [](Cursor&, const char* name, char* value) {
       double v;
       if (!real_value(name, value, &v)) return false;
       g_config.erode = static_cast<int32_t>(std::floor(std::clamp(v, 0.0, 100.0) * 1024.0));
       return true;
     }},
    {"--password", true,
     [](Cursor&, const char*, char* value) {
       g_config.password = value;
       return true;
     }},
    {"--greeting", true,
     [](Cursor&, const char*, char* value) {
       g_config.greeting = value;
       return true;
     }},
    {"--ban-file", true,
     [](Cursor&, const char*, char* value) {
       g_config.ban_file = value;
       return true;
     }},
    {"--lineup-file", true,
     [](Cursor&, const char*, char* value) {
       g_config.lineup_file = value;
       return true;
     }},
    {"--results-file", true,
     [](Cursor&, const char*, char* value) {
       g_config.results_file = value;
       return true;
     }},
    {"--results-cmd", true,
     [](Cursor&, const char*, char* value) {
       g_config.results_cmd = value;
       return true;
     }},
    {"--demo-file", true,
     [](Cursor&, const char*, char* value) {
       g_config.demo_file = value;
       return true;
     }},
    {"--no-arcade", false,
     [](Cursor&, const char*, char*) {
       g_config.no_arcade = true;
       return true;
     }},
    {"--sendfile-prefix", true,
     [](Cursor&, const char*, char* value) {
       g_config.sendfile_prefix = value;
       return true;
     }},
    {"--xcmd-password", true,
     [](Cursor&, const char*, char* value) {
       g_config.xcmd_password = value;
       return true;
     }},
    {"--extension", true,
     [](Cursor&, const char*, char* value) {
       if (g_config.extension_count >= MAX_EXTENSIONS) {
         log_printf("Too many extensions\n");
       } else {
         g_config.extensions[g_config.extension_count++] = value;
       }
       return true;
     }},
    {"--redirect", true,
     [](Cursor&, const char*, char* value) {
       if (strlen(value) > MAX_REDIRECT_LEN) {
         log_printf("Redirect too long\n");
         return false;
       }
       g_config.redirect = value;
       return true;
     }},
    {"--args-file", true,
     [](Cursor& cursor, const char*, char* value) {
       return insert_args_file(cursor, value, cursor.value_depth);
     }},
};

enum class Match { No, Yes, Failed };

// Consumes the option (and its value) when the next argument is it.
Match match_option(Cursor& cursor, const Option& option, char** value) {
  const Arg& arg = cursor.args[cursor.pos];
  if (strcmp(arg.text, option.name) == 0) {
    if (!option.takes_value) {
      ++cursor.pos;
      --cursor.left;
      return Match::Yes;
    }
    if (cursor.left < 2) {
      log_printf("Missing parameter for %s\n", option.name);
      return Match::Failed;
    }
    const Arg& next = cursor.args[cursor.pos + 1];
    *value = next.text;
    cursor.value_depth = next.depth;
    cursor.pos += 2;
    cursor.left -= 2;
    return Match::Yes;
  }
  size_t n = strlen(option.name);
  if (option.takes_value && strncmp(arg.text, option.name, n) == 0 && arg.text[n] == '=') {
    *value = arg.text + n + 1;
    cursor.value_depth = arg.depth;
    ++cursor.pos;
    --cursor.left;
    return Match::Yes;
  }
  return Match::No;
}

// Reads one argument (with whatever it consumes); false ends start-up.
bool read_next(Cursor& cursor) {
  char* text = cursor.args[cursor.pos].text;
  if (!cursor.end_of_options) {
    if (strcmp(text, "--") == 0) {
      cursor.end_of_options = true;
      ++cursor.pos;
      --cursor.left;
      return true;
    }
    for (const Option& option : OPTIONS) {
      char* value = nullptr;
      Match match = match_option(cursor, option, &value);
      if (match == Match::Failed) return false;
      if (match == Match::Yes) return option.apply(cursor, option.name, value);
    }
    if (text[0] == '-') {
      log_printf("Bad parameter \"%s\"\n", text);
      return false;
    }
  }
  ++cursor.pos;
  --cursor.left;
  return add_track_file(text);
}

}  // namespace

bool parse_options(int argc, char** argv) {
  size_t count = argc > 1 ? static_cast<size_t>(argc - 1) : 0;
  Cursor cursor;
  // The command line gets a vector of our own so that an arguments file can
  // replace it like any other.
  cursor.args = static_cast<Arg*>(tracked_malloc(std::max<size_t>(count, 1) * sizeof(Arg)));
  if (cursor.args == nullptr) {
    log_printf("Out of memory\n");
    return false;
  }
  for (size_t i = 0; i < count; ++i) cursor.args[i] = Arg{argv[i + 1], 0};
  cursor.left = count;

  bool ok = true;
  while (ok && cursor.left > 0) ok = read_next(cursor);
  tracked_free(cursor.args);
  return ok;
}
