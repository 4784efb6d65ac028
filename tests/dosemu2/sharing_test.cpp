// Sharing modes between DOS nodes under dosemu2 and ours.  dosemu2 keeps a DOS open's sharing
// mode in lock directories of its own rather than on the file, and our host takes part in them:
// the whole table must hold between a DOS node and ours, both ways, as it holds between two DOS
// nodes (which shows both the DOS program and the expectation sound).  A file our node holds is
// also one a DOS node can neither delete nor rename, and once our node has closed it, or died,
// nothing of ours is left to refuse the DOS node, and a drive spelt alike through a symbolic
// link on both sides is one file to both.  The last case shows a limit of dosemu2's side.
// Lines starting "figure:" count the pairs answered as DOS's table answers them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "bbsdata/bbsdata.h"
#include "tests/bbs_tree.h"
#include "tests/child_node.h"
#include "tests/dosemu2/fixture.h"
#include "tests/smb/samba.h"

extern char** environ;

namespace {

struct Kind {
  DosAccess access;
  std::uint16_t share;
  const char* name;
};
constexpr Kind kKinds[] = {
    {DosAccess::read, kDosDenyNone, "r deny-none"},
    {DosAccess::read_write, kDosDenyNone, "rw deny-none"},
    {DosAccess::write, kDosDenyNone, "w deny-none"},
    {DosAccess::read, kDosDenyWrite, "r deny-write"},
    {DosAccess::read_write, kDosDenyWrite, "rw deny-write"},
    {DosAccess::write, kDosDenyWrite, "w deny-write"},
    {DosAccess::read, kDosDenyRead, "r deny-read"},
    {DosAccess::read_write, kDosDenyRead, "rw deny-read"},
    {DosAccess::write, kDosDenyRead, "w deny-read"},
    {DosAccess::read, kDosDenyAll, "r deny-all"},
    {DosAccess::read_write, kDosDenyAll, "rw deny-all"},
    {DosAccess::write, kDosDenyAll, "w deny-all"},
};
constexpr std::size_t kKindCount = std::size(kKinds);

// INT 21h 3Dh's AL: the access in bits 0-2, the sharing mode in bits 4-6.
int dos_mode(const Kind& kind) {
  const int access = kind.access == DosAccess::read ? 0 : kind.access == DosAccess::write ? 1 : 2;
  return access | kind.share;
}
std::string open_line(int slot, const Kind& kind, const char* path) {
  char line[96];
  std::snprintf(line, sizeof line, "open %d 0x%02x %s\r\n", slot, dos_mode(kind), path);
  return line;
}

// DOS's answer to a second open while the first is open: each must let the other do what it
// does (the expectation is our own layer's reading of the sharing modes, which
// dos_sharing_test holds to DOS's table).
bool opens(const Kind& held, const Kind& second) {
  DosShareAllows by_held{};
  DosShareAllows by_second{};
  EXPECT_TRUE(dos_share_allows(held.share, &by_held));
  EXPECT_TRUE(dos_share_allows(second.share, &by_second));
  const auto fits = [](const Kind& kind, const DosShareAllows& allows) {
    return (kind.access == DosAccess::write || allows.read) &&
           (kind.access == DosAccess::read || allows.write);
  };
  return fits(second, by_held) && fits(held, by_second);
}

// Pairs answered as DOS's table answers them, counted by DOS's answer.
struct Tally {
  int refused = 0, dos_refuses = 0, granted = 0, dos_grants = 0;
  void count(bool expected_open, bool opened) {
    (expected_open ? dos_grants : dos_refuses) += 1;
    if (expected_open && opened) ++granted;
    if (!expected_open && !opened) ++refused;
  }
  bool all() const { return refused == dos_refuses && granted == dos_grants; }
  void print(const char* what) const {
    std::printf(
        "figure: %s: refused %d of the %d pairs DOS refuses, granted %d of the %d it "
        "grants\n",
        what, refused, dos_refuses, granted, dos_grants);
  }
};

// Holds each kind in turn (slot 0), telling C:\H<k> and waiting for C:\N<k> in between.
std::string holder_script(const char* path) {
  std::string script;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    script += open_line(0, kKinds[k], path) + "signal C:\\H" + std::to_string(k) +
              "\r\nwait C:\\N" + std::to_string(k) + "\r\nclose 0\r\n";
  }
  return script + "exit\r\n";
}
// For each kind held by another node (after C:\H<k>), opens the file every way (slot 1) and
// closes again, then tells C:\N<k>.
std::string opener_script(const char* path) {
  std::string script;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    script += "wait C:\\H" + std::to_string(k) + "\r\n";
    for (const Kind& second : kKinds) script += open_line(1, second, path) + "close 1\r\n";
    script += "signal C:\\N" + std::to_string(k) + "\r\n";
  }
  return script + "exit\r\n";
}
// The opener's answers: [held][second] true when its open succeeded.
using Answers = std::array<std::array<bool, kKindCount>, kKindCount>;
Answers opener_answers(const std::vector<std::string>& results) {
  Answers answers{};
  EXPECT_EQ(results.size(), kKindCount * (2 * kKindCount + 2));
  std::size_t at = 0;
  for (std::size_t k = 0; k < kKindCount && at < results.size(); ++k) {
    ++at;  // the wait
    for (std::size_t j = 0; j < kKindCount && at + 1 < results.size(); ++j, at += 2) {
      answers[k][j] = results[at] == "ok";
      if (!answers[k][j]) {
        EXPECT_EQ(results[at], "e0020") << kKinds[k].name << ", " << kKinds[j].name;
      }
    }
    ++at;  // the signal
  }
  return answers;
}

