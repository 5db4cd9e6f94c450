// How much the server sends back for what it receives, for every type byte
// and a range of lengths, counted on the wire (28 bytes of IP and UDP
// headers per datagram). Every datagram comes from a victim's address: a
// sender that forges its source must not be able to make the server send
// the victim much more than it sent itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/budget.h"
#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "tests/support/bytes.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kWireOverhead = 28;  // bytes of IPv4 and UDP headers per datagram
constexpr double kBound = 3.0;     // the most a sender without a session may get back
constexpr char kPassword[] = "secret";
constexpr char kRemotePassword[] = "remote";
const IpAddress kVictim{0xC6336407, 4444};  // 198.51.100.7, whose address is forged

// The fixture's clients: a Player and a Spectator, identified, and a slot
// that connected in password mode and failed the password (so it stays
// Reserved). Every rider description is as long as the server keeps.
constexpr int kPlayer = 0;
constexpr int kSpectator = 1;
constexpr int kReserved = 2;
constexpr int kFixtureSlots = 3;

enum class Sender {
  Forged,      // a live slot's number with a wrong session id
  Reserved,    // the Reserved slot's own session, not yet identified
  Identified,  // the Spectator's own session
};

struct Cell {
  bool answered = false;
  int in = 0;   // wire bytes of the worst request
  int out = 0;  // wire bytes sent to the victim for it
  double ratio() const { return answered ? static_cast<double>(out) / in : 0; }
};

// Lengths tried for every type: every short length, where a handler's
// minimum might sit, then a few long ones.
std::vector<int> lengths() {
  std::vector<int> v;
  for (int n = 1; n <= 64; ++n) v.push_back(n);
  for (int n : {80, 100, 200, 300, 480, 551, 552, 1023}) v.push_back(n);
  return v;
}

class AmplificationTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  LogCapture log;  // keeps the handlers' lines off the test output

  void SetUp() override {
    reset_transport();
    g_config.password = kPassword;
    g_config.xcmd_password = kRemotePassword;
    ASSERT_TRUE(main_loop_start());
    snprintf(g_track_info.dir, sizeof g_track_info.dir, "mudpit");
    std::string long_info = "yz250f\n12\n" + std::string(500, 'R');
    seat(kPlayer, SLOT_PLAYER, long_info);
    seat(kSpectator, SLOT_SPECTATOR, long_info);
    // Connects and fails the password through the handlers, as an attacker would.
    fake.inject(connect_bytes(1), IpAddress{0x0A000003, 3003});
    receive_datagrams();
    Slot& reserved = slot_at(kReserved);
    ASSERT_EQ(reserved.status, SLOT_RESERVED);
    std::vector<uint8_t> identify = client_header(3, kReserved, reserved.session_id);
    append_u32(identify, 0);  // a wrong answer
    append_u32(identify, 77);
    identify.resize(41, 0);
    identify.insert(identify.end(), long_info.begin(), long_info.end());
    fake.inject(identify, reserved.address);
    receive_datagrams();
    ASSERT_EQ(reserved.status, SLOT_RESERVED);
    ASSERT_EQ(strlen(reserved.rider_info), long_info.size());
    fake.take_sent();
    for (int n = 0; n < kFixtureSlots; ++n) saved_slots_[n] = slot_at(n);
    saved_state_ = g_state;
    saved_race_ = g_race;
    memcpy(saved_join_order_, g_slots.join_order, sizeof saved_join_order_);
  }

  void seat(int n, int32_t status, const std::string& info) {
    Slot& s = seat_client(n, status, IpAddress{0x0A000001u + static_cast<uint32_t>(n), 3000});
    snprintf(s.rider_info, sizeof s.rider_info, "%s", info.c_str());
    memcpy(s.pending_info, s.rider_info, sizeof s.pending_info);
  }

  // Back to the fixture as SetUp left it, without clearing the whole table.
  void restore() {
    for (int n = 0; n < MAX_SLOTS; ++n) {
      if (n < kFixtureSlots || slot_at(n).status != SLOT_EMPTY) reset_slot(n);
    }
    for (int n = 0; n < kFixtureSlots; ++n) slot_at(n) = saved_slots_[n];
    g_state = saved_state_;
    g_race = saved_race_;
    memcpy(g_slots.join_order, saved_join_order_, sizeof saved_join_order_);
    log.clear();
  }

  static std::vector<uint8_t> connect_bytes(uint32_t password_flag) {
    std::vector<uint8_t> v{0};
    append_u32(v, password_flag);
    append_u32(v, 0);  // uid
    append_u32(v, 8);  // client version
    v.resize(21, 0);
    return v;
  }

  // A well-formed datagram of the type, with the fields a handler checks
  // set so that it goes as far as it can, then cut or padded to len.
  static std::vector<uint8_t> request(uint8_t type, Sender sender, int len) {
    std::vector<uint8_t> v;
    if (type == MSG_REMOTE_COMMAND) {
      v = {type};
      for (const char* p = kRemotePassword; *p != '\0'; ++p) v.push_back(static_cast<uint8_t>(*p));
      for (char c : std::string("listplayers")) v.push_back(static_cast<uint8_t>(c));
    } else {
      int n = sender == Sender::Identified ? kSpectator : sender == Sender::Reserved ? kReserved : kPlayer;
      uint32_t session = slot_at(n).session_id ^ (sender == Sender::Forged ? 1u : 0u);
      v = client_header(type, static_cast<uint32_t>(n), session);
      auto race = static_cast<uint32_t>(g_state.race_number);
      switch (type) {
        case MSG_IDENTIFY:
          append_u32(v, 0);  // password answer
          append_u32(v, 77);
          v.resize(41, 0);
          break;
        case MSG_ROSTER_FIRST:
        case MSG_READY:
        case MSG_RACE_NUMBER_ACK:
          append_u32(v, race);
          break;
        case MSG_ROSTER_NEXT:
          append_u32(v, race);
          append_u32(v, 0);
          break;
        case MSG_STATE_UPDATE:
          append_u32(v, race);
          append_u32(v, 1);
          append_u32(v, 1);
          v.resize(60, 0);
          break;
        case MSG_RESTART_REQUEST:
          append_u32(v, 1);
          break;
        case MSG_RELIABLE:
          append_u32(v, slot_at(n).reliable_in_seq);
          v.push_back(19);  // chat text
          break;
        case MSG_RELIABLE_ACK:
          append_u32(v, 0);
          break;
        default:
          break;
      }
    }
    v.resize(static_cast<size_t>(len), 'A');
    return v;
  }

  // Wire bytes the server sends to the victim while it takes the datagram
  // in and sends what that queued.
  int answer_bytes(const std::vector<uint8_t>& d) {
    fake.inject(d, kVictim);
    receive_datagrams();
    send_reliable_messages();
    int out = 0;
    for (const Datagram& sent : fake.take_sent()) {
      if (sent.peer == kVictim) out += static_cast<int>(sent.bytes.size()) + kWireOverhead;
    }
    return out;
  }

  // The worst reply over every length for one kind of request.
  template <typename Make>
  Cell worst(Make make) {
    Cell c;
    for (int len : lengths()) {
      restore();
      std::vector<uint8_t> d = make(len);
      int in = len + kWireOverhead;
      int out = answer_bytes(d);
      if (out == 0) continue;
      if (!c.answered || static_cast<double>(out) / in > c.ratio()) c = Cell{true, in, out};
    }
    restore();
    return c;
  }

  Cell connect_cell(uint32_t password_flag) {
    return worst([&](int len) {
      std::vector<uint8_t> d = connect_bytes(password_flag);
      d.resize(static_cast<size_t>(len), 0);
      return d;
    });
  }

  Cell cell(int type, Sender sender) {
    return worst([&](int len) { return request(static_cast<uint8_t>(type), sender, len); });
  }

  // "1 2 4 6-9" for 1, 2, 4, 6, 7, 8, 9 (in ascending order).
  static std::string ranges(const std::vector<int>& v) {
    std::string out;
    for (size_t i = 0; i < v.size();) {
      size_t j = i;
      while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
      out += (out.empty() ? "" : " ") + std::to_string(v[i]) + (j > i ? "-" + std::to_string(v[j]) : "");
      i = j + 1;
    }
    return out;
  }

  static std::string show(const Cell& c) {
    if (!c.answered) return "-";
    char buf[48];
    snprintf(buf, sizeof buf, "%5.2f (%d->%d)", c.ratio(), c.in, c.out);
    return buf;
  }

  Slot saved_slots_[kFixtureSlots] = {};
  ServerState saved_state_;
  RaceState saved_race_;
  int32_t saved_join_order_[MAX_SLOTS] = {};
};

