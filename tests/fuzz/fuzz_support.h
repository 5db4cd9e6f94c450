// Pieces shared by the fuzz targets: a check that stops the run, a reader
// that decodes structured input, a sandbox directory, and the invariants of
// the slot table that must hold whatever clients send.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/log.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "race/records.h"
#include "tests/support/fake_platform.h"

// An invariant the server must keep. A violation aborts, so libFuzzer keeps
// the input as a crash.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      fprintf(stderr, "FUZZ INVARIANT FAILED: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      abort();                                                                            \
    }                                                                                     \
  } while (0)

namespace fuzz {

// Reads the input front to back; once it runs out every read yields zeros
// or empty text, so decoding never needs a length check.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  std::string bytes(size_t n) {
    if (n > left()) n = left();
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // A length byte, then that many bytes.
  std::string text() { return bytes(byte()); }
  std::string rest() { return bytes(left()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The console log goes nowhere, so fuzzing prints nothing per input, unless
// ZR_FUZZ_LOG is set (to follow what a reproducer does). Targets that look
// at the log read g_log_text.
inline std::string g_log_text;
inline bool g_keep_log = false;
inline void quiet_log() {
  static const bool echo = getenv("ZR_FUZZ_LOG") != nullptr;
  g_log_sink = [](const char* text, size_t len) {
    if (echo) fwrite(text, 1, len, stderr);
    if (g_keep_log && g_log_text.size() < (1u << 20)) g_log_text.append(text, len);
  };
}

// <root>/box is the target's working directory; nothing the server does may
// create anything else under <root> (a "../" escape) and the box holds only
// what the target expects.
struct Sandbox {
  std::string root;
  std::string box;
};

inline Sandbox make_sandbox(const char* name) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/zrfuzz-" + name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  Sandbox s{buf.data(), std::string(buf.data()) + "/box"};
  std::filesystem::create_directories(s.box);
  if (chdir(s.box.c_str()) != 0) {
    perror("chdir");
    abort();
  }
  static std::string to_remove;
  to_remove = s.root;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(to_remove, ec);
  });
  return s;
}

// Removed first: rewriting a file by truncating it makes ext4 flush it to
// disk at every close, which would cost more than the input itself.
inline void write_file(const std::string& path, const std::string& bytes) {
  unlink(path.c_str());
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    abort();
  }
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Names in a directory with their inode numbers; a rename onto a name shows
// as a new inode.
inline std::map<std::string, ino_t> listing(const std::string& dir) {
  std::map<std::string, ino_t> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out[name] = e->d_ino;
  }
  closedir(d);
  return out;
}

inline void check_nothing_beside_box(const Sandbox& s) {
  auto names = listing(s.root);
  FUZZ_CHECK(names.size() == 1 && names.count("box") == 1);
}

inline bool terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

// What every slot must look like between two datagrams or passes. Walking
// every queue costs more than the rest together, so callers that check
// often may leave it for the end of the input.
inline void check_slot_table(bool walk_queues = true) {
  bool seen[MAX_SLOTS] = {};
  for (int i = 0; i < MAX_SLOTS; ++i) {
    int32_t n = g_slots.join_order[i];
    FUZZ_CHECK(n >= 0 && n < MAX_SLOTS);
    FUZZ_CHECK(!seen[n]);
    seen[n] = true;
  }
  for (int n = 0; n <= MAX_SLOTS; ++n) {
    const Slot& s = slot_at(n);
    FUZZ_CHECK(s.status >= SLOT_EMPTY && s.status <= SLOT_ZOMBIE);
    FUZZ_CHECK(s.state_index >= 0 && s.state_index < STATE_RING_SIZE);
    FUZZ_CHECK(s.state_count >= 0 && s.state_count <= STATE_RING_SIZE);
    FUZZ_CHECK(s.reliable_queue_len >= 0 && s.reliable_queue_len <= RELIABLE_QUEUE_CAP);
    FUZZ_CHECK(terminated(s.rider_info, sizeof s.rider_info));
    FUZZ_CHECK(terminated(s.pending_info, sizeof s.pending_info));
    if (!walk_queues) continue;
    // The count, the list and its tail agree; the never-sent messages are
    // the tail from reliable_unsent on, and the sender's summaries match.
    int nodes = 0;
    int timing = 0;
    int unsent_bytes = 0;
    bool in_unsent = false;
    const ReliableMessage* last = nullptr;
    for (const ReliableMessage* m = s.reliable_queue; m != nullptr; m = m->next) {
      FUZZ_CHECK(++nodes <= RELIABLE_QUEUE_CAP);
      FUZZ_CHECK(m->length >= 5 && m->length <= RELIABLE_DATAGRAM_MAX);
      FUZZ_CHECK(m->datagram[0] == 17);
      in_unsent = in_unsent || m == s.reliable_unsent;
      FUZZ_CHECK(in_unsent == (m->send_time == 0));
      if (in_unsent) unsent_bytes += m->length;
      if (!in_unsent) FUZZ_CHECK(m->send_time >= s.reliable_next_due);
      if (m->length > 5 && m->datagram[5] == 21) timing += 1;
      last = m;
    }
    FUZZ_CHECK(nodes == s.reliable_queue_len);
    FUZZ_CHECK(s.reliable_tail == last);
    FUZZ_CHECK(in_unsent == (s.reliable_unsent != nullptr));
    FUZZ_CHECK(unsent_bytes == s.reliable_unsent_bytes);
    FUZZ_CHECK(timing == s.timing_queued);
  }
}

constexpr size_t MAX_DATAGRAM = 548;  // the largest a client is ever sent

inline void check_sent(const std::vector<Datagram>& sent, size_t from) {
  for (size_t i = from; i < sent.size(); ++i) {
    FUZZ_CHECK(!sent[i].bytes.empty());
    FUZZ_CHECK(sent[i].bytes.size() <= MAX_DATAGRAM);
  }
}

// Frees a slot's queued messages, as an acknowledgement of each would.
inline void drain_queue(int n) { clear_reliable_queue(slot_at(n)); }

// Puts the server back as it was before the first input (FakePlatform's
// constructor did the same): files closed, every slot's messages freed, the
// schedule emptied. Done at the end of each input, so that what an input
// allocates it also frees and libFuzzer's leak check runs only when
// something is really lost.
inline void reset_server(FakePlatform& fake) {
  close_demo();
  close_results();
  reset_server_records();
  fake.world() = FakeWorld{};
}

// The payloads (kind byte first) queued to a slot, oldest first.
inline std::vector<std::string> queued_payloads(int n) {
  std::vector<std::string> out;
  for (const ReliableMessage* m = slot_at(n).reliable_queue; m != nullptr; m = m->next) {
    out.emplace_back(reinterpret_cast<const char*>(m->datagram) + 5, static_cast<size_t>(m->length - 5));
  }
  return out;
}

// Naming a device or a process file as a script, trackinfo or arguments
// file makes the server read without end; the operator who does that is
// not what these targets look at.
inline bool names_special_file(const std::string& text) {
  for (const char* word : {"/dev", "/proc", "/sys"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace fuzz
