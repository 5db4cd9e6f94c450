// The demo file, read back the way a replay program would: the text head,
// then records chained by their link fields to the end of the file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/main_loop.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/messages.h"
#include "race/race.h"
#include "race/records.h"
#include "tests/support/bytes.h"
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

uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

struct DemoRecord {
  uint32_t link;
  uint32_t tick;
  uint8_t type;
  std::string data;
};

struct Demo {
  std::string head;  // everything up to the records
  std::vector<DemoRecord> records;
};

// The head is "ZR06 riders ...", the track, then per rider lines up to an
// empty one; the records follow, each length found from the previous one.
Demo read_demo(const std::string& path) {
  std::string bytes = read_file(path);
  Demo demo;
  std::istringstream lines(bytes);
  std::string line;
  std::getline(lines, line);
  int riders = -1;
  if (sscanf(line.c_str(), "ZR06 %d", &riders) != 1) {
    ADD_FAILURE() << "no demo head: " << line;
    return demo;
  }
  std::getline(lines, line);  // the track
  for (int i = 0; i < riders; ++i) {
    while (std::getline(lines, line) && !line.empty()) {
    }
  }
  size_t at = static_cast<size_t>(lines.tellg());
  demo.head = bytes.substr(0, at);
  uint32_t previous = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 9) {
      ADD_FAILURE() << "cut record header at " << at;
      break;
    }
    DemoRecord r{u32_at(bytes, at), u32_at(bytes, at + 4), static_cast<uint8_t>(bytes[at + 8]), ""};
    uint32_t len = r.link ^ previous;
    if (bytes.size() - at - 9 < len) {
      ADD_FAILURE() << "record at " << at << " runs past the end (" << len << " bytes)";
      break;
    }
    r.data = bytes.substr(at + 9, len);
    demo.records.push_back(r);
    previous = len;
    at += 9 + len;
  }
  return demo;
}

// A state record that names its rider slot and tick in every byte.
StateRecord record_for(int slot, uint32_t tick) {
  StateRecord r{};
  for (int i = 0; i < STATE_RECORD_SIZE; ++i) r.bytes[i] = static_cast<uint8_t>(slot * 40 + tick * 3 + i);
  r.bytes[36] = 0;  // a steady control byte
  return r;
}

std::string frame_entry(int rider_index, int slot, uint32_t tick) {
  std::string e(1, static_cast<char>(rider_index));
  for (int i = 0; i < 4; ++i) e += static_cast<char>(tick >> (8 * i));
  StateRecord r = record_for(slot, tick);
  e.append(reinterpret_cast<const char*>(r.bytes), STATE_RECORD_SIZE);
  return e;
}

class DemoTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;
  std::string track_;
  std::string demo_;

  void SetUp() override {
    reset_transport();
    track_ = dir.write("t.trackinfo", "dir=dunes\nfirstlap=10\nnormallap=8\nhash=00\n");
    add_track(track_.c_str(), 3, 2 * 60 * 128, 60);
    ASSERT_TRUE(main_loop_start());
    demo_ = dir.file("race.demo");
    g_config.demo_file = demo_.c_str();
  }

  void TearDown() override { close_demo(); }

  Slot& rider(int n, int32_t status, const char* info) {
    Slot& s = seat_client(n, status, IpAddress{0x7F000001, static_cast<uint16_t>(2000 + n)});
    s.last_heard = g_state.now;
    s.last_active = g_state.now;
    strcpy(s.pending_info, info);
    strcpy(s.rider_info, info);
    return s;
  }

  void send_state(int n, uint32_t tick) {
    const Slot& s = slot_at(n);
    std::vector<uint8_t> v = client_header(11, static_cast<uint32_t>(n), s.session_id);
    append_u32(v, static_cast<uint32_t>(g_state.race_number));
    append_u32(v, tick);  // client tick
    append_u32(v, tick);
    StateRecord r = record_for(n, tick);
    v.insert(v.end(), r.bytes, r.bytes + STATE_RECORD_SIZE);
    fake.inject(v, s.address);
  }

  void send_reliable(int n, uint8_t kind, const std::string& body) {
    Slot& s = slot_at(n);
    fake.inject(reliable_datagram(static_cast<uint32_t>(n), s.session_id, s.reliable_in_seq, kind, body), s.address);
  }
};

