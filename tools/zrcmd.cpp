// zrcmd: sends one remote command to a running zrserver on this machine.
//
//   zrcmd [--host A.B.C.D] [--port N] [--password TEXT] COMMAND...
//
// The words of COMMAND are joined with blanks. The port defaults to
// $ZRCMD_PORT or 19800, the password to $ZRCMD_PASSWORD, the host to
// 127.0.0.1. The server answers on its own console, not to zrcmd.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr size_t DATAGRAM_MAX = 1023;  // bytes the server receives at most

int usage() {
  fprintf(stderr, "usage: zrcmd [--host A.B.C.D] [--port N] [--password TEXT] COMMAND...\n");
  return 2;
}

bool parse_ipv4(const char* text, uint32_t* ip) {
  unsigned a, b, c, d;
  char extra;
  if (sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
    return false;
  }
  *ip = a << 24 | b << 16 | c << 8 | d;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t host = 0x7F000001;
  const char* port_text = getenv("ZRCMD_PORT");
  const char* password = getenv("ZRCMD_PASSWORD");
  long port = port_text != nullptr ? strtol(port_text, nullptr, 10) : 19800;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--host") {
      if (!parse_ipv4(value, &host)) {
        fprintf(stderr, "zrcmd: bad host address \"%s\"\n", value);
        return 2;
      }
    } else if (arg == "--port") {
      port = strtol(value, nullptr, 10);
    } else if (arg == "--password") {
      password = value;
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  if (password == nullptr || password[0] == '\0') {
    fprintf(stderr, "zrcmd: no password (--password or ZRCMD_PASSWORD)\n");
    return 2;
  }
  if (port < 1 || port > 65535) {
    fprintf(stderr, "zrcmd: bad port %ld\n", port);
    return 2;
  }
  std::string datagram(1, static_cast<char>(120));
  datagram += password;
  for (int k = i; k < argc; ++k) {
    datagram += argv[k];
    if (k + 1 < argc) datagram += ' ';
  }
  if (datagram.size() > DATAGRAM_MAX) {
    fprintf(stderr, "zrcmd: command too long (%zu bytes, at most %zu)\n", datagram.size(), DATAGRAM_MAX);
    return 2;
  }

  const char* failed_op = "socket";
  int wsa_error = 0;
  int sock = g_platform.udp_open(0, 0, &failed_op, &wsa_error);
  if (sock == INVALID_SOCKET_HANDLE) {
    fprintf(stderr, "zrcmd: %s failed (%d)\n", failed_op, wsa_error);
    return 1;
  }
  IpAddress to{host, static_cast<uint16_t>(port)};
  int sent = g_platform.udp_send(sock, reinterpret_cast<const uint8_t*>(datagram.data()),
                                 static_cast<int>(datagram.size()), to, &wsa_error);
  g_platform.udp_close(sock);
  if (sent < 0) {
    fprintf(stderr, "zrcmd: send failed (%d)\n", wsa_error);
    return 1;
  }
  return 0;
}
