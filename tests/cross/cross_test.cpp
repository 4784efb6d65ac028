// Linux and Windows nodes on one file: record locks and sharing modes must hold between the two
// hosts as between two nodes of one.  A Windows node is the Windows build's test binary run by
// Wine, playing the node of node.h; a Linux node is this binary playing the same node.  Both
// take their locks on the same host files: Wine makes a Windows node's locks locks of its
// server process on the host, at the same offsets.  Lines starting "figure:" are measurements.
//
// Without the Windows build or Wine the tests are skipped with the reason, unless
// TARNWICK_REQUIRE_CROSS=1 (as in CI once both builds are made), which makes it a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "dos/dos.h"
#include "tests/bbs_tree.h"
#include "tests/child_node.h"
#include "tests/cross/driver.h"
#include "tests/cross/node.h"
#include "tests/support/counter_nodes.h"
#include "tests/support/host_locks.h"
#include "tests/test_support.h"

namespace {

class CrossHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = windows_nodes_missing();
    if (!missing.empty()) {
      const char* require = std::getenv("TARNWICK_REQUIRE_CROSS");
      if (require != nullptr && std::strcmp(require, "1") == 0) {
        FAIL() << "TARNWICK_REQUIRE_CROSS=1, and no Windows node can be started: " << missing;
      }
      GTEST_SKIP() << "no Windows node to test against: " << missing;
    }
    write_file(file_, pattern_bytes(1024, 1));
    board_ = static_cast<CrossBoard*>(map_shared_file(board_file_, sizeof(CrossBoard)));
    ASSERT_NE(board_, nullptr);
  }

  std::unique_ptr<CrossNode> node(Host host) {
    auto started = std::make_unique<CrossNode>(host);
    EXPECT_TRUE(started->ready()) << "a " << host_name(host) << " node did not start";
    if (started->ready()) {
      EXPECT_EQ(started->call("board " + started->own_name(board_file_)), "ok");
    }
    return started;
  }

  ScopedEnv no_drive_c_{"TARNWICK_DRIVE_C", nullptr};  // C: is the host root
  ScopedEnv share_on_{"TARNWICK_SHARE", nullptr};
  ScopedEnv no_trace_{"TARNWICK_TRACE", nullptr};
  TempDir dir_;
  const std::string file_ = dir_ / "USERS.DAT";
  const std::string board_file_ = dir_ / "BOARD.MAP";
  CrossBoard* board_ = nullptr;
};

