#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/socket_errors.h"
#include "platform/spin.h"

namespace {

int64_t g_spin_stretch_ns = SPIN_STRETCH_INITIAL_NS;

int64_t posix_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until shortly before the deadline, then watches the clock.
void posix_wait_until_ns(int64_t deadline_ns) {
  int64_t sleep_until = deadline_ns - g_spin_stretch_ns;
  if (posix_monotonic_ns() < sleep_until) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(sleep_until / 1000000000);
    ts.tv_nsec = static_cast<long>(sleep_until % 1000000000);
    // EINTR (a signal) just ends the sleep early; the spin below covers it.
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == 0) {
      g_spin_stretch_ns = next_spin_stretch(g_spin_stretch_ns, posix_monotonic_ns() - sleep_until);
    }
  }
  while (posix_monotonic_ns() < deadline_ns) {
  }
}

int64_t posix_wall_clock() { return static_cast<int64_t>(time(nullptr)); }

sockaddr_in to_sockaddr(uint32_t ip, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

// When 160 clients join, every join is told to every client and the
// acknowledgements come back together: tens of thousands of datagrams at once,
// which a default receive buffer drops. A full pass sends about a megabyte.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
constexpr int SEND_BUFFER_BYTES = 4 * 1024 * 1024;

// The FORCE options pass the system limit but need privilege; without it the
// plain option gets as much as the limit allows.
void size_socket_buffer(int sock, int force_option, int option, int bytes) {
  if (setsockopt(sock, SOL_SOCKET, force_option, &bytes, sizeof bytes) == 0) return;
  setsockopt(sock, SOL_SOCKET, option, &bytes, sizeof bytes);
}

int posix_udp_open(uint32_t ip, uint16_t port, const char** failed_op, int* wsa_error) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    *failed_op = "socket";
    *wsa_error = wsa_code_from_errno(errno);
    return INVALID_SOCKET_HANDLE;
  }
  size_socket_buffer(sock, SO_RCVBUFFORCE, SO_RCVBUF, RECEIVE_BUFFER_BYTES);
  size_socket_buffer(sock, SO_SNDBUFFORCE, SO_SNDBUF, SEND_BUFFER_BYTES);
  sockaddr_in sa = to_sockaddr(ip, port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *failed_op = "bind";
    *wsa_error = wsa_code_from_errno(errno);
    close(sock);
    return INVALID_SOCKET_HANDLE;
  }
  return sock;
}

bool posix_udp_set_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

int receive_from(int sock, uint8_t* buf, int cap, IpAddress* from, int* wsa_error, int flags) {
  sockaddr_in sa;
  socklen_t sa_len = sizeof sa;
  ssize_t n = recvfrom(sock, buf, static_cast<size_t>(cap), flags, reinterpret_cast<sockaddr*>(&sa), &sa_len);
  if (n < 0) {
    *wsa_error = wsa_code_from_errno(errno);
    return -1;
  }
  from->ip = ntohl(sa.sin_addr.s_addr);
  from->port = ntohs(sa.sin_port);
  return static_cast<int>(n);
}

int posix_udp_recv(int sock, uint8_t* buf, int cap, IpAddress* from, int* wsa_error) {
  return receive_from(sock, buf, cap, from, wsa_error, 0);
}

