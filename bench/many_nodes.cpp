// many_nodes - 200 nodes of one BBS run `tarnwick MAIN` at the same moment.
//
// Usage: tarnwick-bench-many-nodes [ROUNDS] [TARNWICK]     (defaults: 5, the tarnwick built here)
//        tarnwick-bench-many-nodes --dosemu2 [ROUNDS] [DISK_DIR] [TARNWICK]
//                                                   (defaults: 5, the build tree, as above)
//
// On the largest tree (the most users USERS.IDX can index, 100 conferences, 100 file areas)
// with 200 node directories, every node's `tarnwick MAIN` is started at once; the wall time
// until the last one has finished is measured with file sharing on and with TARNWICK_SHARE=off,
// in alternating order, and the medians compared.  With sharing on, the nodes meet on the
// same sharing marks and region locks of the MWORK files; what that costs beyond the work
// itself is the ratio.
//
// With --dosemu2, as root, a fresh directory under DISK_DIR (on the disk, not a memory file
// system) stands in for /tmp in a mount namespace of the benchmark's own, with a dosemu2 lock
// base in it as a DOS node makes it, and the tree beside it; the 200 runs started at once are
// set against the same 200 runs one after another, both with the base, in alternating order.
// No open of a run conflicts with another's (every one shares), so a line of a run saying it
// waits for another node is spurious: those lines are counted.  Without root it says why it
// cannot measure.
//
// A measurement, not a test: it exits 0 once it has measured.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kNodes = 200;

double now_s() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child `pid` (-1: any) exited with 0.
bool exited_well(pid_t pid) {
  int status = 0;
  const pid_t waited = waitpid(pid, &status, 0);
  return waited > 0 && (pid < 0 || waited == pid) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts every node at once, or each only once the one before it has exited, and returns the
// wall time until the last has exited, or a negative value when a node failed.  Every node is
// forked before the clock starts and waits on one pipe: at once, until it closes; in turn, for
// a byte of its own, which is written once the node before has exited, so that neither way pays
// for the forks.  Standard error goes to `errors` where one is given.
double run_all(const std::string& tarnwick, const std::string& root, bool sharing,
               bool at_once = true, const std::string& errors = {}) {
  int gate[2];
  if (pipe(gate) != 0) return -1;
  std::vector<pid_t> nodes;
  for (int node = 1; node <= kNodes; ++node) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      const std::string dir = root + "/TRIBBS/NODE" + std::to_string(node);
      const int null = open("/dev/null", O_WRONLY);
      if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, 1) < 0) _exit(3);
      if (!errors.empty()) {
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err < 0 || dup2(err, 2) < 0) _exit(3);
      }
      setenv("TARNWICK_DRIVE_C", root.c_str(), 1);
      if (sharing) {
        unsetenv("TARNWICK_SHARE");
      } else {
        setenv("TARNWICK_SHARE", "off", 1);
      }
      char byte;
      if (at_once) {
        while (read(gate[0], &byte, 1) > 0) {
        }
      } else if (read(gate[0], &byte, 1) != 1) {
        _exit(5);
      }
      execl(tarnwick.c_str(), tarnwick.c_str(), "MAIN", static_cast<char*>(nullptr));
      _exit(4);
    }
    if (pid < 0) return -1;
    nodes.push_back(pid);
  }
  close(gate[0]);
  bool failed = false;
  const double start = now_s();
  if (at_once) {
    close(gate[1]);
    for (pid_t pid : nodes) failed = !exited_well(pid) || failed;
  } else {
    for (std::size_t node = 0; node < nodes.size(); ++node) {
      const char byte = 1;
      if (write(gate[1], &byte, 1) != 1) failed = true;
      failed = !exited_well(-1) || failed;
    }
    close(gate[1]);
  }
  const double elapsed = now_s() - start;
  return failed ? -1 : elapsed;
}

// The tree with kNodes node directories under `root`; false when it could not be made.  The
// sample tool makes as many node directories as it allows; the rest are copies of the first,
// which is all a node directory needs to be for this run.
bool make_tree(const std::string& root, const std::string& tree) {
  if (run(std::string(TARNWICK_SAMPLE_TOOL) + " " + tree + " --nodes " + std::to_string(kNodes) +
          " " + root + " >/dev/null 2>&1") == 0) {
    return true;
  }
  fs::remove_all(root);
  fs::create_directories(root);
  if (run(std::string(TARNWICK_SAMPLE_TOOL) + " " + tree + " --nodes 1 " + root + " >/dev/null") !=
      0) {
    return false;
  }
  for (int node = 2; node <= kNodes; ++node) {
    fs::copy(root + "/TRIBBS/NODE1", root + "/TRIBBS/NODE" + std::to_string(node),
             fs::copy_options::recursive);
  }
  return true;
}

constexpr char kTree[] = "--users 10922 --alias on --conferences 100 --areas 100";

// The lines of `path` that hold `words`, and how many lines it has.
std::pair<long, long> lines_with(const std::string& path, const char* words) {
  std::pair<long, long> counts{0, 0};
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return counts;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    ++counts.second;
    if (std::strstr(line, words) != nullptr) ++counts.first;
  }
  std::fclose(file);
  return counts;
}

