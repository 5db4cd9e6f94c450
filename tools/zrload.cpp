// zrload: a load generator for zrserver (or the zrbase baseline relay).
//   zrload [--port N] [--clients N] [--rate N] [--seconds S] [--warmup S]
//          [--server-pid PID] [--server-core N] [--gro] [--json FILE]
//          [--passes-csv FILE] [--uid-base N]
// Simulates N clients on 127.0.0.1, each on its own UDP port, all in one
// thread (epoll, recvmmsg). Every client connects, identifies, walks the
// roster, reports ready, answers race notices, acknowledges every reliable
// message and, once ready, sends 60-byte state updates at --rate per second,
// the clients' phases spread evenly over the period. Each update carries the
// send time (CLOCK_REALTIME, ns) in the first 8 bytes of its body, so the
// relayed copy tells how long the record took to come back out. While some
// client still watches (the first race has one rider), the clients vote for a
// restart so that the next race has every client riding; the server's
// --marshal option for the first uid (--uid-base, 1000) makes one vote enough;
// without it everyone votes after 10 s.
//
// Once every client rides and is being served, it waits --warmup seconds and
// then measures for --seconds: passes per second and each pass's lateness
// against a fitted 128 Hz grid (from the kernel arrival time of the first
// datagram carrying each race tick), the span from a pass's first to its last
// datagram, relay latency (arrival minus the stamp in the body, counted once
// per record and receiver), datagrams in and out, its own and the kernel's
// drop counters, the server's CPU time and peak RSS (--server-pid), and how
// busy the server's processor was, kernel delivery work included
// (--server-core, for a server pinned to that processor).
// Prints a table, and the same figures as flat JSON with --json;
// --passes-csv writes each pass's race tick, arrival times and datagram count.
// It gives up setting up after 60 s and always ends within
// warmup + seconds + 65 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/load_common.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

using namespace load;

namespace {

constexpr int64_t SEC = 1000000000;
constexpr int64_t RESEND_NS = 500000000;       // a join step not answered is asked again
constexpr int64_t READY_RESEND_NS = 1000000000;
// One vote did not restart the race: everyone votes. Late, because votes
// carry no race number: any that reach the server after a restart count in
// the next race and would end that one too. A server busy with its join
// backlog may take seconds even to announce the new race.
constexpr int64_t VOTE_FALLBACK_NS = 10 * SEC;
// A server at its default byte rate needs a while to get the join, ready
// and vote broadcasts of 160 clients out.
constexpr int64_t SETUP_LIMIT_NS = 60 * SEC;
constexpr int64_t CONTROL_PERIOD_NS = SEC;     // how often a rider's control byte changes
constexpr uint32_t TICK_LEAD = 16;             // state ticks run this far ahead of the estimate
constexpr uint32_t TICK_HEADROOM = 100;        // and never this far (the server's limit is 128)
constexpr int RECV_BATCH = 64;
constexpr int PLAIN_BUF = 2048;
constexpr int GRO_BUF = 65536;
constexpr int CLIENT_VERSION = 8;
constexpr int WATCHING_GATE = 160;  // roster_end's gate for a client that does not ride

enum Phase { CONNECTING, IDENTIFYING, ROSTER, READY };

struct Client {
  int fd = -1;
  Phase phase = CONNECTING;
  uint32_t slot = 0, session = 0;
  int32_t race = -1;          // the race this client has joined
  bool watching = false;      // roster_end gave no gate
  bool served = false;        // has had state from the current race
  bool roster_started = false;
  uint32_t roster_last = 0;
  int64_t last_request = 0;   // monotonic time of the last join step sent
  uint32_t last_tick = 0;     // newest state tick sent in this race
  int64_t next_state = 0;
  int64_t next_control = 0;
  uint8_t control = 0;
  // Receiver-side bookkeeping of the current service (one per pass at most).
  int64_t svc_tick = -1;
  int svc_entries = 0;
  bool svc_counted = false;
};

// Latency histogram: 1 us buckets up to 200 ms, then one overflow bucket,
// with the exact maximum kept beside it.
struct Histogram {
  static constexpr int BUCKETS = 200000;
  std::vector<uint64_t> counts = std::vector<uint64_t>(BUCKETS + 1, 0);
  uint64_t total = 0;
  int64_t max_ns = 0;
  void add(int64_t ns) {
    if (ns < 0) ns = 0;
    int64_t us = ns / 1000;
    counts[static_cast<size_t>(std::min<int64_t>(us, BUCKETS))] += 1;
    total += 1;
    max_ns = std::max(max_ns, ns);
  }
  // Upper edge of the bucket holding the p-quantile, in microseconds.
  double quantile_us(double p) const {
    if (total == 0) return NAN;
    uint64_t rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total)));
    if (rank < 1) rank = 1;
    uint64_t seen = 0;
    for (int i = 0; i <= BUCKETS; ++i) {
      seen += counts[static_cast<size_t>(i)];
      if (seen >= rank) return i == BUCKETS ? static_cast<double>(max_ns) / 1000.0 : i + 1.0;
    }
    return static_cast<double>(max_ns) / 1000.0;
  }
};