// Each host's node waits for the other's record lock and gets it within milliseconds of the
// release, in one request: the waiter's host looks again within its window, and the lock of a
// Windows node under Wine is a host lock that a Linux node's request meets, and the reverse.
TEST_F(CrossHost, EachWaitsForTheOthersRecordLockAndGetsItAtOnce) {
  for (const Host holder_host : kHosts) {
    const Host waiter_host = other_host(holder_host);
    SCOPED_TRACE(std::string(host_name(holder_host)) + " holder, " + host_name(waiter_host) +
                 " waiter");
    auto holder = node(holder_host);
    auto waiter = node(waiter_host);
    ASSERT_TRUE(holder->ready() && waiter->ready());
    const int held = holder->open(file_, "rw", kDosDenyNone, 0);
    const int waiting = waiter->open(file_, "rw", kDosDenyNone, 0);
    ASSERT_GE(held, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(holder->call("lock " + std::to_string(held) + " 256 128 0"), "0 1");
    EXPECT_EQ(waiter->call("lock " + std::to_string(waiting) + " 300 1 0"), "1 1")
        << "the waiter was not kept out";
    SignalWatch watch(*board_, 0, 1);
    waiter->send("lock " + std::to_string(waiting) + " 300 1 1000 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the waiter is in its window
    EXPECT_EQ(holder->call("unlock " + std::to_string(held) + " 256 128 0"), "0");
    std::istringstream answer(waiter->reply());
    int result = -1;
    int looks = 0;
    answer >> result >> looks;
    const double delay_ms = watch.milliseconds();
    EXPECT_EQ(result, static_cast<int>(DosLockResult::granted));
    EXPECT_GT(looks, 1);
    EXPECT_GE(delay_ms, 0);
    EXPECT_LT(delay_ms, 50);
    std::printf("figure: %s holder to %s waiter: granted %.2f ms after the release, %d looks\n",
                host_name(holder_host), host_name(waiter_host), delay_ms, looks);
    EXPECT_EQ(waiter->call("unlock " + std::to_string(waiting) + " 300 1"), "0");
    EXPECT_TRUE(holder->close(held));
    EXPECT_TRUE(waiter->close(waiting));
  }
}

// Every open as DOS names it: access, then sharing mode.
struct Kind {
  const char* access;  // r, rw, w
  std::uint16_t share;
};

std::string describe(const Kind& kind) {
  return std::string(kind.access) + " " + dos_share_text(kind.share);
}

constexpr Kind kKinds[] = {
    {"r", kDosDenyNone},    {"rw", kDosDenyNone},    {"w", kDosDenyNone},    {"r", kDosDenyWrite},
    {"rw", kDosDenyWrite},  {"w", kDosDenyWrite},    {"r", kDosDenyRead},    {"rw", kDosDenyRead},
    {"w", kDosDenyRead},    {"r", kDosDenyAll},      {"rw", kDosDenyAll},    {"w", kDosDenyAll},
    {"r", kDosShareCompat}, {"rw", kDosShareCompat}, {"w", kDosShareCompat},
};
constexpr std::size_t kKindCount = std::size(kKinds);
// DOS's table, as the library's own tests hold each host to it: the row is the open that holds
// the file, the column the second open in the order of kKinds; Y means it opens.
// clang-format off
constexpr const char* kMatrix[kKindCount] = {
//  none  write read  all   compat   (deny ...; in each: read, read/write, write)
    "YYY" "YYY" "---" "---" "---",  // r   deny none
    "YYY" "---" "---" "---" "---",  // rw  deny none
    "YYY" "---" "YYY" "---" "---",  // w   deny none
    "Y--" "Y--" "---" "---" "---",  // r   deny write
    "Y--" "---" "---" "---" "---",  // rw  deny write
    "Y--" "---" "Y--" "---" "---",  // w   deny write
    "--Y" "--Y" "---" "---" "---",  // r   deny read
    "--Y" "---" "---" "---" "---",  // rw  deny read
    "--Y" "---" "--Y" "---" "---",  // w   deny read
    "---" "---" "---" "---" "---",  // r   deny all
    "---" "---" "---" "---" "---",  // rw  deny all
    "---" "---" "---" "---" "---",  // w   deny all
    "---" "---" "---" "---" "---",  // r   compat
    "---" "---" "---" "---" "---",  // rw  compat
    "---" "---" "---" "---" "---",  // w   compat
};
// clang-format on

// A node of one host holds the file open; every open of the other host's node is granted or
// refused as DOS's table says: a Windows deny-write open refuses a Linux write open and the
// reverse, and so on for every pair.  Each open is one look: nothing races here.
TEST_F(CrossHost, EachHostsSharingModesRefuseTheOthersOpensAsDosDoes) {
  for (const Host holder_host : kHosts) {
    SCOPED_TRACE(std::string(host_name(holder_host)) + " node holds the file");
    auto holder = node(holder_host);
    auto opener = node(other_host(holder_host));
    ASSERT_TRUE(holder->ready() && opener->ready());
    int refused = 0;
    for (std::size_t first = 0; first < kKindCount; ++first) {
      SCOPED_TRACE("held " + describe(kKinds[first]));
      const int held = holder->open(file_, kKinds[first].access, kKinds[first].share, 0);
      ASSERT_GE(held, 0);
      for (std::size_t second = 0; second < kKindCount; ++second) {
        SCOPED_TRACE("second " + describe(kKinds[second]));
        DosOpenError error = DosOpenError::other;
        const int opened =
            opener->open(file_, kKinds[second].access, kKinds[second].share, 0, &error);
        const bool opens = kMatrix[first][second] == 'Y';
        EXPECT_EQ(error, opens ? DosOpenError::none : DosOpenError::sharing_violation);
        refused += error == DosOpenError::sharing_violation ? 1 : 0;
        if (opened >= 0) {
          EXPECT_TRUE(opener->close(opened));
        }
      }
      EXPECT_TRUE(holder->close(held));
    }
    // Closing took every mark with it.
    const int last = opener->open(file_, "rw", kDosDenyAll, 0);
    EXPECT_GE(last, 0);
    if (last >= 0) {
      EXPECT_TRUE(opener->close(last));
    }
    std::printf("figure: %s holder: %d of %zu opens of the other host refused\n",
                host_name(holder_host), refused, kKindCount * kKindCount);
  }
}

// Two nodes of the two hosts open the file at the same instant, again and again, each after a
// random delay of up to half a millisecond so that every step of one meets every step of the
// other.  Conflicting opens are never both granted.  With one look each, a race may refuse both;
// with a window, a refusal that the race caused is looked at again and the open granted, and
// the two hold the file one after the other, never at once.  Opens that do not conflict are both
// granted every round.
TEST_F(CrossHost, RacingOpensOfTheTwoHostsAreNeverBothGranted) {
  auto linux_node = node(Host::linux_host);
  auto windows_node = node(Host::windows_host);
  ASSERT_TRUE(linux_node->ready() && windows_node->ready());
  struct Case {
    Kind linux_open;
    Kind windows_open;
    bool conflict;
    int rounds;
    std::uint32_t window_ms;
    int hold_ms;  // -1: until both have their answer
  } cases[] = {
      {{"r", kDosDenyWrite}, {"rw", kDosDenyNone}, true, 1000, 0, -1},
      {{"rw", kDosDenyNone}, {"r", kDosDenyWrite}, true, 1000, 0, -1},
      {{"r", kDosDenyRead}, {"r", kDosDenyRead}, true, 1000, 0, -1},
      {{"rw", kDosDenyAll}, {"r", kDosDenyNone}, true, 1000, 0, -1},
      {{"r", kDosDenyWrite}, {"rw", kDosDenyNone}, true, 500, 1000, 1},
      {{"r", kDosDenyRead}, {"r", kDosDenyRead}, true, 500, 1000, 1},
      {{"w", kDosDenyNone}, {"rw", kDosDenyAll}, true, 500, 1000, 1},
      {{"r", kDosDenyWrite}, {"r", kDosDenyWrite}, false, 500, 1000, -1},
      {{"r", kDosDenyNone}, {"rw", kDosDenyNone}, false, 500, 1000, -1},
      {{"w", kDosDenyRead}, {"w", kDosDenyRead}, false, 500, 1000, -1},
  };
  for (const Case& c : cases) {
    const std::string name = "Linux " + describe(c.linux_open) + " against Windows " +
                             describe(c.windows_open) + ", window " + std::to_string(c.window_ms) +
                             " ms";
    SCOPED_TRACE(name);
    std::memset(static_cast<void*>(board_), 0, sizeof(CrossBoard));
    const auto race = [&](int side, CrossNode& racer, const Kind& kind) {
      std::ostringstream command;
      command << "race " << side << " " << racer.path(file_) << " " << kind.access << " "
              << kind.share << " " << c.rounds << " " << c.window_ms << " " << c.hold_ms << " "
              << 500;
      racer.send(command.str());
    };
    race(0, *linux_node, c.linux_open);
    race(1, *windows_node, c.windows_open);
    EXPECT_EQ(linux_node->reply(120000), "ok");
    EXPECT_EQ(windows_node->reply(120000), "ok");
    int both_granted = 0;
    int both_refused = 0;
    int linux_won = 0;
    int retried = 0;  // rounds whose first grant came after a refusal the race caused
    int opens_retried = 0;
    for (int round = 0; round < c.rounds; ++round) {
      const bool linux_got = board_->opened[0][round] != 0;
      const bool windows_got = board_->opened[1][round] != 0;
      both_granted += linux_got && windows_got ? 1 : 0;
      both_refused += !linux_got && !windows_got ? 1 : 0;
      linux_won += linux_got && !windows_got ? 1 : 0;
      for (int side = 0; side < 2; ++side) {
        opens_retried += board_->opened[side][round] != 0 && board_->looks[side][round] > 1;
      }
      const int first =
          board_->rank[0][round] != 0 &&
                  (board_->rank[1][round] == 0 || board_->rank[0][round] < board_->rank[1][round])
              ? 0
              : 1;
      retried += board_->opened[first][round] != 0 && board_->looks[first][round] > 1 ? 1 : 0;
    }
    const unsigned overlaps = board_->overlaps.load();
    if (c.window_ms == 0) {
      EXPECT_EQ(both_granted, c.conflict ? 0 : c.rounds) << "of " << c.rounds << " rounds";
      std::printf(
          "figure: %s: %d rounds, won by Linux %d, by Windows %d, both granted %d, both "
          "refused %d\n",
          name.c_str(), c.rounds, linux_won, c.rounds - linux_won - both_granted - both_refused,
          both_granted, both_refused);
    } else {
      EXPECT_EQ(both_granted, c.rounds) << "of " << c.rounds << " rounds";
      EXPECT_EQ(overlaps, 0u) << "opens granted while the other held the file";
      std::printf(
          "figure: %s: %d rounds, both granted in turn %d, held at once %u, rounds whose "
          "first grant was retried after a refusal the race caused %d, opens retried %d\n",
          name.c_str(), c.rounds, both_granted, overlaps, retried, opens_retried);
    }
  }
}

// The counters of one user updated through bbs_bump_counters by Linux and Windows nodes at once:
// each update holds the user's record locked from its read to its write back, so none is lost.
TEST_F(CrossHost, CounterUpdatesOfBothHostsLoseNothing) {
  using namespace counter_nodes;
  constexpr int kNodesPerHost = 2;
  constexpr int kRounds = 200;
  const std::string main = dir_ / "TRIBBS";
  const bbs_tree::CounterTree tree =
      bbs_tree::write_counter_tree(main, kFirstKey, kSecondKey, kConference);

  std::vector<std::unique_ptr<CrossNode>> nodes;
  for (int i = 0; i < 2 * kNodesPerHost; ++i) {
    nodes.push_back(node(kHosts[i % 2]));
    CrossNode& started = *nodes.back();
    ASSERT_TRUE(started.ready());
    // C: is the test's directory, whichever host names it.
    const std::string root = started.host() == Host::linux_host
                                 ? dir_.path()
                                 : node_path(Host::windows_host, dir_.path());
    ASSERT_EQ(started.call("set TARNWICK_DRIVE_C " + root), "ok");
    ASSERT_EQ(started.call("load C:\\TRIBBS"), "ok");
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& started : nodes) {
    started->send("bump " + std::to_string(kFirstKey) + " " + std::to_string(kSecondKey) + " " +
                  std::to_string(kConference) + " " + std::to_string(kRounds));
  }
  for (auto& started : nodes) EXPECT_EQ(started->reply(120000), "ok") << started->name();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  nodes.clear();

  const Totals totals = check_counters(main, tree, 800);
  std::printf(
      "figure: %d Linux and %d Windows nodes x %d rounds: user_counter %u and "
      "conference_counter %d of 800, in %.2f s\n",
      kNodesPerHost, kNodesPerHost, kRounds, totals.user_counter, totals.conference_counter,
      seconds);
}

// The copy opens its source deny write, so a node of the other host that has the source open
// for writing keeps it out: the copy waits, and makes its copy within milliseconds of the
// writer's close, every byte of it.
TEST_F(CrossHost, CopyOnOneHostWaitsForAWriterOnTheOther) {
  const std::string source = dir_ / "SOURCE.DAT";
  const std::string destination = dir_ / "COPY.DAT";
  const std::vector<std::uint8_t> bytes = pattern_bytes(150000, 5);
  for (const Host writer_host : kHosts) {
    SCOPED_TRACE(std::string(host_name(writer_host)) + " writer, " +
                 host_name(other_host(writer_host)) + " copy");
    write_file(source, bytes);
    write_file(destination, {'o', 'l', 'd'});
    auto writer = node(writer_host);
    auto copier = node(other_host(writer_host));
    ASSERT_TRUE(writer->ready() && copier->ready());
    const int writing = writer->open(source, "rw", kDosDenyNone, 0);
    ASSERT_GE(writing, 0);
    copier->send("copy " + copier->path(source) + " " + copier->path(destination));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read_file(destination), (std::vector<std::uint8_t>{'o', 'l', 'd'}))
        << "the copy did not wait for the writer";
    EXPECT_TRUE(writer->close(writing));
    const auto closed = std::chrono::steady_clock::now();
    std::istringstream answer(copier->reply());
    const double after_close_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed)
            .count();
    std::string status;
    long long spent_ms = 0;
    answer >> status >> spent_ms;
    EXPECT_EQ(status, "ok");
    EXPECT_GE(spent_ms, 400);
    EXPECT_LT(after_close_ms, 200);
    EXPECT_EQ(read_file(destination), bytes);
    std::printf("figure: %s writer, %s copy: done %.1f ms after the writer closed\n",
                host_name(writer_host), host_name(other_host(writer_host)), after_close_ms);
  }
}

