/*
 * Drives the reliable channel through the fake platform. Injected reliable datagrams run through
 * receive_datagrams, and the tests check the acknowledgements sent back and the slot's expected
 * sequence. Outgoing payloads go through queue_reliable, which builds each datagram once into a
 * linked list on the slot. Acknowledgements remove single entries from that list. A client whose
 * queue is already at RELIABLE_QUEUE_CAP is dealt with only later, by drop_overflowed_clients.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/alloc.h"
#include "core/state.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

const IpAddress kPeer{0x7F000001, 3000};

class ReliableTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  void SetUp() override { reset_transport(); }

  void queue_text(int n, const std::string& text) {
    queue_reliable(n, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  }

  // Walks the slot's linked queue from its head, giving the sequences in queue order.
  static std::vector<uint32_t> queued_sequences(const Slot& s) {
    std::vector<uint32_t> seqs;
    for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) seqs.push_back(m->sequence);
    return seqs;
  }
};

TEST_F(ReliableTest, DeliversOnceInOrderAndAcknowledgesEverything) {
  Slot& s = seat_client(2, SLOT_SPECTATOR, kPeer);
  struct Step {
    uint32_t seq;
    uint32_t expected_in_seq_after;  // moves only when the message is delivered
  };
  // Each accepted datagram is answered with kind 18 and its own sequence, padded to 16 bytes. Only
  // the one equal to reliable_in_seq is delivered and advances it, so a datagram ahead of a gap is
  // dropped until it is resent.
  const Step steps[] = {
      {0, 1},  // expected: delivered
      {0, 1},  // a repeat: acknowledged again, not delivered
      {2, 1},  // ahead of a lost one: acknowledged and dropped
      {1, 2},  // the missing one
      {2, 3},  // resent by the client, now in order
  };
  for (const Step& step : steps) {
    fake.inject(reliable_datagram(2, s.session_id, step.seq, 19, "hi"), kPeer);
    receive_datagrams();
    std::vector<Datagram> sent = fake.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, padded16(18, step.seq));
    EXPECT_EQ(s.reliable_in_seq, step.expected_in_seq_after);
  }
}

TEST_F(ReliableTest, UnacceptedSendersGetNoAcknowledgement) {
  seat_client(1, SLOT_RESERVED, kPeer);  // connected, not identified
  Slot& flagged = seat_client(2, SLOT_PLAYER, kPeer);
  flagged.standing = STANDING_BLACK_FLAGGED;
  Slot& ok = seat_client(3, SLOT_PLAYER, kPeer);
  fake.inject(reliable_datagram(1, slot_at(1).session_id, 0, 19, "server,kick 3"), kPeer);
  fake.inject(reliable_datagram(2, flagged.session_id, 0, 19, "x"), kPeer);
  fake.inject(reliable_datagram(3, ok.session_id + 1, 0, 19, "x"), kPeer);       // wrong session
  std::vector<uint8_t> no_kind = reliable_datagram(3, ok.session_id, 0, 19, "");
  no_kind.pop_back();                                                             // 13 bytes: no kind
  fake.inject(no_kind, kPeer);
  // None of the four is acknowledged and no expected sequence moves, so the reserved slot's text
  // is never delivered.
  receive_datagrams();
  EXPECT_TRUE(fake.take_sent().empty());
  EXPECT_EQ(slot_at(1).reliable_in_seq, 0u);
  EXPECT_EQ(flagged.reliable_in_seq, 0u);
  EXPECT_EQ(ok.reliable_in_seq, 0u);
}

TEST_F(ReliableTest, QueueBuildsTheDatagramOnceAndCutsLongPayloads) {
  Slot& s = seat_client(0, SLOT_PLAYER, kPeer);
  s.reliable_out_seq = 0xFFFFFFFF;  // the sequence wraps like any 32-bit count
  queue_text(0, std::string("\x13") + "hello");
  queue_text(0, std::string(600, 'x'));
  ASSERT_EQ(s.reliable_queue_len, 2);
  const ReliableMessage* first = s.reliable_queue;
  // 11 bytes: kind 0x11, the four sequence bytes, and the six payload bytes.
  EXPECT_EQ(first->length, 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->datagram), 11),
            std::string("\x11\xff\xff\xff\xff\x13hello", 11));
  const ReliableMessage* second = first->next;
  // After the wrap the second message takes sequence 0. Its 600-byte payload is cut so the whole
  // datagram is 480 bytes, which leaves 475 bytes of payload after the 5-byte prefix.
  EXPECT_EQ(second->sequence, 0u);
  EXPECT_EQ(second->length, 480);
  EXPECT_EQ(second->send_time, 0.0);
  EXPECT_EQ(s.reliable_out_seq, 1u);
}

TEST_F(ReliableTest, OnlySpectatorsAndPlayersGetMessages) {
  // Slot 5 is re-seated with each status in turn; none of them gets a queued message or uses up a
  // sequence number.
  for (int32_t status : {SLOT_EMPTY, SLOT_RESERVED, SLOT_ZOMBIE}) {
    Slot& s = seat_client(5, status, kPeer);
    queue_text(5, "\x13hi");
    EXPECT_EQ(s.reliable_queue, nullptr) << status;
    EXPECT_EQ(s.reliable_out_seq, 0u);
  }
  queue_text(CONSOLE_SLOT, "\x13hi");
  EXPECT_EQ(slot_at(CONSOLE_SLOT).reliable_queue, nullptr);
}

TEST_F(ReliableTest, AcknowledgementsRemoveOnlyTheirOwnMessage) {
  Slot& s = seat_client(4, SLOT_SPECTATOR, kPeer);
  for (int i = 0; i < 5; ++i) queue_text(4, "\x13m");
  // The five messages hold sequences 0 to 4. Acknowledgements remove 3, 0 and 4; 9 matches
  // nothing, and the second 3 finds its message already gone.
  for (uint32_t seq : {3u, 0u, 9u, 4u, 3u}) fake.inject(ack_datagram(4, s.session_id, seq), kPeer);
  receive_datagrams();
  EXPECT_EQ(queued_sequences(s), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.reliable_queue_len, 2);
  // The tail moved with the removals: a new message lands after 2.
  queue_text(4, "\x13n");
  EXPECT_EQ(queued_sequences(s), (std::vector<uint32_t>{1, 2, 5}));
  // Acknowledgements never answer.
  EXPECT_TRUE(fake.take_sent().empty());
}

TEST_F(ReliableTest, ClientThatNeverAcknowledgesIsDroppedNotGrown) {
  Slot& spectator = seat_client(6, SLOT_SPECTATOR, kPeer);
  strcpy(spectator.rider_info, "b\n1\nQuiet");
  Slot& player = seat_client(7, SLOT_PLAYER, kPeer);
  // Both queues are filled exactly to RELIABLE_QUEUE_CAP, so the next message is the one that
  // overflows.
  for (int i = 0; i < RELIABLE_QUEUE_CAP; ++i) {
    queue_text(6, "\x13x");
    queue_text(7, "\x13x");
  }
  EXPECT_EQ(spectator.reliable_queue_len, RELIABLE_QUEUE_CAP);
  LogCapture log;
  queue_text(6, "\x13x");
  queue_text(7, "\x13x");
  // Dropped at the next send step, not while a caller may hold the slot.
  EXPECT_EQ(spectator.status, SLOT_SPECTATOR);
  EXPECT_EQ(spectator.reliable_queue_len, RELIABLE_QUEUE_CAP);
  // The spectator's slot is emptied and its queue freed, while the player becomes a zombie and
  // keeps its full queue.
  drop_overflowed_clients();
  EXPECT_EQ(spectator.status, SLOT_EMPTY);
  EXPECT_EQ(spectator.reliable_queue, nullptr);
  EXPECT_EQ(player.status, SLOT_ZOMBIE);
  EXPECT_EQ(player.reliable_queue_len, RELIABLE_QUEUE_CAP);
  // The rider is named from the third line of rider_info; the player has none set here, so it is
  // logged as Unnamed.
  EXPECT_EQ(log.text(),
            "Slot 6 (Quiet) stopped acknowledging messages\nSlot 7 (Unnamed) stopped acknowledging messages\n");
}

}  // namespace
