/*
 * Runs a test node as a child process, either this same binary on Linux or the Windows build under
 * Wine, and drives it with text commands, one line out and one line back. A CrossNode waits for
 * the child's greeting when it is built, and after that open and close pass through call, which
 * pairs a send with a reply. A SignalWatch works apart from this, timing the gap between changes
 * to two signal slots of a shared board from a thread of its own.
 */
#include "tests/cross/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

std::string windows_tests() {
  const char* setting = std::getenv("TARNWICK_WINDOWS_TESTS");
  // A variable set to an empty string counts as unset, so both cases fall back to the path built
  // in.
  return setting != nullptr && *setting != '\0' ? setting : TARNWICK_WINDOWS_TESTS;
}

// An empty result means the Windows node can be run; otherwise the text gives the reason.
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

// For /tmp/a, a Linux host gives C:/tmp/a and a Windows one Z:\tmp\a.
std::string node_path(Host host, const std::string& host_path) {
  if (host == Host::linux_host) return "C:" + host_path;
  std::string path = "Z:" + host_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Drops the last two parts of the binary's path: /b/win/tests/t.exe gives /b/win/wineprefix.
std::string wine_prefix() {
  const std::string tests = windows_tests();
  const std::string build = tests.substr(0, tests.rfind('/'));
  return build.substr(0, build.rfind('/')) + "/wineprefix";
}

namespace {

std::unique_ptr<Child> start_node(Host host, const std::string& prefix) {
  if (host == Host::linux_host) {
    return std::make_unique<Child>(std::vector<std::string>{"/proc/self/exe"}, kCrossNodeRole,
                                   ChildArgs{});
  }
  return std::make_unique<Child>(
      std::vector<std::string>{TARNWICK_WINE_RUN, windows_tests()}, kCrossNodeRole, ChildArgs{},
      std::vector<std::string>{"TARNWICK_WINEPREFIX=" + (prefix.empty() ? wine_prefix() : prefix)});
}

}  // namespace

CrossNode::CrossNode(Host host, const std::string& prefix)
    : host_(host), child_(start_node(host, prefix)) {
  // A Wine prefix made afresh takes seconds.
  ready_ = child_->started() && reply(60000) == "ok ready";
}

CrossNode::~CrossNode() {
  // Joins only after the child has acknowledged quit, so a node that never got ready or stopped
  // answering is not waited for here.
  if (ready_ && call("quit") == "ok") child_->join();
}

std::string CrossNode::own_name(const std::string& host_path) const {
  return host_ == Host::linux_host ? host_path : node_path(host_, host_path);
}

void CrossNode::send(const std::string& command) {
  const std::string line = command + "\n";
  child_->peer().send_bytes(line.data(), line.size());
}

// The timeout applies to each byte, not to the whole line. A line cut short gets a "[no reply]"
// suffix, so a partial "ok" does not compare equal to "ok".
std::string CrossNode::reply(int timeout_ms) {
  std::string line;
  for (;;) {
    const std::string byte = child_->peer().receive_bytes(1, timeout_ms);
    if (byte.empty()) return line + "[no reply]";
    if (byte[0] == '\n') return line;
    line += byte[0];
  }
}

std::string CrossNode::call(const std::string& command, int timeout_ms) {
  send(command);
  return reply(timeout_ms);
}

int CrossNode::open(const std::string& host_path, const char* access, std::uint16_t share,
                    std::uint32_t window_ms, DosOpenError* error, int* looks) {
  std::istringstream answer(call("open " + path(host_path) + " " + access + " " +
                                 std::to_string(share) + " " + std::to_string(window_ms)));
  std::string status;
  long long value = -1;
  int looked = 0;
  // The second field depends on the first: "ok 5 2" means handle 5 after 2 looks, while after
  // another status it is the error code.
  answer >> status >> value >> looked;
  if (looks != nullptr) *looks = looked;
  if (error != nullptr) {
    *error = status == "ok" ? DosOpenError::none : static_cast<DosOpenError>(value);
  }
  return status == "ok" ? static_cast<int>(value) : -1;
}

bool CrossNode::close(int handle) {
  return call("close " + std::to_string(handle)) == "ok";
}

SignalWatch::SignalWatch(CrossBoard& board, int first, int second)
    : board_(board), slots_{first, second} {
  // Starting values are read before the thread starts, so a change counts from the moment the
  // constructor returns.
  for (std::size_t i = 0; i < 2; ++i) before_[i] = board.signals[slots_[i]].load();
  watcher_ = std::thread([this] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen_[0] || !seen_[1]) {
      // One time is taken per pass, so two changes found in the same pass are 0 ms apart.
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < 2; ++i) {
        if (!seen_[i] && board_.signals[slots_[i]].load() != before_[i]) {
          at_[i] = now;
          seen_[i] = true;
        }
      }
      if (now > give_up) return;
    }
  });
}

SignalWatch::~SignalWatch() {
  // A joinable std::thread must not be destroyed; the 20-second limit bounds this wait.
  if (watcher_.joinable()) watcher_.join();
}

double SignalWatch::milliseconds() {
  // Joining first makes the watcher's results complete before they are read.
  if (watcher_.joinable()) watcher_.join();
  if (!seen_[0] || !seen_[1]) return -1;
  return std::chrono::duration<double, std::milli>(at_[1] - at_[0]).count();
}
