// A fake platform for whole-pass tests: a clock that moves only when told to
// (or when the server waits), an in-memory network, recorded commands.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"

struct Datagram {
  std::vector<uint8_t> bytes;
  IpAddress peer;  // sender of an inbound datagram, receiver of an outbound one
};

struct FakeWorld {
  int64_t clock_ns = 1000000000000;  // arbitrary start, far from zero
  int64_t wall = 1700000000;         // seconds since the epoch
  std::deque<Datagram> inbound;      // waiting to be received, oldest first
  std::vector<Datagram> sent;        // everything the server sent
  int send_error = 0;                // when set, every send fails with it
  std::deque<int> send_errors;       // outcomes of the next sends, one each (0: sent), before send_error
  int single_sends = 0;              // datagrams sent by udp_send
  struct BatchCall {
    BatchMode mode;  // as the server passed it
    int count;
  };
  std::vector<BatchCall> batch_calls;
  bool refuse_segmenting = false;    // batch sends answer as a kernel without UDP_SEGMENT
  size_t sent_at_wait = 0;           // sent.size() when the server last waited
  int receive_buffer = 425984;       // buffer sizes the socket reports
  int send_buffer = 425984;
  int recv_error = 0;                // when set, the next receive fails with it
  int recv_batch_calls = 0;
  bool open_fails = false;
  bool nonblocking_fails = false;
  bool socket_open = false;
  std::vector<std::string> commands;  // command lines run
  int command_status = 0;
  uint64_t random_counter = 0;
  std::vector<std::pair<std::string, std::string>> env;
};

// Installs the fake in g_platform for the object's lifetime and resets the
// server's process-wide records.
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeWorld& world() { return *world_; }

  void advance_ms(int64_t ms) { world_->clock_ns += ms * 1000000; }
  void inject(const std::vector<uint8_t>& bytes, IpAddress from) { world_->inbound.push_back({bytes, from}); }
  // Takes everything sent so far.
  std::vector<Datagram> take_sent();
  void set_env(const std::string& name, const std::string& value) { world_->env.emplace_back(name, value); }

 private:
  static inline FakeWorld* world_ = nullptr;
  Platform saved_;
  FakeWorld storage_;
  friend struct FakeCalls;
};

// Puts the server's process-wide records back to their start values.
void reset_server_records();