TEST_F(DemoTest, HeadListsRacingRidersWithStandIns) {
  rider(1, SLOT_PLAYER, "yz250f|blue\n12\nAlice");
  rider(2, SLOT_SPECTATOR, "rm\n7\nWatcher").sit_out = 1;
  rider(4, SLOT_PLAYER, "crf450");         // one line: no number, no name
  rider(6, SLOT_PLAYER, "kx\n5");          // two lines: no name
  rider(8, SLOT_PLAYER, "rm\n3\nBob\nSr");  // the rest keeps its line break
  prepare_race();
  ASSERT_EQ(slot_at(2).status, SLOT_SPECTATOR);

  Demo demo = read_demo(demo_);
  EXPECT_EQ(demo.head, "ZR06 4 15360 3 " + std::to_string(g_race.start_tick) +
                           "\ndunes\n"
                           "yz250f|blue\n12\nAlice\n\n"
                           "crf450\n999\nJoe Noriderinfo\n\n"
                           "kx\n5\nJoe Noriderinfo\n\n"
                           "rm\n3\nBob\nSr\n\n");
  EXPECT_TRUE(demo.records.empty());  // erode 0: no settings record
}

TEST_F(DemoTest, LinksChainRecordLengthsAndEachRaceStartsOver) {
  rider(0, SLOT_PLAYER, "yz\n1\nA");
  prepare_race();
  const std::string a(10, 'a'), b(10, 'b'), c(7, 'c');
  for (const std::string* data : {&a, &b, &c}) {
    write_demo_record(DEMO_RECORD_TEXT, reinterpret_cast<const uint8_t*>(data->data()), static_cast<int>(data->size()));
  }
  close_demo();
  Demo demo = read_demo(demo_);
  ASSERT_EQ(demo.records.size(), 3u);
  EXPECT_EQ(demo.records[0].link, 10u);
  EXPECT_EQ(demo.records[1].link, 0u);
  EXPECT_EQ(demo.records[2].link, 13u);
  EXPECT_EQ(demo.records[2].data, c);

  // The next race rewrites the file; the chain starts from 0 again after
  // the erode record.
  g_config.erode = 512;
  prepare_race();
  write_demo_record(DEMO_RECORD_TEXT, reinterpret_cast<const uint8_t*>(a.data()), 10);
  close_demo();
  demo = read_demo(demo_);
  ASSERT_EQ(demo.records.size(), 2u);
  EXPECT_EQ(demo.records[0].type, DEMO_RECORD_ERODE_SETTING);
  EXPECT_EQ(demo.records[0].data, "erode 512");
  EXPECT_EQ(demo.records[0].link, 9u);
  EXPECT_EQ(demo.records[1].link, 10u ^ 9u);
}