TEST_F(DosNodes, SharingModesBetweenTwoDosNodesFollowTheDosTable) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto holder = node("HOLDER", holder_script("C:\\USERS.DAT"));
  auto opener = node("OPENER", opener_script("C:\\USERS.DAT"));
  const std::vector<std::string> held = finish(*holder);
  const Answers answers = opener_answers(finish(*opener));
  for (std::size_t k = 0; k < kKindCount; ++k) {
    EXPECT_EQ(held.at(4 * k), "ok") << kKinds[k].name;
  }
  Tally tally;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    for (std::size_t j = 0; j < kKindCount; ++j) {
      tally.count(opens(kKinds[k], kKinds[j]), answers[k][j]);
      EXPECT_EQ(answers[k][j], opens(kKinds[k], kKinds[j]))
          << "held " << kKinds[k].name << ", opened " << kKinds[j].name;
    }
  }
  tally.print("a DOS node holding, a DOS node's opens");
}

TEST_F(DosNodes, DosNodeHoldingEachModeMakesOurOpensAnswerAsDos) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto holder = node("HOLDER", holder_script("C:\\USERS.DAT"));
  Tally tally;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    ASSERT_TRUE(signalled(*holder, "H" + std::to_string(k)));
    for (std::size_t j = 0; j < kKindCount; ++j) {
      DosOpenError why = DosOpenError::other;
      const DosHandle handle = local_open("C:\\USERS.DAT", kKinds[j].access, kKinds[j].share, &why);
      const bool expected = opens(kKinds[k], kKinds[j]);
      tally.count(expected, handle != kDosNoHandle);
      EXPECT_EQ(why, expected ? DosOpenError::none : DosOpenError::sharing_violation)
          << "DOS node holds " << kKinds[k].name << ", we open " << kKinds[j].name;
      if (handle != kDosNoHandle) host_.close(handle);
    }
    signal("N" + std::to_string(k));
  }
  finish(*holder);
  tally.print("a DOS node holding, our opens");
  EXPECT_TRUE(tally.all());
}

TEST_F(DosNodes, OurNodeHoldingEachModeMakesTheDosNodesOpensAnswerAsDos) {
  make_lock_base_as_a_node_does();
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto opener = node("OPENER", opener_script("C:\\USERS.DAT"));
  for (std::size_t k = 0; k < kKindCount; ++k) {
    DosOpenError why = DosOpenError::other;
    const DosHandle held = local_open("C:\\USERS.DAT", kKinds[k].access, kKinds[k].share, &why);
    ASSERT_NE(held, kDosNoHandle) << dos_open_error_text(why);
    signal("H" + std::to_string(k));
    EXPECT_TRUE(signalled(*opener, "N" + std::to_string(k)));
    host_.close(held);
  }
  const Answers answers = opener_answers(finish(*opener));
  Tally tally;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    for (std::size_t j = 0; j < kKindCount; ++j) {
      tally.count(opens(kKinds[k], kKinds[j]), answers[k][j]);
      EXPECT_EQ(answers[k][j], opens(kKinds[k], kKinds[j]))
          << "we hold " << kKinds[k].name << ", the DOS node opens " << kKinds[j].name;
    }
  }
  tally.print("our node holding, a DOS node's opens");
}

