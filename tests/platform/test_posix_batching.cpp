// The real batch send and receive over loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/socket_errors.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

const Platform kPosix = posix_platform();

uint16_t port_of(int sock) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct Socket {
  int fd = INVALID_SOCKET_HANDLE;
  Socket() {
    const char* op = nullptr;
    int err = 0;
    fd = kPosix.udp_open(kLoopback, 0, &op, &err);
    EXPECT_NE(fd, INVALID_SOCKET_HANDLE);
    EXPECT_TRUE(kPosix.udp_set_nonblocking(fd));
  }
  ~Socket() { kPosix.udp_close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  IpAddress address() const { return IpAddress{kLoopback, port_of(fd)}; }
};

// Everything waiting on the socket, read one at a time, until it stays quiet.
std::vector<std::vector<uint8_t>> drain(int sock, size_t expected) {
  std::vector<std::vector<uint8_t>> got;
  uint8_t buf[70000];
  for (;;) {
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) {
      got.emplace_back(buf, buf + n);
      continue;
    }
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, got.size() < expected ? 2000 : 20) <= 0) return got;
  }
}

std::vector<uint8_t> pattern(int i, int len) {
  std::vector<uint8_t> d(static_cast<size_t>(len));
  for (int k = 0; k < len; ++k) d[static_cast<size_t>(k)] = static_cast<uint8_t>(i * 31 + k * 7);
  if (len >= 2) {
    d[0] = static_cast<uint8_t>(i);
    d[1] = static_cast<uint8_t>(i >> 8);
  }
  return d;
}

// A burst shaped like a server pass: per receiver a run of equal datagrams
// with a shorter last; runs longer than one segmented send may carry; runs
// broken by a longer datagram; receivers taking turns datagram by datagram.
struct Burst {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<int> receiver;
  std::vector<OutDatagram> list;

  explicit Burst(int receivers) {  // two or more
    auto add = [&](int r, int len) {
      bytes.push_back(pattern(static_cast<int>(bytes.size()), len));
      receiver.push_back(r);
    };
    for (int r = 0; r < receivers; ++r) {
      for (int k = 0; k < 20; ++k) add(r, 487);
      add(r, 111);
    }
    for (int k = 0; k < 70; ++k) add(0, 1000);  // past 64 segments and 65507 bytes
    add(1, 500);
    add(1, 300);
    add(1, 500);  // longer than the one before: a new run
    add(1, 500);
    for (int k = 0; k < 30; ++k) add(k % receivers, 16 + k);
  }

  // As in the server's send queue, most datagrams lie back to back in one
  // store, so a run of them goes to the kernel as one piece; every fifth
  // lies apart, which splits such pieces. The receiver must not see the
  // difference.
  std::vector<uint8_t> store;
  void address(const std::vector<IpAddress>& to) {
    list.clear();
    size_t total = 0;
    for (const auto& b : bytes) total += b.size();
    store.assign(total, 0);
    size_t at = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const IpAddress& peer = to[static_cast<size_t>(receiver[i])];
      const uint8_t* p = bytes[i].data();
      if (i % 5 != 4) {
        memcpy(store.data() + at, bytes[i].data(), bytes[i].size());
        p = store.data() + at;
      }
      at += bytes[i].size();
      list.push_back(OutDatagram{p, static_cast<int>(bytes[i].size()), peer, -2, 0});
    }
  }

  // Each receiver got exactly its datagrams, in order, and each was reported sent.
  void check(const std::vector<Socket>& receivers) const {
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i].result, static_cast<int>(bytes[i].size())) << "datagram " << i << " error " << list[i].wsa_error;
    }
    for (size_t r = 0; r < receivers.size(); ++r) {
      std::vector<std::vector<uint8_t>> expected;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (receiver[i] == static_cast<int>(r)) expected.push_back(bytes[i]);
      }
      std::vector<std::vector<uint8_t>> got = drain(receivers[r].fd, expected.size());
      ASSERT_EQ(got.size(), expected.size()) << "receiver " << r;
      for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], expected[k]) << "receiver " << r << " datagram " << k;
    }
  }
};

TEST(PosixBatchingTest, BurstArrivesIntactAndInOrderInEveryMode) {
  struct Case {
    BatchMode start;
    BatchMode after;
  };
  const Case cases[] = {
      {BatchMode::Unknown, BatchMode::Segmented},  // any kernel of the last years segments
      {BatchMode::Segmented, BatchMode::Segmented},
      {BatchMode::Plain, BatchMode::Plain},
      {BatchMode::Single, BatchMode::Single},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.start));
    Socket sender;
    std::vector<Socket> receivers(3);
    Burst burst(3);
    burst.address({receivers[0].address(), receivers[1].address(), receivers[2].address()});
    BatchMode mode = c.start;
    kPosix.udp_send_batch(sender.fd, burst.list.data(), static_cast<int>(burst.list.size()), &mode);
    EXPECT_EQ(mode, c.after);
    burst.check(receivers);
  }
}

