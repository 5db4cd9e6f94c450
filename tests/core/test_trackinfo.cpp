/*
 * Tests the track-info line reader and the validity check on real files in a temporary directory.
 * read_lines gathers every key/value pair the reader hands to its callback, so each test compares
 * the whole sequence it produced. The line tests pin down splitting, line-end stripping, skipped
 * lines, buffer-length pieces and NUL bytes. The validity tests expect all four keys dir,
 * firstlap, normallap and hash as exact, case-sensitive keys, and expect false for paths that
 * cannot be read as ordinary files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "core/trackinfo.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Pairs arrive through the void* context in file order; `opened` receives the reader's return
// value, which the missing-file test expects to be false.
Lines read_lines(const std::string& path, bool* opened = nullptr) {
  Lines lines;
  bool ok = read_trackinfo_lines(
      path.c_str(),
      [](const char* key, const char* value, void* ctx) {
        // Building std::string copies here means the test never relies on the key and value
        // pointers staying valid after the callback returns.
        static_cast<Lines*>(ctx)->emplace_back(key, value);
      },
      &lines);
  if (opened != nullptr) *opened = ok;
  return lines;
}

// The smallest valid content: the four required keys, with an empty hash value.
const std::string kValid = "dir=x\nfirstlap=1\nnormallap=2\nhash=\n";

TEST(TrackinfoLines, SplitsAtFirstEqualsAndStripsLineEnds) {
  TempDir dir;
  // Expected: the line with no '=' and the blank line yield nothing, "=empty key" yields an empty
  // key, "mud\r\r\n" loses both CRs, "7 " keeps its space, and the unterminated last line is still
  // reported.
  std::string path = dir.write("t.trk",
                               "longname=A=B\r\n"
                               "no equals here\n"
                               "=empty key\n"
                               "dir=mud\r\r\n"
                               "hash=\n"
                               "\n"
                               "gatecount=7 \r\n"
                               "last=no newline");
  bool opened = false;
  Lines lines = read_lines(path, &opened);
  EXPECT_TRUE(opened);
  EXPECT_EQ(lines, (Lines{{"longname", "A=B"},
                          {"", "empty key"},
                          {"dir", "mud"},
                          {"hash", ""},
                          {"gatecount", "7 "},
                          {"last", "no newline"}}));
}

TEST(TrackinfoLines, MissingFileIsNotOpened) {
  TempDir dir;
  bool opened = true;
  Lines lines = read_lines(dir.file("absent.trk"), &opened);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(lines.empty());
}

// A line longer than the 1023-character buffer continues as further lines,
// so an "=" past the cut starts a line of its own.
TEST(TrackinfoLines, LongLineIsReadInPieces) {
  TempDir dir;
  // 2 + 1021 bytes with no newline fill the buffer, so "tail=1" comes back as its own line; the
  // 5002-byte line gives "x" plus 1021 y's, and its later pieces hold no '=' and yield nothing.
  std::string first = "k=" + std::string(1021, 'v');  // exactly 1023 bytes
  std::string path = dir.write("t.trk", first + "tail=1\n" + "x=" + std::string(5000, 'y') + "\n");
  Lines lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"k", std::string(1021, 'v')}));
  EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"tail", "1"}));
  EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"x", std::string(1021, 'y')}));
}

TEST(TrackinfoLines, NulByteEndsTheLineText) {
  TempDir dir;
  // The s suffix keeps the NULs in the string; "b" after the first NUL is lost, the line starting
  // with NUL yields nothing, and bytes 0xff and 0x01 pass through.
  std::string content = "dir=a\0b\n\0hash=1\nfirstlap=\xff\x01\n"s;
  Lines lines = read_lines(dir.write("t.trk", content));
  EXPECT_EQ(lines, (Lines{{"dir", "a"}, {"firstlap", "\xff\x01"}}));
}

TEST(TrackinfoValid, NeedsAllFourKeysExactly) {
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"minimal", kValid, true},
      {"any order, CRLF, extras", "hash=9\r\nlongname=X\r\nnormallap=2\r\nfoo=bar\r\nfirstlap=1\r\ndir=d\r\n", true},
      {"no hash", "dir=x\nfirstlap=1\nnormallap=2\n", false},
      {"no dir", "firstlap=1\nnormallap=2\nhash=\n", false},
      {"no firstlap", "dir=x\nnormallap=2\nhash=\n", false},
      {"no normallap", "dir=x\nfirstlap=1\nhash=\n", false},
      {"capital Dir", "Dir=x\nfirstlap=1\nnormallap=2\nhash=\n", false},
      {"blank before =", "dir=x\nfirstlap=1\nnormallap=2\nhash =\n", false},
      {"blank before key", " dir=x\nfirstlap=1\nnormallap=2\nhash=\n", false},
      {"key without =", "dir=x\nfirstlap=1\nnormallap=2\nhash\n", false},
      {"empty", "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trackinfo_is_valid(dir.write("t.trk", c.content).c_str()), c.valid);
  }
}

TEST(TrackinfoValid, UnreadablePathsAreNotValid) {
  TempDir dir;
  EXPECT_FALSE(trackinfo_is_valid(dir.file("absent.trk").c_str()));
  EXPECT_FALSE(trackinfo_is_valid(dir.path().c_str()));
  // Neither a device that never ends nor a pipe that nobody writes to.
  EXPECT_FALSE(trackinfo_is_valid("/dev/zero"));
  std::string fifo = dir.file("pipe.trk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(trackinfo_is_valid(fifo.c_str()));
}

TEST(TrackinfoValid, KeysFoundAmidBinaryAndHugeContent) {
  TempDir dir;
  std::string noise;
  // A fixed-seed linear congruential generator gives the same 10 MiB of noise on every run.
  unsigned state = 12345;
  for (int i = 0; i < 10 * 1024 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    char c = static_cast<char>(state >> 16);
    noise.push_back(c == '=' ? 'z' : c);  // no stray keys
  }
  EXPECT_FALSE(trackinfo_is_valid(dir.write("noise.trk", noise).c_str()));
  // After a newline the keys are ordinary lines again.
  EXPECT_TRUE(trackinfo_is_valid(dir.write("keys.trk", noise + "\n" + kValid).c_str()));
}

}  // namespace