struct PassRecord {
  int64_t first = 0, last = 0;  // realtime ns of the pass's first and last datagram
  uint32_t datagrams = 0;
};

struct Proc {
  bool ok = false;
  double cpu_s = 0;
  long hwm_kb = -1;
};

struct Snmp {
  bool ok = false;
  long long in_errors = 0, rcvbuf_errors = 0, sndbuf_errors = 0;
};

struct Options {
  int port = 19800;
  int clients = 160;
  double rate = 32;
  double seconds = 10;
  double warmup = 3;
  long server_pid = 0;
  int server_core = -1;
  bool gro = false;
  const char* json = nullptr;
  const char* passes_csv = nullptr;
  uint32_t uid_base = 1000;
};

Proc read_proc(long pid) {
  Proc p;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return p;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime 14 and stime 15.
  const char* s = strrchr(buf, ')');
  if (s == nullptr) return p;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(s + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return p;
  p.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  p.ok = true;
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  f = fopen(path, "re");
  if (f != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      if (strncmp(line, "VmHWM:", 6) == 0) p.hwm_kb = atol(line + 6);
    }
    fclose(f);
  }
  return p;
}

Snmp read_snmp() {
  Snmp s;
  FILE* f = fopen("/proc/net/snmp", "re");
  if (f == nullptr) return s;
  char names[512], values[512];
  while (fgets(names, sizeof names, f) != nullptr) {
    if (strncmp(names, "Udp:", 4) != 0) continue;
    if (fgets(values, sizeof values, f) == nullptr) break;
    // Columns are named by the line before; find ours by name.
    std::vector<std::string> keys;
    std::vector<long long> nums;
    for (char* t = strtok(names + 4, " \n"); t != nullptr; t = strtok(nullptr, " \n")) keys.emplace_back(t);
    for (char* t = strtok(values + 4, " \n"); t != nullptr; t = strtok(nullptr, " \n")) nums.push_back(atoll(t));
    for (size_t i = 0; i < keys.size() && i < nums.size(); ++i) {
      if (keys[i] == "InErrors") s.in_errors = nums[i];
      if (keys[i] == "RcvbufErrors") s.rcvbuf_errors = nums[i];
      if (keys[i] == "SndbufErrors") s.sndbuf_errors = nums[i];
    }
    s.ok = true;
    break;
  }
  fclose(f);
  return s;
}

// Busy seconds of one processor (everything but idle and iowait), softirq
// included: where the kernel delivers a relay's datagrams on loopback.
double core_busy_s(int core) {
  FILE* f = fopen("/proc/stat", "re");
  if (f == nullptr) return NAN;
  char want[16];
  snprintf(want, sizeof want, "cpu%d ", core);
  char line[512];
  double busy = NAN;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, want, strlen(want)) != 0) continue;
    unsigned long long v[10] = {};
    int n = sscanf(line + strlen(want), "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                   &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    if (n >= 8) {
      // user nice system idle iowait irq softirq steal; guest time is already in user.
      unsigned long long total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
      busy = static_cast<double>(total - v[3] - v[4]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    break;
  }
  fclose(f);
  return busy;
}

double self_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double quantile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

class Load {
 public:
  explicit Load(const Options& o) : opt_(o) {}
  int run();

 private:
  // Sending.
  void send(Client& c, const uint8_t* d, size_t len);
  void header(uint8_t* d, uint8_t type, const Client& c) {
    d[0] = type;
    put_u32(d + 1, c.slot);
    put_u32(d + 5, c.session);
  }
  void send_u32(Client& c, uint8_t type, uint32_t v) {
    uint8_t d[13];
    header(d, type, c);
    put_u32(d + 9, v);
    send(c, d, sizeof d);
  }
  void send_connect(Client& c);
  void send_identify(Client& c);
  void send_roster(Client& c);
  void send_join_step(Client& c);
  void send_state(Client& c, int64_t now);
  uint32_t estimated_race_tick(int32_t race, int64_t now) const;

  // Receiving.
  void drain(int index);
  void on_datagram(int index, const uint8_t* d, int len, int64_t arrival);
  void on_state(int index, const uint8_t* d, int len, int64_t arrival);
  void finish_service(Client& c);

  // Phases.
  void step_setup(int64_t now);
  bool steady() const;
  void start_window(int64_t now);
  void end_window(int64_t now);
  void report();
  void write_passes_csv(const char* path) const;

  Options opt_;
  std::vector<Client> clients_;
  int epoll_fd_ = -1;
  sockaddr_in server_{};
  bool gro_on_ = false;
  bool kernel_stamps_ = true;

  // Newest race tick seen, per race, for choosing state ticks.
  int32_t est_race_ = -1;
  uint32_t est_tick_ = 0;
  int64_t est_at_ = 0;

  // Restart voting while somebody only watches.
  int32_t vote_race_ = -1;
  int32_t newest_race_ = -1;  // newest race number the server has named
  int64_t vote_at_ = 0;
  bool vote_all_ = false;

