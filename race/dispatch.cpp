#include "race/dispatch.h"

#include <cstring>

#include "core/state.h"
#include "net/slots.h"
#include "net/transport.h"
#include "race/chat.h"
#include "race/race.h"
#include "race/rider_info.h"

namespace {

constexpr int RIDER_INFO_PAYLOAD_MAX = 510;  // bytes; longer descriptions are ignored
constexpr int PROGRESS_PAYLOAD = 12;         // race number, checkpoint, tick

}  // namespace

void dispatch_client_message(int slot, uint8_t kind, const uint8_t* body, int len) {
  if (slot < 0 || slot >= MAX_SLOTS || len < 0) return;
  // A private copy with a terminator after the bytes that arrived: text
  // handlers read it as a string, binary ones go by len. Nothing longer than
  // one received datagram reaches here.
  if (len > RECEIVE_BUFFER_SIZE) len = RECEIVE_BUFFER_SIZE;
  uint8_t message[RECEIVE_BUFFER_SIZE + 1];
  memcpy(message, body, static_cast<size_t>(len));
  message[len] = 0;
  char* text = reinterpret_cast<char*>(message);

  switch (kind) {
    case KIND_RIDER_INFO:
      if (len <= RIDER_INFO_PAYLOAD_MAX) store_rider_info(slot, text, len);
      break;
    case KIND_TEXT:
      slot_at(slot).last_active = g_state.now;
      handle_chat(slot, text, len);
      break;
    case KIND_PROGRESS:
      // Whatever the report says, the rider is evidently riding.
      slot_at(slot).last_active = g_state.now;
      if (len >= PROGRESS_PAYLOAD) {
        record_progress(slot, static_cast<int32_t>(get_u32(message)), get_u32(message + 4),
                        static_cast<int32_t>(get_u32(message + 8)));
      }
      break;
    case KIND_CONTROL:
      handle_control(slot, text, len);
      break;
    case KIND_ERODE:
      slot_at(slot).last_active = g_state.now;
      relay_erosion(slot, message, len);
      break;
    default:
      break;  // counted in the sequence by the channel; no effect
  }
}
