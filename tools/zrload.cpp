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
//
//   zrload --soak [--seconds S] [--clients N] [--rate N] [--seed N] [--warmup S]
//          [--server-pid PID] [--server-log FILE --xcmd-password TEXT]
//          [--garbage PCT] [--garbage-rate N] [--marshals N] [--sample S]
//          [--strict [--sanitized]]
// Soak mode: the same clients keep going through their whole life for
// --seconds (default 90) and the server is watched for slow decay. Each client
// leaves (disconnect) and joins again from scratch every 20 to 60 s (seeded
// by --seed), half the time from a new port, so slots are recycled all the
// time; a client refused for want of a slot asks again a second later, and
// one that hears nothing for 10 s, or is black-flagged, starts over. Races
// turn over every 20 to 40 s of running (the first, with one rider, after
// 5 s; after 10 s when a tenth of the clients wait for a slot, which Zombies
// hold until the race is over): one of the first --marshals clients (4; the
// server must list their uids with --marshal) votes, and everyone votes
// after three votes in vain. --garbage percent of the clients (10) also
// send --garbage-rate (8) bad datagrams a second each: random bytes, valid
// type bytes with junk, every truncation of each valid datagram, wrong
// sessions, their own session with junk bodies and oversized datagrams. The
// last client never acknowledges a reliable message and does not leave on
// its own: it only comes back once the server has dropped it.
// Every --sample seconds (10) it prints one line: the server's RSS and open
// descriptors (--server-pid), the server's reliable queues (sum and longest;
// with --xcmd-password it sends the remote command "debugplayers" and reads
// the answer from the server's console log, --server-log), the intervals
// between consecutive passes and the pass time (from the pass's place on
// the fitted 128 Hz grid to its last datagram), p99 and max, passes per
// second while a race runs, clients joined and reconnects so far. The
// summary compares the RSS at the first sample after --warmup (default a
// fifth of the run, 10 to 300 s) with the last one. Exit status 1 when the
// server died or stopped answering (a whole sample without a datagram, two
// remote commands in a row unanswered, or no race for 60 s); it stops there.
// With --strict also when the RSS grew by 1 MB or more, the descriptors
// changed, a sample's p99 pass time reached 7.8 ms or its passes per second
// were off 128 by 1% or more (--sanitized: descriptors only, since a
// sanitizer's allocator and speed distort the rest). It ends within
// --seconds + 5 s.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <random>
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

// Soak mode.
constexpr double RECONNECT_MIN_S = 20, RECONNECT_MAX_S = 60;
constexpr double RACE_MIN_S = 20, RACE_MAX_S = 40;    // running time before the restart vote
constexpr int64_t FIRST_RACE_NS = 5 * SEC;
constexpr int64_t EARLY_VOTE_NS = 10 * SEC;            // the least a race runs when slots are short
constexpr int64_t VOTE_RETRY_NS = 3 * SEC;             // a vote that did not end the race
constexpr int MARSHAL_TRIES = 3;                       // then everyone votes
constexpr int64_t REFUSED_RETRY_NS = SEC;
// Longer than any quiet spell of a live client: between races every client
// hears the ready broadcasts, and Spectators get keep-alives.
constexpr int64_t SILENCE_NS = 10 * SEC;
constexpr int64_t NO_RACE_LIMIT_NS = 60 * SEC;         // no pass at all for this long: stuck
constexpr int64_t STEP_NS = 10000000;                  // join steps, reconnects, garbage
constexpr int64_t PASS_SETTLE_NS = 200000000;          // a pass's datagrams have all come by then
constexpr int64_t QUERY_LEAD_NS = SEC;                 // debugplayers goes out this long before a sample
constexpr size_t PASS_RING = 1024;
constexpr int DATAGRAM_MAX = 1023;                     // the server reads no more
constexpr int OVERSIZE_MAX = 9000;
constexpr uint32_t STRAY_TAG = 0xFFFFFFFF;             // epoll tag of the socket without a client
// Acceptance figures of a long soak.
constexpr double GROWTH_LIMIT_KB = 1024;
constexpr double PASS_TIME_LIMIT_MS = 7.8;
constexpr double PASSES_TOLERANCE = 0.01;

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
  // Soak mode.
  bool never_ack = false;
  bool garbage = false;
  bool refused = false;         // waiting for a slot
  int64_t last_heard = 0;       // monotonic time of the newest datagram from the server
  int64_t next_reconnect = 0;   // 0: never of its own accord
  int64_t next_garbage = 0;
  uint32_t garbage_step = 0;    // walks the truncations of every template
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
  // Soak mode.
  bool soak = false;
  bool seconds_set = false, warmup_set = false, rate_set = false;
  uint64_t seed = 1;
  const char* server_log = nullptr;
  const char* xcmd_password = nullptr;
  double sample_s = 10;
  double garbage_pct = 10;
  double garbage_rate = 8;
  int marshals = 4;
  bool strict = false;
  bool sanitized = false;
};

// One pass as seen in soak mode: its race, race tick and the arrival times
// (realtime ns) of its first and last datagram.
struct SoakPass {
  int32_t race = -1;
  uint32_t tick = 0;
  int64_t first = 0, last = 0;
  uint32_t datagrams = 0;
};

struct SoakSample {
  double t = 0;
  long rss_kb = -1;
  int fds = -1;
  long queue_sum = -1, queue_max = -1;
  double interval_p99 = NAN, interval_max = NAN;  // ms
  double pass_p99 = NAN, pass_max = NAN;          // ms
  double passes_per_s = NAN;
  size_t passes = 0;
  int joined = 0;
};

long status_kb(long pid, const char* key) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  size_t key_len = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, key, key_len) == 0) kb = atol(line + key_len);
  }
  fclose(f);
  return kb;
}