// A race run pass by pass: two riders send states, one leaves mid-race, a
// Spectator's states stay out; announcements, chat and erosion are recorded
// between the frames as they happen.
TEST_F(DemoTest, WholeRaceRecordsFramesTextAndErosion) {
  LogCapture log;
  g_config.erode = 512;
  rider(0, SLOT_PLAYER, "yz\n10\nAnna");
  rider(1, SLOT_SPECTATOR, "rm\n11\nWatcher").sit_out = 1;
  rider(3, SLOT_PLAYER, "kx\n13\nBea");
  prepare_race();
  for (int n : {0, 3}) slot_at(n).ready = 1;
  g_state.race_running = 1;

  // What each frame should hold, by the tick it is written at.
  std::map<uint32_t, std::string> frames;
  std::vector<std::string> pending(4);  // entries not yet in a frame, by slot
  const std::string erosion_data = std::string("\x01\x02\x00\x7f", 4) + "dig";
  for (int pass = 0; pass <= 160; ++pass) {
    uint32_t tick = static_cast<uint32_t>(g_state.race_tick);
    if (tick == 40) slot_at(3).status = SLOT_ZOMBIE;  // left; its last states still count
    send_state(0, tick + 1);
    pending[0] += frame_entry(0, 0, tick + 1);
    if (slot_at(3).status == SLOT_PLAYER && tick % 2 == 0) {
      send_state(3, tick + 1);
      pending[3] += frame_entry(1, 3, tick + 1);
    }
    send_state(1, tick + 1);  // a Spectator: never in a frame
    if (tick == 20) send_reliable(3, 19, "hi there");
    if (tick == 21) {
      std::vector<uint8_t> body;
      append_u32(body, static_cast<uint32_t>(g_state.race_number));
      send_reliable(0, 27, std::string(body.begin(), body.end()) + erosion_data);
    }
    if (tick == 70) broadcast_message("%cHello everyone", KIND_TEXT);
    ASSERT_TRUE(main_loop_pass());
    if (tick % 16 == 0) {
      frames[tick] = pending[0] + pending[3];
      pending.assign(4, "");
    }
  }
  ASSERT_EQ(g_state.race_tick, 161);
  close_demo();

  Demo demo = read_demo(demo_);
  std::map<uint32_t, std::string> got_frames;
  std::vector<std::string> others;
  for (const DemoRecord& r : demo.records) {
    if (r.type == DEMO_RECORD_FRAME) {
      EXPECT_EQ(got_frames.count(r.tick), 0u) << "two frames at tick " << r.tick;
      got_frames[r.tick] = r.data;
    } else {
      others.push_back(std::to_string(r.tick) + " " + std::to_string(r.type) + " " + r.data);
    }
  }
  EXPECT_EQ(got_frames.size(), 11u);  // ticks 0, 16, ..., 160
  for (const auto& [tick, data] : frames) {
    SCOPED_TRACE("frame at tick " + std::to_string(tick));
    EXPECT_EQ(data.size() % DEMO_FRAME_ENTRY_SIZE, 0u);
    EXPECT_EQ(got_frames[tick], data);
  }
  const std::vector<std::string> expected_others = {
      "0 3 erode 512",
      "20 2 Bea: hi there",
      "21 5 " + erosion_data,
      "70 2 Hello everyone",
  };
  EXPECT_EQ(others, expected_others);
}

TEST_F(DemoTest, FrameTakesRingRecordsOldestFirstAcrossTheWrap) {
  Slot& s = rider(5, SLOT_PLAYER, "yz\n1\nA");
  prepare_race();
  Slot& other = rider(7, SLOT_PLAYER, "kx\n2\nB");  // joined after preparation: indexes count racing slots now
  // Five records ending at ring position 2: positions 126, 127, 0, 1, 2.
  for (int k = 0; k < 5; ++k) {
    int at = (126 + k) % STATE_RING_SIZE;
    s.state_ticks[at] = static_cast<uint32_t>(300 + k);
    s.state_ring[at] = record_for(5, static_cast<uint32_t>(300 + k));
  }
  s.state_index = 2;
  s.state_count = 5;
  other.state_ticks[9] = 77;
  other.state_ring[9] = record_for(7, 77);
  other.state_index = 9;
  other.state_count = 1;
  g_state.race_tick = 32;
  write_demo_frame();
  write_demo_frame();  // nothing new: no record
  close_demo();

  Demo demo = read_demo(demo_);
  ASSERT_EQ(demo.records.size(), 1u);
  std::string expected;
  for (uint32_t t = 300; t < 305; ++t) expected += frame_entry(0, 5, t);
  expected += frame_entry(1, 7, 77);
  EXPECT_EQ(demo.records[0].tick, 32u);
  EXPECT_EQ(demo.records[0].data, expected);
  EXPECT_EQ(s.state_count, 0);
  EXPECT_EQ(other.state_count, 0);
}

TEST_F(DemoTest, WriteFailureStopsTheDemoWithOneLine) {
  std::filesystem::create_symlink("/dev/full", demo_);
  rider(0, SLOT_PLAYER, "yz\n1\nA");
  const std::string line = "Can't write demo file: No space left on device";
  LogCapture log;

  prepare_race();
  slot_at(0).ready = 1;
  g_state.race_running = 1;
  for (int pass = 0; pass < 100; ++pass) {
    send_state(0, static_cast<uint32_t>(g_state.race_tick) + 1);
    if (pass % 10 == 0) broadcast_message("%cNews %d", KIND_TEXT, pass);
    ASSERT_TRUE(main_loop_pass());
  }
  EXPECT_FALSE(demo_is_open());
  close_demo();
  EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << log.text();
  ASSERT_NE(log.text().find(line), std::string::npos) << log.text();

  // The next race tries again, and says so again if it fails.
  prepare_race();
  main_loop_finish();
  size_t reports = 0;
  for (size_t at = log.text().find("demo file"); at != std::string::npos; at = log.text().find("demo file", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << log.text();
}

}  // namespace
