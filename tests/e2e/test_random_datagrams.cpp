// A million random datagrams thrown at the real binary over loopback. Most
// carry the header of a live session, so they get past the session check and
// reach what lies behind it: identification, roster, race control, the state
// relay, the reliable channel and, through it, chat, commands and file
// transfer. The server must neither crash nor trip a sanitizer (the sanitizer
// build runs this same test against its instrumented binary), and a real
// client must still get in afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kSeed = 0x7a72'5345'4544'0001;
constexpr int kTotalDatagrams = 1'000'000;
// Sent between two round trips with the server. Small enough for the
// server's receive buffer, large enough that the waits do not dominate.
constexpr int kBatch = 1024;
// Every rider rejoins from a fresh socket this often, whatever happened.
constexpr int kRejoinEvery = 50'000;
constexpr int kRiders = 4;
constexpr int kNoiseSockets = 3;
constexpr char kRemotePassword[] = "fuzzpass";
// Administrators cannot be banned and are admitted whatever the client limit
// is; random commands may change both.
constexpr uint32_t kAdminUids[] = {7001, 7002, 7003};
constexpr uint32_t kFinalUid = 7003;
constexpr uint32_t kProbeUid = 6999;
constexpr int kLongest = 1100;  // beyond the server's 1023-byte receive buffer

uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) | static_cast<uint32_t>(v[at + 1]) << 8 | static_cast<uint32_t>(v[at + 2]) << 16 |
         static_cast<uint32_t>(v[at + 3]) << 24;
}

// splitmix64: fixed output for a fixed seed on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t u32() { return static_cast<uint32_t>(next()); }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  bool percent(int p) { return below(100) < p; }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(static_cast<int>(N))];
  }

 private:
  uint64_t state_;
};

