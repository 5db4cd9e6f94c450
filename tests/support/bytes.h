// Small helpers for building and reading datagrams in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline void append_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A padded 16-byte datagram as the server sends it: type, value, zeros.
inline std::vector<uint8_t> padded16(uint8_t type, uint32_t value) {
  std::vector<uint8_t> v{type};
  append_u32(v, value);
  v.resize(16, 0);
  return v;
}

inline std::vector<uint8_t> notice_bytes(const std::string& text) {
  std::vector<uint8_t> v{16};
  v.insert(v.end(), text.begin(), text.end());
  return v;
}
