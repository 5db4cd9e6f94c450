/*
 * Tests the in-memory ban list, the reading of the ban file, ban tags and the ban commands. Most
 * tests use BanTest, built on CommandTest, which moves the fake wall clock to make entries lapse.
 * use_ban_file points g_config.ban_file at a freshly written file, and refusal runs check_ban for
 * slot RIDER. BanIdentifyTest instead drives a real connect and identify exchange through the
 * transport, so bans are seen as a client meets them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "commands/bans.h"
#include "commands/player_commands.h"
#include "core/main_loop.h"
#include "core/tracks.h"
#include "net/transport.h"
#include "tests/commands/command_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int RIDER = 3;
constexpr int32_t RIDER_UID = 1234;
constexpr uint32_t RIDER_IP = 0x0A010203;  // 10.1.2.3

class BanTest : public CommandTest {
 protected:
  // Tests make entries lapse by assigning fake.world().wall; this reads that same clock.
  int64_t now() { return fake.world().wall; }
  // An expiry offset seconds from now, as a ban file holds it.
  std::string at(int64_t offset) { return std::to_string(now() + offset); }

  void use_ban_file(const std::string& text) {
    // The path is kept in a member because g_config.ban_file points into its c_str() for as long
    // as the test reads bans.
    ban_path_ = dir_.write("bans.txt", text);
    g_config.ban_file = ban_path_.c_str();
  }

  // A freshly identified rider with RIDER_UID in slot RIDER.
  Slot& rider(int32_t uid = RIDER_UID) {
    // The slot is reset first, so flags and rider info from an earlier case cannot leak into the
    // flags a case checks.
    reset_slot(RIDER);
    return seat(RIDER, SLOT_SPECTATOR, uid);
  }

  // What check_ban decides for the rider: "" to admit, else the refusal.
  std::string refusal(uint32_t ip = RIDER_IP) {
    char message[NOTICE_TEXT_MAX + 1];
    // The 'X' fill makes an admission that leaves the buffer unwritten fail the empty-string
    // check.
    memset(message, 'X', sizeof message);
    bool admitted = check_ban(RIDER, ip, message, sizeof message);
    if (admitted) {
      EXPECT_STREQ(message, "");
      return "";
    }
    EXPECT_STRNE(message, "");
    return message;
  }

  // Runs a command from the console; returns the console lines it wrote.
  Lines run(CommandHandler handler, const std::string& line) {
    LogCapture log;
    handler(CONSOLE_SLOT, line.c_str());
    return lines_of(log.text());
  }

  TempDir dir_;
  std::string ban_path_;
};

// --- The in-memory list ------------------------------------------------------

TEST_F(BanTest, AddBanKeepsOneEntryPerUidAndReusesOnlyExpiredTimedEntries) {
  LogCapture log;
  int64_t t0 = now();
  // Zero minutes stores expiry 0, the entry without end. The return value is the index used.
  EXPECT_EQ(add_ban(10, 0, "forever"), 0);
  EXPECT_EQ(add_ban(11, 1, "one minute"), 1);
  EXPECT_EQ(add_ban(12, 2, "two minutes"), 2);
  // The same uid keeps index 1. Its end becomes t0 + 30 * 60 = t0 + 1800.
  EXPECT_EQ(add_ban(11, 30, "again"), 1);  // its own entry, time and reason replaced
  EXPECT_EQ(g_bans.count, 3);
  EXPECT_EQ(g_bans.entries[1].expiry, t0 + 1800);
  EXPECT_STREQ(g_bans.entries[1].reason, "again");
  EXPECT_EQ(lines_of(log.text()).back(),
            "Internal ban index 1 set to uid 11 time " + std::to_string(t0 + 1800) + " reason \"again\"");

  // Uid 11 now ends at t0+1800; uid 12's end passes, uid 10 never ends.
  fake.world().wall = t0 + 121;
  // Uid 12 ended at t0 + 120, which is now past, so its index 2 is taken instead of appending at
  // 3.
  EXPECT_EQ(add_ban(20, 60, "takes 12's place"), 2);
  fake.world().wall = t0 + 1800;  // 11 ends exactly now: not yet reusable
  // 11's end equals now and 10 never ends, so the entry is appended at index 3.
  EXPECT_EQ(add_ban(21, 5, "appended"), 3);
  EXPECT_EQ(g_bans.count, 4);
  EXPECT_EQ(g_bans.entries[0].uid, 10);
  EXPECT_EQ(g_bans.entries[1].uid, 11);
  EXPECT_EQ(g_bans.entries[2].uid, 20);

  std::string long_reason(200, 'r');
  add_ban(30, 0, long_reason.c_str());
  // Reasons are stored cut to 79 characters.
  EXPECT_EQ(std::string(g_bans.entries[4].reason), std::string(79, 'r'));
}

TEST_F(BanTest, FullListRefusesNewUidsUntilATimedEntryExpires) {
  {
    LogCapture quiet;
    // The list is filled so that index equals uid, and only uid 700 has an end, one minute away.
    for (int32_t uid = 0; uid < BAN_LIST_SIZE; ++uid) add_ban(uid, uid == 700 ? 1 : 0, "");
  }
  LogCapture log;
  // A full list gives -1 and logs nothing.
  EXPECT_EQ(add_ban(5000, 10, "no room"), -1);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(g_bans.count, BAN_LIST_SIZE);
  EXPECT_EQ(add_ban(3, 10, "own entry"), 3);  // a listed uid is still updated

  fake.world().wall += 61;  // uid 700's minute is over
  // Index 700 is the only lapsed entry, so it is reused; the next new uid finds none.
  EXPECT_EQ(add_ban(5000, 10, "room now"), 700);
  EXPECT_EQ(add_ban(5001, 10, "full again"), -1);
}

TEST_F(BanTest, BanEndsAreComputedWithoutOverflow) {
  // Lies beyond the 32-bit signed range, to show the clock is added to in 64 bits. The table's
  // ends are now plus minutes times 60: 1700000000 + 600 = 1700000600, and -5 minutes gives
  // 1699999700. Nonzero results are held within 1 and UINT32_MAX.
  constexpr int64_t AFTER_2038 = int64_t{INT32_MAX} + 1000;
  struct Case {
    int64_t wall;
    int32_t minutes;
    uint32_t expiry;
  } cases[] = {
      {1700000000, 0, 0},
      {1700000000, 10, 1700000600},
      {1700000000, -5, 1699999700},          // already over
      {1700000000, INT32_MIN, 1},            // over; never 0, which would mean without end
      {1700000000, INT32_MAX, UINT32_MAX},   // as far as the stored form reaches
      {AFTER_2038, 10, static_cast<uint32_t>(AFTER_2038 + 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wall) + " + " + std::to_string(c.minutes) + " min");
    // Each case starts from an empty list, so it lands at index 0.
    reset_ban_list();
    fake.world().wall = c.wall;
    LogCapture log;
    ASSERT_EQ(add_ban(77, c.minutes, "x"), 0);
    EXPECT_EQ(g_bans.entries[0].expiry, c.expiry);
    EXPECT_EQ(log.text(), "Internal ban index 0 set to uid 77 time " + std::to_string(c.expiry) + " reason \"x\"\n");
  }
}

// --- Refusal texts and the ban file --------------------------------------------

TEST_F(BanTest, RefusalNamesTheLargestUnitOfTheRemainingTime) {
  struct Case {
    int64_t remaining;
    const char* duration;
  } cases[] = {
      {90061, "1 day"},       {172800, "2 days"},    {86399, "23 hours"}, {7200, "2 hours"},
      {3600, "1 hour"},       {3599, "59 minutes"},  {60, "1 minute"},    {59, "59 seconds"},
      {1, "1 second"},        {315360000, "3650 days"},
  };
  // Each case names only the largest whole unit, rounded down: 90061 s is 1 day plus 3661 s, so "1
  // day". 86399 s falls short of a day, so "23 hours", and a count of 1 takes the singular.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining);
    rider();
    // A file line is an absolute end, a uid and a reason, so at() turns an offset into that end.
    use_ban_file(at(c.remaining) + " 1234 cheating\n");
    EXPECT_EQ(refusal(), std::string("Banned (") + c.duration + " remaining) cheating");
  }
  rider();
  use_ban_file("0 1234 cheating\n");
  LogCapture log;
  EXPECT_EQ(refusal(), "Banned (Permanently) cheating");
  EXPECT_EQ(log.text(), "Slot 3 (Rider) Banned (Permanently) cheating\n");

  // An end equal to now, or earlier, no longer refuses.
  for (int64_t over : {0, -1, -100000}) {
    SCOPED_TRACE(over);
    rider();
    use_ban_file(at(over) + " 1234 cheating\n");
    EXPECT_EQ(refusal(), "");
  }
}

TEST_F(BanTest, BanFileLineForms) {
  struct Case {
    std::string file;
    int32_t uid;
    uint32_t ip;
    std::string refusal;
  } cases[] = {
      {"0 1234 cheating\n", 1234, RIDER_IP, "Banned (Permanently) cheating"},
      {"0 1234 cheating\n", 1235, RIDER_IP, ""},
      {"0 1234 // seen on 2024-01-02, lap 3\n", 1234, RIDER_IP, "Banned (Permanently) "},
      {"0   1234\t cheating  on lap 3 \t\r\n", 1234, RIDER_IP, "Banned (Permanently) cheating  on lap 3"},
      {"\n   \n1234\n// 0 1234 lifted\nsomething else\n0 1234 last, no newline", 1234, RIDER_IP,
       "Banned (Permanently) last, no newline"},
      {"// 0 1234 lifted\n1234\n", 1234, RIDER_IP, ""},
      {"0 -1 negative\n", -1, RIDER_IP, "Banned (Permanently) negative"},
      // Address lines: 256 stands for any value in the last two places only.
      {"ip 0 10.1.2.3 exact\n", 99, RIDER_IP, "Banned (Permanently) exact"},
      {"ip 0 10.1.2.256 proxy\n", 99, 0x0A010263, "Banned (Permanently) proxy"},
      {"ip 0 10.1.2.256 proxy\n", 99, 0x0A010363, ""},
      {"ip 0 10.1.256.256 range\n", 99, 0x0A01FE01, "Banned (Permanently) range"},
      {"ip 0 10.1.256.256 range\n", 99, 0x0A02FE01, ""},
      {"ip 0 10.256.2.3 no\n", 99, RIDER_IP, ""},
      {"ip 0 10.1.2.259 no\n", 99, RIDER_IP, ""},  // 259 is no byte, not 3 wrapped
      {"ip 0 10.1.2.3\n", 99, 0x0A010204, ""},
      // An address line does not reach a uid, nor a uid line an address.
      {"ip 0 0.0.4.210 x\n", 1234, RIDER_IP, ""},
      {"0 167838211 x\n", 99, RIDER_IP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rider(c.uid);
    use_ban_file(c.file);
    EXPECT_EQ(refusal(c.ip), c.refusal);
  }
}

TEST_F(BanTest, ChoiceBetweenFileLines) {
  struct Case {
    std::string file;
    std::string refusal;
    uint8_t flags;  // tags in force when admitted
  } cases[] = {
      // A tagged ban without end gives way to a plain temporary one.
      {"0 1234 (mute)\n" + at(600) + " 1234 griefing\n", "Banned (10 minutes remaining) griefing", 0},
      {"0 1234 (mute)\n", "", FLAG_MUTED},
      {"0 1234 (mute)\n" + at(-10) + " 1234 over\n", "", FLAG_MUTED},
      // A plain ban without end settles it: the next line is not read.
      {"0 1234 first\n0 1234 second\n", "Banned (Permanently) first", 0},
      {"0 1234 (name=Guest)\n0 1234 plain\n", "Banned (Permanently) plain", 0},
      // Between timed lines the longest wins; a later plain line also takes
      // over from a tagged one, a later tagged one only by lasting longer.
      {at(600) + " 1234 short\n" + at(7200) + " 1234 long\n" + at(60) + " 1234 shortest\n",
       "Banned (2 hours remaining) long", 0},
      {at(7200) + " 1234 (mute) long\n" + at(600) + " 1234 plain\n", "Banned (10 minutes remaining) plain", 0},
      {at(600) + " 1234 plain\n" + at(7200) + " 1234 (mute)\n", "", FLAG_MUTED},
      {at(600) + " 1234 plain\n" + at(60) + " 1234 (mute)\n", "Banned (10 minutes remaining) plain", 0},
      {at(600) + " 1234 by uid\nip " + at(7200) + " 10.1.2.256 by address\n",
       "Banned (2 hours remaining) by address", 0},
  };
  // flags holds the tags in force once admitted; a refusal expects none, so a losing tagged line
  // applies nothing. A plain permanent line stops the reading, and timed lines compare by end. An
  // address line competes with uid lines on the same terms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Slot& s = rider();
    use_ban_file(c.file);
    EXPECT_EQ(refusal(), c.refusal);
    // Only the two tag flags are compared, since rider() leaves others to the seat.
    EXPECT_EQ(s.flags & (FLAG_MUTED | FLAG_NAME_LOCKED), c.flags);
  }
}

TEST_F(BanTest, MemoryAndFileCombine) {
  struct Case {
    int32_t minutes;  // the memory entry; -1 = none
    const char* memory_reason;
    std::string file;
    std::string refusal;
    uint8_t flags;
  } cases[] = {
      {10, "memory reason", at(300) + " 1234 file reason\n", "Banned (10 minutes remaining) memory reason", 0},
      {5, "memory reason", at(600) + " 1234 file reason\n", "Banned (10 minutes remaining) file reason", 0},
      {0, "memory reason", "", "Banned (Permanently) memory reason", 0},
      {10, "memory reason", "0 1234 (name=Guest)\n", "Banned (10 minutes remaining) memory reason", 0},
      {60, "(mute)", "0 1234 cheating\n", "Banned (Permanently) cheating", 0},
      {0, "(mute)", at(600) + " 1234 cheating\n", "", FLAG_MUTED},
      {-5, "over", "0 1234 (mute)\n", "", FLAG_MUTED},
      {-5, "over", "", "", 0},
      {10, "(name=Guest)(mute)", "", "", FLAG_MUTED | FLAG_NAME_LOCKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minutes) + " " + c.memory_reason + " / " + c.file);
    // Each case starts from an empty list. A second uid's permanent entry is then added, so a
    // match must come from the rider's own uid.
    reset_ban_list();
    LogCapture quiet;
    if (c.minutes != -1) add_ban(RIDER_UID, c.minutes, c.memory_reason);
    add_ban(RIDER_UID + 1, 0, "someone else");
    Slot& s = rider();
    use_ban_file(c.file);
    // From the table: between timed entries the later end wins, wherever it is held. A plain entry
    // overrides a tagged one, except that a tagged memory entry without end admits the rider muted
    // over a timed plain file line. A lapsed memory entry leaves the file to decide.
    EXPECT_EQ(refusal(), c.refusal);
    EXPECT_EQ(s.flags & (FLAG_MUTED | FLAG_NAME_LOCKED), c.flags);
  }
}

TEST_F(BanTest, EndsAfter2038StillRefuse) {
  // In the file: an end in 2100, read while the clock is still before 2038.
  rider();
  // This end is past 2038 but still fits 32 bits unsigned; the days are counted from the fake
  // clock.
  use_ban_file("4102444800 1234 far\n");
  EXPECT_EQ(refusal(), "Banned (" + std::to_string((4102444800 - now()) / 86400) + " days remaining) far");

  // With the clock itself past 2038, in memory and in the file.
  fake.world().wall = int64_t{INT32_MAX} + 5000;
  use_ban_file(at(7200) + " 1234 file\n");
  EXPECT_EQ(refusal(), "Banned (2 hours remaining) file");
  // With no ban file, only the memory entry decides.
  g_config.ban_file = nullptr;
  LogCapture quiet;
  add_ban(RIDER_UID, 10, "memory");
  EXPECT_EQ(refusal(), "Banned (10 minutes remaining) memory");
  // INT32_MAX minutes is held at UINT32_MAX, so the days remaining are counted up to that end.
  add_ban(RIDER_UID, INT32_MAX, "longest");
  EXPECT_EQ(refusal(), "Banned (" + std::to_string((int64_t{UINT32_MAX} - now()) / 86400) + " days remaining) longest");

  // A plain ban without end outweighs a tagged one, however far off the
  // tagged one's end lies.
  fake.world().wall = 1700000000;
  // The tagged entry's end is UINT32_MAX, yet the plain permanent file line still wins.
  add_ban(RIDER_UID, INT32_MAX, "(mute)");
  use_ban_file("0 1234 plain\n");
  EXPECT_EQ(refusal(), "Banned (Permanently) plain");
}

TEST_F(BanTest, HostileBanFilesAreReadWithoutFault) {
  std::string lines;
  // Every third line is a comment, and no uid before the last line is 1234, so the result shows
  // the whole file was read.
  for (int i = 0; i < 100000; ++i) lines += (i % 3 == 0 ? "// note\n" : "0 " + std::to_string(100000 + i) + " x\n");
  lines += at(600) + " 1234 at the very end\n";
  rider();
  use_ban_file(lines);
  EXPECT_EQ(refusal(), "Banned (10 minutes remaining) at the very end");

  // A long line is read up to 1023 characters; its tail is not a line of its
  // own, even where it looks like one.
  std::string head = "0 55 note // " + std::string(1010, 'y');
  ASSERT_EQ(head.size(), 1023u);
  // The line is 5000 characters before its newline; its text after character 1023 would read as a
  // permanent ban on 1234 if taken as a line.
  std::string long_comment = head + "0 1234 tail " + std::string(5000 - head.size() - 12, 'z') + "\n";
  use_ban_file(long_comment);
  EXPECT_EQ(refusal(), "");
  use_ban_file(long_comment + at(600) + " 1234 next line\n");
  EXPECT_EQ(refusal(), "Banned (10 minutes remaining) next line");
  // The line is 5000 characters long, but the reason still comes out as 79 characters.
  use_ban_file("0 1234 " + std::string(4993, 'r') + "\n");
  EXPECT_EQ(refusal(), "Banned (Permanently) " + std::string(79, 'r'));

  // A fixed seed keeps the random bytes the same on every run.
  std::mt19937 gen(7);
  std::string garbage;
  for (int i = 0; i < 300000; ++i) garbage += static_cast<char>(gen() & 0xFF);
  // After the NUL sits a plain permanent line. Were it read, the refusal would say Permanently
  // rather than the 10 minutes expected.
  garbage += std::string("\0 0 1234 after NUL\n", 19);
  use_ban_file(garbage + "\n" + at(600) + " 1234 after garbage\n");
  EXPECT_EQ(refusal(), "Banned (10 minutes remaining) after garbage");

  // The file may come and go between identifications.
  use_ban_file("0 1234 here\n");
  EXPECT_EQ(refusal(), "Banned (Permanently) here");
  // A missing file, a directory and an empty path all admit the rider without an error.
  std::filesystem::remove(ban_path_);
  EXPECT_EQ(refusal(), "");
  g_config.ban_file = dir_.path().c_str();  // a directory
  EXPECT_EQ(refusal(), "");
  g_config.ban_file = "";
  EXPECT_EQ(refusal(), "");
}

TEST_F(BanTest, BanFileIsClosedAfterEveryRead) {
  auto open_files = [] {
    // Counts the process's open descriptors through /proc/self/fd, so this test needs Linux.
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  rider();
  int before = open_files();
  // These cases stop early on a plain permanent line, find no match, and admit under a tag, so
  // each path must close the file.
  for (const std::string& file : {std::string("0 1234 stops early\n0 1234 x\n"), std::string("5 6 x\n"),
                                  std::string("0 1234 (mute)\n")}) {
    use_ban_file(file);
    refusal();
  }
  EXPECT_EQ(open_files(), before);
}

// --- Tags ----------------------------------------------------------------------

TEST_F(BanTest, TagsMuteAndRename) {
  struct Case {
    const char* reason;
    const char* info;
    bool tagged;
    uint8_t flags;
    const char* info_after;
  } cases[] = {
      {"(mute)", "yz250f\n7\nRider", true, FLAG_MUTED, "yz250f\n7\nRider"},
      {"(name=Guest)", "yz250f\n7\nRider", true, FLAG_NAME_LOCKED, "yz250f\n7\nGuest"},
      {"spam (mute) and (name=Guest) too", "yz250f\n7\nRider", true, FLAG_MUTED | FLAG_NAME_LOCKED,
       "yz250f\n7\nGuest"},
      {"(name=Guest", "a\nb\nRider", true, FLAG_NAME_LOCKED, "a\nb\nGuest"},
      {"(name=)", "a\nRider", true, FLAG_NAME_LOCKED, "a\n"},
      {"(name=Guest)", "NoLineBreak", true, FLAG_NAME_LOCKED, "NoLineBreak"},
      {"(warning) (MUTE) (name =x)", "a\nRider", false, 0, "a\nRider"},
      {"", "a\nRider", false, 0, "a\nRider"},
  };
  // From the table: tags are lower case and exact. An unclosed (name= renames to the end of the
  // reason, and an empty name leaves the name line empty. Without a line break the flag is set,
  // but nothing is renamed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Slot& s = rider();
    snprintf(s.rider_info, sizeof s.rider_info, "%s", c.info);
    snprintf(s.pending_info, sizeof s.pending_info, "pending");
    EXPECT_EQ(apply_ban_tags(RIDER, c.reason), c.tagged);
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_STREQ(s.rider_info, c.info_after);
    bool renamed = strcmp(c.info, c.info_after) != 0;
    // A rename is also written to pending_info; otherwise the pending text is left alone.
    EXPECT_STREQ(s.pending_info, renamed ? c.info_after : "pending");
  }

  // A name that would overflow the rider info is cut to fit.
  Slot& s = rider();
  std::string info = std::string(450, 'i') + "\nRider";
  snprintf(s.rider_info, sizeof s.rider_info, "%s", info.c_str());
  std::string reason = "(name=" + std::string(100, 'n') + ")";
  EXPECT_TRUE(apply_ban_tags(RIDER, reason.c_str()));
  // 450 characters and a line break leave room for only 60 of the 100 name characters.
  EXPECT_EQ(std::string(s.rider_info), std::string(450, 'i') + "\n" + std::string(60, 'n'));
  EXPECT_STREQ(s.pending_info, s.rider_info);
}

// --- Commands --------------------------------------------------------------------

TEST_F(BanTest, BanCommandReadsUidMinutesAndReason) {
  struct Case {
    const char* line;
    int32_t uid;
    int64_t seconds;  // 0 = without end
    const char* reason;
  } cases[] = {
      {"ban 1234 cheater", 1234, 0, ""},  // the word in the minutes place is skipped
      {"ban 1234 30 spamming the chat", 1234, 1800, "spamming the chat"},
      {"ban   1234\t30abc   rude  ", 1234, 1800, "rude  "},
      {"ban 1234", 1234, 0, ""},
      {"ban 1234 0 for good", 1234, 0, "for good"},
      {"ban 1234 -1 lifted", 1234, -60, "lifted"},
      {"ban s3 15 by slot", 777, 900, "by slot"},
  };
  // From the table: a word in the minutes place is skipped along with the rest, giving 0 minutes
  // and an empty reason. Digits followed by letters read as the number, with the letters dropped.
  // -1 minute sets the end 60 s back, and sN names the uid seated in slot N.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset_ban_list();
    reset_slot(RIDER);
    // A Zombie is not black-flagged, so only the two ban lines are expected.
    seat(RIDER, SLOT_ZOMBIE, 777);  // named by slot; a Zombie is not black-flagged
    // Expected end as add_ban stores it: 0 without end, else now plus seconds.
    uint32_t expiry = c.seconds == 0 ? 0 : static_cast<uint32_t>(now() + c.seconds);
    EXPECT_EQ(run(cmd_ban, c.line),
              (Lines{"Internal ban index 0 set to uid " + std::to_string(c.uid) + " time " + std::to_string(expiry) +
                         " reason \"" + c.reason + "\"",
                     "Message: Added ID " + std::to_string(c.uid) + " to ban list"}));
    ASSERT_EQ(g_bans.count, 1);
    EXPECT_EQ(g_bans.entries[0].uid, c.uid);
    EXPECT_EQ(g_bans.entries[0].expiry, expiry);
    EXPECT_STREQ(g_bans.entries[0].reason, c.reason);
  }
}

TEST_F(BanTest, BanCommandRefusals) {
  make_admin(42);
  Slot& admin = seat(5, SLOT_PLAYER, 42);
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"ban xyz 10", "Can't convert 'xyz' to a UID"},
      {"ban", "Can't convert '' to a UID"},
      {"ban s200 10", "Can't convert 's200' to a UID"},
      {"ban s9 10", "Can't convert 's9' to a UID"},  // an empty slot
      {"ban 12x", "Can't convert '12x' to a UID"},
      {"ban " + std::string(100, 'q') + " 5", "Can't convert '" + std::string(63, 'q') + "' to a UID"},
      {"ban 42 10 nice try", "The administrator cannot be banned"},
      {"ban s5", "The administrator cannot be banned"},
  };
  // From the table: the uid is rejected when out of slot range, when it names an empty slot, or
  // when it has trailing letters. The echoed text is cut to 63 characters, and both the admin's
  // uid and slot are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(cmd_ban, c.line), Lines{"Message: " + c.reply});
  }
  EXPECT_EQ(g_bans.count, 0);
  // No refused command touched the admin's standing.
  EXPECT_EQ(admin.standing, 1);
}

TEST_F(BanTest, BanBlackFlagsTheUidsRidersUnlessTagged) {
  Slot& ann = seat(2, SLOT_PLAYER, 50, "a\n1\nAnn");
  Slot& bob = seat(7, SLOT_SPECTATOR, 50, "b\n2\nBob");
  Slot& gone = seat(9, SLOT_ZOMBIE, 50, "c\n3\nGone");
  Slot& other = seat(4, SLOT_PLAYER, 51, "d\n4\nDan");
  // notice_time 99 shows which riders the black flag resets: Players and Spectators with uid 50,
  // not the Zombie or the other uid.
  for (Slot* s : {&ann, &bob, &gone, &other}) s->notice_time = 99;

  EXPECT_EQ(run(cmd_ban, "ban 50 10 cheating"),
            (Lines{"Internal ban index 0 set to uid 50 time " + std::to_string(now() + 600) + " reason \"cheating\"",
                   "Message: Added ID 50 to ban list", "Message: Waving black flag at Ann...",
                   "Message: Waving black flag at Bob..."}));
  EXPECT_EQ(ann.standing, STANDING_BLACK_FLAGGED);
  EXPECT_EQ(bob.standing, STANDING_BLACK_FLAGGED);
  EXPECT_EQ(ann.notice_time, 0);
  EXPECT_EQ(bob.notice_time, 0);
  EXPECT_EQ(gone.standing, 1);
  EXPECT_EQ(gone.notice_time, 99);
  EXPECT_EQ(other.standing, 1);

  // A tagged reason leaves the rider on, under the sanction.
  EXPECT_EQ(run(cmd_ban, "ban 51 0 (mute)(name=Guest)").back(), "Message: Added ID 51 to ban list");
  EXPECT_EQ(other.standing, 1);
  EXPECT_EQ(other.flags & (FLAG_MUTED | FLAG_NAME_LOCKED), FLAG_MUTED | FLAG_NAME_LOCKED);
  EXPECT_STREQ(rider_name(other), "Guest");

  // A full list still black-flags who is on the server now.
  {
    LogCapture quiet;
    for (int32_t uid = 100; g_bans.count < BAN_LIST_SIZE; ++uid) add_ban(uid, 0, "");
  }
  Slot& eve = seat(11, SLOT_SPECTATOR, 60, "e\n5\nEve");
  // The failure is reported, but the riders on the server are still flagged.
  EXPECT_EQ(run(cmd_ban, "ban 60"), (Lines{"Message: Error banning ID 60", "Message: Waving black flag at Eve..."}));
  EXPECT_EQ(eve.standing, STANDING_BLACK_FLAGGED);
}

TEST_F(BanTest, ListBansShowsEveryEntryInIndexOrder) {
  EXPECT_EQ(run(cmd_listbans, "listbans"), Lines{"Message: No bans"});
  {
    LogCapture quiet;
    add_ban(10, 0, "for good");
    add_ban(-3, 1, "");
  }
  uint32_t expiry = g_bans.entries[1].expiry;
  // An hour on, uid -3's one-minute entry has lapsed but is still listed, showing its raw end.
  fake.world().wall += 3600;  // expired entries are still listed
  EXPECT_EQ(run(cmd_listbans, "listbans"),
            (Lines{"Message: banidx=0 uid=10 time=0 reason=\"for good\"",
                   "Message: banidx=1 uid=-3 time=" + std::to_string(expiry) + " reason=\"\""}));
}

// --- Identification ---------------------------------------------------------------

class BanIdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_transport();
    // A track is added and the main loop started, so a joining client can be given a slot.
    track_ = dir_.write("t.trackinfo", "dir=mudpit\nfirstlap=3\nnormallap=2\nhash=0102030405\n");
    add_track(track_.c_str(), 4, 0, 60);
    ASSERT_TRUE(main_loop_start());
    // One address line covers 192.168.x.y; one uid line only renames uid 4321.
    bans_ = dir_.write("bans.txt", "ip 0 192.168.256.256 lan party\n0 4321 (name=Guest)\n");
    g_config.ban_file = bans_.c_str();
  }

  // Connects from the address and identifies with the uid; returns the slot
  // and what the server sent in answer to the identification.
  std::pair<int, std::vector<Datagram>> join(IpAddress from, uint32_t uid) {
    // A type 0 datagram carrying three 32-bit fields, padded to 21 bytes. The reply carries the
    // slot at offset 1 and the session at offset 5.
    std::vector<uint8_t> c{0};
    for (uint32_t field : {0u, uid, 8u}) append_u32(c, field);
    c.resize(21, 0);
    fake.inject(c, from);
    receive_datagrams();
    std::vector<Datagram> sent = fake.take_sent();
    EXPECT_EQ(sent.size(), 1u);
    uint32_t slot = get_u32(sent.at(0).bytes.data() + 1);
    uint32_t session = get_u32(sent.at(0).bytes.data() + 5);
    // An identification of type 3 for that slot and session, with the uid, padded to 41 bytes and
    // followed by rider info.
    std::vector<uint8_t> id = client_header(3, slot, session);
    append_u32(id, 0);
    append_u32(id, uid);
    id.resize(41, 0);
    std::string info = "yz250f\n7\nRider";
    id.insert(id.end(), info.begin(), info.end());
    fake.inject(id, from);
    receive_datagrams();
    return {static_cast<int>(slot), fake.take_sent()};
  }

  FakePlatform fake;
  TempDir dir_;
  std::string track_, bans_;
};

TEST_F(BanIdentifyTest, BannedClientIsToldWhyAndStaysOut) {
  auto [slot, sent] = join(IpAddress{0xC0A80A05, 4000}, 99);  // 192.168.10.5
  ASSERT_EQ(sent.size(), 1u);
  // Only the refusal notice is sent, and the slot stays reserved.
  EXPECT_EQ(sent[0].bytes, notice_bytes("Banned (Permanently) lan party"));
  EXPECT_EQ(slot_at(slot).status, SLOT_RESERVED);

  // A name-tag line admits the rider as a Player under the forced name.
  auto [guest, answer] = join(IpAddress{0x0A000002, 4001}, 4321);
  EXPECT_EQ(slot_at(guest).status, SLOT_PLAYER);
  EXPECT_STREQ(rider_name(slot_at(guest)), "Guest");
  EXPECT_NE(slot_at(guest).flags & FLAG_NAME_LOCKED, 0);
}

TEST_F(BanTest, MuteRecordsAMuteEntryInPlaceOfTheUidsBan) {
  run(cmd_ban, "ban 77 0 cheating");
  // Muting replaces the uid's permanent ban at index 0 with a one-hour "(mute)" entry, so no
  // second entry is added.
  EXPECT_EQ(run(cmd_mute, "mute 77"),
            (Lines{"Internal ban index 0 set to uid 77 time " + std::to_string(now() + 3600) + " reason \"(mute)\"",
                   "Message: Added ID 77 to ban list (mute)"}));
  EXPECT_EQ(g_bans.count, 1);
  Slot& s = rider(77);  // back within the hour: let in, muted
  EXPECT_EQ(refusal(), "");
  EXPECT_NE(s.flags & FLAG_MUTED, 0);
  {
    LogCapture quiet;
    for (int32_t uid = 100; g_bans.count < BAN_LIST_SIZE; ++uid) add_ban(uid, 0, "");
  }
  // With the list full and 90 not in it, only the error line is written.
  EXPECT_EQ(run(cmd_mute, "mute 90 5"), Lines{"Message: Error banning ID 90 (mute)"});
}

}  // namespace