int count_fds_once(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/fd", pid);
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n += 1;
  }
  closedir(d);
  return n;
}

// Open descriptors, the fewest of a few looks 2 ms apart: the server opens
// files for a moment (the lineup file is rewritten at every join and
// leave), and only a descriptor that stays open is of interest.
int count_fds(long pid) {
  int fewest = -1;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) usleep(2000);
    int n = count_fds_once(pid);
    if (n >= 0) fewest = fewest < 0 ? n : std::min(fewest, n);
  }
  return fewest;
}

// /proc/PID/stat from the ")" that ends the command name (which may hold
// spaces), or null when the process is gone.
const char* stat_after_name(long pid, char (&buf)[1024]) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return nullptr;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  return strrchr(buf, ')');
}

// Gone, or a zombie waiting for its parent to collect the exit status.
bool process_gone(long pid) {
  char buf[1024];
  const char* s = stat_after_name(pid, buf);
  return s == nullptr || s[1] == 0 || s[2] == 'Z' || s[2] == 'X';
}

Proc read_proc(long pid) {
  Proc p;
  char buf[1024];
  // State is field 3, utime 14 and stime 15.
  const char* s = stat_after_name(pid, buf);
  if (s == nullptr) return p;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(s + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return p;
  p.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  p.ok = true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* f = fopen(path, "re");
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
  explicit Load(const Options& o) : opt_(o), rng_(o.seed) {}
  int run();
  int run_soak();

 private:
  int open_socket(uint32_t tag);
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

  // Soak mode.
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  uint32_t random_u32() { return static_cast<uint32_t>(rng_()); }
  void send_disconnect(Client& c);
  bool rejoin(Client& c, int64_t now, bool new_port);
  void step_soak(int64_t now);
  void soak_vote(int64_t now);
  size_t valid_datagram(const Client& c, int which, uint8_t* d) const;
  void send_garbage(Client& c);
  void record_pass(int32_t race, uint32_t tick, int64_t arrival);
  void settle_passes(int64_t before_real);
  void pass_figures(SoakSample& s);
  void read_server_log();
  void send_query();
  void take_sample(int64_t now);
  bool soak_summary();
  void drain_stray();

  Options opt_;
  std::mt19937_64 rng_;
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

  // Soak mode.
  int stray_fd_ = -1;  // garbage that needs no client's address, and remote commands
  std::vector<SoakPass> ring_;              // by race tick modulo PASS_RING
  std::vector<SoakPass> settled_;           // passes of the current sample
  SoakPass previous_pass_;                  // the newest pass of the last sample
  std::vector<SoakSample> samples_;
  int32_t running_race_ = -1;               // newest race seen running
  int64_t last_pass_mono_ = 0;              // when a pass was last seen
  int64_t race_vote_at_ = 0;
  int64_t race_started_ = 0;                // when running_race_ was first seen
  int vote_tries_ = 0;
  int64_t window_dgrams_ = 0;               // datagrams from the server this sample
  uint64_t reconnects_ = 0, refusals_ = 0, lost_ = 0, never_ack_returns_ = 0, garbage_sent_ = 0;
  uint64_t black_flags_ = 0;
  uint64_t races_run_ = 0;
  struct {
    double ms = 0, t = 0;  // the interval, and the sample it fell in
    int32_t race = -1;
    uint32_t tick = 0;     // race tick of the pass that ended it
  } longest_interval_;
  // Server console log: where reading stopped, and the newest debugplayers answer.
  long log_offset_ = 0;
  std::string log_partial_;
  bool in_listing_ = false;
  long listing_sum_ = 0, listing_max_ = 0;
  long queue_sum_ = -1, queue_max_ = -1;    // newest complete answer
  int listing_max_slot_ = -1, queue_max_slot_ = -1;
  std::string listing_max_status_, queue_max_status_;
  struct {
    long length = -1;
    int slot = -1;
    std::string status;
    double t = 0;
  } longest_queue_;
  bool answered_ = false;                   // an answer came since the last query
  int unanswered_ = 0;                      // queries in a row without an answer
  uint64_t log_dropped_ = 0, log_timed_out_ = 0;
  bool query_sent_ = false;
  std::vector<std::string> failures_;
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
  if (opt_.soak) {
    record_pass(race, race_tick, arrival);
    return;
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
  int64_t now = mono_ns();
  c.last_heard = now;
  window_dgrams_ += 1;
  if (len < 1) return;
  switch (d[0]) {
    case T_CONNECT_ACCEPTED:
      if (len >= 13 && c.phase == CONNECTING) {
        c.slot = get_u32(d + 1);
        c.session = get_u32(d + 5);
        c.phase = IDENTIFYING;
        c.refused = false;
        c.last_request = now;
        send_identify(c);
      }
      break;
    case T_CONNECT_REFUSED:
      setup_refusals_ += 1;
      if (opt_.soak && c.phase == CONNECTING) {
        // No slot free (Zombies keep theirs until the race is over): ask
        // again a little later.
        refusals_ += 1;
        c.refused = true;
        c.last_request = now + REFUSED_RETRY_NS - RESEND_NS + static_cast<int64_t>(uniform(0, 0.2) * SEC);
      }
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
      if (len >= 6 && !c.never_ack) {
        if (measuring_) reliable_in_ += 1;
        send_u32(c, T_RELIABLE_ACK, get_u32(d + 1));
      }
      break;
    case T_NOTICE:
      notices_ += 1;
      if (opt_.soak) {
        // A black-flagged slot is ignored from then on: start over.
        static const char FLAG[] = "black flagged";
        std::string text(reinterpret_cast<const char*>(d + 1), static_cast<size_t>(len - 1));
        if (text.find(FLAG) != std::string::npos && c.phase != CONNECTING) {
          black_flags_ += 1;
          rejoin(c, now, false);
        }
        if (notices_ <= 3) fprintf(stderr, "zrload: client %d notice: %s\n", index, text.c_str());
        break;
      }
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

// A client socket on 127.0.0.1, connected to the server and watched by epoll
// under TAG; -1 on failure.
int Load::open_socket(uint32_t tag) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  int rcvbuf = 4 << 20;
  // Room for bursts while this one thread serves 160 sockets; FORCE needs
  // privileges and falls back to the system's ceiling.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = tag;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_) != 0 ||
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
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
    c.fd = open_socket(static_cast<uint32_t>(i));
    if (c.fd < 0) {
      fprintf(stderr, "zrload: socket setup failed for client %zu: %s\n", i, strerror(errno));
      return 1;
    }
    int one = 1;
    if (opt_.gro && setsockopt(c.fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) gro_ok += 1;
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

    // State updates due now. Also checked between the sockets drained below:
    // a burst from the relay takes long to read, and updates held back
    // until it is read would bunch up and measure the load tool.
    int64_t state_due = INT64_MAX;
    auto send_due_states = [&](int64_t at) {
      state_due = INT64_MAX;
      if (period <= 0) return;
      for (Client& c : clients_) {
        if (c.next_state <= at) {
          if (c.phase == READY) send_state(c, at);
          c.next_state += period;
          if (c.next_state <= at) c.next_state = at + period;  // fell behind: no burst to catch up
        }
        state_due = std::min(state_due, c.next_state);
      }
    };
    send_due_states(now);
    int64_t next_due = std::min(now + 50000000, state_due);  // join steps looked at least this often
    if (measuring_) next_due = std::min(next_due, window_end_mono_);

    int64_t wait = std::max<int64_t>(0, next_due - mono_ns());
    timespec timeout{static_cast<time_t>(wait / SEC), static_cast<long>(wait % SEC)};
    int n = epoll_pwait2(epoll_fd_, events, 256, &timeout, nullptr);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "zrload: epoll: %s\n", strerror(errno));
      failed = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      drain(static_cast<int>(events[i].data.u32));
      if (state_due != INT64_MAX && mono_ns() >= state_due) send_due_states(mono_ns());
    }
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

// Soak mode.

int64_t seconds_ns(double s) { return static_cast<int64_t>(s * SEC); }

void Load::send_disconnect(Client& c) {
  uint8_t d[9];
  header(d, T_DISCONNECT, c);
  send(c, d, sizeof d);
}

// Leaves (when it holds a slot) and joins again from scratch, from a new
// port when asked. False when no new socket could be had.
bool Load::rejoin(Client& c, int64_t now, bool new_port) {
  if (c.phase != CONNECTING) send_disconnect(c);
  if (new_port) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = open_socket(static_cast<uint32_t>(&c - clients_.data()));
    if (c.fd < 0) {
      failures_.push_back(std::string("zrload could not open a socket: ") + strerror(errno));
      return false;
    }
  }
  c.phase = CONNECTING;
  c.refused = false;
  c.slot = 0;
  c.session = 0;
  c.race = -1;
  c.watching = false;
  c.served = false;
  c.roster_started = false;
  c.roster_last = 0;
  c.last_tick = 0;
  c.last_heard = now;
  c.last_request = now;
  send_connect(c);
  return true;
}

void Load::step_soak(int64_t now) {
  for (Client& c : clients_) {
    if (c.next_reconnect != 0 && now >= c.next_reconnect) {
      reconnects_ += 1;
      c.next_reconnect = now + seconds_ns(uniform(RECONNECT_MIN_S, RECONNECT_MAX_S));
      if (!rejoin(c, now, uniform(0, 1) < 0.5)) return;
      continue;
    }
    if (c.phase != CONNECTING && now - c.last_heard > SILENCE_NS) {
      // Dropped by the server without a word (a slot that stopped
      // acknowledging ends so): come back.
      lost_ += 1;
      if (c.never_ack) never_ack_returns_ += 1;
      if (!rejoin(c, now, false)) return;
      continue;
    }
    int64_t wait = c.phase == READY ? READY_RESEND_NS : RESEND_NS;
    if (!(c.phase == READY && c.served) && now - c.last_request >= wait) {
      c.last_request = now;
      send_join_step(c);
    }
    if (c.garbage && now >= c.next_garbage) {
      send_garbage(c);
      c.next_garbage += seconds_ns(uniform(0.5, 1.5) / opt_.garbage_rate);
      if (c.next_garbage < now) c.next_garbage = now;
    }
  }
  soak_vote(now);
}

// Ends the running race after a while with a restart vote, so that Zombies
// are cleared, Spectators get to ride and the rotation moves on.
void Load::soak_vote(int64_t now) {
  if (running_race_ < 0) return;
  if (now < race_vote_at_) {
    // Zombies keep their slots until the race is over, so clients that
    // left wait for one; a tenth of them waiting ends the race early.
    if (vote_tries_ > 0 || now - race_started_ < EARLY_VOTE_NS) return;
    int waiting = 0;
    for (const Client& c : clients_) waiting += c.refused;
    if (waiting < std::max(1, opt_.clients / 10)) return;
  }
  if (newest_race_ > running_race_) return;  // the next race is already named
  if (now - last_pass_mono_ > PASS_SETTLE_NS) {
    // Not running just now: a vote would count in the next race.
    race_vote_at_ = now + SEC / 4;
    return;
  }
  std::vector<Client*> voters;
  for (int i = 0; i < std::min(opt_.marshals, opt_.clients); ++i) {
    Client& c = clients_[static_cast<size_t>(i)];
    if (c.phase == READY && c.race == running_race_) voters.push_back(&c);
  }
  if (vote_tries_ < MARSHAL_TRIES && !voters.empty()) {
    // One privileged vote is enough; a marshal that already voted cannot
    // vote again, so the next try asks the next one.
    Client* one = voters[static_cast<size_t>(vote_tries_) % voters.size()];
    voters.assign(1, one);
  } else if (vote_tries_ >= MARSHAL_TRIES) {
    voters.clear();
    for (Client& c : clients_) {
      if (c.phase == READY && c.race == running_race_) voters.push_back(&c);
    }
  }
  vote_tries_ += 1;
  race_vote_at_ = now + VOTE_RETRY_NS;
  for (Client* v : voters) send_u32(*v, T_RESTART, 1);
}

enum Template {
  W_CONNECT,
  W_IDENTIFY,
  W_ROSTER_FIRST,
  W_ROSTER_NEXT,
  W_READY,
  W_STATE,
  W_RESTART,
  W_RACE_NUMBER,
  W_DISCONNECT,
  W_RELIABLE,
  W_RELIABLE_ACK,
  TEMPLATES
};

// One well-formed datagram of a client, as it would send it now; returns its
// length. D must hold DATAGRAM_MAX bytes.
size_t Load::valid_datagram(const Client& c, int which, uint8_t* d) const {
  auto index = static_cast<uint32_t>(&c - clients_.data());
  auto race = static_cast<uint32_t>(c.race);
  memset(d, 0, 64);
  d[0] = T_CONNECT;
  put_u32(d + 1, c.slot);
  put_u32(d + 5, c.session);
  switch (which) {
    case W_CONNECT:
      put_u32(d + 1, 0);
      put_u32(d + 5, opt_.uid_base + index);
      put_u32(d + 9, CLIENT_VERSION);
      put_u32(d + 13, 0);
      return 21;
    case W_IDENTIFY: {
      d[0] = T_IDENTIFY;
      put_u32(d + 13, opt_.uid_base + index);
      int n = snprintf(reinterpret_cast<char*>(d + 41), 64, "yz250f\n%u\nload%u", index % 1000, index);
      return 41 + static_cast<size_t>(n);
    }
    case W_ROSTER_FIRST: d[0] = T_ROSTER_FIRST; put_u32(d + 9, race); return 13;
    case W_ROSTER_NEXT: d[0] = T_ROSTER_NEXT; put_u32(d + 9, race); put_u32(d + 13, c.roster_last); return 17;
    case W_READY: d[0] = T_READY; put_u32(d + 9, race); return 13;
    case W_STATE: {
      uint32_t est = estimated_race_tick(c.race, mono_ns());
      d[0] = T_STATE;
      put_u32(d + 9, race);
      put_u32(d + 13, est);
      put_u32(d + 17, std::max(c.last_tick + 1, est + TICK_LEAD));
      return STATE_UPDATE_SIZE;
    }
    case W_RESTART: d[0] = T_RESTART; return 13;  // vote 0: a non-voter
    case W_RACE_NUMBER: d[0] = T_RACE_NUMBER; put_u32(d + 9, race); return 13;
    case W_DISCONNECT: d[0] = T_DISCONNECT; return 9;
    case W_RELIABLE:
      d[0] = T_RELIABLE;
      put_u32(d + 9, 0);  // the first sequence number: delivered once after each join
      d[13] = 19;         // text
      d[14] = 'g';
      d[15] = 'g';
      return 16;
    default: d[0] = T_RELIABLE_ACK; return 13;
  }
}

// One bad datagram. Those that would speak for this client go from its own
// socket (the server takes the sender's address for the slot's); the rest
// go from the stray socket, so that bad connect requests tie up one
// Reserved slot at most.
void Load::send_garbage(Client& c) {
  static uint8_t d[OVERSIZE_MAX];
  auto fill = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) d[i] = static_cast<uint8_t>(rng_());
  };
  int fd = c.fd;
  size_t len = 0;
  int kind = static_cast<int>(random_u32() % 6);
  if (c.phase == CONNECTING && kind >= 2) kind = static_cast<int>(random_u32() % 2);  // no session yet
  switch (kind) {
    case 0:  // random bytes
      len = 1 + random_u32() % DATAGRAM_MAX;
      fill(0, len);
      fd = stray_fd_;
      break;
    case 1: {  // a type byte the server knows, or any, then junk
      static const uint8_t known[] = {T_CONNECT,   T_IDENTIFY,   T_ROSTER_FIRST, T_ROSTER_NEXT,
                                      T_READY,     T_STATE,      T_RESTART,      T_RACE_NUMBER,
                                      T_DISCONNECT, T_RELIABLE, T_RELIABLE_ACK, 120};
      len = 1 + random_u32() % 600;
      fill(0, len);
      d[0] = random_u32() % 2 ? known[random_u32() % sizeof known] : static_cast<uint8_t>(random_u32() % 256);
      fd = stray_fd_;
      break;
    }
    case 2: {  // every truncation of every valid datagram, in turn
      int which = static_cast<int>(c.garbage_step % TEMPLATES);
      size_t full = valid_datagram(c, which, d);
      len = (c.garbage_step / TEMPLATES) % full;
      c.garbage_step += 1;
      if (which == W_CONNECT) fd = stray_fd_;
      if (which == W_DISCONNECT) len %= 9;  // nine bytes are a real disconnect
      break;
    }
    case 3: {  // a valid datagram with a wrong session
      int which = 1 + static_cast<int>(random_u32() % (TEMPLATES - 1));
      len = valid_datagram(c, which, d);
      put_u32(d + 5, c.session ^ (random_u32() | 1));
      break;
    }
    default: {  // its own session with a junk body, or far too long
      static const uint8_t own[] = {T_IDENTIFY, T_ROSTER_FIRST, T_ROSTER_NEXT, T_READY,       T_STATE,
                                    T_RESTART,  T_RACE_NUMBER,  T_RELIABLE,    T_RELIABLE_ACK};
      len = kind == 4 ? 9 + random_u32() % (DATAGRAM_MAX - 8)
                      : DATAGRAM_MAX + 1 + random_u32() % (OVERSIZE_MAX - DATAGRAM_MAX);
      fill(9, len);
      d[0] = own[random_u32() % sizeof own];
      put_u32(d + 1, c.slot);
      put_u32(d + 5, c.session);
      break;
    }
  }
  ::send(fd, d, len, MSG_DONTWAIT);
  garbage_sent_ += 1;
}