// Another program's lock of the whole file, held by a program of either host: on Linux a
// classic lock of this process (a program that knows nothing of DOS), on Windows the usual
// LockFileEx of every byte, taken by a Windows program under the same Wine (a node's process,
// on a handle of its own).
class ForeignLock {
 public:
  ForeignLock(Host host, bool exclusive, const std::string& host_path, CrossNode* windows_program)
      : host_(host), program_(windows_program) {
    if (host == Host::linux_host) {
      lock_ = hold_whole_file_lock(host_path, exclusive);
    } else {
      std::istringstream answer(program_->call(std::string("foreign ") +
                                               program_->own_name(host_path) +
                                               (exclusive ? " write" : " read")));
      std::string status;
      answer >> status >> lock_;
      if (status != "ok") lock_ = -1;
    }
  }
  ~ForeignLock() { release(); }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool held() const { return lock_ >= 0; }
  void release() {
    if (lock_ < 0) return;
    if (host_ == Host::linux_host) {
      release_whole_file_lock(lock_);
    } else {
      program_->call("unforeign " + std::to_string(lock_));
    }
    lock_ = -1;
  }

 private:
  Host host_;
  CrossNode* program_;
  int lock_ = -1;
};

struct ForeignKind {
  Host host;
  bool exclusive;
};
constexpr ForeignKind kForeignKinds[] = {{Host::linux_host, false},
                                         {Host::linux_host, true},
                                         {Host::windows_host, false},
                                         {Host::windows_host, true}};

