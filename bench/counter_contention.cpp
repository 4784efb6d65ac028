// Counter contention: 8 processes each make 200 bbs_bump_counters calls on one user at the same
// moment, against one process making all 1,600; prints the final counts against the expected
// ones and the updates per second of both.  Figure last.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bbsdata/bbsdata.h"

namespace {

// The product, 8 x 200 = 1,600, must stay at or below 32,767: the conference counter is a 16-bit
// field that stops there, so a larger total would be reported as lost updates.
constexpr int kNodes = 8;
constexpr int kCalls = 200;
constexpr std::uint32_t kKey = 0x80000001;

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One conference, no file areas, one user found under kKey, both counters at 0.
void write_tree(const std::filesystem::path& main) {
  std::filesystem::create_directories(main / "MWORK");
  write_bytes(main / "SYSDAT1.DAT", std::vector<std::uint8_t>(kSystemRecordSize, 0));
  write_bytes(main / "MWORK/MCONF.DAT", std::vector<std::uint8_t>(kConferenceRecordSize, 'C'));
  write_bytes(main / "MWORK/FAREA.DAT", {});
  // The filler is not zero, so the counter has to be cleared by itself; left as 'U' bytes it would
  // start at 0x55555555.
  std::vector<std::uint8_t> user(kUserRecordSize, 'U');
  bbs_put_u32(&user[kUserCounterOffset], 0);
  write_bytes(main / "MWORK/USERS.DAT", user);
  // One entry: the key in bytes 0 to 3, then the user's record number, 1, from byte 4.
  std::vector<std::uint8_t> index(kUserIndexEntrySize);
  bbs_put_u32(&index[0], kKey);
  bbs_put_u16(&index[4], 1);
  write_bytes(main / "MWORK/USERS.IDX", index);
  std::vector<std::uint8_t> sup(kConferenceStatsEntrySize, 'S');
  bbs_put_u16(&sup[kConferenceCounterOffset], 0);
  write_bytes(main / "MWORK/USERS.SUP", sup);
}

struct Run {
  std::uint32_t user_counter;
  std::int16_t conference_counter;
  double seconds;
};

// `nodes` processes of `calls` updates each, started together.
Run run(const std::filesystem::path& main, int nodes, int calls) {
  // Rewritten for each run, so the counts read back at the end belong to this run alone.
  write_tree(main);
  int go[2];
  if (pipe(go) != 0) std::exit(1);
  std::vector<pid_t> children;
  for (int i = 0; i < nodes; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A child that kept its copy of the write end would hold the pipe open itself, and its read
      // below would never see end of file.
      close(go[1]);
      // Loading comes before the wait, which keeps its cost out of the timed part.
      bbs_load();
      char byte;
      if (read(go[0], &byte, 1) != 0) _exit(2);  // released when the parent closes its end
      for (int call = 0; call < calls; ++call) {
        // The same key twice bumps both counters of the one user. Success returns the number of
        // file areas, 0 in this tree; -1 means a failure.
        if (bbs_bump_counters(kKey, kKey, 1) != 0) _exit(3);
      }
      // _exit leaves alone the stdio buffers copied from the parent, which exit would flush a
      // second time.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  usleep(200000);  // every node loaded and waiting
  const auto started = std::chrono::steady_clock::now();
  // The last write end closes here, so every waiting read returns 0 at once.
  close(go[1]);
  bool all_done = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The wait stands outside this test, so the remaining children are still reaped after one has
    // failed.
    all_done = all_done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!all_done) {
    std::printf("a node failed\n");
    std::exit(1);
  }
  const std::vector<std::uint8_t> user = read_bytes(main / "MWORK/USERS.DAT");
  const std::vector<std::uint8_t> sup = read_bytes(main / "MWORK/USERS.SUP");
  return {bbs_get_u32(&user[kUserCounterOffset]), bbs_get_i16(&sup[kConferenceCounterOffset]),
          seconds};
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/tarnwick-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path root = dir_template;
  // Set before any fork, so the children inherit the drive and the main directory, and C:\TRIBBS
  // is the tree that run() writes.
  setenv("TARNWICK_DRIVE_C", root.c_str(), 1);
  std::snprintf(bbs_main_dir, sizeof bbs_main_dir, "C:\\TRIBBS");
  const int expected = kNodes * kCalls;

  // Interleaved runs, best of each kept.
  double alone = 1e9, contended = 1e9;
  Run last{};
  bool exact = true;
  for (int round = 0; round < 3; ++round) {
    const Run one = run(root / "TRIBBS", 1, expected);
    alone = std::min(alone, one.seconds);
    last = run(root / "TRIBBS", kNodes, kCalls);
    contended = std::min(contended, last.seconds);
    // Covers all three rounds, while the counts printed below come from the last one.
    exact = exact && one.user_counter == static_cast<std::uint32_t>(expected) &&
            last.user_counter == static_cast<std::uint32_t>(expected) &&
            last.conference_counter == expected;
  }
  std::filesystem::remove_all(root);

  std::printf("one process, %d updates: %.0f updates/s\n", expected, expected / alone);
  // Both sides make 1,600 updates, so the ratio of times is the ratio of rates: 0.5 s alone
  // against 1.0 s contended gives 0.50.
  std::printf("%d processes x %d updates: %.0f updates/s (%.2f of one process's rate)\n", kNodes,
              kCalls, expected / contended, alone / contended);
  std::printf("final user_counter %u and conference_counter %d of %d expected%s; %.0f updates/s\n",
              last.user_counter, last.conference_counter, expected, exact ? "" : " (LOST UPDATES)",
              expected / contended);
  return exact ? 0 : 1;
}