void Load::drain_stray() {
  uint8_t buf[PLAIN_BUF];
  for (int i = 0; i < 256; ++i) {
    if (recv(stray_fd_, buf, sizeof buf, MSG_DONTWAIT) < 0) return;
  }
}

void Load::record_pass(int32_t race, uint32_t tick, int64_t arrival) {
  int64_t now = mono_ns();
  last_pass_mono_ = now;
  if (race > running_race_) {
    running_race_ = race;
    race_started_ = now;
    races_run_ += 1;
    // The first race has one rider and everyone else watching: end it soon.
    race_vote_at_ = now + (races_run_ == 1 ? FIRST_RACE_NS : seconds_ns(uniform(RACE_MIN_S, RACE_MAX_S)));
    vote_tries_ = 0;
  }
  SoakPass& p = ring_[tick % PASS_RING];
  if (p.datagrams > 0 && (p.race != race || p.tick != tick)) {
    if (race < p.race || (race == p.race && tick < p.tick)) return;  // a straggler, long settled
    settled_.push_back(p);
    p = SoakPass{};
  }
  if (p.datagrams == 0) {
    p.race = race;
    p.tick = tick;
    p.first = p.last = arrival;
  }
  p.first = std::min(p.first, arrival);
  p.last = std::max(p.last, arrival);
  p.datagrams += 1;
}

