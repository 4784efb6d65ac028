// The BBS's files on a real Samba server, with nodes on both sides of it: local nodes are
// processes on the server using the library on the shared directory, remote nodes are SMB
// clients of the server (tests/smb/remote_node.py).  What one side holds, a record lock or a
// sharing mode, must keep the other side out, and must go with a node that is killed.  Each
// test starts a private smbd of its own (tests/smb/samba.h).  Lines starting "figure:" are
// the measurements docs/samba.md quotes.
//
// Without smbd or impacket the tests are skipped with the reason, unless TARNWICK_REQUIRE_SMB=1
// (as in CI), which makes the same reason a failure.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "share/share.h"
#include "tests/bbs_tree.h"
#include "tests/child_node.h"
#include "tests/smb/samba.h"
#include "tests/support/counter_nodes.h"
#include "tests/support/host_locks.h"
#include "tests/test_support.h"

namespace {

using samba::RemoteNode;

// The sharing marks: one byte each from 2^62 on, in this order.
constexpr std::uint64_t kMarkBase = std::uint64_t{1} << 62;
enum Mark : unsigned { kHasRead = 0, kHasWrite = 1, kDeniesWrite = 2, kDeniesRead = 3 };

// An open as DOS names it, and as the remote node puts it on the wire.
struct Kind {
  DosAccess access;
  std::uint16_t share;
  const char* remote_access;
  const char* remote_share;
};
constexpr Kind kKinds[] = {
    {DosAccess::read, kDosDenyNone, "r", "deny-none"},
    {DosAccess::read_write, kDosDenyNone, "rw", "deny-none"},
    {DosAccess::write, kDosDenyNone, "w", "deny-none"},
    {DosAccess::read, kDosDenyWrite, "r", "deny-write"},
    {DosAccess::read_write, kDosDenyWrite, "rw", "deny-write"},
    {DosAccess::write, kDosDenyWrite, "w", "deny-write"},
    {DosAccess::read, kDosDenyRead, "r", "deny-read"},
    {DosAccess::read_write, kDosDenyRead, "rw", "deny-read"},
    {DosAccess::write, kDosDenyRead, "w", "deny-read"},
    {DosAccess::read, kDosDenyAll, "r", "deny-all"},
    {DosAccess::read_write, kDosDenyAll, "rw", "deny-all"},
    {DosAccess::write, kDosDenyAll, "w", "deny-all"},
};
constexpr std::size_t kKindCount = std::size(kKinds);
// DOS's table without compatibility mode (dos_sharing_test holds our own layer to it): the
// row is the open that holds the file, the column the second open; Y means it opens.
// clang-format off
constexpr const char* kMatrix[kKindCount] = {
//  none  write read  all   (deny ...; in each: read, read/write, write)
    "YYY" "YYY" "---" "---",  // read        deny none
    "YYY" "---" "---" "---",  // read/write  deny none
    "YYY" "---" "YYY" "---",  // write       deny none
    "Y--" "Y--" "---" "---",  // read        deny write
    "Y--" "---" "---" "---",  // read/write  deny write
    "Y--" "---" "Y--" "---",  // write       deny write
    "--Y" "--Y" "---" "---",  // read        deny read
    "--Y" "---" "---" "---",  // read/write  deny read
    "--Y" "---" "--Y" "---",  // write       deny read
    "---" "---" "---" "---",  // read        deny all
    "---" "---" "---" "---",  // read/write  deny all
    "---" "---" "---" "---",  // write       deny all
};
// clang-format on

std::string describe(const Kind& kind) {
  return std::string(kind.remote_access) + " " + kind.remote_share;
}

bool reads(const Kind& kind) {
  return kind.access != DosAccess::write;
}
bool writes(const Kind& kind) {
  return kind.access != DosAccess::read;
}
bool denies_read(const Kind& kind) {
  return kind.share == kDosDenyRead || kind.share == kDosDenyAll;
}
bool denies_write(const Kind& kind) {
  return kind.share == kDosDenyWrite || kind.share == kDosDenyAll;
}
// The marks an open of this kind holds, and those of other opens that refuse it.
std::vector<unsigned> own_marks(const Kind& kind) {
  std::vector<unsigned> marks;
  if (reads(kind)) marks.push_back(kHasRead);
  if (writes(kind)) marks.push_back(kHasWrite);
  if (denies_write(kind)) marks.push_back(kDeniesWrite);
  if (denies_read(kind)) marks.push_back(kDeniesRead);
  return marks;
}
std::vector<unsigned> opposing_marks(const Kind& kind) {
  std::vector<unsigned> marks;
  if (reads(kind)) marks.push_back(kDeniesRead);
  if (writes(kind)) marks.push_back(kDeniesWrite);
  if (denies_read(kind)) marks.push_back(kHasRead);
  if (denies_write(kind)) marks.push_back(kHasWrite);
  return marks;
}

std::string lock(int file, std::uint64_t offset, std::uint64_t length, const char* kind,
                 const char* wait = "now") {
  std::ostringstream command;
  command << "lock " << file << " " << offset << " " << length << " " << kind << " " << wait;
  return command.str();
}
std::string unlock(int file, std::uint64_t offset, std::uint64_t length) {
  std::ostringstream command;
  command << "unlock " << file << " " << offset << " " << length;
  return command.str();
}

double ms_between(long long from_ns, long long to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e6;
}

class Samba : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = samba::find_tools(TARNWICK_SMB_DRIVER);
    if (!tools_.missing.empty()) {
      const char* require = std::getenv("TARNWICK_REQUIRE_SMB");
      if (require != nullptr && std::strcmp(require, "1") == 0) {
        FAIL() << "TARNWICK_REQUIRE_SMB=1, and the Samba suite cannot run: " << tools_.missing;
      }
      GTEST_SKIP() << "no Samba server to test against: " << tools_.missing;
    }
    server_ = std::make_unique<samba::Server>(tools_, dir_ / "smb", settings_);
    ASSERT_TRUE(server_->running()) << server_->error();
    std::printf("figure: smbd ready (first tree connect) %.0f ms after its start\n",
                server_->start_seconds() * 1000);
    share_ = server_->share_dir();
    drive_c_ = std::make_unique<ScopedEnv>("TARNWICK_DRIVE_C", share_.c_str());
    share_active = 1;
  }
  void TearDown() override { share_active = 0; }

  std::unique_ptr<RemoteNode> remote(const std::string& share = "BBS") {
    auto node = std::make_unique<RemoteNode>(tools_, *server_, share);
    EXPECT_TRUE(node->ready()) << node->greeting();
    return node;
  }

  // A local node's open of a file in the share, one look: the handle, or kDosNoHandle with the
  // reason in *why.
  DosHandle local_open(const std::string& dos_path, const Kind& kind, DosOpenError* why) {
    DosHandle handle = kDosNoHandle;
    *why =
        host_.open(dos_path.c_str(), kind.access, DosCreate::open_existing, kind.share, 0, &handle);
    return *why == DosOpenError::none ? handle : kDosNoHandle;
  }

  // The BBS tree in the share: C:\TRIBBS with node 1 in C:\TRIBBS\NODE1.
  void write_tree() {
    bbs_tree::write_main_dir(share_ + "/TRIBBS", bbs_tree::MainShape{});
    bbs_tree::write_node_dir(share_ + "/TRIBBS/NODE1", "C:\\TRIBBS");
  }

  samba::ServerSettings settings_;
  samba::Tools tools_;
  const DosServices& host_ = dos_host_services();
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  ScopedEnv no_trace_{"TARNWICK_TRACE", nullptr};
  TempDir dir_;
  std::unique_ptr<samba::Server> server_;
  std::string share_;
  std::unique_ptr<ScopedEnv> drive_c_;
};

