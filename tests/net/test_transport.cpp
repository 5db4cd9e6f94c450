/*
 * Checks the transport layer over FakePlatform: the optional dump file named by ZUZEREVI_DUMPFILE,
 * how socket errors are logged, and how receive_datagrams drains the inbound queue and answers
 * restart requests. The fixture resets the transport before and after each test, so every test
 * starts from a reset transport. Each test injects datagrams into the fake and calls
 * receive_datagrams or send_datagram. It then inspects what the fake recorded as sent, plus the
 * text LogCapture collected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

const IpAddress kPeer{0x0A000002, 19800};  // 10.0.0.2:19800

class TransportTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;
  void SetUp() override { reset_transport(); }
  // Resetting after the test as well ends any dumping it started, so a later test cannot write
  // into this test's file.
  void TearDown() override { reset_transport(); }
};

TEST_F(TransportTest, DumpWritesOneLinePerDatagramBothWays) {
  std::string path = dir.file("dump.txt");
  // The dump path comes from this environment variable, and the log reports it once.
  fake.set_env("ZUZEREVI_DUMPFILE", path);
  LogCapture log;
  fake.inject({0x0b, 0x00, 0xff}, kPeer);
  receive_datagrams();
  uint8_t out[2] = {0x10, 0x41};
  send_datagram(out, 2, IpAddress{0xC0A80001, 7});
  reset_transport();  // closes the file
  // One line per datagram: direction, dotted address and port, then each byte as two lowercase hex
  // digits separated by spaces. The receive line comes first because the receive happened first.
  EXPECT_EQ(read_file(path), "recv 10.0.0.2:19800 0b 00 ff\nsend 192.168.0.1:7 10 41\n");
  EXPECT_EQ(log.text(), "Dumping everything to \"" + path + "\"\n");
}

TEST_F(TransportTest, UnwritableDumpIsReportedOnceAndTrafficGoesOn) {
  fake.set_env("ZUZEREVI_DUMPFILE", dir.file("no/such/dir/dump.txt"));
  LogCapture log;
  // Three receives and one send happen, yet the failed open is logged only once and the send still
  // reaches the fake.
  for (int i = 0; i < 3; ++i) fake.inject({0x0b}, kPeer);
  receive_datagrams();
  uint8_t out[1] = {1};
  send_datagram(out, 1, kPeer);
  EXPECT_EQ(log.text(), "Error opening dump file \"" + dir.file("no/such/dir/dump.txt") + "\"\n");
  EXPECT_EQ(fake.take_sent().size(), 1u);
}

TEST_F(TransportTest, SocketErrorsPrintOncePerChangeOfName) {
  LogCapture log;
  uint8_t out[1] = {1};
  fake.world().send_error = 10050;
  // The first failure logs its name. The nine repeats log nothing because the name has not
  // changed.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send_datagram(out, 1, kPeer), -1);
  EXPECT_EQ(log.text(), "sendto: WSAENETDOWN\n");
  fake.world().recv_error = 10054;
  // The receive error has a different name, so it is logged. The next send error then logs
  // WSAENETDOWN again, because the last printed name was the receive one. A code missing from the
  // name table prints the catch-all text.
  receive_datagrams();
  send_datagram(out, 1, kPeer);
  fake.world().send_error = 10048;  // not in the name table
  send_datagram(out, 1, kPeer);
  EXPECT_EQ(log.text(),
            "sendto: WSAENETDOWN\nrecvfrom: WSAECONNRESET\nsendto: WSAENETDOWN\nsendto: Programmer too lazy error\n");
}

TEST_F(TransportTest, WouldBlockAndInterruptedAreSilentOnlyInterruptedIsDumped) {
  std::string path = dir.file("dump.txt");
  fake.set_env("ZUZEREVI_DUMPFILE", path);
  uint8_t out[1] = {0xab};
  // A would-block send returns -1 but is neither logged nor dumped.
  fake.world().send_error = 10035;
  EXPECT_EQ(send_datagram(out, 1, kPeer), -1);
  // An interrupted send also returns -1 silently, yet it is written to the dump.
  fake.world().send_error = 10004;
  EXPECT_EQ(send_datagram(out, 1, kPeer), -1);
  fake.world().recv_error = 10004;
  LogCapture log;
  receive_datagrams();
  reset_transport();
  EXPECT_EQ(log.text(), "");
  // Only the interrupted send appears: the would-block send and the interrupted receive added no
  // lines.
  EXPECT_EQ(read_file(path), "send 10.0.0.2:19800 ab\n");
}

TEST_F(TransportTest, ReceivePumpDrainsEverythingWaitingEmptyDatagramsIncluded) {
  Slot& s = seat_client(1, SLOT_PLAYER, kPeer);
  // 500 junk datagrams, alternately empty and the single byte 200, are queued ahead of the one
  // real request. A single call must consume all of them.
  for (int i = 0; i < 500; ++i) fake.inject(i % 2 ? std::vector<uint8_t>{} : std::vector<uint8_t>{200}, kPeer);
  // Type 13 is the restart request. It is addressed to slot 1 with that slot's session and carries
  // the value 5 to be echoed back.
  std::vector<uint8_t> request = client_header(13, 1, s.session_id);
  append_u32(request, 5);
  fake.inject(request, kPeer);
  receive_datagrams();
  EXPECT_TRUE(fake.world().inbound.empty());
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 1u);  // only the restart request is answered
  EXPECT_EQ(sent[0].bytes, padded16(13, 5));
}

TEST_F(TransportTest, RestartRequestIsAcknowledgedOnlyForItsSession) {
  Slot& s = seat_client(3, SLOT_PLAYER, kPeer);
  std::vector<uint8_t> request = client_header(13, 3, s.session_id);
  append_u32(request, 0xCAFE);
  IpAddress moved{0x0A000009, 2222};
  // The genuine request arrives from a new address. The reply goes there, and the slot's address
  // follows it.
  fake.inject(request, moved);
  // A session off by one is dropped without reply, as is a request cut to 12 bytes.
  std::vector<uint8_t> forged = client_header(13, 3, s.session_id + 1);
  append_u32(forged, 1);
  fake.inject(forged, kPeer);
  fake.inject(std::vector<uint8_t>(request.begin(), request.begin() + 12), kPeer);  // too short
  receive_datagrams();
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, padded16(13, 0xCAFE));
  EXPECT_TRUE(sent[0].peer == moved);
  EXPECT_TRUE(s.address == moved);
}

// Every type and every length up to past the receive buffer, with random
// bytes after a header that matches a seated slot. Nothing may read or write
// out of bounds (the sanitizer build checks that) and every answer stays
// within a normal datagram's size.
TEST_F(TransportTest, HostileDatagramsOfEveryTypeAndLength) {
  std::mt19937 rng(12345);
  // Slots 0 to 3 are seated at ports 1000..1003 of the peer's address, and slot 4 at kPeer. A
  // random slot number of 5 names no seated slot.
  for (int n = 0; n < 4; ++n) seat_client(n, n % 2 ? SLOT_PLAYER : SLOT_SPECTATOR, IpAddress{kPeer.ip, 1000});
  seat_client(4, SLOT_RESERVED, kPeer);
  for (int type = 0; type < 256; ++type) {
    // Lengths step by one below 64, then by 37 up to exactly 1100, which gives 93 datagrams per
    // type.
    for (int len = 0; len <= 1100; len += (len < 64 ? 1 : 37)) {
      std::vector<uint8_t> d(static_cast<size_t>(len));
      for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
      if (len > 0) d[0] = static_cast<uint8_t>(type);
      uint32_t slot = rng() % 6;
      // From 9 bytes on, a datagram meant for a seated slot gets that slot's number and session
      // after its type byte. It therefore passes the session check and reaches that type's handler
      // with random bytes behind the header.
      if (len >= 9 && slot < 5) {
        uint8_t hdr[8];
        put_u32(hdr, slot);
        put_u32(hdr + 4, slot_at(static_cast<int>(slot)).session_id);
        memcpy(d.data() + 1, hdr, 8);
      }
      fake.inject(d, IpAddress{kPeer.ip, static_cast<uint16_t>(1000 + slot)});
    }
    // One receive per type keeps the fake's inbound queue at 93 datagrams at a time.
    receive_datagrams();
  }
  for (const Datagram& d : fake.take_sent()) EXPECT_LE(d.bytes.size(), 548u);
  EXPECT_TRUE(fake.world().inbound.empty());
}

}  // namespace
