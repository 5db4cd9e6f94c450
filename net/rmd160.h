// RIPEMD-160, and the password challenge built on it: a client proves it
// knows the server password by hashing it together with its session id, so
// the password itself never crosses the network.
#pragma once

#include <cstddef>
#include <cstdint>

struct Rmd160Context {
  uint32_t h[5];       // chaining words
  uint64_t count;      // bytes hashed so far
  uint8_t buffer[64];  // the block being filled
  uint32_t fill;       // bytes in buffer
  uint8_t digest[20];  // set by rmd160_final
};

void rmd160_init(Rmd160Context* ctx);
void rmd160_update(Rmd160Context* ctx, const uint8_t* data, size_t len);
void rmd160_final(Rmd160Context* ctx);

// The answer a client must send for this session: the first four digest
// bytes of RIPEMD-160(password bytes, session id little-endian), most
// significant first.
uint32_t password_answer(const char* password, uint32_t session_id);
