// Fuzz target: whatever datagrams arrive, one after another, at a server
// whose slots stand in every status while a race runs. Each datagram goes
// through the receive pump and its handler; after the last one the relay and
// the reliable channel send what was queued.
//
// Input: records of [control][length][bytes].
//   control bits 0-2  source: 0-5 strangers, 6 127.0.0.1, 7 the address of
//                     the slot the header names
//   control bit 3     header fix-up: bytes 1-8 become a slot number (byte 1
//                     mod 160) and that slot's session id
//   control bit 4     content fix-up: a reliable message gets the sequence
//                     the slot expects, an acknowledgement the sequence of
//                     the slot's oldest queued message, an identify the
//                     right password answer
//   control bit 7     the length byte counts units of 8 bytes
// The fix-ups let short inputs get past the session check; without them
// the fuzzer still sends anything at all.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/budget.h"
#include "core/config.h"
#include "core/state.h"
#include "core/tracks.h"
#include "net/rmd160.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/race.h"
#include "race/records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_platform.h"

namespace {

FakePlatform* g_fake = nullptr;
fuzz::Sandbox g_box;

constexpr int SEEDED_SLOTS = 100;  // 100..159 stay Empty for connects
constexpr int NEAR_FULL_SLOT = 3;  // a Player whose queue is nearly at its cap

IpAddress slot_address(int n) { return IpAddress{0x0A000000u + static_cast<uint32_t>(n) * 256 + 1, 5000}; }

void configure() {
  g_config.max_clients = 150;
  g_config.reserved_clients = 4;
  g_config.reserved_uids[0] = 1003;
  g_config.reserved_count = 1;
  g_config.admins[0] = 1001;
  g_config.admin_count = 1;
  g_config.marshals[0] = 1002;
  g_config.marshal_count = 1;
  g_config.min_version = 2;
  g_config.password = "pw";
  g_config.xcmd_password = "xp";
  g_config.sendfile_prefix = "up/";
  g_config.ban_file = "bans.txt";
  g_config.greeting = "Welcome";
  g_config.erode = 1024;
  g_config.extensions[0] = "++hello:echo hello ${uid}";
  g_config.extension_count = 1;
}

// Slots 0..99 take the statuses in turn, with the rights and oddities a
// real server sees: admins by password and by uid, a marshal, a
// black-flagged rider, a Zombie, an old client.
void seed_slots() {
  for (int n = 0; n < SEEDED_SLOTS; ++n) {
    Slot& s = slot_at(n);
    static const int32_t kStatus[8] = {SLOT_RESERVED, SLOT_SPECTATOR, SLOT_PLAYER, SLOT_PLAYER,
                                       SLOT_ZOMBIE,   SLOT_PLAYER,    SLOT_SPECTATOR, SLOT_EMPTY};
    s.status = kStatus[n % 8];
    if (s.status == SLOT_EMPTY) continue;
    s.session_id = 0x100u + static_cast<uint32_t>(n);
    s.address = slot_address(n);
    s.address_len = 16;
    s.uid = 2000 + n;
    s.client_version = n % 16 == 6 ? 0 : 8;
    s.race_number = g_state.race_number;
    s.last_heard = g_state.now - (n % 5) * 20;  // some past the 60 s of a live slot
    s.last_active = g_state.now;
    s.standing = s.status == SLOT_RESERVED ? 0 : 1;
    if (n % 8 == 5) s.standing = STANDING_BLACK_FLAGGED;
    if (n % 8 == 6) s.password_state = 2;
    if (n % 8 == 0 && n % 16 == 8) s.password_state = 1;  // waiting for its password answer
    if (n == 11) s.uid = 1001;
    if (n == 10) s.uid = 1002;
    if (n % 8 == 3) s.ready = 1;
    s.gate = n % 40;
    snprintf(s.rider_info, sizeof s.rider_info, "yz%d|blue\n%d\nRider %d", 125 + n, n, n);
    memcpy(s.pending_info, s.rider_info, sizeof s.rider_info);
    // Some state history, with the ring wrapped for a few.
    int records = (n * 37) % (STATE_RING_SIZE + 1);
    for (int k = 1; k <= records; ++k) {
      s.state_index = k % STATE_RING_SIZE;
      s.state_ticks[s.state_index] = static_cast<uint32_t>(k);
      s.state_ring[s.state_index].bytes[0] = static_cast<uint8_t>(k);
    }
    s.state_count = records;
    move_to_join_order_end(n);
  }
  uint8_t text[] = {19, 'h', 'i'};
  for (int k = 0; k < RELIABLE_QUEUE_CAP - 2; ++k) queue_reliable(NEAR_FULL_SLOT, text, sizeof text);
  for (int n = 1; n < 20; n += 4) queue_reliable(n, text, sizeof text);
}

void reset_world() {
  reset_transport();
  configure();
  add_track("track.trk", 3, 2 * 60 * 128, 60);
  prepare_track_for_race();
  g_state.socket = 3;
  g_state.now = 1000.0;
  g_state.race_number = 3;
  g_state.race_running = 1;
  g_state.race_tick = 300;
  g_race.start_tick = 13 * 128;
  g_race.erode = 1024;
  seed_slots();
}

IpAddress source(uint8_t selector, const std::string& bytes) {
  switch (selector) {
    case 6:
      return IpAddress{0x7F000001, 4000};
    case 7:
      if (bytes.size() >= 5) {
        uint32_t n = get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + 1);
        if (n < MAX_SLOTS) return slot_at(static_cast<int>(n)).address;
      }
      return IpAddress{0x0A090009, 9};
    default:
      return IpAddress{0x0A090000u + selector, static_cast<uint16_t>(7000 + selector)};
  }
}