int posix_udp_send(int sock, const uint8_t* buf, int len, const IpAddress& to, int* wsa_error) {
  sockaddr_in sa = to_sockaddr(to.ip, to.port);
  ssize_t n = sendto(sock, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) {
    *wsa_error = wsa_code_from_errno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

void posix_udp_close(int sock) {
  if (sock >= 0) close(sock);
}

// The limits of one segmented send on every kernel that has UDP_SEGMENT.
constexpr int MAX_SEGMENTS = 64;
constexpr int MAX_SEGMENTED_BYTES = 65507;  // one IPv4 UDP payload
// Datagrams per sendmmsg call; the kernel takes at most 1024 messages.
constexpr int DATAGRAMS_PER_CALL = 1024;

// The messages of one sendmmsg call. Static: the server has one thread and
// these are too large for its stack.
struct SendCall {
  mmsghdr msgs[DATAGRAMS_PER_CALL];
  sockaddr_in addrs[DATAGRAMS_PER_CALL];
  iovec iovs[DATAGRAMS_PER_CALL];
  struct {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } controls[DATAGRAMS_PER_CALL];
  int first[DATAGRAMS_PER_CALL + 1];  // the list index each message starts at
  int count;
};
SendCall g_send_call;

// How many datagrams from list[start] can go as one segmented send: same
// destination, all as long as the first except a shorter last one.
int segment_run(const OutDatagram* list, int start, int end) {
  const OutDatagram& head = list[start];
  int segment = head.len;
  if (segment <= 0) return 1;
  int total = segment;
  int n = 1;
  while (start + n < end && n < MAX_SEGMENTS) {
    const OutDatagram& next = list[start + n];
    int size = next.len;
    if (!(next.to == head.to) || size <= 0 || size > segment || total + size > MAX_SEGMENTED_BYTES) break;
    total += size;
    ++n;
    if (size < segment) break;  // only the last segment may be shorter
  }
  return n;
}

// Fills g_send_call with messages for list[start..) and returns the index
// after the last datagram they cover.
int build_send_call(const OutDatagram* list, int start, int count, bool segmented) {
  SendCall& c = g_send_call;
  int end = count - start > DATAGRAMS_PER_CALL ? start + DATAGRAMS_PER_CALL : count;
  c.count = 0;
  int iov_used = 0;
  int i = start;
  while (i < end) {
    int run = segmented ? segment_run(list, i, end) : 1;
    int m = c.count++;
    c.first[m] = i;
    c.addrs[m] = to_sockaddr(list[i].to.ip, list[i].to.port);
    msghdr& h = c.msgs[m].msg_hdr;
    memset(&h, 0, sizeof h);
    h.msg_name = &c.addrs[m];
    h.msg_namelen = sizeof c.addrs[m];
    h.msg_iov = &c.iovs[iov_used];
    int message_start = iov_used;
    // Datagrams that lie back to back in memory go as one piece: the kernel
    // copies one long piece much faster than many short ones.
    for (int k = 0; k < run; ++k) {
      const OutDatagram& d = list[i + k];
      if (d.len <= 0) continue;
      if (iov_used > message_start) {
        iovec& last = c.iovs[iov_used - 1];
        if (static_cast<const uint8_t*>(last.iov_base) + last.iov_len == d.data) {
          last.iov_len += static_cast<size_t>(d.len);
          continue;
        }
      }
      c.iovs[iov_used++] = iovec{const_cast<uint8_t*>(d.data), static_cast<size_t>(d.len)};
    }
    h.msg_iovlen = static_cast<size_t>(iov_used - message_start);
    if (run > 1) {
      h.msg_control = c.controls[m].bytes;
      h.msg_controllen = sizeof c.controls[m].bytes;
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segment = static_cast<uint16_t>(list[i].len);
      memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    }
    c.msgs[m].msg_len = 0;
    i += run;
  }
  c.first[c.count] = i;
  return i;
}

void set_results(OutDatagram* list, int from, int to, int err) {
  for (int k = from; k < to; ++k) {
    list[k].result = err == 0 ? list[k].len : -1;
    list[k].wsa_error = err == 0 ? 0 : wsa_code_from_errno(err);
  }
}

void posix_udp_send_batch(int sock, OutDatagram* list, int count, BatchMode* mode) {
  if (*mode == BatchMode::Unknown) {
    // Kernels without segmentation would ignore the control message and send
    // one oversized datagram, so ask before the first use.
    int segment = 0;
    socklen_t len = sizeof segment;
    bool can_segment = getsockopt(sock, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
    *mode = can_segment ? BatchMode::Segmented : BatchMode::Plain;
  }
  // A refused segmented send is retried unsegmented. Should the first
  // datagram fail the same way on its own, the fault was the datagram's (an
  // address the kernel rejects), not the segmenting, which stays in use.
  int checking = -1;
  int checking_errno = 0;
  int i = 0;
  while (i < count) {
    if (*mode == BatchMode::Single) {
      list[i].wsa_error = 0;
      list[i].result = posix_udp_send(sock, list[i].data, list[i].len, list[i].to, &list[i].wsa_error);
      ++i;
      continue;
    }
    build_send_call(list, i, count, *mode == BatchMode::Segmented);
    SendCall& c = g_send_call;
    int sent = sendmmsg(sock, c.msgs, static_cast<unsigned>(c.count), 0);
    if (sent > 0) {
      for (int m = 0; m < sent; ++m) {
        if (c.first[m + 1] - c.first[m] == 1) {
          list[c.first[m]].result = static_cast<int>(c.msgs[m].msg_len);
          list[c.first[m]].wsa_error = 0;
        } else {
          set_results(list, c.first[m], c.first[m + 1], 0);
        }
      }
      checking = -1;
      i = c.first[sent];
      continue;  // a short count means message `sent` failed; the next call tells why
    }
    int err = errno;
    if (err == ENOSYS) {
      *mode = BatchMode::Single;
      continue;
    }
    bool run = c.first[1] - c.first[0] > 1;
    if (run && (err == EIO || err == EINVAL)) {
      *mode = BatchMode::Plain;
      checking = i;
      checking_errno = err;
      continue;
    }
    if (checking == i && err == checking_errno) *mode = BatchMode::Segmented;
    checking = -1;
    set_results(list, c.first[0], c.first[1], err);
    i = c.first[1];
  }
}

// Datagrams per recvmmsg call.
constexpr int RECEIVES_PER_CALL = 64;

struct ReceiveCall {
  mmsghdr msgs[RECEIVES_PER_CALL];
  sockaddr_in addrs[RECEIVES_PER_CALL];
  iovec iovs[RECEIVES_PER_CALL];
};
ReceiveCall g_receive_call;

}  // namespace

// Without recvmmsg: single receives until the socket is empty, an error
// held for the next call when datagrams came before it, as recvmmsg does.
int posix_recv_one_at_a_time(int sock, InDatagram* list, int max, int* wsa_error) {
  static int held_sock = -1;
  static int held_error = 0;
  if (held_error != 0 && held_sock == sock) {
    *wsa_error = held_error;
    held_error = 0;
    return -1;
  }
  held_error = 0;
  int n = 0;
  while (n < max) {
    int error = 0;
    // Waits, on a blocking socket, for the first datagram only.
    int len = receive_from(sock, list[n].buf, list[n].cap, &list[n].from, &error, n == 0 ? 0 : MSG_DONTWAIT);
    if (len < 0) {
      if (n == 0) {
        *wsa_error = error;
        return -1;
      }
      if (error != WSAEWOULDBLOCK) {
        held_sock = sock;
        held_error = error;
      }
      break;
    }
    list[n++].len = len;
  }
  return n;
}

namespace {

int posix_udp_recv_batch(int sock, InDatagram* list, int max, int* wsa_error) {
  if (max > RECEIVES_PER_CALL) max = RECEIVES_PER_CALL;
  ReceiveCall& c = g_receive_call;
  // The caller passes the same buffers every time: only the address length,
  // which the kernel overwrites, needs setting again.
  for (int k = 0; k < max; ++k) {
    msghdr& h = c.msgs[k].msg_hdr;
    if (c.iovs[k].iov_base != list[k].buf || c.iovs[k].iov_len != static_cast<size_t>(list[k].cap) ||
        h.msg_iov != &c.iovs[k]) {
      c.iovs[k].iov_base = list[k].buf;
      c.iovs[k].iov_len = static_cast<size_t>(list[k].cap);
      memset(&h, 0, sizeof h);
      h.msg_name = &c.addrs[k];
      h.msg_iov = &c.iovs[k];
      h.msg_iovlen = 1;
    }
    h.msg_namelen = sizeof c.addrs[k];
  }
  // MSG_WAITFORONE: a blocking socket waits for the first datagram only, as
  // a single receive would.
  int n = recvmmsg(sock, c.msgs, static_cast<unsigned>(max), MSG_WAITFORONE, nullptr);
  if (n < 0) {
    if (errno == ENOSYS) return posix_recv_one_at_a_time(sock, list, max, wsa_error);
    *wsa_error = wsa_code_from_errno(errno);
    return -1;
  }
  for (int k = 0; k < n; ++k) {
    list[k].len = static_cast<int>(c.msgs[k].msg_len);
    list[k].from.ip = ntohl(c.addrs[k].sin_addr.s_addr);
    list[k].from.port = ntohs(c.addrs[k].sin_port);
  }
  return n;
}

bool posix_udp_buffer_sizes(int sock, int* receive_bytes, int* send_bytes) {
  socklen_t len = sizeof *receive_bytes;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, receive_bytes, &len) != 0) return false;
  len = sizeof *send_bytes;
  return getsockopt(sock, SOL_SOCKET, SO_SNDBUF, send_bytes, &len) == 0;
}

const char* posix_get_env(const char* name) { return getenv(name); }

int posix_run_command(const char* command_line) { return system(command_line); }

void posix_random_bytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();  // no random source on a Linux host is a broken host
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

volatile std::sig_atomic_t* g_shutdown_target = nullptr;

void on_shutdown_signal(int) {
  volatile std::sig_atomic_t* counter = g_shutdown_target;
  if (counter != nullptr && *counter == 0) *counter = 1;
}

}  // namespace

Platform posix_platform() {
  return Platform{posix_monotonic_ns,   posix_wait_until_ns,    posix_wall_clock,
                  posix_udp_open,       posix_udp_set_nonblocking, posix_udp_recv,
                  posix_udp_send,       posix_udp_close,        posix_udp_send_batch,
                  posix_udp_recv_batch, posix_udp_buffer_sizes, posix_get_env,
                  posix_run_command,    posix_random_bytes};
}

Platform g_platform = posix_platform();

void platform_init() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

void advise_huge_pages(void* start, size_t len) { madvise(start, len, MADV_HUGEPAGE); }

void install_shutdown_handler(volatile std::sig_atomic_t* counter) {
  g_shutdown_target = counter;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking receive must return
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