// The command itself on the server, against a remote node that holds DOORS.TMP's record.
TEST_F(Samba, RemoteRecordLockMakesALocalRecordTransferWait) {
  write_tree();
  const std::string doors = share_ + "/TRIBBS/NODE1/NWORK/DOORS.TMP";
  auto node = remote();
  const int file = node->open("TRIBBS\\NODE1\\NWORK\\DOORS.TMP", "rw", "deny-none");
  ASSERT_GT(file, 0);
  ASSERT_EQ(node->call(lock(file, 0, 256, "exclusive")), "ok");

  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, share_ + "/TRIBBS/NODE1");
  ASSERT_TRUE(command.started());
  // Unhindered, the command is done in a few milliseconds.
  ASSERT_TRUE(command.runs_for(300)) << "the command did not wait for the remote lock";
  EXPECT_EQ(read_file(doors), bbs_tree::doors_bytes());

  const std::string released = node->call(unlock(file, 0, 256));
  ASSERT_EQ(released.rfind("ok ", 0), 0u) << released;
  EXPECT_EQ(command.wait(10000), 0);
  std::printf("figure: tarnwick MAIN ended %.1f ms after the remote node's unlock went out\n",
              ms_between(samba::reply_number(released), samba::monotonic_ns()));
  EXPECT_EQ(read_file(doors), bbs_tree::doors_jumped_to(4));
}