TEST(PosixBatchingTest, RefusedSegmentingFallsBackAndIsRemembered) {
  Socket sender;
  // Without checksums the kernel refuses to segment, and only then.
  int on = 1;
  ASSERT_EQ(setsockopt(sender.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  std::vector<Socket> receivers(2);
  Burst burst(2);
  burst.address({receivers[0].address(), receivers[1].address()});
  BatchMode mode = BatchMode::Segmented;
  kPosix.udp_send_batch(sender.fd, burst.list.data(), static_cast<int>(burst.list.size()), &mode);
  EXPECT_EQ(mode, BatchMode::Plain);
  burst.check(receivers);
}

TEST(PosixBatchingTest, ADatagramsOwnFaultLeavesSegmentingOn) {
  Socket sender;
  std::vector<Socket> receivers(2);
  Burst burst(2);
  burst.address({receivers[0].address(), receivers[1].address()});
  // The kernel rejects port 0 with the same error it gives a refused
  // segmented send; the datagrams fail, segmenting stays.
  std::vector<uint8_t> bad(40, 0xEE);
  std::vector<OutDatagram> list;
  for (int k = 0; k < 3; ++k) list.push_back(OutDatagram{bad.data(), 40, IpAddress{kLoopback, 0}, -2, 0});
  list.insert(list.end(), burst.list.begin(), burst.list.end());
  BatchMode mode = BatchMode::Segmented;
  kPosix.udp_send_batch(sender.fd, list.data(), static_cast<int>(list.size()), &mode);
  EXPECT_EQ(mode, BatchMode::Segmented);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(list[static_cast<size_t>(k)].result, -1);
    EXPECT_STREQ(wsa_error_name(list[static_cast<size_t>(k)].wsa_error), "WSAEINVAL");
  }
  std::copy(list.begin() + 3, list.end(), burst.list.begin());
  burst.check(receivers);
}

TEST(PosixBatchingTest, BatchReceiveTakesABurstInOrder) {
  Socket receiver;
  Socket sender;
  const int total = 150;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < total; ++i) {
    int len = i == 10 ? 0 : i == 20 ? 1100 : 1 + (i * 53) % 600;  // an empty one; one longer than the buffer
    sent.push_back(pattern(i, len));
    int err = 0;
    ASSERT_EQ(kPosix.udp_send(sender.fd, sent.back().data(), len, receiver.address(), &err), len);
  }
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(1023));
  std::vector<InDatagram> list(64);
  std::vector<std::vector<uint8_t>> got;
  int calls = 0;
  int err = 0;
  while (static_cast<int>(got.size()) < total) {
    for (size_t k = 0; k < list.size(); ++k) list[k] = InDatagram{bufs[k].data(), 1023, -2, {}};
    int n = kPosix.udp_recv_batch(receiver.fd, list.data(), 64, &err);
    if (n < 0) {
      ASSERT_EQ(err, WSAEWOULDBLOCK);
      pollfd pfd{receiver.fd, POLLIN, 0};
      ASSERT_GT(poll(&pfd, 1, 2000), 0) << "received " << got.size();
      continue;
    }
    ++calls;
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 64);
    for (int k = 0; k < n; ++k) {
      const InDatagram& d = list[static_cast<size_t>(k)];
      EXPECT_TRUE(d.from == sender.address());
      got.emplace_back(d.buf, d.buf + d.len);
    }
  }
  EXPECT_LT(calls, total / 2);  // it took them in batches
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    std::vector<uint8_t> expected = sent[static_cast<size_t>(i)];
    if (expected.size() > 1023) expected.resize(1023);  // cut to the buffer
    ASSERT_EQ(got[static_cast<size_t>(i)], expected) << i;
  }
  EXPECT_EQ(kPosix.udp_recv_batch(receiver.fd, list.data(), 64, &err), -1);
  EXPECT_EQ(err, WSAEWOULDBLOCK);
}

TEST(PosixBatchingTest, FallbackReceiveTakesWhatWaitsAndDoesNotWaitForMore) {
  const char* op = nullptr;
  int err = 0;
  int blocking = kPosix.udp_open(kLoopback, 0, &op, &err);  // left blocking: a wait for more would hang here
  ASSERT_NE(blocking, INVALID_SOCKET_HANDLE);
  Socket sender;
  IpAddress to{kLoopback, port_of(blocking)};
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> d = pattern(i, 10 + i);
    ASSERT_EQ(kPosix.udp_send(sender.fd, d.data(), static_cast<int>(d.size()), to, &err), static_cast<int>(d.size()));
  }
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(1023));
  std::vector<InDatagram> list(64);
  for (size_t k = 0; k < list.size(); ++k) list[k] = InDatagram{bufs[k].data(), 1023, -2, {}};
  ASSERT_EQ(posix_recv_one_at_a_time(blocking, list.data(), 64, &err), 3);
  for (int i = 0; i < 3; ++i) {
    const InDatagram& d = list[static_cast<size_t>(i)];
    EXPECT_TRUE(d.from == sender.address());
    EXPECT_EQ(std::vector<uint8_t>(d.buf, d.buf + d.len), pattern(i, 10 + i));
  }
  ASSERT_TRUE(kPosix.udp_set_nonblocking(blocking));
  EXPECT_EQ(posix_recv_one_at_a_time(blocking, list.data(), 64, &err), -1);
  EXPECT_EQ(err, WSAEWOULDBLOCK);
  kPosix.udp_close(blocking);
}

TEST(PosixBatchingTest, OpenedSocketsGetLargerBuffersThanTheDefault) {
  Socket opened;
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(plain, 0);
  int receive_default = 0, send_default = 0, receive_bytes = 0, send_bytes = 0;
  ASSERT_TRUE(kPosix.udp_buffer_sizes(plain, &receive_default, &send_default));
  close(plain);
  ASSERT_TRUE(kPosix.udp_buffer_sizes(opened.fd, &receive_bytes, &send_bytes));
  EXPECT_GT(receive_bytes, receive_default);
  EXPECT_GT(send_bytes, send_default);
}

}  // namespace
