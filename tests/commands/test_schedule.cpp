/*
 * Tests the at, listschedule and clearschedule console commands against a fake platform whose wall
 * clock is fixed at WALL, then drives the main loop pass by pass to see when queued entries run.
 * Each command is issued from the console slot inside a LogCapture, and the captured console text
 * is split into lines for comparison. The schedule is global, so the table test clears it before
 * each case. The loop fixture starts the main loop in SetUp and finishes it in TearDown, around
 * every loop test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "commands/interpreter.h"
#include "commands/schedule.h"
#include "commands/track_commands.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "net/slots.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;

// Fake wall-clock seconds; relative times count from it, so "at +60" is due at 1700000060.
constexpr int64_t WALL = 1700000000;

Lines lines_of(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ScheduleTest : public ::testing::Test {
 protected:
  ScheduleTest() { fake.world().wall = WALL; }

  // The capture covers only this one call, so output from earlier commands or passes never reaches
  // the result.
  static Lines run(CommandHandler handler, const std::string& line) {
    LogCapture log;
    handler(CONSOLE_SLOT, line.c_str());
    return lines_of(log.text());
  }
  static Lines at(const std::string& line) { return run(cmd_at, line); }
  static Lines list() { return run(cmd_listschedule, "listschedule"); }

  FakePlatform fake;
};

// The cases show how a time is read. A leading plus adds to the wall clock, values past int64
// saturate at 9223372036854775807, and negatives clamp to 0. Letters stuck to the digits are
// dropped, and the command keeps its trailing blanks. A missing or non-numeric time, a blank after
// the plus, or a signed offset is refused.
TEST_F(ScheduleTest, AtReadsRelativeAndAbsoluteTimes) {
  struct Case {
    std::string line;
    std::string reply;
    std::string listed;  // listschedule afterwards; empty when refused
  } cases[] = {
      {"at +60 broadcast hi", "Scheduled for 1700000060", "1700000060 broadcast hi"},
      {"at +0 x", "Scheduled for 1700000000", "1700000000 x"},
      {"at 1800000000   lock  ", "Scheduled for 1800000000", "1800000000 lock  "},
      {"at 0 x", "Scheduled for 0", "0 x"},
      {"at 100abc x", "Scheduled for 100", "100 x"},
      {"at 60", "Scheduled for 60", "60 "},
      // Past 32 bits: later, not earlier.
      {"at 5000000000 x", "Scheduled for 5000000000", "5000000000 x"},
      {"at 99999999999999999999999 x", "Scheduled for 9223372036854775807", "9223372036854775807 x"},
      {"at +9223372036854775807 x", "Scheduled for 9223372036854775807", "9223372036854775807 x"},
      {"at -5 x", "Scheduled for 0", "0 x"},
      {"at %s%n %s%n", "Invalid timestamp", ""},
      {"at 100 %s%n", "Scheduled for 100", "100 %s%n"},
      {"at", "Invalid timestamp", ""},
      {"at x 5", "Invalid timestamp", ""},
      {"at + 60 x", "Invalid timestamp", ""},
      {"at +-5 x", "Invalid timestamp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starting empty each time means listschedule shows only this case's entry, or the
    // empty-schedule text when the case was refused.
    clear_schedule();
    EXPECT_EQ(at(c.line), Lines{"Message: " + c.reply});
    EXPECT_EQ(list(), Lines{"Message: " + (c.listed.empty() ? std::string("No commands scheduled") : c.listed)});
  }
}

TEST_F(ScheduleTest, CommandsUpTo255CharactersAreKept) {
  std::string longest = "broadcast " + std::string(245, 'x');
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(at("at 10 " + longest + "y"), Lines{"Message: Command too long"});
  EXPECT_EQ(at("at 10 " + longest + std::string(5000, 'y')), Lines{"Message: Command too long"});
  EXPECT_EQ(list(), Lines{"Message: No commands scheduled"});
  EXPECT_EQ(at("at 10 " + longest), Lines{"Message: Scheduled for 10"});
  EXPECT_EQ(list(), Lines{"Message: 10 " + longest});
}

TEST_F(ScheduleTest, EntriesAreOrderedByTimeThenByArrival) {
  at("at 300 c");
  at("at 100 a");
  at("at 200 b");
  at("at 100 a2");
  at("at 5000000000 late");
  at("at 100 a3");
  EXPECT_EQ(list(), (Lines{"Message: 100 a", "Message: 100 a2", "Message: 100 a3", "Message: 200 b", "Message: 300 c",
                           "Message: 5000000000 late"}));
  // clearschedule gives two lines: the reply to the console and a plain log line.
  EXPECT_EQ(run(cmd_clearschedule, "clearschedule"), (Lines{"Message: Schedule cleared", "Schedule cleared"}));
  EXPECT_EQ(list(), Lines{"Message: No commands scheduled"});
}

class ScheduleLoopTest : public ScheduleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(main_loop_start()); }
  void TearDown() override { main_loop_finish(); }

  // Runs passes and returns what the console showed.
  static Lines passes(int count) {
    LogCapture log;
    // Every pass is captured, so any command that runs during these passes shows up in the result.
    for (int i = 0; i < count; ++i) main_loop_pass();
    return lines_of(log.text());
  }
};

TEST_F(ScheduleLoopTest, SameSecondEntriesRunInOrderOneSecondApart) {
  std::string due = std::to_string(WALL);
  at("at " + due + " broadcast first");
  at("at " + due + " broadcast second");
  EXPECT_EQ(passes(1), (Lines{"Running command scheduled for " + due + " 'broadcast first'", "Broadcast: first"}));
  // The schedule is checked once every 128 passes, counted as once a second. After the check on
  // pass 1 the next is pass 129, so 127 passes stay silent and one more runs the second entry.
  EXPECT_EQ(passes(127), Lines{});
  EXPECT_EQ(passes(1), (Lines{"Running command scheduled for " + due + " 'broadcast second'", "Broadcast: second"}));
  EXPECT_EQ(passes(256), Lines{});
  EXPECT_EQ(list(), Lines{"Message: No commands scheduled"});
}

TEST_F(ScheduleLoopTest, AnEntryWaitsForTheWallClock) {
  at("at +60 shutdown");
  passes(1);
  fake.world().wall = WALL + 59;
  EXPECT_EQ(passes(128), Lines{});
  // Due part-way through a second: it runs at the next once-a-second check.
  passes(64);
  // Pass 1 plus 128 plus 64 makes 193 passes, and the next check is pass 257. Once the clock
  // reaches the due time, 63 more passes stay silent and the 64th runs the entry.
  fake.world().wall = WALL + 60;
  EXPECT_EQ(passes(63), Lines{});
  EXPECT_EQ(g_state.shutdown_counter, 0);
  EXPECT_EQ(passes(1), Lines{"Running command scheduled for 1700000060 'shutdown'"});
  EXPECT_NE(g_state.shutdown_counter, 0);  // ran, with the console's rights
}

TEST_F(ScheduleLoopTest, AnEmptyOrHostileCommandIsUnknownWhenItRuns) {
  at("at 0");
  at("at 0 %s%n%s");
  // Both entries were accepted when scheduled and only fail when run; the format-like text is
  // echoed literally.
  EXPECT_EQ(passes(1), (Lines{"Running command scheduled for 0 ''", "Message: Unknown command"}));
  EXPECT_EQ(passes(128), (Lines{"Running command scheduled for 0 '%s%n%s'", "Message: Unknown command"}));
}

TEST_F(ScheduleLoopTest, AScheduledCommandMayChangeTheSchedule) {
  for (const char* word : {"at", "clearschedule"}) {
    bool present = false;
    for (int i = 0; i < COMMAND_TABLE_SIZE; ++i) present = present || strcmp(COMMAND_TABLE[i].word, word) == 0;
    // Scheduled lines run through the command table, so without these rows the test cannot show
    // anything.
    if (!present) GTEST_SKIP() << "no table row for " << word;
  }
  at("at 0 at 0 broadcast again");
  at("at 0 clearschedule");
  at("at 0 broadcast never");
  EXPECT_EQ(passes(1), (Lines{"Running command scheduled for 0 'at 0 broadcast again'", "Message: Scheduled for 0"}));
  // The new entry goes after the others of its second.
  EXPECT_EQ(passes(128), (Lines{"Running command scheduled for 0 'clearschedule'", "Message: Schedule cleared",
                                "Schedule cleared"}));
  // Nothing is left, so another second of passes shows nothing.
  EXPECT_EQ(passes(128), Lines{});
}

}  // namespace