std::string describe(const ForeignKind& kind) {
  return std::string("a ") + host_name(kind.host) + " program's " +
         (kind.exclusive ? "exclusive" : "shared") + " lock of the whole file";
}

// Another program's lock of the whole file covers the sharing marks, and beneath it no node of
// either host can see a mark or, under an exclusive one, set one: so no open counts as open
// while it is held, and once it goes an open made under it opens with its marks.  Each round: a
// node opens read, deny write, with a window, while the lock is held; the lock goes; 10 ms later
// a node of either host opens read/write, deny none, which must be refused.  Before the mend
// both were granted in every round, the first node without any mark.
TEST_F(CrossHost, ForeignLockOverTheMarksLetsNoTwoConflictingOpensIn) {
  constexpr int kRounds = 20;
  auto windows_program = node(Host::windows_host);
  ASSERT_TRUE(windows_program->ready());
  for (const ForeignKind& foreign : kForeignKinds) {
    for (const Host first_host : kHosts) {
      for (const Host second_host : kHosts) {
        SCOPED_TRACE(describe(foreign) + ", " + host_name(first_host) + " then " +
                     host_name(second_host));
        auto first = node(first_host);
        auto second = node(second_host);
        ASSERT_TRUE(first->ready() && second->ready());
        int both_granted = 0;
        int first_refused_under_it = 0;
        for (int round = 0; round < kRounds; ++round) {
          ForeignLock lock(foreign.host, foreign.exclusive, file_, windows_program.get());
          ASSERT_TRUE(lock.held());
          DosOpenError error = DosOpenError::none;
          if (first->open(file_, "r", kDosDenyWrite, 0, &error) < 0 &&
              error == DosOpenError::sharing_violation) {
            ++first_refused_under_it;
          }
          first->send("open " + first->path(file_) + " r " + std::to_string(kDosDenyWrite) +
                      " 2000");
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          lock.release();
          std::istringstream answer(first->reply());
          std::string status;
          int held = -1;
          answer >> status >> held;
          ASSERT_EQ(status, "ok") << "round " << round;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const int writer = second->open(file_, "rw", kDosDenyNone, 0, &error);
          if (writer >= 0) {
            ++both_granted;
            EXPECT_TRUE(second->close(writer));
          }
          EXPECT_TRUE(first->close(held));
        }
        EXPECT_EQ(first_refused_under_it, kRounds);
        EXPECT_EQ(both_granted, 0);
        std::printf("figure: %s, %s reader deny write then %s writer: %d rounds, %d both granted\n",
                    describe(foreign).c_str(), host_name(first_host), host_name(second_host),
                    kRounds, both_granted);
      }
    }
  }
}

