// Extension commands through the real shell: the child runs to completion
// inside the command, and what the issuer typed cannot reach the shell as
// syntax.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/interpreter.h"
#include "core/config.h"
#include "net/slots.h"
#include "platform/platform.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ExtensionEndToEnd, RealShellRunsTheHookAndWaitsForIt) {
  FakePlatform fake;  // resets the server's records; restores g_platform afterwards
  g_platform = posix_platform();
  TempDir dir;
  const std::string d = dir.path();
  seat_client(3, SLOT_PLAYER, IpAddress{0x7F000001, 4000}).uid = 1234;
  // The sleep makes a caller that does not wait miss the marker file.
  const std::string definition =
      "++hook:sh -c 'sleep 0.2; printf \"%s|\" \"$@\" > " + d + "/marker' hook ${uid} ${slot}";
  g_config.extensions[0] = definition.c_str();
  g_config.extension_count = 1;

  const std::string typed = "hook a;b c $(touch " + d + "/p1) `touch " + d + "/p2` && touch " + d + "/p3; touch " + d +
                            "/p4 | tee " + d + "/p5 > " + d + "/p6";
  execute_command(3, typed.c_str());

  EXPECT_EQ(read_file(dir.file("marker")), "1234|3|a_b|c|__touch|" + d + "/p1_|_touch|" + d + "/p2_|__|touch|" + d +
                                               "/p3_|touch|" + d + "/p4|_|tee|" + d + "/p5|_|" + d + "/p6|");
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(d)) made.push_back(entry.path().filename().string());
  EXPECT_EQ(made, std::vector<std::string>{"marker"});
}

}  // namespace
