// many_nodes - 200 nodes of one BBS run `tarnwick MAIN` at the same moment.
//
// Usage: tarnwick-bench-many-nodes [ROUNDS] [TARNWICK]     (defaults: 5, the tarnwick built here)
//
// On the largest tree (the most users USERS.IDX can index, 100 conferences, 100 file areas)
// with 200 node directories, every node's `tarnwick MAIN` is started at once; the wall time
// until the last one has finished is measured with file sharing on and with TARNWICK_SHARE=off,
// in alternating order, and the medians compared.  With sharing on, the nodes meet on the
// same sharing marks and region locks of the MWORK files; what that costs beyond the work
// itself is the ratio.  A measurement, not a test: it exits 0 once it has measured.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Starts every node at once (they all wait on one pipe until it closes) and returns the wall
// time until the last has exited, or a negative value when a node failed.
double run_all(const std::string& tarnwick, const std::string& root, bool sharing) {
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
      setenv("TARNWICK_DRIVE_C", root.c_str(), 1);
      if (sharing) {
        unsetenv("TARNWICK_SHARE");
      } else {
        setenv("TARNWICK_SHARE", "off", 1);
      }
      char byte;
      while (read(gate[0], &byte, 1) > 0) {
      }
      execl(tarnwick.c_str(), tarnwick.c_str(), "MAIN", static_cast<char*>(nullptr));
      _exit(4);
    }
    if (pid < 0) return -1;
    nodes.push_back(pid);
  }
  close(gate[0]);
  const double start = now_s();
  close(gate[1]);
  bool failed = false;
  for (pid_t pid : nodes) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const double elapsed = now_s() - start;
  return failed ? -1 : elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string tarnwick = argc > 2 ? argv[2] : TARNWICK_COMMAND;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS] [TARNWICK]\n", argv[0]);
    return 2;
  }
  char root_template[] = "/tmp/tarnwick-many-nodes-XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 2;
  const std::string root = root_template;
  const std::string tree = "--users 10922 --alias on --conferences 100 --areas 100";
  // The sample tool makes as many node directories as it allows; the rest are copies of the
  // first, which is all a node directory needs to be for this run.
  if (run(std::string(TARNWICK_SAMPLE_TOOL) + " " + tree + " --nodes " + std::to_string(kNodes) +
          " " + root + " >/dev/null 2>&1") != 0) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (run(std::string(TARNWICK_SAMPLE_TOOL) + " " + tree + " --nodes 1 " + root +
            " >/dev/null") != 0) {
      std::fprintf(stderr, "many_nodes: the sample tree could not be made\n");
      return 2;
    }
    for (int node = 2; node <= kNodes; ++node) {
      fs::copy(root + "/TRIBBS/NODE1", root + "/TRIBBS/NODE" + std::to_string(node),
               fs::copy_options::recursive);
    }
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
