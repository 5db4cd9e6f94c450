#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

ServerProcess start_server(const std::vector<std::string>& args, const std::string& log_path,
                           const std::string& working_dir) {
  ServerProcess p;
  p.log_path = log_path;
  std::vector<std::string> argv_text;
  // The same path is argv[0] and the file execv runs.
  argv_text.push_back(ZR_SERVER_BINARY);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Only standard error goes to the log; standard output is inherited, and standard input comes
    // from /dev/null so the server never reads the test's terminal.
    if (fd >= 0) dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // _exit skips the parent's atexit handlers and copied stdio buffers; 126 (directory change
    // failed) and 127 (execv returned) reach wait_server as ordinary exit statuses.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    // These pointers refer into argv_text, which lives until execv replaces the process.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  p.pid = pid;
  return p;
}

ServerProcess::~ServerProcess() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // Blocking waitpid after SIGKILL reaps the child so no zombie remains.
  waitpid(pid, nullptr, 0);
}

int wait_server(ServerProcess& p, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, 0 means still running; a reaped child's status is decoded shell-style, e.g.
    // death by signal 11 returns 139.
    pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) {
      p.pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On time-out the child is killed and reaped and pid cleared, so the destructor does nothing
  // more.
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  return -1;
}

// A file that cannot be opened yields an empty string, so wait_for_log simply keeps polling until
// the log appears.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_log(const ServerProcess& p, const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is reread each time, so text logged before the call also matches.
    if (read_file(p.log_path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; closing the socket frees the port again, though another process
  // may claim it before the server binds.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

UdpClient::UdpClient() {
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

UdpClient::~UdpClient() {
  if (fd >= 0) close(fd);
}

void UdpClient::send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::vector<uint8_t> UdpClient::receive(int timeout_ms) const {
  pollfd pfd{fd, POLLIN, 0};
  // Time-out (0) and poll error (negative) both give an empty vector, as does an empty datagram;
  // recv keeps at most 2048 bytes of a longer one.
  if (poll(&pfd, 1, timeout_ms) <= 0) return {};
  uint8_t buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) return {};
  return std::vector<uint8_t>(buf, buf + n);
}
