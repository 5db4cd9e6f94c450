/*
 * Checks send_message and broadcast_message. Kind-19 text aimed at the console slot is logged,
 * while kind-24 control words are neither logged nor queued. Messages to a seated client are
 * queued on its reliable queue, with the kind as the first payload byte and the text cut to a
 * fixed length.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/slots.h"
#include "race/messages.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

std::string payload_of(const ReliableMessage* m) {
  return std::string(reinterpret_cast<const char*>(m->datagram) + 5, static_cast<size_t>(m->length - 5));
}

class MessagesTest : public ::testing::Test {
 protected:
  FakePlatform fake;
};

TEST_F(MessagesTest, ConsoleGetsTextPrintedAndNothingElse) {
  LogCapture log;
  send_message(CONSOLE_SLOT, "%cSlot %d kicked", 19, 4);
  // Kind 24 is a control word, so the console neither prints it nor queues it.
  send_message(CONSOLE_SLOT, "%c%.128s", 24, "sendready");
  EXPECT_EQ(log.text(), "Message: Slot 4 kicked\n");
  EXPECT_EQ(slot_at(CONSOLE_SLOT).reliable_queue, nullptr);
}

TEST_F(MessagesTest, MessageToAClientIsQueuedWithItsKindAndCut) {
  Slot& s = seat_client(2, SLOT_PLAYER, IpAddress{1, 2});
  LogCapture log;
  send_message(2, "%c%.128s %f", 24, "off_course_bias", 10.0);
  send_message(2, "%c%s", 19, std::string(600, 'y').c_str());
  send_message(3, "%cnobody there", 19);  // an Empty slot: nothing, silently
  EXPECT_EQ(log.text(), "");
  ASSERT_EQ(s.reliable_queue_len, 2);
  EXPECT_EQ(payload_of(s.reliable_queue), "\x18off_course_bias 10.000000");
  // The 600-byte text is cut, leaving the kind byte and 474 characters.
  EXPECT_EQ(payload_of(s.reliable_queue->next), "\x13" + std::string(474, 'y'));
}

TEST_F(MessagesTest, BroadcastReachesSpectatorsAndPlayersOnly) {
  Slot& spectator = seat_client(0, SLOT_SPECTATOR, IpAddress{1, 1});
  seat_client(1, SLOT_RESERVED, IpAddress{1, 2});
  Slot& player = seat_client(2, SLOT_PLAYER, IpAddress{1, 3});
  seat_client(3, SLOT_ZOMBIE, IpAddress{1, 4});
  player.reliable_out_seq = 7;
  LogCapture log;
  broadcast_message("%c%s connected", 19, "Rider");
  broadcast_message("%c%.128s", 24, "no_arcade");  // control words are not logged
  EXPECT_EQ(log.text(), "Broadcast: Rider connected\n");
  ASSERT_EQ(spectator.reliable_queue_len, 2);
  EXPECT_EQ(payload_of(spectator.reliable_queue), "\x13Rider connected");
  // Each queued message takes the slot's reliable_out_seq as its sequence, which is 0 for the
  // spectator and 7 for the player.
  EXPECT_EQ(spectator.reliable_queue->sequence, 0u);
  EXPECT_EQ(player.reliable_queue->sequence, 7u);
  // Reserved and Zombie slots receive nothing from a broadcast.
  EXPECT_EQ(slot_at(1).reliable_queue, nullptr);
  EXPECT_EQ(slot_at(3).reliable_queue, nullptr);
}

TEST_F(MessagesTest, BroadcastWithNobodyConnectedStillLogs) {
  LogCapture log;
  // The broadcast line is logged even when no slot receives the message.
  broadcast_message("%cServer shutting down in %d", 19, 5);
  EXPECT_EQ(log.text(), "Broadcast: Server shutting down in 5\n");
}

}  // namespace
