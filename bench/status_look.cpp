// status_look - one look at who holds what, on a tree that 200 nodes hold files of.
//
// Usage: tarnwick-bench-status-look [ROUNDS]     (default 9)
//
// 200 forked nodes each hold two files of the tree through the host's services, as our nodes
// do: their node's own file read/write deny write with a region locked, and the BBS's shared
// user file read/write deny none with a record of their own locked.  Then, in interleaved
// rounds, one look at the tree (this program run again as `--look ROOT`: one process, which
// makes one look through the DOS services and writes how many holders it found) is timed
// against one run of `lslocks` (util-linux) on the same machine state, also one process, with
// its output thrown away.  The medians of each side are printed in seconds, the ratio last.
// The look must stay well under a second.  A measurement, not a test: it exits 0 once it has
// measured.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/forked_node.h"
#include "dos/dos.h"
#include "dos/holders.h"

namespace {

constexpr int kNodes = 200;

// One look at `root`, as the command makes it: the holders' count on standard output.
int look_once(const char* root) {
  DosHolderLook look;
  dos_ops().look_holders({root}, &look);
  if (!look.looked) {
    std::fprintf(stderr, "status_look: %s\n", look.failure.c_str());
    return 1;
  }
  std::printf("%zu\n", look.holders.size());
  return 0;
}

// Runs `argv` to its end with its output where `out` says, and returns its wall time in seconds,
// or a negative value when it did not exit with 0.
double timed_run(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int sink = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (sink < 0 || dup2(sink, 1) < 0) _exit(126);
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  const double elapsed = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// A node holding its two files until told to go.
int hold(Peer& parent, const std::string& own, const std::string& shared, int node) {
  // A node started by the BBS has its own few descriptors, not the bench's ends of every other
  // node's hand-shake (20,000 between 200 nodes), which the look would walk too.
  const unsigned peer = static_cast<unsigned>(parent.fd());
  if (peer > 3) close_range(3, peer - 1, 0);
  close_range(peer + 1, ~0u, 0);
  const DosServices& host = dos_host_services();
  DosHandle mine = kDosNoHandle;
  DosHandle users = kDosNoHandle;
  if (host.open(own.c_str(), DosAccess::read_write, DosCreate::open_existing, kDosDenyWrite, 0,
                &mine) != DosOpenError::none ||
      host.lock(mine, 0, 128, 0) != DosLockResult::granted ||
      host.open(shared.c_str(), DosAccess::read_write, DosCreate::open_existing, kDosDenyNone, 1000,
                &users) != DosOpenError::none ||
      host.lock(users, static_cast<std::uint32_t>(node) * 256, 256, 1000) !=
          DosLockResult::granted) {
    parent.send('F');
    return 1;
  }
  parent.send('H');
  return parent.expect('Q') ? 0 : 2;
}

// How many processes and descriptors the machine has now: what a look walks.
std::pair<long, long> machine_descriptors() {
  std::pair<long, long> counts{0, 0};
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ++counts.first;
    std::error_code unreadable;
    for (std::filesystem::directory_iterator fd(process.path() / "fd", unreadable), end;
         !unreadable && fd != end; fd.increment(unreadable)) {
      ++counts.second;
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--look") return look_once(argv[2]);
  const long rounds = argument(argc, argv, 1, 9, "[ROUNDS]");
  const ScratchDir scratch("status_look");
  const std::string root = scratch / "TRIBBS";
  const std::string users = root + "/USERS.DAT";
  mkdir(root.c_str(), 0755);
  std::vector<std::string> own;
  {
    std::FILE* file = std::fopen(users.c_str(), "w");
    if (file == nullptr) return 2;
    std::fclose(file);
  }
  for (int node = 1; node <= kNodes; ++node) {
    const std::string dir = root + "/NODE" + std::to_string(node);
    mkdir(dir.c_str(), 0755);
    own.push_back(dir + "/DOORS.TMP");
    std::FILE* file = std::fopen(own.back().c_str(), "w");
    if (file == nullptr) return 2;
    std::fclose(file);
  }
  const std::string users_dos = host_root_dos_path(users);
  std::vector<std::unique_ptr<Child>> nodes;
  for (int node = 1; node <= kNodes; ++node) {
    const std::string own_dos = host_root_dos_path(own[static_cast<std::size_t>(node - 1)]);
    nodes.push_back(std::make_unique<Child>(
        [&, own_dos, node](Peer& parent) { return hold(parent, own_dos, users_dos, node); }));
    if (!nodes.back()->started() || nodes.back()->peer().receive() != 'H') {
      std::fprintf(stderr, "status_look: node %d could not hold its files\n", node);
      return 2;
    }
  }

  const std::pair<long, long> machine = machine_descriptors();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string counted = scratch / "look.out";
  std::vector<double> looks;
  std::vector<double> lslocks;
  for (long round = 0; round <= rounds; ++round) {
    // Round 0 warms both sides and is not counted; the order alternates.
    double look_s = 0;
    double lslocks_s = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        look_s = timed_run({self, "--look", root}, counted);
      } else {
        lslocks_s = timed_run({"lslocks"}, "/dev/null");
      }
    }
    if (look_s < 0 || lslocks_s < 0) {
      std::fprintf(stderr, "status_look: %s failed\n", look_s < 0 ? "the look" : "lslocks");
      return 2;
    }
    if (round == 0) continue;
    looks.push_back(look_s);
    lslocks.push_back(lslocks_s);
  }
  long holders = 0;
  if (std::FILE* file = std::fopen(counted.c_str(), "r")) {
    if (std::fscanf(file, "%ld", &holders) != 1) holders = 0;
    std::fclose(file);
  }
  for (auto& node : nodes) {
    node->peer().send('Q');
    node->join();
  }
  std::printf(
      "status_look: %d nodes, %ld holders listed, %ld processes with %ld descriptors on the "
      "machine, %ld rounds, load %s\n",
      kNodes, holders, machine.first, machine.second, rounds, load_average().c_str());
  std::printf("one look (median):    %.4f s (max %.4f s)\n", median(looks), percentile(looks, 1.0));
  std::printf("lslocks (median):     %.4f s (max %.4f s)\n", median(lslocks),
              percentile(lslocks, 1.0));
  std::printf("ratio look/lslocks:   %.2f\n", median(looks) / median(lslocks));
  return 0;
}
