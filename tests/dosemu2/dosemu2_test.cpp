// Real DOS nodes beside ours: DOS programs (tests/dos/node.asm) under dosemu2, one emulator
// per node, on the C: drive our node mounts.  dosemu2 maps INT 21h 5Ch to host locks at the
// DOS offsets, so record locks must exclude both ways, and a DOS node's locks must go with
// it.  Lines starting "figure:" are measurements.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "bbsdata/bbsdata.h"
#include "tests/bbs_tree.h"
#include "tests/child_node.h"
#include "tests/dosemu2/fixture.h"
#include "tests/smb/samba.h"
#include "tests/support/counter_nodes.h"

namespace {

// A DOS node holds bytes 100-109 until told; our lock of them waits for its window and is
// granted soon after the DOS node lets go.
TEST_F(DosNodes, DosRecordLockKeepsOursOutUntilItGoes) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(1024, 1));
  auto dos = node("LOCKER",
                  "open 0 0x42 C:\\USERS.DAT\r\nlock 0 100 10\r\nsignal C:\\LOCKED\r\n"
                  "wait C:\\GO\r\nunlock 0 100 10\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "LOCKED"));

  DosOpenError why = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyNone, &why);
  ASSERT_NE(ours, kDosNoHandle) << dos_open_error_text(why);
  EXPECT_EQ(host_.lock(ours, 100, 10, 0), DosLockResult::conflict);
  EXPECT_EQ(host_.lock(ours, 109, 1, 0), DosLockResult::conflict);
  EXPECT_EQ(host_.lock(ours, 90, 20, 0), DosLockResult::conflict);
  // Its window passes while the DOS node holds on.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(host_.lock(ours, 100, 10, 150), DosLockResult::conflict);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  ASSERT_EQ(host_.lock(ours, 110, 10, 0), DosLockResult::granted);
  ASSERT_EQ(host_.unlock(ours, 110, 10), DosLockResult::granted);

  signal("GO");
  const long long told_ns = dosemu2::monotonic_ns();
  EXPECT_EQ(host_.lock(ours, 100, 10, 10000), DosLockResult::granted);
  std::printf("figure: our lock granted %.1f ms after the DOS node was told to let go\n",
              ms_between(told_ns, dosemu2::monotonic_ns()));
  host_.close(ours);
  const std::vector<std::string> results = finish(*dos);
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok"}));
}

// Our lock of bytes 100-109: the DOS node's 5Ch on any of them fails with 21h (lock
// violation) and its read of them with 5 (access denied); bytes beside them are its to lock.
TEST_F(DosNodes, OurRecordLockRefusesTheDosNodesLockAndRead) {
  write_file(drive_ + "/USERS.DAT", pattern_bytes(1024, 1));
  DosOpenError why = DosOpenError::other;
  const DosHandle ours = local_open("C:\\USERS.DAT", DosAccess::read_write, kDosDenyNone, &why);
  ASSERT_NE(ours, kDosNoHandle) << dos_open_error_text(why);
  ASSERT_EQ(host_.lock(ours, 100, 10, 0), DosLockResult::granted);

  auto dos = node("TRIER",
                  "open 0 0x42 C:\\USERS.DAT\r\n"
                  "lock 0 100 10\r\nlock 0 105 1\r\nlock 0 95 10\r\nread 0 100 4\r\n"
                  "lock 0 110 10\r\nunlock 0 110 10\r\nread 0 110 2\r\nclose 0\r\nexit\r\n");
  const std::vector<std::string> results = finish(*dos);
  const std::vector<std::uint8_t> bytes = pattern_bytes(1024, 1);
  char beside[16];
  std::snprintf(beside, sizeof beside, "ok 2 %02X%02X", bytes[110], bytes[111]);
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "e0021", "e0021", "e0021", "e0005", "ok", "ok",
                                               beside, "ok"}));
  host_.close(ours);
}

// The command itself waits for a DOS node that holds DOORS.TMP's record, and finishes once it
// lets go.
TEST_F(DosNodes, TarnwickMainWaitsForADosNodeLockingTheDoorsRecord) {
  write_bbs();
  auto dos = node("DOORS",
                  "open 0 0x42 C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP\r\nlock 0 0 256\r\n"
                  "signal C:\\LOCKED\r\nwait C:\\GO\r\nunlock 0 0 256\r\nclose 0\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "LOCKED"));

  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, node1_);
  ASSERT_TRUE(command.started());
  // Unhindered, the command is done in a few milliseconds.
  ASSERT_TRUE(command.runs_for(300)) << "the command did not wait for the DOS node's lock";
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_bytes());
  signal("GO");
  const long long told_ns = dosemu2::monotonic_ns();
  EXPECT_EQ(command.wait(10000), 0);
  std::printf("figure: tarnwick MAIN ended %.1f ms after the DOS node was told to let go\n",
              ms_between(told_ns, dosemu2::monotonic_ns()));
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_jumped_to(4));
  EXPECT_EQ(finish(*dos), (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok"}));
}

// A DOS node of another Unix user than ours (we run as root, as a sysop testing by hand does):
// it runs on the drive handed to its user, what it creates is that user's, its lock base is its
// own, and its record lock keeps the command out until it lets go.
TEST_F(DosNodes, DosNodeOfAnotherUserWritesTheDriveAndItsLockHoldsTheCommand) {
  write_bbs();
  auto dos = node_of_another_user(
      "OTHER",
      "create 1 C:\\MADE.DAT\r\nclose 1\r\nopen 0 0x42 C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP\r\n"
      "lock 0 0 256\r\nsignal C:\\LOCKED\r\nwait C:\\GO\r\nunlock 0 0 256\r\nclose 0\r\nexit\r\n");
  if (dos == nullptr) GTEST_SKIP() << "no DOS node of another user: not root, or no `nobody`";
  ASSERT_TRUE(signalled(*dos, "LOCKED"));
  struct stat made {};
  ASSERT_EQ(stat((drive_ + "/made.dat").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, other_.uid) << "the file the DOS node made is not its user's";
  struct stat base {};
  EXPECT_EQ(stat(("/tmp/dosemu2_" + std::to_string(other_.uid)).c_str(), &base), 0);
  EXPECT_EQ(base.st_uid, other_.uid);

  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, node1_);
  ASSERT_TRUE(command.started());
  ASSERT_TRUE(command.runs_for(300)) << "the command did not wait for the DOS node's lock";
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_bytes());
  signal("GO");
  EXPECT_EQ(command.wait(10000), 0);
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_jumped_to(4));
  EXPECT_EQ(finish(*dos),
            (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}));
}

