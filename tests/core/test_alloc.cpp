/*
 * Checks the allocation wrappers that, when the ZR_CHECK_ALLOC environment value is a positive
 * number, record each live block in a table with a sequence number counted over all allocations.
 * dump_allocations logs each live block as pointer:sequence, a free or realloc of a pointer not in
 * the table logs a not-found line, blocks are zeroed before g_release_block hands them back, and
 * filling the table switches checking off. The fixture resets tracking before and after each test
 * so no recorded state carries over.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

namespace {

// Formats a pointer with %p, as the expected log lines print it.
std::string hex(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

class AllocTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  void SetUp() override { reset_allocation_tracking(); }
  void TearDown() override { reset_allocation_tracking(); }
};

TEST_F(AllocTest, CheckingIsOffUnlessPositiveNumber) {
  // None of these turns checking on: unset, zero, negative, a word, and a blank followed by a
  // letter.
  for (const char* value : {"", "0", "-3", "yes", " x1"}) {
    SCOPED_TRACE(value);
    reset_allocation_tracking();
    FakePlatform local;
    if (value[0] != '\0') local.set_env("ZR_CHECK_ALLOC", value);
    LogCapture log;
    void* p = tracked_malloc(16);
    tracked_free(p);
    dump_allocations();
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(AllocTest, DoubleFreeIsReportedAndNotRepeated) {
  fake.set_env("ZR_CHECK_ALLOC", " +1");
  void* a = tracked_malloc(32);
  void* b = tracked_malloc(32);  // keeps the allocator from handing a's block out again
  LogCapture log;
  tracked_free(a);
  EXPECT_EQ(log.text(), "");
  tracked_free(a);
  EXPECT_EQ(log.text(), "Allocation not found for " + hex(a) + "!\n");
  tracked_free(b);
}

TEST_F(AllocTest, DumpListsLiveBlocksInOrderWithSequenceNumbers) {
  fake.set_env("ZR_CHECK_ALLOC", "1");
  void* a = tracked_malloc(8);
  void* b = tracked_calloc(8, 1);
  void* c = tracked_malloc(8);
  tracked_free(b);
  LogCapture log;
  dump_allocations();
  // b's sequence number 1 is used up even though b was freed, so c carries 2.
  EXPECT_EQ(log.text(), hex(a) + ":0\n" + hex(c) + ":2\n");
  tracked_free(a);
  tracked_free(c);
}

TEST_F(AllocTest, ReallocKeepsTableRightAndReportsUnknownPointers) {
  fake.set_env("ZR_CHECK_ALLOC", "1");
  auto* p = static_cast<char*>(tracked_malloc(4));
  p[0] = 'x';
  auto* q = static_cast<char*>(tracked_realloc(p, 4096));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0], 'x');
  LogCapture log;
  dump_allocations();
  // The resized block is listed under its new address with a new sequence number, 1.
  EXPECT_EQ(log.text(), hex(q) + ":1\n");
  log.clear();

  // A block the wrappers never saw: reported, then taken over and recorded.
  void* foreign = malloc(8);
  std::string foreign_text = hex(foreign);
  void* r = tracked_realloc(foreign, 16);
  EXPECT_EQ(log.text(), "Allocation not found for " + foreign_text + "!\n");
  tracked_free(r);
  tracked_free(q);
  log.clear();
  dump_allocations();
  EXPECT_EQ(log.text(), "");
}

TEST_F(AllocTest, ReleasedBlockIsZeroedBeforeRelease) {
  fake.set_env("ZR_CHECK_ALLOC", "1");
  static int nonzero_bytes;
  nonzero_bytes = -1;
  auto* p = static_cast<unsigned char*>(tracked_malloc(64));
  for (int i = 0; i < 64; ++i) p[i] = 0xEE;
  // The lambda captures nothing so it can be stored as a function pointer; the counter is
  // therefore a static.
  g_release_block = [](void* block) {
    nonzero_bytes = 0;
    for (int i = 0; i < 64; ++i) nonzero_bytes += static_cast<unsigned char*>(block)[i] != 0;
    free(block);
  };
  tracked_free(p);
  g_release_block = free;
  EXPECT_EQ(nonzero_bytes, 0);
}

TEST_F(AllocTest, FullTableTurnsCheckingOffAndStillAllocates) {
  fake.set_env("ZR_CHECK_ALLOC", "1");
  constexpr int kTableSize = 1 << 20;
  std::vector<void*> live;
  live.reserve(kTableSize + 1);
  LogCapture log;
  for (int i = 0; i < kTableSize; ++i) live.push_back(tracked_malloc(1));
  EXPECT_EQ(log.text(), "");
  void* extra = tracked_malloc(1);
  EXPECT_NE(extra, nullptr);
  EXPECT_EQ(log.text(), "Too many allocations to check!\n");
  // Checking is off now: releases go straight to the library, silently.
  log.clear();
  tracked_free(extra);
  for (void* p : live) tracked_free(p);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
