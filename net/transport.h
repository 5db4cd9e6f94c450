// Datagram transport: the receive pump, the one send wrapper, and the
// server's short fixed datagrams.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int RECEIVE_BUFFER_SIZE = 1023;  // bytes received at most
constexpr int NOTICE_TEXT_MAX = 500;       // bytes of a notice text

// Datagrams taken from the socket per call.
constexpr int RECEIVE_BATCH_DATAGRAMS = 64;
// A queued batch is sent as soon as it holds this many datagrams or bytes.
constexpr int SEND_BATCH_DATAGRAMS = 1024;
constexpr int SEND_BATCH_BYTES = 512 * 1024;

enum MessageType : uint8_t {
  MSG_CONNECT = 0,
  MSG_CONNECT_REFUSED = 1,
  MSG_CONNECT_ACCEPTED = 2,
  MSG_IDENTIFY = 3,
  MSG_RACE_INFO = 4,
  MSG_ROSTER_FIRST = 5,
  MSG_ROSTER_ENTRY = 6,
  MSG_ROSTER_NEXT = 7,
  MSG_ROSTER_END = 8,
  MSG_READY = 9,
  MSG_STATE_NONE = 10,
  MSG_STATE_UPDATE = 11,  // client to server
  MSG_STATE_BATCH = 11,   // server to client
  MSG_RESTART_REQUEST = 13,
  MSG_RESTART_ACK = 13,
  MSG_RACE_NUMBER_ACK = 14,  // client to server
  MSG_RACE_NOTICE = 14,      // server to client
  MSG_DISCONNECT = 15,
  MSG_DISCONNECT_ACK = 15,
  MSG_NOTICE = 16,
  MSG_RELIABLE = 17,
  MSG_RELIABLE_ACK = 18,
  MSG_REDIRECT_REPLY = 25,
  MSG_REMOTE_COMMAND = 120,
};

// Drains every datagram waiting on the socket and hands each to its handler.
void receive_datagrams();

// Every datagram of normal operation goes out here. Returns the byte count
// sent (or queued, while batching), or -1.
int send_datagram(const uint8_t* data, int len, const IpAddress& to);

// While batching is on, send_datagram queues and the queue goes out in as
// few system calls as the kernel allows, at flush_datagrams or when full.
// Per destination the order, and the dump lines and error reports, are those
// of one send at a time. Switching it off flushes.
void set_send_batching(bool on);
void flush_datagrams();

// For a datagram built in place: room for len bytes in the batch, to be
// filled and then queued with commit_datagram before anything else is sent.
// Null while batching is off; build the datagram elsewhere and send it then.
uint8_t* reserve_datagram(int len);
void commit_datagram(int len, const IpAddress& to);

// For a newly opened server socket: batch sends start over finding out what
// the kernel allows, and the buffer sizes it granted are printed.
void transport_socket_opened();

// Writes one line for the datagram to the packet dump, when dumping is on
// (ZUZEREVI_DUMPFILE, read at the first datagram).
void dump_datagram(const char* tag, const uint8_t* data, int len, const IpAddress& peer);

// Closes the dump, forgets the last reported error and drops anything
// queued, with batching off. Tests only.
void reset_transport();

// A fixed 16-byte datagram: type, one 32-bit value, zero padding.
void send_padded16(uint8_t type, uint32_t value, const IpAddress& to);

// A `notice` datagram: type 16 and the text, cut to 500 bytes.
void send_notice(const char* text, const IpAddress& to);

// Writes a little-endian 32-bit value.
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
