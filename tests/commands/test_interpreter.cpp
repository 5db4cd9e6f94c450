/*
 * Tests that a command line is matched to a built-in word or a configured extension, checked
 * against the issuer's permission level and run. Lines go through as(), which issues them from a
 * seated slot and returns its replies, or console(), whose expected replies carry a "Message: "
 * prefix and sometimes a second plain copy. The slot and uid argument parsers are tested directly.
 * A last test feeds every table word hostile tails and then checks that the limits the commands
 * set are still in range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/interpreter.h"
#include "tests/commands/command_fixture.h"

namespace {

using InterpreterTest = CommandTest;

// Words such as play take nothing after them, not even one blank or tab, so "play " is unknown.
// Only leading blanks and tabs are skipped. lock, by contrast, ignores what follows it.
TEST_F(InterpreterTest, ExactWordsTakeNothingAfterThemButMayBeIndented) {
  seat(0, SLOT_PLAYER, 500);
  for (const char* word : {"play", "spec", "spectate", "debugplayers"}) {
    for (const char* tail : {" ", "\t", " now", "x"}) {
      SCOPED_TRACE(std::string(word) + "|" + tail + "|");
      EXPECT_EQ(as(0, std::string(word) + tail), Lines{"Unknown command"});
    }
  }
  EXPECT_EQ(as(0, "  \tplay"), Lines{"Entered in next race"});
  EXPECT_EQ(as(0, " spec"), Lines{"Entry for next race withdrawn"});
}

// Matching is exact and case sensitive, and a word ends only at a blank or the end of the line. An
// empty or all-blank line is reported as unknown.
TEST_F(InterpreterTest, WordsAreCaseSensitiveAndEndAtABlank) {
  // Each of these would run some command if matching were looser.
  for (const char* line : {"Kick 3", "LOCK", "Lock", "lockx", "gates 5", "kick3", "", "   "}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(console(line), Lines{"Message: Unknown command"});
  }
  EXPECT_EQ(g_state.server_locked, 0);
}

// lockgate must match as its own word rather than as lock with a tail. The tab in "lock\tnow" ends
// the word.
TEST_F(InterpreterTest, LockgateIsNotTakenForLock) {
  EXPECT_EQ(console("lockgate"), (Lines{"Message: Gate is now locked", "Gate is now locked"}));
  EXPECT_EQ(g_state.gate_locked, 1);
  EXPECT_EQ(g_state.server_locked, 0);
  EXPECT_EQ(console("lock\tnow"), (Lines{"Message: Server is now locked", "Server is now locked"}));
  EXPECT_EQ(g_state.server_locked, 1);
}

// One row of the level table: the slot's standing and password_state, whether its uid is on the
// admin or marshal list, and the level expected (0 plain, 1 marshal, 2 admin).
struct LevelCase {
  const char* name;
  int32_t standing;
  int32_t password_state;
  bool admin_uid;
  bool marshal_uid;
  int expected_level;
};

// A listed uid counts only while standing is 1, so an unidentified (0) or black-flagged slot falls
// to 0, and admin outranks marshal. password_state 2 gives level 2 whatever the standing or lists,
// while 1 gives nothing.
TEST_F(InterpreterTest, IssuerLevelComesFromPasswordStandingAndLists) {
  const LevelCase cases[] = {
      {"plain rider", 1, 0, false, false, 0},
      {"marshal", 1, 0, false, true, 1},
      {"admin", 1, 0, true, false, 2},
      {"admin and marshal", 1, 0, true, true, 2},
      {"admin not yet identified", 0, 0, true, false, 0},
      {"admin black-flagged", STANDING_BLACK_FLAGGED, 0, true, false, 0},
      {"marshal black-flagged", STANDING_BLACK_FLAGGED, 0, false, true, 0},
      {"admin asked for password", 0, 1, true, false, 0},
      {"password proved, unidentified", 0, 2, false, false, 2},
      {"password proved, black-flagged", STANDING_BLACK_FLAGGED, 2, false, false, 2},
  };
  int32_t uid = 100;
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh uid per row keeps a list entry made for an earlier row from raising the level of a
    // later one.
    ++uid;
    Slot& s = seat(3, SLOT_SPECTATOR, uid);
    s.standing = c.standing;
    s.password_state = c.password_state;
    if (c.admin_uid) make_admin(uid);
    if (c.marshal_uid) make_marshal(uid);
    EXPECT_EQ(issuer_level(3), c.expected_level);
  }
  EXPECT_EQ(issuer_level(CONSOLE_SLOT), LEVEL_ADMIN);
}

// Level 1 is enough for lock, while maxclients and shutdown need level 2 and change nothing when
// refused.
TEST_F(InterpreterTest, MarshalMayLockButNotSetLimits) {
  seat(1, SLOT_PLAYER, 42);
  make_marshal(42);
  EXPECT_EQ(as(1, "lock"), Lines{"Server is now locked"});
  EXPECT_EQ(g_state.server_locked, 1);
  EXPECT_EQ(as(1, "maxclients 3"), Lines{"Permission denied"});
  EXPECT_EQ(as(1, "shutdown"), Lines{"Permission denied"});
  EXPECT_EQ(g_config.max_clients, 10);
  EXPECT_EQ(g_state.shutdown_counter, 0);
}

TEST_F(InterpreterTest, UnidentifiedAdminUidIsRefused) {
  Slot& s = seat(1, SLOT_SPECTATOR, 7);
  make_admin(7);
  s.standing = 0;
  EXPECT_EQ(as(1, "lock"), Lines{"Permission denied"});
  EXPECT_EQ(g_state.server_locked, 0);
  // Proving the password lifts the same slot to level 2 although standing is still 0.
  s.password_state = 2;
  EXPECT_EQ(as(1, "maxplayers 8"), Lines{"8 player slots are now open"});
}

TEST_F(InterpreterTest, ConsoleHoldsEveryRightAndRepliesOnTheLog) {
  EXPECT_EQ(console("unmute"), Lines{"Message: unmute is obsolete"});
  EXPECT_EQ(console("maxplayers 9"), (Lines{"Message: 9 player slots are now open", "9 player slots are now open"}));
  g_state.shutdown_counter = 4;  // already shutting down: starts over
  // shutdown replies nothing and sets the counter back to 1 even when a countdown is under way.
  EXPECT_EQ(console("shutdown"), Lines{});
  EXPECT_EQ(g_state.shutdown_counter, 1);
}

TEST_F(InterpreterTest, UnmuteAndShutdownNeedTheirLevels) {
  seat(2, SLOT_PLAYER, 9);
  EXPECT_EQ(as(2, "unmute"), Lines{"Permission denied"});
  make_marshal(9);
  EXPECT_EQ(as(2, "unmute"), Lines{"unmute is obsolete"});
  EXPECT_EQ(as(2, "shutdown"), Lines{"Permission denied"});
  EXPECT_EQ(g_state.shutdown_counter, 0);
}

// Each definition is "name:command". From the cases, two leading plus signs let anyone run it, one
// needs a marshal, none needs an admin, and three refuse even the console. A line without a colon
// defines no command.
TEST_F(InterpreterTest, ExtensionsNeedTheLevelOfTheirPlusSigns) {
  const char* defs[] = {"kick:echo never", "nocolon", "++wave:echo %s", "+flag:echo %s", "adm:echo %s",
                        "+++nobody:echo %s"};
  for (const char* d : defs) g_config.extensions[g_config.extension_count++] = d;
  seat(0, SLOT_PLAYER, 1);
  seat(1, SLOT_PLAYER, 2);
  make_marshal(2);

  // What the extension itself prints is its own business; here only whether
  // it was reached matters.
  enum Outcome { RUNS, DENIED, UNKNOWN };
  struct Case {
    int slot;
    const char* line;
    Outcome outcome;
  } cases[] = {
      {0, "wave", RUNS},      {0, "wave at them", RUNS}, {0, "wave\tat", RUNS},
      {0, "waves", UNKNOWN},  {0, "nocolon", UNKNOWN},   {0, "flag", DENIED},
      {1, "flag 3", RUNS},    {1, "adm", DENIED},        {1, "nobody", DENIED},
      {CONSOLE_SLOT, "adm x", RUNS}, {CONSOLE_SLOT, "nobody", DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Only the presence of a denied or unknown reply is checked, so a row counts as RUNS when
    // neither appears.
    Lines replies = c.slot == CONSOLE_SLOT ? console(c.line) : as(c.slot, c.line);
    const std::string prefix = c.slot == CONSOLE_SLOT ? "Message: " : "";
    bool denied = std::find(replies.begin(), replies.end(), prefix + "Permission denied") != replies.end();
    bool unknown = std::find(replies.begin(), replies.end(), prefix + "Unknown command") != replies.end();
    EXPECT_EQ(denied, c.outcome == DENIED);
    EXPECT_EQ(unknown, c.outcome == UNKNOWN);
  }
  // A built-in word always wins over an extension of the same name.
  EXPECT_EQ(as(0, "kick"), Lines{"Usage: kick <slot number>"});
}

// A uid resolves to that uid's player or spectator slot with the greatest last_heard. Slots 2, 5
// and 9 at 50, 80 and 60 give 5, and the reserved and zombie slots at 99 are skipped. The cursor
// also passes the blanks after the token.
TEST_F(InterpreterTest, SlotArgumentPicksTheMostRecentlyHeardSlotOfAUid) {
  seat(2, SLOT_PLAYER, 77).last_heard = 50;
  seat(5, SLOT_SPECTATOR, 77).last_heard = 80;
  seat(9, SLOT_PLAYER, 77).last_heard = 60;
  seat(11, SLOT_RESERVED, 77).last_heard = 99;  // not yet identified: never chosen
  seat(12, SLOT_ZOMBIE, 77).last_heard = 99;

  const char* text = "77  rest";
  const char* cursor = text;
  int slot = -1;
  ASSERT_TRUE(parse_slot_arg(&cursor, &slot));
  EXPECT_EQ(slot, 5);
  EXPECT_STREQ(cursor, "rest");

  seat(7, SLOT_PLAYER, 77).last_heard = 80;  // a tie goes to the higher slot
  cursor = text;
  ASSERT_TRUE(parse_slot_arg(&cursor, &slot));
  EXPECT_EQ(slot, 7);
}

// An "s" token names slot 0 to 159 directly, whatever its status, while plain digits are a uid
// looked up among connected slots. A token must end at a blank or the end of the text ("s4x"
// fails), and overflow fails. A failure leaves cursor and slot as they were.
TEST_F(InterpreterTest, SlotArgumentTokens) {
  seat(4, SLOT_SPECTATOR, 300);
  struct Case {
    const char* text;
    bool ok;
    int slot;
    const char* rest;
  } cases[] = {
      {"s4", true, 4, ""},
      {"  s150 x", true, 150, "x"},  // a slot token names any slot, whatever its status
      {"s0", true, 0, ""},
      {"300\t", true, 4, ""},
      {"s159", true, 159, ""},
      {"s160", false, 0, nullptr},
      {"s200", false, 0, nullptr},
      {"s-1", false, 0, nullptr},
      {"s 5", false, 0, nullptr},
      {"s", false, 0, nullptr},
      {"4", false, 0, nullptr},  // uid 4 is not connected
      {"s4x", false, 0, nullptr},
      {"x4", false, 0, nullptr},
      {"", false, 0, nullptr},
      {"s99999999999999999999", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text;
    int slot = -1;
    ASSERT_EQ(parse_slot_arg(&cursor, &slot), c.ok);
    if (c.ok) {
      EXPECT_EQ(slot, c.slot);
      EXPECT_STREQ(cursor, c.rest);
    } else {
      EXPECT_EQ(cursor, c.text);
      EXPECT_EQ(slot, -1);
    }
  }
}

// An "s" token yields the uid of a player, spectator or zombie slot; the reserved s4 and empty s5
// fail. A signed decimal is taken as the uid itself even when no slot holds it. Trailing letters
// fail, and a failure leaves uid and cursor unchanged.
TEST_F(InterpreterTest, UidArgumentTokens) {
  seat(3, SLOT_SPECTATOR, 1234);
  seat(4, SLOT_RESERVED, 555);
  seat(6, SLOT_ZOMBIE, 666);
  struct Case {
    const char* text;
    bool ok;
    int32_t uid;
  } cases[] = {
      {"s3", true, 1234},  {"s6", true, 666},   {"-3", true, -3},      {"+12 x", true, 12},
      {"987", true, 987},  {"s4", false, 0},    {"s5", false, 0},      {"s160", false, 0},
      {"s 3", false, 0},   {"12x", false, 0},   {"-", false, 0},       {"abc", false, 0},
      {"ss3", false, 0},   {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text;
    int32_t uid = 42;
    ASSERT_EQ(parse_uid_arg(&cursor, &uid), c.ok);
    if (c.ok) {
      EXPECT_EQ(uid, c.uid);
      EXPECT_NE(cursor, c.text);
    } else {
      EXPECT_EQ(uid, 42);
      EXPECT_EQ(cursor, c.text);
    }
  }
}

// The first token picks one rider by slot or uid, the blanks after it are skipped, and the rest
// goes out verbatim, inner and trailing blanks included, with no reply. An unresolved token is
// echoed in the error, cut from 50 to 31 characters.
TEST_F(InterpreterTest, BroadcastToSendsTheRestOfTheLineToOneRider) {
  seat(2, SLOT_SPECTATOR, 70);
  seat(3, SLOT_PLAYER, 71);
  EXPECT_EQ(console("broadcastto s2   hello  there "), Lines{});
  EXPECT_EQ(texts_since(2, 0), Lines{"hello  there "});
  EXPECT_EQ(console("broadcastto 71 by uid"), Lines{});
  EXPECT_EQ(texts_since(3, 0), Lines{"by uid"});
  EXPECT_EQ(texts_since(2, 0).size(), 1u);

  EXPECT_EQ(console("broadcastto 99 nobody"), Lines{"Message: Can't find slot for 99"});
  EXPECT_EQ(console("broadcastto"), Lines{"Message: Can't find slot for "});
  std::string long_token(50, 'q');
  EXPECT_EQ(console("broadcastto " + long_token + " x"), Lines{"Message: Can't find slot for " + long_token.substr(0, 31)});
}

// The text is cut from 100 to 80 bytes both in the log and in what riders receive. The reserved
// slot gets nothing queued.
TEST_F(InterpreterTest, BroadcastIsCutTo80Bytes) {
  seat(0, SLOT_SPECTATOR, 1);
  seat(1, SLOT_RESERVED, 2);
  std::string text(100, 'b');
  EXPECT_EQ(console("broadcast " + text), Lines{"Broadcast: " + text.substr(0, 80)});
  EXPECT_EQ(texts_since(0, 0), Lines{text.substr(0, 80)});
  EXPECT_EQ(slot_at(1).reliable_queue, nullptr);
  EXPECT_EQ(console("broadcast"), Lines{"Broadcast: "});
}

// Each table word runs with tails that are huge, start with "s", hold every nonzero byte, or
// overflow or reach the int32 limits. Each runs both from the console and from an admin slot.
TEST_F(InterpreterTest, HostileLinesNeverCrash) {
  seat(0, SLOT_PLAYER, 1);
  make_admin(1);
  std::string huge(100000, 'z');
  std::string binary;
  for (int i = 1; i < 256; ++i) binary += static_cast<char>(i);
  std::vector<std::string> words;  // every word of the table
  for (int i = 0; i < COMMAND_TABLE_SIZE; ++i) words.emplace_back(COMMAND_TABLE[i].word);
  const std::string tails[] = {" " + huge, " s" + huge, " " + binary, " 99999999999999999999 -99999999999999999999",
                               " -2147483648 -1 s-5 s2147483648", " s0 " + std::string(5000, '9'), binary};
  for (const std::string& w : words) {
    for (const std::string& t : tails) {
      console(w + t);
      LogCapture quiet;
      execute_command(0, (w + t).c_str());
    }
  }
  LogCapture quiet;
  execute_command(0, huge.c_str());
  execute_command(0, binary.c_str());
  // Nothing above made an impossible value.
  EXPECT_GE(g_config.max_clients, 0);
  EXPECT_LE(g_config.max_clients, 160);
  EXPECT_GE(g_config.max_players, 1);
  EXPECT_LE(g_config.max_players, 160);
  EXPECT_LE(g_config.reserved_count, MAX_RESERVED_UIDS);
  for (int n = 0; n <= MAX_SLOTS; ++n) {
    EXPECT_GE(slot_at(n).gate_preference, 0);
    EXPECT_LT(slot_at(n).gate_preference, 160);
  }
}

}  // namespace
