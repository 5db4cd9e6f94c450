/*
 * Covers two inputs: rider info a client sends, and remote-command datagrams. Stored info waits in
 * pending_info until the next race. Stored info has escape sequences removed, a 510-byte limit
 * and, when the name is locked, the old name line kept. A remote command is a type-120 datagram
 * whose bytes start with the configured password. It runs only from loopback or the bound address
 * and never gets a reply.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "race/rider_info.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

class RiderInfoTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  void SetUp() override { reset_transport(); }
};

TEST_F(RiderInfoTest, NewInfoWaitsForTheNextRace) {
  Slot& s = seat_client(0, SLOT_PLAYER, IpAddress{1, 1});
  strcpy(s.rider_info, "yz250f\n1\nOld");
  // The ESC [1m sequence is removed from the stored name.
  std::string info = "cr250\n2\n\x1b[1mNew";
  store_rider_info(0, info.data(), static_cast<int>(info.size()));
  EXPECT_STREQ(s.rider_info, "yz250f\n1\nOld");
  EXPECT_STREQ(s.pending_info, "cr250\n2\nNew");
}

// A 511-byte info is refused whole and leaves the previous pending info in place. 510 bytes are
// accepted.
TEST_F(RiderInfoTest, LengthLimitIs510Bytes) {
  Slot& s = seat_client(0, SLOT_PLAYER, IpAddress{1, 1});
  strcpy(s.pending_info, "before");
  std::string too_long(511, 'x');
  store_rider_info(0, too_long.data(), 511);
  EXPECT_STREQ(s.pending_info, "before");
  store_rider_info(0, too_long.data(), 510);
  EXPECT_EQ(strlen(s.pending_info), 510u);
}

// With the name locked, the name line from the current rider_info replaces the name that was sent.
TEST_F(RiderInfoTest, LockedNameSurvivesARename) {
  Slot& s = seat_client(0, SLOT_PLAYER, IpAddress{1, 1});
  s.flags |= FLAG_NAME_LOCKED;
  strcpy(s.rider_info, "yz250f\n1\nLockedName");
  std::string info = "kx500\n9\nSomethingElse";
  store_rider_info(0, info.data(), static_cast<int>(info.size()));
  EXPECT_STREQ(s.pending_info, "kx500\n9\nLockedName");
  // The lock keeps a long name from spilling past the buffer.
  memset(s.rider_info, 'n', 490);
  // Example: 505 'b' plus the line break is 506 bytes, so only "LongL" of the kept name fits
  // before the 511-byte end.
  strcpy(s.rider_info + 490, "\nLongLockedName");
  std::string wide = std::string(505, 'b') + "\nX";
  store_rider_info(0, wide.data(), static_cast<int>(wide.size()));
  EXPECT_EQ(strlen(s.pending_info), 511u);
  EXPECT_EQ(std::string(s.pending_info + 506), "LongL");
  // Without line breaks there is nothing to keep.
  store_rider_info(0, "plain", 5);
  EXPECT_STREQ(s.pending_info, "plain");
}

// Type byte 120 followed directly by password and command, with no separator between them.
std::vector<uint8_t> remote(const std::string& password_and_command) {
  std::vector<uint8_t> v(1 + password_and_command.size());
  v[0] = 120;
  std::copy(password_and_command.begin(), password_and_command.end(), v.begin() + 1);
  return v;
}

TEST_F(RiderInfoTest, RemoteCommandsNeedTheAddressAndTheExactPassword) {
  g_config.xcmd_password = "Secret";
  const IpAddress local{0x7F000001, 5555};
  struct Case {
    const char* what;
    std::string bytes;
    IpAddress from;
    std::string log;
  };
  // The password is matched as a prefix and whatever follows it is the command. "Secret2lock"
  // therefore runs "2lock", and a trailing CR LF is stripped.
  const Case cases[] = {
      {"runs, trailing CR LF removed", "Secretlock\r\n", local,
       "Running remote command 'lock'\nMessage: Server is now locked\nServer is now locked\n"},
      {"a blank after the password", "Secret unlock", local,
       "Running remote command ' unlock'\nMessage: Server is now unlocked\nServer is now unlocked\n"},
      {"another address", "Secretlock", IpAddress{0x0A000001, 1}, "Command from remote IP 10.0.0.1 ignored\n"},
      {"prefix of the password", "Secre", local, "Command sent with incorrect password\n"},
      {"case differs", "secretlock", local, "Command sent with incorrect password\n"},
      {"longer password", "Secret2lock", local,
       "Running remote command '2lock'\nMessage: Unknown command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    fake.inject(remote(c.bytes), c.from);
    receive_datagrams();
    EXPECT_EQ(log.text(), c.log);
    EXPECT_TRUE(fake.take_sent().empty());  // never an answer
  }
}

TEST_F(RiderInfoTest, RemoteCommandsFromTheBoundAddressAndOffWithoutPassword) {
  g_config.xcmd_password = "pw";
  g_config.bind_address = 0x0A000005;
  LogCapture log;
  // The lengths are 1 + the text: 7 for "pwlock", 5 for "lock".
  EXPECT_TRUE(run_remote_command(remote("pwlock").data(), 7, IpAddress{0x0A000005, 9}));
  g_config.bind_address = 0;  // bound to every address: only loopback
  EXPECT_FALSE(run_remote_command(remote("pwlock").data(), 7, IpAddress{0x0A000005, 9}));
  g_config.xcmd_password = "";  // empty: off, silently
  log.clear();
  EXPECT_FALSE(run_remote_command(remote("lock").data(), 5, IpAddress{0x7F000001, 9}));
  g_config.xcmd_password = nullptr;
  EXPECT_FALSE(run_remote_command(remote("lock").data(), 5, IpAddress{0x7F000001, 9}));
  EXPECT_EQ(log.text(), "");
}

}  // namespace