  int32_t steady_race_ = -1;
  int64_t steady_at_ = 0;
  bool measuring_ = false;
  bool measured_ = false;
  int64_t window_start_mono_ = 0, window_end_mono_ = 0;
  int64_t window_start_real_ = 0;

  // Window figures.
  std::vector<PassRecord> passes_;
  int64_t pass_base_ = -1;  // race tick of passes_[0]
  int32_t window_race_ = -1;
  Histogram latency_;
  std::vector<uint32_t> seen_tick_;  // [receiver * MAX_CLIENTS + rider slot]
  uint64_t dgrams_in_ = 0, bytes_in_ = 0, dgrams_out_ = 0, bytes_out_ = 0;
  uint64_t send_errors_ = 0, truncated_ = 0, held_ = 0, gro_reads_ = 0;
  uint64_t services_ = 0, short_services_ = 0, race_changes_ = 0, reliable_in_ = 0, notices_ = 0;
  uint64_t setup_refusals_ = 0;
  Snmp snmp0_, snmp1_;
  Proc server0_, server1_;
  double self0_ = 0, self1_ = 0;
  double core0_ = NAN, core1_ = NAN;
  double setup_s_ = NAN;
  int64_t start_mono_ = 0;
};

void Load::send(Client& c, const uint8_t* d, size_t len) {
  ssize_t n = ::send(c.fd, d, len, MSG_DONTWAIT);
  if (!measuring_) return;
  if (n < 0) {
    send_errors_ += 1;
  } else {
    dgrams_out_ += 1;
    bytes_out_ += len;
  }
}

void Load::send_connect(Client& c) {
  uint8_t d[21] = {};
  d[0] = T_CONNECT;
  put_u32(d + 1, 0);  // no password
  put_u32(d + 5, opt_.uid_base + static_cast<uint32_t>(&c - clients_.data()));
  put_u32(d + 9, CLIENT_VERSION);
  send(c, d, sizeof d);
}

void Load::send_identify(Client& c) {
  int index = static_cast<int>(&c - clients_.data());
  char info[64];
  int n = snprintf(info, sizeof info, "yz250f\n%d\nload%d", index % 1000, index);
  uint8_t d[41 + sizeof info] = {};
  header(d, T_IDENTIFY, c);
  put_u32(d + 9, 0);
  put_u32(d + 13, opt_.uid_base + static_cast<uint32_t>(index));
  memcpy(d + 41, info, static_cast<size_t>(n));
  send(c, d, 41 + static_cast<size_t>(n));
}

void Load::send_roster(Client& c) {
  if (!c.roster_started) {
    send_u32(c, T_ROSTER_FIRST, static_cast<uint32_t>(c.race));
    return;
  }
  uint8_t d[17];
  header(d, T_ROSTER_NEXT, c);
  put_u32(d + 9, static_cast<uint32_t>(c.race));
  put_u32(d + 13, c.roster_last);
  send(c, d, sizeof d);
}

void Load::send_join_step(Client& c) {
  switch (c.phase) {
    case CONNECTING: send_connect(c); break;
    case IDENTIFYING: send_identify(c); break;
    case ROSTER: send_roster(c); break;
    case READY: send_u32(c, T_READY, static_cast<uint32_t>(c.race)); break;
  }
}

uint32_t Load::estimated_race_tick(int32_t race, int64_t now) const {
  if (race != est_race_) return 0;  // not running yet: the tick stands at 0
  // Counted from when the tick was read, not when it was sent, so the
  // estimate trails the server's clock slightly: the safe side.
  return est_tick_ + static_cast<uint32_t>((now - est_at_) * TICKS_PER_SECOND / SEC);
}

void Load::send_state(Client& c, int64_t now) {
  uint32_t est = estimated_race_tick(c.race, now);
  uint32_t tick = std::max(c.last_tick + 1, est + TICK_LEAD);
  if (tick >= est + TICK_HEADROOM) {
    // Ahead of what the server accepts (the race is not running yet).
    if (measuring_) held_ += 1;
    return;
  }
  if (now >= c.next_control) {
    c.control ^= 1;
    c.next_control += CONTROL_PERIOD_NS;
  }
  uint8_t d[STATE_UPDATE_SIZE] = {};
  header(d, T_STATE, c);
  put_u32(d + 9, static_cast<uint32_t>(c.race));
  put_u32(d + 13, est);  // client tick: the client's view of the race clock
  put_u32(d + 17, tick);
  uint8_t* body = d + 21;
  put_u64(body, static_cast<uint64_t>(real_ns()));
  body[8] = static_cast<uint8_t>(&c - clients_.data());
  for (int i = 9; i < BODY_SIZE; ++i) body[i] = static_cast<uint8_t>(i);
  body[CONTROL_BYTE] = c.control;
  send(c, d, sizeof d);
  c.last_tick = tick;
}

void Load::finish_service(Client& c) {
  if (c.svc_counted) {
    services_ += 1;
    // Every other client rides and has a record, so a full service lists
    // them all; fewer means datagrams of it went missing.
    if (c.svc_entries < opt_.clients - 1) short_services_ += 1;
  }
  c.svc_counted = false;
}

