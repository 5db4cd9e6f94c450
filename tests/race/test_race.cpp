/*
 * Drives race preparation, ready handling, checkpoint progress and restart votes, then checks the
 * slot fields, log lines and reliable queues each leaves behind. Every test runs on the fake
 * platform with a fresh track file (3 laps, 40 gates) registered and the main loop started. Riders
 * are seated straight into slots by seat_client, with no identification exchange. prepare_race is
 * the hub most tests pass through: it assigns gates, applies the rider limit and pending info,
 * moves riders between statuses and bumps the race number. Later calls such as handle_ready,
 * record_progress and vote_restart only count for that race number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/race_settings.h"
#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/relay.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Collects the text of each message still in a slot's reliable queue, in list order, skipping the
// first 5 bytes of every datagram. The ready test shows each text then starts with a one-byte kind
// such as 0x13 or 0x18.
std::vector<std::string> queued_texts(const Slot& s) {
  std::vector<std::string> out;
  for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
    out.emplace_back(reinterpret_cast<const char*>(m->datagram) + 5, static_cast<size_t>(m->length - 5));
  }
  return out;
}

class RaceTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;
  std::string track_;

  // The 2 * 60 * 128 passed to add_track is 15360, which the results file later reports as time=.
  // The track must exist before main_loop_start and prepare_track_for_race.
  void SetUp() override {
    reset_transport();
    track_ = dir.write("t.trackinfo", "dir=dunes\nfirstlap=10\nnormallap=8\nhash=00\ngatecount=40\n");
    add_track(track_.c_str(), 3, 2 * 60 * 128, 60);
    ASSERT_TRUE(main_loop_start());
    prepare_track_for_race();
  }

  Slot& rider(int n, int32_t status, const char* info = nullptr) {
    Slot& s = seat_client(n, status, IpAddress{0x7F000001, static_cast<uint16_t>(2000 + n)});
    s.last_heard = g_state.now;
    char name[64];
    snprintf(name, sizeof name, "yz250f|blue\n%d\nRider%d", n, n);
    strcpy(s.rider_info, info != nullptr ? info : name);
    strcpy(s.pending_info, s.rider_info);
    return s;
  }

  // Marks every Player ready and sets the race running directly, so handle_ready's broadcasts and
  // start log are skipped.
  void make_ready_and_running() {
    for (int n = 0; n < MAX_SLOTS; ++n) {
      if (slot_at(n).status == SLOT_PLAYER) slot_at(n).ready = 1;
    }
    g_state.race_running = 1;
  }
};

// The gate nearest the preference wins, a tie between two free gates goes to the lower one, and
// preferences are clamped to the last gate, 39 of 40. Example: with 10 taken, 9 and 11 are both
// one away, so 9 is chosen.
TEST_F(RaceTest, GatesGoToTheNearestFreeGateTiesLow) {
  struct Case {
    const char* what;
    std::vector<int32_t> earlier_preferences;  // riders ahead in the join order
    int32_t preference;
    int32_t expected;
  };
  const Case cases[] = {
      {"free", {}, 10, 10},
      {"9 and 10 taken: 11 is nearer than 8", {9, 10}, 10, 11},
      {"10 taken: 9 and 11 tie, lower wins", {10}, 10, 9},
      {"preference past the last gate starts at 39", {}, 50, 39},
      {"39 taken: down, never past the gate count", {50}, 50, 38},
      {"0 taken: up", {0}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Join order and slots are cleared for each case, so gates from the previous case cannot stay
    // taken.
    reset_join_order();
    for (int n = 0; n < MAX_SLOTS; ++n) reset_slot(n);
    int n = 0;
    for (int32_t pref : c.earlier_preferences) {
      // Earlier riders are put ahead of "me" in the join order, so they claim their gates first.
      rider(n, SLOT_PLAYER).gate_preference = pref;
      move_to_join_order_end(n++);
    }
    Slot& me = rider(n, SLOT_PLAYER);
    me.gate_preference = c.preference;
    move_to_join_order_end(n);
    prepare_race();
    EXPECT_EQ(me.gate, c.expected);
  }
}

// A client with version 0 keeps its slot number as its gate, even 100, which lies past the gate
// count. The other rider's clamped gate 39 is unaffected by it.
TEST_F(RaceTest, VersionZeroClientsRaceOnTheirSlotsGate) {
  Slot& old_client = rider(100, SLOT_PLAYER);
  old_client.client_version = 0;
  Slot& other = rider(1, SLOT_PLAYER);
  other.gate_preference = 100;  // clamps to 39
  prepare_race();
  EXPECT_EQ(old_client.gate, 100);
  EXPECT_EQ(other.gate, 39);
}

// With room for two, slots 5 and 6, earlier in the join order, keep racing and slot 7 becomes a
// spectator. Slot 7 is then moved ahead of both among the last join-order entries.
TEST_F(RaceTest, RiderLimitFollowsTheJoinOrder) {
  g_config.max_players = 2;
  for (int n : {5, 6, 7}) {
    rider(n, SLOT_PLAYER);
    move_to_join_order_end(n);
  }
  prepare_race();
  EXPECT_EQ(slot_at(5).status, SLOT_PLAYER);
  EXPECT_EQ(slot_at(6).status, SLOT_PLAYER);
  EXPECT_EQ(slot_at(7).status, SLOT_SPECTATOR);
  // The one left out now stands before both.
  EXPECT_EQ(g_slots.join_order[157], 7);
  EXPECT_EQ(g_slots.join_order[158], 5);
  EXPECT_EQ(g_slots.join_order[159], 6);
}

// mark_new_record makes the slot's state entry collectable. Preparation clears it, so a fresh race
// relays nothing stale.
TEST_F(RaceTest, PreparationForgetsTheRecordsOfTheLastRace) {
  Slot& s = rider(4, SLOT_PLAYER);
  s.state_ticks[0] = 77;
  mark_new_record(s);
  StateEntries entries;
  collect_state_entries(entries);
  ASSERT_EQ(entries.count, 1);
  prepare_race();
  ASSERT_EQ(s.status, SLOT_PLAYER);
  collect_state_entries(entries);
  EXPECT_EQ(entries.count, 0);  // nothing to relay until the rider sends again
}

// One slot per rule. Spectators become Players unless sitting out or black-flagged, sitting-out
// Players become spectators, zombies are emptied, and a spectator unheard for 61 s is emptied. The
// rename is logged under the old name before the pending info is applied.
TEST_F(RaceTest, PreparationMovesRidersAndAppliesPendingInfo) {
  Slot& watcher = rider(0, SLOT_SPECTATOR);
  Slot& sitting = rider(1, SLOT_PLAYER);
  sitting.sit_out = 1;
  Slot& zombie = rider(2, SLOT_ZOMBIE);
  Slot& silent = rider(3, SLOT_SPECTATOR);
  silent.last_heard = g_state.now - 61;
  Slot& renamed = rider(4, SLOT_PLAYER);
  strcpy(renamed.pending_info, "yz250f\n4\nNewName");
  Slot& flagged = rider(5, SLOT_SPECTATOR);
  flagged.standing = STANDING_BLACK_FLAGGED;
  int32_t race = g_state.race_number;
  LogCapture log;
  prepare_race();
  EXPECT_EQ(watcher.status, SLOT_PLAYER);
  EXPECT_EQ(sitting.status, SLOT_SPECTATOR);
  EXPECT_EQ(zombie.status, SLOT_EMPTY);
  EXPECT_EQ(silent.status, SLOT_EMPTY);
  EXPECT_EQ(flagged.status, SLOT_SPECTATOR);
  EXPECT_STREQ(renamed.rider_info, "yz250f\n4\nNewName");
  EXPECT_EQ(log.text(), "Slot 4 (Rider4) renamed to NewName\n");
  EXPECT_EQ(g_state.race_number, race + 1);
  EXPECT_EQ(g_state.race_running, 0);
  EXPECT_EQ(g_state.race_tick, 0);
  EXPECT_EQ(g_config.laps, 3);
}

// A bike missing from the class list is replaced by the list's first entry. The "|colour" suffix
// is dropped with it, while the number and name lines stay. "yz125(2t)|x" is left untouched,
// "cr2500" is not taken as "cr250", and info with no line break is all bike.
TEST_F(RaceTest, ClassListPutsOtherBikesOnTheFirstEntry) {
  strcpy(g_class_list, "cr250|yz125");
  struct Case {
    const char* info;
    const char* expected;
  };
  const Case cases[] = {
      {"kx500|red\n7\nAnn", "cr250\n7\nAnn"},
      {"yz125(2t)|x\n8\nBo", "yz125(2t)|x\n8\nBo"},
      {"cr250\n9\nCy", "cr250\n9\nCy"},
      {"cr2500\n9\nDi", "cr250\n9\nDi"},
      {"nobreaks", "cr250"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Slot& s = rider(0, SLOT_PLAYER, c.info);
    prepare_race();
    EXPECT_STREQ(s.rider_info, c.expected);
  }
  // Too long with the first entry: the rest gives way, the bike stays.
  std::string long_info = "kx\n" + std::string(505, 'n');
  // This info is 3 + 505 = 508 bytes. With the 16-byte bike in place of "kx" it would be 521, so
  // everything after the bike is replaced.
  Slot& s = rider(0, SLOT_PLAYER, long_info.c_str());
  strcpy(g_class_list, "verylongbikename");
  prepare_race();
  EXPECT_STREQ(s.rider_info, "verylongbikename\n999\nrider info too long");
}

// TZ is set to UTC so the start log prints the fixed wall time as a readable date. The spectator
// in slot 2 does not have to be ready for the race to start.
TEST_F(RaceTest, ReadyStartsTheRaceWhenEveryLivePlayerIsReady) {
  g_config.greeting = "Hello riders";
  g_config.no_arcade = true;
  strcpy(g_knockout_text, "45");
  setenv("TZ", "UTC", 1);
  tzset();
  fake.world().wall = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
  Slot& a = rider(0, SLOT_PLAYER);
  Slot& b = rider(1, SLOT_PLAYER);
  rider(2, SLOT_SPECTATOR);
  int32_t race = g_state.race_number;

  LogCapture log;
  // A race number other than the current one is ignored.
  handle_ready(0, race - 1);  // stale
  EXPECT_EQ(a.ready, 0);
  handle_ready(0, race);
  EXPECT_EQ(g_state.race_running, 0);
  EXPECT_EQ(log.text(), "Broadcast: Rider0 is ready\nSlot 0 is ready\n");
  // On a slot's first ready of a connection, the queue gets the ready broadcast, the greeting and
  // then each setting line, ending with knockout and "erode <race> 0".
  EXPECT_EQ(queued_texts(a), (std::vector<std::string>{
                                 "\x13Rider0 is ready",
                                 "\x13Hello riders",
                                 "\x18no_arcade",
                                 "\x18off_course_bias 10.000000",
                                 "\x18off_course_scale 1.500000",
                                 "\x18knockout 45",
                                 "\x18" "erode " + std::to_string(race) + " 0",
                             }));
  log.clear();
  b.uid = 77;
  handle_ready(1, race);
  EXPECT_EQ(g_state.race_running, 1);
  // The start log prints the track dir and date, then one row per seated slot: slot, uid, status,
  // gate, bike and name.
  EXPECT_EQ(log.text(),
            "Broadcast: Rider1 is ready\nSlot 1 is ready\nAll ready!\n"
            "dunes Tue Nov 14 22:13:20 2023\n"
            " 0     0 Player     0    yz250f           Rider0\n"
            " 1    77 Player     1    yz250f           Rider1\n"
            " 2     0 Spectator  2    yz250f           Rider2\n");
  // Settings go once per connection; knockout and erode every race.
  prepare_race();
  // The queue is emptied first, so only what this ready adds is counted.
  clear_reliable_queue(a);
  handle_ready(0, g_state.race_number);
  EXPECT_EQ(queued_texts(a).size(), 3u);  // ready broadcast, knockout, erode
}

// Slot 0 is ready and slots 1 and 2 are not. The notice shows 60 minus the time since each was
// last heard: 60 - 20 = 40 for slot 1 and 60 for slot 2.
TEST_F(RaceTest, WaitingNoticeListsPlayersNotReady) {
  Slot& a = rider(0, SLOT_PLAYER);
  Slot& b = rider(1, SLOT_PLAYER);
  b.last_heard = g_state.now - 20;
  rider(2, SLOT_PLAYER);
  fake.world().wall = 1000;
  handle_ready(0, g_state.race_number);
  LogCapture log;
  // The notice repeats only once more than 5 s of wall time has passed since the last one, so 1005
  // is silent and 1006 is not.
  fake.world().wall = 1005;  // not more than 5 s yet
  handle_ready(0, g_state.race_number);
  EXPECT_EQ(log.text(), "");
  fake.world().wall = 1006;
  handle_ready(0, g_state.race_number);
  EXPECT_EQ(log.text(), "Broadcast: Still waiting on: 1(40s) 2(60s) \n");
  (void)a;
}

// Reporting checkpoint k settles every unsettled checkpoint below k - 4 and counts the unreported
// ones as cuts. For k = 5 that is checkpoint 0, one cut. For k = 10 it is 1 to 5, all reported.
// For k = 20 it is 6 to 15, nine of them unreported except 10, making 10 cuts, above max_cuts 3.
TEST_F(RaceTest, CourseCutsAreCountedAndMakeARiderKickable) {
  g_config.max_cuts = 3;
  Slot& s = rider(3, SLOT_PLAYER, "kx250|x\n42\nCutter");
  int32_t race = g_state.race_number;
  LogCapture log;
  for (uint32_t k : {1u, 2u, 3u, 4u, 5u}) record_progress(3, race, k, static_cast<int32_t>(k * 100));
  EXPECT_EQ(s.cuts, 1);  // checkpoint 0 was never reported
  EXPECT_EQ(s.next_checkpoint, 1);
  record_progress(3, race, 10, 1000);
  EXPECT_EQ(s.cuts, 1);  // 1 to 5 were all reported
  record_progress(3, race, 20, 1100);
  EXPECT_EQ(s.cuts, 10);  // 6 to 15, but 10 was reported
  EXPECT_TRUE(s.flags & FLAG_KICKABLE);
  EXPECT_EQ(log.text(),
            "Slot 3 (Cutter) is now kickable\n"
            "Broadcast: Type \"server, kick 3\" to remove number 42 on the kx250\n");
  // Seven logged entries: checkpoints 1 to 5, then 10 and 20.
  EXPECT_EQ(g_race.progress_count, 7);
  EXPECT_EQ(g_progress_log[g_race.leader_entry].checkpoint, 20u);
  record_progress(3, race - 1, 30, 1200);  // stale: ignored
  EXPECT_EQ(g_race.progress_count, 7);
}

// max_cuts is set to 10^9, so the slot turns kickable only because the cut count saturates at
// INT32_MAX instead of wrapping. Repeating the same index adds nothing.
TEST_F(RaceTest, HugeCheckpointIndexIsCountedAtOnceAndSaturates) {
  g_config.max_cuts = 1000000000;
  Slot& s = rider(3, SLOT_PLAYER);
  record_progress(3, g_state.race_number, 2, 10);  // below 4: nothing to check
  EXPECT_EQ(s.cuts, 0);
  record_progress(3, g_state.race_number, 4294967295u, 20);
  EXPECT_EQ(s.cuts, INT32_MAX);
  EXPECT_TRUE(s.flags & FLAG_KICKABLE);
  record_progress(3, g_state.race_number, 4294967295u, 30);
  EXPECT_EQ(s.cuts, INT32_MAX);
}

// The vote alone does not restart the race. The restart happens during main_loop_pass, which the
// race number increment shows.
TEST_F(RaceTest, LonePlayersVotePassesAtTheNextPass) {
  rider(0, SLOT_PLAYER);
  prepare_race();
  make_ready_and_running();
  int32_t race = g_state.race_number;
  LogCapture log;
  vote_restart(0, 1);
  EXPECT_EQ(log.text(), "Broadcast: Rider0 has requested a restart (1/1)\nSlot 0 (Rider0) voted for restart\n");
  main_loop_pass();
  EXPECT_EQ(g_state.race_number, race + 1);
}

TEST_F(RaceTest, RestartRules) {
  struct Case {
    const char* what;
    int voters;
    int others;
    bool privileged_vote;
    bool locked;
    uint32_t leader_checkpoint;  // 0: no progress yet
    bool second_half_time;
    bool recent;
    bool restarts;
  };
  // firstlap 10, normallap 8, 3 laps: distance 25, half 12.
  const Case cases[] = {
      {"no progress: 2 of 5", 2, 3, false, false, 0, false, true, false},
      {"no progress: 3 of 5", 3, 2, false, false, 0, false, true, true},
      {"past the first lap, recent: 3 against 2", 3, 2, false, false, 9, false, true, false},
      {"past the first lap, recent: 4 against 2", 4, 2, false, false, 9, false, true, true},
      {"past the first lap, not recent: 3 against 2", 3, 2, false, false, 9, false, false, true},
      {"second half: one against blocks", 4, 1, false, false, 12, true, true, false},
      {"second half: a privileged vote counts for all", 1, 4, true, false, 12, true, true, true},
      {"second half by distance only", 4, 2, false, false, 12, false, true, true},
      {"locked: ordinary votes do nothing", 5, 0, false, true, 0, false, true, false},
      {"locked: a privileged vote restarts", 1, 4, true, true, 0, false, true, true},
  };
  // Each case reseats every slot and clears admins, so a privileged uid from one case cannot carry
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int n = 0; n < MAX_SLOTS; ++n) reset_slot(n);
    g_config.admin_count = 0;
    // The "others" join as spectators, but preparation turns them into Players, so all of them
    // count as votes against.
    for (int n = 0; n < c.voters + c.others; ++n) rider(n, n < c.voters ? SLOT_PLAYER : SLOT_SPECTATOR);
    prepare_race();
    make_ready_and_running();
    g_state.server_locked = c.locked;
    g_state.race_tick = 10000;
    if (c.leader_checkpoint > 0) {
      // Each tick chosen for the second half by time (7700, 8000, 9000) lies above 7680, half of
      // the 15360-tick limit, and the others lie below it.
      int32_t tick = c.second_half_time ? 8000 : 100;
      if (c.recent) tick = c.second_half_time ? 9000 : 7000;
      else tick = c.second_half_time ? 7700 : 100;
      record_progress(0, g_state.race_number, c.leader_checkpoint, tick);
      if (!c.recent) {
        // Nothing passed in the last 30 s (3840 ticks).
        g_state.race_tick = tick + 3840;
      }
    }
    // Slot 0 always votes when there is a voter, so the admin uid lands on a yes vote.
    if (c.privileged_vote) {
      g_config.admins[g_config.admin_count++] = 999;
      slot_at(0).uid = 999;
    }
    int32_t race = g_state.race_number;
    for (int n = 0; n < c.voters; ++n) vote_restart(n, 1);
    evaluate_restart();
    EXPECT_EQ(g_state.race_number != race, c.restarts);
  }
}

// "norestart" neither removes a vote nor logs anything. On a locked server a vote is only logged,
// with no broadcast, and a value of 5 still counts as a vote.
TEST_F(RaceTest, VotesCannotBeWithdrawnAndLockedServersStayQuiet) {
  rider(0, SLOT_PLAYER);
  rider(1, SLOT_PLAYER);
  LogCapture log;
  vote_restart(0, 0);  // "norestart" before any vote
  EXPECT_EQ(slot_at(0).restart_vote, 0);
  EXPECT_EQ(log.text(), "");
  vote_restart(0, 1);
  vote_restart(0, 0);  // "norestart" after "restart"
  EXPECT_EQ(slot_at(0).restart_vote, 1);
  g_state.server_locked = 1;
  log.clear();
  vote_restart(1, 5);
  EXPECT_EQ(log.text(), "Slot 1 (Rider1) voted for restart\n");
}

// A reserved slot with standing 0 carries an admin uid, yet its vote is counted as an ordinary
// one.
TEST_F(RaceTest, UnidentifiedSlotClaimingAnAdminUidIsNotPrivileged) {
  g_config.admins[g_config.admin_count++] = 1;
  rider(0, SLOT_PLAYER);
  rider(1, SLOT_PLAYER);
  rider(2, SLOT_PLAYER);
  Slot& claimer = rider(3, SLOT_RESERVED);
  claimer.standing = 0;
  claimer.uid = 1;
  prepare_race();
  make_ready_and_running();
  int32_t race = g_state.race_number;
  vote_restart(3, 1);
  evaluate_restart();
  EXPECT_EQ(g_state.race_number, race);  // 1 yes against 3 no
}

}  // namespace
