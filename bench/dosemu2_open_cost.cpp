// What dosemu2's protocol of sharing modes costs one open: an open and close of a file through
// the Linux host, with the protocol off (TARNWICK_DOSEMU2_SHARE=off), on the default setting
// (unset: each base that exists), and with a base present (TARNWICK_DOSEMU2_SHARE naming a
// directory), the sides interleaved in a new random order each round.
//
//   tarnwick-bench-dosemu2-open-cost [ROUNDS] [BASE_PARENT]
//
// ROUNDS (default 400) batches of 50 opens each side.  The base is made in BASE_PARENT (default
// the scratch directory: $TMPDIR, else the build tree), so that it can be put on the file system
// dosemu2's /tmp is on.  The default setting looks for /tmp/dosemu2_<uid>: where a dosemu2 node
// has run as this user that base exists and the side pays for the protocol, which the output
// says; to see it with no base, run where none exists (for one run: in a mount namespace with an
// empty /tmp, `unshare -m sh -c 'mount -t tmpfs none /tmp && exec BENCH'`).  It measures and
// exits 0, whatever the figures.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "dos/dos.h"
#include "share/share.h"

namespace {

constexpr int kBatch = 50;

struct Side {
  const char* name;
  const char* setting;  // TARNWICK_DOSEMU2_SHARE, nullptr for unset
  std::vector<double> us_per_open;
};

// One batch of opens and closes; microseconds per open and close, or a negative number when an
// open failed.
double batch(const DosServices& host, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) {
    DosHandle handle = kDosNoHandle;
    if (host.open(path.c_str(), DosAccess::read_write, DosCreate::open_existing, kDosDenyNone, 0,
                  &handle) != DosOpenError::none) {
      return -1;
    }
    host.close(handle);
  }
  return seconds_since(start) * 1e6 / kBatch;
}

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "[ROUNDS] [BASE_PARENT]";
  const int rounds = static_cast<int>(argument(argc, argv, 1, 400, usage));
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  ScratchDir scratch("dosemu2_open_cost");
  std::string base =
      argc > 2 ? std::string{argv[2]} + "/dosemu2_open_cost_base.XXXXXX" : scratch / "base.XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    std::perror(base.c_str());
    return 2;
  }
  const std::string file = scratch / "USERS.DAT";
  if (std::FILE* made = std::fopen(file.c_str(), "wb")) {
    std::fputs("a record\n", made);
    std::fclose(made);
  }
  const std::string path = host_root_dos_path(file);
  share_active = 1;
  unsetenv("TARNWICK_TRACE");
  const DosServices& host = dos_host_services();

  const std::string found = "/tmp/dosemu2_" + std::to_string(getuid());
  const bool default_has_base = exists(found);
  const std::string default_name = default_has_base
                                       ? "unset (" + found + " exists: the protocol on)"
                                       : "unset (no " + found + ": no base)";
  std::vector<Side> sides = {{"off", "off", {}},
                             {default_name.c_str(), nullptr, {}},
                             {"a base present", base.c_str(), {}}};
  std::mt19937 order_random(std::random_device{}());
  std::vector<std::size_t> order = {0, 1, 2};
  // A round untimed, so that no side pays for a cold start.
  for (int round = -1; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), order_random);
    for (const std::size_t at : order) {
      Side& side = sides[at];
      if (side.setting != nullptr) {
        setenv("TARNWICK_DOSEMU2_SHARE", side.setting, 1);
      } else {
        unsetenv("TARNWICK_DOSEMU2_SHARE");
      }
      const double us = batch(host, path);
      if (us < 0) {
        std::fprintf(stderr, "open of %s failed (%s)\n", path.c_str(), side.name);
        return 1;
      }
      if (round >= 0) side.us_per_open.push_back(us);
    }
  }
  rmdir((base + "/dosemu2_sh").c_str());
  rmdir((base + "/dosemu2_ex").c_str());
  rmdir(base.c_str());

  std::printf("file: %s; base: %s\n", file.c_str(), base.c_str());
  std::printf("rounds: %d of %d opens each side, in a new random order each round\n", rounds,
              kBatch);
  for (const Side& side : sides) {
    std::printf("TARNWICK_DOSEMU2_SHARE %-50s median %8.2f us per open+close\n", side.name,
                median(side.us_per_open));
  }
  const double off = median(sides[0].us_per_open);
  std::printf("unset / off (median): %.3f\n", median(sides[1].us_per_open) / off);
  std::printf("a base present / off (median): %.3f\n", median(sides[2].us_per_open) / off);
  return 0;
}