void Load::on_state(int index, const uint8_t* d, int len, int64_t arrival) {
  Client& c = clients_[static_cast<size_t>(index)];
  auto race = static_cast<int32_t>(get_u32(d + 1));
  uint32_t race_tick = get_u32(d + 5);
  if (race != c.race) return;
  c.served = true;
  int64_t now = mono_ns();
  if (race != est_race_ || race_tick > est_tick_) {
    est_race_ = race;
    est_tick_ = race_tick;
    est_at_ = now;
  }
  int count = 0;
  if (d[0] == T_STATE) {
    if (len < BATCH_HEADER) return;
    count = static_cast<int>(get_u32(d + 13));
    if (count < 1 || count > BATCH_RIDERS || len < BATCH_HEADER + count * BATCH_ENTRY) return;
  }
  if (!measuring_) return;
  if (race != window_race_) return;  // figures are for the one steady race

  // Pass timing.
  if (pass_base_ < 0) pass_base_ = static_cast<int64_t>(race_tick) - TICKS_PER_SECOND;
  int64_t slot = static_cast<int64_t>(race_tick) - pass_base_;
  if (slot >= 0 && slot < static_cast<int64_t>(passes_.size())) {
    PassRecord& p = passes_[static_cast<size_t>(slot)];
    if (p.datagrams == 0 || arrival < p.first) p.first = arrival;
    if (p.datagrams == 0 || arrival > p.last) p.last = arrival;
    p.datagrams += 1;
  }

  // Service completeness: a new race tick for this receiver starts a new
  // service; the first one of the window may have begun before it.
  if (static_cast<int64_t>(race_tick) != c.svc_tick) {
    finish_service(c);
    c.svc_counted = c.svc_tick >= 0;
    c.svc_tick = race_tick;
    c.svc_entries = 0;
  }
  c.svc_entries += count;

  // Relay latency, once per record and receiver.
  const uint8_t* e = d + BATCH_HEADER;
  for (int i = 0; i < count; ++i, e += BATCH_ENTRY) {
    unsigned rider = static_cast<unsigned>(e[0]) | static_cast<unsigned>(e[1]) << 8;
    if (rider >= MAX_CLIENTS) continue;
    uint32_t tick = get_u32(e + 4);
    uint32_t& seen = seen_tick_[static_cast<size_t>(index) * MAX_CLIENTS + rider];
    if (tick <= seen) continue;
    seen = tick;
    auto stamp = static_cast<int64_t>(get_u64(e + 8));
    latency_.add(arrival - stamp);
  }
}

void Load::on_datagram(int index, const uint8_t* d, int len, int64_t arrival) {
  Client& c = clients_[static_cast<size_t>(index)];
  if (measuring_) {
    dgrams_in_ += 1;
    bytes_in_ += static_cast<uint64_t>(len);
  }
  if (len < 1) return;
  int64_t now = mono_ns();
  switch (d[0]) {
    case T_CONNECT_ACCEPTED:
      if (len >= 13 && c.phase == CONNECTING) {
        c.slot = get_u32(d + 1);
        c.session = get_u32(d + 5);
        c.phase = IDENTIFYING;
        c.last_request = now;
        send_identify(c);
      }
      break;
    case T_CONNECT_REFUSED:
      setup_refusals_ += 1;
      break;
    case T_RACE_INFO:
      if (len >= 37 && c.phase >= IDENTIFYING) {
        auto race = static_cast<int32_t>(get_u32(d + 1));
        newest_race_ = std::max(newest_race_, race);
        if (c.phase == IDENTIFYING || race != c.race) {
          if (c.phase == READY && measuring_) race_changes_ += 1;
          c.race = race;
          c.phase = ROSTER;
          c.roster_started = false;
          c.served = false;
          c.last_tick = 0;  // the server clears every ring at preparation
          c.last_request = now;
          send_roster(c);
        }
      }
      break;
    case T_ROSTER_ENTRY:
      if (len >= 9 && c.phase == ROSTER && static_cast<int32_t>(get_u32(d + 1)) == c.race) {
        c.roster_started = true;
        c.roster_last = get_u32(d + 5);
        c.last_request = now;
        send_roster(c);
      }
      break;
    case T_ROSTER_END:
      if (len >= 9 && c.phase == ROSTER && static_cast<int32_t>(get_u32(d + 1)) == c.race) {
        c.watching = get_u32(d + 5) == WATCHING_GATE;
        c.phase = READY;
        c.last_request = now;
        send_u32(c, T_READY, static_cast<uint32_t>(c.race));
      }
      break;
    case T_STATE_NONE:
      if (len >= 9) on_state(index, d, len, arrival);
      break;
    case T_STATE:
      on_state(index, d, len, arrival);
      break;
    case T_RACE_NUMBER:
      // Between races the server repeats the new number until it is confirmed.
      if (len >= 5 && c.phase >= IDENTIFYING) {
        newest_race_ = std::max(newest_race_, static_cast<int32_t>(get_u32(d + 1)));
        send_u32(c, T_RACE_NUMBER, get_u32(d + 1));
      }
      break;
    case T_RELIABLE:
      if (len >= 6) {
        if (measuring_) reliable_in_ += 1;
        send_u32(c, T_RELIABLE_ACK, get_u32(d + 1));
      }
      break;
    case T_NOTICE:
      notices_ += 1;
      if (notices_ <= 3) fprintf(stderr, "zrload: client %d notice: %.*s\n", index, len - 1, d + 1);
      break;
    default:
      break;  // acknowledgements of our restart votes and disconnects
  }
}

