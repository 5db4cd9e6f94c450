// Fuzz target: command lines through execute_command, at every permission
// level, with operator-defined extension commands whose templates are full
// of shell characters. The command runner only records.
//
// Input: byte 0 picks the issuer (console; a client that proved the server
// password; a marshal; a plain player); the rest is command lines separated
// by "\n". After each line a second passes and a due scheduled command runs.
//
// Invariants: every command line handed to the shell is an extension's
// template, filled in for the issuer, followed only by bytes of the
// argument alphabet (or is the results command); no file appears outside
// the sandbox or in it beyond the server's own record files.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commands/interpreter.h"
#include "commands/schedule.h"
#include "core/config.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "race/race.h"
#include "race/records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_platform.h"

namespace {

FakePlatform* g_fake = nullptr;
fuzz::Sandbox g_box;

const char* const kExtensions[] = {
    "++hello:echo hello ${uid} ${slot} >> hello.log;",
    "+mark:logger -t 'zr' \"${slot}\" |",
    "run:sh -c 'exec \"$0\"' ${uid}${slot}${uid}",
    "++kick:never reached",
    "+++nobody:nobody",
    "++open:${uid",
    "nocolon",
    "++say:say",
};
const char kResultsCommand[] = "process-results";

// The issuers: the console, then clients at each level.
const int kIssuers[4] = {CONSOLE_SLOT, 1, 2, 3};

// Files the server itself may make in its working directory.
const std::set<std::string> kAllowedFiles = {"a.trk",       "b.trk",   "s1",          "s2",
                                             "s3",          "bad",     "lineup.txt",  "results.txt",
                                             "demo.dat",    "bans.txt"};

void configure() {
  for (const char* e : kExtensions) g_config.extensions[g_config.extension_count++] = e;
  g_config.admins[0] = 1001;
  g_config.admin_count = 1;
  g_config.marshals[0] = 1002;
  g_config.marshal_count = 1;
  g_config.lineup_file = "lineup.txt";
  g_config.results_file = "results.txt";
  g_config.results_cmd = kResultsCommand;
  g_config.demo_file = "demo.dat";
  g_config.ban_file = "bans.txt";
  add_track("a.trk", 2, 60 * 128, 60);
  add_track("b.trk", 3, 0, 60);
}

void seed_slots() {
  struct Seat {
    int32_t status;
    int32_t uid;
    int32_t password_state;
    int32_t standing;
  };
  const Seat seats[] = {
      {SLOT_PLAYER, 3000, 0, 1},     {SLOT_SPECTATOR, 3001, 2, 1},  {SLOT_PLAYER, 1002, 0, 1},
      {SLOT_PLAYER, 3003, 0, 1},     {SLOT_ZOMBIE, 3004, 0, 1},     {SLOT_RESERVED, 3005, 0, 0},
      {SLOT_PLAYER, 1001, 0, STANDING_BLACK_FLAGGED}, {SLOT_SPECTATOR, -5, 0, 1},
  };
  for (int n = 0; n < static_cast<int>(sizeof seats / sizeof seats[0]); ++n) {
    Slot& s = slot_at(n);
    s.status = seats[n].status;
    s.uid = seats[n].uid;
    s.password_state = seats[n].password_state;
    s.standing = seats[n].standing;
    s.session_id = 0x100u + static_cast<uint32_t>(n);
    s.address = IpAddress{0x0A000001u + static_cast<uint32_t>(n), 5000};
    s.address_len = 16;
    s.client_version = 8;
    s.last_heard = g_state.now;
    s.last_active = g_state.now;
    s.race_number = g_state.race_number;
    snprintf(s.rider_info, sizeof s.rider_info, "kx%d|red\n%d\nRider %d", 250 + n, 10 + n, n);
    memcpy(s.pending_info, s.rider_info, sizeof s.rider_info);
    move_to_join_order_end(n);
  }
}

// The template filled in for an issuer, as the operator wrote it.
std::string filled_template(const char* tmpl, int issuer) {
  std::string out;
  for (const char* t = tmpl; *t != '\0';) {
    if (strncmp(t, "${uid}", 6) == 0) {
      out += std::to_string(slot_at(issuer).uid);
      t += 6;
    } else if (strncmp(t, "${slot}", 7) == 0) {
      out += std::to_string(issuer);
      t += 7;
    } else {
      out += *t++;
    }
  }
  return out;
}

bool in_argument_alphabet(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(" _.,/-+", c) != nullptr;
}

bool is_safe_command_line(const std::string& line, int issuer) {
  if (line == kResultsCommand) return true;
  for (const char* def : kExtensions) {
    const char* colon = strchr(def, ':');
    if (colon == nullptr) continue;
    for (int who : {issuer, CONSOLE_SLOT}) {
      std::string head = filled_template(colon + 1, who);
      if (line.compare(0, head.size(), head) != 0) continue;
      bool clean = true;
      for (size_t i = head.size(); i < line.size() && clean; ++i) {
        clean = in_argument_alphabet(static_cast<unsigned char>(line[i]));
      }
      if (clean) return true;
    }
  }
  return false;
}

void check_files() {
  fuzz::check_nothing_beside_box(g_box);
  for (const auto& [name, inode] : fuzz::listing(g_box.box)) {
    FUZZ_CHECK(kAllowedFiles.count(name) == 1);
  }
}

void check_commands(int issuer, size_t& checked) {
  const std::vector<std::string>& run = g_fake->world().commands;
  for (; checked < run.size(); ++checked) {
    if (!is_safe_command_line(run[checked], issuer)) {
      fprintf(stderr, "unsafe command line: %s\n", run[checked].c_str());
      FUZZ_CHECK(false);
    }
  }
}

// Replies are acknowledged at once, so no queue reaches its cap and takes
// the issuer away.
void acknowledge_everything() {
  for (int n = 0; n < MAX_SLOTS; ++n) fuzz::drain_queue(n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_box = fuzz::make_sandbox("command");
  fuzz::write_file("a.trk", "dir=alpha\nfirstlap=6\nnormallap=5\nhash=00ff\n");
  fuzz::write_file("b.trk", "dir=beta\nfirstlap=3\nnormallap=3\ngatecount=2\nhash=\n");
  fuzz::write_file("bans.txt", "0 3003 (mute)\n");
  fuzz::write_file("s1", "#zrserverscript\n# comment\nlock\nhello there; rm -rf / `id` $(id)\nmark 'x'\nunlock\n");
  fuzz::write_file("s2", "#zrserverscript\nrun now\nexec s1\n");
  fuzz::write_file("s3", "#zrserverscript\nat +1 hello later|now\nlistschedule\n" + std::string(300, 'x') + "\n");
  fuzz::write_file("bad", "lock\n");
  g_fake = new FakePlatform;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  configure();
  g_state.now = 1000.0;
  prepare_track_for_race();
  seed_slots();

  int issuer = kIssuers[data[0] % 4];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t checked = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (fuzz::names_special_file(line)) continue;
    execute_command(issuer, line.c_str());
    check_commands(issuer, checked);
    g_fake->world().wall += 1;
    run_due_scheduled_command();
    check_commands(issuer, checked);
    acknowledge_everything();
    fuzz::check_slot_table();
    check_files();
  }
  // Whatever is still scheduled soon runs too.
  for (int i = 0; i < 8; ++i) {
    g_fake->world().wall += 1;
    run_due_scheduled_command();
    check_commands(issuer, checked);
  }
  close_demo();
  close_results();
  check_commands(issuer, checked);
  fuzz::check_slot_table();
  check_files();
  fuzz::reset_server(*g_fake);
  return 0;
}
