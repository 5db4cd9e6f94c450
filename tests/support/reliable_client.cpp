/*
 * Plays a game client against the server through a LossyNetwork. start and tick drive the stages
 * Idle, Connecting, Identifying, Joined, resending connect or identify on a timer, while receive,
 * called by the network for datagrams sent to this address, advances the stages from the server's
 * answers. Outgoing reliable messages wait in outbox_ and only the head goes out, resent by tick
 * until an acknowledgement with its sequence pops it. Incoming reliable messages are acknowledged
 * and delivered in sequence order through expected_, with ahead_ keeping early ones under the
 * Buffered rule.
 */
#include "tests/support/reliable_client.h"

#include "net/rmd160.h"
#include "net/transport.h"
#include "tests/support/bytes.h"

namespace {

// Identify is 17 bytes (type, slot, session, answer, uid) padded with zeros up to here, then the
// rider info.
constexpr int IDENTIFY_INFO_OFFSET = 41;  // rider info starts here
constexpr size_t CONNECT_LENGTH = 21;     // as real clients send it

}  // namespace

ReliableClient::ReliableClient(FakePlatform& fake, LossyNetwork& net, const ClientOptions& options)
    : fake_(fake), net_(net), options_(options) {
  net_.attach(options_.address, [this](const std::vector<uint8_t>& d) { receive(d); });
}

std::vector<uint8_t> ReliableClient::header(uint8_t type) const {
  // Type byte then slot and session; both stay 0 until a connect is accepted.
  std::vector<uint8_t> v{type};
  append_u32(v, slot_);
  append_u32(v, session_);
  return v;
}

void ReliableClient::start() {
  stage_ = Stage::Connecting;
  send_connect();
}

void ReliableClient::send_connect() {
  // Type 0, password-mode flag, uid and version make 13 bytes, zero-padded to 21.
  std::vector<uint8_t> v{0};
  append_u32(v, options_.password != nullptr ? 1 : 0);
  append_u32(v, options_.uid);
  append_u32(v, options_.version);
  v.resize(CONNECT_LENGTH, 0);
  send_raw(v);
  retry_at_ = now() + RESEND_NS;
}

void ReliableClient::send_identify() {
  std::vector<uint8_t> v = header(3);
  // The challenge answer depends on the session from the accept, so identify can only follow it.
  append_u32(v, options_.password != nullptr ? password_answer(options_.password, session_) : 0);
  append_u32(v, options_.uid);
  v.resize(IDENTIFY_INFO_OFFSET, 0);
  v.insert(v.end(), options_.rider_info.begin(), options_.rider_info.end());
  send_raw(v);
  retry_at_ = now() + RESEND_NS;
}

void ReliableClient::tick() {
  switch (stage_) {
    case Stage::Idle:
      return;
    case Stage::Connecting:
      if (now() >= retry_at_) send_connect();
      return;
    case Stage::Identifying:
      if (now() >= retry_at_) send_identify();
      return;
    case Stage::Joined:
      // Only the head is ever sent: at once if never sent, else when its resend time has passed.
      if (!outbox_.empty() && (!head_sent_ || now() >= head_due_)) send_head();
      return;
  }
}

void ReliableClient::send(uint8_t kind, const std::string& body) {
  outbox_.push_back(Outgoing{next_out_++, kind, body});
}

void ReliableClient::send_head() {
  const Outgoing& m = outbox_.front();
  std::vector<uint8_t> v = header(MSG_RELIABLE);
  append_u32(v, m.sequence);
  v.push_back(m.kind);
  v.insert(v.end(), m.body.begin(), m.body.end());
  // The first send is not counted as a resend.
  if (head_sent_) resends_ += 1;
  head_sent_ = true;
  head_due_ = now() + RESEND_NS;
  send_raw(v);
}

void ReliableClient::receive(const std::vector<uint8_t>& d) {
  if (d.empty()) return;
  switch (d[0]) {
    case MSG_CONNECT_REFUSED:
      // The stage is unchanged, so the pending retry_at_ sends connect again.
      refusals_ += 1;  // the retry timer asks again
      return;
    case MSG_CONNECT_ACCEPTED:
      // The stage check ignores duplicated or resent accepts that would otherwise replace slot and
      // session and restart identification.
      if (stage_ != Stage::Connecting || d.size() < 13) return;  // a late copy
      slot_ = get_u32(d.data() + 1);
      session_ = get_u32(d.data() + 5);
      stage_ = Stage::Identifying;
      send_identify();
      return;
    case MSG_RACE_INFO:
      if (stage_ == Stage::Identifying) stage_ = Stage::Joined;
      // Messages queued before joining go out on race info instead of waiting for the next tick.
      if (joined() && !outbox_.empty() && !head_sent_) send_head();
      return;
    case MSG_RACE_NOTICE:
      // Tell the server which race this client is in; it answers with race_info.
      if (joined() && d.size() >= 5) {
        std::vector<uint8_t> v = header(MSG_RACE_NUMBER_ACK);
        // The four bytes after the type are echoed unchanged.
        v.insert(v.end(), d.begin() + 1, d.begin() + 5);
        send_raw(v);
      }
      return;
    case MSG_NOTICE:
      notices_.emplace_back(d.begin() + 1, d.end());
      return;
    case MSG_RELIABLE:
      receive_reliable(d);
      return;
    case MSG_RELIABLE_ACK: {
      if (d.size() < 5 || outbox_.empty() || !head_sent_) return;
      // Only the head's sequence pops it; acknowledgements of other sequences are ignored, and the
      // next head goes out at once.
      if (get_u32(d.data() + 1) != outbox_.front().sequence) return;  // late or repeated
      outbox_.pop_front();
      head_sent_ = false;
      if (!outbox_.empty()) send_head();
      return;
    }
    default:
      return;  // state, roster and other datagrams this client has no use for
  }
}

void ReliableClient::receive_reliable(const std::vector<uint8_t>& d) {
  if (d.size() < 5 || stage_ == Stage::Connecting || stage_ == Stage::Idle) return;
  uint32_t sequence = get_u32(d.data() + 1);
  // Every reliable datagram is acknowledged, including repeats and ones dropped below.
  if (options_.acknowledge) {
    std::vector<uint8_t> ack = header(MSG_RELIABLE_ACK);
    append_u32(ack, sequence);
    send_raw(ack);
  }
  // Kind is byte 5 and the body starts at 6; a 5-byte datagram gives kind 0 and an empty body.
  DeliveredMessage m{d.size() > 5 ? d[5] : uint8_t{0}, std::string(d.begin() + (d.size() > 5 ? 6 : 5), d.end())};
  if (sequence == expected_) {
    delivered_.push_back(std::move(m));
    expected_ += 1;
    // Drains buffered successors: with expected_ 3 and 4 and 5 held, receiving 3 delivers 3, 4, 5
    // and leaves expected_ at 6.
    for (auto it = ahead_.find(expected_); it != ahead_.end(); it = ahead_.find(expected_)) {
      delivered_.push_back(std::move(it->second));
      ahead_.erase(it);
      expected_ += 1;
    }
    return;
  }
  // Unsigned difference: with expected_ 0xFFFFFFFF, sequence 2 gives 3 (ahead); an older sequence
  // gives a huge value and is dropped as a repeat.
  bool is_ahead = sequence - expected_ < 0x80000000u;  // modulo 2^32
  // emplace keeps the first copy when an early message arrives twice; NextOnly drops early
  // messages.
  if (options_.receive == ReceiveRule::Buffered && is_ahead) ahead_.emplace(sequence, std::move(m));
}
