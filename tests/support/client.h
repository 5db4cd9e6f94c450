// A simulated client speaking the wire protocol to the server through the
// fake network, for whole-pass tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/state.h"
#include "net/slots.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_platform.h"

// The client header every per-slot datagram starts with.
inline std::vector<uint8_t> client_header(uint8_t type, uint32_t slot, uint32_t session) {
  std::vector<uint8_t> v{type};
  append_u32(v, slot);
  append_u32(v, session);
  return v;
}

inline std::vector<uint8_t> reliable_datagram(uint32_t slot, uint32_t session, uint32_t seq, uint8_t kind,
                                              const std::string& body) {
  std::vector<uint8_t> v = client_header(17, slot, session);
  append_u32(v, seq);
  v.push_back(kind);
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

inline std::vector<uint8_t> ack_datagram(uint32_t slot, uint32_t session, uint32_t seq) {
  std::vector<uint8_t> v = client_header(18, slot, session);
  append_u32(v, seq);
  return v;
}

// Puts a slot straight into a connected state, as identification would.
inline Slot& seat_client(int n, int32_t status, IpAddress address, int32_t version = 8) {
  Slot& s = slot_at(n);
  s.status = status;
  s.session_id = 0x5000u + static_cast<uint32_t>(n);
  s.standing = 1;
  s.client_version = version;
  s.address = address;
  s.address_len = 16;
  s.race_number = g_state.race_number;
  s.last_heard = g_state.now;
  s.last_active = g_state.now;
  return s;
}