TEST_F(Samba, LocalRecordLockMakesTheRemoteFailOrWait) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(1024, 1));
  DosOpenError why = DosOpenError::other;
  const DosHandle local = local_open("C:\\USERS.DAT", kKinds[1], &why);
  ASSERT_NE(local, kDosNoHandle) << dos_open_error_text(why);
  ASSERT_EQ(host_.lock(local, 256, 256, 0), DosLockResult::granted);

  auto node = remote();
  const int file = node->open("USERS.DAT", "rw", "deny-none");
  ASSERT_GT(file, 0);
  const std::vector<std::uint8_t> bytes = pattern_bytes(1024, 1);
  char outside[8];
  std::snprintf(outside, sizeof outside, "%02x%02x", bytes[512], bytes[513]);
  const std::string handle = std::to_string(file);
  struct Case {
    std::string request;
    std::string reply;  // empty: any "ok"
  } cases[] = {
      {lock(file, 256, 256, "exclusive"), "error STATUS_LOCK_NOT_GRANTED"},
      {lock(file, 300, 1, "shared"), "error STATUS_LOCK_NOT_GRANTED"},
      {lock(file, 511, 2, "exclusive"), "error STATUS_LOCK_NOT_GRANTED"},
      {"read " + handle + " 400 4", "error STATUS_FILE_LOCK_CONFLICT"},
      {"write " + handle + " 260 41414141", "error STATUS_FILE_LOCK_CONFLICT"},
      {"read " + handle + " 512 2", std::string("ok ") + outside},
      {lock(file, 512, 256, "exclusive"), "ok"},
      {unlock(file, 512, 256), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = node->call(c.request);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  EXPECT_EQ(read_file(share_ + "/USERS.DAT"), bytes);

  // A request that asks the server to wait is granted once the local node lets go.
  node->send(lock(file, 256, 256, "exclusive", "wait"));
  EXPECT_EQ(node->reply(50), "") << "granted while the local node held the record";
  const long long released_ns = samba::monotonic_ns();
  ASSERT_EQ(host_.unlock(local, 256, 256), DosLockResult::granted);
  EXPECT_EQ(node->reply(5000), "ok");
  std::printf(
      "figure: a waiting remote lock granted %.1f ms after the local unlock "
      "(lock spin time %d ms)\n",
      ms_between(released_ns, samba::monotonic_ns()), server_->lock_spin_time_ms());
  // And now the remote holds it: the local node is the one kept out.
  EXPECT_EQ(host_.lock(local, 300, 1, 0), DosLockResult::conflict);
  host_.close(local);
}

// A user record and a USERS.SUP record updated by three local nodes through bbs_bump_counters
// and three remote nodes making the same locked read-change-write over SMB, all at once.
TEST_F(Samba, LocalAndRemoteCounterUpdatesLoseNothing) {
  using namespace counter_nodes;
  constexpr int kNodes = 3;
  constexpr int kRounds = 40;
  const std::string main = share_ + "/TRIBBS";
  const bbs_tree::CounterTree tree =
      bbs_tree::write_counter_tree(main, kFirstKey, kSecondKey, kConference);

  std::vector<std::unique_ptr<Child>> locals;
  ASSERT_NO_FATAL_FAILURE(start_counter_nodes(kNodes, kRounds, &locals));
  std::vector<std::unique_ptr<RemoteNode>> remotes;
  std::vector<std::string> commands;
  for (int i = 0; i < kNodes; ++i) {
    remotes.push_back(remote());
    const int users_file = remotes.back()->open("TRIBBS\\MWORK\\USERS.DAT", "rw", "deny-none");
    const int sup_file = remotes.back()->open("TRIBBS\\MWORK\\USERS.SUP", "rw", "deny-none");
    ASSERT_GT(users_file, 0);
    ASSERT_GT(sup_file, 0);
    // The first user's whole record, then the second user's whole USERS.SUP record, as
    // bbs_bump_counters locks them; some nodes let the server wait, others ask again.
    std::ostringstream command;
    command << "increment " << kRounds << (i % 2 == 0 ? " wait " : " poll ") << users_file
            << " 0 256 " << kUserCounterOffset << " 4 " << sup_file << " " << tree.sup_record << " "
            << tree.sup_record << " " << tree.second_counter - tree.sup_record << " 2";
    commands.push_back(command.str());
  }

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kNodes; ++i) {
    remotes[static_cast<std::size_t>(i)]->send(commands[static_cast<std::size_t>(i)]);
    locals[static_cast<std::size_t>(i)]->peer().send('G');
  }
  for (auto& node : remotes) EXPECT_EQ(node->reply(30000), "ok");
  for (auto& node : locals) EXPECT_EQ(node->join(), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const Totals totals = check_counters(main, tree, 240);
  std::printf(
      "figure: %d local and %d remote nodes x %d rounds: user_counter %u and "
      "conference_counter %d of 240, in %.2f s\n",
      kNodes, kNodes, kRounds, totals.user_counter, totals.conference_counter, seconds);
}

TEST_F(Samba, RemoteSharingModesBetweenThemselvesFollowTheDosTable) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto first_node = remote();
  auto second_node = remote();
  for (std::size_t first = 0; first < kKindCount; ++first) {
    SCOPED_TRACE("first " + describe(kKinds[first]));
    const int held =
        first_node->open("USERS.DAT", kKinds[first].remote_access, kKinds[first].remote_share);
    ASSERT_GT(held, 0);
    for (std::size_t second = 0; second < kKindCount; ++second) {
      SCOPED_TRACE("second " + describe(kKinds[second]));
      const std::string reply =
          second_node->call("open USERS.DAT " + std::string(kKinds[second].remote_access) + " " +
                            kKinds[second].remote_share);
      if (kMatrix[first][second] == 'Y') {
        ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
        EXPECT_EQ(second_node->call("close " + std::to_string(samba::reply_number(reply))), "ok");
      } else {
        EXPECT_EQ(reply, "error STATUS_SHARING_VIOLATION");
      }
    }
    EXPECT_EQ(first_node->call("close " + std::to_string(held)), "ok");
  }
}

