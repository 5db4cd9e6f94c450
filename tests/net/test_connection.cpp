/*
 * Tests the server's connection handshake by feeding raw datagrams through the fake platform and
 * checking the replies, the slot table and the console log. A connect datagram (type 0) is
 * answered with either a 13-byte accept (type 2, with slot and session) or a single byte 1 for a
 * refusal. An identify (type 3) then makes a Reserved slot a Player or a Spectator, after version
 * and password checks. The tests also cover client limits, the reserve and admin lists, taking
 * over silent slots, the roster walk (types 5 and 7) and disconnects (type 15). Each test
 * registers a one-track list and starts the main loop before any datagram is delivered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/connection.h"
#include "net/rmd160.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

IpAddress peer(uint16_t port) { return IpAddress{0x7F000001, port}; }

// Type byte 0, then the password flag, uid and version as u32s at offsets 1, 5 and 9, zero-padded
// to 21 bytes.
std::vector<uint8_t> connect_datagram(uint32_t password_flag, uint32_t uid, uint32_t version) {
  std::vector<uint8_t> v{0};
  append_u32(v, password_flag);
  append_u32(v, uid);
  append_u32(v, version);
  v.resize(21, 0);
  return v;
}

// The header for type 3, then the password answer and uid, zero-padded to 41 bytes, so the rider
// info always starts at offset 41; a 510-byte info gives a 551-byte datagram.
std::vector<uint8_t> identify_datagram(uint32_t slot, uint32_t session, uint32_t answer, uint32_t uid,
                                       const std::string& info) {
  std::vector<uint8_t> v = client_header(3, slot, session);
  append_u32(v, answer);
  append_u32(v, uid);
  v.resize(41, 0);
  v.insert(v.end(), info.begin(), info.end());
  return v;
}

class ConnectionTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;

  void SetUp() override {
    reset_transport();
    std::string track = dir.write("t.trackinfo", "dir=mudpit\nfirstlap=3\nnormallap=2\nhash=0102030405\n");
    track_path_ = track;
    add_track(track_path_.c_str(), 4, 0, 60);
    ASSERT_TRUE(main_loop_start());
  }

  // Sends one datagram through a full receive pass and returns every reply it caused, emptying the
  // fake's record so the next call starts fresh.
  std::vector<Datagram> deliver(const std::vector<uint8_t>& d, IpAddress from) {
    fake.inject(d, from);
    receive_datagrams();
    return fake.take_sent();
  }

  // Connects and returns (slot, session) from connect_accepted.
  std::pair<uint32_t, uint32_t> connect(IpAddress from, uint32_t uid = 0, uint32_t password_flag = 0,
                                        uint32_t version = 8) {
    std::vector<Datagram> sent = deliver(connect_datagram(password_flag, uid, version), from);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1 || sent[0].bytes.size() != 13 || sent[0].bytes[0] != 2) return {MAX_SLOTS, 0};
    return {get_u32(sent[0].bytes.data() + 1), get_u32(sent[0].bytes.data() + 5)};
  }

  // Fills n slots with live, unreserved Spectators.
  void fill_live(int n, int first = 100) {
    for (int i = 0; i < n; ++i) {
      Slot& s = seat_client(first + i, SLOT_SPECTATOR, peer(static_cast<uint16_t>(9000 + i)));
      s.last_heard = g_state.now;
    }
  }

  std::string track_path_;
};

// With 10 places and 2 reserved, 8 live clients leave nothing for ordinary uid 55, but
// reserve-listed uid 777 gets slot 0. That accepted slot counts as live, so 8 + 1 + 1 = 10 after
// the extra spectator. Then 777 is refused too, while admin uid 1 still gets in. Once slots 100 to
// 120 fall 61 s silent, they stop counting and uid 56 is accepted.
TEST_F(ConnectionTest, ConnectionLimits) {
  g_config.max_clients = 10;
  g_config.reserved_clients = 2;
  g_config.reserved_uids[g_config.reserved_count++] = 777;
  g_config.admins[g_config.admin_count++] = 1;
  fill_live(8);
  auto refused = [&](uint32_t uid) {
    std::vector<Datagram> sent = deliver(connect_datagram(0, uid, 8), peer(static_cast<uint16_t>(20000 + uid)));
    // Each uid connects from its own port, so no attempt reuses an earlier address, which would
    // recycle that slot instead.
    return sent.size() == 1 && sent[0].bytes == std::vector<uint8_t>{1};
  };
  EXPECT_TRUE(refused(55));    // the last two places are kept for the reserve list
  EXPECT_FALSE(refused(777));  // a reserve-list uid gets one
  EXPECT_TRUE(slot_at(0).flags & FLAG_RESERVE_UID);
  EXPECT_EQ(slot_at(0).uid, 777);
  fill_live(1, 120);           // now 10 live
  EXPECT_TRUE(refused(777));
  EXPECT_FALSE(refused(1));    // administrators while any slot is Empty
  // Password mode is refused only by a full table.
  std::vector<Datagram> sent = deliver(connect_datagram(1, 55, 8), peer(30000));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0], 2);
  // Silent clients do not count against the limits.
  for (int n = 100; n < 121; ++n) slot_at(n).last_heard = g_state.now - 61;
  EXPECT_FALSE(refused(56));
}

// A second connect from the same address recycles slot 0: it keeps the session, takes the new
// password flag and version, and logs the recycling before the usual line. A different port gets
// slot 1 with another session.
TEST_F(ConnectionTest, ConnectAcceptsRecyclesAndLogs) {
  LogCapture log;
  auto [slot, session] = connect(peer(3000), 0, 0, 7);
  EXPECT_EQ(slot, 0u);
  EXPECT_NE(session, 0u);
  const Slot& s = slot_at(0);
  EXPECT_EQ(s.status, SLOT_RESERVED);
  EXPECT_EQ(s.client_version, 7);
  char line[128];
  snprintf(line, sizeof line, "AF_INET 127.0.0.1:3000 Sending session id %x to slot 0 (normal)\n", session);
  EXPECT_EQ(log.text(), line);

  log.clear();
  auto again = connect(peer(3000), 0, 1, 9);
  EXPECT_EQ(again.first, 0u);
  EXPECT_EQ(again.second, session);
  EXPECT_EQ(s.password_state, 1);
  EXPECT_EQ(s.client_version, 9);
  snprintf(line, sizeof line, "Recycling slot 0\nAF_INET 127.0.0.1:3000 Sending session id %x to slot 0 (password)\n",
           session);
  EXPECT_EQ(log.text(), line);

  auto other = connect(peer(3001));
  EXPECT_EQ(other.first, 1u);
  EXPECT_NE(other.second, session);
}

// A connect with only the type byte is accepted, and its missing fields count as zero, so the
// password state is 0. With two places and one live client, this accept fills the table, which is
// logged right after it.
TEST_F(ConnectionTest, ShortConnectFieldsCountAsZeroAndFullIsAnnounced) {
  g_config.max_clients = 2;
  fill_live(1);
  LogCapture log;
  std::vector<Datagram> sent = deliver({0}, peer(4000));  // type byte only
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 13u);
  EXPECT_EQ(get_u32(sent[0].bytes.data() + 9), 6u);
  EXPECT_EQ(slot_at(0).password_state, 0);
  EXPECT_NE(log.text().find("(normal)\nServer is now full\n"), std::string::npos);
}

// Ten thousand connects from distinct ports (i / 60000 is 0 throughout, so the address stays the
// same and ports run 1024 to 11023). Only 160 may be accepted, each with its own slot and its own
// nonzero session.
TEST_F(ConnectionTest, ConnectFloodKeepsTheTableConsistent) {
  g_config.max_clients = 160;
  std::set<uint32_t> slots;
  std::set<uint32_t> sessions;
  int accepted = 0;
  for (int i = 0; i < 10000; ++i) {
    fake.inject(connect_datagram(static_cast<uint32_t>(i % 2), static_cast<uint32_t>(i), 8),
                IpAddress{0x0A000000u + static_cast<uint32_t>(i / 60000), static_cast<uint16_t>(1024 + i)});
  }
  receive_datagrams();
  for (const Datagram& d : fake.take_sent()) {
    if (d.bytes[0] != 2) continue;
    ++accepted;
    slots.insert(get_u32(d.bytes.data() + 1));
    sessions.insert(get_u32(d.bytes.data() + 5));
  }
  EXPECT_EQ(accepted, 160);
  EXPECT_EQ(slots.size(), 160u);
  EXPECT_EQ(sessions.size(), 160u);
  EXPECT_EQ(sessions.count(0), 0u);
}

// In a table full of Reserved slots, slot 42 (silent 50 s) is taken over rather than slot 43 (40
// s) or the others (10 s). When every slot has been silent only 29 s, the connect is refused, so
// the takeover threshold lies between 29 and 40 s.
TEST_F(ConnectionTest, SilentReservedSlotIsTakenOverWhenTableIsFull) {
  g_config.max_clients = 160;
  for (int n = 0; n < MAX_SLOTS; ++n) {
    Slot& s = seat_client(n, SLOT_RESERVED, peer(static_cast<uint16_t>(5000 + n)));
    s.last_heard = g_state.now - (n == 42 ? 50 : n == 43 ? 40 : 10);
  }
  std::vector<Datagram> sent = deliver(connect_datagram(1, 9, 8), peer(6000));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes[0], 2);
  EXPECT_EQ(get_u32(sent[0].bytes.data() + 1), 42u);
  EXPECT_TRUE(slot_at(42).address == peer(6000));
  // Nobody silent long enough: refused.
  for (int n = 0; n < MAX_SLOTS; ++n) slot_at(n).last_heard = g_state.now - 29;
  sent = deliver(connect_datagram(1, 9, 8), peer(6001));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>{1});
}

TEST_F(ConnectionTest, FirstIdentifiedClientRacesSecondWatches) {
  TempDir files;
  std::string lineup = files.file("lineup");
  // lineup_file keeps a pointer into lineup, which stays alive until the test ends.
  g_config.lineup_file = lineup.c_str();
  auto [a, a_session] = connect(peer(3000));
  auto [b, b_session] = connect(peer(3001));
  LogCapture log;
  std::vector<Datagram> sent =
      deliver(identify_datagram(a, a_session, 0, 1234, "yz250f\n12\n\x1b[1;31mBob"), peer(3000));
  const Slot& first = slot_at(static_cast<int>(a));
  EXPECT_EQ(first.status, SLOT_PLAYER);
  EXPECT_STREQ(first.rider_info, "yz250f\n12\nBob");
  EXPECT_EQ(first.standing, 1);
  EXPECT_EQ(first.uid, 1234);
  EXPECT_EQ(g_state.race_number, 2);  // a race was prepared for it
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> info{4};
  append_u32(info, 2);
  append_u32(info, 0);  // no time limit
  append_u32(info, 4);  // laps
  // The start tick depends on the clock, so it is copied from the reply and checked against a
  // range below; the rest of the layout is fixed: race 2, no time limit, 4 laps from add_track,
  // the track hash padded to 20 bytes, then the directory name.
  append_u32(info, static_cast<uint32_t>(get_u32(sent[0].bytes.data() + 13)));
  std::vector<uint8_t> hash{1, 2, 3, 4, 5};
  hash.resize(20, 0);
  info.insert(info.end(), hash.begin(), hash.end());
  for (char c : std::string("mudpit")) info.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(sent[0].bytes, info);
  uint32_t start_tick = get_u32(sent[0].bytes.data() + 13);
  // The tick must fall in [1664, 1920), that is 13 * 128 up to 15 * 128.
  EXPECT_GE(start_tick, 13u * 128);
  EXPECT_LT(start_tick, 15u * 128);
  EXPECT_EQ(log.text(), "Slot 0 (Bob) identified uid=1234\nBroadcast: Bob connected\n");
  EXPECT_EQ(read_file(lineup), "  0  1234 verified     Player    11   12 Bob\n  1     0  pending   Reserved    11      Unnamed\n");

  // The second client becomes a Spectator without a new race. The last two join_order entries hold
  // slot 0 and then slot 1.
  deliver(identify_datagram(b, b_session, 0, 99, "cr250\n7\nAnn"), peer(3001));
  EXPECT_EQ(slot_at(static_cast<int>(b)).status, SLOT_SPECTATOR);
  EXPECT_EQ(g_state.race_number, 2);
  EXPECT_EQ(g_slots.join_order[158], 0);
  EXPECT_EQ(g_slots.join_order[159], 1);
}

// A 40-byte identify with no info and one carrying 511 bytes of info both get the placeholder; 510
// bytes are kept whole.
TEST_F(ConnectionTest, RiderInfoOutsideTheLengthWindowFallsBack) {
  auto [slot, session] = connect(peer(3000));
  for (size_t info_len : {0u, 511u}) {
    SCOPED_TRACE(info_len);
    std::vector<uint8_t> d = identify_datagram(slot, session, 0, 5, std::string(info_len, 'x'));
    if (info_len == 0) d.pop_back();  // 40 bytes
    deliver(d, peer(3000));
    EXPECT_STREQ(slot_at(0).rider_info, "yz250f\n999\nrider info too long");
  }
  deliver(identify_datagram(slot, session, 0, 5, std::string(510, 'y')), peer(3000));  // 551 bytes
  EXPECT_EQ(strlen(slot_at(0).rider_info), 510u);
}

// The old version is accepted at connect time; only identify is refused with the notice, and the
// slot stays Reserved.
TEST_F(ConnectionTest, TooOldClientIsToldAndStaysReserved) {
  g_config.min_version = 5;
  auto [slot, session] = connect(peer(3000), 0, 0, 4);
  std::vector<Datagram> sent = deliver(identify_datagram(slot, session, 0, 5, "a\n1\nOld"), peer(3000));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, notice_bytes("Your client is too old for this server"));
  EXPECT_EQ(slot_at(0).status, SLOT_RESERVED);
}

// The correct answer is derived from the password and the session. A wrong answer gets a notice
// and a log line and leaves the slot Reserved; the correct one sets password_state to 2 and makes
// the slot a Player.
TEST_F(ConnectionTest, PasswordChallenge) {
  g_config.password = "letmein";
  auto [slot, session] = connect(peer(3000), 0, 1);
  uint32_t right = password_answer("letmein", session);
  LogCapture log;
  std::vector<Datagram> sent = deliver(identify_datagram(slot, session, right + 1, 5, "a\n1\nEve"), peer(3000));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, notice_bytes("Bad password"));
  EXPECT_EQ(log.text(), "Slot 0 (Eve) sent invalid password\n");
  EXPECT_EQ(slot_at(0).status, SLOT_RESERVED);

  deliver(identify_datagram(slot, session, right, 5, "a\n1\nEve"), peer(3000));
  EXPECT_EQ(slot_at(0).password_state, 2);
  EXPECT_EQ(slot_at(0).status, SLOT_PLAYER);

  // A client that did not ask for password mode is never challenged.
  auto [plain, plain_session] = connect(peer(3001));
  deliver(identify_datagram(plain, plain_session, 0, 6, "a\n2\nPlain"), peer(3001));
  EXPECT_EQ(slot_at(static_cast<int>(plain)).password_state, 0);
  EXPECT_EQ(slot_at(static_cast<int>(plain)).status, SLOT_SPECTATOR);
}

// An empty string is a real password, and its answer verifies. With no password configured, even
// that answer fails. Each failure gets one reply, and the third empties the slot, after which the
// old session gets no reply at all.
TEST_F(ConnectionTest, EmptyPasswordIsValidNoPasswordFailsAndThreeFailuresEndTheSession) {
  g_config.password = "";
  auto [slot, session] = connect(peer(3000), 0, 1);
  deliver(identify_datagram(slot, session, password_answer("", session), 5, "a\n1\nA"), peer(3000));
  EXPECT_EQ(slot_at(0).password_state, 2);

  g_config.password = nullptr;
  auto [other, other_session] = connect(peer(3001), 0, 1);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::vector<Datagram> sent =
        deliver(identify_datagram(other, other_session, password_answer("", other_session), 5, "a\n1\nB"),
                peer(3001));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(slot_at(1).status, attempt < 3 ? SLOT_RESERVED : SLOT_EMPTY) << attempt;
  }
  // The old session is gone: a further identify gets no answer at all.
  EXPECT_TRUE(deliver(identify_datagram(other, other_session, 0, 5, "a\n1\nB"), peer(3001)).empty());
}

// The walk starts with type 5 for the current race, which returns entry 0 as type 6. Each type 7
// names the last index seen and gets the next slot, skipping the requester but not a zombie. After
// the last slot comes type 8 with the requester's own gate and info. Requests with a stale race,
// or from a client that has not identified, get no reply.
TEST_F(ConnectionTest, RosterWalkEndsWithTheRequestersGate) {
  auto [a, as] = connect(peer(3000));
  auto [b, bs] = connect(peer(3001));
  auto [c, cs] = connect(peer(3002));
  deliver(identify_datagram(a, as, 0, 1, "a\n1\nA"), peer(3000));
  deliver(identify_datagram(b, bs, 0, 2, "b\n2\nB"), peer(3001));
  deliver(identify_datagram(c, cs, 0, 3, "c\n3\nC"), peer(3002));
  slot_at(2).status = SLOT_ZOMBIE;  // zombies stay in the roster
  uint32_t race = static_cast<uint32_t>(g_state.race_number);

  std::vector<uint8_t> first = client_header(5, b, bs);
  append_u32(first, race);
  std::vector<Datagram> sent = deliver(first, peer(3001));
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> entry{6};
  append_u32(entry, race);
  append_u32(entry, 0);
  for (char ch : std::string("a\n1\nA")) entry.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(sent[0].bytes, entry);

  std::vector<uint8_t> next = client_header(7, b, bs);
  append_u32(next, race);
  append_u32(next, 0);
  sent = deliver(next, peer(3001));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get_u32(sent[0].bytes.data() + 5), 2u);  // skips itself (1), finds the zombie

  std::vector<uint8_t> last = client_header(7, b, bs);
  append_u32(last, race);
  append_u32(last, 2);
  sent = deliver(last, peer(3001));
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> end{8};
  append_u32(end, race);
  append_u32(end, 160);  // a Spectator has no gate
  for (char ch : std::string("b\n2\nB")) end.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(sent[0].bytes, end);

  std::vector<uint8_t> from_player = client_header(7, a, as);
  append_u32(from_player, race);
  append_u32(from_player, 159);
  sent = deliver(from_player, peer(3000));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get_u32(sent[0].bytes.data() + 5), static_cast<uint32_t>(slot_at(0).gate));

  std::vector<uint8_t> stale = client_header(5, b, bs);
  append_u32(stale, race - 1);
  EXPECT_TRUE(deliver(stale, peer(3001)).empty());

  // Connected but not identified: no answer until it has identified.
  auto [d, ds] = connect(peer(3003));
  std::vector<uint8_t> early = client_header(5, d, ds);
  append_u32(early, race);
  EXPECT_TRUE(deliver(early, peer(3003)).empty());
  deliver(identify_datagram(d, ds, 0, 4, "d\n4\nD"), peer(3003));
  EXPECT_EQ(deliver(early, peer(3003)).size(), 1u);
}

// Type 15 with a wrong session is still acknowledged with padded16(15, 0) and changes nothing,
// while one shorter than a header gets no reply. With the right session, Player slot 0 becomes a
// Zombie and Spectator slot 1 becomes Empty, each with a log line and a broadcast.
TEST_F(ConnectionTest, Disconnect) {
  auto [a, as] = connect(peer(3000));
  auto [b, bs] = connect(peer(3001));
  deliver(identify_datagram(a, as, 0, 1, "a\n1\nAl"), peer(3000));
  deliver(identify_datagram(b, bs, 0, 2, "b\n2\nBea"), peer(3001));

  // A wrong session is still acknowledged and changes nothing.
  std::vector<Datagram> sent = deliver(client_header(15, a, as + 1), peer(3000));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, padded16(15, 0));
  EXPECT_EQ(slot_at(0).status, SLOT_PLAYER);
  // Shorter than a header: no answer at all.
  EXPECT_TRUE(deliver({15, 0, 0}, peer(3000)).empty());

  LogCapture log;
  deliver(client_header(15, a, as), peer(3000));
  EXPECT_EQ(slot_at(0).status, SLOT_ZOMBIE);
  deliver(client_header(15, b, bs), peer(3001));
  EXPECT_EQ(slot_at(1).status, SLOT_EMPTY);
  EXPECT_EQ(log.text(),
            "Slot 0 (Al) disconnected\nBroadcast: Al disconnected\nSlot 1 (Bea) disconnected\nBroadcast: Bea disconnected\n");
}

}  // namespace
