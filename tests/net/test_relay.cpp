// Storing client state updates, the race-number handshake, and the bytes of
// the two state datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/state.h"
#include "net/relay.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"

namespace {

const IpAddress kPeer{0x0A000002, 19800};
constexpr int32_t kRace = 7;
constexpr uint32_t kDestTick = 1099;

// A record whose every byte tells where it came from: body fill, fill + 1, ...,
// then the control byte and two fixed trailing bytes.
StateRecord make_record(uint8_t fill, uint8_t control) {
  // Body bytes wrap modulo 256, so fill 250 gives 250..255 and then 0..29. The tests step fill by
  // 40 per update, so consecutive records never match.
  StateRecord r{};
  for (int i = 0; i < 36; ++i) r.bytes[i] = static_cast<uint8_t>(fill + i);
  r.bytes[36] = control;
  r.bytes[37] = 0x5A;
  r.bytes[38] = 0xC3;
  return r;
}

// Builds a kind-11 update: client header, race number, the client's own tick, the state tick and
// the record. With the 39-byte record the whole update is 60 bytes. client_tick defaults to 1000,
// the race tick SetUp installs, so the clock offset is zero unless a test passes another value.
std::vector<uint8_t> state_update(uint32_t session, int n, uint32_t state_tick, const StateRecord& record,
                                  uint32_t client_tick = 1000, int32_t race = kRace) {
  std::vector<uint8_t> v = client_header(11, static_cast<uint32_t>(n), session);
  append_u32(v, static_cast<uint32_t>(race));
  append_u32(v, client_tick);
  append_u32(v, state_tick);
  v.insert(v.end(), record.bytes, record.bytes + STATE_RECORD_SIZE);
  return v;
}

// Writes the low byte first, matching how the tests read the server's 16-bit fields.
void append_u16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

class RelayTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  // race_tick 1000 is the reference for the forward-tick window and for every clock offset, which
  // is race_tick minus the client's tick.
  void SetUp() override {
    reset_transport();
    g_state.race_number = kRace;
    g_state.race_tick = 1000;
    g_state.now = 100;
  }

  // Injects one datagram and runs one receive pass, so each delivery is fully handled before the
  // test inspects the slot.
  void deliver(const std::vector<uint8_t>& bytes, const IpAddress& from = kPeer) {
    fake.inject(bytes, from);
    receive_datagrams();
  }

  // The ring entry at state_index is the newest stored update. On an empty ring it reads as tick
  // 0, which the tests treat as nothing stored.
  static uint32_t newest_tick(const Slot& s) { return s.state_ticks[s.state_index]; }
  static const StateRecord& newest_record(const Slot& s) { return s.state_ring[s.state_index]; }
};

TEST_F(RelayTest, StateTicksMustMoveForwardAndStayWithinASecondAhead) {
  Slot& s = seat_client(4, SLOT_PLAYER, kPeer);
  struct Step {
    uint32_t tick;
    bool stored;
  };
  // A tick is stored only when it is above the newest stored tick and below race_tick + 128, so
  // with race_tick 1000 the highest accepted tick is 1127. 0xFFFFFFFF must be refused whether it
  // is read as far ahead or as negative.
  const Step steps[] = {
      {500, true},
      {500, false},         // repeated
      {499, false},         // older
      {501, true},          // one higher
      {1128, false},        // race_tick + 128: too far ahead
      {0xFFFFFFFF, false},  // far ahead, whatever its sign would be
      {1127, true},         // race_tick + 127
      {1127, false},
  };
  int32_t expected_count = 0;
  uint32_t expected_tick = 0;
  uint8_t fill = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tick);
    // A fresh fill per update lets the record check prove the ring holds this update's bytes and
    // not an earlier one's.
    fill = static_cast<uint8_t>(fill + 40);
    deliver(state_update(s.session_id, 4, step.tick, make_record(fill, 1)));
    if (step.stored) {
      expected_count += 1;
      expected_tick = step.tick;
      EXPECT_EQ(memcmp(newest_record(s).bytes, make_record(fill, 1).bytes, STATE_RECORD_SIZE), 0);
    }
    EXPECT_EQ(s.state_count, expected_count);
    EXPECT_EQ(newest_tick(s), expected_tick);
  }
  EXPECT_TRUE(fake.take_sent().empty());  // a state update is never answered
}