// The marks of a node's open made before another program's lock of the whole file still keep a
// conflicting open of the other host out while the lock is held and after it goes.  A shared
// lock of a Windows program under the same Wine is the hard case: Wine holds the locks of all
// its programs as one process's locks, so the Windows node's marks and the program's lock are
// one lock of the host, from byte 0 to the end; beneath it the Linux node sees no mark at all.
TEST_F(CrossHost, MarksSetBeforeAForeignLockKeepTheOtherHostOut) {
  auto windows_program = node(Host::windows_host);
  ASSERT_TRUE(windows_program->ready());
  for (const ForeignKind& foreign : kForeignKinds) {
    if (foreign.exclusive) continue;  // not granted beside the marks
    for (const Host holder_host : kHosts) {
      SCOPED_TRACE(describe(foreign) + ", " + host_name(holder_host) + " holder");
      auto holder = node(holder_host);
      auto other = node(other_host(holder_host));
      ASSERT_TRUE(holder->ready() && other->ready());
      const int held = holder->open(file_, "r", kDosDenyWrite, 1000);
      ASSERT_GE(held, 0);
      ForeignLock lock(foreign.host, false, file_, windows_program.get());
      ASSERT_TRUE(lock.held());
      DosOpenError error = DosOpenError::none;
      EXPECT_EQ(other->open(file_, "rw", kDosDenyNone, 0, &error), -1);
      EXPECT_EQ(error, DosOpenError::sharing_violation);
      lock.release();
      EXPECT_EQ(other->open(file_, "rw", kDosDenyNone, 0, &error), -1);
      EXPECT_EQ(error, DosOpenError::sharing_violation);
      const int reader = other->open(file_, "r", kDosDenyNone, 1000, &error);
      EXPECT_GE(reader, 0) << "a reader was refused";
      if (reader >= 0) {
        EXPECT_TRUE(other->close(reader));
      }
      EXPECT_TRUE(holder->close(held));
    }
  }
}

// Makes the file one that nobody may write, not even root, or back; false where the file system
// or our privileges do not allow it.
bool set_immutable(const std::string& host_path, bool immutable) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) ::close(fd);
  return done;
}

// The limit of a Windows handle that may only read: Wine takes its exclusive lock as a shared one
// on the host, so it cannot test a Linux node's marks.  On a file it may write, it asks for the
// right to write the file's attributes as well and tests them; on one it may not, it sets its
// marks untested: the Linux nodes see it, it does not see them.
TEST_F(CrossHost, AWindowsReaderTestsTheMarksOfLinuxNodesWhereItMayWriteTheFile) {
  auto linux_node = node(Host::linux_host);
  auto windows_node = node(Host::windows_host);
  ASSERT_TRUE(linux_node->ready() && windows_node->ready());
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "a file the Windows node may write" : "a file nobody may write");
    if (!writable && !set_immutable(file_, true)) {
      GTEST_SKIP() << "cannot make a file that root may not write here: " << std::strerror(errno);
    }
    // Writable again whatever ends the case, so that the test's directory can go.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> restore{
        writable ? nullptr : &file_, [](const std::string* path) { set_immutable(*path, false); }};
    // An open that must be granted gets a window: the other host's close of the round before
    // may still be on its way to the host's locks.  One that must be refused looks once.
    const int held = linux_node->open(file_, "r", kDosDenyRead, 1000);
    ASSERT_GE(held, 0);
    DosOpenError error = DosOpenError::other;
    const int reader = windows_node->open(file_, "r", kDosDenyNone, writable ? 0 : 1000, &error);
    EXPECT_EQ(error, writable ? DosOpenError::sharing_violation : DosOpenError::none);
    if (reader >= 0) {
      EXPECT_TRUE(windows_node->close(reader));
    }
    EXPECT_TRUE(linux_node->close(held));
    // The other way round it holds on either file: the Windows reader's marks are set.
    const int windows_held = windows_node->open(file_, "r", kDosDenyRead, 1000);
    ASSERT_GE(windows_held, 0);
    EXPECT_EQ(linux_node->open(file_, "r", kDosDenyNone, 0, &error), -1);
    EXPECT_EQ(error, DosOpenError::sharing_violation);
    EXPECT_TRUE(windows_node->close(windows_held));
  }
}