// DOS nodes making a locked read-change-write of the two counters, as the BBS's DOS programs
// do (5Ch lock of the record, read, add, write, unlock), and our nodes through
// bbs_bump_counters, all at once: the totals are exact.
TEST_F(DosNodes, DosAndLinuxCounterNodesLoseNothing) {
  using namespace counter_nodes;
  constexpr int kNodes = 3;
  constexpr int kRounds = 40;
  const std::string main = drive_ + "/TRIBBS";
  const bbs_tree::CounterTree tree =
      bbs_tree::write_counter_tree(main, kFirstKey, kSecondKey, kConference);

  std::vector<std::unique_ptr<Child>> ours;
  ASSERT_NO_FATAL_FAILURE(start_counter_nodes(kNodes, kRounds, &ours));
  // The first user's whole record and the second user's whole USERS.SUP record, as
  // bbs_bump_counters locks them.
  char bumps[256];
  std::snprintf(bumps, sizeof bumps, "bump 0 0 256 %zu 4 %d\r\nbump 1 %zu %zu %zu 2 %d\r\n",
                kUserCounterOffset, kRounds, tree.sup_record, tree.sup_record, tree.second_counter,
                kRounds);
  std::vector<std::unique_ptr<dosemu2::Node>> dos;
  for (int i = 0; i < kNodes; ++i) {
    const std::string ready = "READY" + std::to_string(i);
    dos.push_back(node("COUNT" + std::to_string(i),
                       "open 0 0x42 C:\\TRIBBS\\MWORK\\USERS.DAT\r\n"
                       "open 1 0x42 C:\\TRIBBS\\MWORK\\USERS.SUP\r\n"
                       "signal C:\\" +
                           ready + "\r\nwait C:\\GO\r\n" + bumps +
                           "close 0\r\nclose 1\r\nexit\r\n"));
  }
  for (std::size_t i = 0; i < dos.size(); ++i) {
    ASSERT_TRUE(signalled(*dos[i], "READY" + std::to_string(i)));
  }

  const auto start = std::chrono::steady_clock::now();
  signal("GO");
  for (auto& child : ours) child->peer().send('G');
  for (auto& child : ours) EXPECT_EQ(child->join(), 0);
  long long attempts = 0;
  for (auto& one : dos) {
    const std::vector<std::string> results = finish(*one, 60000);
    ASSERT_EQ(results.size(), 8u) << one->log_tail();
    for (std::size_t line : {4u, 5u}) {
      ASSERT_EQ(results[line].rfind("ok ", 0), 0u) << results[line];
      attempts += std::stoll(results[line].substr(3));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const Totals totals = check_counters(main, tree, 240);
  std::printf(
      "figure: %d DOS and %d Linux nodes x %d rounds: user_counter %u and conference_counter %d "
      "of 240, in %.2f s (DOS nodes' 5Ch calls: %lld for %d locks)\n",
      kNodes, kNodes, kRounds, totals.user_counter, totals.conference_counter, seconds, attempts,
      2 * kNodes * kRounds);
}

// A DOS node killed while it holds DOORS.TMP's record: the emulator's locks go with its
// process, and the command waiting on them finishes within its window.
TEST_F(DosNodes, KilledDosNodeFreesItsLockAndTarnwickMainGoesOn) {
  write_bbs();
  auto dos = node("HUNG",
                  "open 0 0x42 C:\\TRIBBS\\NODE1\\NWORK\\DOORS.TMP\r\nlock 0 0 256\r\n"
                  "signal C:\\LOCKED\r\nwait C:\\NEVER\r\nexit\r\n");
  ASSERT_TRUE(signalled(*dos, "LOCKED"));

  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, node1_);
  ASSERT_TRUE(command.started());
  ASSERT_TRUE(command.runs_for(300)) << "the DOS node's lock did not hold";
  const long long killed_ns = dosemu2::monotonic_ns();
  dos->kill_now();
  EXPECT_EQ(command.wait(10000), 0);
  std::printf(
      "figure: tarnwick MAIN ended %.1f ms after the DOS node holding the record was "
      "killed\n",
      ms_between(killed_ns, dosemu2::monotonic_ns()));
  EXPECT_EQ(read_file(doors_), bbs_tree::doors_jumped_to(4));
}

}  // namespace
