/*
 * Translates errno values from socket calls into Windows Sockets error numbers, and turns some of
 * those numbers into printable names. A caller maps with wsa_code_from_errno and can then print
 * the result with wsa_error_name. Several errno values share one code.
 */
#include "platform/socket_errors.h"

#include <cerrno>

int wsa_code_from_errno(int err) {
  switch (err) {
    case EINTR: return WSAEINTR;
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same value here
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // A connect still under way and a second one started on top of it report the same code.
    case EINPROGRESS: case EALREADY: return 10036;
    // A descriptor that is closed or invalid reads the same as one that is not a socket.
    case ENOTSOCK: case EBADF: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    // A UDP peer's ICMP port-unreachable arrives as ECONNREFUSED here and as
    // WSAECONNRESET on the host the names come from.
    case ECONNRESET: case ECONNREFUSED: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case EHOSTUNREACH: return 10065;
    // 0 means no mapping, and no real code can be mistaken for it, since every code returned is
    // 10004 or more.
    default: return 0;
  }
}

// Only the codes listed have names; any other code, 0 included, gets the single default text.
const char* wsa_error_name(int code) {
  switch (code) {
    case 10014: return "WSAEFAULT";
    case 10022: return "WSAEINVAL";
    case 10036: return "WSAEINPROGRESS";
    case 10038: return "WSAENOTSOCK";
    case 10040: return "WSAEMSGSIZE";
    case 10045: return "WSAEOPNOTSUPP";
    case 10050: return "WSAENETDOWN";
    case 10052: return "WSAENETRESET";
    case 10054: return "WSAECONNRESET";
    case 10056: return "WSAEISCONN";
    case 10058: return "WSAESHUTDOWN";
    case 10060: return "WSAETIMEDOUT";
    case 10093: return "WSANOTINITIALISED";
    default: return "Programmer too lazy error";
  }
}