void Load::drain(int index) {
  static std::vector<uint8_t> storage;
  static mmsghdr msgs[RECV_BATCH];
  static iovec iovs[RECV_BATCH];
  alignas(cmsghdr) static char controls[RECV_BATCH][CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int))];
  const size_t cap = gro_on_ ? GRO_BUF : PLAIN_BUF;
  if (storage.size() != cap * RECV_BATCH) storage.assign(cap * RECV_BATCH, 0);
  int fd = clients_[static_cast<size_t>(index)].fd;
  for (int rounds = 0; rounds < 64; ++rounds) {  // bounded; epoll comes back for the rest
    for (int i = 0; i < RECV_BATCH; ++i) {
      iovs[i] = iovec{storage.data() + cap * static_cast<size_t>(i), cap};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    int n = recvmmsg(fd, msgs, RECV_BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    int64_t fallback = real_ns();
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      int64_t arrival = -1;
      int segment = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          memcpy(&ts, CMSG_DATA(cm), sizeof ts);
          arrival = static_cast<int64_t>(ts.tv_sec) * SEC + ts.tv_nsec;
        } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          memcpy(&segment, CMSG_DATA(cm), sizeof segment);
        }
      }
      if (arrival < 0) {
        arrival = fallback;
        kernel_stamps_ = false;
      }
      if ((h.msg_flags & MSG_TRUNC) != 0 && measuring_) truncated_ += 1;
      const uint8_t* data = static_cast<const uint8_t*>(iovs[i].iov_base);
      int len = static_cast<int>(msgs[i].msg_len);
      if (segment <= 0 || segment >= len) {
        on_datagram(index, data, len, arrival);
        continue;
      }
      if (measuring_) gro_reads_ += 1;
      for (int off = 0; off < len; off += segment) on_datagram(index, data + off, std::min(segment, len - off), arrival);
    }
    if (n < RECV_BATCH) return;
  }
}

void Load::step_setup(int64_t now) {
  for (Client& c : clients_) {
    int64_t wait = c.phase == READY ? READY_RESEND_NS : RESEND_NS;
    if (c.phase == READY && c.served) continue;
    if (now - c.last_request < wait) continue;
    c.last_request = now;
    send_join_step(c);
  }
  // A race in which somebody only watches is ended by a restart vote, so
  // the next one has every client riding. It can pass only while the race
  // runs, which the first state datagram shows.
  bool all_ready = true, anyone_watching = false, running = false;
  int32_t race = clients_.empty() ? -1 : clients_[0].race;
  for (const Client& c : clients_) {
    all_ready = all_ready && c.phase == READY && c.race == race;
    anyone_watching = anyone_watching || c.watching;
    running = running || c.served;
  }
  if (!all_ready || !anyone_watching || !running) return;
  if (vote_race_ != race) {
    vote_race_ = race;
    vote_at_ = now;
    vote_all_ = false;
    send_u32(clients_[0], T_RESTART, 1);
  } else if (!vote_all_ && newest_race_ <= race && now - vote_at_ > VOTE_FALLBACK_NS) {
    vote_all_ = true;
    for (Client& c : clients_) send_u32(c, T_RESTART, 1);
  }
}

bool Load::steady() const {
  if (clients_.empty()) return true;
  int32_t race = clients_[0].race;
  for (const Client& c : clients_) {
    if (c.phase != READY || c.race != race || c.watching || !c.served) return false;
  }
  return true;
}

void Load::start_window(int64_t now) {
  measuring_ = true;
  window_race_ = clients_.empty() ? -1 : clients_[0].race;
  window_start_mono_ = now;
  window_end_mono_ = now + static_cast<int64_t>(opt_.seconds * SEC);
  window_start_real_ = real_ns();
  passes_.assign(static_cast<size_t>((opt_.seconds + 4) * TICKS_PER_SECOND), PassRecord{});
  pass_base_ = -1;
  snmp0_ = read_snmp();
  if (opt_.server_pid > 0) server0_ = read_proc(opt_.server_pid);
  self0_ = self_cpu_s();
  if (opt_.server_core >= 0) core0_ = core_busy_s(opt_.server_core);
}

void Load::end_window(int64_t now) {
  measuring_ = false;
  measured_ = true;
  window_end_mono_ = now;
  snmp1_ = read_snmp();
  if (opt_.server_pid > 0) server1_ = read_proc(opt_.server_pid);
  self1_ = self_cpu_s();
  if (opt_.server_core >= 0) core1_ = core_busy_s(opt_.server_core);
  // The service in progress at the end may be cut short by it: not counted.
}

