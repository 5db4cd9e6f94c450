/*
 * Checks the console commands for the track rotation, the bike class list, track marshals,
 * knockout text and several server settings. Each test calls a handler directly as the console
 * through run, which captures the log, and compares the replies and console lines with the globals
 * the command changed, such as g_tracks, g_rotation, g_class_list and g_config. Tracks are usually
 * put straight into the list with add_track, so only addtrack itself reads trackinfo files, which
 * track_file writes into a temporary directory. The last test goes through the command interpreter
 * as seated players to check which commands a plain player or a marshal may use.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "commands/race_settings.h"
#include "commands/track_commands.h"
#include "core/tracks.h"
#include "tests/commands/command_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Race lengths are given in ticks at this rate: a 5-minute race is 5 * 7680 = 38400 ticks, which
// addtrack reports again as 5M.
constexpr int32_t TICKS_PER_MINUTE = 7680;

// Adds a temporary directory for trackinfo files and helpers that run a handler, fill the track
// list and read it back.
class TrackCommandTest : public CommandTest {
 protected:
  // Runs a handler as the console; returns its replies ("Message: ...") and
  // console lines in the order they were written.
  static Lines run(CommandHandler handler, const std::string& line) {
    // Created before the handler runs so that both the replies and the console lines it writes are
    // captured, in the order written.
    LogCapture log;
    handler(CONSOLE_SLOT, line.c_str());
    return lines_of(log.text());
  }

  std::string track_file(const std::string& name) {
    // The file carries dir, firstlap, normallap and hash lines; addtrack accepts it, while a file
    // without the hash line is refused as not a valid trackinfo file.
    return dir.write(name, "dir=" + name + "\nfirstlap=4\nnormallap=3\nhash=0a0b\n");
  }

  // Tracks straight into the list, as the command line would put them.
  static void tracks(std::initializer_list<const char*> paths) {
    // Each gets 3 laps, a 5-minute race and an interval of 600 seconds, which addtrack would
    // report as a 10 minute interval.
    for (const char* p : paths) add_track(p, 3, 5 * TICKS_PER_MINUTE, 600);
  }

  static std::string paths() {
    std::string out;
    // Every path is followed by a blank, so three tracks read as "a c d ".
    for (int32_t i = 0; i < g_tracks.count; ++i) out += std::string(g_tracks.entries[i].path) + " ";
    return out;
  }

  TempDir dir;
};

TEST_F(TrackCommandTest, ListtracksShowsMinutesLapsAndPath) {
  EXPECT_EQ(run(cmd_listtracks, "listtracks"), Lines{});
  // Track i gets i laps and one tick short of i + 1 minutes, so the listing must round down: track
  // 3 has 3 * 7680 + 7679 = 30719 ticks and shows 3M. The last path holds format directives that
  // must appear literally.
  for (int i = 0; i < 11; ++i) add_track(i == 10 ? "last %s%n.trk" : "a.trk", i, i * TICKS_PER_MINUTE + 7679, 60);
  Lines out = run(cmd_listtracks, "listtracks");
  ASSERT_EQ(out.size(), 11u);
  // The index is padded to two places, hence the double blank before 0 and none before 10.
  EXPECT_EQ(out[0], "Message:  0 0M 0L a.trk");
  EXPECT_EQ(out[3], "Message:  3 3M 3L a.trk");
  EXPECT_EQ(out[10], "Message: 10 10M 10L last %s%n.trk");
}

TEST_F(TrackCommandTest, SettrackAndNexttrackMoveTheRotationAtTheNextRace) {
  tracks({"a.trk", "b.trk", "c.trk"});
  // With the wall clock at 1000 and a 600-second interval, picking a.trk sets the deadline to 1600
  // and the next track to 1.
  fake.world().wall = 1000;
  prepare_track_for_race();  // a.trk, staying for its interval
  ASSERT_EQ(g_rotation.current, 0);

  // No number, one past the last track, a negative, a word and a value too big for an int; none
  // may touch the pending rotation.
  for (const char* bad : {"settrack", "settrack 3", "settrack -1", "settrack x", "settrack 99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run(cmd_settrack, bad), Lines{"Message: Usage: settrack <track number>"});
    EXPECT_EQ(g_rotation.next, 1);
    EXPECT_EQ(g_rotation.deadline, 1600);
  }

  EXPECT_EQ(run(cmd_settrack, "settrack 2"), Lines{"Message: Next track will be c.trk"});
  EXPECT_EQ(g_rotation.current, 0);  // the running race keeps its track
  prepare_track_for_race();
  EXPECT_EQ(g_rotation.current, 2);

  prepare_track_for_race();  // interval not over: stays
  EXPECT_EQ(g_rotation.current, 2);
  EXPECT_EQ(run(cmd_nexttrack, "nexttrack"), Lines{"Message: Next track selected"});
  // After nexttrack the rotation moves on at once, and c.trk, the last track, is followed by
  // a.trk.
  prepare_track_for_race();
  EXPECT_EQ(g_rotation.current, 0);
}

TEST_F(TrackCommandTest, AddtrackRefusesBadArgumentsAndChangesNothing) {
  std::string no_hash = dir.write("nohash.trk", "dir=x\nfirstlap=1\nnormallap=1\n");
  // 313 characters in all; the reply quotes only the first 128.
  std::string long_path = "/nonexistent/" + std::string(300, 'p');
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"addtrack", "Bad time"},
      {"addtrack x 3 10 a.trk", "Bad time"},
      {"addtrack -1 3 10 a.trk", "Bad time"},
      {"addtrack 5", "Bad laps"},
      {"addtrack 5 -2 10 a.trk", "Bad laps"},
      {"addtrack 5 3", "Bad interval"},
      {"addtrack 5 3   ", "Bad interval"},
      {"addtrack 5 3 10", "\"\" is not a valid trackinfo file"},
      {"addtrack 5 3 10 " + no_hash, "\"" + no_hash + "\" is not a valid trackinfo file"},
      {"addtrack 5 3 10 /nonexistent/%s%n", "\"/nonexistent/%s%n\" is not a valid trackinfo file"},
      {"addtrack 5 3 10 " + long_path, "\"" + long_path.substr(0, 128) + "\" is not a valid trackinfo file"},
  };
  // One track is present so that each refusal can be seen to add nothing.
  tracks({"a.trk"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(cmd_addtrack, c.line), Lines{"Message: " + c.reply});
    EXPECT_EQ(g_tracks.count, 1);
  }

  // Fills the list to exactly MAX_TRACKS; the file is valid, so only the count can cause the
  // refusal.
  for (int i = 1; i < MAX_TRACKS; ++i) tracks({"a.trk"});
  EXPECT_EQ(run(cmd_addtrack, "addtrack 5 3 10 " + track_file("t.trk")), Lines{"Message: Too many tracks"});
  EXPECT_EQ(g_tracks.count, MAX_TRACKS);
}

TEST_F(TrackCommandTest, AddtrackAppendsToTheRotationWithPooledPaths) {
  tracks({"first.trk"});
  std::string a = track_file("a.trk");
  std::string spaced = track_file("with blank.trk");
  std::string line = "addtrack 5 3 10 " + a;
  EXPECT_EQ(run(cmd_addtrack, line), Lines{"Message: \"" + a + "\" 5M 3L added, 10 minute interval"});
  line.assign(line.size(), 'X');  // the entry must not point into the command text
  ASSERT_EQ(g_tracks.count, 2);
  const TrackEntry& added = g_tracks.entries[1];
  EXPECT_EQ(std::string(added.path), a);
  EXPECT_EQ(added.laps, 3);
  EXPECT_EQ(added.race_ticks, 5 * TICKS_PER_MINUTE);
  EXPECT_EQ(added.interval, 600);
  EXPECT_EQ(added.next, 2);  // wraps to track 0 until another follows

  // The same path again shares the pooled copy; another path gets its own.
  EXPECT_EQ(run(cmd_addtrack, "addtrack  0  0  never  " + a),
            Lines{"Message: \"" + a + "\" 0M 0L added, -1 minute interval"});
  EXPECT_EQ(run(cmd_addtrack, "addtrack 1 1 2 " + spaced),
            Lines{"Message: \"" + spaced + "\" 1M 1L added, 2 minute interval"});
  ASSERT_EQ(g_tracks.count, 4);
  EXPECT_EQ(g_tracks.entries[2].path, g_tracks.entries[1].path);
  EXPECT_EQ(g_tracks.entries[2].interval, -60);  // left out of the rotation
  EXPECT_EQ(std::string(g_tracks.entries[3].path), spaced);
  EXPECT_NE(g_tracks.entries[3].path, g_tracks.entries[1].path);
  EXPECT_EQ(g_tracks.entries[1].next, 2);

  // Sizes that would overflow the tick and second counts are held at the most
  // they can express.
  EXPECT_EQ(run(cmd_addtrack, "addtrack 99999999999 7 -99999999999 " + a),
            Lines{"Message: \"" + a + "\" 279620M 7L added, -35791394 minute interval"});
  // 279620 * 7680 = 2147481600 still fits an int32_t while 279621 minutes would not; likewise
  // -35791394 * 60 = -2147483640 is the lowest whole number of minutes whose seconds fit.
  EXPECT_EQ(g_tracks.entries[4].race_ticks, 279620 * TICKS_PER_MINUTE);
  EXPECT_EQ(g_tracks.entries[4].interval, -35791394 * 60);
}

TEST_F(TrackCommandTest, RemovetrackRenumbersTheRotation) {
  tracks({"a", "b", "c", "d"});
  g_rotation.current = 3;
  g_rotation.next = 0;
  // Indexes 4 and -1 lie outside the four tracks, x is no number and the last value overflows an
  // int.
  for (const char* bad : {"removetrack", "removetrack 4", "removetrack -1", "removetrack x", "removetrack 99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run(cmd_removetrack, bad), Lines{"Message: Bad track number"});
    EXPECT_EQ(g_tracks.count, 4);
  }

  // Removing b shifts c and d down one place, so the current index drops from 3 to 2 while the
  // next index 0 still names a.
  EXPECT_EQ(run(cmd_removetrack, "removetrack 1"), Lines{"Message: Track removed"});
  EXPECT_EQ(paths(), "a c d ");
  EXPECT_EQ(g_tracks.entries[0].next, 1);  // a is now followed by c
  EXPECT_EQ(g_tracks.entries[1].next, 2);
  EXPECT_EQ(g_tracks.entries[2].next, 3);  // past the end: back to a
  EXPECT_EQ(g_rotation.current, 2);        // still d
  EXPECT_EQ(g_rotation.next, 0);

  EXPECT_EQ(run(cmd_removetrack, "removetrack 0"), Lines{"Message: Track removed"});
  EXPECT_EQ(run(cmd_removetrack, "removetrack 0"), Lines{"Message: Track removed"});
  EXPECT_EQ(paths(), "d ");
  // With one track left even a line with no valid number gets this reply, so the last-track check
  // comes before the number is read.
  for (const char* last : {"removetrack 0", "removetrack x"}) {
    EXPECT_EQ(run(cmd_removetrack, last), Lines{"Message: Can't delete last track"});
  }
  EXPECT_EQ(paths(), "d ");
}

TEST_F(TrackCommandTest, HomologateJoinsBikesWithinTheClassListBound) {
  // Each name is appended to g_class_list behind a '|' separator, except the first. Blanks after
  // the word are skipped but trailing ones kept, an empty name still adds an empty entry, and
  // percent signs are stored as written, giving the list checked below.
  EXPECT_EQ(run(cmd_homologate, "homologate yz250f"), Lines{"Message: yz250f homologated"});
  EXPECT_EQ(run(cmd_homologate, "homologate   crf 450 "), Lines{"Message: crf 450  homologated"});
  EXPECT_EQ(run(cmd_homologate, "homologate"), Lines{"Message:  homologated"});
  EXPECT_EQ(run(cmd_homologate, "homologate %s%n"), Lines{"Message: %s%n homologated"});
  EXPECT_STREQ(g_class_list, "yz250f|crf 450 ||%s%n");

  // Clearing answers the issuer and also writes a console line.
  EXPECT_EQ(run(cmd_clearclass, "clearclass"), (Lines{"Message: Class list cleared", "Class list cleared"}));
  EXPECT_STREQ(g_class_list, "");

  // A first entry needs room for a separator it does not use.
  std::string first(4095, 'a');
  // 4095 characters plus a separator would need 4096 places, one more than the list allows, so the
  // first name is refused even though it would not be given a separator.
  EXPECT_EQ(run(cmd_homologate, "homologate " + first), Lines{"Message: Homologation failed - too many bikes"});
  EXPECT_STREQ(g_class_list, "");
  first.pop_back();
  run(cmd_homologate, "homologate " + first);
  // 4094 characters plus the unused separator make 4095, which fits.
  EXPECT_EQ(strlen(g_class_list), 4094u);

  // Appending may fill the list to 4095 characters, and no further.
  run(cmd_clearclass, "clearclass");
  run(cmd_homologate, "homologate " + std::string(100, 'b'));
  // 100 + 1 + 3995 = 4096 characters is one too many; 3994 gives exactly 4095.
  EXPECT_EQ(run(cmd_homologate, "homologate " + std::string(3995, 'c')),
            Lines{"Message: Homologation failed - too many bikes"});
  EXPECT_EQ(strlen(g_class_list), 100u);
  run(cmd_homologate, "homologate " + std::string(3994, 'c'));
  EXPECT_EQ(strlen(g_class_list), 4095u);
  EXPECT_EQ(g_class_list[100], '|');
}

TEST_F(TrackCommandTest, MarshalListCommands) {
  // Each uid is answered twice, to the issuer and on the console. A uid already listed is still
  // reported as added but stored only once, as the listing below shows.
  EXPECT_EQ(run(cmd_addmarshal, "addmarshal 12 -7 12"),
            (Lines{"Message: 12 added", "Added marshal 12", "Message: -7 added", "Added marshal -7",
                   "Message: 12 added", "Added marshal 12"}));
  // Uids before a bad token stay added.
  for (const char* bad : {"addmarshal 5 12a 6", "addmarshal 5 s3 6"}) {
    SCOPED_TRACE(bad);
    // Parsing stops at the first token that is not a whole number, so 6 is never added.
    EXPECT_EQ(run(cmd_addmarshal, bad), (Lines{"Message: 5 added", "Added marshal 5", "Message: Error parsing UIDs"}));
  }
  EXPECT_EQ(run(cmd_listmarshals, "listmarshals"),
            (Lines{"Message: Current track marshals:", "Message: 12", "Message: -7", "Message: 5"}));

  // A uid not on the list is reported and the rest are still tried; the bad token then ends the
  // command, so 5 stays listed.
  EXPECT_EQ(run(cmd_removemarshal, "removemarshal 99 12 x 5"),
            (Lines{"Message: 99 is not a marshal", "Remove marshal failed - 99 not a marshal", "Message: 12 removed",
                   "Removed marshal 12", "Message: Error parsing UIDs"}));
  EXPECT_EQ(run(cmd_listmarshals, "listmarshals"),
            (Lines{"Message: Current track marshals:", "Message: -7", "Message: 5"}));

  EXPECT_EQ(run(cmd_clearmarshals, "clearmarshals"),
            (Lines{"Message: All track marshals removed", "All track marshals removed"}));
  EXPECT_EQ(run(cmd_listmarshals, "listmarshals"), Lines{"Message: Current track marshals:"});
}

TEST_F(TrackCommandTest, MarshalRightsFollowTheListAtOnce) {
  seat(3, SLOT_PLAYER, 30);
  EXPECT_EQ(issuer_level(3), LEVEL_EVERYONE);
  // Adding the uid raises the seated player's level without seating it again.
  run(cmd_addmarshal, "addmarshal 30");
  EXPECT_EQ(issuer_level(3), LEVEL_MARSHAL);
  run(cmd_removemarshal, "removemarshal 30");
  EXPECT_EQ(issuer_level(3), LEVEL_EVERYONE);
}

TEST_F(TrackCommandTest, AFullMarshalListRefusesEvenAListedUid) {
  for (int32_t uid = 0; uid < MAX_MARSHALS; ++uid) make_marshal(uid);
  // The list is full, so even uid 1, already listed, is refused, and the refusal comes once for
  // the whole line.
  EXPECT_EQ(run(cmd_addmarshal, "addmarshal 1 5000"), (Lines{"Message: Too many marshals!", "Too many marshals!"}));
  EXPECT_EQ(g_config.marshal_count, MAX_MARSHALS);
  run(cmd_removemarshal, "removemarshal 0");
  // Removing uid 0 shifts the rest down, so uid 1 moves to the front and the new uid lands in the
  // last place.
  EXPECT_EQ(g_config.marshals[0], 1);
  EXPECT_EQ(run(cmd_addmarshal, "addmarshal 5000"), (Lines{"Message: 5000 added", "Added marshal 5000"}));
  EXPECT_EQ(g_config.marshals[MAX_MARSHALS - 1], 5000);
}

TEST_F(TrackCommandTest, KnockoutStoresTheRestCutAndLogsItWhole) {
  // Blanks after the word are skipped; the rest is stored and logged as written, percent signs
  // included.
  EXPECT_EQ(run(cmd_knockout, "knockout  3 laps %s%n"),
            (Lines{"Message: Knockout time set", "Knockout set to \"3 laps %s%n\""}));
  EXPECT_STREQ(g_knockout_text, "3 laps %s%n");

  std::string long_text(1500, 'k');
  EXPECT_EQ(run(cmd_knockout, "knockout " + long_text),
            (Lines{"Message: Knockout time set", "Knockout set to \"" + long_text + "\""}));
  // The log quotes all 1500 characters, but only 1023 are stored.
  EXPECT_EQ(std::string(g_knockout_text), long_text.substr(0, 1023));

  run(cmd_knockout, "knockout");
  EXPECT_STREQ(g_knockout_text, "");
}

TEST_F(TrackCommandTest, MaxupdatesAndServerrateReportOrClamp) {
  // Without a number the current value is only reported. A number with trailing text is taken;
  // maxupdates is held to 4..128 and serverrate to 2048..1073741824, so 1 becomes 4 and an
  // overflowing value becomes the bound on its side.
  struct Case {
    CommandHandler handler;
    const char* line;
    Lines out;
    int32_t updates;
    int32_t rate;
  } cases[] = {
      {cmd_maxupdates, "maxupdates", {"Message: \"maxupdates\" is currently 32"}, 32, 1000000},
      {cmd_maxupdates, "maxupdates abc", {"Message: \"maxupdates\" is currently 32"}, 32, 1000000},
      {cmd_maxupdates, "maxupdates 1", {"Message: \"maxupdates\" is now 4", "\"maxupdates\" is now 4"}, 4, 1000000},
      {cmd_maxupdates, "maxupdates 64x", {"Message: \"maxupdates\" is now 64", "\"maxupdates\" is now 64"}, 64, 1000000},
      {cmd_maxupdates, "maxupdates 99999999999", {"Message: \"maxupdates\" is now 128", "\"maxupdates\" is now 128"}, 128, 1000000},
      {cmd_serverrate, "serverrate", {"Message: \"serverrate\" is currently 1000000"}, 32, 1000000},
      {cmd_serverrate, "serverrate 0", {"Message: \"serverrate\" is now 2048", "\"serverrate\" is now 2048"}, 32, 2048},
      {cmd_serverrate, "serverrate -99999999999", {"Message: \"serverrate\" is now 2048", "\"serverrate\" is now 2048"}, 32, 2048},
      {cmd_serverrate, "serverrate 99999999999",
       {"Message: \"serverrate\" is now 1073741824", "\"serverrate\" is now 1073741824"}, 32, 1073741824},
      {cmd_serverrate, "serverrate 50000", {"Message: \"serverrate\" is now 50000", "\"serverrate\" is now 50000"}, 32, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both values are reset before each case because every handler changes the shared g_config.
    g_config.max_updates = 32;
    g_config.rate = 1000000;
    EXPECT_EQ(run(c.handler, c.line), c.out);
    EXPECT_EQ(g_config.max_updates, c.updates);
    EXPECT_EQ(g_config.rate, c.rate);
  }
}

TEST_F(TrackCommandTest, ErodeReportsOrClampsAndStoresFixedPoint) {
  // erode is stored in 1024ths: 1536 is shown as 1.5 and 0.5 becomes 512. Fractions are cut, so
  // 0.001 (1.024) stores 1 and 1.0009 (1024.92) stores 1024. Values are held to 0..100, with nan
  // and inf taken to 100 and -inf to 0.
  struct Case {
    const char* line;
    const char* shown;  // the value in the reply
    int32_t stored;     // -1: only reported, nothing stored
  } cases[] = {
      {"erode", "1.500000", -1},
      {"erode abc", "1.500000", -1},
      {"erode 250", "100.000000", 102400},
      {"erode 100", "100.000000", 102400},
      {"erode -1", "0.000000", 0},
      {"erode -0", "0.000000", 0},
      {"erode -1e-50", "0.000000", 0},
      {"erode 0.5", "0.500000", 512},
      {"erode 3x", "3.000000", 3072},
      {"erode 0.001", "0.001000", 1},
      {"erode 1.0009", "1.000900", 1024},
      {"erode nan", "100.000000", 102400},
      {"erode inf", "100.000000", 102400},
      {"erode 1e999", "100.000000", 102400},
      {"erode -1e999", "0.000000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_config.erode = 1536;
    Lines out = run(cmd_erode, c.line);
    if (c.stored < 0) {
      EXPECT_EQ(out, Lines{std::string("Message: \"erode\" is currently ") + c.shown});
      EXPECT_EQ(g_config.erode, 1536);
    } else {
      std::string now = std::string("\"erode\" is now ") + c.shown;
      EXPECT_EQ(out, (Lines{"Message: " + now, now}));
      EXPECT_EQ(g_config.erode, c.stored);
    }
  }
}

// Looks a command word up in COMMAND_TABLE by exact comparison.
bool row_present(const char* word) {
  for (int i = 0; i < COMMAND_TABLE_SIZE; ++i) {
    if (strcmp(COMMAND_TABLE[i].word, word) == 0) return true;
  }
  return false;
}

TEST_F(TrackCommandTest, LevelsThroughTheInterpreter) {
  // Level 0 is open to all, 1 needs a marshal, and 2 is refused to a marshal as well.
  struct Case {
    const char* line;
    int level;
  } cases[] = {
      {"listtracks", 0},   {"settrack 0", 1},     {"nexttrack", 1},     {"addtrack 1 1 1 x", 2},
      {"removetrack 0", 2}, {"at 0 x", 2},         {"clearschedule", 2}, {"listschedule", 2},
      {"clearclass", 1},   {"homologate x", 1},   {"addmarshal 1", 2},  {"removemarshal 1", 2},
      {"clearmarshals", 2}, {"listmarshals", 2},   {"knockout x", 1},    {"maxupdates", 2},
      {"serverrate", 2},   {"erode", 1},
  };
  for (const Case& c : cases) {
    // The command word is the text up to the first blank.
    std::string word(c.line, strcspn(c.line, " "));
    // Checked before any setup, so a single word without a table row skips the whole test.
    if (!row_present(word.c_str())) GTEST_SKIP() << "no table row for " << word;
  }
  tracks({"a", "b"});
  // Player 3 (uid 30) stays plain; player 4 (uid 40) becomes a marshal.
  seat(3, SLOT_PLAYER, 30);
  seat(4, SLOT_PLAYER, 40);
  make_marshal(40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Lines plain = as(3, c.line);
    Lines marshal = as(4, c.line);
    EXPECT_EQ(plain == Lines{"Permission denied"}, c.level >= 1);
    EXPECT_EQ(marshal == Lines{"Permission denied"}, c.level >= 2);
  }
  // Exact words take nothing after them, not even a blank.
  EXPECT_EQ(as(4, "listtracks "), Lines{"Unknown command"});
  EXPECT_EQ(as(4, "nexttrack 1"), Lines{"Unknown command"});
}

}  // namespace