void Load::settle_passes(int64_t before_real) {
  for (SoakPass& p : ring_) {
    if (p.datagrams > 0 && p.last < before_real) {
      settled_.push_back(p);
      p = SoakPass{};
    }
  }
}

// Pass figures of one sample from its settled passes. The interval is the
// time between the first datagrams of consecutive race ticks. The pass time
// runs from the pass's place on a 128 Hz grid to its last datagram; the
// grid is fitted as zrload's lateness is (the earliest offset among the pass
// and the second of passes after it), so a pass that overran moves the grid
// once instead of making every later pass late. Passes per second count
// race ticks against time within each race.
void Load::pass_figures(SoakSample& s) {
  std::sort(settled_.begin(), settled_.end(), [](const SoakPass& a, const SoakPass& b) {
    return a.race != b.race ? a.race < b.race : a.tick < b.tick;
  });
  std::vector<double> intervals, times;
  const SoakPass* prev = previous_pass_.datagrams > 0 ? &previous_pass_ : nullptr;
  for (const SoakPass& p : settled_) {
    if (prev != nullptr && prev->race == p.race && p.tick == prev->tick + 1) {
      double ms = static_cast<double>(p.first - prev->first) / 1e6;
      intervals.push_back(ms);
      if (ms > longest_interval_.ms) longest_interval_ = {ms, s.t, p.race, p.tick};
    }
    prev = &p;
  }
  auto residual = [](const SoakPass& p) { return p.first - static_cast<int64_t>(p.tick) * TICK_NS; };
  double ticks = 0, ns = 0;
  for (size_t a = 0; a < settled_.size();) {
    size_t b = a;
    while (b < settled_.size() && settled_[b].race == settled_[a].race) ++b;
    for (size_t i = a; i < b; ++i) {
      int64_t floor = residual(settled_[i]);
      for (size_t j = i + 1; j < b && settled_[j].tick - settled_[i].tick <= TICKS_PER_SECOND; ++j) {
        floor = std::min(floor, residual(settled_[j]));
      }
      int64_t end = settled_[i].last - static_cast<int64_t>(settled_[i].tick) * TICK_NS;
      times.push_back(static_cast<double>(end - floor) / 1e6);
    }
    int64_t span = settled_[b - 1].first - settled_[a].first;
    if (span >= SEC) {
      ticks += settled_[b - 1].tick - settled_[a].tick;
      ns += static_cast<double>(span);
    }
    a = b;
  }
  s.interval_p99 = quantile(intervals, 0.99);
  s.interval_max = quantile(intervals, 1.0);
  s.pass_p99 = quantile(times, 0.99);
  s.pass_max = quantile(times, 1.0);
  s.passes_per_s = ns > 0 ? ticks * SEC / ns : NAN;
  s.passes = settled_.size();
  if (!settled_.empty()) previous_pass_ = settled_.back();
  settled_.clear();
}