TEST_F(AmplificationTest, ForgedRequestsGetAtMostThreeTimesWhatTheySent) {
  struct Row {
    std::string name;
    Cell forged, reserved, identified;
  };
  std::vector<Row> rows;
  rows.push_back({"0 connect, normal", connect_cell(0), {}, {}});
  rows.push_back({"0 connect, password", connect_cell(1), {}, {}});
  std::vector<int> silent;
  for (int type = 1; type < 256; ++type) {
    Row r{std::to_string(type), cell(type, Sender::Forged), cell(type, Sender::Reserved),
          cell(type, Sender::Identified)};
    if (r.forged.answered || r.reserved.answered || r.identified.answered) {
      rows.push_back(r);
    } else {
      silent.push_back(type);
    }
  }

  printf("Replies to the victim, worst over every length: ratio (wire bytes in->out)\n");
  printf("%-22s %-22s %-22s %-22s\n", "type", "forged", "reserved session", "identified session");
  for (const Row& r : rows) {
    printf("%-22s %-22s %-22s %-22s\n", r.name.c_str(), show(r.forged).c_str(), show(r.reserved).c_str(),
           show(r.identified).c_str());
  }
  printf("No reply to the victim at any length: %s\n", ranges(silent).c_str());

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_LE(r.forged.ratio(), kBound) << show(r.forged);
  }
  // The table covers what it claims: connects are answered and the
  // Spectator's own session reaches the reliable channel.
  EXPECT_TRUE(rows[0].forged.answered);
  EXPECT_TRUE(rows[1].forged.answered);
  EXPECT_TRUE(cell(MSG_RELIABLE, Sender::Identified).answered);
}

// A slot that connected but never identified (in password mode, without
// knowing the password, it stays so) has a session, but proved nothing: the
// same bound holds for it.
TEST_F(AmplificationTest, UnidentifiedSessionsGetAtMostThreeTimesWhatTheySent) {
  for (int type = 1; type < 256; ++type) {
    Cell c = cell(type, Sender::Reserved);
    SCOPED_TRACE(type);
    EXPECT_LE(c.ratio(), kBound) << show(c);
  }
}

}  // namespace
