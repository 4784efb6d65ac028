// cross_handoff - how soon a record lock freed by a node of one host is taken by a node of the
// other: Linux nodes beside Windows nodes run by Wine, on one file.
//
// Usage: tarnwick-bench-cross-handoff [HANDOFFS]          (default 200 per direction)
//
// Four nodes (tests/cross/node.h): two Linux nodes (this program, started again) and two Windows
// nodes (the Windows build's test binary under cmake/wine-run; TARNWICK_WINDOWS_TESTS names it
// when it is not where the windows preset builds it).  In each direction the holder locks a
// 256-byte record, the waiter asks for it (one request, a window of 60 s, its host looking
// again within it as the library does), and the holder lets go 2 to 50 ms later.  The delay
// runs from just before the holder's unlock to just after the waiter's grant, both seen on the
// board that the nodes share with this process.  The four directions take turns with the same
// holds: Linux to Windows and Windows to Linux, and for comparison Linux to Linux and Windows
// to Windows.  A measurement, not a test: it exits 0 once it has measured, 2 when it cannot
// run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/child_node.h"
#include "tests/cross/driver.h"
#include "tests/test_support.h"

namespace {

constexpr std::uint32_t kRecordOffset = 512;
constexpr std::uint32_t kRecordLength = 256;

[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "cross_handoff: %s\n", why.c_str());
  std::exit(2);
}

struct Direction {
  const char* name;
  CrossNode* holder;
  CrossNode* waiter;
  int held = -1;  // the handles of each on the record's file
  int waiting = -1;
  std::vector<double> delays;
};

std::string region() {
  return std::to_string(kRecordOffset) + " " + std::to_string(kRecordLength);
}

// One hand-off: the holder takes the record, the waiter asks for it, the holder lets go
// `hold_ms` later.
double hand_off(CrossBoard& board, Direction& direction, int hold_ms) {
  if (direction.holder->call("lock " + std::to_string(direction.held) + " " + region() + " 0") !=
      "0 1") {
    stop(std::string(direction.name) + ": the holder did not get the record");
  }
  direction.waiter->send("lock " + std::to_string(direction.waiting) + " " + region() + " 60000 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  SignalWatch watch(board, 0, 1);
  if (direction.holder->call("unlock " + std::to_string(direction.held) + " " + region() + " 0") !=
      "0") {
    stop(std::string(direction.name) + ": the holder's unlock failed");
  }
  const std::string granted = direction.waiter->reply(70000);
  if (granted.rfind("0 ", 0) != 0) stop(std::string(direction.name) + ": waiter " + granted);
  const double delay = watch.milliseconds();
  if (delay < 0) stop(std::string(direction.name) + ": the board did not move");
  if (direction.waiter->call("unlock " + std::to_string(direction.waiting) + " " + region()) !=
      "0") {
    stop(std::string(direction.name) + ": the waiter's unlock failed");
  }
  return delay;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (play_child_role(argc, argv, &status)) return status;
  const long handoffs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (handoffs < 1) {
    std::fprintf(stderr, "usage: %s [HANDOFFS]\n", argv[0]);
    return 2;
  }
  const std::string missing = windows_nodes_missing();
  if (!missing.empty()) stop(missing);
  unsetenv("TARNWICK_DRIVE_C");  // C: is the host root
  unsetenv("TARNWICK_SHARE");
  unsetenv("TARNWICK_TRACE");

  TempDir dir;
  const std::string file = dir / "USERS.DAT";
  const std::string board_file = dir / "BOARD.MAP";
  write_file(file, pattern_bytes(1024, 1));
  auto* board = static_cast<CrossBoard*>(map_shared_file(board_file, sizeof(CrossBoard)));
  if (board == nullptr) stop("cannot map the board");

  std::vector<std::unique_ptr<CrossNode>> nodes;
  for (const Host host :
       {Host::linux_host, Host::linux_host, Host::windows_host, Host::windows_host}) {
    nodes.push_back(std::make_unique<CrossNode>(host));
    CrossNode& node = *nodes.back();
    if (!node.ready()) stop(std::string("a ") + node.name() + " node did not start");
    if (node.call("board " + node.own_name(board_file)) != "ok") stop("a node has no board");
  }
  CrossNode& linux_a = *nodes[0];
  CrossNode& linux_b = *nodes[1];
  CrossNode& windows_a = *nodes[2];
  CrossNode& windows_b = *nodes[3];
  std::vector<Direction> directions{
      {"Linux to Windows", &linux_a, &windows_a, -1, -1, {}},
      {"Windows to Linux", &windows_a, &linux_a, -1, -1, {}},
      {"Linux to Linux", &linux_a, &linux_b, -1, -1, {}},
      {"Windows to Windows", &windows_a, &windows_b, -1, -1, {}},
  };
  // Each node opens the file once, and each direction uses the handles of its two.
  std::vector<int> handles;
  for (auto& node : nodes) {
    handles.push_back(node->open(file, "rw", kDosDenyNone, 0));
    if (handles.back() < 0) stop(std::string("a ") + node->name() + " node cannot open the file");
  }
  const auto handle_of = [&](const CrossNode* node) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].get() == node) return handles[i];
    }
    return -1;
  };
  for (Direction& direction : directions) {
    direction.held = handle_of(direction.holder);
    direction.waiting = handle_of(direction.waiter);
  }

  std::mt19937 random(20261224);
  std::uniform_int_distribution<int> hold_ms(2, 50);
  for (long i = 0; i < handoffs; ++i) {
    const int hold = hold_ms(random);
    for (Direction& direction : directions)
      direction.delays.push_back(hand_off(*board, direction, hold));
  }

  std::printf("hand-offs: %ld per direction, holds 2 to 50 ms, interleaved; release to grant:\n",
              handoffs);
  double worst_cross_median = 0;
  for (const Direction& direction : directions) {
    const double median = percentile(direction.delays, 0.5);
    std::printf("  %-19s median %7.3f ms   p99 %7.3f ms   worst %7.3f ms\n", direction.name, median,
                percentile(direction.delays, 0.99),
                *std::max_element(direction.delays.begin(), direction.delays.end()));
    if (direction.holder->host() != direction.waiter->host()) {
      worst_cross_median = std::max(worst_cross_median, median);
    }
  }
  std::printf("slower median across hosts / target of 5 ms: %.2f\n", worst_cross_median / 5.0);
  return 0;
}
