// Writes the seed corpora of the fuzz targets: valid inputs in each
// target's input format, and every one of them cut short at each field
// boundary, so the fuzzer starts from messages the server understands and
// from every way they can end early.
//
//   fuzz_seeds OUT_DIR   writes OUT_DIR/<target>/<n> for every target
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// An input as a list of fields; seeds end after each of them.
using Fields = std::vector<std::string>;

// Stores v little-endian, low byte first, as the targets read it: 2500 (0x09C4) becomes C4 09 00
// 00.
std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Same order in two bytes: 4000 (0x0FA0) becomes A0 0F.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string b(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// A length byte and the text.
std::string t(const std::string& s) { return b(static_cast<uint8_t>(s.size())) + s.substr(0, 255); }

// Writes one target's seeds into OUT_DIR/<name>, skipping any input it has already seen. Several
// cut lists share prefixes, so duplicates are common: every ban seed starts with the same target
// byte.
class Corpus {
 public:
  // The mkdir result is ignored, so a directory that already exists is reused. If it cannot be
  // made, each later fopen fails and add reports that failure through perror.
  Corpus(const std::string& out, const char* name) : dir_(out + "/" + name) { mkdir(dir_.c_str(), 0755); }
  // Counts distinct seeds, including any whose file could not be opened, because seen_ takes the
  // input before fopen runs.
  ~Corpus() { printf("%s: %zu seeds\n", dir_.c_str(), seen_.size()); }

  void add(const std::string& bytes) {
    // Empty inputs are never written, and a repeated input neither gets a file nor uses up a
    // number.
    if (bytes.empty() || !seen_.insert(bytes).second) return;
    // The set size after insertion numbers the files, so the first file is seed-1. A failed open
    // still uses its number, so a later seed never overwrites another.
    std::string path = dir_ + "/seed-" + std::to_string(seen_.size());
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
      perror(path.c_str());
      return;
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  // The whole input and each of its prefixes that ends on a field.
  void add_cut(const Fields& fields) {
    // For fields {A, B, C} this writes A, AB and ABC, each through add's duplicate check.
    std::string s;
    for (const std::string& f : fields) {
      s += f;
      add(s);
    }
  }

 private:
  std::string dir_;
  // Every input offered so far, which is how the duplicate check works.
  std::set<std::string> seen_;
};

// ---- fuzz_datagram: records of [control][length][bytes] ----

constexpr uint8_t FIX_HEADER = 0x08;
// Control-byte bits, combined with a source value in the low three bits: FIX_HEADER | FROM_SLOT is
// 0x0F, and adding FIX_CONTENT makes 0x1F.
constexpr uint8_t FIX_CONTENT = 0x10;
constexpr uint8_t FROM_SLOT = 7;
constexpr uint8_t FROM_LOOPBACK = 6;

// A client datagram as fields: type, then the header, then the rest.
Fields client(uint8_t type, uint8_t slot, const Fields& rest) {
  // The type byte, the slot byte padded to four bytes and a zero u32 are separate fields, so cuts
  // can fall inside the header.
  Fields f{b(type), b(slot) + std::string(3, '\0'), u32(0)};
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// The length is a single byte holding the size of bytes.
std::string record(uint8_t control, const std::string& bytes) {
  return b(control) + b(static_cast<uint8_t>(bytes.size())) + bytes;
}

// Each message is cut at its field boundaries, and every cut is wrapped in its own record. The
// length byte therefore always matches the shortened bytes, and the cuts shorten messages rather
// than producing a broken record.
void datagram_seeds(const std::string& out) {
  Corpus c(out, "fuzz_datagram");
  const uint8_t fix = FIX_HEADER | FROM_SLOT;
  struct Message {
    uint8_t control;
    Fields fields;
  };
  // Only the first 36 of these 39 bytes go into the type-11 message.
  std::string record39(39, '\x11');
  std::vector<Message> messages = {
      {1, {b(0), u32(0), u32(2500), u32(8), std::string(8, '\0')}},
      {1, {b(0), u32(1), u32(1001), u32(8), std::string(8, '\0')}},
      {fix, client(3, 0, {u32(0), u32(2600), std::string(24, '\0'), "yz250f|red\n7\nNew Rider"})},
      {fix | FIX_CONTENT, client(3, 8, {u32(0), u32(1001), std::string(24, '\0'), "kx450|x\n1\nAdmin"})},
      {fix, client(5, 3, {u32(3)})},
      {fix, client(7, 3, {u32(3), u32(2)})},
      {fix, client(9, 2, {u32(3)})},
      {fix, client(11, 3, {u32(3), u32(300), u32(301), record39.substr(0, 36), "\x01\x02", "\x03"})},
      {fix, client(13, 3, {u32(1)})},
      {fix, client(14, 1, {u32(3)})},
      {fix, client(15, 2, {})},
      {fix | FIX_CONTENT, client(17, 6, {u32(0), b(19), "hello all"})},
      {fix | FIX_CONTENT, client(17, 6, {u32(0), b(19), "server,", "listplayers"})},
      {fix | FIX_CONTENT, client(17, 6, {u32(0), b(19), "server,", "kick 3"})},
      {fix | FIX_CONTENT, client(17, 3, {u32(0), b(21), u32(3), u32(1), u32(200)})},
      {fix | FIX_CONTENT, client(17, 6, {u32(0), b(24), "sendfile"})},
      {fix | FIX_CONTENT, client(17, 6, {u32(0), b(24), "sendpart ", "1-", "DATA"})},
      {fix | FIX_CONTENT, client(17, 6, {u32(0), b(24), "namefile ", "abc.txt"})},
      {fix | FIX_CONTENT, client(17, 3, {u32(0), b(27), u32(3), "erosion"})},
      {fix | FIX_CONTENT, client(17, 2, {u32(0), b(3), "cr500|y\n", "9\n", "Renamed"})},
      {fix | FIX_CONTENT, client(18, 1, {u32(0)})},
      {FROM_LOOPBACK, {b(120), "xp", "listplayers"}},
  };
  // After the cut seeds, every whole record is joined into one seed, so several messages also
  // arrive in one input.
  std::string all;
  for (const Message& m : messages) {
    std::string whole;
    for (const std::string& f : m.fields) {
      whole += f;
      c.add(record(m.control, whole));
    }
    all += record(m.control, whole);
  }
  c.add(all);
}

// ---- fuzz_session: steps of an opcode and its operands ----

enum Op : uint8_t { PASSES, JUMP, CONNECT, IDENTIFY, SEND, RELIABLE, ACK, CONSOLE, REMOTE, RAW };

Fields step(Op op, const std::string& operands) { return {b(op) + operands}; }

void session_seeds(const std::string& out) {
  Corpus c(out, "fuzz_session");
  // Concatenates step lists while keeping each step its own field, so add_cut cuts only between
  // whole steps.
  auto join = [](std::initializer_list<Fields> parts) {
    Fields all;
    for (const Fields& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Client 0 joins and races, client 1 is an administrator by password.
  Fields race = join({
      step(CONNECT, b(0) + b(0x0C) + b(8)), step(PASSES, b(1)),
      step(IDENTIFY, b(0) + b(0x0C) + t("yz250f|blue\n12\nAlice")), step(PASSES, b(2)),
      step(SEND, b(0) + b(0) + b(1) + t("")),                     // roster_first
      step(SEND, b(0) + b(2) + b(1) + t("")),                     // ready
      step(PASSES, b(15)),
      step(SEND, b(0) + b(3) + b(1) + t(std::string(40, '\x05'))),  // state update
      step(RELIABLE, b(0) + b(0) + b(0) + t("hello")),
      step(RELIABLE, b(0) + b(0x42) + b(0) + t(u32(1) + u32(100))),  // progress
      step(ACK, b(0) + b(0)), step(PASSES, b(15)),
      step(SEND, b(0) + b(4) + b(1) + t("")),                     // restart vote
      step(PASSES, b(3)),
      step(SEND, b(0) + b(6) + b(0) + t("")),                     // disconnect
      step(PASSES, b(15)),
  });
  Fields admin = join({
      step(CONNECT, b(1) + b(0x01) + b(8)), step(PASSES, b(0)),
      step(IDENTIFY, b(1) + b(0x01) + t("kx450|red\n1\nBoss")), step(PASSES, b(1)),
      step(RELIABLE, b(1) + b(0x80) + b(0) + t("lock")),
      step(RELIABLE, b(1) + b(0x80) + b(2) + t("listplayers")),
      step(RELIABLE, b(1) + b(3) + b(0) + t("sendfile")),
      step(RELIABLE, b(1) + b(3) + b(0) + t("sendpart 0-abc")),
      step(RELIABLE, b(1) + b(3) + b(0) + t("namefile up.txt")),
      step(ACK, b(1) + b(3)), step(PASSES, b(4)),
      step(CONSOLE, t("listplayers")), step(CONSOLE, t("at +1 broadcast later")),
      step(REMOTE, b(1) + t(" kick 0")), step(JUMP, u16(70)), step(PASSES, b(15)),
  });
  // Six clients connect and identify. The second byte is i << 1, giving 0, 2, 4, 6, 8, 10. Each
  // step returns a one-field list, and [0] takes that field.
  Fields crowd;
  for (uint8_t i = 0; i < 6; ++i) {
    Fields join_one = {step(CONNECT, b(i) + b(static_cast<uint8_t>(i << 1)) + b(8))[0],
                       step(PASSES, b(0))[0],
                       step(IDENTIFY, b(i) + b(static_cast<uint8_t>(i << 1)) + t("rm250\n" + std::to_string(i) + "\nR"))[0]};
    crowd.insert(crowd.end(), join_one.begin(), join_one.end());
  }
  // The crowd, followed by two long clock jumps, a console shutdown and a raw step.
  Fields idle = join({crowd, step(PASSES, b(8)), step(JUMP, u16(4000)), step(JUMP, u16(4000)),
                      step(CONSOLE, t("shutdown")), step(PASSES, b(15)), step(RAW, b(2) + t("\x0f"))});
  c.add_cut(race);
  c.add_cut(admin);
  c.add_cut(idle);
  // The cuts that end inside the race part are the same as race's own cuts, so Corpus drops them;
  // only the admin part adds new seeds.
  c.add_cut(join({race, admin}));
}

// ---- fuzz_command: issuer byte, then lines ----

void command_seeds(const std::string& out) {
  Corpus c(out, "fuzz_command");
  const char* lines[] = {
      "spectate", "spec", "play", "listtracks", "listplayers Rider", "debugplayers", "gate 5", "kick 3",
      "kick s0", "restart", "norestart", "lock", "unlock", "lockgate", "unlockgate", "forceplay all",
      "forceplay s0 3003", "forcespec s3", "forcegate s0 3 s3 200", "ignore specs", "allignore all",
      "mute 3003 5", "mute all", "unmute", "maxclients 20 2", "maxplayers 8", "maxupdates 64",
      "serverrate 50000", "reserve 55 s0", "unreserve all", "settrack 1", "nexttrack",
      "ban 3000 30 cheating (name=Guest)", "ban s3 cheater", "listbans", "broadcast hello everyone",
      "broadcastto s0 psst", "exec s1", "exec s2", "exec s3", "exec bad", "at +1 lock",
      "at 1700000005 broadcast tick", "clearschedule", "listschedule", "clearclass", "homologate yz250f",
      "addtrack 2 3 1 b.trk", "removetrack 0", "addmarshal 3003 s0", "removemarshal 1002",
      "clearmarshals", "listmarshals", "knockout 3:00", "erode 1.5", "shutdown", "hello a;b|c`d`$(e)",
      "mark ${uid}", "run x", "open y", "say \"quoted\"", "nobody", "kick", "Kick 3",
  };
  // Each line is offered with issuer bytes 0 to 3.
  for (uint8_t issuer = 0; issuer < 4; ++issuer) {
    for (const char* line : lines) {
      Fields f{b(issuer)};
      std::string text = line;
      // Splits after each space and keeps the space on the piece before it. With the issuer byte
      // first, "kick 3" gives seeds of the issuer byte alone, then "kick ", then "kick 3".
      for (size_t at = 0; at < text.size();) {
        size_t space = text.find(' ', at);
        size_t end = space == std::string::npos ? text.size() : space + 1;
        f.push_back(text.substr(at, end - at));
        at = end;
      }
      c.add_cut(f);
    }
  }
  // One input of several lines from issuer 0. Each piece ends in a newline, so cuts fall between
  // whole lines.
  c.add_cut({b(0), "homologate kx450\n", "homologate yz250f\n", "restart\n", "at +0 hello now\n",
             "addmarshal 3003\n", "listmarshals"});
}

// ---- fuzz_parsers: sub-target byte, then its text ----

Fields words(uint8_t target, const std::string& text, char separator) {
  // The same split as command_seeds, but on any separator and with the sub-target byte first. For
  // example, words(1, "a\nb", '\n') gives {b(1), "a\n", "b"}.
  Fields f{b(target)};
  for (size_t at = 0; at < text.size();) {
    size_t sep = text.find(separator, at);
    size_t end = sep == std::string::npos ? text.size() : sep + 1;
    f.push_back(text.substr(at, end - at));
    at = end;
  }
  return f;
}

void parser_seeds(const std::string& out) {
  Corpus c(out, "fuzz_parsers");
  // 0: arguments files.
  for (const char* args : {
           "--port 19801 --address=10.0.0.1x --laps 3 a.trk --minutes 20 b.trk --next-track -1",
           "--max-clients 500 --max-players 0 --reserved-clients 3 --reserve 7 --max-updates 1 --rate 10",
           "--fake-lag 250 --fake-loss -5 --inactivity-timeout 1 --admin 1 --marshal 2 --marshal 2",
           "--off-course-bias 5 --off-course-scale -1000 --erode 50 --password --admin --greeting=\"Hi there\"",
           "--ban-file bans --lineup-file l --results-file r --results-cmd \"do it\" --demo-file d --no-arcade",
           "--sendfile-prefix up --xcmd-password x --extension \"++hi:echo ${uid}\" --args-file inc",
           "--args-file self", "--redirect example.org:19800", "-- -weird.trk", "\"\" --port= --port",
           "--track bad.trk", "--next-track 1", "--no-arcade=1 --laps", "--erode nan --rate 1e99",
       }) {
    // Cut at each space, so an arguments file can end after any word. The first cut, the target
    // byte alone, gives an empty arguments file.
    c.add_cut(words(0, args, ' '));
  }
  // 1: trackinfo files.
  for (const char* info : {
           "dir=hillside\nlongname=Hillside National\nfirstlap=40\nnormallap=36\ngatecount=40\nholeshotindex=2\n"
           "hash=a0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3\n",
           "dir=track name\r\nfirstlap=1\r\nnormallap=2\r\nhash=\r\n",
           "hash=0123456789abcdef0123456789abcdef01234567ff\ngatecount=500\nfirstlap= -3x\n",
           "hash=12zz34\ngatecount=x\nDir=a\nhash =b\n",
       }) {
    // Cut at each newline, so a trackinfo file can end after any line.
    c.add_cut(words(1, info, '\n'));
  }
  // A dir value of 1500 characters, added only whole and never cut.
  std::string long_line = "dir=" + std::string(1500, 'd') + "\nfirstlap=1\n";
  c.add(b(1) + long_line);
  // 2: ban files: clock, clock offset, uid, ip, memory flags, minutes, reason, file.
  std::string ban_file =
      "0 1234 cheating\n"
      "ip 0 10.0.0.256 spoofer\n"
      "2147483647 1234 ends at 2^31-1\n"
      "2147483648 1234 ends at 2^31\n"
      "4294967295 1234 ends at 2^32-1\n"
      "4294967296 1234 past 2^32\n"
      "1700090061 1234 a day (mute)\n"
      "0 1234 (name=Guest) // comment\n"
      "-1 1234 negative\n";
  for (uint8_t clock = 0; clock < 8; ++clock) {
    // The clock byte picks kClocks[clock % 8], and the offset is 0. Memory byte 3 sets bits 0 and
    // 1, so fuzz_bans adds a memory ban of 10 minutes on this same uid before reading the file.
    Fields f = {b(2), b(clock), b(0), u32(1234), u32(0x0A000005), b(3), u32(10), t("memory (mute)")};
    Fields lines = words(2, ban_file, '\n');
    // Skips the first element that words adds, the target byte, because f already starts with it
    // and the file must follow the reason directly.
    f.insert(f.end(), lines.begin() + 1, lines.end());
    c.add_cut(f);
  }
  // Clock 3 is 4294967295, and offset 0xFF reads as int8_t -1, giving a wall clock of 4294967294.
  // The ban lasts the largest int32 number of minutes.
  c.add_cut({b(2), b(3), b(0xFF), u32(77), u32(0), b(3), u32(0x7FFFFFFF), t("long"), "4294967295 77 x\n"});
  // 0x80000000 becomes the lowest int32 after the cast in fuzz_bans, so this is a negative ban
  // length.
  c.add_cut({b(2), b(0), b(0), u32(77), u32(0), b(3), u32(0x80000000), t("past"), "ip 0 0.0.0.0\n"});
  // 3: rider info: flags, first text, ban reason, new text.
  c.add_cut({b(3), b(1), t("yz250f|red\n12\nAlice"), t("(name=Guest)(mute)"), "kx450|blue\n", "7\n", "Bob"});
  // Flag bit 1 locks the name before the update. The update is 300 x's followed by a number and a
  // name.
  c.add_cut({b(3), b(2), t("a\n1\n" + std::string(200, 'n')), t(""), std::string(300, 'x') + "\n1\nZ"});
  // Escape bytes in the first text, which remove_escapes strips, and in the update, including a
  // name that ends in one.
  c.add_cut({b(3), b(0), t("\x1b[31mred\x1b[0m\n5\nEsc"), t(""), "\x1b[1mbold\n\x1b" "5\nName\x1b"});
  // A long update, added only whole, for store_rider_info's length limit.
  c.add(b(3) + b(0) + t("x") + t("") + std::string(511, 'y'));
  // 4: class lists: setup, list, riders (flags, gate preference, info).
  auto rider = [](uint8_t flags, uint8_t gate, const std::string& info) { return b(flags) + b(gate) + t(info); };
  // Setup 0x1D picks kGateTracks[29 % 3], which is g1.trk, and sets max_players to 1 + (29 >> 2) %
  // 12 = 8. The rider flags cover a spectator (1), an old client (4), sitting out (8),
  // black-flagged (16) and a zombie (3).
  c.add_cut({b(4), b(0x1D), u16(17), "yz250f|kx450|cr5", rider(0, 10, "yz250f|red\n1\nA"),
             rider(0, 10, "kx450(2t)\n2\nB"), rider(0, 200, "rm250\n3\nC"), rider(4, 0, "old\n4\nD"),
             rider(1, 5, "yz125\n5\nE"), rider(8, 5, "x\n6\nF"), rider(16, 5, "x\n7\nG"), rider(3, 5, "z\n8\nZ")});
  std::string long_class(300, 'c');
  // A 300-character class entry with a 240-character rider name. The last rider's info has no
  // newline, so it has no number or name.
  c.add_cut({b(4), b(0x01), u16(static_cast<uint16_t>(long_class.size())), long_class,
             rider(0, 158, "bike\n1\n" + std::string(240, 'n')), rider(0, 159, "bike")});
  // 5: file transfer: prefix, then messages of sender and text.
  for (uint8_t prefix = 0; prefix < 4; ++prefix) {
    // The prefix byte picks kPrefixes[prefix % 4], and 3 takes the long prefix. Sender bytes 0 and
    // 1 are the admin slots 0 and 1, while 2 and 3 are the non-admin slots 2 and 4. The 13-byte
    // string keeps its embedded NUL.
    c.add_cut({b(5), b(prefix), b(0) + t("sendfile"), b(0) + t("sendpart 1-hello"), b(0) + t(std::string("sendpart 2-\0x", 13)),
               b(0) + t("namefile a.b_c"), b(2) + t("sendfile"), b(1) + t("sendfile x"),
               b(1) + t("namefile ../evil"), b(0) + t("sendfile"), b(0) + t("sendfile"),
               b(0) + t("namefile  two"), b(3) + t("namefile z")});
  }
}

}  // namespace

// Exits with 2 unless exactly one directory is given. An OUT_DIR that already exists is reused,
// and seeds already in it are overwritten only where the names match.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  std::string out = argv[1];
  mkdir(out.c_str(), 0755);
  datagram_seeds(out);
  session_seeds(out);
  command_seeds(out);
  parser_seeds(out);
  return 0;
}