DosAccess access_of(const Kind& kind) {
  const std::string access = kind.access;
  return access == "r" ? DosAccess::read : access == "w" ? DosAccess::write : DosAccess::read_write;
}

// The Windows program's name, as the look gives it: the host cuts a process's own name short.
std::string windows_program() {
  const std::string path = windows_tests();
  return path.substr(path.find_last_of('/') + 1);
}

// The Wine server holding the Windows nodes' locks on a file, as the host's table of locks
// names it: 0 unless exactly one process holds them and is a Wine server.
long wine_server_of(const std::string& host_path) {
  const std::vector<long> pids = host_locks::posix_pids(host_path);
  return pids.size() == 1 && host_locks::comm_of(pids[0]).rfind("wineserver", 0) == 0 ? pids[0] : 0;
}

// A Windows node holds the file in each mode with a record locked: its Wine server holds the
// locks and marks for it on the host, and the look gives them to the Windows program, which
// alone has the file open, naming the server; its mode is what its marks tell (compatibility
// mode reads as deny all), and the look says that Wine's share flags are not to be seen.  A
// Linux node's opens and the holder's own next lock are answered as before the look, and the
// host's locks on the file are the same.
TEST_F(CrossHost, LookGivesAWindowsNodeTheLocksItsWineServerHoldsForIt) {
  auto windows = node(Host::windows_host);
  auto linux_node = node(Host::linux_host);
  ASSERT_TRUE(windows->ready() && linux_node->ready());
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE("Windows " + describe(kind));
    const int held = windows->open(file_, kind.access, kind.share, 0);
    ASSERT_GE(held, 0);
    ASSERT_EQ(windows->call("lock " + std::to_string(held) + " 256 128 0"), "0 1");
    const auto ask = [&] {
      std::vector<std::string> answers;
      for (const Kind& second : kKinds) {
        DosOpenError error = DosOpenError::other;
        const int opened = linux_node->open(file_, second.access, second.share, 0, &error);
        answers.push_back(std::to_string(static_cast<int>(error)));
        if (opened >= 0) linux_node->close(opened);
      }
      const std::string own = windows->call("lock " + std::to_string(held) + " 1024 1 0");
      answers.push_back(own);
      if (own == "0 1") windows->call("unlock " + std::to_string(held) + " 1024 1");
      return answers;
    };
    const std::vector<std::string> before = ask();
    const std::vector<std::string> locks_before = host_locks::lines_on(file_);

    DosHolderLook look;
    dos_ops().look_holders({dir_.path()}, &look);

    EXPECT_EQ(host_locks::lines_on(file_), locks_before);
    EXPECT_EQ(ask(), before);
    ASSERT_TRUE(look.looked) << look.failure;
    const long server = wine_server_of(file_);
    ASSERT_NE(server, 0) << "no Wine server holds the node's locks";
    const std::vector<DosHolder> holders = host_locks::holders_on(look, file_);
    ASSERT_EQ(holders.size(), 1u) << host_locks::describe(look);
    const DosHolder& holder = holders[0];
    SCOPED_TRACE(host_locks::describe(holder));
    EXPECT_EQ(holder.kind, DosHolderKind::windows_node);
    EXPECT_EQ(holder.pid, windows->pid());
    EXPECT_EQ(holder.program, windows_program());
    EXPECT_EQ(holder.mode_from, DosModeSource::marks);
    EXPECT_TRUE(holder.access_known);
    EXPECT_EQ(holder.access, access_of(kind));
    EXPECT_TRUE(holder.share_known);
    EXPECT_EQ(holder.share, kind.share == kDosShareCompat ? kDosDenyAll : kind.share);
    // Wine takes an exclusive lock of a handle that may not write the data as a shared one.
    const std::vector<DosHeldRange> record = {{256, 128, access_of(kind) != DosAccess::read}};
    EXPECT_EQ(holder.ranges, record);
    EXPECT_NE(holder.detail.find("wineserver"), std::string::npos);
    EXPECT_NE(holder.detail.find("pid " + std::to_string(server)), std::string::npos);
    EXPECT_TRUE(host_locks::says(look, "share flags")) << host_locks::describe(look);
    // The board, which the node maps: only its server keeps a descriptor of it.  It is the
    // node's where the server serves no other program; with other tests' Windows nodes in the
    // same prefix, it stays on the server's line, which names the node among them.
    const std::vector<DosHolder> board = host_locks::holders_on(look, board_file_);
    ASSERT_EQ(board.size(), 1u) << host_locks::describe(look);
    SCOPED_TRACE(host_locks::describe(board[0]));
    if (board[0].kind == DosHolderKind::windows_node) {
      EXPECT_EQ(board[0].pid, windows->pid());
      EXPECT_EQ(board[0].program, windows_program());
      EXPECT_NE(board[0].detail.find("pid " + std::to_string(server)), std::string::npos);
    } else {
      EXPECT_EQ(board[0].kind, DosHolderKind::wine_server);
      EXPECT_EQ(board[0].pid, server);
      EXPECT_NE(
          board[0].detail.find(windows_program() + " (pid " + std::to_string(windows->pid()) + ")"),
          std::string::npos);
    }

    EXPECT_EQ(windows->call("unlock " + std::to_string(held) + " 256 128"), "0");
    EXPECT_TRUE(windows->close(held));
  }
}