// Reads what the server has written to its console log since last time:
// the newest complete "debugplayers" listing (one line per slot in use with
// its queue length "q=", then the "reliable_sent=" line), and the slots it
// dropped.
void Load::read_server_log() {
  if (opt_.server_log == nullptr) return;
  FILE* f = fopen(opt_.server_log, "re");
  if (f == nullptr) return;
  if (fseek(f, log_offset_, SEEK_SET) != 0) {
    fclose(f);
    return;
  }
  static char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    log_offset_ += static_cast<long>(n);
    log_partial_.append(buf, n);
    size_t start = 0, end;
    while ((end = log_partial_.find('\n', start)) != std::string::npos) {
      const char* line = log_partial_.c_str() + start;
      size_t len = end - start;
      auto starts = [&](const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; };
      if (starts("Running remote command 'debugplayers'")) {
        in_listing_ = true;
        listing_sum_ = listing_max_ = 0;
        listing_max_slot_ = -1;
        listing_max_status_.clear();
      } else if (in_listing_ && starts("Message: slot=")) {
        const char* q = strstr(line, " q=");
        if (q != nullptr && q < line + len) {
          long v = atol(q + 3);
          listing_sum_ += v;
          if (v > listing_max_) {
            listing_max_ = v;
            // "slot=N id=N status=NAME ..."
            char status[16] = "";
            listing_max_slot_ = -1;
            sscanf(line, "Message: slot=%d id=%*d status=%15s", &listing_max_slot_, status);
            listing_max_status_ = status;
          }
        }
      } else if (in_listing_ && starts("Message: reliable_sent=")) {
        in_listing_ = false;
        queue_sum_ = listing_sum_;
        queue_max_ = listing_max_;
        queue_max_slot_ = listing_max_slot_;
        queue_max_status_ = listing_max_status_;
        answered_ = true;
      } else if (starts("Slot ")) {
        std::string text(line, len);
        if (text.find("stopped acknowledging") != std::string::npos) log_dropped_ += 1;
        if (text.size() >= 10 && text.compare(text.size() - 10, 10, "Timed out") == 0) log_timed_out_ += 1;
      }
      start = end + 1;
    }
    log_partial_.erase(0, start);
  }
  fclose(f);
}

