/*
 * These tests check parse_options, which fills the global g_config and g_tracks from an argv-style
 * list. The fixture builds argv from strings held in a deque, so the pointers the configuration
 * keeps into them stay valid for the whole test, and reset() restores the defaults between cases
 * within one test. The cases cover how numbers are read, clamped and scaled; the exact fatal
 * messages; text options that point into argv; capped lists of uids and extensions; track entries
 * that take the settings in force where they appear, together with --next-track; and arguments
 * files with quoting, nesting, repeats, cycles, depth limits and a large input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/options.h"
#include "core/tracks.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

// With this content, a file written by track() is accepted as a trackinfo file.
const char* const kTrackinfo = "dir=x\nfirstlap=1\nnormallap=2\nhash=\n";

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // parse_options writes only globals, so each case inside one TEST_F must start again from a
  // default ServerConfig and an empty track list.
  void reset() {
    g_config = ServerConfig{};
    g_tracks.count = 0;
    log.clear();
  }

  // Runs parse_options on "zrserver" + args. The argument texts stay alive
  // for the whole test, as the configuration points into them.
  bool parse(const Args& args) {
    // argv is rebuilt on each call but storage is not cleared; pushing onto a std::deque never
    // moves its existing elements, so pointers from earlier parses stay usable.
    argv.clear();
    storage.emplace_back("zrserver");
    argv.push_back(storage.back().data());
    for (const std::string& a : args) {
      storage.push_back(a);
      argv.push_back(storage.back().data());
    }
    // Ends with a null like a real argv; argc passed to parse_options leaves the null out.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(argv.size()) - 1, argv.data());
  }

  std::string track(const std::string& name) { return dir.write(name, kTrackinfo); }

  std::vector<std::string> extensions() const {
    return std::vector<std::string>(g_config.extensions, g_config.extensions + g_config.extension_count);
  }

  TempDir dir;
  LogCapture log;
  std::deque<std::string> storage;
  std::vector<char*> argv;
};

using ArgsFileTest = OptionsTest;

// ---- Option values ----

TEST_F(OptionsTest, ValuesAreReadClampedAndScaled) {
  // Captureless lambdas turn into the plain function pointer in `get`, so every field is read back
  // as a double and compared exactly.
  struct Case {
    Args args;
    double (*get)();
    double expected;
  };
  // From the cases below: leading blanks are skipped and trailing text is ignored (" \t42xyz"
  // gives 42), a later option overrides an earlier one, and values outside int32 saturate.
  auto port = [] { return double(g_config.port); };
  // --minutes is stored in ticks of 1/128 s (20 gives 20*60*128 = 153600) and --track-interval in
  // seconds (2 gives 120), each saturating at the int32 limits.
  auto ticks = [] { return double(g_config.race_ticks); };
  auto interval = [] { return double(g_config.track_interval); };
  // max-clients, max-players and reserved-clients are clamped into ranges with an upper bound of
  // 160; max-players has a floor of 1, the other two a floor of 0.
  auto clients = [] { return double(g_config.max_clients); };
  auto players = [] { return double(g_config.max_players); };
  auto reserved = [] { return double(g_config.reserved_clients); };
  // max-updates is clamped to 4..128, rate to 2048..1073741824, fake-loss to 0..100, and fake-lag
  // is read in milliseconds, so 250 gives 0.25 s, capped at 1 s.
  auto updates = [] { return double(g_config.max_updates); };
  auto rate = [] { return double(g_config.rate); };
  auto loss = [] { return double(g_config.fake_loss); };
  auto lag = [] { return g_config.fake_lag; };
  // inactivity-timeout keeps fractions (" 60.5s" gives 60.5) and is clamped to 5..31536000
  // seconds.
  auto idle = [] { return g_config.inactivity_timeout; };
  auto bias = [] { return double(g_config.off_course_bias); };
  auto scale = [] { return double(g_config.off_course_scale); };
  // erode is multiplied by 1024 and the fraction dropped: 1.0009 gives 1024.92, so 1024, while
  // 1.0009765625 gives exactly 1025; negatives become 0.
  auto erode = [] { return double(g_config.erode); };
  const double max32 = INT32_MAX;
  const double min32 = INT32_MIN;
  const std::vector<Case> cases = {
      {{"--port=19801"}, port, 19801},
      {{"--port", "19801"}, port, 19801},
      {{"--port", " \t42xyz"}, port, 42},
      {{"--port=-7"}, port, -7},
      {{"--port=+8"}, port, 8},
      {{"--port=1", "--port=2"}, port, 2},
      {{"--port=99999999999"}, port, max32},
      {{"--laps", "3"}, [] { return double(g_config.laps); }, 3},
      {{"--minutes", "20"}, ticks, 20 * 60 * 128},
      {{"--minutes", "1000000"}, ticks, max32},
      {{"--minutes", "-1000000"}, ticks, min32},
      {{"--track-interval", "2"}, interval, 120},
      {{"--track-interval=-1"}, interval, -60},
      {{"--track-interval", "99999999"}, interval, max32},
      {{"--max-cuts", "7"}, [] { return double(g_config.max_cuts); }, 7},
      {{"--max-clients", "500"}, clients, 160},
      {{"--max-clients", "-1"}, clients, 0},
      {{"--max-clients", "12"}, clients, 12},
      {{"--max-players", "0"}, players, 1},
      {{"--max-players", "200"}, players, 160},
      {{"--min-version", "42"}, [] { return double(g_config.min_version); }, 42},
      {{"--reserved-clients", "161"}, reserved, 160},
      {{"--reserved-clients", "-3"}, reserved, 0},
      {{"--max-updates", "1"}, updates, 4},
      {{"--max-updates", "129"}, updates, 128},
      {{"--max-updates", "64"}, updates, 64},
      {{"--rate", "10"}, rate, 2048},
      {{"--rate", "99999999999"}, rate, 1073741824},
      {{"--rate", "5000"}, rate, 5000},
      {{"--fake-loss", "-5"}, loss, 0},
      {{"--fake-loss", "101"}, loss, 100},
      {{"--fake-lag", "250"}, lag, 0.25},
      {{"--fake-lag", "5000"}, lag, 1},
      {{"--fake-lag", "-1"}, lag, 0},
      {{"--inactivity-timeout", "1"}, idle, 5},
      {{"--inactivity-timeout", " 60.5s"}, idle, 60.5},
      {{"--inactivity-timeout", "1e12"}, idle, 31536000},
      {{"--off-course-bias", "-1"}, bias, 0},
      {{"--off-course-bias", "2e6"}, bias, 1000000},
      {{"--off-course-bias", "2.5"}, bias, 2.5},
      {{"--off-course-scale", "-1000"}, scale, -100},
      {{"--off-course-scale", "1000"}, scale, 100},
      {{"--off-course-scale=-0.25"}, scale, -0.25},
      {{"--erode", "50"}, erode, 51200},
      {{"--erode", "1.0009"}, erode, 1024},
      {{"--erode", "1.0009765625"}, erode, 1025},
      {{"--erode", "1000"}, erode, 102400},
      {{"--erode", "-3"}, erode, 0},
  };
  // Every accepted value must also leave the log empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    reset();
    EXPECT_TRUE(parse(c.args));
    EXPECT_EQ(c.get(), c.expected);
    EXPECT_EQ(log.text(), "");
  }
}

// Integer options that fail report "not a valid integer", while some others report "Bad arg". nan
// and inf are rejected, as is 1e999, which overflows.
TEST_F(OptionsTest, FatalErrorsPrintOneMessage) {
  struct Case {
    Args args;
    std::string message;
  };
  // Never written to disk, so it cannot be a valid trackinfo file, whether it is given bare or
  // after --track.
  const std::string nope = dir.file("nope.trk");
  const std::vector<Case> cases = {
      {{"--port="}, "Parameter for --port is not a valid integer\n"},
      {{"--port", "abc"}, "Parameter for --port is not a valid integer\n"},
      {{"--port", "nan"}, "Parameter for --port is not a valid integer\n"},
      {{"--laps", "x"}, "Parameter for --laps is not a valid integer\n"},
      {{"--minutes", ""}, "Parameter for --minutes is not a valid integer\n"},
      {{"--track-interval", "-"}, "Parameter for --track-interval is not a valid integer\n"},
      {{"--next-track", "q"}, "Parameter for --next-track is not a valid integer\n"},
      {{"--next-track", "1"}, "At least one track must be set before --next-track\n"},
      {{"--max-cuts", "x"}, "Bad arg for --max-cuts\n"},
      {{"--max-clients", "x"}, "Bad arg for --max-clients\n"},
      {{"--max-players", "x"}, "Bad arg for --max-players\n"},
      {{"--min-version", "x"}, "Bad arg for --min-version\n"},
      {{"--reserved-clients", "x"}, "Bad arg for --reserved-clients\n"},
      {{"--reserve", "x"}, "Parameter for --reserve is not a valid integer\n"},
      {{"--max-updates", "x"}, "Parameter for --max-updates is not a valid integer\n"},
      {{"--rate", "x"}, "Parameter for --rate is not a valid integer\n"},
      {{"--fake-lag", "nan"}, "Bad arg for --fake-lag\n"},
      {{"--fake-loss", "x"}, "Bad arg for --fake-loss\n"},
      {{"--inactivity-timeout", "inf"}, "Bad arg for --inactivity-timeout\n"},
      {{"--admin", "x"}, "Parameter for --admin is not a valid integer\n"},
      {{"--marshal", "x"}, "Parameter for --marshal is not a valid integer\n"},
      {{"--off-course-bias", "-inf"}, "Bad arg for --off-course-bias\n"},
      {{"--off-course-scale", "1e999"}, "Bad arg for --off-course-scale\n"},
      {{"--erode", "nan"}, "Bad arg for --erode\n"},
      {{"--erode", "x"}, "Bad arg for --erode\n"},
      {{"--address", "10.0.0"}, "Parameter for --address is not a valid address\n"},
      {{"--redirect", std::string(128, 'r')}, "Redirect too long\n"},
      {{"--port"}, "Missing parameter for --port\n"},
      {{"--laps", "3", "--greeting"}, "Missing parameter for --greeting\n"},
      {{"--args-file"}, "Missing parameter for --args-file\n"},
      {{"--no-arcade=1"}, "Bad parameter \"--no-arcade=1\"\n"},
      {{"--portx=1"}, "Bad parameter \"--portx=1\"\n"},
      {{"--Port=1"}, "Bad parameter \"--Port=1\"\n"},
      {{"-weird.trk"}, "Bad parameter \"-weird.trk\"\n"},
      {{nope}, "\"" + nope + "\" is not a valid trackinfo file\n"},
      {{"--track", nope}, "\"" + nope + "\" is not a valid trackinfo file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    reset();
    EXPECT_FALSE(parse(c.args));
    EXPECT_EQ(log.text(), c.message);
  }
}

TEST_F(OptionsTest, StopsAtTheFirstError) {
  // Parsing stops at the bad --port: the first --laps 3 has been applied, while the later --laps 9
  // and --no-arcade never are.
  EXPECT_FALSE(parse({"--laps", "3", "--port", "bad", "--laps", "9", "--no-arcade"}));
  EXPECT_EQ(g_config.laps, 3);
  EXPECT_FALSE(g_config.no_arcade);
  EXPECT_EQ(log.text(), "Parameter for --port is not a valid integer\n");
}

TEST_F(OptionsTest, AddressPartsKeepTheirLowByte) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;  // host order
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true, 0x0A000001},
      {"10.0.0.1x", true, 0x0A000001},
      {"192.168.1.255", true, 0xC0A801FF},
      {"256.257.0.1", true, 0x00010001},
      {"0.0.0.0", true, 0},
      {"10.0.0.", false, 0},
      {"10..0.1", false, 0},
      {"10,0,0,1", false, 0},
      {"a.b.c.d", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    reset();
    EXPECT_EQ(parse({"--address="s + c.text}), c.ok);
    EXPECT_EQ(g_config.bind_address, c.address);
    EXPECT_EQ(log.text(), c.ok ? "" : "Parameter for --address is not a valid address\n");
  }
}

TEST_F(OptionsTest, TextOptionsKeepTheArgumentItself) {
  struct Case {
    const char* name;
    // A pointer to member, so one loop can check each text field of ServerConfig.
    const char* ServerConfig::*field;
  };
  const std::vector<Case> cases = {
      {"--password", &ServerConfig::password},
      {"--greeting", &ServerConfig::greeting},
      {"--ban-file", &ServerConfig::ban_file},
      {"--lineup-file", &ServerConfig::lineup_file},
      {"--results-file", &ServerConfig::results_file},
      {"--results-cmd", &ServerConfig::results_cmd},
      {"--demo-file", &ServerConfig::demo_file},
      {"--sendfile-prefix", &ServerConfig::sendfile_prefix},
      {"--xcmd-password", &ServerConfig::xcmd_password},
      {"--redirect", &ServerConfig::redirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The value after the name is taken whatever it looks like.
    ASSERT_TRUE(parse({c.name, "--admin"}));
    // A pointer comparison: the configuration holds argv's own text, not a copy of it.
    EXPECT_EQ(g_config.*c.field, argv[2]);
    EXPECT_EQ(g_config.admin_count, 0);

    ASSERT_TRUE(parse({c.name + "=a b"s, c.name + "="s}));
    EXPECT_STREQ(g_config.*c.field, "");
    // In the "=" form the field points just past the '=' inside that argument; an empty value is
    // allowed, and the later occurrence wins.
    EXPECT_EQ(g_config.*c.field, argv[2] + strlen(c.name) + 1);
  }
}

TEST_F(OptionsTest, RedirectOf127CharactersIsAccepted) {
  std::string text(127, 'r');
  // 127 characters are accepted, while 128 fail with "Redirect too long".
  EXPECT_TRUE(parse({"--redirect", text}));
  EXPECT_EQ(g_config.redirect, text);
}

TEST_F(OptionsTest, NoArcadeIsAFlag) {
  EXPECT_TRUE(parse({"--no-arcade"}));
  EXPECT_TRUE(g_config.no_arcade);
}

// ---- Lists ----

TEST_F(OptionsTest, FullListsWarnAndGoOn) {
  // Each list takes up to its limit; the next entry logs one warning and parsing goes on, so the
  // trailing --laps=9 still applies. The rejected value is limit+1, so the messages imply limits
  // of 100 admins and 1000 marshals and 1000 reserved uids.
  struct Case {
    const char* option;
    int limit;
    const char* message;
    int32_t (*count)();
    std::string (*last)();
  };
  const std::vector<Case> cases = {
      {"--admin", MAX_ADMINS, "Too many administrators - can't add uid 101\n",
       [] { return g_config.admin_count; },
       [] { return std::to_string(g_config.admins[MAX_ADMINS - 1]); }},
      {"--marshal", MAX_MARSHALS, "Too many marshals - can't add uid 1001\n",
       [] { return g_config.marshal_count; },
       [] { return std::to_string(g_config.marshals[MAX_MARSHALS - 1]); }},
      {"--reserve", MAX_RESERVED_UIDS, "Too many reserved slots - can't add uid 1001\n",
       [] { return g_config.reserved_count; },
       [] { return std::to_string(g_config.reserved_uids[MAX_RESERVED_UIDS - 1]); }},
      {"--extension", MAX_EXTENSIONS, "Too many extensions\n",
       [] { return g_config.extension_count; },
       [] { return std::string(g_config.extensions[MAX_EXTENSIONS - 1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    reset();
    Args args;
    for (int i = 1; i <= c.limit + 1; ++i) {
      args.push_back(c.option);
      args.push_back(std::to_string(i));
    }
    args.push_back("--laps=9");
    EXPECT_TRUE(parse(args));
    EXPECT_EQ(log.text(), c.message);
    EXPECT_EQ(c.count(), c.limit);
    EXPECT_EQ(c.last(), std::to_string(c.limit));
    EXPECT_EQ(g_config.laps, 9);
  }
}

TEST_F(OptionsTest, AdminRepeatsAreKeptMarshalRepeatsAreNot) {
  // Admin uids are stored as often as given, while a marshal uid already in the list is dropped.
  EXPECT_TRUE(parse({"--admin", "5", "--admin=5", "--marshal", "5", "--marshal", "6", "--marshal=5"}));
  EXPECT_EQ(std::vector<int32_t>(g_config.admins, g_config.admins + g_config.admin_count),
            (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(std::vector<int32_t>(g_config.marshals, g_config.marshals + g_config.marshal_count),
            (std::vector<int32_t>{5, 6}));
}

// ---- Tracks ----

TEST_F(OptionsTest, TracksCaptureTheSettingsInForce) {
  // A track takes the laps, minutes and interval in force where it appears: a gets laps 3,
  // race_ticks 0 and the default interval 60, while b gets laps 7, 2*60*128 ticks and 180 s. The
  // settings after b reach no track.
  std::string a = track("a.trk");
  std::string b = track("b.trk");
  ASSERT_TRUE(parse({"--laps", "3", a, "--laps", "7", "--minutes", "2", "--track-interval=3",
                     "--track=" + b, "--minutes", "20", "--laps", "1"}));
  ASSERT_EQ(g_tracks.count, 2);
  const TrackEntry& ta = g_tracks.entries[0];
  const TrackEntry& tb = g_tracks.entries[1];
  // argv[3] is a, since argv[0] is the program name, so the entry's path points at the argument
  // itself.
  EXPECT_EQ(ta.path, argv[3]);
  EXPECT_EQ(ta.laps, 3);
  EXPECT_EQ(ta.race_ticks, 0);
  EXPECT_EQ(ta.interval, 60);
  // By default next is the entry's index plus one, so the last entry's next equals the track
  // count.
  EXPECT_EQ(ta.next, 1);
  EXPECT_STREQ(tb.path, b.c_str());
  EXPECT_EQ(tb.laps, 7);
  EXPECT_EQ(tb.race_ticks, 2 * 60 * 128);
  EXPECT_EQ(tb.interval, 180);
  EXPECT_EQ(tb.next, 2);
}

TEST_F(OptionsTest, DoubleDashMakesEverythingAfterItATrack) {
  track("-weird.trk");
  std::filesystem::path saved = std::filesystem::current_path();
  // The relative path "-weird.trk" must resolve inside the temp directory, and the old directory
  // is restored before any assertion can stop the test.
  std::filesystem::current_path(dir.path());
  bool weird = parse({"--", "-weird.trk"});
  std::filesystem::current_path(saved);
  EXPECT_TRUE(weird);
  ASSERT_EQ(g_tracks.count, 1);
  EXPECT_STREQ(g_tracks.entries[0].path, "-weird.trk");

  reset();
  EXPECT_TRUE(parse({"--laps", "2", "--"}));
  EXPECT_EQ(g_tracks.count, 0);
  EXPECT_EQ(g_config.laps, 2);

  reset();
  EXPECT_FALSE(parse({"--", "--port=1"}));
  EXPECT_EQ(log.text(), "\"--port=1\" is not a valid trackinfo file\n");
  // After "--", "--port=1" is read as a track path, so port keeps its default of 19800.
  EXPECT_EQ(g_config.port, 19800);
}

TEST_F(OptionsTest, TooManyTracksIsFatal) {
  // MAX_TRACKS copies of the same path are accepted; one more is fatal and the count stays at
  // MAX_TRACKS.
  Args args(MAX_TRACKS, track("a.trk"));
  EXPECT_TRUE(parse(args));
  EXPECT_EQ(g_tracks.count, MAX_TRACKS);
  args.push_back(args.back());
  reset();
  EXPECT_FALSE(parse(args));
  EXPECT_EQ(log.text(), "Too many tracks\n");
  EXPECT_EQ(g_tracks.count, MAX_TRACKS);
}

TEST_F(OptionsTest, NextTrackSetsTheLastTracksSuccessor) {
  struct Case {
    const char* arg;
    int32_t next;
  };
  // A value of 0 or more is stored as given. A negative value is added to the last track's index:
  // with three tracks that index is 2, so -1 gives 1, -2 gives 0 and -3 gives -1.
  const std::vector<Case> cases = {
      {"0", 0}, {"-1", 1}, {"-2", 0}, {"-3", -1}, {"7", 7},
  };
  std::string a = track("a.trk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    reset();
    ASSERT_TRUE(parse({a, a, a, "--next-track", c.arg}));
    EXPECT_EQ(g_tracks.entries[0].next, 1);
    EXPECT_EQ(g_tracks.entries[1].next, 2);
    EXPECT_EQ(g_tracks.entries[2].next, c.next);
  }
  // Only the track added last is touched; later tracks get the usual index.
  reset();
  // --next-track changes only the entry added just before it; the second track still gets its
  // usual next of 2.
  ASSERT_TRUE(parse({a, "--next-track=5", a}));
  EXPECT_EQ(g_tracks.entries[0].next, 5);
  EXPECT_EQ(g_tracks.entries[1].next, 2);
}

// ---- Arguments files ----

TEST_F(ArgsFileTest, TokensAreSplitAndInsertedBeforeTheRest) {
  // Tokens are split on space, tab, CR, LF, form feed and backspace but not on vertical tab.
  // Double quotes keep blanks and newlines and join the text next to them, and a quote left open
  // runs to the end of the file. A NUL byte ends the content, so "tail" is never read.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> extensions;  // before the one from the command line
  };
  const std::vector<Case> cases = {
      {"quoted blank", "--extension \"a b\"", {"a b"}},
      {"stretches join", "--extension=x\"y z\"w --extension a\"\"b", {"xy zw", "ab"}},
      {"empty quotes", "--extension \"\" --extension q", {"", "q"}},
      {"two empty quotes", "--extension \"\"\"\"", {""}},
      {"quote runs to end", "--extension \"open\nto end", {"open\nto end"}},
      {"separators", "--extension\ta\f--extension\rb\b--extension\nc \r\n", {"a", "b", "c"}},
      {"vertical tab is text", "--extension a\vb", {"a\vb"}},
      {"binary bytes", "--extension \x01\x7f\xff--x\0tail"s, {"\x01\x7f\xff--x"}},
      {"empty file", "", {}},
      {"only separators", " \t\r\n\f\b ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::string path = dir.write("args", c.content);
    // The file's tokens are placed before the remaining command-line arguments, so "after" is
    // always the last extension.
    EXPECT_TRUE(parse({"--args-file", path, "--extension", "after"}));
    std::vector<std::string> expected = c.extensions;
    expected.push_back("after");
    EXPECT_EQ(extensions(), expected);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(ArgsFileTest, NestedFilesKeepArgumentOrder) {
  std::string inner = dir.write("inner", "--extension g0 --greeting");
  std::string outer = dir.write("outer", "--extension f0 --args-file=" + inner + " hello --extension f1");
  ASSERT_TRUE(parse({"--extension", "c0", "--args-file", outer, "--extension", "c1"}));
  // Each file's tokens take the place of its --args-file option, giving the order c0 f0 g0 f1 c1.
  EXPECT_EQ(extensions(), (std::vector<std::string>{"c0", "f0", "g0", "f1", "c1"}));
  // A value option at the end of a file takes the argument that follows it.
  EXPECT_STREQ(g_config.greeting, "hello");
}

TEST_F(ArgsFileTest, TrackPathMayHoldABlank) {
  std::string spaced = track("my track.trk");
  // Quoting the path keeps the blank in "my track.trk", so it stays a single track argument with
  // laps 4.
  std::string args = dir.write("args", "--laps 4 \"" + spaced + "\"");
  ASSERT_TRUE(parse({"--args-file=" + args}));
  ASSERT_EQ(g_tracks.count, 1);
  EXPECT_STREQ(g_tracks.entries[0].path, spaced.c_str());
  EXPECT_EQ(g_tracks.entries[0].laps, 4);
}

TEST_F(ArgsFileTest, RepeatingAFileIsNotACycle) {
  std::string leaf = dir.write("leaf", "--extension x");
  std::string twice = dir.write("twice", "--args-file " + leaf + " --args-file " + leaf);
  // Including the same file more than once, when it does not include itself, is accepted, so leaf
  // is read four times and gives four extensions.
  EXPECT_TRUE(parse({"--args-file", twice, "--args-file", twice}));
  EXPECT_EQ(g_config.extension_count, 4);
  EXPECT_EQ(log.text(), "");
}

TEST_F(ArgsFileTest, CyclesAreStopped) {
  // The self reference is spelled differently from the command line's path.
  std::string self = dir.write("self", "--extension s --args-file " + dir.path() + "/./self");
  EXPECT_FALSE(parse({"--args-file", self}));
  EXPECT_EQ(log.text(), "Arguments file " + dir.path() + "/./self includes itself\n");

  reset();
  std::string a = dir.file("a");
  std::string b = dir.write("b", "--extension b --args-file " + a);
  dir.write("a", "--extension a --args-file " + b);
  EXPECT_FALSE(parse({"--args-file", a}));
  EXPECT_EQ(log.text(), "Arguments file " + a + " includes itself\n");
  // Extensions a and b were added before the cycle was found, and they stay.
  EXPECT_EQ(extensions(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ArgsFileTest, NestingStopsBelowSixteenLevels) {
  // Writes a chain of n files, each naming the next; returns the first.
  auto chain = [&](int n) {
    std::string next;
    for (int i = n; i >= 1; --i) {
      std::string content = i == n ? "--extension deepest" : "--args-file " + next;
      next = dir.write("level" + std::to_string(i), content);
    }
    return next;
  };
  // A chain of 16 files is read to the end; with 17 the error names level17 and no extension is
  // added, because the deepest file is never reached.
  EXPECT_TRUE(parse({"--args-file", chain(16)}));
  EXPECT_EQ(extensions(), (std::vector<std::string>{"deepest"}));

  reset();
  EXPECT_FALSE(parse({"--args-file", chain(17)}));
  EXPECT_EQ(log.text(), "Arguments files nested more than 16 deep at " + dir.file("level17") + "\n");
  EXPECT_EQ(g_config.extension_count, 0);
}

TEST_F(ArgsFileTest, UnreadableFilesAreFatal) {
  // A missing file and a directory both fail with "Can't open", and the later --laps 9 is not
  // applied, so laps stays at its default of 5.
  const std::vector<std::string> paths = {dir.file("absent"), dir.path()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    reset();
    EXPECT_FALSE(parse({"--args-file", path, "--laps", "9"}));
    EXPECT_EQ(log.text(), "Can't open " + path + "\n");
    EXPECT_EQ(g_config.laps, 5);
  }
}

TEST_F(ArgsFileTest, TenMegabyteFile) {
  std::string content;
  while (content.size() < 10 * 1024 * 1024) content += "--marshal 7\n";
  content += "--extension end";
  // Over 10 MB of repeated "--marshal 7" still parses, and the repeated marshal uid is kept only
  // once.
  EXPECT_TRUE(parse({"--args-file", dir.write("big", content)}));
  EXPECT_EQ(g_config.marshal_count, 1);
  EXPECT_EQ(extensions(), (std::vector<std::string>{"end"}));
  EXPECT_EQ(log.text(), "");
}

}  // namespace