// The command waits for a DOS node that holds DOORS.TMP deny write, and finishes once it closes.
TEST_F(DosNodes, TarnwickMainWaitsForADosNodeHoldingDoorsDenyWrite) {
  write_bbs();
  auto dos = node("DOORS",
                  "open 0 0x22 C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP\r\n"
                  "signal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "HELD"));

  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, node1_);
  ASSERT_TRUE(command.started());
  const bool waited = command.runs_for(300);
  EXPECT_TRUE(waited) << "the command did not wait for the DOS node's deny-write open";
  if (waited) {
    EXPECT_EQ(read_file(doors_), bbs_tree::doors_bytes());
    signal("GO");
    const long long told_ns = dosemu2::monotonic_ns();
    EXPECT_EQ(command.wait(10000), 0);
    std::printf("figure: tarnwick MAIN ended %.1f ms after the DOS node was told to close\n",
                ms_between(told_ns, dosemu2::monotonic_ns()));
    EXPECT_EQ(read_file(doors_), bbs_tree::doors_jumped_to(4));
  }
  signal("GO");
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

// A DOS node killed while it holds a file deny all: its claim goes with it, and our open is
// granted within its window, nothing stale refusing it.
TEST_F(DosNodes, KilledDosNodeHoldingAFileLeavesNothingThatRefusesOurOpen) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto dos = node("HUNG",
                  "open 0 0x12 C:\\USERS.DAT\r\nlock 0 0 16\r\nsignal C:\\HELD\r\n"
                  "wait C:\\NEVER\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "HELD"));
  DosOpenError why = DosOpenError::other;
  DosHandle handle = local_open("C:\\USERS.DAT", DosAccess::read, kDosDenyNone, &why);
  EXPECT_EQ(why, DosOpenError::sharing_violation) << "granted beside the DOS node's deny-all";
  if (handle != kDosNoHandle) host_.close(handle);

  const long long killed_ns = dosemu2::monotonic_ns();
  dos->kill_now();
  handle = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyAll, &why, 2000);
  ASSERT_NE(handle, kDosNoHandle) << dos_open_error_text(why);
  std::printf(
      "figure: our deny-all open granted %.1f ms after the DOS node holding the file "
      "was killed\n",
      ms_between(killed_ns, dosemu2::monotonic_ns()));
  EXPECT_EQ(host_.lock(handle, 0, 16, 1000), DosLockResult::granted);
  host_.close(handle);
}