void Load::send_query() {
  std::string d(1, static_cast<char>(120));
  d += opt_.xcmd_password;
  d += "debugplayers";
  ::send(stray_fd_, d.data(), d.size(), MSG_DONTWAIT);
  query_sent_ = true;
  answered_ = false;
}

// One column of a sample line; "-" when there is no value.
void print_value(double v, int width, int decimals) {
  if (std::isnan(v) || v < 0) {
    printf(" %*s", width, "-");
  } else {
    printf(" %*.*f", width, decimals, v);
  }
}

void Load::take_sample(int64_t now) {
  SoakSample s;
  s.t = static_cast<double>(now - start_mono_) / SEC;
  if (opt_.server_pid > 0) {
    s.rss_kb = status_kb(opt_.server_pid, "VmRSS:");
    s.fds = count_fds(opt_.server_pid);
  }
  read_server_log();
  if (query_sent_) {
    query_sent_ = false;
    if (answered_) {
      unanswered_ = 0;
      s.queue_sum = queue_sum_;
      s.queue_max = queue_max_;
      if (queue_max_ > longest_queue_.length) {
        longest_queue_.length = queue_max_;
        longest_queue_.slot = queue_max_slot_;
        longest_queue_.status = queue_max_status_;
        longest_queue_.t = s.t;
      }
    } else {
      unanswered_ += 1;
    }
  }
  settle_passes(real_ns() - PASS_SETTLE_NS);
  pass_figures(s);
  for (const Client& c : clients_) s.joined += c.phase == ROSTER || c.phase == READY;
  samples_.push_back(s);

  print_value(s.t, 6, 0);
  print_value(static_cast<double>(s.rss_kb), 8, 0);
  print_value(s.fds, 4, 0);
  print_value(static_cast<double>(s.queue_sum), 6, 0);
  print_value(static_cast<double>(s.queue_max), 5, 0);
  print_value(s.interval_p99, 8, 3);
  print_value(s.interval_max, 8, 3);
  print_value(s.pass_p99, 8, 3);
  print_value(s.pass_max, 8, 3);
  print_value(s.passes_per_s, 8, 2);
  printf(" %6d %6llu\n", s.joined, static_cast<unsigned long long>(reconnects_ + lost_ + black_flags_));
  fflush(stdout);

  if (window_dgrams_ == 0) failures_.push_back("the server stopped answering (nothing received for a whole sample)");
  window_dgrams_ = 0;
  if (unanswered_ >= 2) failures_.push_back("the server did not answer two remote commands in a row");
  if (opt_.clients > 0 && now - std::max(last_pass_mono_, start_mono_) > NO_RACE_LIMIT_NS) {
    failures_.push_back("no race ran for 60 s");
  }
}

