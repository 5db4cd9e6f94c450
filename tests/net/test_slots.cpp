/*
 * Checks the slot table: when a datagram may claim a slot by slot number and session, how a rider
 * name is read from rider_info, what reset_slot and reset_console_slot clear or set, how the join
 * order rotates, and when a slot counts as live. The make helper writes a known session, address
 * and last_heard into one slot, so a test can see whether a call overwrote them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/alloc.h"
#include "net/slots.h"
#include "tests/support/fake_platform.h"

namespace {

// Every slot made by make() starts at kClient. Datagrams come from kOther, so comparing a slot's
// address with kOther shows whether it was refreshed.
const IpAddress kClient{0x0A000002, 19800};
const IpAddress kOther{0x0A000003, 4000};

class SlotTest : public ::testing::Test {
 protected:
  FakePlatform fake;

  // Seats slot n with the given status and session, address kClient and last_heard 1.0. These are
  // the baseline values the tests compare against after a call.
  Slot& make(int n, int32_t status, uint32_t session) {
    Slot& s = slot_at(n);
    s.status = status;
    s.session_id = session;
    s.address = kClient;
    s.address_len = 16;
    s.last_heard = 1.0;
    return s;
  }
};

TEST_F(SlotTest, AcceptSlotDatagramCases) {
  struct Case {
    const char* what;
    int32_t status;
    int32_t standing;
    uint32_t slot_number;
    uint32_t session;
    int expected;
    bool refreshes;  // address and last_heard taken from the datagram
  };
  // Expected is the slot number when the datagram is accepted and MAX_SLOTS when it is refused. A
  // zombie or black-flagged slot with the right session is refused, yet its address and last_heard
  // are still refreshed. A wrong session or an out-of-range slot number leaves both untouched.
  const Case cases[] = {
      {"matching spectator", SLOT_SPECTATOR, 1, 7, 0x1234, 7, true},
      {"matching reserved", SLOT_RESERVED, 0, 7, 0x1234, 7, true},
      {"wrong session", SLOT_PLAYER, 1, 7, 0x1235, MAX_SLOTS, false},
      {"slot 160", SLOT_PLAYER, 1, 160, 0x1234, MAX_SLOTS, false},
      {"slot far out of range", SLOT_PLAYER, 1, 0xFFFFFFFF, 0x1234, MAX_SLOTS, false},
      {"zombie", SLOT_ZOMBIE, 1, 7, 0x1234, MAX_SLOTS, true},
      {"black-flagged", SLOT_PLAYER, STANDING_BLACK_FLAGGED, 7, 0x1234, MAX_SLOTS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that a refreshed address from one case cannot carry into the next.
    reset_server_records();
    Slot& s = make(7, c.status, 0x1234);
    s.standing = c.standing;
    EXPECT_EQ(accept_slot_datagram(c.slot_number, c.session, kOther, 50.0), c.expected);
    // A refresh sets address to kOther and last_heard to the 50.0 passed in, always both together.
    EXPECT_EQ(s.address == kOther, c.refreshes);
    EXPECT_EQ(s.last_heard, c.refreshes ? 50.0 : 1.0);
  }
}

TEST_F(SlotTest, EmptySlotIsNeverAcceptedEvenWithSessionZero) {
  // A free slot has session 0; a datagram carrying 0 must not claim it.
  ASSERT_EQ(slot_at(5).status, SLOT_EMPTY);
  EXPECT_EQ(accept_slot_datagram(5, 0, kOther, 50.0), MAX_SLOTS);
  // The refusal must also leave the free slot's address alone.
  EXPECT_FALSE(slot_at(5).address == kOther);
}

TEST_F(SlotTest, RiderNameIsTextAfterLastNewline) {
  Slot& s = slot_at(0);
  strcpy(s.rider_info, "yz250f|blue\n12\nJohn Doe");
  // The name is the text after the last newline, so the bike and number lines before it are
  // skipped.
  EXPECT_STREQ(rider_name(s), "John Doe");
  strcpy(s.rider_info, "no line breaks at all");
  // With no newline at all, the fallback name is returned.
  EXPECT_STREQ(rider_name(s), "Unnamed");
  strcpy(s.rider_info, "bike\n");
  // A trailing newline gives an empty name, not the fallback.
  EXPECT_STREQ(rider_name(s), "");
}

TEST_F(SlotTest, ResetSlotReleasesQueueAndKeepsAddress) {
  Slot& s = make(3, SLOT_PLAYER, 99);
  s.flags = FLAG_MUTED | FLAG_NAME_LOCKED;
  s.gate = 4;
  s.uid = 1234;
  s.standing = STANDING_BLACK_FLAGGED;
  strcpy(s.rider_info, "a\nb\nc");
  // Three entries allocated with tracked_calloc and each pushed on the front, so reset_slot must
  // release the whole list, not just its head.
  for (int i = 0; i < 3; ++i) {
    auto* m = static_cast<ReliableMessage*>(tracked_calloc(sizeof(ReliableMessage), 1));
    m->next = s.reliable_queue;
    s.reliable_queue = m;
  }
  // A real temporary file gives reset_slot an open upload to drop.
  FILE* upload = tmpfile();
  ASSERT_NE(upload, nullptr);
  s.upload_file = upload;

  reset_slot(3);
  EXPECT_EQ(s.status, SLOT_EMPTY);
  EXPECT_EQ(s.reliable_queue, nullptr);
  EXPECT_EQ(s.upload_file, nullptr);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.uid, 0);
  EXPECT_EQ(s.standing, 0);
  EXPECT_EQ(s.session_id, 0u);
  // Gate and gate preference go back to 10, not to 0 like the other numbers.
  EXPECT_EQ(s.gate, 10);
  EXPECT_EQ(s.gate_preference, 10);
  EXPECT_STREQ(s.rider_info, "");
  // The address and its length survive the reset.
  EXPECT_TRUE(s.address == kClient);
  EXPECT_EQ(s.address_len, 16);
}

TEST_F(SlotTest, ConsoleSlotIsAnAdministratorNamedServer) {
  // Starting from password state 0 and a spoofed name shows that reset_console_slot overwrites
  // both.
  slot_at(CONSOLE_SLOT).password_state = 0;
  strcpy(slot_at(CONSOLE_SLOT).rider_info, "x\ny\nImpostor");
  reset_console_slot();
  const Slot& console = slot_at(CONSOLE_SLOT);
  EXPECT_EQ(console.status, SLOT_EMPTY);
  EXPECT_EQ(console.password_state, 2);
  EXPECT_STREQ(rider_name(console), "Server");
}

TEST_F(SlotTest, JoinOrderMovesIdentifiedSlotToEnd) {
  // From the starting order 0..159, moving 0, then 5, then 0 again gives 1..4, 6..159, 5, 0. For
  // example, index 4 now holds 6 and index 157 holds 159.
  move_to_join_order_end(0);
  move_to_join_order_end(5);
  move_to_join_order_end(0);
  EXPECT_EQ(g_slots.join_order[0], 1);
  EXPECT_EQ(g_slots.join_order[4], 6);
  EXPECT_EQ(g_slots.join_order[157], 159);
  EXPECT_EQ(g_slots.join_order[158], 5);
  EXPECT_EQ(g_slots.join_order[159], 0);
  // Still a permutation of 0..159.
  bool seen[MAX_SLOTS] = {};
  for (int32_t n : g_slots.join_order) seen[n] = true;
  for (bool b : seen) EXPECT_TRUE(b);
}

TEST_F(SlotTest, LiveTest) {
  Slot& s = make(1, SLOT_SPECTATOR, 1);
  s.last_heard = 100.0;
  // Last heard at 100.0, the slot is live at 160.0 but not at 160.5, so the timeout falls between
  // 60 and 60.5 seconds.
  EXPECT_TRUE(slot_is_live(s, 160.0));
  EXPECT_FALSE(slot_is_live(s, 160.5));
  // Zombie and empty slots are not live, even at the very time they were last heard.
  s.status = SLOT_ZOMBIE;
  EXPECT_FALSE(slot_is_live(s, 100.0));
  s.status = SLOT_EMPTY;
  EXPECT_FALSE(slot_is_live(s, 100.0));
  // SLOT_STATUS_NAMES also holds the ignore-mode names from IGNORE_MODE_NAME_BASE on, and mode 2
  // is named ALL.
  EXPECT_STREQ(SLOT_STATUS_NAMES[SLOT_ZOMBIE], "Zombie");
  EXPECT_STREQ(SLOT_STATUS_NAMES[IGNORE_MODE_NAME_BASE + 2], "ALL");
}

}  // namespace
