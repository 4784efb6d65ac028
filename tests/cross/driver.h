// The Linux side of the tests across hosts (and of their benchmark): nodes of either host
// started and driven through the commands of node.h, and the board watched for the instants
// that the nodes signal.  A Windows node is the Windows build's test binary run by Wine
// (cmake/wine-run, in the Windows build's own Wine prefix); a Linux node is this binary.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "dos/dos.h"
#include "tests/child_node.h"
#include "tests/cross/node.h"

enum class Host { linux_host, windows_host };
inline constexpr Host kHosts[] = {Host::linux_host, Host::windows_host};

inline const char* host_name(Host host) {
  return host == Host::linux_host ? "Linux" : "Windows";
}
inline Host other_host(Host host) {
  return host == Host::linux_host ? Host::windows_host : Host::linux_host;
}

// The Windows build's test binary: TARNWICK_WINDOWS_TESTS when set, else where the windows
// preset builds it.
std::string windows_tests();
// Why no Windows node can be started here; empty when one can.
std::string windows_nodes_missing();
// The Wine prefix of the Windows build that the binary belongs to, <build>/wineprefix, as its
// own suite uses it.
std::string wine_prefix();

// A node's DOS path for a file of ours: on Linux C: is the host root, under Wine Z: is.
std::string node_path(Host host, const std::string& host_path);

// A node of either host, driven one command at a time.
class CrossNode {
 public:
  // A Windows node runs in the Windows build's Wine prefix, or in `prefix` when one is named
  // (made on its first use).
  explicit CrossNode(Host host, const std::string& prefix = {});
  ~CrossNode();
  CrossNode(const CrossNode&) = delete;
  CrossNode& operator=(const CrossNode&) = delete;

  bool ready() const { return ready_; }
  Host host() const { return host_; }
  // The node's process as the host sees it (under Wine, the Windows program's own process).
  long long pid() const { return child_->pid(); }
  const char* name() const { return host_name(host_); }
  std::string path(const std::string& host_path) const { return node_path(host_, host_path); }
  // A file of ours as the node's host names it (under Wine, by the same Z: path).
  std::string own_name(const std::string& host_path) const;

  void send(const std::string& command);
  // The next line the node answers; "[no reply]" at its end when none came in time.
  std::string reply(int timeout_ms = 30000);
  std::string call(const std::string& command, int timeout_ms = 30000);

  // An open of a file of ours with the node's DOS path: its handle, or -1 with the reason in
  // *error; the host's looks in *looks.
  int open(const std::string& host_path, const char* access, std::uint16_t share,
           std::uint32_t window_ms, DosOpenError* error = nullptr, int* looks = nullptr);
  bool close(int handle);

 private:
  Host host_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// The instants at which two of the board's signals next move, on this process's clock: a
// thread of ours watches them from the moment the watch is made.
class SignalWatch {
 public:
  SignalWatch(CrossBoard& board, int first, int second);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Milliseconds from the first signal to the second, once both came; negative when either did
  // not within 20 s.
  double milliseconds();

 private:
  CrossBoard& board_;
  std::array<int, 2> slots_;
  std::array<std::uint32_t, 2> before_{};
  std::array<bool, 2> seen_{};
  std::array<std::chrono::steady_clock::time_point, 2> at_{};
  std::thread watcher_;
};
