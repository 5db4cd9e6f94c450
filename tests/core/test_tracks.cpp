#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/trackinfo.h"
#include "core/tracks.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

namespace {

using Hash = std::vector<uint8_t>;

Hash hash_of(const TrackInfo& info) { return Hash(info.hash, info.hash + 20); }

Hash hash_bytes(std::initializer_list<uint8_t> head) {
  Hash h(head);
  h.resize(20, 0);
  return h;
}

// Something other than the defaults, to see what a read overwrites.
TrackInfo scribbled() {
  TrackInfo info;
  memset(&info, 0x5A, sizeof info);
  info.dir[511] = info.longname[511] = '\0';
  return info;
}

class TrackInfoRead : public ::testing::Test {
 protected:
  TrackInfo read(const std::string& content) {
    TrackInfo info = scribbled();
    EXPECT_TRUE(read_track_info(dir_.write("t.trk", content).c_str(), &info));
    return info;
  }
  TempDir dir_;
};

TEST_F(TrackInfoRead, MissingKeysTakeTheDefaults) {
  TrackInfo info = read("unknown=1\nno equals\n");
  EXPECT_STREQ(info.dir, "");
  EXPECT_STREQ(info.longname, "");
  EXPECT_EQ(info.firstlap, 0);
  EXPECT_EQ(info.normallap, 0);
  EXPECT_EQ(info.gatecount, 40);
  EXPECT_EQ(info.holeshotindex, 1);
  EXPECT_EQ(hash_of(info), Hash(20, 0));
}

TEST_F(TrackInfoRead, EveryKeyIsApplied) {
  TrackInfo info = read(
      "dir=track name\r\n"
      "longname=The Long Name\n"
      "firstlap=12\n"
      "normallap=10\n"
      "gatecount=8\n"
      "holeshotindex=3\n"
      "hash=000102030405060708090a0b0c0d0e0f10111213\n"
      "Dir=ignored\n");
  EXPECT_STREQ(info.dir, "track name");
  EXPECT_STREQ(info.longname, "The Long Name");
  EXPECT_EQ(info.firstlap, 12);
  EXPECT_EQ(info.normallap, 10);
  EXPECT_EQ(info.gatecount, 8);
  EXPECT_EQ(info.holeshotindex, 3);
  Hash expected;
  for (uint8_t b = 0; b < 20; ++b) expected.push_back(b);
  EXPECT_EQ(hash_of(info), expected);
}

TEST_F(TrackInfoRead, NumbersAreDecimalWithSignAndTrailingText) {
  struct Case {
    const char* value;
    int32_t expected;  // 77 is the value of the line before: no number
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"  \t-3", -3},
      {"+7 laps", 7},
      {"0x10", 0},
      {"x", 77},
      {"", 77},
      {" ", 77},
      {"99999999999999999999", INT32_MAX},
      {"-99999999999999999999", INT32_MIN},
      {"2147483648", INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string v = c.value;
    TrackInfo info = read("firstlap=77\nnormallap=77\nholeshotindex=77\n"
                          "firstlap=" + v + "\nnormallap=" + v + "\nholeshotindex=" + v + "\n");
    EXPECT_EQ(info.firstlap, c.expected);
    EXPECT_EQ(info.normallap, c.expected);
    EXPECT_EQ(info.holeshotindex, c.expected);
  }
}

TEST_F(TrackInfoRead, GateCountIsClampedAfterTheRead) {
  struct Case {
    const char* lines;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"gatecount=0\n", 1},
      {"gatecount=-5\n", 1},
      {"gatecount=500\n", 160},
      {"gatecount=160\n", 160},
      {"gatecount=x\n", 40},
      // A non-number keeps the earlier line's value.
      {"gatecount=500\ngatecount=x\n", 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(read(c.lines).gatecount, c.expected);
  }
}

TEST_F(TrackInfoRead, HashIsReadAsHexPairs) {
  struct Case {
    const char* value;
    Hash expected;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef01234567ff",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
        0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}},
      {"12zz34", hash_bytes({0x12})},
      {"1z34", hash_bytes({0x01})},  // partial value of the bad pair is kept
      {"ABCDe", hash_bytes({0xab, 0xcd})},  // a lone last character is dropped
      {"f", hash_bytes({})},
      {"", hash_bytes({})},
      {" f10", hash_bytes({0x0f, 0x10})},  // each pair converts on its own
      {"-1ff", hash_bytes({0xff, 0xff})},   // low 8 bits of -1
      {"0x10", hash_bytes({0x00})},         // "0x" stops after the "0"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hash_of(read(std::string("hash=") + c.value + "\n")), c.expected);
  }
  // A later hash line replaces the whole of the earlier one.
  EXPECT_EQ(hash_of(read("hash=ffffffffffffffffffffffffffffffffffffffff\nhash=01\n")),
            hash_bytes({0x01}));
}

