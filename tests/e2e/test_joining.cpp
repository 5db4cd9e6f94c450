// A client joins the real binary over loopback with the password challenge.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "net/rmd160.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Little-endian 32-bit read; the caller must make sure that index at + 3 exists, since operator[]
// does not check it.
uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) | static_cast<uint32_t>(v[at + 1]) << 8 |
         static_cast<uint32_t>(v[at + 2]) << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// Waits for the first datagram of the given type, skipping others.
std::vector<uint8_t> receive_type(const UdpClient& client, uint8_t type, int timeout_ms) {
  // The loop counts 50 ms slices, not clock time: a datagram of another type ends its slice early,
  // so a stream of them shortens the whole wait.
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    std::vector<uint8_t> d = client.receive(50);
    if (!d.empty() && d[0] == type) return d;
  }
  return {};
}

TEST(JoiningTest, PasswordClientJoinsAndLearnsTheTrack) {
  TempDir dir;
  uint16_t port = free_udp_port();
  std::string examples = std::string(ZR_SOURCE_DIR) + "/examples/";
  ServerProcess p = start_server({"--address", "127.0.0.1", "--port", std::to_string(port), "--password",
                                  "sesame", "--laps", "3", examples + "sandpit.trackinfo"},
                                 dir.file("log"));
  ASSERT_TRUE(wait_for_log(p, "Server started", 5000)) << read_file(p.log_path);
  UdpClient client;

  // Connect layout: type 0, then three u32 values (13 bytes), zero-padded to 21 bytes.
  std::vector<uint8_t> connect{0};
  append_u32(connect, 1);    // password mode
  append_u32(connect, 4242); // uid
  append_u32(connect, 8);    // client version
  connect.resize(21, 0);
  std::vector<uint8_t> accepted;
  for (int attempt = 0; attempt < 20 && accepted.empty(); ++attempt) {
    client.send_to(port, connect);
    accepted = receive_type(client, 2, 200);
  }
  // The accept is 13 bytes: a type byte, the slot at offset 1 and the session at offset 5, read
  // below.
  ASSERT_EQ(accepted.size(), 13u);
  uint32_t slot = u32_at(accepted, 1);
  uint32_t session = u32_at(accepted, 5);

  std::vector<uint8_t> identify{3};
  append_u32(identify, slot);
  append_u32(identify, session);
  // The session number doubles as the challenge: the answer is derived from it and the shared
  // password, so it must come from this accept.
  append_u32(identify, password_answer("sesame", session));
  append_u32(identify, 4242);
  // The 17-byte head is padded to 41 bytes; the rider text follows as three lines: bike, number,
  // name.
  identify.resize(41, 0);
  for (char c : std::string("yz250f\n7\nTester")) identify.push_back(static_cast<uint8_t>(c));
  client.send_to(port, identify);

  std::vector<uint8_t> info = receive_type(client, 4, 2000);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(u32_at(info, 1), 2u);  // the race prepared for the first rider
  EXPECT_EQ(u32_at(info, 9), 3u);  // laps
  const uint8_t hash[20] = {0x3f, 0x1c, 0x9a, 0x0e, 0x5b, 0x7d, 0x2c, 0x4f, 0x8a, 0x6e,
                            0x1b, 0x3d, 0x5c, 0x7a, 0x9f, 0x0e, 0x2d, 0x4b, 0x6c, 0x8a};
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 17, info.begin() + 37), std::vector<uint8_t>(hash, hash + 20));
  // The track name fills the rest of the info datagram after the 20 bytes of offsets 17 to 36.
  EXPECT_EQ(std::string(info.begin() + 37, info.end()), "sandpit");

  // Leaving first lets the shutdown end at once instead of after 10 s.
  std::vector<uint8_t> disconnect{15};
  append_u32(disconnect, slot);
  append_u32(disconnect, session);
  client.send_to(port, disconnect);
  EXPECT_EQ(receive_type(client, 15, 2000).size(), 16u);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_server(p, 5000), 0);
  std::string log = read_file(p.log_path);
  // The only client gets slot 0, and its name comes from the identify text.
  EXPECT_NE(log.find("Slot 0 (Tester) identified uid=4242\n"), std::string::npos) << log;
}

}  // namespace
