// Starts the real server binary for end-to-end tests, with its console log
// going to a file, and talks to it over loopback UDP.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A started server; one a failed test leaves running is killed when this
// goes out of scope.
struct ServerProcess {
  int pid = -1;
  std::string log_path;

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ServerProcess(ServerProcess&& other) noexcept : pid(other.pid), log_path(std::move(other.log_path)) {
    other.pid = -1;
  }
  ~ServerProcess();
};

// Starts the binary with the arguments; its standard error goes to log_path.
ServerProcess start_server(const std::vector<std::string>& args, const std::string& log_path,
                           const std::string& working_dir = "");

// Waits up to timeout_ms for the process to end; returns its exit status, or
// -1 on time-out (the process is then killed), or 128+signal.
int wait_server(ServerProcess& p, int timeout_ms);

// Waits until the log holds the text; false after timeout_ms.
bool wait_for_log(const ServerProcess& p, const std::string& text, int timeout_ms);

std::string read_file(const std::string& path);

// A loopback UDP port that was free a moment ago.
uint16_t free_udp_port();

// A UDP socket on 127.0.0.1 for a test client.
struct UdpClient {
  int fd = -1;
  UdpClient();
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  void send_to(uint16_t port, const std::vector<uint8_t>& bytes) const;
  // Waits up to timeout_ms for one datagram; empty on time-out.
  std::vector<uint8_t> receive(int timeout_ms) const;
};
