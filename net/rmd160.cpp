/*
 * Hashes byte streams with RIPEMD-160 and derives the password challenge answer from the hash.
 * rmd160_update gathers input into a 64-byte buffer and runs compress on each full block, so input
 * may arrive in pieces of any size. rmd160_final pads the message, compresses what remains and
 * writes the five chaining words out as the digest. Calls must go init, then any number of
 * updates, then final. password_answer runs that whole sequence over the password and then the
 * session id.
 */
#include "net/rmd160.h"

#include <cstring>

namespace {

// Message-word order and rotation amounts for the 80 steps of each line.
constexpr uint8_t kWordLeft[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
    3, 10, 14, 4, 9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
    1, 9,  11, 10, 0, 8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
    4, 0,  5,  9,  7, 12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
constexpr uint8_t kWordRight[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
    6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
    15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
    8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
    12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t kShiftLeft[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
    9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kShiftRight[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
    8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// Indexed by round, j / 16; the left line's first round and the right line's last round add
// nothing.
constexpr uint32_t kConstLeft[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kConstRight[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

// Valid only for n from 1 to 31, since a shift by 32 is undefined in C++; every table amount and
// the 10 used in compress lie in that range.
inline uint32_t rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// f1..f5; the left line uses them in rounds 0..4, the right line in reverse.
inline uint32_t round_function(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Reads the block as sixteen little-endian words and runs the left and right lines side by side
// over the same words. It then folds both lines' final registers into h, rotated one word along.
void compress(uint32_t h[5], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    x[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
  uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
  for (int j = 0; j < 80; ++j) {
    const int round = j / 16;
    uint32_t t = rol(al + round_function(round, bl, cl, dl) + x[kWordLeft[j]] + kConstLeft[round],
                     kShiftLeft[j]) + el;
    // The five registers move one place each step, with c rotated by 10 on its way to d.
    al = el; el = dl; dl = rol(cl, 10); cl = bl; bl = t;
    t = rol(ar + round_function(4 - round, br, cr, dr) + x[kWordRight[j]] + kConstRight[round],
            kShiftRight[j]) + er;
    ar = er; er = dr; dr = rol(cr, 10); cr = br; br = t;
  }
  // t holds the new h[0] until the end, because the old h[0] is still needed for h[4].
  const uint32_t t = h[1] + cl + dr;
  h[1] = h[2] + dl + er;
  h[2] = h[3] + el + ar;
  h[3] = h[4] + al + br;
  h[4] = h[0] + bl + cr;
  h[0] = t;
}

}  // namespace

void rmd160_init(Rmd160Context* ctx) {
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xEFCDAB89;
  ctx->h[2] = 0x98BADCFE;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xC3D2E1F0;
  ctx->count = 0;
  ctx->fill = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
  std::memset(ctx->digest, 0, sizeof ctx->digest);
}

// count grows by the whole length up front; a call with len 0 changes nothing else.
void rmd160_update(Rmd160Context* ctx, const uint8_t* data, size_t len) {
  ctx->count += len;
  while (len > 0) {
    size_t take = 64 - ctx->fill;
    if (take > len) take = len;
    std::memcpy(ctx->buffer + ctx->fill, data, take);
    ctx->fill += uint32_t(take);
    data += take;
    len -= take;
    // A full buffer is compressed at once, so fill stays below 64 between calls.
    if (ctx->fill == 64) {
      compress(ctx->h, ctx->buffer);
      ctx->fill = 0;
    }
  }
}

void rmd160_final(Rmd160Context* ctx) {
  const uint64_t bits = ctx->count * 8;
  // One 0x80 byte, zeros up to 56 mod 64, then the bit length; when fewer
  // than 8 bytes remain after the 0x80 the length spills into a new block.
  uint8_t pad[72] = {0x80};
  // With fill 55, the pad is one 0x80 byte and the length lands in bytes 56 to 63, closing the
  // block. With fill 60, pad_len is 60 and 68 bytes go in: 4 finish the block and 64 form the last
  // one.
  const uint32_t pad_len = ctx->fill < 56 ? 56 - ctx->fill : 120 - ctx->fill;
  for (int i = 0; i < 8; ++i) pad[pad_len + i] = uint8_t(bits >> (8 * i));
  const uint64_t count = ctx->count;
  // Goes through rmd160_update so the padding reaches compress like any other input. This raises
  // count, which is why the bit length was taken first.
  rmd160_update(ctx, pad, pad_len + 8);
  ctx->count = count;  // the padding is not part of the message
  // Each chaining word is written low byte first, so digest bytes 0 to 3 are h[0] from its low
  // byte up.
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b) ctx->digest[4 * i + b] = uint8_t(ctx->h[i] >> (8 * b));
  }
}

// password must be NUL-terminated; its terminator is not hashed.
uint32_t password_answer(const char* password, uint32_t session_id) {
  Rmd160Context ctx;
  rmd160_init(&ctx);
  rmd160_update(&ctx, reinterpret_cast<const uint8_t*>(password), std::strlen(password));
  const uint8_t session[4] = {uint8_t(session_id), uint8_t(session_id >> 8),
                              uint8_t(session_id >> 16), uint8_t(session_id >> 24)};
  rmd160_update(&ctx, session, sizeof session);
  rmd160_final(&ctx);
  return uint32_t(ctx.digest[0]) << 24 | uint32_t(ctx.digest[1]) << 16 |
         uint32_t(ctx.digest[2]) << 8 | uint32_t(ctx.digest[3]);
}