// Two Windows nodes of one Wine server have the file open, each with a record locked: the
// host's locks are all the server's and cannot be told apart by node, so they stay on the
// server's line, which names both programs; each program is listed as having the file open.
TEST_F(CrossHost, LookLeavesTheLocksOfTwoWindowsNodesOnTheirWineServersLine) {
  auto first = node(Host::windows_host);
  auto second = node(Host::windows_host);
  ASSERT_TRUE(first->ready() && second->ready());
  const int one = first->open(file_, "rw", kDosDenyNone, 0);
  const int two = second->open(file_, "w", kDosDenyNone, 0);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  ASSERT_EQ(first->call("lock " + std::to_string(one) + " 256 128 0"), "0 1");
  ASSERT_EQ(second->call("lock " + std::to_string(two) + " 512 16 0"), "0 1");

  DosHolderLook look;
  dos_ops().look_holders({file_}, &look);
  ASSERT_TRUE(look.looked) << look.failure;
  const long server = wine_server_of(file_);
  ASSERT_NE(server, 0) << "no Wine server holds the nodes' locks";
  const std::vector<DosHolder> holders = host_locks::holders_on(look, file_);
  ASSERT_EQ(holders.size(), 3u) << host_locks::describe(look);
  std::vector<long long> programs;
  for (const DosHolder& holder : holders) {
    SCOPED_TRACE(host_locks::describe(holder));
    if (holder.pid == server) {
      EXPECT_EQ(holder.kind, DosHolderKind::wine_server);
      EXPECT_EQ(holder.program.rfind("wineserver", 0), 0u);
      const std::vector<DosHeldRange> records = {{256, 128, true}, {512, 16, true}};
      EXPECT_EQ(holder.ranges, records);
      EXPECT_NE(holder.detail.find(std::to_string(first->pid())), std::string::npos);
      EXPECT_NE(holder.detail.find(std::to_string(second->pid())), std::string::npos);
    } else {
      EXPECT_EQ(holder.kind, DosHolderKind::windows_node);
      EXPECT_EQ(holder.program, windows_program());
      EXPECT_TRUE(holder.ranges.empty());
      // Wine's descriptor reads and writes, whatever the program asked: it tells no access.
      EXPECT_EQ(holder.mode_from, DosModeSource::none);
      EXPECT_FALSE(holder.access_known);
      programs.push_back(holder.pid);
    }
  }
  std::sort(programs.begin(), programs.end());
  std::vector<long long> expected = {first->pid(), second->pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(programs, expected);
  EXPECT_TRUE(host_locks::says(look, "share flags")) << host_locks::describe(look);

  EXPECT_EQ(first->call("unlock " + std::to_string(one) + " 256 128"), "0");
  EXPECT_EQ(second->call("unlock " + std::to_string(two) + " 512 16"), "0");
  EXPECT_TRUE(first->close(one));
  EXPECT_TRUE(second->close(two));
}

// Two Windows nodes in two Wine prefixes, each with a server of its own, have the file open,
// each with a record locked: each server's locks are its one program's, and the look gives each
// node its own record, naming its own server.
TEST_F(CrossHost, LookGivesEachWindowsNodeTheLocksOfTheServerOfItsPrefix) {
  auto first = node(Host::windows_host);
  auto second = std::make_unique<CrossNode>(Host::windows_host, wine_prefix() + "-second");
  ASSERT_TRUE(first->ready() && second->ready());
  ASSERT_EQ(second->call("board " + second->own_name(board_file_)), "ok");
  const int one = first->open(file_, "rw", kDosDenyNone, 0);
  const int two = second->open(file_, "rw", kDosDenyNone, 0);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  ASSERT_EQ(first->call("lock " + std::to_string(one) + " 256 128 0"), "0 1");
  ASSERT_EQ(second->call("lock " + std::to_string(two) + " 512 16 0"), "0 1");
  const std::vector<long> servers = host_locks::posix_pids(file_);
  ASSERT_EQ(servers.size(), 2u) << "not two servers holding the nodes' locks";

  DosHolderLook look;
  dos_ops().look_holders({file_}, &look);
  ASSERT_TRUE(look.looked) << look.failure;
  const std::vector<DosHolder> holders = host_locks::holders_on(look, file_);
  ASSERT_EQ(holders.size(), 2u) << host_locks::describe(look);
  const struct {
    long long pid;
    DosHeldRange record;
  } nodes[] = {{first->pid(), {256, 128, true}}, {second->pid(), {512, 16, true}}};
  std::vector<std::string> named;
  for (const auto& expected : nodes) {
    const auto holder = std::find_if(holders.begin(), holders.end(),
                                     [&](const DosHolder& h) { return h.pid == expected.pid; });
    ASSERT_NE(holder, holders.end()) << host_locks::describe(look);
    SCOPED_TRACE(host_locks::describe(*holder));
    EXPECT_EQ(holder->kind, DosHolderKind::windows_node);
    EXPECT_EQ(holder->ranges, std::vector<DosHeldRange>{expected.record});
    EXPECT_EQ(holder->mode_from, DosModeSource::marks);
    EXPECT_EQ(holder->access, DosAccess::read_write);
    EXPECT_EQ(holder->share, kDosDenyNone);
    for (const long server : servers) {
      if (holder->detail.find("pid " + std::to_string(server)) != std::string::npos) {
        named.push_back(std::to_string(server));
      }
    }
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named.size(), 2u);
  EXPECT_EQ(std::unique(named.begin(), named.end()), named.end()) << "one server named twice";

  EXPECT_EQ(first->call("unlock " + std::to_string(one) + " 256 128"), "0");
  EXPECT_EQ(second->call("unlock " + std::to_string(two) + " 512 16"), "0");
  EXPECT_TRUE(first->close(one));
  EXPECT_TRUE(second->close(two));
}

// A Windows program that sets no marks (another program's lock of the whole file, on a handle
// of its own): the look gives it its server's lock, to the end of the file, and tells no mode,
// for neither its descriptor nor the server's tells one.  A handle never read or written leaves
// the program no descriptor of the file, so the lock is the program's as the one its server
// serves: the node runs in a prefix no other test's nodes share.
TEST_F(CrossHost, LookGivesAWindowsProgramWithoutMarksItsLockAndNoMode) {
  auto windows = std::make_unique<CrossNode>(Host::windows_host, wine_prefix() + "-alone");
  ASSERT_TRUE(windows->ready());
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "write lock" : "read lock");
    std::istringstream answer(
        windows->call("foreign " + windows->own_name(file_) + (exclusive ? " write" : " read")));
    std::string ok;
    int lock = -1;
    ASSERT_TRUE(answer >> ok >> lock && ok == "ok");
    DosHolderLook look;
    dos_ops().look_holders({file_}, &look);
    ASSERT_TRUE(look.looked) << look.failure;
    const std::vector<DosHolder> holders = host_locks::holders_on(look, file_);
    ASSERT_EQ(holders.size(), 1u) << host_locks::describe(look);
    const DosHolder& holder = holders[0];
    SCOPED_TRACE(host_locks::describe(holder));
    EXPECT_EQ(holder.kind, DosHolderKind::windows_node);
    EXPECT_EQ(holder.pid, windows->pid());
    EXPECT_NE(holder.detail.find("held by wineserver"), std::string::npos);
    EXPECT_EQ(holder.mode_from, DosModeSource::none);
    EXPECT_FALSE(holder.access_known);
    EXPECT_FALSE(holder.share_known);
    EXPECT_EQ(holder.ranges, (std::vector<DosHeldRange>{{0, 0, exclusive}}));
    EXPECT_EQ(windows->call("unforeign " + std::to_string(lock)), "ok");
  }
}