TEST_F(TrackInfoRead, LongTextsAreCutTo511Characters) {
  std::string fits(511, 'd');
  std::string longer = std::string(511, 'n') + "tail";
  TrackInfo info = read("dir=" + fits + "\nlongname=" + longer + "\n");
  EXPECT_EQ(std::string(info.dir), fits);
  EXPECT_EQ(std::string(info.longname), std::string(511, 'n'));
}

TEST_F(TrackInfoRead, UnopenableFileLeavesTheInfoUntouched) {
  TrackInfo info = scribbled();
  EXPECT_FALSE(read_track_info(dir_.file("absent.trk").c_str(), &info));
  TrackInfo expected = scribbled();
  EXPECT_EQ(memcmp(&info, &expected, sizeof info), 0);
}

// ---- Rotation ----

class TrackRotationTest : public ::testing::Test {
 protected:
  // Adds a track whose file names it by `dir`, so a race shows which file
  // was read. Paths must outlive the entry, hence the deque.
  void add(const std::string& name, int32_t interval = 60, int32_t laps = 5, int32_t ticks = 0) {
    paths_.push_back(dir_.write(name + ".trk", "dir=" + name + "\nfirstlap=1\nnormallap=1\nhash=\n"));
    ASSERT_TRUE(add_track(paths_.back().c_str(), laps, ticks, interval));
  }
  // Prepares a race `later` seconds after the previous one; returns the
  // track raced on, after checking that its own file was the one read.
  int32_t race(int64_t later = 61) {
    fake_.world().wall += later;
    prepare_track_for_race();
    EXPECT_EQ(std::string(g_track_info.dir), expected_dir(g_rotation.current));
    return g_rotation.current;
  }
  std::vector<int32_t> races(int n, int64_t later = 61) {
    std::vector<int32_t> out;
    for (int k = 0; k < n; ++k) out.push_back(race(later));
    return out;
  }
  // The name a track's file gives as its dir: the file name without ".trk".
  std::string expected_dir(int32_t index) {
    std::string path = g_tracks.entries[index].path;
    size_t slash = path.rfind('/');
    return path.substr(slash + 1, path.size() - slash - 1 - 4);  // strip ".trk"
  }

  FakePlatform fake_;
  TempDir dir_;
  std::deque<std::string> paths_;
};

TEST_F(TrackRotationTest, DefaultIntervalsVisitEveryTrackInTurn) {
  add("a");
  add("b");
  add("c");
  EXPECT_EQ(races(5), (std::vector<int32_t>{0, 1, 2, 0, 1}));
}

TEST_F(TrackRotationTest, TrackStaysUntilAPreparationAfterItsInterval) {
  struct Case {
    int32_t interval;
    int64_t later;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {60, 30, 0},
      {60, 60, 0},  // the deadline itself is not past yet
      {60, 61, 1},
      {0, 0, 0},
      {0, 1, 1},
      {-1, 0, 1},
      {INT32_MAX, 2000000000, 0},  // deadline beyond 2038 must not wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " s, again after " << c.later << " s");
    reset_server_records();
    add("a", c.interval);
    add("b");
    ASSERT_EQ(race(), 0);
    EXPECT_EQ(race(c.later), c.expected);
  }
}

TEST_F(TrackRotationTest, NegativeIntervalLeavesATrackOut) {
  add("a", 60);
  add("b", -60);
  add("c", 60);
  EXPECT_EQ(races(4), (std::vector<int32_t>{0, 2, 0, 2}));

  // An interval of 0 still takes part.
  reset_server_records();
  add("a", 0);
  add("b", -1);
  add("c", 0);
  EXPECT_EQ(races(4), (std::vector<int32_t>{0, 2, 0, 2}));
}