void fix_up(uint8_t control, std::string& bytes) {
  auto* d = reinterpret_cast<uint8_t*>(bytes.data());
  if ((control & 0x08) != 0 && bytes.size() >= 9) {
    int n = d[1] % MAX_SLOTS;
    put_u32(d + 1, static_cast<uint32_t>(n));
    put_u32(d + 5, slot_at(n).session_id);
  }
  if ((control & 0x10) == 0 || bytes.size() < 13) return;
  uint32_t n = get_u32(d + 1);
  if (n >= MAX_SLOTS) return;
  const Slot& s = slot_at(static_cast<int>(n));
  if (d[0] == 17) put_u32(d + 9, s.reliable_in_seq);
  if (d[0] == 18 && s.reliable_queue != nullptr) put_u32(d + 9, s.reliable_queue->sequence);
  if (d[0] == 3) put_u32(d + 9, password_answer(g_config.password, s.session_id));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_box = fuzz::make_sandbox("datagram");
  fuzz::write_file("track.trk",
                   "dir=dunes\nlongname=Dunes\nfirstlap=10\nnormallap=8\ngatecount=40\nhash=0123456789abcdef\n");
  fuzz::write_file("bans.txt",
                   "0 1004 cheating\n"
                   "0 1005 (mute)\n"
                   "4000000000 1006 (name=Guest)\n"
                   "ip 0 10.9.0.256 spoofers\n"
                   "2147483648 2003 far future // comment\n");
  std::filesystem::create_directories("up");
  g_fake = new FakePlatform;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_world();
  fuzz::Reader in(data, size);
  set_send_batching(true);
  while (!in.empty()) {
    uint8_t control = in.byte();
    size_t len = in.byte();
    if ((control & 0x80) != 0) len *= 8;
    std::string bytes = in.bytes(len);
    // A chat command could name a device for a script or a track file.
    if (bytes.empty() || fuzz::names_special_file(bytes)) continue;
    fix_up(control, bytes);
    IpAddress from = source(control & 0x07, bytes);
    g_fake->inject(std::vector<uint8_t>(bytes.begin(), bytes.end()), from);
    receive_datagrams();
    fuzz::check_slot_table(false);
  }
  evaluate_restart();
  share_state_updates();
  send_reliable_messages();
  set_send_batching(false);
  fuzz::check_slot_table();
  fuzz::check_sent(g_fake->world().sent, 0);
  fuzz::check_nothing_beside_box(g_box);
  if (fuzz::listing("up").size() > 64) {
    std::error_code ec;
    std::filesystem::remove_all("up", ec);
    std::filesystem::create_directories("up");
  }
  fuzz::reset_server(*g_fake);
  return 0;
}