// A remote node of the mark protocol: its SMB open, then shared locks on its own marks.  The
// server's local nodes see those locks; the SMB sharing mode alone they never see.
TEST_F(Samba, RemoteSharingMarksAreSeenByLocalOpens) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto node = remote();
  for (std::size_t first = 0; first < kKindCount; ++first) {
    SCOPED_TRACE("remote " + describe(kKinds[first]));
    // The marks are read locks on the host, which a handle without read access cannot take
    // there (smbd answers STATUS_INVALID_HANDLE), so a node that only writes opens read/write.
    const Kind& kind = kKinds[first];
    const int file = node->open("USERS.DAT", writes(kind) ? "rw" : "r", kind.remote_share);
    ASSERT_GT(file, 0);
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(marked ? "with its marks" : "SMB sharing mode alone");
      if (marked) {
        for (unsigned mark : own_marks(kind)) {
          ASSERT_EQ(node->call(lock(file, kMarkBase + mark, 1, "shared")), "ok");
        }
      }
      for (std::size_t second = 0; second < kKindCount; ++second) {
        SCOPED_TRACE("local " + describe(kKinds[second]));
        DosOpenError why = DosOpenError::other;
        const DosHandle handle = local_open("C:\\USERS.DAT", kKinds[second], &why);
        const bool opens = !marked || kMatrix[first][second] == 'Y';
        EXPECT_EQ(why, opens ? DosOpenError::none : DosOpenError::sharing_violation);
        if (handle != kDosNoHandle) host_.close(handle);
      }
    }
    EXPECT_EQ(node->call("close " + std::to_string(file)), "ok");
  }
  // Closing the remote handle took its marks with it.
  DosOpenError why = DosOpenError::other;
  const DosHandle handle = local_open("C:\\USERS.DAT", kKinds[10], &why);
  EXPECT_EQ(why, DosOpenError::none);
  if (handle != kDosNoHandle) host_.close(handle);
}

// A remote node tests the marks that oppose its open with exclusive locks that do not wait,
// from a read/write handle: on a read-only one smbd takes a read lock on the host instead,
// which another open's shared mark does not refuse.
TEST_F(Samba, LocalSharingMarksAreSeenByARemoteNodeTestingTheMarkBytes) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto node = remote();
  const int tester = node->open("USERS.DAT", "rw", "deny-none");
  ASSERT_GT(tester, 0);
  const auto marks_held = [&](const Kind& kind) {
    bool held = false;
    for (unsigned mark : opposing_marks(kind)) {
      const std::string reply = node->call(lock(tester, kMarkBase + mark, 1, "exclusive"));
      if (reply == "ok") {
        EXPECT_EQ(node->call(unlock(tester, kMarkBase + mark, 1)).rfind("ok", 0), 0u);
      } else {
        EXPECT_EQ(reply, "error STATUS_LOCK_NOT_GRANTED");
        held = true;
      }
    }
    return held;
  };
  for (std::size_t first = 0; first < kKindCount; ++first) {
    SCOPED_TRACE("local " + describe(kKinds[first]));
    DosOpenError why = DosOpenError::other;
    const DosHandle local = local_open("C:\\USERS.DAT", kKinds[first], &why);
    ASSERT_NE(local, kDosNoHandle) << dos_open_error_text(why);
    for (std::size_t second = 0; second < kKindCount; ++second) {
      SCOPED_TRACE("remote " + describe(kKinds[second]));
      EXPECT_EQ(marks_held(kKinds[second]), kMatrix[first][second] != 'Y');
    }
    host_.close(local);
    EXPECT_FALSE(marks_held(kKinds[10])) << "the local close left a mark behind";
  }
}