TEST_F(RelayTest, OnlyAcceptedSendersOfTheCurrentRaceStoreState) {
  struct Case {
    const char* what;
    int32_t status;
    bool flagged;
    bool wrong_session;
    int32_t race;
    size_t cut;  // bytes taken off the end
    bool stored;
  };
  // Each case seats its own slot n, so a record stored in one case cannot make another pass. Tick
  // 10 suits every case because every ring starts empty.
  const Case cases[] = {
      {"player", SLOT_PLAYER, false, false, kRace, 0, true},
      {"spectator", SLOT_SPECTATOR, false, false, kRace, 0, true},
      {"reserved", SLOT_RESERVED, false, false, kRace, 0, true},
      {"zombie", SLOT_ZOMBIE, false, false, kRace, 0, false},
      {"black-flagged", SLOT_PLAYER, true, false, kRace, 0, false},
      {"wrong session", SLOT_PLAYER, false, true, kRace, 0, false},
      {"previous race", SLOT_PLAYER, false, false, kRace - 1, 0, false},
      {"59 bytes", SLOT_PLAYER, false, false, kRace, 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slot& s = seat_client(n, c.status, kPeer);
    if (c.flagged) s.standing = STANDING_BLACK_FLAGGED;
    uint32_t session = s.session_id + (c.wrong_session ? 1 : 0);
    std::vector<uint8_t> d = state_update(session, n, 10, make_record(9, 1), 1000, c.race);
    // The full update is 60 bytes, so a cut of 1 gives the 59-byte case.
    d.resize(d.size() - c.cut);
    deliver(d);
    EXPECT_EQ(s.state_count, c.stored ? 1 : 0);
    EXPECT_EQ(newest_tick(s), c.stored ? 10u : 0u);
    ++n;
  }
}

TEST_F(RelayTest, RingKeepsThe128NewestRecords) {
  Slot& s = seat_client(2, SLOT_PLAYER, kPeer);
  // The index moves before each write: tick 1 lands in index 1, tick 127 in 127, and tick 128
  // wraps to index 0. The oldest record therefore sits just after state_index.
  for (uint32_t t = 1; t <= 128; ++t) deliver(state_update(s.session_id, 2, t, make_record(static_cast<uint8_t>(t), 0)));
  EXPECT_EQ(s.state_count, 128);
  EXPECT_EQ(s.state_index, 0);
  EXPECT_EQ(s.state_ticks[1], 1u);  // the oldest

  // The 129th update advances to index 1 and overwrites tick 1, while the count stays capped at
  // 128.
  deliver(state_update(s.session_id, 2, 129, make_record(129, 0)));
  EXPECT_EQ(s.state_count, 128);
  EXPECT_EQ(s.state_index, 1);
  EXPECT_EQ(s.state_ticks[1], 129u);  // took the oldest one's place
  EXPECT_EQ(memcmp(s.state_ring[1].bytes, make_record(129, 0).bytes, STATE_RECORD_SIZE), 0);
  EXPECT_EQ(s.state_ticks[2], 2u);  // now the oldest
  EXPECT_EQ(s.state_ticks[0], 128u);
}

TEST_F(RelayTest, OnlyAChangedControlByteMarksTheRiderActive) {
  Slot& s = seat_client(3, SLOT_PLAYER, kPeer);
  s.last_active = 0;
  struct Step {
    double now;
    uint32_t tick;
    StateRecord record;
    double last_active_after;
  };
  // Activity compares byte 36 with the newest stored record, and an empty ring counts as control
  // 0. A refused update never marks activity, so step four's 8 is not stored and step five's 0 is
  // measured against the 3 stored at tick 3.
  const Step steps[] = {
      {10, 1, make_record(1, 0), 0},     // same control byte as the empty ring
      {20, 2, make_record(2, 3), 20},    // changed
      {30, 3, make_record(90, 3), 20},   // body changed, control byte did not
      {40, 2, make_record(4, 8), 20},    // changed, but a stale update
      {50, 4, make_record(90, 0), 50},   // changed back
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tick);
    // last_active takes this time when a stored update changes the control byte.
    g_state.now = step.now;
    deliver(state_update(s.session_id, 3, step.tick, step.record));
    EXPECT_EQ(s.last_active, step.last_active_after);
  }
}

