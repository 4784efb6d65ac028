// dosemu2_jump - what dosemu2's protocol of sharing modes costs a whole `tarnwick MAIN` where a
// DOS node's lock base exists on the disk, against the same run with the protocol off and
// against the protocol's floor.
//
// Usage: tarnwick-bench-dosemu2-jump [ROUNDS] [DISK_DIR] [TARNWICK]
//        (defaults: 400, the build tree, the tarnwick built here)
//
// As root, in a mount namespace of its own, a fresh directory under DISK_DIR (which must not be
// a memory file system) stands in for /tmp, and /tmp/dosemu2_<uid> is made in it as a node makes
// it when it starts: what every run meets on a machine where a DOS node has run since boot, with
// /tmp on the disk as on Debian 12.  No other run's bases are met or touched.  Elsewhere it says
// why it cannot measure and exits 0.
//
// On a sample tree beside it (the most users USERS.IDX can index, the alias index, one node),
// each round runs, in a new random order, one process of each side:
//   - `tarnwick MAIN` with the base (TARNWICK_DOSEMU2_SHARE unset);
//   - `tarnwick MAIN` with TARNWICK_DOSEMU2_SHARE=off;
//   - jump-floor with the protocol (bench/jump_floor.c given the base): the job's calls and the
//     lock-directory calls the protocol needs for the same opens, and nothing else;
//   - jump-floor: the job's calls alone, for scale.
// The command and the floor run as copies in the scratch directory.  Each side is checked to
// store the menu first, and its system calls are counted once under strace where strace is
// installed.  The wall time of each run, spawn to exit, is what is
// timed; medians and the ratios come last.  It measures and exits 0, whatever the figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

struct Side {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment of the run
  std::vector<double> us;
  long calls = -1;
};

double now_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs `argv` with `env`, standard output to /dev/null and standard error to `errors`; the exit
// status, or -1.
int run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> vars = pointers(env);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The environment of this process without the settings the sides decide, with C: set.
std::vector<std::string> base_environment(const std::string& drive) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("TARNWICK_", 0) == 0) continue;
    env.push_back(text);
  }
  env.push_back("TARNWICK_DRIVE_C=" + drive);
  return env;
}

std::string find_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The system calls one run makes, as strace -f sees them; -1 where it cannot be told.
long count_calls(const std::string& strace, const Side& side, const std::string& scratch) {
  const std::string trace = scratch + "/calls.trace";
  std::vector<std::string> argv = {strace, "-f", "-o", trace};
  argv.insert(argv.end(), side.argv.begin(), side.argv.end());
  if (run(argv, side.env, scratch + "/strace.err") != 0) return -1;
  std::ifstream lines(trace);
  long calls = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("+++") != std::string::npos || line.find("---") != std::string::npos ||
        line.find("resumed>") != std::string::npos) {
      continue;
    }
    ++calls;
  }
  fs::remove(trace);
  return calls;
}

int return_menu(const std::string& doors) {
  unsigned char bytes[2] = {0, 0};
  std::FILE* file = std::fopen(doors.c_str(), "rb");
  if (file == nullptr) return -1;
  const bool read = std::fseek(file, 28, SEEK_SET) == 0 && std::fread(bytes, 1, 2, file) == 2;
  std::fclose(file);
  return read ? bytes[0] | bytes[1] << 8 : -1;
}

bool clear_return_menu(const std::string& doors) {
  std::FILE* file = std::fopen(doors.c_str(), "r+b");
  if (file == nullptr) return false;
  const unsigned char zero[2] = {0, 0};
  const bool written = std::fseek(file, 28, SEEK_SET) == 0 && std::fwrite(zero, 1, 2, file) == 2;
  return std::fclose(file) == 0 && written;
}

