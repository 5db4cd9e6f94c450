// zrcmd drives the real server: the reply appears on the server's console.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

int run_zrcmd(const std::string& args) {
  std::string line = std::string(ZR_ZRCMD_BINARY) + " " + args + " 2>/dev/null";
  int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZrcmdTest, RunsACommandOnTheServerConsole) {
  TempDir dir;
  uint16_t port = free_udp_port();
  ServerProcess p = start_server({"--address", "127.0.0.1", "--port", std::to_string(port), "--xcmd-password",
                                  "opensesame", std::string(ZR_SOURCE_DIR) + "/examples/sandpit.trackinfo"},
                                 dir.file("log"));
  // The start line comes before the port is bound; zrcmd sends only once.
  ASSERT_TRUE(wait_for_log(p, "Socket buffers: ", 5000)) << read_file(p.log_path);
  std::string port_arg = "--port " + std::to_string(port);
  EXPECT_EQ(run_zrcmd(port_arg + " --password opensesame listplayers"), 0);
  EXPECT_TRUE(wait_for_log(p, "Running remote command 'listplayers'\nMessage: 0 found\n", 3000))
      << read_file(p.log_path);
  EXPECT_EQ(run_zrcmd(port_arg + " --password wrong listplayers"), 0);
  EXPECT_TRUE(wait_for_log(p, "Command sent with incorrect password\n", 3000)) << read_file(p.log_path);
  // The environment gives the defaults; shutdown ends the server in order.
  EXPECT_EQ(run_zrcmd("ZRCMD_PORT=1 true; ZRCMD_PORT=" + std::to_string(port) + " ZRCMD_PASSWORD=opensesame " +
                      ZR_ZRCMD_BINARY + " shutdown"),
            0);
  EXPECT_EQ(wait_server(p, 5000), 0);
  EXPECT_EQ(run_zrcmd("listplayers"), 2);  // no password anywhere
}

}  // namespace