// 200 at once against the same 200 in turn, with a dosemu2 base on the disk.
// A run failed: said, with the last line a run wrote to standard error.
int failed_run(const std::string& errors) {
  std::string last;
  if (std::FILE* file = std::fopen(errors.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) last = line;
    std::fclose(file);
  }
  std::fprintf(stderr, "many_nodes: a node's tarnwick MAIN failed%s%s", last.empty() ? "\n" : ": ",
               last.c_str());
  return 2;
}

int with_dosemu2_base(int rounds, const std::string& disk, const std::string& tarnwick) {
  const ScratchDir scratch_dir(disk, "many_nodes_dosemu2");
  const std::string& scratch = scratch_dir.path();
  const std::string tmp = scratch + "/tmp";
  const std::string root = scratch + "/drive";
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  std::string why;
  if (!private_tmp_on_disk(tmp, &why)) {
    std::printf("many_nodes: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string base = "/tmp/dosemu2_" + std::to_string(getuid());
  if (mkdir(base.c_str(), 0755) != 0 || chmod(base.c_str(), 0755) != 0) {
    std::perror(base.c_str());
    return 2;
  }
  if (!make_tree(root, kTree)) {
    std::fprintf(stderr, "many_nodes: the sample tree could not be made\n");
    return 2;
  }
  unsetenv("TARNWICK_DOSEMU2_SHARE");
  unsetenv("TARNWICK_TRACE");
  const std::string errors = scratch + "/stderr";
  // One untimed run each, so neither side pays for a cold page cache.
  if (run_all(tarnwick, root, true, true, errors) < 0 ||
      run_all(tarnwick, root, true, false, errors) < 0) {
    return failed_run(errors);
  }
  const std::string load_before = load_average();
  std::vector<double> at_once;
  std::vector<double> in_turn;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool together = (side == 0) == (round % 2 == 0);
      const double elapsed = run_all(tarnwick, root, true, together, errors);
      if (elapsed < 0) {
        return failed_run(errors);
      }
      (together ? at_once : in_turn).push_back(elapsed);
    }
  }
  const auto [waits, lines] = lines_with(errors, "waiting for another node");
  const long runs = static_cast<long>(kNodes) * (2 * rounds + 2);
  const double median_at_once = median(at_once);
  const double median_in_turn = median(in_turn);
  std::printf("tree: %s, %d nodes, on %s; base %s (in a private /tmp on the disk)\n", kTree, kNodes,
              root.c_str(), base.c_str());
  std::printf("rounds: %d of each, alternating, every run with the base\n", rounds);
  std::printf("load average before and after the runs: %s; %s\n", load_before.c_str(),
              load_average().c_str());
  std::printf(
      "lines on standard error over %ld runs: %ld, of which waits for another node: %ld "
      "(spurious: no two opens conflict)\n",
      runs, lines, waits);
  std::printf("wall time, %d started at once:    median %8.3f s\n", kNodes, median_at_once);
  std::printf("wall time, %d one after another: median %8.3f s\n", kNodes, median_in_turn);
  std::printf("ratio at once / in turn (median): %.2f (target <= 1, moonshot 0.5)\n",
              median_in_turn > 0 ? median_at_once / median_in_turn : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--dosemu2") == 0) {
    const char* usage = "--dosemu2 [ROUNDS] [DISK_DIR] [TARNWICK]";
    const int rounds = static_cast<int>(argument(argc - 1, argv + 1, 1, 5, usage));
    if (argc > 5) {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
      return 2;
    }
    return with_dosemu2_base(
        rounds, argc > 3 ? argv[3] : fs::read_symlink("/proc/self/exe").parent_path().string(),
        argc > 4 ? argv[4] : TARNWICK_COMMAND);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string tarnwick = argc > 2 ? argv[2] : TARNWICK_COMMAND;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS] [TARNWICK]\n", argv[0]);
    return 2;
  }
  char root_template[] = "/tmp/tarnwick-many-nodes-XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 2;
  const std::string root = root_template;
  const std::string tree = kTree;
  if (!make_tree(root, tree)) {
    std::fprintf(stderr, "many_nodes: the sample tree could not be made\n");
    return 2;
  }

  // One untimed run each, so neither side pays for a cold page cache.
  if (run_all(tarnwick, root, true) < 0 || run_all(tarnwick, root, false) < 0) {
    std::fprintf(stderr, "many_nodes: a node's tarnwick MAIN failed\n");
    fs::remove_all(root);
    return 2;
  }
  std::vector<double> on;
  std::vector<double> off;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool sharing = (side == 0) == (round % 2 == 0);
      const double elapsed = run_all(tarnwick, root, sharing);
      if (elapsed < 0) {
        std::fprintf(stderr, "many_nodes: a node's tarnwick MAIN failed\n");
        fs::remove_all(root);
        return 2;
      }
      (sharing ? on : off).push_back(elapsed);
    }
  }
  fs::remove_all(root);
  const double median_on = median(on);
  const double median_off = median(off);
  std::printf("tree: %s, %d nodes started at once\n", tree.c_str(), kNodes);
  std::printf("rounds: %d of each, alternating\n", rounds);
  std::printf("wall time, file sharing on:  median %8.3f s\n", median_on);
  std::printf("wall time, TARNWICK_SHARE=off: median %8.3f s\n", median_off);
  std::printf("ratio sharing on / off (median): %.2f (target <= 2.00)\n",
              median_off > 0 ? median_on / median_off : 0.0);
  return 0;
}
