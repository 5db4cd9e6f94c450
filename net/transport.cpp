#include "net/transport.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/state.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "platform/socket_errors.h"
#include "race/race.h"
#include "race/rider_info.h"

namespace {

enum class DumpState { Undecided, Off, On };
DumpState g_dump_state = DumpState::Undecided;
FILE* g_dump_file = nullptr;

// The last error name printed, shared by send and receive so a run of the
// same failure prints once.
const char* g_last_error_name = nullptr;

// The send queue: datagrams point into one byte store.
bool g_batching = false;
OutDatagram g_batch[SEND_BATCH_DATAGRAMS];
uint8_t g_batch_bytes[SEND_BATCH_BYTES];
int g_batch_count = 0;
int g_batch_used = 0;
BatchMode g_batch_mode = BatchMode::Unknown;

void report_socket_error(const char* operation, int wsa_error) {
  const char* name = wsa_error_name(wsa_error);
  if (g_last_error_name != nullptr && strcmp(g_last_error_name, name) == 0) return;
  g_last_error_name = name;
  log_printf("%s: %s\n", operation, name);
}

// A restart request is acknowledged here and its vote handed to race control.
void handle_restart_request(const uint8_t* data, int, const IpAddress& from) {
  int n = accept_slot_datagram(get_u32(data + 1), get_u32(data + 5), from, g_state.now);
  if (n == MAX_SLOTS) return;
  uint32_t vote = get_u32(data + 9);
  send_padded16(MSG_RESTART_ACK, vote, from);
  vote_restart(n, vote);
}

void handle_remote_command(const uint8_t* data, int len, const IpAddress& from) {
  run_remote_command(data, len, from);
}

using DatagramHandler = void (*)(const uint8_t* data, int len, const IpAddress& from);

struct DatagramRoute {
  uint8_t type;
  int min_len;  // bytes the handler reads; shorter datagrams are dropped
  DatagramHandler handler;
};

// Every client-to-server type the server handles. Types not listed, and
// datagrams shorter than their row says, are dropped without a word.
const DatagramRoute ROUTES[] = {
    {MSG_CONNECT, 1, handle_connect},  // every field of a connect is optional
    {MSG_IDENTIFY, 17, handle_identify},
    {MSG_ROSTER_FIRST, 13, handle_roster_request},
    {MSG_ROSTER_NEXT, 17, handle_roster_request},
    {MSG_READY, 13, handle_ready_datagram},
    {MSG_STATE_UPDATE, 60, handle_state_update},
    {MSG_RESTART_REQUEST, 13, handle_restart_request},
    {MSG_RACE_NUMBER_ACK, 13, handle_race_number_ack},
    {MSG_DISCONNECT, 9, handle_disconnect},  // no answer to anything shorter than a header
    {MSG_RELIABLE, 14, handle_reliable},
    {MSG_RELIABLE_ACK, 13, handle_reliable_ack},
    {MSG_REMOTE_COMMAND, 1, handle_remote_command},
};

struct RouteTable {
  const DatagramRoute* by_type[256] = {};
  constexpr RouteTable() {
    for (const DatagramRoute& r : ROUTES) by_type[r.type] = &r;
  }
};

const RouteTable ROUTE_TABLE;

void dispatch_datagram(const uint8_t* data, int len, const IpAddress& from) {
  const DatagramRoute* route = ROUTE_TABLE.by_type[data[0]];
  if (route == nullptr || len < route->min_len) return;
  route->handler(data, len, from);
}

bool dump_is_on() {
  if (g_dump_state == DumpState::Undecided) {
    g_dump_state = DumpState::Off;
    const char* path = g_platform.get_env("ZUZEREVI_DUMPFILE");
    if (path != nullptr) {
      g_dump_file = fopen(path, "we");
      if (g_dump_file != nullptr) {
        log_printf("Dumping everything to \"%s\"\n", path);
        g_dump_state = DumpState::On;
      } else {
        log_printf("Error opening dump file \"%s\"\n", path);
      }
    }
  }
  return g_dump_state == DumpState::On;
}

}  // namespace

void dump_datagram(const char* tag, const uint8_t* data, int len, const IpAddress& peer) {
  if (!dump_is_on()) return;
  fprintf(g_dump_file, "%s %u.%u.%u.%u:%u", tag, peer.ip >> 24, (peer.ip >> 16) & 0xFF, (peer.ip >> 8) & 0xFF,
          peer.ip & 0xFF, peer.port);
  for (int i = 0; i < len; ++i) fprintf(g_dump_file, " %02x", data[i]);
  fputc('\n', g_dump_file);
  fflush(g_dump_file);
}

void reset_transport() {
  if (g_dump_file != nullptr) fclose(g_dump_file);
  g_dump_file = nullptr;
  g_dump_state = DumpState::Undecided;
  g_last_error_name = nullptr;
  g_batching = false;
  g_batch_count = 0;
  g_batch_used = 0;
  g_batch_mode = BatchMode::Unknown;
}