std::size_t entries_below(const std::string& dir) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "[ROUNDS] [DISK_DIR] [TARNWICK]";
  const int rounds = static_cast<int>(argument(argc, argv, 1, 400, usage));
  if (argc > 4) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string build = here.parent_path().string();
  const std::string built_tarnwick = argc > 3 ? argv[3] : build + "/jump/tarnwick";
  const std::string sample = build + "/tools/tarnwick-sample-bbs";
  const std::string built_floor = (here / "jump-floor").string();
  for (const std::string& program : {built_tarnwick, sample, built_floor}) {
    if (access(program.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "dosemu2_jump: missing %s (build it first)\n", program.c_str());
      return 2;
    }
  }

  // Scratch on the disk: the base and the tree go there, never under the machine's /tmp.
  std::string disk = argc > 2 ? argv[2] : here.string();
  const ScratchDir scratch_dir(disk, "dosemu2_jump");
  const std::string& scratch = scratch_dir.path();
  const std::string tmp = scratch + "/tmp";
  const std::string drive = scratch + "/drive";
  // The programs timed are copies: a file the linker wrote sits in the page cache in small
  // pieces, a copy in large ones, and that alone moves a run by several per cent.
  const std::string tarnwick = scratch + "/tarnwick";
  const std::string job_floor = scratch + "/jump-floor";
  std::error_code copied;
  fs::copy_file(built_tarnwick, tarnwick, copied);
  if (!copied) fs::copy_file(built_floor, job_floor, copied);
  if (copied) {
    std::fprintf(stderr, "dosemu2_jump: the programs could not be copied (%s)\n",
                 copied.message().c_str());
    return 2;
  }
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  std::string why;
  if (!private_tmp_on_disk(tmp, &why)) {
    std::printf("dosemu2_jump: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string base = "/tmp/dosemu2_" + std::to_string(getuid());
  if (mkdir(base.c_str(), 0755) != 0 || chmod(base.c_str(), 0755) != 0) {
    std::perror(base.c_str());
    return 2;
  }

  const std::string tree = "--users 10922 --alias on --nodes 1";
  const std::string errors = scratch + "/stderr";
  if (run({sample, "--users", "10922", "--alias", "on", "--nodes", "1", drive},
          base_environment(drive), errors) != 0) {
    std::fprintf(stderr, "dosemu2_jump: the sample tree could not be made\n");
    return 2;
  }
  fs::remove(errors);
  const std::string node = drive + "/TRIBBS/NODE1";
  const std::string doors = node + "/NWORK/DOORS.TMP";
  if (chdir(node.c_str()) != 0) {
    std::perror(node.c_str());
    return 2;
  }

  std::vector<Side> sides(4);
  sides[0].name = "tarnwick MAIN, a base present";
  sides[0].argv = {tarnwick, "MAIN"};
  sides[0].env = base_environment(drive);
  sides[1].name = "tarnwick MAIN, TARNWICK_DOSEMU2_SHARE=off";
  sides[1].argv = {tarnwick, "MAIN"};
  sides[1].env = base_environment(drive);
  sides[1].env.push_back("TARNWICK_DOSEMU2_SHARE=off");
  sides[2].name = "jump-floor with the protocol";
  sides[2].argv = {job_floor, drive, node, base};
  sides[2].env = base_environment(drive);
  sides[3].name = "jump-floor (job alone)";
  sides[3].argv = {job_floor, drive};
  sides[3].env = base_environment(drive);

  // Each side stores the menu, from 0; then one untimed run each against a cold start.
  for (Side& side : sides) {
    if (!clear_return_menu(doors) || run(side.argv, side.env, errors) != 0 ||
        return_menu(doors) != 4) {
      std::fprintf(stderr, "dosemu2_jump: %s did not store menu 4 (left %d)\n", side.name.c_str(),
                   return_menu(doors));
      return 2;
    }
    run(side.argv, side.env, errors);
  }
  const std::string strace = find_on_path("strace");
  if (!strace.empty()) {
    for (Side& side : sides) {
      side.calls = count_calls(strace, side, scratch);
    }
  }

  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < sides.size(); ++i) order.push_back(i);
  std::mt19937 random(std::random_device{}());
  const std::string load_before = load_average();
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t at : order) {
      Side& side = sides[at];
      const double start = now_us();
      const int status = run(side.argv, side.env, errors);
      const double elapsed = now_us() - start;
      if (status != 0) {
        std::fprintf(stderr, "dosemu2_jump: %s failed (status %d)\n", side.name.c_str(), status);
        return 2;
      }
      side.us.push_back(elapsed);
    }
  }
  if (return_menu(doors) != 4) {
    std::fprintf(stderr, "dosemu2_jump: DOORS.TMP holds menu %d after the runs\n",
                 return_menu(doors));
    return 2;
  }
  std::string said;
  if (std::ifstream err(errors); err) std::getline(err, said);

  std::printf("tree: %s, on %s; base %s (in a private /tmp on the disk)\n", tree.c_str(),
              drive.c_str(), base.c_str());
  std::printf("rounds: %d, each side one process once per round, in a new random order\n", rounds);
  std::printf("load average before and after the runs: %s; %s\n", load_before.c_str(),
              load_average().c_str());
  std::printf("entries left in the base after the runs: %zu\n", entries_below(base));
  std::printf("standard error of the runs: %s\n", said.empty() ? "nothing" : said.c_str());
  for (const Side& side : sides) {
    const double least = *std::min_element(side.us.begin(), side.us.end());
    std::printf("%-44s median %9.1f us   min %9.1f us   %ld system calls\n",
                (side.name + ":").c_str(), median(side.us), least, side.calls);
  }
  const double with_base = median(sides[0].us);
  const double off = median(sides[1].us);
  const double job = median(sides[3].us);
  std::printf("off / job floor (median): %.3f\n", off / job);
  std::printf("protocol floor / job floor (median): %.3f\n", median(sides[2].us) / job);
  std::printf("system calls with a base: %ld (target <= 300)\n", sides[0].calls);
  std::printf("with a base / off (median): %.3f (target <= 3, moonshot 1.5)\n", with_base / off);
  std::printf("with a base / protocol floor (median): %.3f (target <= 1.2)\n",
              with_base / median(sides[2].us));
  return 0;
}
