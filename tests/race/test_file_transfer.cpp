/*
 * Drives the upload control words sendfile, sendpart and namefile through handle_reliable as slot
 * 7, an administrator, and checks the queued replies and the files left in the prefix and working
 * directories. SetUp changes the working directory to a temporary one, where sendfile creates
 * tmpfile.slot007, and TearDown changes it back. Each step calls control to inject one kind-24
 * reliable datagram, then replies to collect only the messages queued since the previous call, so
 * each expected list covers a single step.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "net/reliable.h"
#include "net/slots.h"
#include "net/transport.h"
#include "tests/support/client.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Replies = std::vector<std::string>;

// Each reply is compared with its kind byte first: the refusal carries kind 24, as control words
// do, and the rights message carries kind 19, as text does.
const std::string kDenied = "\x18senddenied";
const std::string kNoRights = "\x13Permission denied";

// An administrator uploading into a prefix directory, with the server's
// working directory (where the temporary file lives) elsewhere.
class FileTransferTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  TempDir uploads;
  TempDir work;
  std::string prefix_;
  std::string saved_cwd_;
  // Counts, per slot, the queued messages that replies has already returned, so that later calls
  // return only new ones.
  size_t seen_[MAX_SLOTS] = {};

  void SetUp() override {
    reset_transport();
    saved_cwd_ = fs::current_path().string();
    // Because the temporary file is created in the current directory, an empty listing of work
    // shows that it was removed.
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    // The prefix is placed before the name exactly as given, which is why it ends in a slash and
    // why the length cases count prefix bytes.
    use_prefix(uploads.path() + "/");
    Slot& admin = client(7, SLOT_PLAYER);
    // Listing the uid as an administrator is what allows slot 7 to upload, while other slots get
    // kNoRights and kDenied.
    g_config.admins[g_config.admin_count++] = admin.uid;
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_.c_str()), 0); }

  void use_prefix(const std::string& prefix) {
    prefix_ = prefix;
    g_config.sendfile_prefix = prefix_.c_str();
  }

  Slot& client(int n, int32_t status) {
    Slot& s = seat_client(n, status, IpAddress{0x0A000002, static_cast<uint16_t>(5000 + n)});
    s.uid = 300 + n;
    return s;
  }

  void control(int n, const std::string& body) {
    Slot& s = slot_at(n);
    // The datagram carries kind 24 and the slot's current reliable_in_seq.
    std::vector<uint8_t> d = reliable_datagram(static_cast<uint32_t>(n), s.session_id, s.reliable_in_seq, 24, body);
    handle_reliable(d.data(), static_cast<int>(d.size()), s.address);
  }

  // The messages queued to the slot since the last call.
  Replies replies(int n) {
    Replies all;
    for (const ReliableMessage* m = slot_at(n).reliable_queue; m != nullptr; m = m->next) {
      // Drops the first five bytes of each queued datagram, which leaves the kind byte and the
      // text that the expected Replies hold.
      all.emplace_back(reinterpret_cast<const char*>(m->datagram) + 5, static_cast<size_t>(m->length - 5));
    }
    // For example, with three messages queued and seen_[n] at 1, this returns the last two and
    // sets seen_[n] to 3.
    Replies fresh(all.begin() + static_cast<long>(seen_[n]), all.end());
    seen_[n] = all.size();
    return fresh;
  }

  std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  // sendfile and one piece, replies taken.
  void open_with(int n, const std::string& data) {
    control(n, "sendfile");
    control(n, "sendpart 1-" + data);
    // Discards the ready, initiated and byte-count replies so that a test sees only what follows.
    replies(n);
  }
};

TEST_F(FileTransferTest, PiecesEndUpByteForByteUnderThePrefix) {
  control(7, "sendfile");
  EXPECT_EQ(replies(7), (Replies{"\x18sendready", "\x13" "File transfer initiated"}));
  EXPECT_TRUE(fs::exists(work.file("tmpfile.slot007")));

  const std::string first = "\x00\xff-\x01\n"s;  // a "-" inside the data is data
  const std::string second = "\xff\x00\x00 z\x00"s;
  // Text between sendpart and the first "-" is ignored, so "1 of 2", "x" and "3" all append. The
  // reply gives the running total: 5 bytes, then 5 + 6 = 11, which the empty piece leaves at 11.
  control(7, "sendpart 1 of 2-" + first);
  control(7, "sendpart x-" + second);
  control(7, "sendpart 3-");  // an empty piece
  EXPECT_EQ(replies(7), (Replies{"\x13" "5 bytes transferred", "\x13" "11 bytes transferred",
                                 "\x13" "11 bytes transferred"}));

  // Blanks after namefile are skipped. On success the temporary file ends up under the prefix, the
  // working directory is empty and upload_file is cleared.
  control(7, "namefile   a.b_c");
  EXPECT_EQ(replies(7), Replies{"\x13" "File transfer complete"});
  EXPECT_EQ(read_file(uploads.file("a.b_c")), first + second);
  EXPECT_TRUE(listing(work.path()).empty());
  EXPECT_EQ(slot_at(7).upload_file, nullptr);
}

TEST_F(FileTransferTest, SendfileAgainCancelsAndStartsOver) {
  open_with(7, "old");
  // A second sendfile while a transfer is open sends a cancel notice ahead of the usual two
  // replies, and only "new" reaches the file.
  control(7, "sendfile");
  EXPECT_EQ(replies(7), (Replies{"\x13Previous transfer canceled", "\x18sendready", "\x13" "File transfer initiated"}));
  control(7, "sendpart 1-new");
  control(7, "namefile f");
  EXPECT_EQ(read_file(uploads.file("f")), "new");
}

// The replies may find the queue full: the slot is dropped afterwards, not
// under the handler's feet.
TEST_F(FileTransferTest, SendfileAgainWithAFullQueue) {
  Slot& s = client(8, SLOT_SPECTATOR);
  g_config.admins[g_config.admin_count++] = s.uid;
  open_with(8, "old");
  while (s.reliable_queue_len < RELIABLE_QUEUE_CAP) queue_reliable(8, reinterpret_cast<const uint8_t*>("\x13x"), 2);
  control(8, "sendfile");
  // The slot is still seated right after the handler returns, and only drop_overflowed_clients
  // empties it and clears its upload.
  EXPECT_EQ(s.status, SLOT_SPECTATOR);
  drop_overflowed_clients();
  EXPECT_EQ(s.status, SLOT_EMPTY);
  EXPECT_EQ(s.upload_file, nullptr);
}

TEST_F(FileTransferTest, UnsafeNamesDeleteTheFileAndSayNothing) {
  // Every name here is refused: it holds a slash, a relative component, a blank, a leading dot, a
  // backslash, a colon or a byte above 0x7f, or it is empty.
  const std::string names[] = {"a/b", "../escape", "a b", "ok ", "..", ".", ".hidden", "", "a\\b", "c:d", "n\xe9"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    open_with(7, "payload");
    control(7, name.empty() ? "namefile" : "namefile " + name);
    // A refused name gets no reply, yet the upload is closed and its temporary file deleted.
    EXPECT_EQ(replies(7), Replies{});
    EXPECT_EQ(slot_at(7).upload_file, nullptr);
    EXPECT_TRUE(listing(work.path()).empty());
    EXPECT_TRUE(listing(uploads.path()).empty());
  }
  // The "../escape" name must not have created a file beside the uploads directory.
  EXPECT_FALSE(fs::exists(fs::path(uploads.path()).parent_path() / "escape"));
}

TEST_F(FileTransferTest, MarshalsAndPlayersAreRefused) {
  Slot& marshal = client(1, SLOT_PLAYER);
  g_config.marshals[g_config.marshal_count++] = marshal.uid;
  client(2, SLOT_SPECTATOR);
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    control(n, "sendfile");
    // Marshal rights are not enough. Without rights, sendfile and sendpart get the rights message
    // followed by the refusal, while namefile gets only the rights message.
    EXPECT_EQ(replies(n), (Replies{kNoRights, kDenied}));
    control(n, "sendpart 1-data");
    EXPECT_EQ(replies(n), (Replies{kNoRights, kDenied}));
    control(n, "namefile x");
    EXPECT_EQ(replies(n), Replies{kNoRights});
  }
  EXPECT_TRUE(listing(work.path()).empty());
}

TEST_F(FileTransferTest, RefusedWithoutPrefixOrOpenTransfer) {
  // Without a prefix nothing starts, and an open file cannot be added to.
  open_with(7, "x");
  // Clearing the prefix while a transfer is open makes sendfile and sendpart refuse, and namefile
  // stays silent.
  g_config.sendfile_prefix = nullptr;
  control(7, "sendfile");
  control(7, "sendpart 1-more");
  EXPECT_EQ(replies(7), (Replies{kDenied, kDenied}));
  control(7, "namefile x");
  EXPECT_EQ(replies(7), Replies{});

  // With a prefix but no transfer open.
  use_prefix(uploads.path() + "/");
  // Reseating slot 7 gives it a fresh queue, so seen_[7] must be reset by hand for replies to
  // start from the first message.
  reset_slot(7);
  client(7, SLOT_PLAYER);
  seen_[7] = 0;
  control(7, "sendpart 1-data");
  EXPECT_EQ(replies(7), Replies{kDenied});
  control(7, "namefile x");
  EXPECT_EQ(replies(7), Replies{});

  // A piece without a "-" is refused but leaves the transfer open.
  open_with(7, "ab");
  // The open transfer keeps its "ab", so the next piece makes the file "abc".
  control(7, "sendpart no dash");
  EXPECT_EQ(replies(7), Replies{kDenied});
  control(7, "sendpart 2-c");
  control(7, "namefile abc");
  EXPECT_EQ(read_file(uploads.file("abc")), "abc");
  EXPECT_TRUE(listing(uploads.path()) == std::vector<std::string>{"abc"});
}

TEST_F(FileTransferTest, OnlyWholeWordsAreRecognised) {
  open_with(7, "keep");
  // A word followed by anything but a blank, or written in another case, matches no command and
  // gets no reply.
  for (const std::string body : {"sendpartX-more", "sendpart-more", "sendfiles", "namefilex y", "Sendfile", "hello"}) {
    control(7, body);
  }
  EXPECT_EQ(replies(7), Replies{});
  control(7, "  \tsendpart 2-!");  // leading blanks are fine
  EXPECT_EQ(replies(7), Replies{"\x13" "5 bytes transferred"});
  control(7, "namefile kept");
  EXPECT_EQ(read_file(uploads.file("kept")), "keep!");
}

TEST_F(FileTransferTest, LinkAtTheTemporaryNameIsNotFollowed) {
  TempDir elsewhere;
  std::string victim = elsewhere.write("victim", "untouched");
  // With a link already at the temporary name, sendfile refuses and opens no transfer, so the
  // following sendpart is refused too and the linked file keeps its text.
  fs::create_symlink(victim, work.file("tmpfile.slot007"));
  control(7, "sendfile");
  EXPECT_EQ(replies(7), Replies{kDenied});
  control(7, "sendpart 1-overwritten");
  EXPECT_EQ(replies(7), Replies{kDenied});
  EXPECT_EQ(read_file(victim), "untouched");
}

TEST_F(FileTransferTest, NameLengthLimitAndFailedRename) {
  // The whole path, terminator included, may take 1024 bytes. Padding the
  // prefix with slashes keeps it a valid directory.
  const std::string dir = uploads.path();
  struct Case {
    std::string prefix;
    std::string name;
    std::string reply;
  };
  // With padded at 200 bytes, the first limit case has a name of 1024 - 1 - 200 = 823 bytes, which
  // fills the limit with the terminator. The second case, one byte longer, is refused before any
  // rename.
  std::string padded = dir + std::string(200 - dir.size(), '/');
  const Case cases[] = {
      {dir + "/missing/", "file", "\x13" "File transfer failed"},
      // At the limit the name is tried, and too long a component fails the rename.
      {padded, std::string(1024 - 1 - padded.size(), 'n'), "\x13" "File transfer failed"},
      {padded, std::string(1024 - padded.size(), 'n'), "\x13" "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + " " + std::to_string(c.name.size()));
    use_prefix(c.prefix);
    open_with(7, "data");
    control(7, "namefile " + c.name);
    EXPECT_EQ(replies(7), Replies{c.reply});
    // Whatever the reply, the temporary file is gone and nothing is left under the uploads
    // directory.
    EXPECT_TRUE(listing(work.path()).empty());
    EXPECT_TRUE(listing(dir).empty());
  }
}

}  // namespace
