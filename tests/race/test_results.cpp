// The results file: its head, the progress lines, the results command that
// picks each finished file up, and write failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "race/records.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ResultsTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;
  std::string track_;
  std::string results_;

  void SetUp() override {
    reset_transport();
    track_ = dir.write("t.trackinfo",
                       "dir=dunes\nlongname=Desert Dunes\nfirstlap=10\nnormallap=8\n"
                       "hash=00FF10ab7c0000000000000000000000000009E1\nholeshotindex=3\n");
    add_track(track_.c_str(), 3, 2 * 60 * 128, 60);
    ASSERT_TRUE(main_loop_start());
    results_ = dir.file("results.txt");
  }

  void TearDown() override {
    close_demo();
    g_config.results_cmd = nullptr;
    close_results();
  }

  Slot& rider(int n, int32_t status, int32_t uid, const char* info) {
    Slot& s = seat_client(n, status, IpAddress{0x7F000001, static_cast<uint16_t>(2000 + n)});
    s.last_heard = g_state.now;
    s.last_active = g_state.now;
    s.uid = uid;
    strcpy(s.pending_info, info);
    strcpy(s.rider_info, info);
    return s;
  }
};

TEST_F(ResultsTest, HeadAndProgressLinesOfARace) {
  g_config.results_file = results_.c_str();
  fake.world().wall = 3000000000;  // past 2^31: written unsigned
  rider(2, SLOT_PLAYER, 1002, "yz250f|blue\n1234\nAlice");
  rider(3, SLOT_SPECTATOR, 1003, "rm\n9\nWatcher").sit_out = 1;
  rider(5, SLOT_PLAYER, 1005, "crf450");  // no line break: no number, no name
  rider(7, SLOT_PLAYER, 1007, "kx\nBeatrix");  // the second line is also the last
  prepare_race();
  ASSERT_EQ(slot_at(3).status, SLOT_SPECTATOR);

  int32_t race = g_state.race_number;
  record_progress(2, race, 1, 2000);
  record_progress(5, race, 1, 2050);
  record_progress(5, race - 1, 2, 2100);  // stale: not logged
  record_progress(2, race, 2, 2600);

  std::string expected =
      "dir=dunes\n"
      "longname=Desert Dunes\n"
      "firstlap=10\n"
      "normallap=8\n"
      "hash=00ff10ab7c0000000000000000000000000009e1\n"
      "holeshotindex=3\n"
      "time=15360\n"
      "laps=3\n"
      "starttime=" + std::to_string(g_race.start_tick) + "\n"
      "date=3000000000\n"
      "players:\n"
      "slot=2\nuid=1002\nnumber=123\nbike=yz250f\nname=Alice\n"
      "slot=5\nuid=1005\nnumber=\nbike=crf450\nname=Unnamed\n"
      "slot=7\nuid=1007\nnumber=Bea\nbike=kx\nname=Beatrix\n"
      "times:\n"
      "2 1 2000\n"
      "5 1 2050\n"
      "2 2 2600\n";
  // Flushed line by line: a tool can read it while the race runs.
  EXPECT_EQ(read_file(results_), expected);

  // The next race starts the file over, with a zero hash this time.
  dir.write("t.trackinfo", "dir=mud\nfirstlap=4\nnormallap=4\nhash=0\n");
  prepare_race();
  std::string again = read_file(results_);
  EXPECT_EQ(again.find("dir=mud\nlongname=\nfirstlap=4\nnormallap=4\nhash=" + std::string(40, '0') + "\n"), 0u)
      << again;
  EXPECT_EQ(again.substr(again.size() - 7), "times:\n");
}

TEST_F(ResultsTest, CommandRunsOncePerClosedFile) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no results file; otherwise a name in the test directory
    size_t commands;   // expected over: two preparations, a close with no Player, one more preparation, shutdown
  };
  const Case cases[] = {
      {"three files closed, no progress in any", "results.txt", 3},
      {"no results file", nullptr, 0},
      {"results file cannot be created", "missing/results.txt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.file != nullptr ? dir.file(c.file) : "";
    g_config.results_file = c.file != nullptr ? path.c_str() : nullptr;
    g_config.results_cmd = "collect-results --now";
    fake.world().commands.clear();
    fake.world().command_status = 127;  // as a shell reports a missing program
    LogCapture log;

    prepare_race();  // no file open yet: nothing to hand on
    EXPECT_TRUE(fake.world().commands.empty());
    rider(0, SLOT_PLAYER, 100, "yz\n1\nA");
    prepare_race();
    main_loop_pass();  // a Player is left: the file stays open
    reset_slot(0);
    main_loop_pass();  // nobody races any more: the file is handed on now
    main_loop_pass();  // and not again
    rider(0, SLOT_PLAYER, 100, "yz\n1\nA");
    prepare_race();
    main_loop_finish();

    EXPECT_EQ(fake.world().commands.size(), c.commands);
    for (const std::string& command : fake.world().commands) EXPECT_EQ(command, "collect-results --now");
    if (c.commands > 0) {
      EXPECT_NE(read_file(path).find("slot=0\n"), std::string::npos);
    }
    EXPECT_EQ(log.text().find("results"), std::string::npos) << log.text();
    ASSERT_TRUE(main_loop_start());
  }
}

TEST_F(ResultsTest, WriteFailureIsReportedOncePerRace) {
  std::filesystem::create_symlink("/dev/full", results_);
  g_config.results_file = results_.c_str();
  g_config.results_cmd = "collect-results";
  rider(0, SLOT_PLAYER, 100, "yz\n1\nA");
  const std::string line = "Can't write results file: No space left on device\n";
  LogCapture log;

  prepare_race();
  for (int i = 1; i <= 50; ++i) record_progress(0, g_state.race_number, static_cast<uint32_t>(i), 100 * i);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(main_loop_pass());
  EXPECT_EQ(count_of(log.text(), line), 1u) << log.text();

  // A new race is a new file: its failure is news again.
  prepare_race();
  record_progress(0, g_state.race_number, 1, 100);
  EXPECT_EQ(count_of(log.text(), line), 2u) << log.text();
  EXPECT_EQ(fake.world().commands.size(), 1u);  // the failed file was still handed on
  main_loop_finish();
  EXPECT_EQ(fake.world().commands.size(), 2u);
  EXPECT_EQ(count_of(log.text(), "results file"), 2u) << log.text();
}

// A descriptor a command inherits would keep the file open behind the
// server's back; both record files must close on exec.
TEST_F(ResultsTest, RecordFilesCloseOnExec) {
  std::string demo = dir.file("race.demo");
  g_config.results_file = results_.c_str();
  g_config.demo_file = demo.c_str();
  rider(0, SLOT_PLAYER, 100, "yz\n1\nA");
  prepare_race();

  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || (target != results_ && target != demo)) continue;
    int fd = std::stoi(entry.path().filename().string());
    SCOPED_TRACE(target.string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