// Why a remote node must test the marks from a handle that may write the file's data: from one
// that may only read it, even with the right to write its attributes (which no share mode
// weighs, and which under Wine is enough), smbd takes the exclusive test as a shared lock on the
// host, which a local node's mark does not refuse.
TEST_F(Samba, OnlyAHandleThatWritesDataCanTestALocalMark) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto node = remote();
  DosOpenError why = DosOpenError::other;
  const DosHandle local = local_open("C:\\USERS.DAT", kKinds[0], &why);  // read, deny none
  ASSERT_NE(local, kDosNoHandle) << dos_open_error_text(why);
  const struct {
    const char* access;
    bool sees_the_mark;
  } testers[] = {{"r", false}, {"ra", false}, {"rw", true}};
  for (const auto& tester : testers) {
    SCOPED_TRACE(tester.access);
    const int file = node->open("USERS.DAT", tester.access, "deny-none");
    ASSERT_GT(file, 0);
    EXPECT_EQ(node->call(lock(file, kMarkBase + kHasRead, 1, "exclusive")),
              tester.sees_the_mark ? "error STATUS_LOCK_NOT_GRANTED" : "ok");
    EXPECT_EQ(node->call("close " + std::to_string(file)), "ok");
  }
  host_.close(local);
}

// A hung remote node keeps its lock, and the local node waits for it; killed, it frees it.
TEST_F(Samba, KilledRemoteNodeFreesItsLockAndTheLocalNodeGoesOn) {
  write_tree();
  auto node = remote();
  const int file = node->open("TRIBBS\\NODE1\\NWORK\\DOORS.TMP", "rw", "deny-none");
  ASSERT_GT(file, 0);
  ASSERT_EQ(node->call(lock(file, 0, 256, "exclusive")), "ok");
  node->signal(SIGSTOP);

  samba::Process command({TARNWICK_COMMAND, "MAIN"}, {}, share_ + "/TRIBBS/NODE1");
  ASSERT_TRUE(command.started());
  ASSERT_TRUE(command.runs_for(300)) << "the hung node's lock did not hold";
  const long long killed_ns = samba::monotonic_ns();
  node->kill_now();
  EXPECT_EQ(command.wait(10000), 0);
  std::printf(
      "figure: tarnwick MAIN ended %.1f ms after the remote node holding the record "
      "was killed\n",
      ms_between(killed_ns, samba::monotonic_ns()));
  EXPECT_EQ(read_file(share_ + "/TRIBBS/NODE1/NWORK/DOORS.TMP"), bbs_tree::doors_jumped_to(4));
}

// An oplock lets a client cache a file's data and locks without asking the server, where no
// local node can see them: the BBS's share grants none, where Samba's defaults grant a batch
// oplock to the first open of a file.
class SambaWithPlainShare : public Samba {
 protected:
  SambaWithPlainShare() { settings_.plain_share = true; }
};

TEST_F(SambaWithPlainShare, TheBbsShareGrantsNoOplock) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  write_file(share_ + "/MCONF.DAT", pattern_bytes(512, 2));
  auto bbs = remote("BBS");
  auto plain = remote("PLAIN");
  ASSERT_EQ(bbs->call("open USERS.DAT rw deny-none batch"), "ok 1");
  ASSERT_EQ(plain->call("open MCONF.DAT rw deny-none batch"), "ok 1");
  samba::Process status({tools_.smbstatus, "-s", server_->config(), "-L"});
  std::string report;
  bool ended = false;
  while (!ended) report += status.line(10000, &ended) + "\n";
  EXPECT_EQ(status.wait(10000), 0);
  // "Pid User(ID) DenyMode Access R/W Oplock SharePath Name Time"
  const auto oplock_of = [&](const std::string& name) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
      if (word.size() > 7 && word[7] == name) return word[5];
    }
    return std::string("(not listed)");
  };
  EXPECT_EQ(oplock_of("USERS.DAT"), "NONE") << report;
  EXPECT_EQ(oplock_of("MCONF.DAT"), "BATCH") << report;
}