void append(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

// Eight random bytes per draw, written through a pointer: the sanitizer
// build compiles this without optimisation, and a million datagrams of
// byte-by-byte appends would cost more than the server's work on them.
void fill_random(Rng& rng, uint8_t* p, size_t count) {
  for (size_t i = 0; i < count; i += 8) {
    uint64_t x = rng.next();
    memcpy(p + i, &x, std::min<size_t>(8, count - i));
  }
}

void append_random(Rng& rng, std::vector<uint8_t>& v, int count) {
  size_t at = v.size();
  v.resize(at + static_cast<size_t>(count));
  fill_random(rng, v.data() + at, static_cast<size_t>(count));
}

// Text that leans towards what the server parses: mostly letters, with
// blanks, line breaks, escape sequences, format directives, NULs and high
// bytes mixed in.
std::string random_text(Rng& rng, int max_len) {
  static const char* const kPieces[] = {" ", "\t", "\n", "\x1b[1;31m", "\x1b", "\x1b[",   "\xff", "\x80",
                                        "|", "-",  ",",  "%s%n%x",     "\r",   "server,", "..",   "/"};
  size_t len = static_cast<size_t>(rng.between(0, max_len));
  std::string s(len, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(s.data());
  fill_random(rng, p, len);
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = p[i];
    if (b < 192) p[i] = static_cast<uint8_t>('a' + b % 26);  // a quarter stays raw
  }
  for (size_t n = len / 8; n > 0; --n) {
    const char* piece = rng.pick(kPieces);
    size_t at = static_cast<size_t>(rng.below(static_cast<int>(len)));
    size_t k = std::min(strlen(piece), len - at);
    memcpy(s.data() + at, piece, k);
  }
  return s;
}

std::string command_argument(Rng& rng) {
  static const char* const kNumbers[] = {"2147483647", "-2147483648", "4294967296", "99999999999999999999",
                                         "0x10",       "+60",         "-0",         "+0",
                                         "12:30",      "-1",          "160",        "7001"};
  static const char* const kWords[] = {"", "uploads.txt", "../x", ".hidden", "a.trackinfo", "sandpit"};
  switch (rng.below(6)) {
    case 0:
      return std::to_string(rng.between(-3, 170));
    case 1:
      return rng.percent(70) ? rng.pick(kNumbers) : rng.pick(kWords);
    case 2:
      return std::to_string(static_cast<int32_t>(rng.u32()));
    case 3:
      return random_text(rng, 24);
    case 4:
      return "+" + std::to_string(rng.between(0, 30));
    default:
      return std::string(static_cast<size_t>(rng.between(100, 600)), static_cast<char>('a' + rng.below(26)));
  }
}

// A command line as typed after "server," or sent by remote command: a real
// command word (never the one that stops the server) with odd arguments.
std::string command_line(Rng& rng) {
  static const char* const kWords[] = {
      "spectate",      "play",         "listtracks", "listplayers", "debugplayers",  "gate",
      "kick",          "restart",      "norestart",  "lock",        "unlock",        "lockgate",
      "unlockgate",    "forceplay",    "forcespec",  "forcegate",   "ignore",        "allignore",
      "mute",          "unmute",       "maxclients", "maxplayers",  "maxupdates",    "serverrate",
      "reserve",       "unreserve",    "settrack",   "nexttrack",   "ban",           "listbans",
      "broadcast",     "broadcastto",  "exec",       "at",          "clearschedule", "listschedule",
      "clearclass",    "homologate",   "addtrack",   "removetrack", "addmarshal",    "removemarshal",
      "clearmarshals", "listmarshals", "knockout",   "erode",       "nosuchword",    ""};
  std::string line;
  if (rng.percent(10)) line += " \t";
  line += rng.pick(kWords);
  if (rng.percent(5)) line += random_text(rng, 8);  // a word glued to junk
  int args = rng.below(4);
  for (int i = 0; i < args; ++i) {
    line += rng.percent(90) ? " " : "\t";
    line += command_argument(rng);
  }
  return line;
}

std::string rider_info_text(Rng& rng) {
  static const char* const kBikes[] = {"yz250f", "cr500|red", "kx450|", "", "|", "\x1b[1;31mrm125"};
  switch (rng.below(4)) {
    case 0:
      return random_text(rng, 700);
    case 1:
      return std::string(static_cast<size_t>(rng.between(400, 700)), 'n') + "\n1\nLong";
    default:
      return std::string(rng.pick(kBikes)) + "\n" + std::to_string(rng.between(-5, 1000)) + "\n" + random_text(rng, 80);
  }
}

// The three kinds of control word move files: start, a piece, the name.
std::string control_word(Rng& rng) {
  static const char* const kNames[] = {"up.txt", "a_b.dat", "../escape",       ".dot",
                                       "",       "x/y",     "name with blank", "UPPER.TXT"};
  switch (rng.below(6)) {
    case 0:
      return "sendfile";
    case 1:
    case 2: {
      std::string data = random_text(rng, 400);
      return "sendpart " + std::to_string(rng.below(50)) + (rng.percent(90) ? "-" : "") + data;
    }
    case 3:
      return std::string("namefile ") + (rng.percent(70) ? rng.pick(kNames) : random_text(rng, 300));
    case 4:
      return rng.percent(50) ? " sendfile\t" : "sendfilex";
    default:
      return random_text(rng, 100);
  }
}

// What went out in a batch, kept to write a reproducer when the server dies.
struct Sent {
  int from;  // a rider's index, or -1 - n for noise socket n
  std::vector<uint8_t> bytes;
};

// One of the clients whose sessions the random stream speaks for.
struct Rider {
  std::unique_ptr<UdpClient> udp;
  bool admin = false;
  uint32_t uid = 0;
  uint32_t slot = 0;
  uint32_t session = 0;
  uint32_t race = 0;  // the race number it last heard of
  uint32_t next_seq = 0;
  uint32_t acked_from_server = 0;  // reliable messages it has acknowledged
  bool alive = false;
  long retry_at_batch = 0;  // after a refused join, not before this batch
  // Reliable messages sent in order this batch, and the acks that came.
  std::vector<uint32_t> in_order;
  int reliable_sent = 0;
  std::set<uint32_t> acks;

  std::vector<uint8_t> header(uint8_t type) const {
    std::vector<uint8_t> v{type};
    append_u32(v, slot);
    append_u32(v, session);
    return v;
  }
};

std::unique_ptr<UdpClient> roomy_socket() {
  auto udp = std::make_unique<UdpClient>();
  int bytes = 4 * 1024 * 1024;  // replies to a whole batch must not be lost
  setsockopt(udp->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return udp;
}

std::vector<uint8_t> connect_datagram(uint32_t password_flag, uint32_t uid) {
  std::vector<uint8_t> d{0};
  append_u32(d, password_flag);
  append_u32(d, uid);
  append_u32(d, 8);
  d.resize(21, 0);
  return d;
}

// A scratch folder, on tmpfs when the machine has one: the lineup file is
// replaced at every identification, tens of thousands of times here, and on
// a disk every replacement waits for the journal.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/dev/shm/zrtest.XXXXXX";
    char fallback[] = "/tmp/zrtest.XXXXXX";
    const char* made = access("/dev/shm", W_OK) == 0 ? mkdtemp(pattern) : nullptr;
    if (made == nullptr) made = mkdtemp(fallback);
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RandomDatagramsTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  Rng rng_{kSeed};
  Rider riders_[kRiders];
  UdpClient noise_[kNoiseSockets];
  UdpClient probe_;
  uint32_t next_plain_uid_ = 50000;
  std::vector<Sent> batch_;
  std::vector<Sent> previous_batch_;

  // Statistics, printed at the end.
  long sent_ = 0;
  long with_live_header_ = 0;
  long delivered_in_order_ = 0;  // reliable messages acknowledged in sequence
  long rejoins_ = 0;
  long batches_ = 0;
  long failed_joins_ = 0;

  void start() {
    ASSERT_FALSE(dir_.path().empty());
    port_ = free_udp_port();
    std::string examples = std::string(ZR_SOURCE_DIR) + "/examples/";
    const std::pair<std::string, std::string> options[] = {{"--address", "127.0.0.1"},
                                                           {"--port", std::to_string(port_)},
                                                           {"--max-clients", "32"},
                                                           {"--xcmd-password", kRemotePassword},
                                                           {"--sendfile-prefix", dir_.path() + "/"},
                                                           {"--lineup-file", dir_.file("lineup")},
                                                           {"--results-file", dir_.file("results")},
                                                           {"--demo-file", dir_.file("demo")}};
    std::vector<std::string> args;
    for (const auto& [option, value] : options) {
      args.push_back(option);
      args.push_back(value);
    }
    for (uint32_t uid : kAdminUids) {
      args.push_back("--admin");
      args.push_back(std::to_string(uid));
    }
    for (const char* track : {"sandpit", "hillside", "riverbed"}) args.push_back(examples + track + ".trackinfo");
    // The working directory is the scratch folder: scripts named by random
    // exec commands and upload temporaries land there.
    server_ = std::make_unique<ServerProcess>(start_server(args, dir_.file("log"), dir_.path()));
    ASSERT_TRUE(wait_for_log(*server_, "Server started", 10000)) << read_file(server_->log_path);
  }

  bool server_running() {
    if (server_->pid <= 0) return false;
    int status = 0;
    if (waitpid(server_->pid, &status, WNOHANG) != server_->pid) return true;
    server_->pid = -1;
    return false;
  }

  // The last batches, one datagram a line: its source and its bytes in hex.
  std::string write_reproducer() {
    std::string path = (std::filesystem::current_path() / "random_datagrams_last_batches.txt").string();
    std::ofstream out(path);
    out << "# seed " << kSeed << ", datagrams sent " << sent_ << "\n";
    for (const std::vector<Sent>* b : {&previous_batch_, &batch_}) {
      for (const Sent& s : *b) {
        out << (s.from >= 0 ? "rider" + std::to_string(s.from) : "noise" + std::to_string(-1 - s.from));
        char hex[4];
        for (uint8_t c : s.bytes) {
          snprintf(hex, sizeof hex, " %02x", c);
          out << hex;
        }
        out << "\n";
      }
    }
    return path;
  }

  std::string failure_context() {
    std::string log = read_file(server_->log_path);
    if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
    return "seed " + std::to_string(kSeed) + ", " + std::to_string(sent_) + " datagrams sent; last batches in " +
           write_reproducer() + "\nserver log tail:\n" + log;
  }

  void send(int from, std::vector<uint8_t> bytes) {
    const UdpClient& udp = from >= 0 ? *riders_[from].udp : noise_[-1 - from];
    udp.send_to(port_, bytes);
    batch_.push_back(Sent{from, std::move(bytes)});
  }

  // Reads what a rider was sent: acknowledges reliable messages as a real
  // client would (so queues do not grow without end), notes acks and the
  // current race number.
  void drain(Rider& r) {
    for (std::vector<uint8_t> d = r.udp->receive(0); !d.empty(); d = r.udp->receive(0)) {
      if (d[0] == 17 && d.size() >= 5) {
        std::vector<uint8_t> ack = r.header(18);
        append_u32(ack, u32_at(d, 1));
        r.udp->send_to(port_, ack);
        r.acked_from_server += 1;
      } else if (d[0] == 18 && d.size() >= 5) {
        r.acks.insert(u32_at(d, 1));
      } else if ((d[0] == 4 || d[0] == 14 || d[0] == 10 || d[0] == 11) && d.size() >= 5) {
        r.race = u32_at(d, 1);
      }
    }
  }

  // Connects and identifies every rider in the list, all at once.
  void join(const std::vector<Rider*>& list) {
    for (Rider* r : list) {
      if (r->udp != nullptr) r->udp->send_to(port_, r->header(15));  // leave in order
      r->udp = roomy_socket();
      r->alive = false;
      r->next_seq = 0;
      if (!r->admin) r->uid = next_plain_uid_++;  // a ban on the last one does not stick
      rejoins_ += 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto connect_sent = std::chrono::steady_clock::time_point{};
    std::set<Rider*> connecting(list.begin(), list.end());
    std::set<Rider*> identifying;
    while (std::chrono::steady_clock::now() < deadline && !(connecting.empty() && identifying.empty())) {
      if (std::chrono::steady_clock::now() - connect_sent > std::chrono::milliseconds(250)) {
        for (Rider* r : connecting) r->udp->send_to(port_, connect_datagram(0, r->uid));
        for (Rider* r : identifying) r->udp->send_to(port_, identify_datagram(*r));
        connect_sent = std::chrono::steady_clock::now();
      }
      for (Rider* r : list) {
        for (std::vector<uint8_t> d = r->udp->receive(1); !d.empty(); d = r->udp->receive(0)) {
          if (d[0] == 1 && connecting.count(r) != 0) {
            connecting.erase(r);  // refused: the limits are full, try again later
          } else if (d[0] == 2 && d.size() == 13 && connecting.count(r) != 0) {
            r->slot = u32_at(d, 1);
            r->session = u32_at(d, 5);
            connecting.erase(r);
            identifying.insert(r);
            r->udp->send_to(port_, identify_datagram(*r));
          } else if (d[0] == 16 && identifying.count(r) != 0) {
            identifying.erase(r);  // turned away (a ban, say): try again later
          } else if (d[0] == 4 && d.size() >= 37 && identifying.count(r) != 0) {
            r->race = u32_at(d, 1);
            r->alive = true;
            identifying.erase(r);
          }
        }
      }
    }
    for (Rider* r : list) {
      if (r->alive) continue;
      failed_joins_ += 1;
      r->retry_at_batch = batches_ + 8;
    }
  }

  std::vector<uint8_t> identify_datagram(const Rider& r) const {
    std::vector<uint8_t> d = r.header(3);
    append_u32(d, 0);
    append_u32(d, r.uid);
    d.resize(41, 0);
    append(d, "yz250f\n" + std::to_string(r.uid % 100) + "\nRider" + std::to_string(r.uid));
    return d;
  }

  uint32_t some_race(const Rider& r) {
    if (rng_.percent(80)) return r.race;
    return rng_.percent(50) ? r.race + static_cast<uint32_t>(rng_.between(-2, 2)) : rng_.u32();
  }

  // A reliable message body of a kind the server acts on, or of any kind.
  std::vector<uint8_t> reliable_payload(const Rider& r) {
    std::vector<uint8_t> p;
    int pick = rng_.below(100);
    if (pick < 35) {
      p.push_back(19);
      append(p, rng_.percent(50) ? "server," + command_line(rng_) : random_text(rng_, 600));
    } else if (pick < 55) {
      p.push_back(24);
      append(p, control_word(rng_));
    } else if (pick < 67) {
      p.push_back(21);
      append_u32(p, some_race(r));
      append_u32(p, rng_.percent(80) ? static_cast<uint32_t>(rng_.between(-1, 40)) : rng_.u32());
      append_u32(p, rng_.percent(80) ? static_cast<uint32_t>(rng_.between(0, 100000)) : rng_.u32());
      if (rng_.percent(20)) p.resize(static_cast<size_t>(rng_.between(1, 16)), 0);
    } else if (pick < 77) {
      p.push_back(27);
      append_u32(p, some_race(r));
      append_random(rng_, p, rng_.between(0, 900));
    } else if (pick < 87) {
      p.push_back(3);
      append(p, rider_info_text(rng_));
    } else if (pick < 90) {
      p.push_back(20);
    } else {
      p.push_back(rng_.byte());
      append_random(rng_, p, rng_.between(0, 600));
    }
    return p;
  }

  // A datagram about a rider's own session, well-formed more often than not.
  void send_as_rider(int index) {
    Rider& r = riders_[index];
    std::vector<uint8_t> d;
    bool reliable = false;
    bool in_order = false;
    int pick = rng_.below(10000);  // shares in ten-thousandths; a disconnect is one of them
    if (pick < 4500) {
      d = r.header(17);
      reliable = true;
      int seq_pick = rng_.below(100);
      uint32_t seq = r.next_seq;
      if (seq_pick >= 85) {
        // Far behind or far ahead: acknowledged but never delivered, and
        // never mistaken for a later in-order message within a batch.
        seq = seq_pick < 92 ? r.next_seq - static_cast<uint32_t>(rng_.between(5000, 100000))
                            : r.next_seq + static_cast<uint32_t>(rng_.between(5000, 100000));
      } else {
        in_order = true;
      }
      append_u32(d, seq);
      std::vector<uint8_t> payload = reliable_payload(r);
      d.insert(d.end(), payload.begin(), payload.end());
    } else if (pick < 5700) {
      d = r.header(11);
      append_u32(d, some_race(r));
      append_u32(d, rng_.u32() % 100000);
      append_u32(d, rng_.percent(80) ? rng_.u32() % 100000 : rng_.u32());
      append_random(rng_, d, 39);
    } else if (pick < 6500) {
      d = r.header(18);
      append_u32(d, rng_.percent(50) ? r.acked_from_server + static_cast<uint32_t>(rng_.between(-3, 3)) : rng_.u32());
    } else if (pick < 7300) {
      bool first = rng_.percent(50);
      d = r.header(first ? 5 : 7);
      append_u32(d, some_race(r));
      if (!first) append_u32(d, rng_.percent(80) ? static_cast<uint32_t>(rng_.between(-2, 170)) : rng_.u32());
    } else if (pick < 7800) {
      d = r.header(9);
      append_u32(d, some_race(r));
    } else if (pick < 8300) {
      d = r.header(13);
      append_u32(d, rng_.percent(70) ? static_cast<uint32_t>(rng_.below(3)) : rng_.u32());
    } else if (pick < 8800) {
      d = r.header(14);
      append_u32(d, some_race(r));
    } else if (pick < 9300) {
      d = r.header(3);
      append_u32(d, rng_.u32());
      append_u32(d, rng_.u32());
      append_random(rng_, d, 24);
      append(d, rider_info_text(rng_));
    } else if (pick < 9999) {
      // Types the server does not take from clients, with a live header.
      static const uint8_t kOthers[] = {1, 2, 4, 6, 8, 10, 12, 16, 19, 25, 119, 121, 127, 128, 255};
      d = r.header(rng_.pick(kOthers));
      append_random(rng_, d, rng_.between(0, 200));
    } else {
      // Rare, as it ends the session: the rider joins again a few batches on.
      d = r.header(15);
      append_random(rng_, d, rng_.between(0, 20));
      r.alive = false;
    }
    // Cut short, lengthened or smudged; the header of a reliable message
    // stays intact so that its sequence number can be followed.
    int mutate = rng_.below(100);
    if (mutate < 10 && d.size() > 1) {
      d.resize(static_cast<size_t>(rng_.between(1, static_cast<int>(d.size()) - 1)));
    } else if (mutate < 15) {
      append_random(rng_, d, rng_.between(0, kLongest - static_cast<int>(std::min<size_t>(d.size(), kLongest))));
    } else if (mutate < 20 && d.size() > 13) {
      for (int n = rng_.between(1, 4); n > 0; --n) {
        d[static_cast<size_t>(rng_.between(reliable ? 13 : 1, static_cast<int>(d.size()) - 1))] = rng_.byte();
      }
    }
    if (reliable && d.size() >= 14) {
      r.reliable_sent += 1;
      if (in_order) {
        r.in_order.push_back(r.next_seq);
        r.next_seq += 1;
      }
    }
    with_live_header_ += 1;
    send(index, std::move(d));
  }

  void send_noise() {
    static const uint8_t kTypes[] = {0, 3, 5, 7, 9, 11, 13, 14, 15, 17, 18, 120, 1, 2, 4, 16, 25, 121, 200};
    int from = -1 - rng_.below(kNoiseSockets);
    std::vector<uint8_t> d;
    int pick = rng_.below(100);
    if (pick < 25) {
      // Anything at all; now and then nothing at all.
      append_random(rng_, d, rng_.percent(1) ? 0 : rng_.between(1, kLongest));
    } else if (pick < 55) {
      d.push_back(rng_.pick(kTypes));
      append_random(rng_, d, rng_.between(0, kLongest - 1));
    } else if (pick < 68) {
      d = connect_datagram(rng_.percent(50) ? 0 : rng_.u32(), rng_.percent(30) ? kAdminUids[0] : rng_.u32());
      d[9] = rng_.byte();
      d.resize(static_cast<size_t>(rng_.between(1, 30)), 0);
    } else if (pick < 88) {
      d.push_back(120);
      int password = rng_.below(10);
      if (password < 7) {
        append(d, kRemotePassword);
      } else if (password < 9) {
        append(d, std::string(kRemotePassword).substr(0, static_cast<size_t>(rng_.below(8))));
      } else {
        append(d, random_text(rng_, 12));
      }
      append(d, command_line(rng_));
    } else {
      // A live slot number with the wrong session, or a stale session.
      static const uint8_t kHeaderTypes[] = {3, 5, 7, 9, 11, 13, 14, 15, 17, 18};
      const Rider& r = riders_[rng_.below(kRiders)];
      d = r.header(rng_.pick(kHeaderTypes));
      if (rng_.percent(80)) {
        uint32_t wrong = r.session ^ (1u << rng_.below(32));
        for (int i = 0; i < 4; ++i) d[5 + i] = static_cast<uint8_t>(wrong >> (8 * i));
      } else {
        for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<uint8_t>(rng_.between(0, 255));
      }
      append_random(rng_, d, rng_.between(0, 600));
    }
    send(from, std::move(d));
  }

  // Waits until the server has read everything sent so far: it answers a
  // connect from the probe (which is never named in the random stream) only
  // after reading what came before it.
  bool catch_up() {
    for (std::vector<uint8_t> d = probe_.receive(0); !d.empty(); d = probe_.receive(0)) {
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
      probe_.send_to(port_, connect_datagram(1, kProbeUid));
      for (std::vector<uint8_t> d = probe_.receive(3000); !d.empty(); d = probe_.receive(3000)) {
        if (d[0] == 1 || d[0] == 2) return true;
      }
      if (!server_running()) return false;
    }
    return false;
  }

  // After a batch: the riders read their replies. A rider whose reliable
  // messages got no ack at all has lost its session (kicked, banned,
  // disconnected); one whose in-order message went unacknowledged resumes
  // from it, as the server still waits for that number.
  void settle_riders(long sent_total) {
    bool rejoin_all = sent_total / kRejoinEvery != (sent_total - static_cast<long>(batch_.size())) / kRejoinEvery;
    // Riders that lost their session wait a few batches and rejoin together:
    // a join costs two round trips whatever the number of riders.
    bool rejoin_lost = batches_ % 4 == 0;
    std::vector<Rider*> to_join;
    for (Rider& r : riders_) {
      if (r.udp == nullptr) {
        to_join.push_back(&r);
        continue;
      }
      drain(r);
      if (r.reliable_sent > 0 && r.acks.empty()) r.alive = false;
      for (uint32_t seq : r.in_order) {
        if (r.acks.count(seq) == 0) {
          r.next_seq = seq;
          break;
        }
        delivered_in_order_ += 1;
      }
      r.in_order.clear();
      r.acks.clear();
      r.reliable_sent = 0;
      if (rejoin_all || (!r.alive && rejoin_lost && batches_ >= r.retry_at_batch)) to_join.push_back(&r);
    }
    if (!to_join.empty()) join(to_join);
  }
};

TEST_F(RandomDatagramsTest, ServerSurvivesAMillionAndStillAdmitsAClient) {
  auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < kRiders; ++i) {
    riders_[i].admin = i < 2;
    if (riders_[i].admin) riders_[i].uid = kAdminUids[i];
  }
  settle_riders(0);
  for (const Rider& r : riders_) ASSERT_TRUE(r.alive) << "rider " << r.uid << " did not join\n" << failure_context();

  while (sent_ < kTotalDatagrams) {
    previous_batch_.swap(batch_);
    batch_.clear();
    int count = static_cast<int>(std::min<long>(kBatch, kTotalDatagrams - sent_));
    for (int i = 0; i < count; ++i) {
      int live[kRiders];
      int live_count = 0;
      for (int k = 0; k < kRiders; ++k) {
        if (riders_[k].alive) live[live_count++] = k;
      }
      if (live_count > 0 && rng_.percent(70)) {
        send_as_rider(live[rng_.below(live_count)]);
      } else {
        send_noise();
      }
    }
    sent_ += count;
    batches_ += 1;
    ASSERT_TRUE(catch_up()) << "the server stopped answering\n" << failure_context();
    settle_riders(sent_);
  }
  ASSERT_EQ(sent_, kTotalDatagrams);

  // A fresh client still gets in.
  Rider fresh;
  fresh.admin = true;
  fresh.uid = kFinalUid;
  join({&fresh});
  EXPECT_TRUE(fresh.alive) << "a fresh client got no race_info\n" << failure_context();

  for (Rider* r : {&riders_[0], &riders_[1], &riders_[2], &riders_[3], &fresh}) {
    if (r->udp != nullptr) r->udp->send_to(port_, r->header(15));
  }
  kill(server_->pid, SIGTERM);
  EXPECT_EQ(wait_server(*server_, 15000), 0) << failure_context();
  std::string log = read_file(server_->log_path);
  for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ERROR:"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << failure_context();
  }
  // The stream must really have gone deep, not bounced off the session check:
  // remote commands ran, and administrators' uploads were completed.
  EXPECT_GE(with_live_header_, kTotalDatagrams / 2);
  EXPECT_GE(delivered_in_order_, kTotalDatagrams / 10);
  EXPECT_NE(log.find("Running remote command '"), std::string::npos);
  bool uploaded = false;
  for (const char* name : {"up.txt", "a_b.dat", "UPPER.TXT"}) uploaded |= std::filesystem::exists(dir_.file(name));
  EXPECT_TRUE(uploaded);

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf(
      "seed %llu: %ld datagrams in %.1f s, %ld with a live session header, %ld reliable messages delivered "
      "in order, %ld joins (%ld failed)\n",
      static_cast<unsigned long long>(kSeed), sent_, seconds, with_live_header_, delivered_in_order_, rejoins_,
      failed_joins_);
}

}  // namespace