// A Linux node and a Windows node hold the file at once: each is listed with its own mode and
// record, ours by its marks of its own open, the Windows node's by those its server holds.
TEST_F(CrossHost, LookListsALinuxAndAWindowsNodeOnOneFileApart) {
  auto linux_node = node(Host::linux_host);
  auto windows = node(Host::windows_host);
  ASSERT_TRUE(linux_node->ready() && windows->ready());
  const int ours = linux_node->open(file_, "r", kDosDenyWrite, 0);
  const int theirs = windows->open(file_, "r", kDosDenyWrite, 0);
  ASSERT_GE(ours, 0);
  ASSERT_GE(theirs, 0);
  ASSERT_EQ(linux_node->call("lock " + std::to_string(ours) + " 512 16 0"), "0 1");
  ASSERT_EQ(windows->call("lock " + std::to_string(theirs) + " 256 128 0"), "0 1");

  DosHolderLook look;
  dos_ops().look_holders({file_}, &look);
  ASSERT_TRUE(look.looked) << look.failure;
  const std::vector<DosHolder> holders = host_locks::holders_on(look, file_);
  ASSERT_EQ(holders.size(), 2u) << host_locks::describe(look);
  const struct {
    long long pid;
    DosHolderKind kind;
    DosHeldRange record;
  } expected[] = {{linux_node->pid(), DosHolderKind::our_node, {512, 16, false}},
                  {windows->pid(), DosHolderKind::windows_node, {256, 128, false}}};
  for (const auto& node : expected) {
    const auto holder = std::find_if(holders.begin(), holders.end(),
                                     [&](const DosHolder& h) { return h.pid == node.pid; });
    ASSERT_NE(holder, holders.end()) << host_locks::describe(look);
    SCOPED_TRACE(host_locks::describe(*holder));
    EXPECT_EQ(holder->kind, node.kind);
    EXPECT_EQ(holder->mode_from, DosModeSource::marks);
    EXPECT_EQ(holder->access, DosAccess::read);
    EXPECT_EQ(holder->share, kDosDenyWrite);
    EXPECT_EQ(holder->ranges, std::vector<DosHeldRange>{node.record});
  }

  EXPECT_EQ(linux_node->call("unlock " + std::to_string(ours) + " 512 16"), "0");
  EXPECT_EQ(windows->call("unlock " + std::to_string(theirs) + " 256 128"), "0");
  EXPECT_TRUE(linux_node->close(ours));
  EXPECT_TRUE(windows->close(theirs));
}

}  // namespace
