// remote_handoff - how soon a record lock freed on one side of a Samba server is taken on the
// other.
//
// Usage: tarnwick-bench-remote-handoff [HANDOFFS]          (default 100 per direction)
//
// A private smbd on 127.0.0.1 (tests/smb/samba.h) serves a directory; a remote node (an SMB
// client, tests/smb/remote_node.py) and a local node (this process, through the library on
// the served directory) take turns at one 256-byte record.  The holder keeps it for a random
// 0 to 50 ms and lets go; the other side waits for it meanwhile.  Three directions:
//   remote to local   the remote unlocks; the local node waits as the library does (it looks
//                     again within each attempt's window)
//   local to remote   the local node unlocks; the remote asked the server to wait (an SMB2
//                     LOCK without FAIL_IMMEDIATELY), and the server looks again at the host's
//                     lock every `lock spin time`, growing
//   remote to remote  between two clients, which the server wakes itself
// The delay runs from just before the unlock request goes out to the grant as the waiter sees
// it (for a remote waiter, when its reply reaches us).  Each server setting of `lock spin time`
// is a server of its own; the holds are the same for every setting.  A measurement, not a
// test: it exits 0 once it has measured, 2 when it cannot run.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "share/share.h"
#include "tests/smb/samba.h"

namespace {

constexpr std::uint32_t kRecordOffset = 512;
constexpr std::uint32_t kRecordLength = 256;

bool ok(const std::string& reply) {
  return reply.rfind("ok", 0) == 0;
}

[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "remote_handoff: %s\n", why.c_str());
  std::exit(2);
}

struct Delays {
  std::vector<double> remote_to_local;
  std::vector<double> local_to_remote;
  std::vector<double> remote_to_remote;
};

Delays measure(const samba::Tools& tools, const std::string& dir, int spin_ms,
               const std::vector<int>& holds_us) {
  samba::ServerSettings settings;
  settings.lock_spin_time_ms = spin_ms;
  samba::Server server(tools, dir, settings);
  if (!server.running()) stop(server.error());
  const std::string host_file = server.share_dir() + "/USERS.DAT";
  std::FILE* seed = std::fopen(host_file.c_str(), "wb");
  if (seed == nullptr) stop("cannot create " + host_file);
  std::fclose(seed);

  samba::RemoteNode holder(tools, server);
  samba::RemoteNode waiter(tools, server);
  if (!holder.ready() || !waiter.ready()) stop("remote node: " + holder.greeting());
  const int held = holder.open("USERS.DAT", "rw", "deny-none");
  const int waited = waiter.open("USERS.DAT", "rw", "deny-none");
  DosStream* stream = sh_open(host_root_dos_path(host_file).c_str(), "r+b", kShareDenyNone);
  if (held < 0 || waited < 0 || stream == nullptr) stop("cannot open USERS.DAT on both sides");
  const DosHandle local = dos_stream_handle(stream);
  const std::string region = std::to_string(kRecordOffset) + " " + std::to_string(kRecordLength);

  Delays delays;
  for (std::size_t i = 0; i < holds_us.size(); ++i) {
    const std::string hold = std::to_string(holds_us[i]);
    // Interleaved: one of each direction per hold.
    if (holder.call("hold " + std::to_string(held) + " " + region + " " + hold) != "ok locked") {
      stop("the remote holder did not get the record");
    }
    if (!sh_lock_region(local, kRecordOffset, kRecordLength)) stop("local lock not granted");
    const long long granted_ns = samba::monotonic_ns();
    const std::string released = holder.reply(10000);
    if (!ok(released)) stop("remote unlock: " + released);
    delays.remote_to_local.push_back(
        static_cast<double>(granted_ns - samba::reply_number(released)) / 1e6);

    waiter.send("lock " + std::to_string(waited) + " " + region + " exclusive wait");
    usleep(static_cast<useconds_t>(holds_us[i]));
    const long long unlocked_ns = samba::monotonic_ns();
    sh_unlock_region(local, kRecordOffset, kRecordLength);
    if (waiter.reply(30000) != "ok") stop("the remote waiter was not granted the record");
    delays.local_to_remote.push_back(static_cast<double>(samba::monotonic_ns() - unlocked_ns) /
                                     1e6);
    if (!ok(waiter.call("unlock " + std::to_string(waited) + " " + region))) {
      stop("remote unlock failed");
    }

    if (holder.call("hold " + std::to_string(held) + " " + region + " " + hold) != "ok locked") {
      stop("the remote holder did not get the record");
    }
    waiter.send("lock " + std::to_string(waited) + " " + region + " exclusive wait");
    const std::string got = waiter.reply(30000);
    const long long remote_granted_ns = samba::monotonic_ns();
    const std::string freed = holder.reply(10000);
    if (got != "ok" || !ok(freed)) stop("remote to remote: " + got + " / " + freed);
    delays.remote_to_remote.push_back(
        static_cast<double>(remote_granted_ns - samba::reply_number(freed)) / 1e6);
    if (!ok(waiter.call("unlock " + std::to_string(waited) + " " + region))) {
      stop("remote unlock failed");
    }
  }
  dos_stream_close(stream);
  return delays;
}

void print(const char* direction, const std::vector<double>& delays) {
  std::printf("  %-17s median %8.2f ms   p99 %8.2f ms   worst %8.2f ms\n", direction,
              percentile(delays, 0.5), percentile(delays, 0.99),
              *std::max_element(delays.begin(), delays.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const long handoffs = argument(argc, argv, 1, 100, "[HANDOFFS]");
  const samba::Tools tools = samba::find_tools(TARNWICK_SMB_DRIVER);
  if (!tools.missing.empty()) stop(tools.missing);
  unsetenv("TARNWICK_SHARE");
  share_active = 1;

  std::mt19937 random(20261223);
  std::uniform_int_distribution<int> hold_us(0, 50000);
  std::vector<int> holds;
  for (long i = 0; i < handoffs; ++i) holds.push_back(hold_us(random));

  ScratchDir scratch("tarnwick-remote-handoff");
  std::printf("hand-offs: %ld per direction, holds 0 to 50 ms, smbd on 127.0.0.1\n", handoffs);
  double target_median = 0;
  double target_p99 = 0;
  for (const int spin_ms : {200, 10}) {
    const Delays delays =
        measure(tools, scratch / ("spin" + std::to_string(spin_ms)), spin_ms, holds);
    std::printf("lock spin time = %d ms%s, release to grant:\n", spin_ms,
                spin_ms == 200 ? " (Samba's default)" : " (docs/samba.md)");
    print("remote to local", delays.remote_to_local);
    print("local to remote", delays.local_to_remote);
    print("remote to remote", delays.remote_to_remote);
    if (spin_ms == 10) {
      target_median = percentile(delays.remote_to_local, 0.5);
      target_p99 = percentile(delays.remote_to_local, 0.99);
    }
  }
  std::printf(
      "remote to local at lock spin time 10 ms: median %.2f ms, p99 %.2f ms; "
      "median / target of 10 ms: %.2f\n",
      target_median, target_p99, target_median / 10.0);
  return 0;
}