// A node of ours that opens the file (argument 0) read/write deny all, locks bytes 0-15, starts a
// door (a program that outlives it, as a door the BBS starts may), sends the door's pid as text
// and 'H', and then holds on until it is killed.
const ChildRole kHolderNode{
    "DosNodes.holder_node", [](Peer& parent, const ChildArgs& args) {
      if (args.size() != 1) return 3;
      share_active = 1;
      const DosServices& host = dos_host_services();
      DosHandle handle = kDosNoHandle;
      if (host.open(args[0].c_str(), DosAccess::read_write, DosCreate::open_existing, kDosDenyAll,
                    0, &handle) != DosOpenError::none) {
        return 1;
      }
      if (host.lock(handle, 0, 16, 0) != DosLockResult::granted) return 2;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      char sleep_name[] = "sleep";
      char seconds[] = "120";
      char* argv[] = {sleep_name, seconds, nullptr};
      pid_t door = -1;
      const int spawned = posix_spawnp(&door, "sleep", &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      if (spawned != 0) return 4;
      const std::string pid = std::to_string(door) + "H";
      parent.send_bytes(pid.data(), pid.size());
      parent.receive(120000);
      return 0;
    }};

// The door's pid and the 'H' after it.
pid_t receive_door(Peer& peer) {
  std::string digits;
  for (;;) {
    const char byte = peer.receive();
    if (byte == 'H') return digits.empty() ? -1 : static_cast<pid_t>(std::stoll(digits));
    if (byte < '0' || byte > '9') return -1;
    digits += byte;
  }
}

void end_door(pid_t door) {
  if (door <= 0) return;
  kill(door, SIGKILL);
  waitpid(door, nullptr, 0);
}

// Our node killed while it holds USERS.DAT deny all and its first 16 bytes locked, with a door it
// started still running: the DOS node, refused while it lived, opens the file deny all and locks
// those bytes at once after, and so do we again afterwards.
TEST_F(DosNodes, KilledNodeOfOursLeavesNothingThatRefusesTheDosNode) {
  make_lock_base_as_a_node_does();
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  Child ours(kHolderNode, {"C:\\USERS.DAT"});
  ASSERT_TRUE(ours.started());
  const pid_t door = receive_door(ours.peer());
  ASSERT_GT(door, 0) << "our node did not hold the file";

  auto dos = node("AFTER",
                  "open 0 0x12 C:\\USERS.DAT\r\nopen 0 0x40 C:\\USERS.DAT\r\n"
                  "signal C:\\TRIED\r\nwait C:\\KILLED\r\n"
                  "open 0 0x12 C:\\USERS.DAT\r\nlock 0 0 16\r\nread 0 0 2\r\n"
                  "unlock 0 0 16\r\nclose 0\r\nexit\r\n");
  EXPECT_TRUE(signalled(*dos, "TRIED"));
  ours.kill_now();
  signal("KILLED");
  const std::vector<std::uint8_t> bytes = pattern_bytes(512, 1);
  char read[16];
  std::snprintf(read, sizeof read, "ok 2 %02X%02X", bytes[0], bytes[1]);
  EXPECT_EQ(finish(*dos),
            (std::vector<std::string>{"e0020", "e0020", "ok", "ok", "ok", "ok", read, "ok", "ok"}))
      << "held: the two opens refused; after the kill: open, lock, read, unlock, close";

  DosOpenError why = DosOpenError::other;
  const DosHandle again = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyAll, &why);
  EXPECT_NE(again, kDosNoHandle) << dos_open_error_text(why);
  if (again != kDosNoHandle) {
    EXPECT_EQ(host_.lock(again, 0, 16, 0), DosLockResult::granted);
    host_.close(again);
  }
  end_door(door);
}

// A file our node holds, even read-only deny none, is one the DOS node cannot delete (41h) or
// rename (56h): dosemu2 refuses both while the file's bare name is held in its lock directories.
// Once we close, both succeed.  dosemu2 answers a refused delete by name (no wildcard) with 2,
// "file not found": its delete loop maps any refusal but the host's EACCES to that.
TEST_F(DosNodes, DosNodeCannotDeleteOrRenameAFileOursHolds) {
  make_lock_base_as_a_node_does();
  const std::vector<std::uint8_t> bytes = pattern_bytes(512, 1);
  write_file(drive_ + "/USERS.DAT", bytes);
  DosOpenError why = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read, kDosDenyNone, &why);
  ASSERT_NE(ours, kDosNoHandle) << dos_open_error_text(why);

  auto dos = node("REMOVER",
                  "delete C:\\USERS.DAT\r\nrename C:\\USERS.DAT C:\\OTHER.DAT\r\n"
                  "signal C:\\TRIED\r\nwait C:\\CLOSED\r\n"
                  "rename C:\\USERS.DAT C:\\OTHER.DAT\r\ndelete C:\\OTHER.DAT\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "TRIED"));
  EXPECT_EQ(read_file(drive_ + "/USERS.DAT"), bytes);
  std::vector<std::uint8_t> through_ours(bytes.size());
  EXPECT_EQ(host_.read_at(ours, 0, through_ours.data(), through_ours.size()),
            static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(through_ours, bytes);
  host_.close(ours);
  signal("CLOSED");

  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"e0002", "e0005", "ok", "ok", "ok", "ok"}))
      << "held: delete and rename refused; closed: rename and delete";
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/USERS.DAT"));
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/other.dat"));
}

