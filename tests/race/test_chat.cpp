/*
 * Checks how the server handles reliable messages from clients: chat fan-out by status and ignore
 * mode, the server-command prefix, escape stripping, which message kinds count as activity,
 * progress parsing, and erosion relay. Each test seats riders with rider() and sends through
 * handle_reliable with deliver(), just as that client would. It then reads what landed on each
 * slot's reliable queue through payloads(). ErosionTest adds race number 5, erode 512 and rate
 * 4000 on top of the base fixture's transport reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/state.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "tests/support/bytes.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::string_literals;

// Returns each queued message's bytes after the first five of its datagram. What remains starts
// with the kind byte, for example 0x13 for chat or 0x1b for erosion.
std::vector<std::string> payloads(const Slot& s) {
  std::vector<std::string> out;
  for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
    out.emplace_back(reinterpret_cast<const char*>(m->datagram) + 5, static_cast<size_t>(m->length - 5));
  }
  return out;
}

// Four-byte field encoding used to build progress and erosion bodies.
std::string le32(uint32_t v) {
  std::vector<uint8_t> b;
  append_u32(b, v);
  return std::string(b.begin(), b.end());
}

class ClientMessageTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  void SetUp() override { reset_transport(); }

  // Seats slot n at port 4000+n with uid 1000+n. rider_info holds bike, number and name lines, and
  // the default name RiderN is what chat lines show.
  Slot& rider(int n, int32_t status, const std::string& name = "") {
    Slot& s = seat_client(n, status, IpAddress{0x0A000001, static_cast<uint16_t>(4000 + n)});
    s.uid = 1000 + n;
    std::string info = "yz250f\n" + std::to_string(n) + "\n" + (name.empty() ? "Rider" + std::to_string(n) : name);
    // snprintf cuts the info to the buffer and copies it through %s, so a name full of percent
    // signs is stored as written.
    snprintf(s.rider_info, sizeof s.rider_info, "%s", info.c_str());
    return s;
  }

  // Sends one reliable message from the slot's client, exactly as long as
  // its body (no terminator behind it).
  void deliver(int n, uint8_t kind, const std::string& body) {
    Slot& s = slot_at(n);
    // Uses the slot's current incoming sequence, so each delivery carries the number
    // handle_reliable expects next.
    std::vector<uint8_t> d = reliable_datagram(static_cast<uint32_t>(n), s.session_id, s.reliable_in_seq, kind, body);
    handle_reliable(d.data(), static_cast<int>(d.size()), s.address);
  }

  // Kind 19 is chat.
  void say(int n, const std::string& line) { deliver(n, 19, line); }

  static void make_admin(Slot& s) {
    // Appends the rider's uid to the configured admin list.
    g_config.admins[g_config.admin_count++] = s.uid;
  }
};

using ChatTest = ClientMessageTest;

TEST_F(ChatTest, LinesFollowStatusAndIgnoreModes) {
  struct Case {
    int sender;
    std::vector<int> receivers;
  };
  // 0 Player/NONE, 1 Spectator, 2 Player/SPECS, 3 Player/ALL, 4 Reserved,
  // 5 Zombie, 6 Spectator with ignore mode ALL (Spectators ignore nothing).
  const Case cases[] = {
      {0, {0, 1, 2, 6}},  // from a Player: SPECS still hears it, ALL does not
      {1, {0, 1, 6}},     // from a Spectator: SPECS and ALL do not
      {2, {0, 1, 2, 6}},  // the sender hears itself as any receiver would
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    reset_server_records();
    rider(0, SLOT_PLAYER);
    rider(1, SLOT_SPECTATOR);
    // In the cases' wording, ignore_mode 1 is SPECS and 2 is ALL.
    rider(2, SLOT_PLAYER).ignore_mode = 1;
    rider(3, SLOT_PLAYER).ignore_mode = 2;
    rider(4, SLOT_RESERVED);
    rider(5, SLOT_ZOMBIE);
    rider(6, SLOT_SPECTATOR).ignore_mode = 2;
    LogCapture log;
    say(c.sender, "hello all");
    // Clients see kind 0x13, then the name, a colon and the text.
    std::string line = "\x13Rider" + std::to_string(c.sender) + ": hello all";
    for (int n = 0; n <= 6; ++n) {
      bool expected = std::find(c.receivers.begin(), c.receivers.end(), n) != c.receivers.end();
      // Reserved and zombie slots receive nothing in any case.
      EXPECT_EQ(payloads(slot_at(n)), expected ? std::vector<std::string>{line} : std::vector<std::string>{})
          << "slot " << n;
    }
    // The log line is written once, however many slots receive the chat, and begins with the
    // sender's slot number.
    EXPECT_EQ(log.text(), std::to_string(c.sender) + " Rider" + std::to_string(c.sender) + ": hello all\n");
  }
}

TEST_F(ChatTest, LongLineIsCutForClientsButLoggedWhole) {
  rider(3, SLOT_PLAYER, std::string(70, 'N'));
  Slot& listener = rider(4, SLOT_SPECTATOR);
  std::string line;
  for (int i = 0; i < 300; ++i) line += static_cast<char>('a' + i % 26);
  LogCapture log;
  say(3, line);
  // Clients get the 70-character name cut to 64 characters and the 300-character text cut to its
  // first 128.
  EXPECT_EQ(payloads(listener), std::vector<std::string>{"\x13" + std::string(64, 'N') + ": " + line.substr(0, 128)});
  // The log keeps both the full name and the full line.
  EXPECT_EQ(log.text(), "3 " + std::string(70, 'N') + ": " + line + "\n");
}

TEST_F(ChatTest, ServerPrefixRunsTheCommandEvenWhenMuted) {
  Slot& admin = rider(0, SLOT_PLAYER);
  make_admin(admin);
  admin.flags |= FLAG_MUTED;
  Slot& listener = rider(1, SLOT_SPECTATOR);
  Slot& target = rider(3, SLOT_PLAYER);
  LogCapture log;
  // The exact lowercase prefix runs the rest as a command, here black-flagging slot 3, despite the
  // mute.
  say(0, "server,kick 3");
  EXPECT_EQ(target.standing, STANDING_BLACK_FLAGGED);
  EXPECT_NE(log.text().find("0 Rider0: server,kick 3\n"), std::string::npos);
  // No listener is sent the command text itself.
  for (const std::string& p : payloads(listener)) EXPECT_EQ(p.find("server,"), std::string::npos) << p;

  // Ordinary chat from the same muted rider reaches nobody but itself.
  size_t before = payloads(listener).size();
  log.clear();
  say(0, "let me talk");
  // The muted rider gets a notice in place of its line. The line is neither relayed nor logged.
  EXPECT_EQ(payloads(admin).back(), "\x13You are currently muted");
  EXPECT_EQ(payloads(listener).size(), before);
  EXPECT_EQ(log.text(), "");
}

TEST_F(ChatTest, CommandRepliesGoToTheIssuer) {
  Slot& s = rider(2, SLOT_SPECTATOR);
  // An unknown command word is answered to the issuer only.
  say(2, "server,nosuchword");
  EXPECT_EQ(payloads(s), std::vector<std::string>{"\x13Unknown command"});
}

TEST_F(ChatTest, NearMissesOfThePrefixAreOrdinaryChat) {
  Slot& admin = rider(0, SLOT_PLAYER);
  make_admin(admin);
  Slot& listener = rider(1, SLOT_SPECTATOR);
  Slot& target = rider(3, SLOT_PLAYER);
  // Capitalised, space-led, space-separated or semicolon-separated forms are relayed as plain chat
  // and run nothing, so the target keeps standing 1.
  for (const std::string line : {"Server,kick 3", " server,kick 3", "server kick 3", "server;kick 3"}) {
    say(0, line);
    EXPECT_EQ(payloads(listener).back(), "\x13Rider0: " + line);
  }
  EXPECT_EQ(target.standing, 1);
}

TEST_F(ChatTest, EscapeSequencesAreRemoved) {
  rider(0, SLOT_PLAYER);
  Slot& listener = rider(1, SLOT_SPECTATOR);
  struct Case {
    std::string sent;
    std::string shown;
  };
  // ESC starts a sequence that is dropped through its final byte. The NUL case is a std::string
  // literal, so the bytes after the NUL still reach the server.
  const Case cases[] = {
      {"a\x1b[31mred", "ared"},
      {"\x1b[1;2Hx", "x"},
      {"a\x1bXb", "ab"},                    // no "[": the next final byte ends it
      {"a\x1b[\x7f\x80\xff" "5mb", "ab"},   // bytes from 127 up are part of the sequence
      {"a\x1b\x1b[mb", "amb"},              // a second ESC is a parameter byte; "[" then ends it
      {"abc\x1b[12", "abc"},                // ends inside a sequence
      {"ab\0\x1b[1mcd"s, "ab"},             // the text ends at its first NUL
      {"x~\x7f\xe9y", "x~\x7f\xe9y"},       // outside a sequence every byte stays
  };
  for (const Case& c : cases) {
    say(0, c.sent);
    EXPECT_EQ(payloads(listener).back(), "\x13Rider0: " + c.shown);
  }
}

TEST_F(ChatTest, FormatCharactersAreEchoedAsText) {
  // Printf-style directives in both the name and the text must reach clients and the log character
  // for character.
  rider(0, SLOT_PLAYER, "%s%n");
  Slot& listener = rider(1, SLOT_SPECTATOR);
  LogCapture log;
  say(0, "%s%n%d%%");
  EXPECT_EQ(payloads(listener), std::vector<std::string>{"\x13%s%n: %s%n%d%%"});
  EXPECT_EQ(log.text(), "0 %s%n: %s%n%d%%\n");
}

using DispatchTest = ClientMessageTest;

TEST_F(DispatchTest, OnlyChatProgressAndErosionCountAsActivity) {
  struct Case {
    uint8_t kind;
    std::string body;
    bool active;
  };
  // Chat, progress and erosion kinds refresh last_active even when their bodies are stale or too
  // short to use. Kinds 3, 24, 20 and 99 leave it alone.
  const Case cases[] = {
      {19, "hi", true},
      {21, le32(99) + le32(1) + le32(2), true},  // stale race number
      {21, "short", true},                       // too short to be progress
      {27, le32(99) + "x", true},                // stale erosion data
      {3, "yz250f\n1\nNew", false},
      {24, "sendfile", false},
      {20, "", false},
      {99, "whatever", false},
  };
  Slot& s = rider(0, SLOT_PLAYER);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    s.last_active = 1.0;
    // The time moves to 50.0 after last_active is set to 1.0, so an update shows up as exactly
    // 50.0.
    g_state.now = 50.0;
    deliver(0, c.kind, c.body);
    EXPECT_EQ(s.last_active, c.active ? 50.0 : 1.0);
  }
}

TEST_F(DispatchTest, ProgressReadsThreeLittleEndianFields) {
  g_state.race_number = 7;
  rider(4, SLOT_PLAYER);
  // Race number 7, checkpoint 6 and only three bytes of the tick make 11 bytes. That is one short
  // of 12, so nothing is recorded.
  deliver(4, 21, le32(7) + le32(6) + le32(0x01020304).substr(0, 3));  // 11 bytes: ignored
  EXPECT_EQ(g_race.progress_count, 0);
  // Bytes past the first 12 are ignored. The fields come back as checkpoint 3 and tick 0x01020304.
  deliver(4, 21, le32(7) + le32(3) + le32(0x01020304) + "trailing");
  ASSERT_EQ(g_race.progress_count, 1);
  EXPECT_EQ(g_progress_log[0].slot, 4);
  EXPECT_EQ(g_progress_log[0].checkpoint, 3u);
  EXPECT_EQ(g_progress_log[0].tick, 0x01020304);
}

class ErosionTest : public ClientMessageTest {
 protected:
  void SetUp() override {
    ClientMessageTest::SetUp();
    g_state.race_number = 5;
    g_race.erode = 512;
    g_config.rate = 4000;  // erosion gives way from 1000 held bytes
  }
};

TEST_F(ErosionTest, RelayedToEveryoneWatchingOrRacingWithKindAndRaceNumber) {
  Slot& sender = rider(0, SLOT_PLAYER);
  Slot& spectator = rider(1, SLOT_SPECTATOR);
  rider(2, SLOT_RESERVED);
  rider(3, SLOT_ZOMBIE);
  Slot& player = rider(4, SLOT_PLAYER);
  // Race number 5 followed by raw bytes: NUL, 0xff and an escape sequence. Unlike chat, these must
  // be relayed untouched, and the s suffix keeps the NUL.
  std::string body = le32(5) + "\x00\xff\x01\x1b[m"s;
  deliver(0, 27, body);
  // The relayed payload is kind 0x1b followed by the body as received, race number included.
  const std::vector<std::string> expected{"\x1b" + body};
  // The sender gets its own erosion data too, while reserved and zombie slots get none.
  EXPECT_EQ(payloads(sender), expected);
  EXPECT_EQ(payloads(spectator), expected);
  EXPECT_EQ(payloads(player), expected);
  EXPECT_TRUE(payloads(slot_at(2)).empty());
  EXPECT_TRUE(payloads(slot_at(3)).empty());

  // A big piece is cut to one reliable payload.
  std::string big = le32(5) + std::string(700, 'e');
  deliver(0, 27, big);
  EXPECT_EQ(payloads(spectator).back(), ("\x1b" + big).substr(0, RELIABLE_PAYLOAD_MAX));
  EXPECT_EQ(g_race.erode_dropped, 0);
}

TEST_F(ErosionTest, DroppedAndCountedWhileReliableTrafficIsHeld) {
  rider(0, SLOT_PLAYER);
  Slot& spectator = rider(1, SLOT_SPECTATOR);
  struct Case {
    int32_t held;
    bool relayed;
  };
  // 999 held bytes is just under the limit, so it relays. 1000 and 50000 are dropped and counted,
  // and 0 relays again.
  const Case cases[] = {{999, true}, {1000, false}, {50000, false}, {0, true}};
  int dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    g_state.reliable_held = c.held;
    size_t before = payloads(spectator).size();
    deliver(0, 27, le32(5) + "data");
    // The running total checks that each drop adds exactly one to erode_dropped.
    if (!c.relayed) dropped += 1;
    EXPECT_EQ(payloads(spectator).size(), before + (c.relayed ? 1 : 0));
    EXPECT_EQ(g_race.erode_dropped, dropped);
  }
}

TEST_F(ErosionTest, IgnoredWithoutBeingCounted) {
  struct Case {
    const char* what;
    int32_t sender_status;
    uint32_t race_number;
    int32_t erode;
    std::string data;
  };
  // Each case must be refused before the held-traffic check. Were it accepted, the first delivery
  // would raise erode_dropped and the second would reach the spectator.
  const Case cases[] = {
      {"from a Spectator", SLOT_SPECTATOR, 5, 512, "data"},
      {"stale race number", SLOT_PLAYER, 4, 512, "data"},
      {"erode off", SLOT_PLAYER, 5, 0, "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_server_records();
    g_state.race_number = 5;
    g_config.rate = 4000;
    g_race.erode = c.erode;
    g_state.reliable_held = 1000000;  // would be dropped, and counted, if accepted
    rider(0, c.sender_status);
    Slot& spectator = rider(1, SLOT_SPECTATOR);
    deliver(0, 27, le32(c.race_number) + c.data);
    g_state.reliable_held = 0;  // would be relayed if accepted
    deliver(0, 27, le32(c.race_number) + c.data);
    EXPECT_TRUE(payloads(spectator).empty());
    EXPECT_EQ(g_race.erode_dropped, 0);
  }
  // Too short to hold a race number at all.
  rider(0, SLOT_PLAYER);
  g_race.erode = 512;
  // Two bytes cannot hold a four-byte race number, so the message is ignored even with erode on.
  deliver(0, 27, "\x05\x00"s);
  EXPECT_TRUE(payloads(slot_at(1)).empty());
}

}  // namespace