TEST_F(TrackRotationTest, ChosenTrackIsRacedOnceThenRotationMovesOn) {
  add("a", 60);
  add("b", -60);
  add("c", 60);
  ASSERT_EQ(race(), 0);
  choose_next(1);
  // Both switch without waiting: the choice clears the deadline, and the
  // left-out track's negative interval puts its deadline in the past.
  EXPECT_EQ(race(0), 1);
  EXPECT_EQ(race(0), 2);
  EXPECT_EQ(race(0), 2);
  EXPECT_EQ(race(), 0);
}

TEST_F(TrackRotationTest, ForcedRotationSwitchesAtTheNextRace) {
  add("a");
  add("b");
  ASSERT_EQ(race(), 0);
  force_rotation();
  EXPECT_EQ(race(0), 1);
  EXPECT_EQ(race(0), 1);
}

TEST_F(TrackRotationTest, CustomSuccessorsAreFollowed) {
  // As "a b --next-track 0 c": b leads back to a, so c is never reached.
  add("a");
  add("b");
  set_last_next(0);
  add("c");
  EXPECT_EQ(races(4), (std::vector<int32_t>{0, 1, 0, 1}));

  // A successor outside the list means track 0.
  reset_server_records();
  add("a");
  add("b");
  set_last_next(-7);
  EXPECT_EQ(races(3), (std::vector<int32_t>{0, 1, 0}));
}

TEST_F(TrackRotationTest, WithEveryTrackLeftOutTheWalkEndsAfterCountSteps) {
  add("a", -1);
  add("b", -1);
  add("c", -1);
  g_tracks.entries[2].next = 1;  // 0 -> 1 -> 2 -> 1 ...
  // From 0: three steps reach 1; from 1: 2, 1, 2 reach 2; from 2: 1, 2, 1.
  EXPECT_EQ(races(5, 0), (std::vector<int32_t>{0, 1, 2, 1, 2}));
}

TEST_F(TrackRotationTest, RemovingATrackRenumbersSuccessorsAndRotation) {
  add("a");
  add("b");
  add("c");
  add("d");
  g_tracks.entries[3].next = 2;  // d -> c, to see a `next` past the removed one
  ASSERT_EQ(race(), 0);          // current 0, next 1
  remove_track(1);
  ASSERT_EQ(g_tracks.count, 3);
  EXPECT_EQ(expected_dir(1), "c");
  EXPECT_EQ(g_tracks.entries[0].next, 1);  // the former track 2 took b's place
  EXPECT_EQ(g_tracks.entries[2].next, 1);  // d still leads to c
  EXPECT_EQ(g_rotation.next, 1);
  EXPECT_EQ(races(4), (std::vector<int32_t>{1, 2, 1, 2}));

  // Rotation indices past the removed track move down with their tracks.
  reset_server_records();
  add("a");
  add("b");
  add("c");
  add("d");
  ASSERT_EQ(races(3), (std::vector<int32_t>{0, 1, 2}));  // next is 3
  remove_track(1);
  EXPECT_EQ(g_rotation.current, 1);
  EXPECT_EQ(g_rotation.next, 2);
  EXPECT_EQ(race(0), 1);  // still c, within its interval
  EXPECT_EQ(race(), 2);   // then d
}

TEST_F(TrackRotationTest, RemovingTheCurrentLastTrackFallsBackToTrackZero) {
  add("a");
  add("b");
  add("c");
  ASSERT_EQ(races(3), (std::vector<int32_t>{0, 1, 2}));
  remove_track(2);
  // Within c's interval, but c is gone: no race may be prepared on it.
  EXPECT_EQ(race(0), 0);
  EXPECT_STREQ(g_track_info.dir, "a");
}

TEST_F(TrackRotationTest, UnopenableFileKeepsInfoButTakesLapsAndDuration) {
  add("a", 60, 3, 1000);
  paths_.push_back(dir_.file("gone.trk"));
  ASSERT_TRUE(add_track(paths_.back().c_str(), 9, 7680, 60));
  fake_.world().wall += 61;
  prepare_track_for_race();
  ASSERT_STREQ(g_track_info.dir, "a");
  EXPECT_EQ(g_config.laps, 3);
  EXPECT_EQ(g_config.race_ticks, 1000);

  fake_.world().wall += 61;
  prepare_track_for_race();
  EXPECT_EQ(g_rotation.current, 1);
  EXPECT_STREQ(g_track_info.dir, "a");
  EXPECT_EQ(g_config.laps, 9);
  EXPECT_EQ(g_config.race_ticks, 7680);
}

}  // namespace