int Load::run() {
  start_mono_ = mono_ns();
  const int64_t hard_end =
      start_mono_ + static_cast<int64_t>((opt_.warmup + opt_.seconds) * SEC) + SETUP_LIMIT_NS + 5 * SEC;
  server_.sin_family = AF_INET;
  server_.sin_port = htons(static_cast<uint16_t>(opt_.port));
  server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  clients_.resize(static_cast<size_t>(opt_.clients));
  seen_tick_.assign(static_cast<size_t>(opt_.clients) * MAX_CLIENTS, 0);
  int gro_ok = 0;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    int rcvbuf = 4 << 20;
    // Room for bursts while this one thread serves 160 sockets; FORCE needs
    // privileges and falls back to the system's ceiling.
    if (setsockopt(c.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
      setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    if (opt_.gro && setsockopt(c.fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) gro_ok += 1;
    if (c.fd < 0 || bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(c.fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_) != 0) {
      fprintf(stderr, "zrload: socket setup failed for client %zu: %s\n", i, strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev);
  }
  gro_on_ = opt_.gro && gro_ok == opt_.clients && opt_.clients > 0;
  if (opt_.gro && !gro_on_) fprintf(stderr, "zrload: UDP_GRO not available; receiving plain datagrams\n");

  // Phases spread evenly over one update period.
  const int64_t period = opt_.rate > 0 ? static_cast<int64_t>(SEC / opt_.rate) : 0;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    int64_t phase = period * static_cast<int64_t>(i) / std::max(1, opt_.clients);
    c.next_state = start_mono_ + phase;
    c.next_control = start_mono_ + CONTROL_PERIOD_NS * static_cast<int64_t>(i) / std::max(1, opt_.clients);
    c.last_request = start_mono_;
    send_connect(c);
  }

  epoll_event events[256];
  bool failed = false;
  for (;;) {
    int64_t now = mono_ns();
    if (now >= hard_end) {
      fprintf(stderr, "zrload: time limit reached\n");
      failed = !measured_;
      if (measuring_) end_window(now);
      break;
    }
    if (!measuring_ && !measured_) {
      if (steady_race_ < 0) {
        if (steady()) {
          steady_race_ = clients_.empty() ? 0 : clients_[0].race;
          steady_at_ = now;
          setup_s_ = static_cast<double>(now - start_mono_) / SEC;
        } else if (now - start_mono_ > SETUP_LIMIT_NS) {
          fprintf(stderr, "zrload: clients not all riding and served after %lld s; giving up\n",
                  static_cast<long long>(SETUP_LIMIT_NS / SEC));
          failed = true;
          break;
        }
      }
      if (steady_race_ >= 0 && now - steady_at_ >= static_cast<int64_t>(opt_.warmup * SEC)) start_window(now);
    }
    if (measuring_ && now >= window_end_mono_) {
      end_window(now);
      break;
    }
    if (!measuring_ && !measured_) step_setup(now);

    // State updates due now.
    int64_t next_due = now + 50000000;  // look at the join steps at least this often
    if (period > 0) {
      for (Client& c : clients_) {
        if (c.next_state <= now) {
          if (c.phase == READY) send_state(c, now);
          c.next_state += period;
          if (c.next_state <= now) c.next_state = now + period;  // fell behind: no burst to catch up
        }
        next_due = std::min(next_due, c.next_state);
      }
    }
    if (measuring_) next_due = std::min(next_due, window_end_mono_);

    int64_t wait = std::max<int64_t>(0, next_due - mono_ns());
    timespec timeout{static_cast<time_t>(wait / SEC), static_cast<long>(wait % SEC)};
    int n = epoll_pwait2(epoll_fd_, events, 256, &timeout, nullptr);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "zrload: epoll: %s\n", strerror(errno));
      failed = true;
      break;
    }
    for (int i = 0; i < n; ++i) drain(static_cast<int>(events[i].data.u32));
  }

  // Leave politely so the server's slots free up.
  for (Client& c : clients_) {
    if (c.phase >= IDENTIFYING) {
      uint8_t d[9];
      header(d, T_DISCONNECT, c);
      ::send(c.fd, d, sizeof d, MSG_DONTWAIT);
    }
    close(c.fd);
  }
  close(epoll_fd_);
  if (measured_) report();
  return failed ? 1 : 0;
}

void Load::write_passes_csv(const char* path) const {
  FILE* f = fopen(path, "we");
  if (f == nullptr) {
    fprintf(stderr, "zrload: cannot write %s: %s\n", path, strerror(errno));
    return;
  }
  fprintf(f, "race_tick,first_ns,last_ns,datagrams\n");
  for (size_t i = 0; i < passes_.size(); ++i) {
    const PassRecord& p = passes_[i];
    if (p.datagrams == 0) continue;
    fprintf(f, "%lld,%lld,%lld,%u\n", static_cast<long long>(pass_base_ + static_cast<int64_t>(i)),
            static_cast<long long>(p.first - window_start_real_), static_cast<long long>(p.last - window_start_real_),
            p.datagrams);
  }
  fclose(f);
}

