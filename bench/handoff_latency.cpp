// handoff_latency - how soon a node that waits for a record lock gets it once the holder lets go.
//
// Usage: tarnwick-bench-handoff [HANDOFFS]          (default 200)
//
// One process (the holder) locks a 256-byte record, holds it for a random 0 to 50 ms and
// releases it; the other (the waiter) asks for it through sh_lock_region meanwhile.  The delay
// measured is from just before the holder's unlock to the waiter's grant.  Each hand-off is
// made twice, interleaved and with the same hold: once as the layer waits now (the host looks
// again within each attempt's window), once with the one-second rule that came before it (one
// look per attempt, then a wait of 1000 ms), simulated through the services table.  A
// measurement, not a test: it exits 0 once it has measured.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/forked_node.h"
#include "share/share.h"

namespace {

std::int64_t now_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The rule before windows: one look, and a wait of a whole second after each refusal.
DosLockResult one_second_rule_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                   std::uint32_t) {
  const DosLockResult result = dos_host_services().lock(handle, offset, length, 0);
  if (result == DosLockResult::conflict) dos_host_services().wait_ms(1000);
  return result;
}

struct Board {
  std::atomic<std::int64_t> released_ns;
};

constexpr std::uint32_t kRecordOffset = 512;
constexpr std::uint32_t kRecordLength = 256;

}  // namespace

int main(int argc, char** argv) {
  const int handoffs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (handoffs < 1) {
    std::fprintf(stderr, "usage: %s [HANDOFFS]\n", argv[0]);
    return 2;
  }
  char dir_template[] = "/tmp/tarnwick-handoff-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 2;
  const std::string host_file = std::string(dir_template) + "/USERS.DAT";
  std::FILE* seed = std::fopen(host_file.c_str(), "wb");
  if (seed == nullptr) return 2;
  std::fclose(seed);
  unsetenv("TARNWICK_DRIVE_C");  // C: is the host root
  unsetenv("TARNWICK_SHARE");
  const std::string dos_path = "C:" + host_file;
  share_active = 1;

  void* shared =
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 2;
  auto* board = new (shared) Board{};

  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> hold_us(0, 50000);
  std::vector<int> holds;
  for (int i = 0; i < 2 * handoffs; ++i) holds.push_back(hold_us(random));

  Child holder([&](Peer& waiter) {
    DosStream* stream = sh_open(dos_path.c_str(), "r+b", kShareDenyNone);
    if (stream == nullptr) return 1;
    const DosHandle handle = dos_stream_handle(stream);
    for (int hold : holds) {
      if (!sh_lock_region(handle, kRecordOffset, kRecordLength)) return 2;
      waiter.send('L');
      if (!waiter.expect('A')) return 3;
      usleep(static_cast<useconds_t>(hold));
      board->released_ns.store(now_ns());
      sh_unlock_region(handle, kRecordOffset, kRecordLength);
      if (!waiter.expect('D')) return 4;
    }
    dos_stream_close(stream);
    return 0;
  });
  if (!holder.started()) return 2;

  DosStream* stream = sh_open(dos_path.c_str(), "r+b", kShareDenyNone);
  if (stream == nullptr) return 2;
  const DosHandle handle = dos_stream_handle(stream);
  DosServices one_second = dos_host_services();
  one_second.lock = one_second_rule_lock;
  std::vector<double> windowed_ms;
  std::vector<double> one_second_ms;
  for (int i = 0; i < 2 * handoffs; ++i) {
    // Interleaved, the order swapped every pair, so drift falls on both sides alike.
    const bool old_rule = (i % 2 == 0) == ((i / 2) % 2 == 0);
    if (holder.peer().receive(60000) != 'L') {
      std::fprintf(stderr, "handoff_latency: the holder stopped\n");
      return 2;
    }
    const DosServices* previous = dos_install(old_rule ? &one_second : nullptr);
    holder.peer().send('A');
    const bool got = sh_lock_region(handle, kRecordOffset, kRecordLength);
    const std::int64_t granted_ns = now_ns();
    dos_install(previous);
    if (!got) {
      std::fprintf(stderr, "handoff_latency: lock not granted within its budget\n");
      return 2;
    }
    const double delay_ms = static_cast<double>(granted_ns - board->released_ns.load()) / 1e6;
    (old_rule ? one_second_ms : windowed_ms).push_back(delay_ms < 0 ? 0 : delay_ms);
    sh_unlock_region(handle, kRecordOffset, kRecordLength);
    holder.peer().send('D');
  }
  dos_stream_close(stream);
  const int status = holder.join();
  unlink(host_file.c_str());
  rmdir(dir_template);
  if (status != 0) {
    std::fprintf(stderr, "handoff_latency: holder failed (%d)\n", status);
    return 2;
  }

  const double new_median = percentile(windowed_ms, 0.5);
  const double new_p99 = percentile(windowed_ms, 0.99);
  const double old_median = percentile(one_second_ms, 0.5);
  const double old_p99 = percentile(one_second_ms, 0.99);
  std::printf("hand-offs: %d of each, holds 0 to 50 ms, interleaved\n", handoffs);
  std::printf(
      "release to grant, looking again within the window: median %8.3f ms   p99 %8.3f ms"
      "   (target: median <= 2, p99 <= 20)\n",
      new_median, new_p99);
  std::printf(
      "release to grant, one look then a 1000 ms wait:     median %8.3f ms   p99 %8.3f ms\n",
      old_median, old_p99);
  std::printf("ratio one-second rule / window (median): %.1f\n",
              new_median > 0 ? old_median / new_median : 0.0);
  return 0;
}
