#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/rmd160.h"

namespace {

std::string hex(const uint8_t* digest) {
  std::string out;
  char b[3];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    out += b;
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Hashes msg in updates whose sizes cycle through pieces.
std::string hash_pieces(const std::string& msg, const std::vector<size_t>& pieces) {
  Rmd160Context ctx;
  rmd160_init(&ctx);
  size_t pos = 0;
  for (size_t i = 0; pos < msg.size(); ++i) {
    size_t n = std::min(pieces[i % pieces.size()], msg.size() - pos);
    rmd160_update(&ctx, reinterpret_cast<const uint8_t*>(msg.data()) + pos, n);
    pos += n;
  }
  rmd160_final(&ctx);
  return hex(ctx.digest);
}

TEST(Rmd160, PublishedVectorsAndBlockBoundaries) {
  struct Case {
    std::string msg;
    const char* digest;
  };
  const Case cases[] = {
      // The test vectors published with the algorithm.
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "b0e20b6e3116640286ed3a87a5713079b21f5189"},
      {repeat("1234567890", 8), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
      // Padding edges (from Python hashlib.new('ripemd160')): 55 bytes is the
      // longest message whose length still fits in its last block; 64 bytes
      // needs a block of padding alone.
      {std::string(55, 'a'), "0d8a8c9063a48576a7c97e9f95253a6e53ff6765"},
      {std::string(64, 'a'), "9dfb7d374ad924f3f88de96291c33e9abed53e32"},
  };
  // One context reused throughout, so init must fully reset it.
  Rmd160Context ctx;
  rmd160_init(&ctx);
  rmd160_update(&ctx, reinterpret_cast<const uint8_t*>("leftover"), 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 64));
    rmd160_init(&ctx);
    rmd160_update(&ctx, reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size());
    rmd160_final(&ctx);
    EXPECT_EQ(hex(ctx.digest), c.digest);
    EXPECT_EQ(ctx.count, c.msg.size());
  }
}

TEST(Rmd160, SplitUpdatesMatchOneUpdate) {
  std::string msg;
  for (int i = 0; i < 1000; ++i) msg += char(i * 7 + 3);
  const std::string whole = hash_pieces(msg, {msg.size()});
  const std::vector<std::vector<size_t>> splits = {
      {1}, {63}, {64}, {65}, {1, 63, 64, 65}, {65, 0, 63, 1}};
  for (const auto& split : splits) {
    SCOPED_TRACE(testing::PrintToString(split));
    EXPECT_EQ(hash_pieces(msg, split), whole);
  }
  // The million-'a' vector fed in uneven pieces as well.
  EXPECT_EQ(hash_pieces(std::string(1000000, 'a'), {65, 1, 63}),
            "52783243c1697bdbe16d37f97f68f08325dc1528");
}

TEST(PasswordAnswer, MatchesIndependentDigest) {
  // Expected values from Python's hashlib (OpenSSL):
  //   d = hashlib.new('ripemd160', pw + struct.pack('<I', sid)).digest()
  //   int.from_bytes(d[:4], 'big')
  // "letmein"/0x12345678 digest: 1d118bcd71faf518...; "" digest: 10db62cc6594...
  EXPECT_EQ(password_answer("letmein", 0x12345678), 0x1D118BCDu);
  // An empty password still hashes the four session-id bytes.
  EXPECT_EQ(password_answer("", 0x12345678), 0x10DB62CCu);
  // An answer is bound to its session id: the next id gives another one.
  EXPECT_EQ(password_answer("letmein", 0x12345679), 0x01724F04u);
  EXPECT_NE(password_answer("letmein", 0x12345679), password_answer("letmein", 0x12345678));
}

}  // namespace