// Root holding a file in the lock base of another user, whose DOS nodes use it: what root makes
// there is that user's, so a node of theirs that starts while we hold the file boots, is refused
// our file as DOS refuses it, opens another file, and opens ours once we close it.
TEST_F(DosNodes, RootsHoldInAnotherUsersBaseRefusesTheirNodeOnlyWhereDosWould) {
  dosemu2::User user;
  std::string why;
  if (!dosemu2::other_user(&user, &why)) {
    if (geteuid() == 0 && dosemu2::required()) ADD_FAILURE() << why;
    GTEST_SKIP() << why;
  }
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  write_file(drive_ + "/OTHER.DAT", pattern_bytes(512, 2));
  // The base as their node makes it when it starts, named for our run.
  const std::string base = "/tmp/dosemu2_" + std::to_string(user.uid);
  mkdir(base.c_str(), 0755);
  ASSERT_EQ(chown(base.c_str(), user.uid, user.gid), 0);
  const ScopedEnv setting("TARNWICK_DOSEMU2_SHARE", base.c_str());
  DosOpenError opened = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyWrite, &opened);
  ASSERT_EQ(opened, DosOpenError::none);

  auto dos = node_of_another_user(
      "THEIRS",
      "open 0 0x42 C:\\USERS.DAT\r\nopen 1 0x42 C:\\OTHER.DAT\r\nclose 1\r\n"
      "signal C:\\TRIED\r\nwait C:\\GO\r\nopen 0 0x42 C:\\USERS.DAT\r\nclose 0\r\nexit\r\n");
  if (dos == nullptr) GTEST_SKIP() << "no DOS node of another user: not root, or no `nobody`";
  EXPECT_TRUE(signalled(*dos, "TRIED"));
  host_.close(ours);
  signal("GO");
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"e0020", "ok", "ok", "ok", "ok", "ok", "ok"}));
}

// Where a file's host path is 239 to 241 bytes long, a node cannot make its "noncompat" claim
// (with its temporary directory's suffix the name passes one directory entry) and goes on
// without it, claiming and testing every other kind: so do we, and the two sides still refuse
// each other both ways.  The file is on D:, a drive of a long name; C: is the usual one, where
// the node's signals go (a node's compatibility-mode create of a name that long always fails).
TEST_F(DosNodes, AtAHostPathOf240BytesTheDosNodesSharingModeAndOursMeet) {
  const std::string prefix = dir_.path() + "/";
  const std::string drive = prefix + std::string(240 - prefix.size() - sizeof "/X.DAT" + 1, 'L');
  const std::string file = drive + "/X.DAT";
  ASSERT_EQ(file.size(), 240u);
  make_dirs(drive);
  write_file(file, pattern_bytes(512, 1));
  const ScopedEnv drive_d("TARNWICK_DRIVE_D", drive.c_str());
  dosemu2::NodeOptions options;
  options.config = "$_hdimage = \"" + drive_ + " " + drive + " +1\"\n";
  make_lock_base_as_a_node_does();
  {  // The DOS node first.
    dosemu2::Node dos(tools_, drive_, dir_.path(), "LONG1",
                      "open 0 0x22 D:\\X.DAT\r\nsignal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\n"
                      "exit\r\n",
                      options);
    ASSERT_TRUE(dos.started());
    ASSERT_TRUE(signalled(dos, "HELD"));
    DosOpenError why = DosOpenError::other;
    const DosHandle ours = local_open("D:\\X.DAT", DosAccess::read_write, kDosDenyNone, &why);
    EXPECT_EQ(why, DosOpenError::sharing_violation);
    if (ours != kDosNoHandle) host_.close(ours);
    signal("GO");
    EXPECT_EQ(finish(dos), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  }
  {  // Ours first.
    DosOpenError why = DosOpenError::other;
    const DosHandle ours = local_open("D:\\X.DAT", DosAccess::read_write, kDosDenyWrite, &why);
    ASSERT_EQ(why, DosOpenError::none);
    dosemu2::Node dos(tools_, drive_, dir_.path(), "LONG2",
                      "open 0 0x42 D:\\X.DAT\r\nopen 0 0x40 D:\\X.DAT\r\nclose 0\r\nexit\r\n",
                      options);
    ASSERT_TRUE(dos.started());
    EXPECT_EQ(finish(dos), (std::vector<std::string>{"e0020", "ok", "ok"}));
    host_.close(ours);
  }
}

// Our open refused by a DOS node's claim names the node in its wait: the process of the live
// marker in the kind that refused it, which is the emulator's.
std::string* holder_seen = nullptr;
void keep_holder(const DosNote& note) {
  if (holder_seen != nullptr && note.kind == DosNoteKind::waited) *holder_seen = note.holder;
}

TEST_F(DosNodes, OurWaitNamesTheDosNodeThatHoldsTheFile) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto dos = node("NAMED",
                  "open 0 0x12 C:\\USERS.DAT\r\nsignal C:\\HELD\r\nwait C:\\GO\r\nclose 0\r\n"
                  "exit\r\n");
  ASSERT_TRUE(signalled(*dos, "HELD"));
  std::string holder;
  holder_seen = &holder;
  const DosNoteHook previous = dos_set_note_hook(keep_holder);
  DosOpenError why = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read, kDosDenyNone, &why);
  dos_set_note_hook(previous);
  holder_seen = nullptr;
  EXPECT_EQ(why, DosOpenError::sharing_violation);
  if (ours != kDosNoHandle) host_.close(ours);
  EXPECT_EQ(holder.rfind("pid ", 0), 0u) << holder;
  EXPECT_NE(holder.find("dosemu"), std::string::npos) << holder;
  EXPECT_NE(holder.find("), a DOS node"), std::string::npos) << holder;
  signal("GO");
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