// A client whose machine is gone keeps its locks until the server's end of the connection
// gives up on it; the BBS's socket options make that about a minute instead of two hours.
TEST_F(Samba, ServerSocketsToClientsProbeAnIdleConnectionWithinThirtySeconds) {
  auto node = remote();
  char port[8];
  std::snprintf(port, sizeof port, ":%04X ", server_->port());
  // /proc/net/tcp: "sl local rem st tx:rx tr:when ...": st 01 is established, tr 2 the keepalive
  // timer, `when` in hundredths of a second.  The timer runs once the connection is idle.
  double keepalive_s = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (keepalive_s < 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream words(line);
      std::string slot, local, peer, state, queues, timer;
      words >> slot >> local >> peer >> state >> queues >> timer;
      if ((local + " ").find(port) == std::string::npos || state != "01") continue;
      if (timer.rfind("02:", 0) == 0) {
        keepalive_s = static_cast<double>(std::stoul(timer.substr(3), nullptr, 16)) / 100;
      }
    }
    if (keepalive_s < 0) usleep(10000);
  }
  ASSERT_GE(keepalive_s, 0) << "no keepalive timer on the server's socket to the client";
  EXPECT_LE(keepalive_s, 30.0);
  std::printf(
      "figure: first keepalive probe of an idle client due in %.1f s (Linux's default "
      "7200 s)\n",
      keepalive_s);
}

// A wait for a remote node's lock is one for the smbd process that holds it for the client,
// and the trace says which (smbstatus -b then names the client's machine).
TEST_F(Samba, TraceOfAWaitForARemoteLockNamesTheSmbdProcessHoldingIt) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  auto node = remote();
  const int file = node->open("USERS.DAT", "rw", "deny-none");
  ASSERT_GT(file, 0);
  ASSERT_EQ(node->call(lock(file, 0, 256, "exclusive")), "ok");

  static std::vector<std::string> traced;
  DosServices recording = dos_host_services();
  recording.trace = [](const char* line) { traced.emplace_back(line); };
  const DosServices* previous = dos_install(&recording);
  ScopedEnv trace("TARNWICK_TRACE", "1");
  DosOpenError why = DosOpenError::other;
  const DosHandle local = local_open("C:\\USERS.DAT", kKinds[1], &why);
  ASSERT_NE(local, kDosNoHandle) << dos_open_error_text(why);
  traced.clear();
  EXPECT_EQ(dos_ops().lock(local, 100, 10, 20), DosLockResult::conflict);
  host_.close(local);
  dos_install(previous);

  ASSERT_EQ(traced.size(), 1u);
  const std::size_t by = traced[0].find(", by pid ");
  ASSERT_NE(by, std::string::npos) << traced[0];
  const pid_t holder = static_cast<pid_t>(std::atol(traced[0].c_str() + by + 9));
  EXPECT_NE(traced[0].find("(smbd)"), std::string::npos) << traced[0];
  EXPECT_EQ(getpgid(holder), server_->pid()) << traced[0] << " is not one of our server's";
  std::printf("figure: %s\n", traced[0].c_str());
}

// The server's processes that each serve one client connection: smbd forks one per client.
std::vector<long> client_processes(pid_t server) {
  std::vector<long> found;
  if (DIR* processes = opendir("/proc")) {
    while (const dirent* process = readdir(processes)) {
      const long pid = std::strtol(process->d_name, nullptr, 10);
      if (pid > 0 && host_locks::parent_of(pid) == server && host_locks::comm_of(pid) == "smbd") {
        found.push_back(pid);
      }
    }
    closedir(processes);
  }
  return found;
}

// What the nodes on both sides are answered, asked of the file a remote node holds: a local
// open in each mode (granted, or refused as a sharing violation), a second remote node's open
// of it, and the holder's own lock of a byte of its record.  A look between two askings must
// change none of it.
struct Answers {
  std::vector<DosOpenError> local_opens;
  std::string remote_open;
  std::string own_lock;
  friend bool operator==(const Answers&, const Answers&) = default;
  friend void PrintTo(const Answers& answers, std::ostream* out) {
    *out << "local opens:";
    for (const DosOpenError error : answers.local_opens) *out << " " << dos_open_error_text(error);
    *out << "; remote open: " << answers.remote_open << "; own lock: " << answers.own_lock;
  }
};

// Every open as DOS names it, its marks set as a Linux node sets them (all shared) and as a
// Windows node does (some kept exclusively, in pairs).
std::vector<std::pair<Kind, bool>> cases() {
  std::vector<std::pair<Kind, bool>> all;
  for (const bool windows : {false, true}) {
    for (const Kind& kind : kKinds) all.emplace_back(kind, windows);
  }
  return all;
}

