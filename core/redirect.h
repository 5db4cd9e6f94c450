// Redirect mode's limit on replies: the 132-byte answer is several times the
// request, so a sender that forges its source address could aim a stream of
// answers at someone else. Each source address gets a short burst, then one
// answer every half second, however fast it asks.
#pragma once

#include <cstdint>

constexpr int REDIRECT_SOURCES = 4096;                 // addresses remembered at once
constexpr int REDIRECT_BURST = 4;                      // answers at once to one address
constexpr int64_t REDIRECT_INTERVAL_NS = 500000000;    // then one per half second

struct RedirectLimiter {
  uint32_t key;  // random, so that senders cannot pick addresses that collide
  uint32_t ip[REDIRECT_SOURCES];
  // When the address's allowance is whole again; a slot whose time has
  // passed is free for any address.
  int64_t full_at_ns[REDIRECT_SOURCES];
};

// Forgets every address and takes a new key.
void reset_redirect_limiter(RedirectLimiter& limiter, uint32_t key);

// True when an answer to the address may go out now, and counts it.
bool redirect_allowed(RedirectLimiter& limiter, uint32_t ip, int64_t now_ns);