// Prints the summary and the verdict; true when the soak passed.
bool Load::soak_summary() {
  const SoakSample* base = nullptr;
  for (const SoakSample& s : samples_) {
    if (s.t + 0.5 >= opt_.warmup) {
      base = &s;
      break;
    }
  }
  const SoakSample* last = samples_.empty() ? nullptr : &samples_.back();
  int fd_min = -1, fd_max = -1;
  double worst_p99 = NAN, worst_max = NAN, worst_interval_p99 = NAN, worst_interval_max = NAN;
  double rate_min = NAN, rate_max = NAN;
  long queue_longest = -1;
  int judged = 0;
  for (const SoakSample& s : samples_) {
    if (base == nullptr || &s < base) continue;
    judged += 1;
    if (s.fds >= 0) {
      fd_min = fd_min < 0 ? s.fds : std::min(fd_min, s.fds);
      fd_max = std::max(fd_max, s.fds);
    }
    auto worst = [](double& into, double v) {
      if (!std::isnan(v)) into = std::isnan(into) ? v : std::max(into, v);
    };
    worst(worst_p99, s.pass_p99);
    worst(worst_max, s.pass_max);
    worst(worst_interval_p99, s.interval_p99);
    worst(worst_interval_max, s.interval_max);
    if (!std::isnan(s.passes_per_s)) {
      rate_min = std::isnan(rate_min) ? s.passes_per_s : std::min(rate_min, s.passes_per_s);
      rate_max = std::isnan(rate_max) ? s.passes_per_s : std::max(rate_max, s.passes_per_s);
    }
    queue_longest = std::max(queue_longest, s.queue_max);
  }
  long growth = base != nullptr && base->rss_kb >= 0 && last->rss_kb >= 0 ? last->rss_kb - base->rss_kb : 0;

  printf("soak summary (judged from the first sample at or after %.0f s, %d samples):\n", opt_.warmup, judged);
  if (base != nullptr && base->rss_kb >= 0) {
    printf("  server RSS               %ld kB at %.0f s, %ld kB at %.0f s: growth %ld kB\n", base->rss_kb, base->t,
           last->rss_kb, last->t, growth);
  } else {
    printf("  server RSS               -\n");
  }
  printf("  server descriptors       min %d, max %d\n", fd_min, fd_max);
  printf("  longest reliable queue   %ld after the warm-up", queue_longest);
  if (longest_queue_.length >= 0) {
    printf("; %ld in the run (slot %d, %s, at %.0f s)", longest_queue_.length, longest_queue_.slot,
           longest_queue_.status.c_str(), longest_queue_.t);
  }
  printf("\n");
  printf("  pass time                worst p99 %.3f ms, max %.3f ms\n", worst_p99, worst_max);
  printf("  pass interval            worst p99 %.3f ms, max %.3f ms\n", worst_interval_p99, worst_interval_max);
  if (longest_interval_.race >= 0) {
    printf("  longest interval         %.3f ms, before race %d's tick %u (sample at %.0f s)\n", longest_interval_.ms,
           longest_interval_.race, longest_interval_.tick, longest_interval_.t);
  }
  printf("  passes/s                 min %.2f, max %.2f\n", rate_min, rate_max);
  printf("  races                    %llu ran\n", static_cast<unsigned long long>(races_run_));
  printf("  clients                  %llu reconnects, %llu refused connects, %llu lost and rejoined "
         "(%llu of them the client that never acknowledges), %llu black-flagged\n",
         static_cast<unsigned long long>(reconnects_), static_cast<unsigned long long>(refusals_),
         static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(never_ack_returns_),
         static_cast<unsigned long long>(black_flags_));
  printf("  garbage                  %llu datagrams\n", static_cast<unsigned long long>(garbage_sent_));
  if (opt_.server_log != nullptr) {
    printf("  server log               %llu slots dropped for not acknowledging, %llu timed out\n",
           static_cast<unsigned long long>(log_dropped_), static_cast<unsigned long long>(log_timed_out_));
  }

  std::vector<std::string> reasons = failures_;
  char text[160];
  if (opt_.strict) {
    if (opt_.server_pid <= 0) reasons.push_back("--strict needs --server-pid");
    if (judged == 0) reasons.push_back("no sample after the warm-up to judge");
    if (fd_min != fd_max) {
      snprintf(text, sizeof text, "descriptors changed (%d to %d)", fd_min, fd_max);
      reasons.push_back(text);
    }
    if (!opt_.sanitized) {
      if (growth >= GROWTH_LIMIT_KB) {
        snprintf(text, sizeof text, "RSS grew by %ld kB", growth);
        reasons.push_back(text);
      }
      if (std::isnan(worst_p99) || worst_p99 >= PASS_TIME_LIMIT_MS) {
        snprintf(text, sizeof text, "p99 pass time %.3f ms (limit %.1f)", worst_p99, PASS_TIME_LIMIT_MS);
        reasons.push_back(text);
      }
      double lo = TICKS_PER_SECOND * (1 - PASSES_TOLERANCE), hi = TICKS_PER_SECOND * (1 + PASSES_TOLERANCE);
      if (std::isnan(rate_min) || rate_min <= lo || rate_max >= hi) {
        snprintf(text, sizeof text, "passes/s from %.2f to %.2f (limits %.2f, %.2f)", rate_min, rate_max, lo, hi);
        reasons.push_back(text);
      }
    }
  }
  if (reasons.empty()) {
    printf("soak: PASS%s\n", opt_.strict ? (opt_.sanitized ? " (descriptors judged; sanitized build)" : "") : " (figures not judged)");
    return true;
  }
  printf("soak: FAIL");
  for (size_t i = 0; i < reasons.size(); ++i) printf("%s%s", i == 0 ? ": " : "; ", reasons[i].c_str());
  printf("\n");
  return false;
}