void transport_socket_opened() {
  g_batch_mode = BatchMode::Unknown;
  int receive_bytes = 0;
  int send_bytes = 0;
  if (g_platform.udp_buffer_sizes(g_state.socket, &receive_bytes, &send_bytes)) {
    log_printf("Socket buffers: receive %d bytes, send %d bytes\n", receive_bytes, send_bytes);
  }
}

void receive_datagrams() {
  // One byte beyond what is received, so a handler may terminate a
  // full-length text in place. Static: too large for the stack.
  static uint8_t bufs[RECEIVE_BATCH_DATAGRAMS][RECEIVE_BUFFER_SIZE + 1];
  static InDatagram list[RECEIVE_BATCH_DATAGRAMS];
  static bool list_ready = false;  // only a receive's length and sender change
  if (!list_ready) {
    for (int k = 0; k < RECEIVE_BATCH_DATAGRAMS; ++k) list[k] = InDatagram{bufs[k], RECEIVE_BUFFER_SIZE, 0, {}};
    list_ready = true;
  }
  for (;;) {
    int wsa_error = 0;
    int count = g_platform.udp_recv_batch(g_state.socket, list, RECEIVE_BATCH_DATAGRAMS, &wsa_error);
    if (count < 0) {
      if (wsa_error != WSAEWOULDBLOCK && wsa_error != WSAEINTR) report_socket_error("recvfrom", wsa_error);
      return;
    }
    // What the handlers will read, asked for before the first of them waits.
    for (int k = 0; k < count; ++k) {
      if (list[k].len > 0 && list[k].buf[0] == MSG_STATE_UPDATE) prefetch_state_update(list[k].buf, list[k].len);
    }
    for (int k = 0; k < count; ++k) {
      uint8_t* buf = list[k].buf;
      int len = list[k].len;
      // An empty datagram carries nothing; ending the pump on it would let a
      // trickle of them hold back everyone else's traffic.
      if (len < 1) continue;
      buf[len] = 0;
      dump_datagram("recv", buf, len, list[k].from);
      dispatch_datagram(buf, len, list[k].from);
    }
    // A short batch emptied the socket: asking again would only be told so.
    if (count < RECEIVE_BATCH_DATAGRAMS) return;
  }
}

namespace {

// What follows a send, batched or not: the dump line and the error report.
int finish_send(const OutDatagram& d) {
  if (d.result < 0 && d.wsa_error == WSAEWOULDBLOCK) return -1;  // a full buffer loses it quietly
  dump_datagram("send", d.data, d.len, d.to);
  if (d.result < 0 && d.wsa_error != WSAEINTR) report_socket_error("sendto", d.wsa_error);
  return d.result;
}

int send_now(const uint8_t* data, int len, const IpAddress& to) {
  OutDatagram d{data, len, to, -1, 0};
  d.result = g_platform.udp_send(g_state.socket, data, len, to, &d.wsa_error);
  return finish_send(d);
}

}  // namespace

int send_datagram(const uint8_t* data, int len, const IpAddress& to) {
  if (!g_batching || len > SEND_BATCH_BYTES) {
    flush_datagrams();  // keeps the order should anything be queued
    return send_now(data, len, to);
  }
  uint8_t* copy = reserve_datagram(len);
  if (len > 0) memcpy(copy, data, static_cast<size_t>(len));
  commit_datagram(len, to);
  return len;
}

uint8_t* reserve_datagram(int len) {
  if (!g_batching || len < 0 || len > SEND_BATCH_BYTES) return nullptr;
  if (g_batch_count == SEND_BATCH_DATAGRAMS || g_batch_used + len > SEND_BATCH_BYTES) flush_datagrams();
  return g_batch_bytes + g_batch_used;
}

void commit_datagram(int len, const IpAddress& to) {
  g_batch[g_batch_count++] = OutDatagram{g_batch_bytes + g_batch_used, len, to, -1, 0};
  g_batch_used += len;
}

void flush_datagrams() {
  if (g_batch_count == 0) return;
  g_platform.udp_send_batch(g_state.socket, g_batch, g_batch_count, &g_batch_mode);
  bool dumping = dump_is_on();
  for (int k = 0; k < g_batch_count; ++k) {
    if (dumping || g_batch[k].result < 0) finish_send(g_batch[k]);  // else there is nothing to write
  }
  g_batch_count = 0;
  g_batch_used = 0;
}

void set_send_batching(bool on) {
  if (!on) flush_datagrams();
  g_batching = on;
}

void send_padded16(uint8_t type, uint32_t value, const IpAddress& to) {
  uint8_t d[16] = {};
  d[0] = type;
  put_u32(d + 1, value);
  send_datagram(d, sizeof d, to);
}

void send_notice(const char* text, const IpAddress& to) {
  uint8_t d[1 + NOTICE_TEXT_MAX];
  d[0] = MSG_NOTICE;
  size_t n = strnlen(text, NOTICE_TEXT_MAX);
  memcpy(d + 1, text, n);
  send_datagram(d, static_cast<int>(1 + n), to);
}