TEST_F(RelayTest, ClockOffsetIsSentSaturatedOrAsItsLow16Bits) {
  struct Case {
    int32_t race_tick;
    uint32_t client_tick;
    int32_t offset;
    uint16_t field;
  };
  // The offset is race_tick minus client_tick taken as int32. Offsets of 65535 and above send
  // 65535; any other value sends its low 16 bits. Last row: 2147483000 - 3000000000 = -852517000,
  // and -852517000 mod 65536 = 40824.
  const Case cases[] = {
      {1000, 4294898296u, 70000, 65535},  // 1000 - 70000, wrapped: 70000 ahead
      {1000, 1001, -1, 65535},
      {1000, 1002, -2, 65534},
      {1000, 4294902762u, 65534, 65534},  // just below saturation
      {1000, 0, 1000, 1000},
      {5, 0xFFFFFFFF, 6, 6},  // the client's clock is just before a wrap
      {2147483000, 3000000000u, -852517000, 40824},
  };
  Slot& rider = seat_client(1, SLOT_PLAYER, kPeer);
  // Slot 0 has sent no state, so it only receives; the datagram to it holds the Player's entry
  // alone.
  seat_client(0, SLOT_SPECTATOR, IpAddress{0x0A000003, 2000});
  uint32_t tick = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    g_state.race_tick = c.race_tick;
    // Each update uses a higher state tick, so the forward-tick rule never refuses it.
    deliver(state_update(rider.session_id, 1, ++tick, make_record(1, 0), c.client_tick));
    EXPECT_EQ(rider.clock_offset, c.offset);
    StateEntries entries;
    collect_state_entries(entries);
    ASSERT_EQ(entries.count, 1);  // the Player alone
    send_state_entries(0, entries, 0, 1, 0, 0);
    std::vector<Datagram> sent = fake.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // 64 bytes is the 17-byte header plus one 47-byte entry: the slot at bytes 17-18, then the
    // offset at bytes 19-20.
    ASSERT_EQ(sent[0].bytes.size(), 64u);
    EXPECT_EQ(sent[0].bytes[19] | sent[0].bytes[20] << 8, c.field);
  }
}

TEST_F(RelayTest, KeptEntriesFollowEveryStoredRecordAndForgetAResetSlot) {
  Slot& a = seat_client(2, SLOT_PLAYER, kPeer);
  Slot& b = seat_client(5, SLOT_PLAYER, kPeer);
  deliver(state_update(a.session_id, 2, 40, make_record(0x11, 1)));
  deliver(state_update(b.session_id, 5, 700, make_record(0x33, 3)));
  StateEntries entries;  // kept from one collection to the next, as a pass does
  collect_state_entries(entries);
  ASSERT_EQ(entries.count, 2);

  // An entry is 8 bytes of slot, clock offset and state tick, followed by the record. record_of
  // keeps only the record.
  auto record_of = [&](int k) { return std::vector<uint8_t>(entries.bytes[k] + 8, entries.bytes[k] + STATE_ENTRY_SIZE); };
  auto record = [](const StateRecord& r) { return std::vector<uint8_t>(r.bytes, r.bytes + STATE_RECORD_SIZE); };
  // Slot 5 sends a newer tick with client tick 990, so its kept entry must pick up the new record,
  // tick and offset, while slot 2's entry stays as it was.
  deliver(state_update(b.session_id, 5, 701, make_record(0x44, 4), 990));
  collect_state_entries(entries);
  ASSERT_EQ(entries.count, 2);
  EXPECT_EQ(record_of(0), record(make_record(0x11, 1)));
  EXPECT_EQ(record_of(1), record(make_record(0x44, 4)));
  EXPECT_EQ(get_u32(entries.bytes[1] + 4), 701u);
  EXPECT_EQ(entries.bytes[1][2] | entries.bytes[1][3] << 8, 10);  // the new clock offset: 1000 - 990

  // A new client in a reset slot has nothing to show until it sends.
  reset_slot(2);
  Slot& c = seat_client(2, SLOT_PLAYER, kPeer);
  c.session_id = 0x7777;
  // The re-seated slot has stored nothing, so collection drops the previous client's entry and
  // lists slot 5 alone.
  collect_state_entries(entries);
  ASSERT_EQ(entries.count, 1);
  EXPECT_EQ(entries.slot[0], 5);
  deliver(state_update(c.session_id, 2, 41, make_record(0x55, 5)));
  collect_state_entries(entries);
  ASSERT_EQ(entries.count, 2);
  // Entries follow slot order, so slot 2 is back in front of slot 5 once it stores a record.
  EXPECT_EQ(record_of(0), record(make_record(0x55, 5)));
  EXPECT_EQ(record_of(1), record(make_record(0x44, 4)));
}

