// Batched sending must be invisible to everyone but the kernel: the same
// bytes to the same peers in the same order, the same dump and console lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/bytes.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

const IpAddress kA{0x0A000002, 19800};
const IpAddress kB{0x0A000003, 4000};
const IpAddress kC{0xC0A80001, 7};

// A datagram that says which one it is.
std::vector<uint8_t> numbered(int i, int len) {
  // Each datagram carries its index and a fill byte that cycles through 64 values from 0x40, so
  // e.g. numbered(300, 5) is {0x2C, 0x01, 0x6C, 0x6C, 0x6C}: 300 is 0x12C, low byte first, and the
  // fill is 0x40 + 300 % 64 = 0x6C. A length of 1 keeps only the low byte; len must be at least 1
  // because d[0] is always written.
  std::vector<uint8_t> d(static_cast<size_t>(len), static_cast<uint8_t>(0x40 + i % 64));
  d[0] = static_cast<uint8_t>(i);
  if (len > 1) d[1] = static_cast<uint8_t>(i >> 8);
  return d;
}

// Adapts a byte vector to send_datagram's pointer-and-length form, so every test send goes through
// the same entry point the server uses.
void send(const std::vector<uint8_t>& d, const IpAddress& to) {
  send_datagram(d.data(), static_cast<int>(d.size()), to);
}

// Resetting the transport both before and after each test keeps batching state left by one test
// out of the next.
class BatchingTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir dir;
  void SetUp() override { reset_transport(); }
  void TearDown() override { reset_transport(); }

  // What one scripted run produced: the datagrams the fake platform recorded, the dump file's
  // contents and the captured console text.
  struct Outcome {
    std::vector<Datagram> sent;
    std::string dump;
    std::string log;
  };

  // Sends a mixed run of datagrams, some of which fail, one at a time or
  // batched, and returns what the world saw.
  Outcome run_script(bool batched) {
    reset_transport();
    std::string path = dir.file("dump.txt");
    // Both runs share one dump path, so the variable is set only while the fake's environment is
    // still empty, which is the first run.
    if (fake.world().env.empty()) fake.set_env("ZUZEREVI_DUMPFILE", path);
    // Fates, one per datagram: 0 sent; 10035 would-block (quiet, no dump);
    // 10004 interrupted (dumped, quiet); the others reported on a change of
    // name, ten identical ones printing once.
    const int fates[] = {0,     0,     10050, 10050, 10050, 10050, 10050, 10050, 10050, 10050, 10050, 10050,
                         0,     10035, 10004, 0,     10054, 10054, 10048, 10035, 10050, 0,     0,     0};
    // The fates are queued in order and taken one per datagram, so both runs meet the same
    // failures at the same positions.
    for (int f : fates) fake.world().send_errors.push_back(f);
    // Peers are picked by n % 6, so destinations change from one datagram to the next and a batch
    // has to keep each datagram's own peer.
    const IpAddress peers[] = {kA, kB, kA, kC, kC, kA};
    LogCapture log;
    if (batched) set_send_batching(true);
    // Lengths are 1 + (n * 37) % 500, between 1 and 500; e.g. n = 14, the interrupted one, is 1 +
    // 518 % 500 = 19 bytes.
    for (int n = 0; n < static_cast<int>(std::size(fates)); ++n) send(numbered(n, 1 + (n * 37) % 500), peers[n % 6]);
    if (batched) {
      // While batching is on nothing reaches the fake; switching it off hands the whole queue
      // over, in the single 24-datagram call the test expects.
      EXPECT_TRUE(fake.world().sent.empty());
      set_send_batching(false);
    }
    // Only after this reset is the dump complete enough for read_file to compare.
    reset_transport();  // closes the dump
    return {fake.take_sent(), read_file(path), log.text()};
  }
};