// $_hdimage and TARNWICK_DRIVE_C spelt alike, through a symbolic link: both sides name the file
// by that spelling, so each refuses the other as DOS does.
TEST_F(DosNodes, ThroughASymbolicLinkSpeltAlikeTheDosNodesSharingModeAndOursMeet) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  const std::string link = dir_.path() + "/link";
  ASSERT_EQ(symlink(drive_.c_str(), link.c_str()), 0);
  // The same spelling on both sides, with and without the trailing slash both sides tidy away.
  const std::string spellings[] = {link, link + "/"};
  for (std::size_t row = 0; row < std::size(spellings); ++row) {
    const std::string& spelt = spellings[row];
    SCOPED_TRACE(spelt);
    const std::string n = std::to_string(row);
    const ScopedEnv drive("TARNWICK_DRIVE_C", spelt.c_str());
    dosemu2::Node dos(tools_, spelt, dir_.path(), "LINKED" + n,
                      "open 0 0x12 C:\\USERS.DAT\r\nsignal C:\\HELD" + n + "\r\nwait C:\\GO" + n +
                          "\r\nclose 0\r\nsignal C:\\CLOSED" + n + "\r\nwait C:\\OURS" + n +
                          "\r\nopen 1 0x40 C:\\USERS.DAT\r\nexit\r\n");
    ASSERT_TRUE(dos.started());
    ASSERT_TRUE(signalled(dos, "HELD" + n));
    DosOpenError why = DosOpenError::other;
    EXPECT_EQ(local_open("C:\\USERS.DAT", DosAccess::read, kDosDenyNone, &why), kDosNoHandle);
    EXPECT_EQ(why, DosOpenError::sharing_violation);
    signal("GO" + n);
    ASSERT_TRUE(signalled(dos, "CLOSED" + n));
    const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyAll, &why);
    EXPECT_NE(ours, kDosNoHandle) << dos_open_error_text(why);
    signal("OURS" + n);
    EXPECT_EQ(finish(dos), (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "e0020"}));
    if (ours != kDosNoHandle) host_.close(ours);
  }
}

// A limit, shown: dosemu2 makes a DOS create (3Ch) of an existing file by truncating it first and
// asking about sharing modes after, and on a refusal it unlinks the file.  So a DOS node's create
// of a file our node holds is refused, but the file is gone and our handle reads an empty file.
TEST_F(DosNodes, DosNodesRefusedCreateOfAFileOursHoldsStillTruncatesAndRemovesIt) {
  make_lock_base_as_a_node_does();
  write_file(drive_ + "/USERS.DAT", pattern_bytes(512, 1));
  DosOpenError why = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read, kDosDenyNone, &why);
  ASSERT_NE(ours, kDosNoHandle) << dos_open_error_text(why);
  auto dos = node("CREATOR", "create 0 C:\\USERS.DAT\r\nexit\r\n");
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"e0005"}));
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/USERS.DAT"));
  std::uint8_t byte = 0;
  EXPECT_EQ(host_.read_at(ours, 0, &byte, 1), 0);
  host_.close(ours);
}

}  // namespace