void Load::report() {
  const double window_s = static_cast<double>(window_end_mono_ - window_start_mono_) / SEC;

  // Passes: the race tick of each pass against its first datagram's arrival.
  // Lateness is measured against a 128 Hz grid fitted to the pass and the
  // second of passes after it: the grid's offset is the earliest of them.
  // A server that overruns a pass starts its clock afresh from there rather
  // than catching up; the fit follows it after that, so such a shift counts
  // once (in passes/s and the shift count), not as lateness of every later
  // pass. The passes at either edge of the window may be partial and are
  // left out.
  std::vector<int64_t> ticks;
  for (size_t i = 0; i < passes_.size(); ++i) {
    if (passes_[i].datagrams > 0) ticks.push_back(static_cast<int64_t>(i));
  }
  double passes_per_s = NAN;
  std::vector<double> late_us, span_us;
  uint64_t grid_shifts = 0;
  if (ticks.size() >= 3) {
    ticks.erase(ticks.begin());
    ticks.pop_back();
    const PassRecord& a = passes_[static_cast<size_t>(ticks.front())];
    const PassRecord& b = passes_[static_cast<size_t>(ticks.back())];
    if (b.first > a.first) {
      passes_per_s = static_cast<double>(ticks.back() - ticks.front()) * SEC / static_cast<double>(b.first - a.first);
    }
    std::vector<int64_t> residual;
    for (int64_t t : ticks) residual.push_back(passes_[static_cast<size_t>(t)].first - t * TICK_NS);
    int64_t previous_floor = INT64_MIN;
    for (size_t i = 0; i < ticks.size(); ++i) {
      // Only later passes: earlier ones may sit on a grid the server has
      // since left. Toward the window's end there are fewer of them.
      int64_t floor = residual[i];
      for (size_t j = i + 1; j < ticks.size() && ticks[j] - ticks[i] <= TICKS_PER_SECOND; ++j) {
        floor = std::min(floor, residual[j]);
      }
      if (previous_floor != INT64_MIN && floor - previous_floor > TICK_NS / 16) grid_shifts += 1;
      previous_floor = floor;
      const PassRecord& p = passes_[static_cast<size_t>(ticks[i])];
      late_us.push_back(static_cast<double>(residual[i] - floor) / 1000.0);
      span_us.push_back(static_cast<double>(p.last - p.first) / 1000.0);
    }
  }
  if (opt_.passes_csv != nullptr) write_passes_csv(opt_.passes_csv);
  double server_cpu = NAN;
  long rss_kb = -1;
  if (server0_.ok && server1_.ok) {
    server_cpu = (server1_.cpu_s - server0_.cpu_s) / window_s;
    rss_kb = server1_.hwm_kb;
  }
  long long in_err = snmp1_.in_errors - snmp0_.in_errors;
  long long rcvbuf_err = snmp1_.rcvbuf_errors - snmp0_.rcvbuf_errors;
  long long sndbuf_err = snmp1_.sndbuf_errors - snmp0_.sndbuf_errors;
  double load_cpu = (self1_ - self0_) / window_s;

  struct Row {
    const char* key;
    double value;
    const char* label;
  };
  const Row rows[] = {
      {"clients", static_cast<double>(opt_.clients), "clients"},
      {"rate", opt_.rate, "state updates/s per client"},
      {"window_s", window_s, "measured window (s)"},
      {"setup_s", setup_s_, "setup until all ride (s)"},
      {"passes_per_s", passes_per_s, "passes/s"},
      {"passes_seen", static_cast<double>(ticks.size()), "passes seen"},
      {"grid_shifts", static_cast<double>(grid_shifts), "pass grid shifts (overruns)"},
      {"pass_late_p50_us", quantile(late_us, 0.5), "pass lateness p50 (us)"},
      {"pass_late_p99_us", quantile(late_us, 0.99), "pass lateness p99 (us)"},
      {"pass_late_max_us", quantile(late_us, 1.0), "pass lateness max (us)"},
      {"pass_span_p50_us", quantile(span_us, 0.5), "pass send span p50 (us)"},
      {"pass_span_p99_us", quantile(span_us, 0.99), "pass send span p99 (us)"},
      {"pass_span_max_us", quantile(span_us, 1.0), "pass send span max (us)"},
      {"relay_p50_us", latency_.quantile_us(0.5), "relay latency p50 (us)"},
      {"relay_p99_us", latency_.quantile_us(0.99), "relay latency p99 (us)"},
      {"relay_max_us", latency_.total ? static_cast<double>(latency_.max_ns) / 1000.0 : NAN, "relay latency max (us)"},
      {"relay_samples", static_cast<double>(latency_.total), "relay latency samples"},
      {"dgrams_in_per_s", static_cast<double>(dgrams_in_) / window_s, "datagrams in/s (from server)"},
      {"dgrams_out_per_s", static_cast<double>(dgrams_out_) / window_s, "datagrams out/s (to server)"},
      {"bytes_in_per_s", static_cast<double>(bytes_in_) / window_s, "bytes in/s"},
      {"bytes_out_per_s", static_cast<double>(bytes_out_) / window_s, "bytes out/s"},
      {"reliable_in", static_cast<double>(reliable_in_), "reliable messages in"},
      {"services", static_cast<double>(services_), "services received"},
      {"short_services", static_cast<double>(short_services_), "services missing riders"},
      {"send_errors", static_cast<double>(send_errors_), "own send errors"},
      {"truncated", static_cast<double>(truncated_), "own truncated receives"},
      {"held_updates", static_cast<double>(held_), "updates held (no valid tick)"},
      {"race_changes", static_cast<double>(race_changes_), "race changes in window"},
      {"gro_reads", static_cast<double>(gro_reads_), "GRO coalesced reads"},
      {"kernel_in_errors", snmp0_.ok ? static_cast<double>(in_err) : NAN, "kernel UDP InErrors"},
      {"kernel_rcvbuf_errors", snmp0_.ok ? static_cast<double>(rcvbuf_err) : NAN, "kernel UDP RcvbufErrors"},
      {"kernel_sndbuf_errors", snmp0_.ok ? static_cast<double>(sndbuf_err) : NAN, "kernel UDP SndbufErrors"},
      {"server_cpu_s_per_s", server_cpu, "server CPU (s/s)"},
      {"server_core_busy_s_per_s", (core1_ - core0_) / window_s, "server's core busy (s/s)"},
      {"server_peak_rss_kb", static_cast<double>(rss_kb), "server peak RSS (kB)"},
      {"load_cpu_s_per_s", load_cpu, "zrload CPU (s/s)"},
  };

  printf("zrload: %d clients, %.0f updates/s each, window %.1f s after %.1f s warm-up; %s arrival times; GRO %s\n",
         opt_.clients, opt_.rate, window_s, opt_.warmup, kernel_stamps_ ? "kernel" : "user-space",
         gro_on_ ? "on" : (opt_.gro ? "unavailable" : "off"));
  for (const Row& r : rows) {
    if (std::isnan(r.value)) {
      printf("  %-32s %14s\n", r.label, "-");
    } else if (r.value == std::floor(r.value) && std::fabs(r.value) < 1e15) {
      printf("  %-32s %14.0f\n", r.label, r.value);
    } else {
      printf("  %-32s %14.3f\n", r.label, r.value);
    }
  }
  fflush(stdout);

  if (opt_.json == nullptr) return;
  FILE* f = fopen(opt_.json, "we");
  if (f == nullptr) {
    fprintf(stderr, "zrload: cannot write %s: %s\n", opt_.json, strerror(errno));
    return;
  }
  // Flat, one key a line, so a shell script can pick values out with awk.
  fprintf(f, "{\n");
  fprintf(f, "\"gro\": %s,\n", gro_on_ ? "true" : "false");
  fprintf(f, "\"kernel_timestamps\": %s,\n", kernel_stamps_ ? "true" : "false");
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    if (std::isnan(rows[i].value)) {
      fprintf(f, "\"%s\": null", rows[i].key);
    } else {
      fprintf(f, "\"%s\": %.3f", rows[i].key, rows[i].value);
    }
    fprintf(f, i + 1 < sizeof rows / sizeof rows[0] ? ",\n" : "\n");
  }
  fprintf(f, "}\n");
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a);
        exit(2);
      }
      return argv[++i];
    };
    if (strcmp(a, "--port") == 0) {
      o.port = static_cast<int>(parse_number(a, value()));
    } else if (strcmp(a, "--clients") == 0) {
      o.clients = static_cast<int>(std::clamp(parse_number(a, value()), 0LL, static_cast<long long>(MAX_CLIENTS)));
    } else if (strcmp(a, "--rate") == 0) {
      o.rate = std::clamp(atof(value()), 0.0, 1000.0);
    } else if (strcmp(a, "--seconds") == 0) {
      o.seconds = std::clamp(atof(value()), 1.0, 600.0);
    } else if (strcmp(a, "--warmup") == 0) {
      o.warmup = std::clamp(atof(value()), 0.0, 600.0);
    } else if (strcmp(a, "--server-pid") == 0) {
      o.server_pid = static_cast<long>(parse_number(a, value()));
    } else if (strcmp(a, "--server-core") == 0) {
      o.server_core = static_cast<int>(parse_number(a, value()));
    } else if (strcmp(a, "--gro") == 0) {
      o.gro = true;
    } else if (strcmp(a, "--json") == 0) {
      o.json = value();
    } else if (strcmp(a, "--passes-csv") == 0) {
      o.passes_csv = value();
    } else if (strcmp(a, "--uid-base") == 0) {
      o.uid_base = static_cast<uint32_t>(parse_number(a, value()));
    } else {
      fprintf(stderr, "unknown argument %s\n", a);
      return 2;
    }
  }
  Load load(o);
  return load.run();
}
