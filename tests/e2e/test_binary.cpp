// The real binary on 127.0.0.1: start, stop by signal, redirect mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <csignal>
#include <regex>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Prefix of the example track files; ZR_SOURCE_DIR comes from the build as a string that names the
// source tree.
const std::string kExamples = std::string(ZR_SOURCE_DIR) + "/examples/";

TEST(BinaryTest, ServesUntilSigtermThenExitsZero) {
  TempDir dir;
  uint16_t port = free_udp_port();
  ServerProcess p = start_server({"--address", "127.0.0.1", "--port", std::to_string(port),
                                  kExamples + "sandpit.trackinfo"},
                                 dir.file("log"));
  // The start banner is the readiness signal; if it does not appear within 5 s, the assertion
  // prints the whole log.
  ASSERT_TRUE(wait_for_log(p, "Server started (zrserver ", 5000)) << read_file(p.log_path);
  kill(p.pid, SIGTERM);
  // Status 0 after SIGTERM means the signal leads to an orderly exit, not to death by the signal.
  EXPECT_EQ(wait_server(p, 5000), 0);
  // regex_match must cover the whole log, so any extra line fails the test; only the buffer sizes
  // vary between machines, so they are matched as digits.
  EXPECT_TRUE(std::regex_match(read_file(p.log_path),
                               std::regex("Server started \\(zrserver 0\\.1\\.0 for Linux\\)\n"
                                          "Socket buffers: receive [0-9]+ bytes, send [0-9]+ bytes\n")))
      << read_file(p.log_path);
}

TEST(BinaryTest, StartupFailuresExitOne) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  uint16_t taken_port = 0;
  UdpClient holder;  // holds a port so that the server's bind fails
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(holder.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    taken_port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // Each case expects status 1 and this exact log: no track argument, a port that is not a number,
  // and a busy port, where the banner is written before bind fails.
  const Case cases[] = {
      {{}, "No tracks specified\n"},
      {{"--port", "x", kExamples + "sandpit.trackinfo"}, "Parameter for --port is not a valid integer\n"},
      {{"--address", "127.0.0.1", "--port", std::to_string(taken_port), kExamples + "sandpit.trackinfo"},
       "Server started (zrserver 0.1.0 for Linux)\nbind: Programmer too lazy error\n"},
  };
  for (const Case& c : cases) {
    ServerProcess p = start_server(c.args, dir.file("log"));
    EXPECT_EQ(wait_server(p, 5000), 1);
    EXPECT_EQ(read_file(p.log_path), c.log);
  }
}

TEST(BinaryTest, RedirectModeAnswersConnectRequests) {
  TempDir dir;
  uint16_t port = free_udp_port();
  std::string target = "race.example.org:19800";
  ServerProcess p = start_server({"--address=127.0.0.1", "--port=" + std::to_string(port), "--redirect", target},
                                 dir.file("log"));
  UdpClient client;
  // Too short (20 bytes) and wrong type: no answer.
  client.send_to(port, std::vector<uint8_t>(20, 0));
  std::vector<uint8_t> wrong_type(21, 0);
  wrong_type[0] = 3;
  client.send_to(port, wrong_type);
  // A 21-byte connect of all zeros with four marker bytes at offsets 13 to 16; the reply must echo
  // them at offsets 1 to 4.
  std::vector<uint8_t> connect(21, 0);
  connect[13] = 0xDE;
  connect[14] = 0xAD;
  connect[15] = 0xBE;
  connect[16] = 0xEF;
  // The server may not be bound yet when the first datagrams go out: retry.
  std::vector<uint8_t> reply;
  // Up to 50 tries of 100 ms each give the server about five seconds to bind.
  for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
    client.send_to(port, connect);
    reply = client.receive(100);
  }
  ASSERT_EQ(reply.size(), 132u);
  std::vector<uint8_t> expected(132, 0);
  expected[0] = 25;
  expected[1] = 0xDE;
  expected[2] = 0xAD;
  expected[3] = 0xBE;
  expected[4] = 0xEF;
  // The 22-character target fills offsets 5 to 26; the rest of the 132 bytes stays zero.
  std::copy(target.begin(), target.end(), expected.begin() + 5);
  EXPECT_EQ(reply, expected);
  // Only answers to the connect requests arrive.
  while (!(reply = client.receive(100)).empty()) EXPECT_EQ(reply, expected);

  kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_server(p, 5000), 0);
  // Redirect mode is expected to write nothing to the log, not even the start banner.
  EXPECT_EQ(read_file(p.log_path), "");
}

TEST(BinaryTest, RedirectTextOfMaximumLengthFillsTheReply) {
  TempDir dir;
  uint16_t port = free_udp_port();
  // 127 characters fill the 132-byte reply after its 5-byte head exactly (5 + 127 = 132), so no
  // zero byte is left after the text.
  std::string target(127, 'r');
  ServerProcess p = start_server({"--address=127.0.0.1", "--port=" + std::to_string(port), "--redirect=" + target},
                                 dir.file("log"));
  UdpClient client;
  std::vector<uint8_t> reply;
  for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
    // A 40-byte zero datagram is longer than the 21-byte connect, yet it must still be answered.
    client.send_to(port, std::vector<uint8_t>(40, 0));
    reply = client.receive(100);
  }
  ASSERT_EQ(reply.size(), 132u);
  EXPECT_EQ(std::string(reply.begin() + 5, reply.end()), target);
  // SIGINT must end the server with status 0, as SIGTERM does.
  kill(p.pid, SIGINT);
  EXPECT_EQ(wait_server(p, 5000), 0);
}

}  // namespace
