// Fuzz target: whole sessions. A script decoded from the input drives a few
// simulated clients and the operator's console through complete main-loop
// passes on the fake clock: clients connect, identify, race, chat, send
// commands and acknowledge what they get, while the network drops and
// repeats datagrams and time jumps ahead.
//
// Input: a list of steps, each an opcode byte and its operands:
//   0 passes      n: runs 1 + n % 16 passes
//   1 time jump   u16: moves both clocks on by u16 x 16 ms, then one pass
//   2 connect     client, flags (bit 0 password, bits 1-3 uid), version
//   3 identify    client, flags (bit 0 right answer, bits 1-3 uid), text
//   4 send        client, type index, race-number flag, text (the body)
//   5 reliable    client, kind index, mode (drop, repeat, skip ahead), text
//   6 ack         client, mode (all, oldest only, lose all, twice)
//   7 console     text, run as the operator
//   8 remote      flags (bit 0 right password), text, from 127.0.0.1
//   9 raw         client, text: sent as it is from the client's address
// A client learns its slot and session from connect_accepted as a real one
// does, and keeps its own reliable sequence.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/interpreter.h"
#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/rmd160.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_platform.h"

namespace {

FakePlatform* g_fake = nullptr;
fuzz::Sandbox g_box;

constexpr int CLIENTS = 6;
constexpr int MAX_PASSES = 3000;  // per input, so one input stays well inside the time-out

struct Client {
  IpAddress address;
  int32_t slot = -1;  // unknown until accepted
  uint32_t session = 0;
  uint32_t out_seq = 0;
  std::vector<uint32_t> unacked;  // reliable messages received, not yet acknowledged
};

Client g_clients[CLIENTS];
size_t g_seen = 0;  // datagrams of world.sent already looked at
int g_passes = 0;
bool g_ended = false;

// Administrator, marshal, reserved, banned, muted, renamed, plain, odd.
const int32_t kUids[8] = {1001, 1002, 1003, 1004, 1005, 1006, 2000, -7};

void configure() {
  g_config.max_clients = 5;
  g_config.reserved_clients = 1;
  g_config.reserved_uids[0] = 1003;
  g_config.reserved_count = 1;
  g_config.admins[0] = 1001;
  g_config.admin_count = 1;
  g_config.marshals[0] = 1002;
  g_config.marshal_count = 1;
  g_config.max_players = 4;
  g_config.inactivity_timeout = 30;
  g_config.max_cuts = 3;
  g_config.password = "pw";
  g_config.xcmd_password = "xp";
  g_config.greeting = "Welcome";
  g_config.no_arcade = true;
  g_config.erode = 512;
  g_config.sendfile_prefix = "up/";
  g_config.ban_file = "bans.txt";
  g_config.lineup_file = "lineup.txt";
  g_config.results_file = "results.txt";
  g_config.results_cmd = "process-results";
  g_config.demo_file = "demo.dat";
  g_config.extensions[0] = "++hello:echo hello ${uid} ${slot}";
  g_config.extensions[1] = "+mark:mark";
  g_config.extension_count = 2;
  add_track("a.trk", 2, 60 * 128, 0);
  add_track("b.trk", 1, 0, 60);
  add_track("missing.trk", 3, 0, -1);
}

// What the clients learn from the server's datagrams.
void read_replies() {
  const std::vector<Datagram>& sent = g_fake->world().sent;
  fuzz::check_sent(sent, g_seen);
  for (; g_seen < sent.size(); ++g_seen) {
    const Datagram& d = sent[g_seen];
    for (Client& c : g_clients) {
      if (!(c.address == d.peer)) continue;
      const uint8_t* b = d.bytes.data();
      if (b[0] == MSG_CONNECT_ACCEPTED && d.bytes.size() == 13) {
        c.slot = static_cast<int32_t>(get_u32(b + 1));
        c.session = get_u32(b + 5);
        c.out_seq = 0;
        c.unacked.clear();
      } else if (b[0] == MSG_RELIABLE && d.bytes.size() >= 5 && c.unacked.size() < 4096) {
        c.unacked.push_back(get_u32(b + 1));
      }
    }
  }
  // Nobody listens to what went out, and a long session must not hoard it.
  if (g_seen > 4096) {
    g_fake->world().sent.clear();
    g_seen = 0;
  }
}

void pass() {
  if (g_ended) return;
  if (++g_passes > MAX_PASSES || !main_loop_pass()) {
    g_ended = true;
    return;
  }
  read_replies();
  fuzz::check_slot_table();
}

void send(const Client& c, std::vector<uint8_t> bytes) {
  if (!bytes.empty()) g_fake->inject(bytes, c.address);
}

std::vector<uint8_t> header(uint8_t type, const Client& c) {
  std::vector<uint8_t> v{type};
  append_u32(v, static_cast<uint32_t>(c.slot));
  append_u32(v, c.session);
  return v;
}

void append(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

// A text operand; one that names a device or process file is dropped, as a
// chat command, a console line or a remote command could run it.
std::string text(fuzz::Reader& in) {
  std::string s = in.text();
  return fuzz::names_special_file(s) ? std::string() : s;
}

void step_send(fuzz::Reader& in, Client& c) {
  static const uint8_t kTypes[] = {5, 7, 9, 11, 13, 14, 15, 18};
  uint8_t type = kTypes[in.byte() % sizeof kTypes];
  bool current = (in.byte() & 1) != 0;
  std::string body = text(in);
  std::vector<uint8_t> v = header(type, c);
  if (type != 15 && type != 18) {
    // A race number (the vote of a restart request): the current one, or
    // whatever the first four bytes of the body say.
    uint32_t value = static_cast<uint32_t>(g_state.race_number);
    if (type == 13) value = 1;
    if (!current) {
      body.resize(std::max<size_t>(body.size(), 4), '\0');
      value = get_u32(reinterpret_cast<const uint8_t*>(body.data()));
      body.erase(0, 4);
    }
    append_u32(v, value);
  }
  if (type == 11) {
    // Client tick and state tick close to the server's, then the record.
    append_u32(v, static_cast<uint32_t>(g_state.race_tick));
    append_u32(v, static_cast<uint32_t>(g_state.race_tick + static_cast<int8_t>(body.empty() ? 0 : body[0])));
    body.resize(39, '\0');
  }
  append(v, body);
  send(c, v);
}

void step_reliable(fuzz::Reader& in, Client& c) {
  static const uint8_t kKinds[] = {19, 19, 21, 24, 27, 3, 20, 0};
  uint8_t pick = in.byte();
  uint8_t kind = kKinds[pick % sizeof kKinds];
  uint8_t mode = in.byte();
  std::string body = text(in);
  if (kind == 19 && (pick & 0x80) != 0) body = "server," + body;
  if ((kind == 21 || kind == 27) && (pick & 0x40) != 0) {
    // The current race number in front, as a client in the race sends it.
    std::string race(4, '\0');
    put_u32(reinterpret_cast<uint8_t*>(race.data()), static_cast<uint32_t>(g_state.race_number));
    body = race + body;
  }
  std::vector<uint8_t> v = header(MSG_RELIABLE, c);
  uint32_t seq = c.out_seq++;
  if (mode % 4 == 3) seq += 1 + mode / 4;  // ahead of one never sent
  append_u32(v, seq);
  v.push_back(kind);
  append(v, body);
  if (mode % 4 == 1) return;  // lost on the way; the sequence stays used
  send(c, v);
  if (mode % 4 == 2) send(c, v);
}

void step_ack(fuzz::Reader& in, Client& c) {
  uint8_t mode = in.byte() % 4;
  if (mode == 2) {
    c.unacked.clear();  // the acknowledgements are lost
    return;
  }
  size_t count = mode == 1 ? std::min<size_t>(1, c.unacked.size()) : c.unacked.size();
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> v = header(MSG_RELIABLE_ACK, c);
    append_u32(v, c.unacked[i]);
    send(c, v);
    if (mode == 3) send(c, v);
  }
  c.unacked.erase(c.unacked.begin(), c.unacked.begin() + static_cast<long>(count));
}

void run_script(fuzz::Reader& in) {
  while (!in.empty() && !g_ended) {
    uint8_t op = in.byte() % 10;
    if (op == 0) {
      int n = 1 + in.byte() % 16;
      for (int i = 0; i < n; ++i) pass();
      continue;
    }
    if (op == 1) {
      int64_t ms = int64_t{in.u16()} * 16;
      g_fake->advance_ms(ms);
      g_fake->world().wall += ms / 1000;
      pass();
      continue;
    }
    if (op == 7) {
      std::string line = text(in);
      execute_command(CONSOLE_SLOT, line.c_str());
      fuzz::check_slot_table();
      continue;
    }
    if (op == 8) {
      uint8_t flags = in.byte();
      std::vector<uint8_t> v{MSG_REMOTE_COMMAND};
      append(v, (flags & 1) != 0 ? "xp" : "xq");
      append(v, text(in));
      g_fake->inject(v, IpAddress{0x7F000001, 4000});
      continue;
    }
    Client& c = g_clients[in.byte() % CLIENTS];
    switch (op) {
      case 2: {
        uint8_t flags = in.byte();
        std::vector<uint8_t> v{MSG_CONNECT};
        append_u32(v, flags & 1);
        append_u32(v, static_cast<uint32_t>(kUids[(flags >> 1) & 7]));
        append_u32(v, in.byte());
        v.resize(21, 0);
        send(c, v);
        break;
      }
      case 3: {
        uint8_t flags = in.byte();
        std::vector<uint8_t> v = header(MSG_IDENTIFY, c);
        append_u32(v, (flags & 1) != 0 ? password_answer("pw", c.session) : 12345);
        append_u32(v, static_cast<uint32_t>(kUids[(flags >> 1) & 7]));
        v.resize(41, 0);
        append(v, text(in));
        send(c, v);
        break;
      }
      case 4:
        step_send(in, c);
        break;
      case 5:
        step_reliable(in, c);
        break;
      case 6:
        step_ack(in, c);
        break;
      default: {  // 9
        std::string raw = text(in);
        send(c, std::vector<uint8_t>(raw.begin(), raw.end()));
        break;
      }
    }
  }
}

void restore_signals(const struct sigaction (&saved)[2]) {
  sigaction(SIGINT, &saved[0], nullptr);
  sigaction(SIGTERM, &saved[1], nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_box = fuzz::make_sandbox("session");
  fuzz::write_file("a.trk", "dir=alpha\nlongname=Alpha Hills\nfirstlap=6\nnormallap=5\ngatecount=4\nholeshotindex=2\nhash=00ff\n");
  fuzz::write_file("b.trk", "dir=beta\nfirstlap=3\nnormallap=3\nhash=\n");
  fuzz::write_file("bans.txt", "0 1004 cheating\n0 1005 (mute)\n0 1006 (name=Guest)\n");
  fuzz::write_file("script.txt", "#zrserverscript\nlock\nbroadcast hi\nunlock\n");
  std::filesystem::create_directories("up");
  g_fake = new FakePlatform;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_transport();
  configure();
  for (int i = 0; i < CLIENTS; ++i) {
    g_clients[i] = Client{};
    g_clients[i].address = IpAddress{0x0A010001u + static_cast<uint32_t>(i), static_cast<uint16_t>(6000 + i)};
  }
  g_seen = 0;
  g_passes = 0;
  g_ended = false;

  // The loop installs the server's signal handler; libFuzzer keeps its own.
  struct sigaction saved[2];
  sigaction(SIGINT, nullptr, &saved[0]);
  sigaction(SIGTERM, nullptr, &saved[1]);
  bool started = main_loop_start();
  restore_signals(saved);
  FUZZ_CHECK(started);

  fuzz::Reader in(data, size);
  run_script(in);
  main_loop_finish();
  read_replies();
  fuzz::check_slot_table();
  fuzz::check_nothing_beside_box(g_box);
  if (fuzz::listing("up").size() > 64) {
    std::error_code ec;
    std::filesystem::remove_all("up", ec);
    std::filesystem::create_directories("up");
  }
  for (Client& c : g_clients) std::vector<uint32_t>().swap(c.unacked);
  fuzz::reset_server(*g_fake);
  return 0;
}