// A remote node holds a file in a sharing mode, its marks set as the mark protocol sets them,
// and a record locked: the look names the smbd process serving it, with the client's address,
// the access and sharing mode its marks tell and the record's range, and says that smbd keeps
// the SMB sharing modes themselves in its own database.  Every node's next request is answered
// as before the look, and the host's locks on the file are the same.
TEST_F(Samba, LookNamesTheSmbdServingARemoteNodeWithItsMarksAndRecord) {
  write_tree();
  const std::string name = "TRIBBS\\NODE1\\NWORK\\DOORS.TMP";
  const std::string doors = share_ + "/TRIBBS/NODE1/NWORK/DOORS.TMP";
  auto node = remote();
  auto other = remote();
  const std::vector<long> servers = client_processes(server_->pid());
  for (const auto& [kind, windows] : cases()) {
    SCOPED_TRACE("remote " + describe(kind) + (windows ? ", as a Windows node" : ""));
    // A node that only writes opens read/write, for its marks are read locks on the host; a
    // Windows node opens for what it does, a reader with the right to write the attributes.
    const int file = node->open(name,
                                writes(kind) ? "rw"
                                : windows    ? "ra"
                                             : "r",
                                kind.remote_share);
    ASSERT_GT(file, 0);
    if (windows) {
      // The Windows host's way: a test lock on each mark it opposes, then its own marks, then
      // the tests let go but for those on marks of its own, which it keeps exclusively.
      const std::vector<unsigned> own = own_marks(kind);
      const std::vector<unsigned> opposing = opposing_marks(kind);
      const auto in = [](const std::vector<unsigned>& marks, unsigned mark) {
        return std::find(marks.begin(), marks.end(), mark) != marks.end();
      };
      for (unsigned mark : opposing) {
        ASSERT_EQ(node->call(lock(file, kMarkBase + mark, 1, "exclusive")), "ok");
      }
      for (unsigned mark : own) {
        if (!in(opposing, mark)) {
          ASSERT_EQ(node->call(lock(file, kMarkBase + mark, 1, "shared")), "ok");
        }
      }
      for (unsigned mark : opposing) {
        if (!in(own, mark)) {
          ASSERT_EQ(node->call(unlock(file, kMarkBase + mark, 1)).rfind("ok ", 0), 0u);
        }
      }
    } else {
      for (unsigned mark : own_marks(kind)) {
        ASSERT_EQ(node->call(lock(file, kMarkBase + mark, 1, "shared")), "ok");
      }
    }
    ASSERT_EQ(node->call(lock(file, 256, 128, "exclusive")), "ok");
    const auto ask = [&] {
      Answers answers;
      for (const Kind& second : kKinds) {
        DosOpenError why = DosOpenError::other;
        const DosHandle handle = local_open("C:\\" + name, second, &why);
        answers.local_opens.push_back(why);
        if (handle != kDosNoHandle) host_.close(handle);
      }
      const std::string opened = other->call("open " + name + " r deny-none");
      answers.remote_open = opened.rfind("ok ", 0) == 0 ? "ok" : opened;
      if (answers.remote_open == "ok") {
        other->call("close " + std::to_string(samba::reply_number(opened)));
      }
      answers.own_lock = node->call(lock(file, 1024, 1, "exclusive"));
      if (answers.own_lock == "ok") node->call(unlock(file, 1024, 1));
      return answers;
    };
    const Answers before = ask();
    const std::vector<std::string> locks_before = host_locks::lines_on(doors);

    DosHolderLook look;
    dos_ops().look_holders({share_}, &look);

    EXPECT_EQ(host_locks::lines_on(doors), locks_before);
    EXPECT_EQ(ask(), before);
    ASSERT_TRUE(look.looked) << look.failure;
    const std::vector<DosHolder> holders = host_locks::holders_on(look, doors);
    ASSERT_EQ(holders.size(), 1u) << host_locks::describe(look);
    const DosHolder& held = holders[0];
    SCOPED_TRACE(host_locks::describe(held));
    EXPECT_EQ(held.kind, DosHolderKind::smb_client);
    EXPECT_EQ(held.program, "smbd");
    EXPECT_NE(std::find(servers.begin(), servers.end(), held.pid), servers.end())
        << "not a process of our server serving a client";
    EXPECT_EQ(held.client, "127.0.0.1");
    EXPECT_EQ(held.dos_path, "C:\\" + name);
    EXPECT_EQ(held.mode_from, DosModeSource::marks);
    EXPECT_TRUE(held.access_known);
    EXPECT_EQ(held.access, kind.access);
    EXPECT_TRUE(held.share_known);
    EXPECT_EQ(held.share, kind.share);
    // smbd takes an exclusive lock of a handle that may only read as a shared one on the host.
    const std::vector<DosHeldRange> record = {{256, 128, kind.access != DosAccess::read}};
    EXPECT_EQ(held.ranges, record);
    EXPECT_TRUE(host_locks::says(look, "smbstatus")) << host_locks::describe(look);

    EXPECT_EQ(node->call(unlock(file, 256, 128)).rfind("ok ", 0), 0u);
    EXPECT_EQ(node->call("close " + std::to_string(file)), "ok");
  }
}

