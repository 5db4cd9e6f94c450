/*
 * Checks the host's real POSIX platform with no fake: a new UDP socket's close-on-exec flag, a
 * nonblocking receive, a bind failure reported by operation and code, and the errno to Windows
 * Sockets code and name mapping. It also checks the monotonic clock and its deadline wait.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/socket_errors.h"

namespace {

TEST(PosixPlatformTest, SocketIsCloseOnExecAndReportsBindErrorsByName) {
  Platform real = posix_platform();
  const char* op = nullptr;
  int err = 0;
  // Port 0 lets the system choose a free port on loopback.
  int sock = real.udp_open(0x7F000001, 0, &op, &err);
  ASSERT_GE(sock, 0);
  // Commands the server runs must never inherit its port.
  EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(real.udp_set_nonblocking(sock));
  uint8_t buf[4];
  IpAddress from;
  // With nothing sent, the nonblocking receive returns -1 and the would-block code instead of
  // waiting.
  EXPECT_EQ(real.udp_recv(sock, buf, sizeof buf, &from, &err), -1);
  EXPECT_EQ(err, WSAEWOULDBLOCK);
  real.udp_close(sock);

  // An address this host does not have cannot be bound.
  EXPECT_EQ(real.udp_open(0x01020304, 0, &op, &err), INVALID_SOCKET_HANDLE);
  EXPECT_STREQ(op, "bind");
  EXPECT_STREQ(wsa_error_name(err), "Programmer too lazy error");  // WSAEADDRNOTAVAIL has no name
}

TEST(PosixPlatformTest, ErrnoMapsOntoTheWindowsSocketsNames) {
  struct Case {
    int err;
    const char* name;
  };
  const Case cases[] = {
      {EFAULT, "WSAEFAULT"},         {EINVAL, "WSAEINVAL"},         {EINPROGRESS, "WSAEINPROGRESS"},
      {ENOTSOCK, "WSAENOTSOCK"},     {EBADF, "WSAENOTSOCK"},        {EMSGSIZE, "WSAEMSGSIZE"},
      {EOPNOTSUPP, "WSAEOPNOTSUPP"}, {ENETDOWN, "WSAENETDOWN"},     {ENETRESET, "WSAENETRESET"},
      {ECONNRESET, "WSAECONNRESET"}, {ECONNREFUSED, "WSAECONNRESET"}, {EISCONN, "WSAEISCONN"},
      {ESHUTDOWN, "WSAESHUTDOWN"},   {ETIMEDOUT, "WSAETIMEDOUT"},   {EADDRINUSE, "Programmer too lazy error"},
      {EPERM, "Programmer too lazy error"},
  };
  // Several errno values share one name: EBADF maps to WSAENOTSOCK and ECONNREFUSED to
  // WSAECONNRESET. Codes with no named entry print the catch-all text.
  for (const Case& c : cases) EXPECT_STREQ(wsa_error_name(wsa_code_from_errno(c.err)), c.name) << c.err;
  EXPECT_EQ(wsa_code_from_errno(EAGAIN), WSAEWOULDBLOCK);
  EXPECT_EQ(wsa_code_from_errno(EINTR), WSAEINTR);
}

TEST(PosixPlatformTest, ClockIsMonotonicAndWaitReachesTheDeadline) {
  Platform real = posix_platform();
  int64_t t0 = real.monotonic_ns();
  real.wait_until_ns(t0 + 2000000);  // 2 ms
  EXPECT_GE(real.monotonic_ns(), t0 + 2000000);
  real.wait_until_ns(t0);  // a deadline in the past returns at once
  // The wall clock is checked only against a fixed lower bound, never against an exact value.
  EXPECT_GT(real.wall_clock(), 1600000000);
}

}  // namespace