TEST_F(RelayTest, StateDatagramsCarryTheNewestRecordsInListOrder) {
  const IpAddress dest_addr{0x0A000009, 2100};
  Slot& dest = seat_client(0, SLOT_PLAYER, dest_addr);
  Slot& a = seat_client(2, SLOT_PLAYER, kPeer);
  Slot& b = seat_client(5, SLOT_PLAYER, kPeer);
  // The destination reports its own tick as well; both datagrams below echo it after the race
  // number and race tick.
  deliver(state_update(dest.session_id, 0, kDestTick, make_record(0x70, 0)), dest_addr);
  deliver(state_update(a.session_id, 2, 40, make_record(0x11, 1), 1000));
  deliver(state_update(a.session_id, 2, 41, make_record(0x22, 2), 990));  // the newest: sent
  deliver(state_update(b.session_id, 5, 700, make_record(0x33, 3), 1003));
  // Discards everything sent so far, so only the two datagrams under test remain.
  fake.take_sent();

  // Collected in slot order (0, 2, 5); sent in the order asked for: 5, 2.
  StateEntries entries;
  collect_state_entries(entries);
  ASSERT_EQ(entries.count, 3);
  send_state_entries(0, entries, 2, 1, 1, 1);
  send_state_none(0);

  // Expected batch: kind 11, race, race tick, the destination's tick and the entry count (17
  // bytes). Each entry then has slot, clock offset, state tick and record (47 bytes).
  std::vector<uint8_t> batch{11};
  append_u32(batch, kRace);
  append_u32(batch, 1000);
  append_u32(batch, kDestTick);
  append_u32(batch, 2);
  append_u16(batch, 5);
  append_u16(batch, 0xFFFD);  // 1000 - 1003
  append_u32(batch, 700);
  StateRecord rb = make_record(0x33, 3);
  batch.insert(batch.end(), rb.bytes, rb.bytes + STATE_RECORD_SIZE);
  append_u16(batch, 2);
  append_u16(batch, 10);
  append_u32(batch, 41);
  StateRecord ra = make_record(0x22, 2);
  batch.insert(batch.end(), ra.bytes, ra.bytes + STATE_RECORD_SIZE);

  // The empty state datagram is kind 10 with the same three fields, zero-padded to 16 bytes.
  std::vector<uint8_t> none{10};
  append_u32(none, kRace);
  append_u32(none, 1000);
  append_u32(none, kDestTick);
  none.resize(16, 0);

  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, batch);
  EXPECT_EQ(sent[0].bytes.size(), 17u + 2 * 47);
  EXPECT_EQ(sent[1].bytes, none);
  EXPECT_TRUE(sent[0].peer == dest_addr);
  EXPECT_TRUE(sent[1].peer == dest_addr);
}

TEST_F(RelayTest, OnlyTheCurrentRaceNumberIsAnsweredWithRaceInfo) {
  Slot& s = seat_client(6, SLOT_SPECTATOR, kPeer);
  s.race_number = kRace - 1;
  const IpAddress moved{0x0A000004, 3333};

  // Kind 14 carries a race number. One for the previous race, and one a byte short, must both be
  // ignored with no reply and no change to the slot.
  std::vector<uint8_t> old_ack = client_header(14, 6, s.session_id);
  append_u32(old_ack, kRace - 1);
  fake.inject(old_ack, moved);
  std::vector<uint8_t> short_ack = client_header(14, 6, s.session_id);
  append_u32(short_ack, kRace);
  short_ack.pop_back();
  fake.inject(short_ack, moved);
  receive_datagrams();
  EXPECT_TRUE(fake.take_sent().empty());
  EXPECT_EQ(s.race_number, kRace - 1);

  std::vector<uint8_t> ack = client_header(14, 6, s.session_id);
  append_u32(ack, kRace);
  // It arrives from an address other than the one the slot was seated with, and the reply goes to
  // where it came from.
  fake.inject(ack, moved);
  receive_datagrams();
  EXPECT_EQ(s.race_number, kRace);
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].peer == moved);
  ASSERT_GE(sent[0].bytes.size(), 37u);
  // Race info is kind 4, with the race number in bytes 1 to 4.
  EXPECT_EQ(sent[0].bytes[0], 4);
  EXPECT_EQ(get_u32(sent[0].bytes.data() + 1), static_cast<uint32_t>(kRace));
}

}  // namespace
