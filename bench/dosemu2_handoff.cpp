// A record lock handed between a DOS node under dosemu2 (tests/dos/node.asm) and a Linux node,
// both ways, from release to grant.  Neither side's own clock sees the other's moment, so a
// third descriptor of the file watches the bytes with F_OFD_GETLK: for our node waiting, the
// moment the DOS node's lock is gone (our grant follows); for the DOS node waiting, the moment
// its lock appears after our unlock.  The DOS node waits as DOS programs do, asking again at
// once (5Ch in a loop), so its figure is the emulator's cost per 5Ch and how soon it sees the
// bytes free.
//
//   tarnwick-bench-dosemu2-handoff [ROUNDS]     (default 200 each way)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "dos/dos.h"
#include "share/share.h"
#include "tests/dosemu2/dosemu2.h"

namespace {

constexpr std::uint32_t kOffset = 100;
constexpr std::uint32_t kLength = 10;

// Whether another descriptor holds a lock on the bytes (OFD locks report no pid, so the
// watcher cannot tell whose: it is only asked while one side alone can hold them).
bool held(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kOffset;
  probe.l_len = kLength;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%s: %zu hand-offs, median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(),
              median(ms), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

std::string n(const char* prefix, int i) {
  return std::string(prefix) + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(argument(argc, argv, 1, 200, "[ROUNDS]"));
  const dosemu2::Tools tools = dosemu2::find_tools();
  if (!tools.missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", tools.missing.c_str());
    return 2;
  }
  ScratchDir dir("dosemu2-handoff");
  const std::string drive = dir / "c";
  std::filesystem::create_directories(drive);
  setenv("TARNWICK_DRIVE_C", drive.c_str(), 1);
  unsetenv("TARNWICK_SHARE");
  share_active = 1;
  {
    std::vector<char> zeros(1024, 0);
    FILE* file = std::fopen((drive + "/USERS.DAT").c_str(), "wb");
    std::fwrite(zeros.data(), 1, zeros.size(), file);
    std::fclose(file);
  }
  const int watcher = open((drive + "/USERS.DAT").c_str(), O_RDWR | O_CLOEXEC);
  const DosServices& host = dos_host_services();
  DosHandle ours = kDosNoHandle;
  if (host.open("C:\\USERS.DAT", DosAccess::read_write, DosCreate::open_existing, kDosDenyNone, 0,
                &ours) != DosOpenError::none) {
    std::fprintf(stderr, "cannot open USERS.DAT\n");
    return 2;
  }

  // Our node waiting on the DOS node.
  std::string script = "open 0 0x42 C:\\USERS.DAT\r\n";
  for (int i = 0; i < rounds; ++i) {
    script += "lockwait 0 100 10\r\nsignal C:\\" + n("A", i) + "\r\nwait C:\\" + n("R", i) +
              "\r\nunlock 0 100 10\r\nwait C:\\" + n("D", i) + "\r\n";
  }
  std::vector<double> to_ours;
  {
    dosemu2::Node dos(tools, drive, dir / "work", "GIVER", script + "exit\r\n");
    for (int i = 0; i < rounds; ++i) {
      if (!dosemu2::wait_for_file(dosemu2::signal_path(drive, n("A", i)), 30000)) {
        std::fprintf(stderr, "the DOS node stopped:\n%s\n", dos.log_tail().c_str());
        return 1;
      }
      std::atomic<bool> done{false};
      long long granted_ns = 0;
      std::thread waiter([&] {
        if (host.lock(ours, kOffset, kLength, 5000) == DosLockResult::granted) {
          granted_ns = dosemu2::monotonic_ns();
        }
        done = true;
      });
      usleep(2000);  // our node is in its window
      dosemu2::make_signal(drive, n("R", i));
      long long released_ns = 0;
      while (!done) {
        const bool still = held(watcher);
        const long long now = dosemu2::monotonic_ns();
        if (!still) {
          released_ns = now;
          break;
        }
        released_ns = now;  // the last look that saw it held, should our grant come first
      }
      waiter.join();
      if (granted_ns == 0) {
        std::fprintf(stderr, "our lock was not granted\n");
        return 1;
      }
      to_ours.push_back(static_cast<double>(std::max(0LL, granted_ns - released_ns)) / 1e6);
      host.unlock(ours, kOffset, kLength);
      dosemu2::make_signal(drive, n("D", i));  // only now may the DOS node lock again
    }
    dos.wait(30000);
  }

  // The DOS node waiting on ours.
  script = "open 0 0x42 C:\\USERS.DAT\r\n";
  for (int i = 0; i < rounds; ++i) {
    script += "signal C:\\" + n("B", i) + "\r\nlockwait 0 100 10\r\nwait C:\\" + n("C", i) +
              "\r\nunlock 0 100 10\r\n";
  }
  std::vector<double> to_dos;
  long long attempts = 0;
  double waited_ms = 0;
  {
    dosemu2::Node dos(tools, drive, dir / "work", "TAKER", script + "exit\r\n");
    for (int i = 0; i < rounds; ++i) {
      if (host.lock(ours, kOffset, kLength, 5000) != DosLockResult::granted ||
          !dosemu2::wait_for_file(dosemu2::signal_path(drive, n("B", i)), 30000)) {
        std::fprintf(stderr, "the DOS node stopped:\n%s\n", dos.log_tail().c_str());
        return 1;
      }
      const long long asked_ns = dosemu2::monotonic_ns();
      usleep(2000);  // the DOS node is asking again and again
      const long long released_ns = dosemu2::monotonic_ns();
      host.unlock(ours, kOffset, kLength);
      while (!held(watcher)) {
      }
      const long long granted_ns = dosemu2::monotonic_ns();
      to_dos.push_back(static_cast<double>(granted_ns - released_ns) / 1e6);
      waited_ms += static_cast<double>(granted_ns - asked_ns) / 1e6;
      dosemu2::make_signal(drive, n("C", i));
    }
    dos.wait(30000);
    // Each lockwait's line says how many 5Ch calls it made.
    for (const std::string& line : dos.results()) {
      if (line.rfind("ok ", 0) == 0) attempts += std::stoll(line.substr(3));
    }
  }
  host.close(ours);
  close(watcher);

  report("DOS node -> our node (ours waiting in its window)", to_ours);
  report("our node -> DOS node (5Ch asked again at once)", to_dos);
  std::printf("the DOS node's retry loop: %lld 5Ch calls in %.0f ms of waiting, %.1f us each\n",
              attempts, waited_ms, waited_ms * 1000 / static_cast<double>(std::max(1LL, attempts)));
  std::printf("median ratio (DOS waiting / ours waiting): %.2f\n",
              median(to_dos) / median(to_ours));
  return 0;
}
