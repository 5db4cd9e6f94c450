/*
 * Checks that write_lineup writes one fixed-width line per occupied slot, in slot order, to
 * g_config.lineup_file. It writes through path + ".updating" and then renames that file into
 * place. Tests seat clients directly, call write_lineup, and compare the file text and the
 * captured log. Failure cases put a directory, a link to /dev/full or an overlong name in the way,
 * then check which entry survives, whether the temporary entry is gone, and the single log line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "net/slots.h"
#include "race/lineup.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class LineupTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;
  std::string path = dir.file("lineup.txt");
  std::string temp = path + ".updating";

  void SetUp() override { g_config.lineup_file = path.c_str(); }

  Slot& seat(int n, int32_t status, int32_t uid, const char* info) {
    Slot& s = seat_client(n, status, IpAddress{1, static_cast<uint16_t>(n)});
    s.uid = uid;
    strcpy(s.rider_info, info);
    return s;
  }

  // Uses symlink_status so that a link at the path counts as present whatever it points to.
  static bool exists_at_all(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
};

TEST_F(LineupTest, OneLinePerOccupiedSlotInSlotOrder) {
  Slot& kicked = seat(40, SLOT_PLAYER, 77, "crf450\n99\nKicked");
  kicked.standing = STANDING_BLACK_FLAGGED;
  kicked.gate_preference = 0;
  seat(159, SLOT_ZOMBIE, 31, "rm250\n5\nGone").gate_preference = 159;
  seat(12, SLOT_PLAYER, 56789, "kx450f|blue\n123\nJohn Smith").gate_preference = 4;
  Slot& watcher = seat(3, SLOT_SPECTATOR, 1234, "yz250f\n7\nAnn");
  watcher.sit_out = 1;
  watcher.gate_preference = 4;
  seat(7, SLOT_SPECTATOR, 8, "justaname");
  seat(0, SLOT_RESERVED, 4242, "").standing = 0;
  LogCapture log;
  write_lineup();
  // The columns are slot, uid, verified or pending, status, a gate column, rider number and name.
  // The Reserved slot with standing 0 and the black-flagged slot show pending. gate_preference
  // values 0, 4 and 159 print as 1, 5 and 160, the sitting-out Spectator prints 0, and slots left
  // at their seated default print 11. A one-line info gives a blank number and the name Unnamed.
  EXPECT_EQ(read_file(path),
            "  0  4242  pending   Reserved    11      Unnamed\n"
            "  3  1234 verified  Spectator     0    7 Ann\n"
            "  7     8 verified  Spectator    11      Unnamed\n"
            " 12 56789 verified     Player     5  123 John_Smith\n"
            " 40    77  pending     Player     1   99 Kicked\n"
            "159    31 verified     Zombie   160    5 Gone\n");
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(exists_at_all(temp));
}

TEST_F(LineupTest, RiderNumberAndNameColumns) {
  struct Case {
    std::string info;
    std::string number;  // the column, exactly four characters
    std::string name;
  };
  // The number is the second info line cut to three characters and right-aligned in four. The name
  // is the last line, with every kind of blank turned into an underscore and cut to 63 characters.
  // With only two lines, the second line serves as both number and name.
  const Case cases[] = {
      {"bike", "    ", "Unnamed"},
      {"bike\nSolo Name", " Sol", "Solo_Name"},  // two lines: the second is also the name
      {"bike\n\nX", "    ", "X"},
      {"bike\n1234\nX", " 123", "X"},
      {"bike\n12\nextra\nLast", "  12", "Last"},
      {"b\n1\na b\tc\fd\re\vf", "   1", "a_b_c_d_e_f"},
      {"b\n1\n", "   1", ""},
      {"b\n1\n" + std::string(62, 'x') + " yzz", "   1", std::string(62, 'x') + "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    seat(0, SLOT_SPECTATOR, 1, c.info.c_str());
    write_lineup();
    EXPECT_EQ(read_file(path), "  0     1 verified  Spectator    11 " + c.number + " " + c.name + "\n");
  }
}

TEST_F(LineupTest, NoClientReplacesOldFileWithEmptyOne) {
  dir.write("lineup.txt", "  0     1 verified     Player     1    1 Old\n");
  LogCapture log;
  // With no client seated, the old file is still replaced, here by an empty one.
  write_lineup();
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(read_file(path), "");
  EXPECT_FALSE(exists_at_all(temp));
  EXPECT_EQ(log.text(), "");
}

TEST_F(LineupTest, OpenFailureKeepsOldFileAndTheBlockingEntry) {
  dir.write("lineup.txt", "old\n");
  // A directory at the temporary name makes the open fail with EISDIR, and the old file stays as
  // it was.
  fs::create_directory(temp);
  seat(0, SLOT_PLAYER, 1, "b\n1\nA");
  LogCapture log;
  write_lineup();
  EXPECT_EQ(log.text(), std::string("Can't open lineup file: ") + strerror(EISDIR) + "\n");
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_TRUE(fs::is_directory(temp));  // not ours to remove
}

TEST_F(LineupTest, WriteFailureKeepsOldFileAndRemovesTemporary) {
  dir.write("lineup.txt", "old\n");
  fs::create_symlink("/dev/full", temp);  // every write to it fails
  seat(0, SLOT_PLAYER, 1, "b\n1\nA");
  LogCapture log;
  write_lineup();
  EXPECT_EQ(log.text(), std::string("Can't write lineup file: ") + strerror(ENOSPC) + "\n");
  // Had the link been renamed into place, reading it would never end.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(read_file(path), "old\n");
  // The temporary entry, here the link itself, is removed after the failed write.
  EXPECT_FALSE(exists_at_all(temp));
}

// A directory at the lineup path cannot be replaced by a file. Being empty,
// it would vanish if the old entry were deleted before the rename.
TEST_F(LineupTest, RenameFailureKeepsOldEntryAndRemovesTemporary) {
  fs::create_directory(path);
  seat(0, SLOT_PLAYER, 1, "b\n1\nA");
  LogCapture log;
  write_lineup();
  EXPECT_EQ(log.text(), std::string("Can't rename lineup file: ") + strerror(EISDIR) + "\n");
  // After the failed rename the temporary file is removed and the directory at the path is left in
  // place.
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(exists_at_all(temp));
}

// The temporary name (path + ".updating" + NUL) must fit in 1023 bytes.
TEST_F(LineupTest, PathLengthLimit) {
  std::string deep = dir.path();
  for (char c : {'a', 'b', 'c', 'd'}) deep += "/" + std::string(200, c);
  fs::create_directories(deep);
  // 1013 bytes, plus 9 for ".updating" and 1 for the terminator, make exactly 1023, so one more
  // byte is refused before any file is created.
  std::string longest = deep + "/" + std::string(1013 - deep.size() - 1, 'f');
  ASSERT_EQ(longest.size(), 1013u);
  std::string too_long = longest + "g";
  seat(0, SLOT_PLAYER, 1, "b\n1\nA");
  LogCapture log;

  g_config.lineup_file = too_long.c_str();
  write_lineup();
  EXPECT_EQ(log.text(), "Lineup filename too long\n");
  EXPECT_FALSE(exists_at_all(too_long));
  EXPECT_FALSE(exists_at_all(too_long + ".updating"));

  log.clear();
  g_config.lineup_file = longest.c_str();
  write_lineup();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_file(longest), "  0     1 verified     Player    11    1 A\n");
}

TEST_F(LineupTest, NothingWrittenWithoutLineupFile) {
  g_config.lineup_file = nullptr;
  seat(0, SLOT_PLAYER, 1, "b\n1\nA");
  fs::path saved = fs::current_path();
  fs::current_path(dir.path());  // a stray relative write would land here
  LogCapture log;
  write_lineup();
  fs::current_path(saved);
  EXPECT_EQ(log.text(), "");
  // An empty directory shows that nothing was written relative to the current directory.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
