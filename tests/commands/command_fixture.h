// A fixture for command tests: seated riders, commands run from the console
// or from a rider, and what they answered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "commands/interpreter.h"
#include "core/config.h"
#include "core/state.h"
#include "net/slots.h"
#include "race/messages.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_capture.h"

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    reset_console_slot();
    g_state.race_running = 1;
  }

  // A connected rider with the given uid and rider info.
  Slot& seat(int n, int32_t status, int32_t uid, const char* info = "yz250f\n7\nRider") {
    Slot& s = seat_client(n, status, IpAddress{10, static_cast<uint16_t>(n + 1)});
    s.uid = uid;
    snprintf(s.rider_info, sizeof s.rider_info, "%s", info);
    return s;
  }

  // Runs a line from the console; returns every console line it printed.
  std::vector<std::string> console(const std::string& line) {
    LogCapture log;
    execute_command(CONSOLE_SLOT, line.c_str());
    return lines_of(log.text());
  }

  // Runs a line as a rider; returns the text replies queued to it (kind byte
  // stripped), including broadcasts it received.
  std::vector<std::string> as(int n, const std::string& line) {
    uint32_t first = slot_at(n).reliable_out_seq;
    execute_command(n, line.c_str());
    return texts_since(n, first);
  }

  // Text messages queued to a slot from sequence `first` on.
  static std::vector<std::string> texts_since(int n, uint32_t first) {
    std::vector<std::string> out;
    for (const ReliableMessage* m = slot_at(n).reliable_queue; m != nullptr; m = m->next) {
      if (m->sequence < first || m->length < 6 || m->datagram[5] != KIND_TEXT) continue;
      out.emplace_back(reinterpret_cast<const char*>(m->datagram) + 6, static_cast<size_t>(m->length - 6));
    }
    return out;
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void make_marshal(int32_t uid) { g_config.marshals[g_config.marshal_count++] = uid; }
  void make_admin(int32_t uid) { g_config.admins[g_config.admin_count++] = uid; }

  FakePlatform fake;
};

using Lines = std::vector<std::string>;