// The single-send run must use 24 single sends and no batch call. The counter is zeroed between
// runs so the batched run can be held to zero single sends and exactly one batch of 24, before
// bytes, peers, dump and log are compared pair by pair.
TEST_F(BatchingTest, BatchedSendsMatchSendsOneAtATime) {
  Outcome single = run_script(false);
  EXPECT_EQ(fake.world().single_sends, 24);
  EXPECT_TRUE(fake.world().batch_calls.empty());
  fake.world().single_sends = 0;
  Outcome batched = run_script(true);
  EXPECT_EQ(fake.world().single_sends, 0);
  ASSERT_EQ(fake.world().batch_calls.size(), 1u);
  EXPECT_EQ(fake.world().batch_calls[0].count, 24);

  ASSERT_EQ(batched.sent.size(), single.sent.size());
  for (size_t i = 0; i < single.sent.size(); ++i) {
    EXPECT_EQ(batched.sent[i].bytes, single.sent[i].bytes) << i;
    EXPECT_TRUE(batched.sent[i].peer == single.sent[i].peer) << i;
  }
  EXPECT_EQ(batched.dump, single.dump);
  EXPECT_EQ(batched.log, single.log);
  // 24 datagrams, 22 dumped: the two would-block ones are not.
  EXPECT_EQ(std::count(batched.dump.begin(), batched.dump.end(), '\n'), 22);
  // Reading the fates in order: the ten 10050s give one line, 10004 and 10035 stay quiet, the two
  // 10054s give one, 10048 gives one, and the last 10050 prints again because the name differs
  // from the line before.
  EXPECT_EQ(batched.log, "Dumping everything to \"" + dir.file("dump.txt") +
                             "\"\nsendto: WSAENETDOWN\nsendto: WSAECONNRESET\nsendto: Programmer too lazy error\n"
                             "sendto: WSAENETDOWN\n");
}

// Each case queues one datagram more than a batch holds. The extra send must push the full queue
// out first, so fit datagrams are already sent before flush_datagrams sends the last one as a
// second batch of one. The first case reaches the count limit with 1-byte datagrams; the second
// reaches the byte limit with 1024-byte ones.
TEST_F(BatchingTest, AFullQueueIsSentBeforeItTakesMore) {
  struct Case {
    int len;
    int fit;  // datagrams of that length a batch holds
  };
  const Case cases[] = {{1, SEND_BATCH_DATAGRAMS}, {1024, SEND_BATCH_BYTES / 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    reset_transport();
    // The fake lives across both cases, so its batch record is cleared each time; single_sends is
    // not cleared and must stay zero through both.
    fake.world().batch_calls.clear();
    set_send_batching(true);
    for (int i = 0; i <= c.fit; ++i) send(numbered(i, c.len), i % 2 ? kA : kB);
    EXPECT_EQ(fake.world().sent.size(), static_cast<size_t>(c.fit));
    flush_datagrams();
    set_send_batching(false);
    std::vector<Datagram> sent = fake.take_sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(c.fit + 1));
    for (int i = 0; i <= c.fit; ++i) {
      ASSERT_EQ(sent[static_cast<size_t>(i)].bytes, numbered(i, c.len)) << i;
      ASSERT_TRUE(sent[static_cast<size_t>(i)].peer == (i % 2 ? kA : kB)) << i;
    }
    ASSERT_EQ(fake.world().batch_calls.size(), 2u);
    EXPECT_EQ(fake.world().batch_calls[1].count, 1);
    EXPECT_EQ(fake.world().single_sends, 0);
  }
}

// The first batch on a socket goes out in Unknown mode, and its outcome fixes the mode for later
// batches: Segmented when segmenting is allowed, Plain when it is refused. transport_socket_opened
// forgets what was learnt, so the fourth batch, sent when batching is switched off, is Unknown
// again.
TEST_F(BatchingTest, SegmentingRefusalIsRememberedUntilANewSocket) {
  struct Case {
    bool refuse;
    BatchMode learnt;
  };
  for (const Case& c : {Case{false, BatchMode::Segmented}, Case{true, BatchMode::Plain}}) {
    SCOPED_TRACE(c.refuse);
    reset_transport();
    fake.world().batch_calls.clear();
    fake.world().refuse_segmenting = c.refuse;
    set_send_batching(true);
    for (int pass = 0; pass < 3; ++pass) {
      send(numbered(pass, 20), kA);
      flush_datagrams();
    }
    transport_socket_opened();
    send(numbered(3, 20), kA);
    set_send_batching(false);
    const auto& calls = fake.world().batch_calls;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].mode, BatchMode::Unknown);
    EXPECT_EQ(calls[1].mode, c.learnt);
    EXPECT_EQ(calls[2].mode, c.learnt);
    EXPECT_EQ(calls[3].mode, BatchMode::Unknown);  // a new socket is asked again
    EXPECT_EQ(fake.take_sent().size(), 4u);
  }
}

