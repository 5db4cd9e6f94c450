// Fuzz target: the readers of outside text, one per value of the first
// input byte (mod 6); the rest of the input is that reader's text.
//   0 arguments file    parse_options on "--args-file" with the input
//   1 trackinfo file    read_track_info and trackinfo_is_valid
//   2 ban file          check_ban against the input as the ban file, with
//                       a memory ban and wall clocks around 2^31 and 2^32
//   3 rider info        store_rider_info with and without a locked name
//   4 class enforcement prepare_race with the input's class list and riders
//   5 file transfer     control messages of kind 24 from several senders
#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commands/bans.h"
#include "commands/interpreter.h"
#include "commands/race_settings.h"
#include "core/config.h"
#include "core/options.h"
#include "core/state.h"
#include "core/trackinfo.h"
#include "core/tracks.h"
#include "net/connection.h"
#include "net/slots.h"
#include "race/dispatch.h"
#include "race/messages.h"
#include "race/race.h"
#include "race/records.h"
#include "race/rider_info.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_platform.h"

namespace {

FakePlatform* g_fake = nullptr;
fuzz::Sandbox g_box;

// The previous input left the server reset; only the loop clock is set.
void fresh_server() { g_state.now = 1000.0; }

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// ---- 0: arguments file ----

void check_config() {
  const ServerConfig& c = g_config;
  FUZZ_CHECK(c.max_clients >= 0 && c.max_clients <= 160);
  FUZZ_CHECK(c.max_players >= 1 && c.max_players <= 160);
  FUZZ_CHECK(c.reserved_clients >= 0 && c.reserved_clients <= 160);
  FUZZ_CHECK(c.max_updates >= 4 && c.max_updates <= 128);
  FUZZ_CHECK(c.rate >= 2048 && c.rate <= 1073741824);
  FUZZ_CHECK(c.fake_lag >= 0 && c.fake_lag <= 1);
  FUZZ_CHECK(c.fake_loss >= 0 && c.fake_loss <= 100);
  FUZZ_CHECK(c.inactivity_timeout >= 5 && c.inactivity_timeout <= 31536000);
  FUZZ_CHECK(c.off_course_bias >= 0 && c.off_course_bias <= 1000000);
  FUZZ_CHECK(c.off_course_scale >= -100 && c.off_course_scale <= 100);
  FUZZ_CHECK(c.erode >= 0 && c.erode <= 102400);
  FUZZ_CHECK(c.reserved_count >= 0 && c.reserved_count <= MAX_RESERVED_UIDS);
  FUZZ_CHECK(c.admin_count >= 0 && c.admin_count <= MAX_ADMINS);
  FUZZ_CHECK(c.marshal_count >= 0 && c.marshal_count <= MAX_MARSHALS);
  FUZZ_CHECK(c.extension_count >= 0 && c.extension_count <= MAX_EXTENSIONS);
  std::set<int32_t> marshals(c.marshals, c.marshals + c.marshal_count);
  FUZZ_CHECK(static_cast<int32_t>(marshals.size()) == c.marshal_count);
  if (c.redirect != nullptr) FUZZ_CHECK(strlen(c.redirect) <= MAX_REDIRECT_LEN);
  FUZZ_CHECK(g_tracks.count >= 0 && g_tracks.count <= MAX_TRACKS);
  for (int32_t i = 0; i < g_tracks.count; ++i) FUZZ_CHECK(trackinfo_is_valid(g_tracks.entries[i].path));
}

void fuzz_options(const std::string& text) {
  // Paths stay inside the sandbox: a device named as a track file would be
  // read for ever.
  if (text.find('/') != std::string::npos) return;
  fresh_server();
  fuzz::write_file("args.in", text);
  fuzz::g_log_text.clear();
  fuzz::g_keep_log = true;
  char arg0[] = "zrserver";
  char arg1[] = "--args-file";
  char arg2[] = "args.in";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  bool ok = parse_options(3, argv);
  fuzz::g_keep_log = false;
  // A start-up that must end always says why.
  if (!ok) FUZZ_CHECK(!fuzz::g_log_text.empty());
  check_config();
}

// ---- 1: trackinfo file ----

void fuzz_trackinfo(const std::string& text) {
  fuzz::write_file("t.trk", text);
  TrackInfo info;
  memset(&info, 0xA5, sizeof info);
  FUZZ_CHECK(read_track_info("t.trk", &info));
  FUZZ_CHECK(fuzz::terminated(info.dir, sizeof info.dir));
  FUZZ_CHECK(fuzz::terminated(info.longname, sizeof info.longname));
  FUZZ_CHECK(info.gatecount >= 1 && info.gatecount <= 160);
  // Keys that never occur leave their defaults.
  if (!contains(text, "dir=")) FUZZ_CHECK(info.dir[0] == '\0');
  if (!contains(text, "longname=")) FUZZ_CHECK(info.longname[0] == '\0');
  if (!contains(text, "firstlap=")) FUZZ_CHECK(info.firstlap == 0);
  if (!contains(text, "normallap=")) FUZZ_CHECK(info.normallap == 0);
  if (!contains(text, "gatecount=")) FUZZ_CHECK(info.gatecount == 40);
  if (!contains(text, "holeshotindex=")) FUZZ_CHECK(info.holeshotindex == 1);
  if (!contains(text, "hash=")) {
    for (uint8_t b : info.hash) FUZZ_CHECK(b == 0);
  }
  if (trackinfo_is_valid("t.trk")) {
    for (const char* key : {"dir=", "firstlap=", "normallap=", "hash="}) FUZZ_CHECK(contains(text, key));
  }
}

// ---- 2: ban file ----

// Wall clocks of a server running today, at the ends of the signed and
// unsigned 32-bit seconds, and past them.
const int64_t kClocks[8] = {1700000000, 2147483647, 2147483648, 4294967295,
                            4294967296, 4294967296 + 86400, 0, 1};

// "Banned (Permanently) ..." or "Banned (<n> <unit> remaining) ..." with n
// at least 1, the unit the largest that is not zero, and its plural right.
void check_refusal(const char* message) {
  FUZZ_CHECK(strlen(message) <= 159);
  FUZZ_CHECK(strncmp(message, "Banned (", 8) == 0);
  if (strncmp(message, "Banned (Permanently) ", 21) == 0) return;
  long long count = 0;
  char unit[16] = "";
  int used = 0;
  FUZZ_CHECK(sscanf(message + 8, "%lld %15[a-z] remaining)%n", &count, unit, &used) == 2);
  FUZZ_CHECK(count >= 1);
  std::string u = unit;
  bool plural = count != 1;
  FUZZ_CHECK(u == (plural ? "days" : "day") || u == (plural ? "hours" : "hour") ||
             u == (plural ? "minutes" : "minute") || u == (plural ? "seconds" : "second"));
  if (u.rfind("hour", 0) == 0) FUZZ_CHECK(count < 24);
  if (u.rfind("minute", 0) == 0 || u.rfind("second", 0) == 0) FUZZ_CHECK(count < 60);
}

void fuzz_bans(fuzz::Reader& in) {
  fresh_server();
  uint8_t clock = in.byte();
  g_fake->world().wall = kClocks[clock % 8] + static_cast<int8_t>(in.byte());
  auto uid = static_cast<int32_t>(in.u32());
  uint32_t ip = in.u32();
  uint8_t memory = in.byte();
  auto minutes = static_cast<int32_t>(in.u32());
  std::string reason = in.text();
  fuzz::write_file("bans.in", in.rest());
  g_config.ban_file = "bans.in";

  if ((memory & 1) != 0) {
    int32_t banned = (memory & 2) != 0 ? uid : uid + 1;
    int index = add_ban(banned, minutes, reason.c_str());
    FUZZ_CHECK(index >= 0);
    const BanEntry& e = g_bans.entries[index];
    FUZZ_CHECK(fuzz::terminated(e.reason, sizeof e.reason));
    // Only a ban of no minutes is without end.
    FUZZ_CHECK((e.expiry == 0) == (minutes == 0));
  }
  Slot& s = slot_at(5);
  s.status = SLOT_RESERVED;
  s.uid = uid;
  strcpy(s.rider_info, "yz250f\n12\nRider");
  memcpy(s.pending_info, s.rider_info, sizeof s.rider_info);

  char message[501];
  memset(message, 'X', sizeof message);
  bool admitted = check_ban(5, ip, message, sizeof message);
  FUZZ_CHECK(fuzz::terminated(message, sizeof message));
  if (admitted) {
    FUZZ_CHECK(message[0] == '\0');
  } else {
    check_refusal(message);
  }
  FUZZ_CHECK(fuzz::terminated(s.rider_info, sizeof s.rider_info));
  FUZZ_CHECK(fuzz::terminated(s.pending_info, sizeof s.pending_info));
  FUZZ_CHECK((s.flags & ~(FLAG_MUTED | FLAG_NAME_LOCKED)) == 0);
}

// ---- 3: rider info ----

std::string after_last_newline(const char* text) {
  const char* last = strrchr(text, '\n');
  return last != nullptr ? last + 1 : "";
}

void fuzz_rider_info(fuzz::Reader& in) {
  fresh_server();
  uint8_t flags = in.byte();
  std::string first = in.text();
  std::string reason = in.text().c_str();  // a text, as a ban reason is
  std::string update = in.rest();

  Slot& s = slot_at(7);
  s.status = SLOT_PLAYER;
  int kept = remove_escapes(reinterpret_cast<const uint8_t*>(first.data()), static_cast<int>(first.size()),
                            s.rider_info);
  s.rider_info[kept] = '\0';
  memcpy(s.pending_info, s.rider_info, sizeof s.pending_info);

  if ((flags & 1) != 0) {
    const char* last = strrchr(s.rider_info, '\n');
    size_t name_at = last != nullptr ? static_cast<size_t>(last + 1 - s.rider_info) : 0;
    bool tagged = apply_ban_tags(7, reason.c_str());
    size_t tag = reason.find("(name=");
    if (tag != std::string::npos) {
      FUZZ_CHECK(tagged && (s.flags & FLAG_NAME_LOCKED) != 0);
      if (last != nullptr) {
        // The name is replaced by the tag's text, cut to what fits.
        std::string wanted(reason.c_str() + tag + 6);
        wanted = wanted.substr(0, wanted.find(')'));
        std::string name = s.rider_info + name_at;
        FUZZ_CHECK(wanted.compare(0, name.size(), name) == 0);
        FUZZ_CHECK(strcmp(s.pending_info, s.rider_info) == 0);
      }
    }
  }
  if ((flags & 2) != 0) s.flags |= FLAG_NAME_LOCKED;
  FUZZ_CHECK(fuzz::terminated(s.rider_info, sizeof s.rider_info));

  char before[RIDER_INFO_SIZE];
  memcpy(before, s.pending_info, sizeof before);
  store_rider_info(7, update.c_str(), static_cast<int>(update.size()));
  FUZZ_CHECK(fuzz::terminated(s.pending_info, sizeof s.pending_info));
  if (update.size() > RIDER_INFO_MESSAGE_MAX) {
    FUZZ_CHECK(memcmp(before, s.pending_info, sizeof before) == 0);
    return;
  }
  bool locked = (s.flags & FLAG_NAME_LOCKED) != 0;
  const char* pending_last = strrchr(s.pending_info, '\n');
  bool name_kept = locked && pending_last != nullptr && strchr(s.rider_info, '\n') != nullptr;
  // The client's own text arrives without escape sequences; only a kept
  // name, which the operator chose, is copied as it stands.
  size_t clean_len = name_kept ? static_cast<size_t>(pending_last - s.pending_info) : strlen(s.pending_info);
  FUZZ_CHECK(memchr(s.pending_info, 27, clean_len) == nullptr);
  if (name_kept) {
    std::string locked_name = after_last_newline(s.rider_info);
    std::string name = after_last_newline(s.pending_info);
    FUZZ_CHECK(locked_name.compare(0, name.size(), name) == 0);
    size_t room = RIDER_INFO_SIZE - 1 - static_cast<size_t>(pending_last + 1 - s.pending_info);
    if (locked_name.size() <= room) FUZZ_CHECK(name == locked_name);
  }
}

// ---- 4: class enforcement ----

// The bike fits the class list: an entry is the start of the text and the
// bike name ends right after it.
bool bike_in_list(const char* info, const char* list) {
  for (const char* entry = list;;) {
    size_t len = strcspn(entry, "|");
    if (strncmp(info, entry, len) == 0 && strchr("|(\n", info[len]) != nullptr) return true;
    if (entry[len] == '\0') return false;
    entry += len + 1;
  }
}

// A seated rider for the class target: flags bits 0-1 the status, bit 2 an
// old client (races on its slot's gate), bit 3 sits out, bit 4 black-flagged.
Slot& seat_rider(int n, uint8_t flags) {
  static const int32_t kStatus[4] = {SLOT_PLAYER, SLOT_SPECTATOR, SLOT_PLAYER, SLOT_ZOMBIE};
  Slot& s = slot_at(n);
  s.status = kStatus[flags & 3];
  s.client_version = (flags & 4) != 0 ? 0 : 8;
  s.sit_out = (flags & 8) != 0 ? 1 : 0;
  s.standing = (flags & 16) != 0 ? STANDING_BLACK_FLAGGED : 1;
  s.session_id = 0x100u + static_cast<uint32_t>(n);
  s.uid = 4000 + n;
  s.last_heard = g_state.now;
  strcpy(s.rider_info, "old|bike\n0\nOld");
  move_to_join_order_end(n);
  return s;
}

const char* const kGateTracks[3] = {"g40.trk", "g160.trk", "g1.trk"};

void fuzz_classes(fuzz::Reader& in) {
  fresh_server();
  uint8_t setup = in.byte();
  add_track(kGateTracks[setup % 3], 3, 0, 60);
  g_config.max_players = 1 + (setup >> 2) % 12;
  std::string classes = in.bytes(in.u16() % CLASS_LIST_SIZE);
  snprintf(g_class_list, sizeof g_class_list, "%s", classes.c_str());

  std::vector<int> riders;
  char pending[MAX_SLOTS][RIDER_INFO_SIZE];
  bool would_race[MAX_SLOTS] = {};
  for (int i = 0; i < 12 && !in.empty(); ++i) {
    int n = (i * 13 + 5) % MAX_SLOTS;
    uint8_t flags = in.byte();
    Slot& s = seat_rider(n, flags);
    s.gate_preference = in.byte();
    std::string info = in.text();
    snprintf(s.pending_info, sizeof s.pending_info, "%s", info.c_str());
    memcpy(pending[n], s.pending_info, sizeof s.pending_info);
    riders.push_back(n);
    would_race[n] = !s.sit_out && (s.status == SLOT_PLAYER || (s.status == SLOT_SPECTATOR && s.standing == 1));
  }
  prepare_race();
  fuzz::check_slot_table();

  size_t first_len = strcspn(g_class_list, "|");
  int players = 0;
  std::set<int32_t> gates;
  for (int n : riders) {
    const Slot& s = slot_at(n);
    FUZZ_CHECK(fuzz::terminated(s.rider_info, sizeof s.rider_info));
    if (s.status == SLOT_PLAYER) {
      ++players;
      FUZZ_CHECK(s.gate >= 0 && s.gate < MAX_SLOTS);
      FUZZ_CHECK(gates.insert(s.gate).second);  // no two riders on one gate
    }
    if (s.status != SLOT_PLAYER && s.status != SLOT_SPECTATOR) continue;
    // Riders that watch, and a rider put in only because nobody else
    // races (seated after the class check), keep their bike. So do all
    // when the list is empty. Riders left out by the rider limit were
    // checked before they were left out.
    if (g_class_list[0] == '\0' || !would_race[n]) {
      FUZZ_CHECK(strcmp(s.rider_info, pending[n]) == 0);
      continue;
    }
    const char* rest = strchr(pending[n], '\n');
    if (rest == nullptr) rest = "";
    bool too_long = first_len + strlen(rest) > RIDER_INFO_SIZE - 1;
    if (bike_in_list(pending[n], g_class_list)) {
      FUZZ_CHECK(strcmp(s.rider_info, pending[n]) == 0);
    } else if (!too_long) {
      // Races on the first listed bike, number and name as the rider gave them.
      FUZZ_CHECK(strncmp(s.rider_info, g_class_list, first_len) == 0);
      FUZZ_CHECK(strcmp(s.rider_info + first_len, rest) == 0);
      FUZZ_CHECK(bike_in_list(s.rider_info, g_class_list));
    } else if (rest[0] != '\0') {
      // Too long to keep: number and name give way to a marker.
      const char* marker = "\n999\nrider info too long";
      size_t len = strlen(s.rider_info);
      FUZZ_CHECK(len >= strlen(marker) && strcmp(s.rider_info + len - strlen(marker), marker) == 0);
      if (first_len <= 480) FUZZ_CHECK(bike_in_list(s.rider_info, g_class_list));
    } else {
      FUZZ_CHECK(strcmp(s.rider_info, pending[n]) == 0);  // one long line: left alone
    }
  }
  FUZZ_CHECK(players <= g_config.max_players);
}

// ---- 5: file transfer ----

struct Sender {
  int slot;
  bool admin;
};
const Sender kSenders[4] = {{0, true}, {1, true}, {2, false}, {4, false}};

const char* const kPrefixes[4] = {"up/", "up/pre_", "nodir/", nullptr};

std::string long_prefix() { return "up/" + std::string(1019, 'p'); }

void fuzz_file_transfer(fuzz::Reader& in) {
  fresh_server();
  std::error_code ec;
  std::filesystem::remove_all("up", ec);
  std::filesystem::create_directories("up");
  static const std::string kLong = long_prefix();
  uint8_t pick = in.byte() % 4;
  g_config.sendfile_prefix = kPrefixes[pick] != nullptr ? kPrefixes[pick] : kLong.c_str();
  std::string prefix = g_config.sendfile_prefix;
  std::string dir = prefix.substr(0, prefix.rfind('/') + 1);
  g_config.admins[0] = 1001;
  g_config.admin_count = 1;
  g_config.marshals[0] = 1002;
  g_config.marshal_count = 1;
  const int32_t uids[5] = {3000, 1001, 1002, 3003, 3004};
  for (int n : {0, 1, 2, 4}) {
    Slot& s = slot_at(n);
    s.status = n == 1 ? SLOT_SPECTATOR : SLOT_PLAYER;
    s.uid = uids[n];
    s.standing = 1;
    s.session_id = 0x100u + static_cast<uint32_t>(n);
  }
  slot_at(0).password_state = 2;

  while (!in.empty()) {
    const Sender& who = kSenders[in.byte() % 4];
    std::string text = in.text();
    auto before = fuzz::listing(dir);
    fuzz::drain_queue(who.slot);
    dispatch_client_message(who.slot, KIND_CONTROL, reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<int>(text.size()));
    bool complete = false;
    for (const std::string& reply : fuzz::queued_payloads(who.slot)) {
      complete = complete || reply == std::string(1, static_cast<char>(KIND_TEXT)) + "File transfer complete";
    }
    auto after = fuzz::listing(dir);
    if (complete) {
      FUZZ_CHECK(who.admin);
      // The file is there under the prefix and nothing else changed.
      std::string name = skip_blanks(text.c_str() + strspn(text.c_str(), " \t\n\v\f\r") + strlen("namefile"));
      std::string path = prefix + name;
      struct stat st;
      FUZZ_CHECK(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
      std::string entry = path.substr(dir.size());
      after.erase(entry);
      before.erase(entry);
    }
    FUZZ_CHECK(before == after);
    fuzz::check_nothing_beside_box(g_box);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_box = fuzz::make_sandbox("parsers");
  fuzz::write_file("a.trk", "dir=alpha\nfirstlap=6\nnormallap=5\nhash=00ff\n");
  fuzz::write_file("b.trk", "dir=beta\r\nfirstlap=3\r\nnormallap=3\r\nhash=\r\n");
  fuzz::write_file("bad.trk", "dir=gamma\nfirstlap=1\nnormallap=1\n");
  fuzz::write_file("inc", "--laps 4 a.trk --args-file inc2 \"b.trk\"");
  fuzz::write_file("inc2", "--max-clients=9 --marshal 5 --marshal 5");
  fuzz::write_file("self", "--args-file self");
  fuzz::write_file("g40.trk", "dir=g40\nfirstlap=4\nnormallap=4\nhash=01\n");
  fuzz::write_file("g160.trk", "dir=g160\nfirstlap=4\nnormallap=4\ngatecount=160\nhash=01\n");
  fuzz::write_file("g1.trk", "dir=g1\nfirstlap=4\nnormallap=4\ngatecount=1\nhash=01\n");
  g_fake = new FakePlatform;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Reader in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      fuzz_options(in.rest());
      break;
    case 1:
      fuzz_trackinfo(in.rest());
      break;
    case 2:
      fuzz_bans(in);
      break;
    case 3:
      fuzz_rider_info(in);
      break;
    case 4:
      fuzz_classes(in);
      break;
    default:
      fuzz_file_transfer(in);
      break;
  }
  fuzz::reset_server(*g_fake);
  return 0;
}
