/*
 * Tests the commands that riders and officials issue against slots and server settings: entering
 * or leaving the next race, gates, ignore modes, kicks, locks, forcing riders in or out, mutes,
 * connection limits, the reserved-uid list and the listings. Each test seats riders, runs lines as
 * a slot or from the console, and checks both the replies and the slot, g_state and g_config
 * fields that must change or stay. Where a command moves slots, g_slots.join_order is checked too.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/player_commands.h"
#include "race/race.h"
#include "tests/commands/command_fixture.h"

namespace {

using PlayerCommandTest = CommandTest;

// Linear search giving the index of slot n in the join order, or -1 when it is absent.
int join_position(int n) {
  for (int i = 0; i < MAX_SLOTS; ++i) {
    if (g_slots.join_order[i] == n) return i;
  }
  return -1;
}

// play and spectate set sit_out to 0 or 1 and move the issuer to the end of the join order, so
// later slots shift up by one (slot 5 goes from index 5 to 4). Both are refused while no race runs
// or the server is locked. With both conditions true, the restart message wins. A refusal leaves
// sit_out and the order alone.
TEST_F(PlayerCommandTest, SpectateAndPlayChooseTheNextRace) {
  struct Case {
    const char* line;
    int race_running;
    int locked;
    const char* reply;
    int32_t sit_out;  // afterwards; starts at 5 so that "unchanged" shows
    bool moved;
  } cases[] = {
      {"spectate", 1, 0, "Entry for next race withdrawn", 1, true},
      {"spec", 1, 0, "Entry for next race withdrawn", 1, true},
      {"play", 1, 0, "Entered in next race", 0, true},
      {"play", 0, 0, "Can't change status while restarting race", 5, false},
      {"spec", 0, 1, "Can't change status while restarting race", 5, false},
      {"spectate", 1, 1, "Can't change status while server is locked", 5, false},
      {"play", 1, 1, "Can't change status while server is locked", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " running=" + std::to_string(c.race_running) +
                 " locked=" + std::to_string(c.locked));
    // Each row starts from a fresh join order so that positions 4 and 5 are known.
    reset_join_order();
    Slot& s = seat(4, SLOT_PLAYER, 40);
    s.sit_out = 5;
    g_state.race_running = c.race_running;
    g_state.server_locked = c.locked;
    EXPECT_EQ(as(4, c.line), Lines{c.reply});
    EXPECT_EQ(s.sit_out, c.sit_out);
    EXPECT_EQ(s.status, SLOT_PLAYER);  // takes effect only at the next race start
    EXPECT_EQ(join_position(4), c.moved ? MAX_SLOTS - 1 : 4);
    EXPECT_EQ(join_position(5), c.moved ? 4 : 5);
  }
}

// The reply shows the gate as typed, and gate_preference stores one less, so gate 1 stores 0. A
// missing or non-numeric number means 160 (stored 159), and digits are read up to the first
// non-digit, so "12abc" gives 12. Values outside 1 to 160 give the usage and keep the old value;
// 4294967297 does not wrap round to 1.
TEST_F(PlayerCommandTest, GateSetsTheIssuersPreference) {
  struct Case {
    const char* line;
    const char* reply;
    int32_t stored;  // gate_preference afterwards; starts at 10
  } cases[] = {
      {"gate", "Your gate preference is now set to 160", 159},
      {"gate 1", "Your gate preference is now set to 1", 0},
      {"gate   37 junk", "Your gate preference is now set to 37", 36},
      {"gate 12abc", "Your gate preference is now set to 12", 11},
      {"gate abc", "Your gate preference is now set to 160", 159},
      {"gate 0", "Usage: gate <1-160>", 10},
      {"gate 161", "Usage: gate <1-160>", 10},
      {"gate -4", "Usage: gate <1-160>", 10},
      {"gate 4294967297", "Usage: gate <1-160>", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Slot& s = seat(2, SLOT_SPECTATOR, 20);
    s.gate_preference = 10;
    EXPECT_EQ(as(2, c.line), Lines{c.reply});
    EXPECT_EQ(s.gate_preference, c.stored);
  }
}

TEST_F(PlayerCommandTest, GateIsRefusedWhileTheGateIsLocked) {
  Slot& s = seat(2, SLOT_PLAYER, 20);
  g_state.gate_locked = 1;
  EXPECT_EQ(as(2, "gate 3"), Lines{"Can't change gate while the gate is locked"});
  EXPECT_EQ(s.gate_preference, 10);
}

// Only lower-case "all" and "none" select modes 2 and 0. Any other argument, including none at
// all, upper case or a longer word, selects specs (1). Only the issuer's own mode changes.
TEST_F(PlayerCommandTest, IgnoreSetsOrReportsTheIssuersMode) {
  Slot& s = seat(1, SLOT_PLAYER, 10);
  Slot& other = seat(2, SLOT_PLAYER, 11);
  struct Case {
    const char* line;
    const char* reply;
    int32_t mode;
  } cases[] = {
      {"ignore specs", "Ignoring SPECS when racing", 1},
      {"ignore", "Ignoring SPECS when racing", 1},
      {"ignore bogus", "Ignoring SPECS when racing", 1},
      {"ignore ALL", "Ignoring SPECS when racing", 1},
      {"ignore allx", "Ignoring SPECS when racing", 1},
      {"ignore all", "Ignoring ALL when racing", 2},
      {"ignore  none  trailing", "Ignoring NONE when racing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(as(1, c.line), Lines{c.reply});
    EXPECT_EQ(s.ignore_mode, c.mode);
  }
  EXPECT_EQ(other.ignore_mode, 0);
}

// allignore changes players and spectators only; reserved and zombie slots keep mode 0. Unlike
// ignore, a missing or unrecognised argument is refused and nothing changes.
TEST_F(PlayerCommandTest, AllignoreSetsEveryWatchingOrRacingRider) {
  Slot& spectator = seat(0, SLOT_SPECTATOR, 1);
  Slot& player = seat(1, SLOT_PLAYER, 2);
  Slot& reserved = seat(2, SLOT_RESERVED, 3);
  Slot& zombie = seat(3, SLOT_ZOMBIE, 4);
  EXPECT_EQ(console("allignore specs"),
            (Lines{"Message: Everyone is now ignoring SPECS when racing", "Everyone is now ignoring SPECS when racing"}));
  EXPECT_EQ(spectator.ignore_mode, 1);
  EXPECT_EQ(player.ignore_mode, 1);
  EXPECT_EQ(reserved.ignore_mode, 0);
  EXPECT_EQ(zombie.ignore_mode, 0);

  for (const char* bad : {"allignore", "allignore everyone", "allignore None"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(console(bad), Lines{"Message: Bad/missing parameter for allignore"});
  }
  EXPECT_EQ(player.ignore_mode, 1);
  EXPECT_EQ(console("allignore all").front(), "Message: Everyone is now ignoring ALL when racing");
  EXPECT_EQ(spectator.ignore_mode, 2);
}

// The argument must be a plain slot number from 0 to 159. A uid, an "s" token or an out-of-range
// number gives the usage, and an empty, reserved or zombie slot is not active. No error here
// alters a slot.
TEST_F(PlayerCommandTest, KickArgumentErrors) {
  seat(0, SLOT_PLAYER, 1);
  seat(2, SLOT_RESERVED, 3);
  seat(3, SLOT_ZOMBIE, 4);
  seat(5, SLOT_SPECTATOR, 5);
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"kick", "Usage: kick <slot number>"},
      {"kick me", "Usage: kick <slot number>"},
      {"kick -1", "Usage: kick <slot number>"},
      {"kick 160", "Usage: kick <slot number>"},
      {"kick 12345", "Usage: kick <slot number>"},  // a uid is not a slot number
      {"kick s5", "Usage: kick <slot number>"},
      {"kick 1", "That slot is not active"},
      {"kick 2", "That slot is not active"},
      {"kick 3", "That slot is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(console(c.line), Lines{std::string("Message: ") + c.reply});
  }
  EXPECT_EQ(slot_at(3).status, SLOT_ZOMBIE);
  EXPECT_EQ(slot_at(5).standing, 1);
}

// Below marshal level, a rider may kick only a slot carrying FLAG_KICKABLE. The first kick
// black-flags the target: standing becomes STANDING_BLACK_FLAGGED, notice_time is cleared, status
// is kept, and the log names the slot and broadcasts the notice.
TEST_F(PlayerCommandTest, OnlyMarshalsKickRidersWhoAreNotKickable) {
  // The description's second line is the race number and its third the name, as the listing test
  // shows.
  Slot& target = seat(6, SLOT_PLAYER, 60, "yz\n12\nVictim");
  seat(1, SLOT_PLAYER, 10);
  EXPECT_EQ(as(1, "kick 6"), Lines{"Not authorized to kick that player"});
  EXPECT_EQ(target.standing, 1);

  target.flags |= FLAG_KICKABLE;
  target.notice_time = 123;
  LogCapture log;
  EXPECT_EQ(as(1, "kick 6"), Lines{"Waving black flag at Victim..."});
  EXPECT_EQ(log.text(), "Slot 6 (Victim) has been black flagged\nBroadcast: Waving black flag at Victim...\n");
  EXPECT_EQ(target.standing, STANDING_BLACK_FLAGGED);
  EXPECT_EQ(target.notice_time, 0);
  EXPECT_EQ(target.status, SLOT_PLAYER);
}

// A second kick on a black-flagged player turns the slot into a zombie with a fresh nonzero
// session_id but keeps its uid. A third kick then finds the slot not active.
TEST_F(PlayerCommandTest, SecondKickNukesAPlayerIntoAZombieWithANewSession) {
  Slot& target = seat(6, SLOT_PLAYER, 60, "yz\n12\nVictim");
  seat(1, SLOT_PLAYER, 10);
  make_marshal(10);
  LogCapture log;
  EXPECT_EQ(as(1, "kick 6"), Lines{"Waving black flag at Victim..."});
  uint32_t old_session = target.session_id;

  log.clear();
  EXPECT_EQ(as(1, "kick 6"), Lines{"Nuking Victim..."});
  EXPECT_EQ(log.text(), "Slot 6 (Victim) has been nuked\nBroadcast: Nuking Victim...\n");
  EXPECT_EQ(target.status, SLOT_ZOMBIE);
  EXPECT_NE(target.session_id, old_session);
  EXPECT_NE(target.session_id, 0u);
  EXPECT_EQ(target.uid, 60);  // kept for the results
  EXPECT_EQ(as(1, "kick 6"), Lines{"That slot is not active"});
}

// A second kick on a spectator empties the slot, clearing uid and reliable_queue. From the
// console, the replies are the log lines themselves.
TEST_F(PlayerCommandTest, SecondKickEmptiesASpectatorsSlot) {
  seat(8, SLOT_SPECTATOR, 80, "yz\n3\nWatcher");
  EXPECT_EQ(console("kick 8"), (Lines{"Slot 8 (Watcher) has been black flagged", "Broadcast: Waving black flag at Watcher..."}));
  EXPECT_EQ(console("kick 8"), (Lines{"Slot 8 (Watcher) has been nuked", "Broadcast: Nuking Watcher..."}));
  EXPECT_EQ(slot_at(8).status, SLOT_EMPTY);
  EXPECT_EQ(slot_at(8).uid, 0);
  EXPECT_EQ(slot_at(8).reliable_queue, nullptr);
}

// Each command sets its flag whatever it was before, so lock twice leaves 1 and gives the same
// reply. A plain rider is refused.
TEST_F(PlayerCommandTest, LockCommandsSetTheirFlagWhateverItWas) {
  struct Case {
    const char* line;
    int* flag;
    int value;
    const char* text;
  } cases[] = {
      {"lock", &g_state.server_locked, 1, "Server is now locked"},
      {"lock", &g_state.server_locked, 1, "Server is now locked"},
      {"unlock", &g_state.server_locked, 0, "Server is now unlocked"},
      {"unlock", &g_state.server_locked, 0, "Server is now unlocked"},
      {"lockgate", &g_state.gate_locked, 1, "Gate is now locked"},
      {"unlockgate", &g_state.gate_locked, 0, "Gate is now unlocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(console(c.line), (Lines{std::string("Message: ") + c.text, c.text}));
    EXPECT_EQ(*c.flag, c.value);
  }
  seat(0, SLOT_PLAYER, 1);
  EXPECT_EQ(as(0, "lock"), Lines{"Permission denied"});
  EXPECT_EQ(g_state.server_locked, 0);
}

// With "all", forcespec sets sit_out to 1 and forceplay to 0 on every player and spectator,
// skipping reserved and zombie slots. Neither the race state nor the lock stops them, and the join
// order is untouched.
TEST_F(PlayerCommandTest, ForceAllSetsEveryWatchingOrRacingRiderWithoutMovingThem) {
  seat(0, SLOT_PLAYER, 1);
  seat(1, SLOT_SPECTATOR, 2).sit_out = 1;
  seat(2, SLOT_RESERVED, 3);
  seat(3, SLOT_ZOMBIE, 4);
  g_state.race_running = 0;  // neither command cares
  g_state.server_locked = 1;
  EXPECT_EQ(console("forcespec all"), Lines{"Message: All slots are now out"});
  EXPECT_EQ(slot_at(0).sit_out, 1);
  EXPECT_EQ(slot_at(1).sit_out, 1);
  EXPECT_EQ(slot_at(2).sit_out, 0);
  EXPECT_EQ(slot_at(3).sit_out, 0);
  EXPECT_EQ(console("forceplay all"), Lines{"Message: All slots are now in"});
  EXPECT_EQ(slot_at(1).sit_out, 0);
  for (int i = 0; i < MAX_SLOTS; ++i) ASSERT_EQ(g_slots.join_order[i], i);
}

// Each token is resolved on its own, and a bad one is reported without stopping the rest. "s200"
// is out of range and "allx" is not "all". s7 (empty) and s6 (zombie) resolve but are not active,
// and "500" resolves by uid to slot 5.
TEST_F(PlayerCommandTest, ForceNamedRidersGoesOnPastBadTokens) {
  seat(3, SLOT_PLAYER, 300, "yz\n1\nThree");
  seat(5, SLOT_SPECTATOR, 500, "yz\n2\nFive");
  seat(6, SLOT_ZOMBIE, 600);
  EXPECT_EQ(console("forcespec s3 bogus 500 s7 s6 s200 allx"),
            (Lines{"Message: Slot 3 (Three) is out", "Message: Can't find slot for bogus",
                   "Message: Slot 5 (Five) is out", "Message: Slot 7 is not active", "Message: Slot 6 is not active",
                   "Message: Can't find slot for s200", "Message: Can't find slot for allx"}));
  EXPECT_EQ(slot_at(3).sit_out, 1);
  EXPECT_EQ(slot_at(5).sit_out, 1);
  EXPECT_EQ(slot_at(6).sit_out, 0);
  EXPECT_EQ(slot_at(7).sit_out, 0);
  // Every slot that was named moved to the end, in the order named, active or not.
  const int32_t* tail = &g_slots.join_order[MAX_SLOTS - 4];
  EXPECT_EQ((std::vector<int32_t>(tail, tail + 4)), (std::vector<int32_t>{3, 5, 7, 6}));

  EXPECT_EQ(console("forceplay 300"), Lines{"Message: Slot 3 (Three) is in"});
  EXPECT_EQ(slot_at(3).sit_out, 0);
  EXPECT_EQ(g_slots.join_order[MAX_SLOTS - 1], 3);
  // With no tokens, forceplay does nothing and replies nothing.
  EXPECT_EQ(console("forceplay"), Lines{});
}

// Tokens are read in pairs of slot then gate, and the gate is stored one less than given, so 4 and
// 160 store 3 and 159.
TEST_F(PlayerCommandTest, ForcegateSetsGatesPairByPair) {
  seat(3, SLOT_PLAYER, 300, "yz\n1\nThree");
  seat(5, SLOT_SPECTATOR, 500, "yz\n2\nFive");
  EXPECT_EQ(console("forcegate s3 4 500 160"),
            (Lines{"Message: Slot 3 (uid 300 Three) is now on gate 4", "Message: Slot 5 (uid 500 Five) is now on gate 160"}));
  EXPECT_EQ(slot_at(3).gate_preference, 3);
  EXPECT_EQ(slot_at(5).gate_preference, 159);

  // An unknown first token is skipped and the gate number read as a slot.
  EXPECT_EQ(console("forcegate nobody 3"),
            (Lines{"Message: Can't find slot for nobody", "Message: Can't find slot for 3"}));
  EXPECT_EQ(console("forcegate nobody s3 7"),
            (Lines{"Message: Can't find slot for nobody", "Message: Slot 3 (uid 300 Three) is now on gate 7"}));
  EXPECT_EQ(slot_at(3).gate_preference, 6);
}

// The first bad pair ends the command, while pairs already applied stay: an inactive slot, a
// missing or non-numeric gate, or one outside 1 to 160. A gate with trailing letters, such as
// "3x", is accepted as 3.
TEST_F(PlayerCommandTest, ForcegateStopsAtTheFirstBadPairAndKeepsEarlierOnes) {
  seat(3, SLOT_PLAYER, 300, "yz\n1\nThree");
  seat(5, SLOT_SPECTATOR, 500, "yz\n2\nFive");
  seat(6, SLOT_RESERVED, 600);
  g_state.gate_locked = 1;  // does not bind forcegate
  struct Case {
    const char* line;
    Lines replies;
    int32_t gate3;  // slot 3's preference afterwards; starts at 10
  } cases[] = {
      {"forcegate s3 2 s6 9 s5 1", {"Slot 3 (uid 300 Three) is now on gate 2", "Slot 6 is not active"}, 1},
      {"forcegate s3 2 s5", {"Slot 3 (uid 300 Three) is now on gate 2", "Can't parse gate for slot 5 (uid 500)"}, 1},
      {"forcegate s5 x s3 2", {"Can't parse gate for slot 5 (uid 500)"}, 10},
      {"forcegate s5 0 s3 2", {"Gate out of range for slot 5 (uid 500)"}, 10},
      {"forcegate s5 161", {"Gate out of range for slot 5 (uid 500)"}, 10},
      {"forcegate s5 -9999999999", {"Gate out of range for slot 5 (uid 500)"}, 10},
      {"forcegate s5 3x s3 9", {"Slot 5 (uid 500 Five) is now on gate 3", "Slot 3 (uid 300 Three) is now on gate 9"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    slot_at(3).gate_preference = 10;
    Lines expected;
    for (const std::string& r : c.replies) expected.push_back("Message: " + r);
    EXPECT_EQ(console(c.line), expected);
    EXPECT_EQ(slot_at(3).gate_preference, c.gate3);
  }
}

// Every player and spectator slot holding the uid is muted, while its reserved slot and other uids
// are left alone, and one "Added ID" line follows. An "s" token also names the uid, and a trailing
// extra argument is ignored.
TEST_F(PlayerCommandTest, MuteFlagsEveryConnectedSlotOfTheUid) {
  seat(2, SLOT_PLAYER, 77, "yz\n1\nTwin");
  seat(9, SLOT_SPECTATOR, 77, "yz\n1\nTwin2");
  seat(4, SLOT_RESERVED, 77);
  seat(5, SLOT_PLAYER, 78);
  seat(1, SLOT_PLAYER, 10);
  make_marshal(10);
  EXPECT_EQ(as(1, "mute 77"),
            (Lines{"Slot 2 (Twin) is muted", "Slot 9 (Twin2) is muted", "Added ID 77 to ban list (mute)"}));
  EXPECT_TRUE(slot_at(2).flags & FLAG_MUTED);
  EXPECT_TRUE(slot_at(9).flags & FLAG_MUTED);
  EXPECT_FALSE(slot_at(4).flags & FLAG_MUTED);
  EXPECT_FALSE(slot_at(5).flags & FLAG_MUTED);

  EXPECT_EQ(as(1, "mute s5 0"), (Lines{"Slot 5 (Rider) is muted", "Added ID 78 to ban list (mute)"}));
  EXPECT_TRUE(slot_at(5).flags & FLAG_MUTED);
  EXPECT_EQ(slot_at(5).standing, 1);  // a mute is no black flag
}

// "all" is refused as obsolete. Otherwise the token must resolve to a connected uid, so the
// reserved s4 fails, and the echoed token is cut from 40 to 31 characters. Muting needs marshal
// level.
TEST_F(PlayerCommandTest, MuteArgumentErrors) {
  seat(4, SLOT_RESERVED, 40);
  std::string long_token(40, 'k');
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"mute all", "'mute all' is now obsolete"},
      {"mute all 5", "'mute all' is now obsolete"},
      {"mute", "Can't find UID for "},
      {"mute s4", "Can't find UID for s4"},
      {"mute s 4", "Can't find UID for s"},
      {"mute " + long_token, "Can't find UID for " + long_token.substr(0, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(console(c.line), Lines{"Message: " + c.reply});
  }
  EXPECT_FALSE(slot_at(4).flags & FLAG_MUTED);
  seat(0, SLOT_PLAYER, 1);
  EXPECT_EQ(as(0, "mute 40"), Lines{"Permission denied"});
}

// The first number sets max_clients and the optional second sets reserved_clients, each clamped to
// 160, so "200 300" stores 160 and 160. A second number that is negative or not a clean number
// after the first leaves reserved_clients at 3. A missing, negative or non-numeric first number
// gives the usage and changes neither.
TEST_F(PlayerCommandTest, MaxclientsSetsTheConnectionLimits) {
  struct Case {
    const char* line;
    int32_t max;
    int32_t reserved;  // starts at 3
    bool usage;
  } cases[] = {
      {"maxclients 20", 20, 3, false},
      {"maxclients 20 5", 20, 5, false},
      {"maxclients 200 300", 160, 160, false},
      {"maxclients 0 0", 0, 0, false},
      {"maxclients 7 -1", 7, 3, false},
      {"maxclients 7x 2", 7, 3, false},  // the second number must follow a clean first
      {"maxclients 7 x 2", 7, 3, false},
      {"maxclients", 10, 3, true},
      {"maxclients -1 5", 10, 3, true},
      {"maxclients many", 10, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_config.max_clients = 10;
    g_config.reserved_clients = 3;
    std::string text = std::to_string(c.max) + " slots are now open (" + std::to_string(c.reserved) + " reserved)";
    Lines expected = c.usage ? Lines{"Message: Usage: maxclients <max> [reserved]"} : Lines{"Message: " + text, text};
    EXPECT_EQ(console(c.line), expected);
    EXPECT_EQ(g_config.max_clients, c.max);
    EXPECT_EQ(g_config.reserved_clients, c.reserved);
  }
}

// 0 is raised to 1 and 500 lowered to 160, but a negative or non-numeric value gives the usage and
// keeps 50.
TEST_F(PlayerCommandTest, MaxplayersIsClampedToOneTo160) {
  struct Case {
    const char* line;
    int32_t stored;  // starts at 50
    bool usage;
  } cases[] = {
      {"maxplayers 12", 12, false}, {"maxplayers 0", 1, false},  {"maxplayers 500", 160, false},
      {"maxplayers", 50, true},     {"maxplayers -2", 50, true}, {"maxplayers x", 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_config.max_players = 50;
    std::string text = std::to_string(c.stored) + " player slots are now open";
    Lines expected = c.usage ? Lines{"Message: Usage: maxplayers <max>"} : Lines{"Message: " + text, text};
    EXPECT_EQ(console(c.line), expected);
    EXPECT_EQ(g_config.max_players, c.stored);
  }
}

// The first reserved_count entries of the reserved list, in stored order.
std::vector<int32_t> reserved_list() {
  return std::vector<int32_t>(g_config.reserved_uids, g_config.reserved_uids + g_config.reserved_count);
}

// Tokens are added in order until the first bad one. A duplicate is reported and skipped, an "s"
// token adds its slot's uid, and 0 is accepted. -1 stops the command, so 7 is never added. A token
// that is neither a number nor a resolvable slot is echoed, cut to 63 characters.
TEST_F(PlayerCommandTest, ReserveAddsUidsUntilTheFirstBadOne) {
  seat(2, SLOT_SPECTATOR, 222);
  EXPECT_EQ(console("reserve 5 5 s2 0 -1 7"),
            (Lines{"Message: Added UID 5 to reserved list", "Message: UID 5 is already reserved",
                   "Message: Added UID 222 to reserved list", "Message: Added UID 0 to reserved list",
                   "Message: Bad UID -1"}));
  EXPECT_EQ(reserved_list(), (std::vector<int32_t>{5, 222, 0}));

  std::string long_token = "x" + std::string(80, 'y');
  EXPECT_EQ(console("reserve 8 s3 9"), (Lines{"Message: Added UID 8 to reserved list", "Message: Can't convert 's3' to a UID"}));
  EXPECT_EQ(console("reserve " + long_token),
            Lines{"Message: Can't convert '" + long_token.substr(0, 63) + "' to a UID"});
  EXPECT_EQ(console("reserve"), Lines{});
  EXPECT_EQ(reserved_list(), (std::vector<int32_t>{5, 222, 0, 8}));
}

// Starting one short of MAX_RESERVED_UIDS, uid 1 fills the list and uid 2 is refused, which ends
// the command. reserve all then passes over the listed uid 1 and refuses uid 3.
TEST_F(PlayerCommandTest, ReserveStopsWhenTheListIsFull) {
  for (int32_t i = 0; i < MAX_RESERVED_UIDS - 1; ++i) g_config.reserved_uids[i] = 10000 + i;
  g_config.reserved_count = MAX_RESERVED_UIDS - 1;
  EXPECT_EQ(console("reserve 1 2"), (Lines{"Message: Added UID 1 to reserved list", "Message: Too many reserved UIDs"}));
  EXPECT_EQ(g_config.reserved_count, MAX_RESERVED_UIDS);

  seat(0, SLOT_PLAYER, 1);  // already listed: passed over
  seat(1, SLOT_PLAYER, 3);
  EXPECT_EQ(console("reserve all"), Lines{"Message: Too many reserved uids"});
  EXPECT_EQ(g_config.reserved_count, MAX_RESERVED_UIDS);
}

// reserve all appends the uid of each player and spectator slot in slot order. A uid already
// listed or seen twice is added once, reserved and zombie slots are skipped, and with nobody
// connected there is no reply.
TEST_F(PlayerCommandTest, ReserveAllAddsConnectedRidersOnce) {
  EXPECT_EQ(console("reserve all"), Lines{});
  seat(1, SLOT_PLAYER, 11);
  seat(2, SLOT_SPECTATOR, 12);
  seat(3, SLOT_PLAYER, 11);  // the same uid twice
  seat(4, SLOT_RESERVED, 14);
  seat(5, SLOT_ZOMBIE, 15);
  seat(6, SLOT_PLAYER, 16);
  g_config.reserved_uids[g_config.reserved_count++] = 16;
  EXPECT_EQ(console("reserve all"),
            (Lines{"Message: Added UID 11 to reserved list", "Message: Added UID 12 to reserved list"}));
  EXPECT_EQ(reserved_list(), (std::vector<int32_t>{16, 11, 12}));
}

// Removal keeps the remaining entries in order. The first bad token stops the command: the
// unlisted 9 stops it before 1, and a negative uid or a token with trailing letters is refused.
// "unreserve all" empties the list.
TEST_F(PlayerCommandTest, UnreserveRemovesKeepingTheOrder) {
  for (int32_t uid : {1, 2, 3, 4, 5}) g_config.reserved_uids[g_config.reserved_count++] = uid;
  EXPECT_EQ(console("unreserve 2 4"),
            (Lines{"Message: Removed UID 2 from reserved list", "Message: Removed UID 4 from reserved list"}));
  EXPECT_EQ(reserved_list(), (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(console("unreserve 5 9 1"),
            (Lines{"Message: Removed UID 5 from reserved list", "Message: UID 9 is not reserved"}));
  EXPECT_EQ(console("unreserve -4 1"), Lines{"Message: Bad UID -4"});
  EXPECT_EQ(console("unreserve 1x 1"), Lines{"Message: Can't convert '1x' to a UID"});
  EXPECT_EQ(console("unreserve"), Lines{});
  EXPECT_EQ(reserved_list(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(console("unreserve all"), Lines{"Message: Reserved list cleared"});
  EXPECT_EQ(g_config.reserved_count, 0);
}

// Each slot in use prints one line in slot order, and a count follows. The gate is gate_preference
// plus one, shown as Spec for the spectator with sit_out set. down is now minus last_heard: 100 -
// 98.75 gives 1.250. An empty description prints an empty number and the name Unnamed, and the
// number "9ab1" shows as 9ab.
TEST_F(PlayerCommandTest, ListplayersShowsEverySlotInUse) {
  g_state.now = 100.0;
  Slot& a = seat(0, SLOT_PLAYER, 11, "yz250f\n42\nAbe");
  a.last_heard = 98.75;
  a.gate_preference = 4;
  Slot& b = seat(3, SLOT_SPECTATOR, 12, "crf\n7\nCrab");
  b.last_heard = 100.0;
  b.sit_out = 1;
  seat(4, SLOT_RESERVED, 0, "").last_heard = 90.0;
  seat(7, SLOT_ZOMBIE, 13, "kx\n9ab1\nZed").last_heard = 99.5;
  EXPECT_EQ(console("listplayers"),
            (Lines{"Message: slot=0 id=11 status=Player gate=5 down=1.250 number=42 name=Abe",
                   "Message: slot=3 id=12 status=Spectator gate=Spec down=0.000 number=7 name=Crab",
                   "Message: slot=4 id=0 status=Reserved gate=11 down=10.000 number= name=Unnamed",
                   "Message: slot=7 id=13 status=Zombie gate=11 down=0.500 number=9ab name=Zed",
                   "Message: 4 found"}));
}

// The filter is the rest of the line after leading blanks, matched without regard to case as a
// substring of the name or number. "ab" hits Abe, CRAB and the number AB, "o w" keeps its inner
// blank and hits "Two Words", and the trailing blank in "Abe " matches nothing.
TEST_F(PlayerCommandTest, ListplayersFilterMatchesNameOrNumberIgnoringCase) {
  seat(0, SLOT_PLAYER, 1, "b\n1\nAbe");
  seat(1, SLOT_PLAYER, 2, "b\n2\nCRAB");
  seat(2, SLOT_PLAYER, 3, "b\nAB\nNumbered");
  seat(3, SLOT_PLAYER, 4, "b\n4\nBob");
  seat(4, SLOT_PLAYER, 5, "b\n5\nTwo Words");
  struct Case {
    const char* line;
    std::vector<int> slots;
  } cases[] = {
      {"listplayers ab", {0, 1, 2}},   {"listplayers aB", {0, 1, 2}},   {"listplayers  o w", {4}},
      {"listplayers xyz", {}},         {"listplayers bob", {3}},        {"listplayers Abe ", {}},
      {"listplayers 1", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Lines out = console(c.line);
    ASSERT_EQ(out.size(), c.slots.size() + 1);
    for (size_t i = 0; i < c.slots.size(); ++i) {
      EXPECT_EQ(out[i].rfind("Message: slot=" + std::to_string(c.slots[i]) + " ", 0), 0u) << out[i];
    }
    EXPECT_EQ(out.back(), "Message: " + std::to_string(c.slots.size()) + " found");
  }
}

// nri shows reliable_in_seq, te and tp show timing_cursor and timing_batches, and down is 10 -
// 9.5. A closing line reports the two global reliable counters and g_race.erode_dropped.
TEST_F(PlayerCommandTest, DebugplayersShowsChannelCounters) {
  g_state.now = 10.0;
  g_state.reliable_sent = 900;
  g_state.reliable_held = 33;
  g_race.erode_dropped = 4;
  Slot& s = seat(5, SLOT_PLAYER, 55, "yz\n8\nDbg");
  s.last_heard = 9.5;
  s.reliable_in_seq = 12;
  s.resend_count = 2;
  s.timing_cursor = 6;
  s.timing_batches = 3;
  send_message(5, "%cone", KIND_TEXT);
  send_message(5, "%ctwo", KIND_TEXT);
  EXPECT_EQ(console("debugplayers"),
            (Lines{"Message: slot=5 id=55 status=Player nri=12 nro=2 q=2 rs=2 te=6 tp=3 down=0.500 number=8 name=Dbg",
                   "Message: reliable_sent=900 reliable_held=33 erode_dropped=4"}));
}

}  // namespace
