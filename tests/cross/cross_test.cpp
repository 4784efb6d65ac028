// Linux and Windows nodes on one file: record locks and sharing modes must hold between the two
// hosts as between two nodes of one.  A Windows node is the Windows build's test binary run by
// Wine, playing the node of node.h; a Linux node is this binary playing the same node.  Both
// take their locks on the same host files: Wine makes a Windows node's locks locks of its
// server process on the host, at the same offsets.  Lines starting "figure:" are measurements.
//
// Without the Windows build or Wine the tests are skipped with the reason, unless
// TARNWICK_REQUIRE_CROSS=1 (as in CI once both builds are made), which makes it a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "tests/child_node.h"
#include "tests/cross/node.h"
#include "tests/test_support.h"

namespace {

enum class Host { linux_host, windows_host };

const char* host_name(Host host) {
  return host == Host::linux_host ? "Linux" : "Windows";
}

std::string windows_tests() {
  const char* setting = std::getenv("TARNWICK_WINDOWS_TESTS");
  return setting != nullptr && *setting != '\0' ? setting : TARNWICK_WINDOWS_TESTS;
}

// Why nodes of the Windows build cannot be started here; empty when they can.
std::string windows_nodes_missing() {
  struct stat info;
  if (stat(windows_tests().c_str(), &info) != 0) {
    return "no Windows build's test binary at " + windows_tests() +
           " (cmake --preset windows && cmake --build --preset windows)";
  }
  for (const char* wine : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"}) {
    if (access(wine, X_OK) == 0) return {};
  }
  return "no Wine to run the Windows build (Debian package wine64)";
}

// The node's DOS path for a file of the test's: on Linux C: is the host root; under Wine Z: is.
std::string node_path(Host host, const std::string& host_path) {
  if (host == Host::linux_host) return "C:" + host_path;
  std::string path = "Z:" + host_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// A node of either host, driven one command at a time.
class Node {
 public:
  explicit Node(Host host)
      : host_(host),
        child_(host == Host::linux_host
                   ? std::make_unique<Child>(std::vector<std::string>{"/proc/self/exe"},
                                             kCrossNodeRole, ChildArgs{})
                   : std::make_unique<Child>(
                         std::vector<std::string>{TARNWICK_WINE_RUN, windows_tests()},
                         kCrossNodeRole, ChildArgs{},
                         std::vector<std::string>{"TARNWICK_WINEPREFIX=" + wine_prefix()})) {
    ready_ = child_->started() && reply(60000) == "ok ready";
  }
  ~Node() {
    if (ready_ && call("quit") == "ok") child_->join();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool ready() const { return ready_; }
  Host host() const { return host_; }
  const char* name() const { return host_name(host_); }
  std::string path(const std::string& host_path) const { return node_path(host_, host_path); }
  // A file of the test's as the node's host names it (under Wine, by the same Z: path).
  std::string own_name(const std::string& host_path) const {
    return host_ == Host::linux_host ? host_path : node_path(host_, host_path);
  }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    child_->peer().send_bytes(line.data(), line.size());
  }
  std::string reply(int timeout_ms = 30000) {
    std::string line;
    for (;;) {
      const std::string byte = child_->peer().receive_bytes(1, timeout_ms);
      if (byte.empty()) return line + "[no reply]";
      if (byte[0] == '\n') return line;
      line += byte[0];
    }
  }
  std::string call(const std::string& command, int timeout_ms = 30000) {
    send(command);
    return reply(timeout_ms);
  }

  // An open of the file: its handle, or -1 with the reason in *error.
  int open(const std::string& host_path, const char* access, std::uint16_t share,
           std::uint32_t window_ms, DosOpenError* error = nullptr, int* looks = nullptr) {
    std::istringstream answer(call("open " + path(host_path) + " " + access + " " +
                                   std::to_string(share) + " " + std::to_string(window_ms)));
    std::string status;
    long long value = -1;
    int looked = 0;
    answer >> status >> value >> looked;
    if (looks != nullptr) *looks = looked;
    if (error != nullptr) {
      *error = status == "ok" ? DosOpenError::none : static_cast<DosOpenError>(value);
    }
    return status == "ok" ? static_cast<int>(value) : -1;
  }
  void close(int handle) { EXPECT_EQ(call("close " + std::to_string(handle)), "ok"); }

 private:
  static std::string wine_prefix() {
    const std::string tests = windows_tests();
    const std::string build = tests.substr(0, tests.rfind('/'));
    return build.substr(0, build.rfind('/')) + "/wineprefix";
  }

  Host host_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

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

  std::unique_ptr<Node> node(Host host) {
    auto started = std::make_unique<Node>(host);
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

constexpr Host kHosts[] = {Host::linux_host, Host::windows_host};

Host other(Host host) {
  return host == Host::linux_host ? Host::windows_host : Host::linux_host;
}

// The instants at which two of the board's signals next move, on this process's clock.
class SignalWatch {
 public:
  SignalWatch(CrossBoard& board, int first, int second) : board_(board) {
    const std::array<int, 2> slots{first, second};
    for (std::size_t i = 0; i < 2; ++i) before_[i] = board.signals[slots[i]].load();
    watcher_ = std::thread([this, slots] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!seen_[0] || !seen_[1]) {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < 2; ++i) {
          if (!seen_[i] && board_.signals[slots[i]].load() != before_[i]) {
            at_[i] = now;
            seen_[i] = true;
          }
        }
        if (now > give_up) return;
      }
    });
  }
  ~SignalWatch() {
    if (watcher_.joinable()) watcher_.join();
  }
  // Milliseconds from the first signal to the second; negative when either never came.
  double milliseconds() {
    watcher_.join();
    if (!seen_[0] || !seen_[1]) return -1;
    return std::chrono::duration<double, std::milli>(at_[1] - at_[0]).count();
  }

 private:
  CrossBoard& board_;
  std::array<std::uint32_t, 2> before_{};
  std::array<bool, 2> seen_{};
  std::array<std::chrono::steady_clock::time_point, 2> at_{};
  std::thread watcher_;
};

// Each host's node waits for the other's record lock and gets it within milliseconds of the
// release, in one request: the waiter's host looks again within its window, and the lock of a
// Windows node under Wine is a host lock that a Linux node's request meets, and the reverse.
TEST_F(CrossHost, EachWaitsForTheOthersRecordLockAndGetsItAtOnce) {
  for (const Host holder_host : kHosts) {
    const Host waiter_host = other(holder_host);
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
    holder->close(held);
    waiter->close(waiting);
  }
}

}  // namespace