// A seated player sends more than three receive batches of type-13 requests, each carrying its
// index, with an empty datagram after every seventh. One receive_datagrams call must answer all of
// them, each with padded16(13, index), in arrival order.
TEST_F(BatchingTest, ReceivePumpKeepsArrivalOrderAcrossBatches) {
  Slot& s = seat_client(2, SLOT_PLAYER, kA);
  const int requests = 3 * RECEIVE_BATCH_DATAGRAMS + 5;
  for (int i = 0; i < requests; ++i) {
    std::vector<uint8_t> request = client_header(13, 2, s.session_id);
    append_u32(request, static_cast<uint32_t>(i));
    fake.inject(request, kA);
    if (i % 7 == 0) fake.inject({}, kA);  // empty ones are skipped, not an end
  }
  receive_datagrams();
  std::vector<Datagram> sent = fake.take_sent();
  ASSERT_EQ(sent.size(), static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    ASSERT_EQ(sent[static_cast<size_t>(i)].bytes, padded16(13, static_cast<uint32_t>(i))) << i;
  }
}

// The pump reads again only when a batch came back full. With 2B+1 waiting, the calls return B, B
// and then 1; only the third is short, so there are three calls. With exactly B waiting, the
// second call returns nothing and ends the pump.
TEST_F(BatchingTest, ReceivePumpAsksAgainOnlyAfterAFullBatch) {
  Slot& s = seat_client(2, SLOT_PLAYER, kA);
  const int B = RECEIVE_BATCH_DATAGRAMS;
  struct Case {
    int waiting;
    int calls;
  } cases[] = {{0, 1}, {5, 1}, {B - 1, 1}, {B, 2}, {2 * B + 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    for (int i = 0; i < c.waiting; ++i) {
      std::vector<uint8_t> request = client_header(13, 2, s.session_id);
      append_u32(request, static_cast<uint32_t>(i));
      fake.inject(request, kA);
    }
    fake.world().recv_batch_calls = 0;
    receive_datagrams();
    EXPECT_EQ(fake.world().recv_batch_calls, c.calls);
    EXPECT_EQ(fake.take_sent().size(), static_cast<size_t>(c.waiting));  // every one answered
  }
}

// Starts the main loop after the base setup and finishes it before the base teardown, so each pass
// test runs inside a started loop.
class BatchingPassTest : public BatchingTest {
 protected:
  void SetUp() override {
    BatchingTest::SetUp();
    ASSERT_TRUE(main_loop_start());
  }
  void TearDown() override {
    main_loop_finish();
    BatchingTest::TearDown();
  }

  // Seats player n at kA's address on its own port 5000 + n, heard from just now and
  // black-flagged; the pass test expects one datagram for each such slot.
  Slot& flagged(int n) {
    Slot& s = seat_client(n, SLOT_PLAYER, IpAddress{kA.ip, static_cast<uint16_t>(5000 + n)});
    s.last_heard = g_state.now;
    s.standing = STANDING_BLACK_FLAGGED;
    return s;
  }
};

// Five flagged players each get one datagram. All five are already out when the pass reaches its
// wait, and they go in one batch of five with no single sends.
TEST_F(BatchingPassTest, APassSendsInOneBatchBeforeItWaits) {
  for (int n = 0; n < 5; ++n) flagged(n);
  main_loop_pass();
  EXPECT_EQ(fake.world().sent.size(), 5u);
  EXPECT_EQ(fake.world().sent_at_wait, 5u);
  EXPECT_EQ(fake.world().single_sends, 0);
  ASSERT_EQ(fake.world().batch_calls.size(), 1u);
  EXPECT_EQ(fake.world().batch_calls[0].count, 5);

  // Shutdown notices come after the wait; they are out by the pass's end.
  fake.take_sent();
  // With this counter value the pass still returns true, but nothing has gone out by its wait; the
  // five datagrams that follow are all sent in batches before the pass returns.
  g_state.shutdown_counter = 2;
  EXPECT_TRUE(main_loop_pass());
  EXPECT_EQ(fake.world().sent_at_wait, 0u);
  EXPECT_EQ(fake.world().sent.size(), 5u);
  EXPECT_EQ(fake.world().single_sends, 0);

  // Between passes nothing is held back.
  send(numbered(1, 3), kB);
  EXPECT_EQ(fake.world().sent.size(), 6u);
  EXPECT_EQ(fake.world().single_sends, 1);
}

// main_loop_start prints the buffer sizes the fake reports as granted, both in bytes.
TEST(SocketBufferLineTest, StartPrintsWhatTheSocketWasGranted) {
  FakePlatform fake;
  reset_transport();
  fake.world().receive_buffer = 16777216;
  fake.world().send_buffer = 8388608;
  LogCapture log;
  ASSERT_TRUE(main_loop_start());
  EXPECT_EQ(log.text(), "Socket buffers: receive 16777216 bytes, send 8388608 bytes\n");
  main_loop_finish();
}

}  // namespace