// A remote node that sets no marks leaves the host nothing of its sharing mode: the look lists
// its smbd with the access of smbd's open of the file alone (smbd opens for what the client
// asked, a write-only handle on a write-only descriptor), one line for each client.
TEST_F(Samba, LookListsEachRemoteNodeWithoutMarksByTheAccessOfItsOpen) {
  write_file(share_ + "/USERS.DAT", pattern_bytes(512, 1));
  const std::string users = share_ + "/USERS.DAT";
  const struct {
    const char* access;
    DosAccess seen;
  } opens[] = {{"r", DosAccess::read}, {"rw", DosAccess::read_write}, {"w", DosAccess::write}};
  std::vector<std::unique_ptr<RemoteNode>> nodes;
  for (const auto& open : opens) {
    nodes.push_back(remote());
    ASSERT_GT(nodes.back()->open("USERS.DAT", open.access, "deny-none"), 0);
  }
  DosHolderLook look;
  dos_ops().look_holders({users}, &look);
  ASSERT_TRUE(look.looked) << look.failure;
  const std::vector<DosHolder> holders = host_locks::holders_on(look, users);
  ASSERT_EQ(holders.size(), std::size(opens)) << host_locks::describe(look);
  const std::vector<long> servers = client_processes(server_->pid());
  std::vector<DosAccess> seen;
  std::vector<long> pids;
  for (const DosHolder& holder : holders) {
    SCOPED_TRACE(host_locks::describe(holder));
    EXPECT_EQ(holder.kind, DosHolderKind::smb_client);
    EXPECT_NE(std::find(servers.begin(), servers.end(), holder.pid), servers.end());
    EXPECT_EQ(holder.client, "127.0.0.1");
    EXPECT_EQ(holder.mode_from, DosModeSource::open_flags);
    EXPECT_TRUE(holder.access_known);
    EXPECT_FALSE(holder.share_known);
    EXPECT_TRUE(holder.ranges.empty());
    seen.push_back(holder.access);
    pids.push_back(holder.pid);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<DosAccess> expected;
  for (const auto& open : opens) expected.push_back(open.seen);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::unique(pids.begin(), pids.end()), pids.end()) << "one smbd serves each client";
  EXPECT_TRUE(host_locks::says(look, "smbstatus")) << host_locks::describe(look);
}

// A sysop who is not root cannot look into smbd's descriptors (smbd runs as root): a remote
// node's locks are read from the host's table, an open file description's that no process can
// be named for, its marks decoded all the same, and the look says that processes could not be
// looked into.  It says nothing of smbd, which it did not see.
TEST_F(Samba, LookAsAnotherUserListsARemoteNodesLocksAsAnUnknownHolder) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // for nobody to walk the share
  const std::string users = share_ + "/USERS.DAT";
  write_file(users, pattern_bytes(512, 1));
  auto node = remote();
  const Kind& kind = kKinds[4];  // read/write, deny write
  const int file = node->open("USERS.DAT", "rw", kind.remote_share);
  ASSERT_GT(file, 0);
  for (unsigned mark : own_marks(kind)) {
    ASSERT_EQ(node->call(lock(file, kMarkBase + mark, 1, "shared")), "ok");
  }
  ASSERT_EQ(node->call(lock(file, 256, 128, "exclusive")), "ok");

  const DosHolderLook look = host_locks::look_as_nobody({share_});
  ASSERT_TRUE(look.looked) << look.failure;
  const std::vector<DosHolder> holders = host_locks::holders_on(look, users);
  ASSERT_EQ(holders.size(), 1u) << host_locks::describe(look);
  const DosHolder& held = holders[0];
  SCOPED_TRACE(host_locks::describe(held));
  EXPECT_EQ(held.kind, DosHolderKind::unknown);
  EXPECT_EQ(held.pid, 0);
  EXPECT_EQ(held.mode_from, DosModeSource::marks);
  EXPECT_EQ(held.access, kind.access);
  EXPECT_EQ(held.share, kind.share);
  EXPECT_EQ(held.ranges, (std::vector<DosHeldRange>{{256, 128, true}}));
  EXPECT_NE(held.detail.find("names no process"), std::string::npos);
  EXPECT_TRUE(host_locks::says(look, "run as root")) << host_locks::describe(look);
  EXPECT_FALSE(host_locks::says(look, "smbstatus")) << host_locks::describe(look);
  EXPECT_EQ(node->call("close " + std::to_string(file)), "ok");
}

}  // namespace