int Load::run_soak() {
  start_mono_ = mono_ns();
  const int64_t end = start_mono_ + seconds_ns(opt_.seconds);
  server_.sin_family = AF_INET;
  server_.sin_port = htons(static_cast<uint16_t>(opt_.port));
  server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  ring_.assign(PASS_RING, SoakPass{});
  stray_fd_ = open_socket(STRAY_TAG);
  if (stray_fd_ < 0) {
    fprintf(stderr, "zrload: socket setup failed: %s\n", strerror(errno));
    return 1;
  }
  clients_.resize(static_cast<size_t>(opt_.clients));
  const int garbage = std::min(opt_.clients / 2, static_cast<int>(std::lround(opt_.clients * opt_.garbage_pct / 100)));
  for (int k = 0; k < garbage; ++k) clients_[static_cast<size_t>((2 * k + 1) * opt_.clients / (2 * garbage))].garbage = true;
  if (opt_.clients >= 2) clients_.back().never_ack = true;
  const int64_t period = opt_.rate > 0 ? static_cast<int64_t>(SEC / opt_.rate) : 0;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    c.fd = open_socket(static_cast<uint32_t>(i));
    if (c.fd < 0) {
      fprintf(stderr, "zrload: socket setup failed for client %zu: %s\n", i, strerror(errno));
      return 1;
    }
    c.next_state = start_mono_ + period * static_cast<int64_t>(i) / std::max(1, opt_.clients);
    c.next_control = start_mono_ + CONTROL_PERIOD_NS * static_cast<int64_t>(i) / std::max(1, opt_.clients);
    c.last_request = c.last_heard = start_mono_;
    c.next_reconnect = c.never_ack ? 0 : start_mono_ + seconds_ns(uniform(RECONNECT_MIN_S, RECONNECT_MAX_S));
    if (c.garbage) c.next_garbage = start_mono_ + seconds_ns(uniform(0, 1) / opt_.garbage_rate);
    send_connect(c);
  }
  const bool query = opt_.xcmd_password != nullptr && opt_.server_log != nullptr;
  printf("zrload soak: %d clients (%d sending garbage, %d never acknowledging), %.0f updates/s each, %.0f s, "
         "sample every %.0f s, seed %llu\n",
         opt_.clients, garbage, opt_.clients >= 2 ? 1 : 0, opt_.rate, opt_.seconds, opt_.sample_s,
         static_cast<unsigned long long>(opt_.seed));
  printf("     t   rss_kB  fds  q_sum q_max  int_p99  int_max pass_p99 pass_max passes/s joined reconn\n");
  printf("   (s)     (kB)       (reliable)     (ms)     (ms)     (ms)     (ms)\n");
  fflush(stdout);

  int64_t next_sample = start_mono_ + seconds_ns(opt_.sample_s);
  int64_t next_step = start_mono_, next_check = start_mono_ + SEC;
  epoll_event events[256];
  for (;;) {
    int64_t now = mono_ns();
    if (now >= next_check) {
      next_check += SEC;
      if (opt_.server_pid > 0 && process_gone(opt_.server_pid)) {
        failures_.push_back("the server process ended");
        break;
      }
    }
    if (query && !query_sent_ && now >= next_sample - QUERY_LEAD_NS) send_query();
    if (now >= next_sample) {
      take_sample(now);
      next_sample += seconds_ns(opt_.sample_s);
      if (!failures_.empty()) break;
    }
    if (now >= end) break;
    if (now >= next_step) {
      step_soak(now);
      next_step = now + STEP_NS;
      if (!failures_.empty()) break;
    }
    int64_t next_due = std::min({next_step, next_sample, next_check, end});
    if (period > 0) {
      for (Client& c : clients_) {
        if (c.next_state <= now) {
          if (c.phase == READY) send_state(c, now);
          c.next_state += period;
          if (c.next_state <= now) c.next_state = now + period;
        }
        next_due = std::min(next_due, c.next_state);
      }
    }
    int64_t wait = std::max<int64_t>(0, next_due - mono_ns());
    timespec timeout{static_cast<time_t>(wait / SEC), static_cast<long>(wait % SEC)};
    int n = epoll_pwait2(epoll_fd_, events, 256, &timeout, nullptr);
    if (n < 0 && errno != EINTR) {
      failures_.push_back(std::string("zrload: epoll: ") + strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u32 == STRAY_TAG) {
        drain_stray();
      } else {
        drain(static_cast<int>(events[i].data.u32));
      }
    }
  }

  for (Client& c : clients_) {
    if (c.phase != CONNECTING) send_disconnect(c);
    close(c.fd);
  }
  close(stray_fd_);
  close(epoll_fd_);
  return soak_summary() ? 0 : 1;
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
      o.rate_set = true;
    } else if (strcmp(a, "--seconds") == 0) {
      o.seconds = atof(value());
      o.seconds_set = true;
    } else if (strcmp(a, "--warmup") == 0) {
      o.warmup = atof(value());
      o.warmup_set = true;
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
    } else if (strcmp(a, "--soak") == 0) {
      o.soak = true;
    } else if (strcmp(a, "--seed") == 0) {
      o.seed = static_cast<uint64_t>(parse_number(a, value()));
    } else if (strcmp(a, "--server-log") == 0) {
      o.server_log = value();
    } else if (strcmp(a, "--xcmd-password") == 0) {
      o.xcmd_password = value();
    } else if (strcmp(a, "--sample") == 0) {
      o.sample_s = std::clamp(atof(value()), 1.0, 3600.0);
    } else if (strcmp(a, "--garbage") == 0) {
      o.garbage_pct = std::clamp(atof(value()), 0.0, 50.0);
    } else if (strcmp(a, "--garbage-rate") == 0) {
      o.garbage_rate = std::clamp(atof(value()), 0.1, 1000.0);
    } else if (strcmp(a, "--marshals") == 0) {
      o.marshals = static_cast<int>(std::clamp(parse_number(a, value()), 0LL, static_cast<long long>(MAX_CLIENTS)));
    } else if (strcmp(a, "--strict") == 0) {
      o.strict = true;
    } else if (strcmp(a, "--sanitized") == 0) {
      o.sanitized = true;
    } else {
      fprintf(stderr, "unknown argument %s\n", a);
      return 2;
    }
  }
  if (o.soak) {
    // A week at most; the warm-up is a fifth of the run unless given.
    o.seconds = o.seconds_set ? std::clamp(o.seconds, 10.0, 604800.0) : 90;
    o.warmup = o.warmup_set ? std::clamp(o.warmup, 0.0, o.seconds) : std::clamp(o.seconds / 5, 10.0, 300.0);
    if (!o.rate_set) o.rate = 16;
    if ((o.xcmd_password == nullptr) != (o.server_log == nullptr)) {
      fprintf(stderr, "zrload: queue lengths need both --xcmd-password and --server-log; not sampled\n");
    }
  } else {
    o.seconds = std::clamp(o.seconds, 1.0, 600.0);
    o.warmup = std::clamp(o.warmup, 0.0, 600.0);
  }
  Load load(o);
  return o.soak ? load.run_soak() : load.run();
}
