/*
 * Tests exec, which runs a script file line by line for its issuer. Also tests operator-defined
 * extension commands, which build a shell command line that the fake platform records instead of
 * running. Both fixtures build on CommandTest, which seats players and collects the replies sent
 * to each slot; ScriptTest adds a temporary directory for script files. ExtensionTest writes
 * definitions into the global config, and execute_command or as then looks them up by name,
 * expands the template and hands the line to the platform.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "commands/scripts.h"
#include "tests/commands/command_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kMarker = "#zrserverscript";

class ScriptTest : public CommandTest {
 protected:
  // Runs "exec" on a path from the console; returns the console lines.
  Lines exec_console(const std::string& path) {
    LogCapture log;
    cmd_exec(CONSOLE_SLOT, ("exec " + path).c_str());
    return lines_of(log.text());
  }

  // write returns the full path, which is also the text the replies quote.
  TempDir dir;
};

TEST_F(ScriptTest, RunsEachLineInTurnForTheIssuerWithItsRights) {
  seat(0, SLOT_PLAYER, 500);
  // Even as a marshal the player is denied maxclients below, so script lines get the issuer's own
  // rights, not the console's.
  make_marshal(500);
  std::string path = dir.write("race night.zrs", kMarker +
                                                     " setup for race night\n"
                                                     "# exec in a comment is still a comment\n"
                                                     "play \t\r\n"
                                                     "\n"
                                                     " # indented, so it is a command\n"
                                                     "executable\n"
                                                     "maxclients 20\n"
                                                     "lock\n"
                                                     "spec");
  // Replies reach the player over the reliable channel; only messages sent after this sequence
  // number are compared.
  uint32_t first = slot_at(0).reliable_out_seq;
  // Blanks inside the name are part of it.
  cmd_exec(0, ("exec  \t" + path).c_str());
  // The comment line naming exec is skipped rather than treated as a nested exec. Trailing blanks
  // and the carriage return are dropped from "play", and "executable" is just an unknown word, not
  // exec.
  EXPECT_EQ(texts_since(0, first), (Lines{"Running '" + path + "'",
                                          "Entered in next race",
                                          "Unknown command",
                                          "Unknown command",
                                          "Unknown command",
                                          "Permission denied",
                                          "Server is now locked",
                                          "Can't change status while server is locked"}));
  // Still the default, since maxclients was denied.
  EXPECT_EQ(g_config.max_clients, 10);
  // The server is locked, so the final "spec" is refused even though it has no line feed after it.
  EXPECT_EQ(g_state.server_locked, 1);
}

TEST_F(ScriptTest, RefusesFilesThatAreNotScriptsWithoutRunningThem) {
  struct Case {
    const char* name;
    std::string file;
    const char* content;  // nullptr: no such file
    const char* before;  // the reply around the name
    const char* after;
  };
  std::string long_name = std::string(230, 'n');
  const Case cases[] = {
      {"missing, blank in name", "no such script", nullptr, "Can't open '", "'"},
      {"missing, long name", long_name, nullptr, "Can't open '", "'"},
      {"empty", "empty", "", "'", "' is not a valid script"},
      {"marker on line 2", "late", "\n#zrserverscript\nlock\n", "'", "' is not a valid script"},
      {"blank before marker", "indented", " #zrserverscript\nlock\n", "'", "' is not a valid script"},
      {"marker cut short", "short", "#zrserverscrip\nlock\n", "'", "' is not a valid script"},
      {"marker in capitals", "caps", "#ZRSERVERSCRIPT\nlock\n", "'", "' is not a valid script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no content the file is never written, so opening the path fails.
    std::string path = c.content != nullptr ? dir.write(c.file, c.content) : dir.file(c.file);
    // Replies quote at most the first 200 characters of the path, which cuts the 230-character
    // name.
    std::string expected = std::string("Message: ") + c.before + path.substr(0, 200) + c.after;
    EXPECT_EQ(exec_console(path), Lines{expected});
    // "lock" never ran, so a refused file runs none of its lines.
    EXPECT_EQ(g_state.server_locked, 0);
  }
}

// A device would feed the reader for ever and a named pipe would stop the
// server until written to: only regular files are run.
TEST_F(ScriptTest, OnlyRegularFilesAreOpened) {
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A device, a named pipe and a directory are each refused with the same reply as a missing file.
  for (const std::string& path : {std::string("/dev/zero"), fifo, dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(exec_console(path), Lines{"Message: Can't open '" + path + "'"});
  }
}

TEST_F(ScriptTest, LinesOver254CharactersStopTheScript) {
  struct Case {
    const char* name;
    size_t marker_tail;  // characters after the marker on line 1
    size_t length;       // of line 3, line feed not counted
    bool line_feed;
    bool runs;
  };
  const Case cases[] = {
      {"254 and line feed", 0, 254, true, true},
      {"255 and line feed", 0, 255, true, false},
      {"far too long", 0, 600, true, false},
      {"254 at end of file", 0, 254, false, true},
      {"255 at end of file", 0, 255, false, false},
      // The rest of a long marker line is neither run nor counted as a line.
      {"long marker line", 400, 255, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have locked the server, so each case starts unlocked.
    g_state.server_locked = 0;
    std::string long_line = "lock " + std::string(c.length - 5, 'x') + (c.line_feed ? "\n" : "");
    std::string path = dir.write("long", kMarker + std::string(c.marker_tail, 'x') + "\n" + "lockgate\n" + long_line +
                                             (c.line_feed ? "unlockgate\n" : ""));
    Lines expected{"Message: Running '" + path + "'", "Message: Gate is now locked", "Gate is now locked"};
    if (c.runs) {
      expected.insert(expected.end(), {"Message: Server is now locked", "Server is now locked"});
      if (c.line_feed) expected.insert(expected.end(), {"Message: Gate is now unlocked", "Gate is now unlocked"});
    } else {
      // The long line stops the script, so the gate stays locked and neither lock nor unlockgate
      // runs.
      expected.push_back("Message: Line 3 too long");
    }
    EXPECT_EQ(exec_console(path), expected);
    EXPECT_EQ(g_state.server_locked, c.runs ? 1 : 0);
  }
}

TEST_F(ScriptTest, NestedExecStopsTheScriptAtThatLine) {
  std::string other = dir.write("other", kMarker + "\nunlockgate\n");
  // exec after blanks, with no argument, or followed only by a carriage return all count as
  // nested.
  for (const std::string& nested : std::vector<std::string>{"exec " + other, " \texec " + other, "exec", "exec \r"}) {
    SCOPED_TRACE(nested);
    g_state.gate_locked = 0;
    std::string path = dir.write("outer", kMarker + "\nlockgate\n" + nested + "\nlock\n");
    EXPECT_EQ(exec_console(path), (Lines{"Message: Running '" + path + "'", "Message: Gate is now locked",
                                         "Gate is now locked", "Message: Recursive exec on line 3"}));
    EXPECT_EQ(g_state.gate_locked, 1);
    EXPECT_EQ(g_state.server_locked, 0);
  }
}

class ExtensionTest : public CommandTest {
 protected:
  // g_config keeps only pointers, so the strings live in definitions_ until the next define
  // replaces them; resetting the count drops the old entries.
  void define(std::vector<std::string> definitions) {
    definitions_ = std::move(definitions);
    g_config.extension_count = 0;
    for (const std::string& d : definitions_) g_config.extensions[g_config.extension_count++] = d.c_str();
  }
  // The command lines the fake platform was asked to run, in order.
  std::vector<std::string>& ran() { return fake.world().commands; }

 private:
  std::vector<std::string> definitions_;
};

TEST_F(ExtensionTest, FillsInUidAndSlotAndAppendsTheArguments) {
  seat(3, SLOT_PLAYER, 1234);
  struct Case {
    const char* definition;
    int issuer;
    const char* text;
    const char* line;
  };
  // ${uid} and ${slot} in the template become the issuer's uid and slot, the console having uid 0
  // and slot 160. The arguments after the name are appended after one blank, with other characters
  // replaced. Only exact placeholders are expanded, so "$${slot}" becomes "$3".
  const Case cases[] = {
      {"++runme:/usr/local/bin/hook ${uid} ${slot}", 3, "runme a;b c", "/usr/local/bin/hook 1234 3 a_b c"},
      {"++runme:/usr/local/bin/hook ${uid} ${slot}", 3, "runme", "/usr/local/bin/hook 1234 3"},
      {"++runme:/usr/local/bin/hook ${uid} ${slot}", 3, "  runme\tx\n", "/usr/local/bin/hook 1234 3 x "},
      {"++runme:/usr/local/bin/hook ${uid} ${slot}", CONSOLE_SLOT, "runme x", "/usr/local/bin/hook 0 160 x"},
      // Placeholders typed by the issuer stay inert.
      {"++runme:hook", 3, "runme ${uid} ${slot}", "hook __uid_ __slot_"},
      {"++t:x${uid}${slot}${ui}$${slot}{uid}", 3, "t", "x12343${ui}$3{uid}"},
      // The operator's template is taken as written, shell syntax and all.
      {"++t:echo '$HOME' \"${uid}\" | cat;", 3, "t", "echo '$HOME' \"1234\" | cat;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.definition) + " / " + c.text);
    define({c.definition});
    ran().clear();
    uint32_t first = slot_at(3).reliable_out_seq;
    LogCapture log;
    execute_command(c.issuer, c.text);
    // Exactly one line runs per command, while the issuer gets no reply and the console logs
    // nothing.
    EXPECT_EQ(ran(), std::vector<std::string>{c.line});
    EXPECT_EQ(texts_since(3, first), Lines{});
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(ExtensionTest, ArgumentsReachTheShellOnlyAsHarmlessCharacters) {
  seat(3, SLOT_PLAYER, 1234);
  define({"++hook:hook"});

  // Quotes, dollar signs, backticks, braces and separators become underscores, and the newline
  // becomes a blank.
  execute_command(3, "hook 'q' \"d\" $(id) `id` ${IFS};x&y|z>f<g\\h\ni*j?k~l!m#n%o=p");
  ASSERT_EQ(ran().size(), 1u);
  EXPECT_EQ(ran()[0], "hook _q_ _d_ __id_ _id_ __IFS__x_y_z_f_g_h i_j_k_l_m_n_o_p");

  std::string every_byte = "hook ";
  for (int b = 1; b <= 255; ++b) every_byte += static_cast<char>(b);
  ran().clear();
  execute_command(3, every_byte.c_str());
  ASSERT_EQ(ran().size(), 1u);
  const std::string& line = ran()[0];
  // Each typed byte maps to exactly one output byte.
  ASSERT_EQ(line.size(), every_byte.size());
  const std::string safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _.,/-+";
  const std::string blanks = "\t\n\v\f\r";
  // Index 5 skips the "hook " prefix, which is passed through as it stands.
  for (size_t i = 5; i < line.size(); ++i) {
    char typed = every_byte[i];
    // Letters, digits, space and _.,/-+ pass through, the other blank characters become a space,
    // and every other byte becomes an underscore.
    char expected = safe.find(typed) != std::string::npos     ? typed
                    : blanks.find(typed) != std::string::npos ? ' '
                                                              : '_';
    EXPECT_EQ(line[i], expected) << "byte " << (static_cast<int>(typed) & 0xff);
  }
}

// Which levels reach an extension is the interpreter's business; here: a
// refused, shadowed or repeated name runs nothing, or only the first.
TEST_F(ExtensionTest, OnlyTheFirstReachableDefinitionRuns) {
  seat(0, SLOT_PLAYER, 100);
  // "kick" names a built-in, so its definition is never reached. The single plus on "mar" is
  // denied to this plain player, and "pub" is defined twice but only the first definition runs.
  define({"kick:never", "+mar:marshal only", "++pub:first", "++pub:second"});
  EXPECT_EQ(as(0, "mar x"), Lines{"Permission denied"});
  as(0, "kick");
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_EQ(as(0, "pub x"), Lines{});
  EXPECT_EQ(ran(), std::vector<std::string>{"first x"});
}

TEST_F(ExtensionTest, CommandLineMustFitItsBuffer) {
  seat(3, SLOT_PLAYER, 1234);
  struct Case {
    const char* name;
    std::string template_text;
    std::string args;
    size_t length;  // of the line run; 0: refused
  };
  // The expanded template may reach 1009 characters. A placeholder may follow 1008 characters but
  // not 1009, giving 1012 once uid 1234 is filled in. With arguments the whole line may reach
  // 1023.
  const Case cases[] = {
      {"template of 1009", std::string(1009, 't'), "", 1009},
      {"template of 1010", std::string(1010, 't'), "", 0},
      {"uid placed at 1008", std::string(1008, 't') + "${uid}", "", 1012},
      {"uid placed at 1009", std::string(1009, 't') + "${uid}", "", 0},
      {"arguments to 1023", std::string(1000, 't'), " " + std::string(22, 'a'), 1023},
      {"arguments to 1024", std::string(1000, 't'), " " + std::string(23, 'a'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    define({"++long:" + c.template_text});
    ran().clear();
    Lines replies = as(3, "long" + c.args);
    if (c.length == 0) {
      // A refused line gets one reply and runs nothing.
      EXPECT_EQ(replies, Lines{"Command line too long"});
      EXPECT_EQ(ran(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(replies, Lines{});
      ASSERT_EQ(ran().size(), 1u);
      // Only the length is checked, since the content is just repeated letters and the uid.
      EXPECT_EQ(ran()[0].size(), c.length);
    }
  }
}

}  // namespace
