// zrbase: a bare relay that makes the same socket calls as the server would
// for the same clients, and nothing else, so a load run against it gives the
// floor to hold the server's numbers against.
//   zrbase [--address A.B.C.D] [--port N] [--max-updates N] [--rate N]
//          [--no-gso] [--max-seconds S] [TRACKINFO...]
// Per pass of 1/128 s it drains the socket with recvmmsg, answers just enough
// of the join sequence for zrload (every client is made a rider at once),
// keeps each client's newest state record, and serves as many clients as
// max-updates and the byte rate allow, round-robin, each with the
// ceil(riders/10) state_batch datagrams of 17+47k bytes the server would
// send: one sendmsg with UDP_SEGMENT per client, or one sendto per datagram
// with --no-gso. It stops on SIGINT/SIGTERM, or after --max-seconds (600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "tools/load_common.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

using namespace load;

namespace {

constexpr int RECV_BATCH = 64;
constexpr int RECV_CAP = 1023;  // the server's receive buffer
constexpr int32_t RACE_NUMBER = 1;
constexpr int64_t NONE_COST = 41;      // the server's byte charges per update
constexpr int64_t DATAGRAM_COST = 45;
constexpr int64_t RIDER_COST = 47;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Client {
  bool used = false;
  bool ready = false;
  sockaddr_in addr{};
  uint32_t session = 0;
  uint32_t newest_tick = 0;  // 0: no record yet
  int32_t clock_offset = 0;
  uint8_t record[RECORD_SIZE] = {};
};

struct Relay {
  int sock = -1;
  bool gso = true;
  int max_updates = 32;
  int64_t rate = 1000000;
  Client clients[MAX_CLIENTS];
  bool running = false;
  uint32_t race_tick = 0;
  int update_remainder = 0;
  int64_t byte_carry = 0;
  int cursor = 0;
  std::mt19937 rng{std::random_device{}()};
  // Totals for the closing line.
  uint64_t passes = 0, late_passes = 0, served = 0, datagrams_out = 0, datagrams_in = 0, send_errors = 0;
};

bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void send_to(Relay& r, const uint8_t* d, size_t len, const sockaddr_in& to) {
  ssize_t n = sendto(r.sock, d, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    r.send_errors += 1;
  } else {
    r.datagrams_out += 1;
  }
}

void send_padded16(Relay& r, uint8_t type, uint32_t value, const sockaddr_in& to) {
  uint8_t d[16] = {};
  d[0] = type;
  put_u32(d + 1, value);
  send_to(r, d, sizeof d, to);
}

void send_race_info(Relay& r, const sockaddr_in& to) {
  static const char DIR[] = "sandpit";
  uint8_t d[37 + sizeof DIR - 1] = {};
  d[0] = T_RACE_INFO;
  put_u32(d + 1, RACE_NUMBER);
  put_u32(d + 5, 0);                          // no time limit
  put_u32(d + 9, 5);                          // laps
  put_u32(d + 13, 13 * TICKS_PER_SECOND);     // gate drop
  memcpy(d + 37, DIR, sizeof DIR - 1);        // the hash stays zero
  send_to(r, d, sizeof d, to);
}

// The slot a per-client datagram names, if its session and address match.
Client* accept(Relay& r, const uint8_t* d, int len, const sockaddr_in& from) {
  if (len < 9) return nullptr;
  uint32_t slot = get_u32(d + 1);
  if (slot >= MAX_CLIENTS) return nullptr;
  Client& c = r.clients[slot];
  if (!c.used || c.session != get_u32(d + 5) || !same_addr(c.addr, from)) return nullptr;
  return &c;
}

void handle_connect(Relay& r, const sockaddr_in& from) {
  int slot = -1;
  for (int n = 0; n < MAX_CLIENTS && slot < 0; ++n) {
    if (r.clients[n].used && same_addr(r.clients[n].addr, from)) slot = n;
  }
  for (int n = 0; n < MAX_CLIENTS && slot < 0; ++n) {
    if (!r.clients[n].used) {
      slot = n;
      r.clients[n] = Client{};
      r.clients[n].used = true;
      r.clients[n].addr = from;
      r.clients[n].session = static_cast<uint32_t>(r.rng());
    }
  }
  if (slot < 0) {
    uint8_t refused = T_CONNECT_REFUSED;
    send_to(r, &refused, 1, from);
    return;
  }
  uint8_t d[13];
  d[0] = T_CONNECT_ACCEPTED;
  put_u32(d + 1, static_cast<uint32_t>(slot));
  put_u32(d + 5, r.clients[slot].session);
  put_u32(d + 9, 6);
  send_to(r, d, sizeof d, from);
}

void handle_state(Relay& r, Client& c, const uint8_t* d, int len) {
  if (len < STATE_UPDATE_SIZE || static_cast<int32_t>(get_u32(d + 9)) != RACE_NUMBER) return;
  uint32_t tick = get_u32(d + 17);
  if (tick <= c.newest_tick || tick >= r.race_tick + AHEAD_LIMIT) return;
  c.clock_offset = static_cast<int32_t>(r.race_tick - get_u32(d + 13));
  c.newest_tick = tick;
  memcpy(c.record, d + 21, RECORD_SIZE);
}

void handle_datagram(Relay& r, const uint8_t* d, int len, const sockaddr_in& from) {
  if (len < 1) return;
  if (d[0] == T_CONNECT) {
    handle_connect(r, from);
    return;
  }
  Client* c = accept(r, d, len, from);
  if (c == nullptr) return;
  switch (d[0]) {
    case T_STATE:
      handle_state(r, *c, d, len);
      break;
    case T_IDENTIFY:
    case T_RACE_NUMBER:
      send_race_info(r, from);
      break;
    case T_ROSTER_FIRST:
    case T_ROSTER_NEXT: {
      // Nobody else listed; the gate tells the client it rides.
      static const char INFO[] = "yz250f\n1\nbase";
      uint8_t out[9 + sizeof INFO - 1];
      out[0] = T_ROSTER_END;
      put_u32(out + 1, RACE_NUMBER);
      put_u32(out + 5, static_cast<uint32_t>(c - r.clients));
      memcpy(out + 9, INFO, sizeof INFO - 1);
      send_to(r, out, sizeof out, from);
      break;
    }
    case T_READY:
      if (len >= 13 && static_cast<int32_t>(get_u32(d + 9)) == RACE_NUMBER) {
        c->ready = true;
        r.running = true;
      }
      break;
    case T_RESTART:
      if (len >= 13) send_padded16(r, T_RESTART, get_u32(d + 9), from);
      break;
    case T_RELIABLE:
      if (len >= 14) send_padded16(r, T_RELIABLE_ACK, get_u32(d + 9), from);
      break;
    case T_DISCONNECT:
      send_padded16(r, T_DISCONNECT, 0, from);
      *c = Client{};
      break;
    default:
      break;
  }
}

void receive_all(Relay& r) {
  static uint8_t bufs[RECV_BATCH][RECV_CAP];
  static sockaddr_in addrs[RECV_BATCH];
  static iovec iovs[RECV_BATCH];
  static mmsghdr msgs[RECV_BATCH];
  for (;;) {
    for (int i = 0; i < RECV_BATCH; ++i) {
      iovs[i] = iovec{bufs[i], RECV_CAP};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(r.sock, msgs, RECV_BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    r.datagrams_in += static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) handle_datagram(r, bufs[i], static_cast<int>(msgs[i].msg_len), addrs[i]);
    if (n < RECV_BATCH) return;
  }
}

int64_t update_cost(int riders) {
  if (riders <= 0) return NONE_COST;
  return (riders + BATCH_RIDERS - 1) / BATCH_RIDERS * DATAGRAM_COST + riders * RIDER_COST;
}

// One client's update: every other client's newest record, ten to a
// datagram, built back to back so that one GSO send can carry them all.
void serve(Relay& r, int d) {
  static uint8_t buf[(MAX_CLIENTS / BATCH_RIDERS + 1) * BATCH_MAX_SIZE];
  const Client& dest = r.clients[d];
  size_t len = 0;
  int datagrams = 0;
  uint8_t* batch = nullptr;
  int in_batch = 0;
  for (int n = 0; n < MAX_CLIENTS; ++n) {
    const Client& rider = r.clients[n];
    if (n == d || !rider.used || rider.newest_tick == 0) continue;
    if (batch == nullptr || in_batch == BATCH_RIDERS) {
      if (batch != nullptr) put_u32(batch + 13, static_cast<uint32_t>(in_batch));
      batch = buf + len;
      batch[0] = T_STATE;
      put_u32(batch + 1, RACE_NUMBER);
      put_u32(batch + 5, r.race_tick);
      put_u32(batch + 9, dest.newest_tick);
      len += BATCH_HEADER;
      in_batch = 0;
      datagrams += 1;
    }
    uint8_t* e = buf + len;
    e[0] = static_cast<uint8_t>(n);
    e[1] = static_cast<uint8_t>(n >> 8);
    uint32_t offset = rider.clock_offset >= 65535 ? 65535u : static_cast<uint32_t>(rider.clock_offset) & 0xFFFFu;
    e[2] = static_cast<uint8_t>(offset);
    e[3] = static_cast<uint8_t>(offset >> 8);
    put_u32(e + 4, rider.newest_tick);
    memcpy(e + 8, rider.record, RECORD_SIZE);
    len += BATCH_ENTRY;
    in_batch += 1;
  }
  if (batch == nullptr) {
    uint8_t none[STATE_NONE_SIZE] = {};
    none[0] = T_STATE_NONE;
    put_u32(none + 1, RACE_NUMBER);
    put_u32(none + 5, r.race_tick);
    put_u32(none + 9, dest.newest_tick);
    send_to(r, none, sizeof none, dest.addr);
    return;
  }
  put_u32(batch + 13, static_cast<uint32_t>(in_batch));
  if (!r.gso || datagrams == 1) {
    for (size_t off = 0; off < len; off += BATCH_MAX_SIZE) {
      send_to(r, buf + off, std::min(len - off, static_cast<size_t>(BATCH_MAX_SIZE)), dest.addr);
    }
    return;
  }
  // Every segment is full-sized except possibly the last, as GSO requires.
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  sockaddr_in to = dest.addr;
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t segment = BATCH_MAX_SIZE;
  memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  if (sendmsg(r.sock, &msg, 0) < 0) {
    r.send_errors += static_cast<uint64_t>(datagrams);
  } else {
    r.datagrams_out += static_cast<uint64_t>(datagrams);
  }
}

// The server's share-out: max_updates per client per second with the
// fraction carried, within rate/128 bytes a tick, round-robin from a cursor.
void share(Relay& r) {
  int clients = 0;
  for (const Client& c : r.clients) clients += c.used ? 1 : 0;
  int wanted = r.max_updates * clients;
  int updates = wanted / TICKS_PER_SECOND;
  r.update_remainder += wanted % TICKS_PER_SECOND;
  if (r.update_remainder >= TICKS_PER_SECOND) {
    r.update_remainder -= TICKS_PER_SECOND;
    updates += 1;
  }
  updates = std::clamp(updates, 0, MAX_CLIENTS);
  int64_t budget = r.rate / TICKS_PER_SECOND + r.byte_carry;
  int64_t cost = update_cost(clients - 1);
  for (int examined = 0; examined < MAX_CLIENTS && budget > 0 && updates > 0; ++examined) {
    int d = r.cursor;
    r.cursor = (d + 1) % MAX_CLIENTS;
    if (!r.clients[d].used || !r.clients[d].ready) continue;
    serve(r, d);
    r.served += 1;
    budget -= cost;
    updates -= 1;
  }
  r.byte_carry = std::clamp(budget, -cost, int64_t{0});
}

}  // namespace

int main(int argc, char** argv) {
  Relay r;
  const char* address = "127.0.0.1";
  int port = 19800;
  long long max_seconds = 600;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a);
        exit(2);
      }
      return argv[++i];
    };
    if (strcmp(a, "--address") == 0) {
      address = value();
    } else if (strcmp(a, "--port") == 0) {
      port = static_cast<int>(parse_number(a, value()));
    } else if (strcmp(a, "--max-updates") == 0) {
      r.max_updates = static_cast<int>(std::clamp(parse_number(a, value()), 4LL, 128LL));
    } else if (strcmp(a, "--rate") == 0) {
      r.rate = std::clamp(parse_number(a, value()), 2048LL, 1073741824LL);
    } else if (strcmp(a, "--no-gso") == 0) {
      r.gso = false;
    } else if (strcmp(a, "--max-seconds") == 0) {
      max_seconds = std::max(1LL, parse_number(a, value()));
    } else if (strncmp(a, "--", 2) == 0) {
      fprintf(stderr, "unknown option %s\n", a);
      return 2;
    }
    // Anything else is a trackinfo file named for the server; not needed here.
  }

  r.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (r.sock < 0 || inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
      bind(r.sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "zrbase: cannot bind %s:%d: %s\n", address, port, strerror(errno));
    return 1;
  }
  // Buffers as large as the server asks for, so bursts fare the same.
  int receive_bytes = 8 << 20, send_bytes = 4 << 20;
  if (setsockopt(r.sock, SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes, sizeof receive_bytes) != 0) {
    setsockopt(r.sock, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  }
  if (setsockopt(r.sock, SOL_SOCKET, SO_SNDBUFFORCE, &send_bytes, sizeof send_bytes) != 0) {
    setsockopt(r.sock, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
  }
  struct sigaction act{};
  act.sa_handler = on_signal;
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the server: wake-ups not bunched
  fprintf(stderr, "zrbase on %s:%d, max-updates %d, rate %lld, %s\n", address, port, r.max_updates,
          static_cast<long long>(r.rate), r.gso ? "UDP_SEGMENT sends" : "sendto per datagram");

  int64_t start = mono_ns();
  int64_t end = start + max_seconds * 1000000000;
  int64_t tick_start = start;
  while (!g_stop && tick_start < end) {
    receive_all(r);
    if (r.running) share(r);
    if (r.running) r.race_tick += 1;
    r.passes += 1;
    // Same pacing as the server: a late pass starts the next from the
    // present, with no catching up.
    int64_t now = mono_ns();
    if (now - tick_start >= TICK_NS) {
      r.late_passes += 1;
      tick_start = now;
    } else {
      tick_start += TICK_NS;
      wait_until_mono(tick_start);
    }
  }
  fprintf(stderr, "zrbase: %llu passes (%llu late), %llu updates served, %llu datagrams in, %llu out, %llu send errors\n",
          static_cast<unsigned long long>(r.passes), static_cast<unsigned long long>(r.late_passes),
          static_cast<unsigned long long>(r.served), static_cast<unsigned long long>(r.datagrams_in),
          static_cast<unsigned long long>(r.datagrams_out), static_cast<unsigned long long>(r.send_errors));
  close(r.sock);
  return 0;
}
