// copy_vs_cp - throughput of bbs_copy_file against `cp --preserve=timestamps` of one file.
//
// Usage: copy_vs_cp [MEGABYTES] [ROUNDS]             (defaults: 1024 5)
//
// Each side copies the same source (warm in the page cache) to a destination that does not
// exist yet, in interleaved rounds; the destination is removed after each copy, so neither side
// inherits the other's dirty pages.  bbs_copy_file runs with file sharing active: both files
// open deny write, and each 61,440-byte block moved under a lock of its bytes in each file.  cp
// is one process of its own, started and waited for; bbs_copy_file runs in this one.  Prints
// the ratio last, and exits 0 whatever it is.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bbsdata/bbsdata.h"
#include "bench/bench_support.h"

extern char** environ;

namespace {

void make_source(const std::string& path, long megabytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(2);
  }
  std::vector<unsigned char> chunk(1 << 20);
  std::uint32_t seed = 99;
  for (long mb = 0; mb < megabytes; ++mb) {
    for (unsigned char& byte : chunk) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<unsigned char>(seed >> 24);
    }
    std::fwrite(chunk.data(), 1, chunk.size(), out);
  }
  std::fclose(out);
}

void run_cp(const std::string& from, const std::string& to) {
  std::string program = "cp";
  std::string option = "--preserve=timestamps";
  std::string source = from;
  std::string destination = to;
  char* args[] = {program.data(), option.data(), source.data(), destination.data(), nullptr};
  pid_t child = 0;
  int status = 0;
  if (posix_spawnp(&child, "cp", nullptr, nullptr, args, environ) != 0 ||
      waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "copy_vs_cp: cp failed\n");
    std::exit(2);
  }
}

// The copy is whole and carries the source's modification time (to DOS's two seconds).
void check(const std::string& source, const std::string& copy, const char* side) {
  struct stat from {};
  struct stat to {};
  if (stat(source.c_str(), &from) != 0 || stat(copy.c_str(), &to) != 0 ||
      from.st_size != to.st_size || to.st_mtime / 2 != from.st_mtime / 2) {
    std::fprintf(stderr, "copy_vs_cp: the %s copy is not whole or not stamped\n", side);
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "[MEGABYTES] [ROUNDS]";
  const long megabytes = argument(argc, argv, 1, 1024, usage);
  const long rounds = argument(argc, argv, 2, 5, usage);
  ScratchDir scratch("copy_vs_cp");
  const std::string source = scratch / "SOURCE.DAT";
  const std::string destination = scratch / "COPY.DAT";
  make_source(source, megabytes);
  // An even second, so that DOS's two-second stamp is exactly the source's.
  const struct timespec stamp[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, source.c_str(), stamp, 0);
  const std::string dos_source = host_root_dos_path(source);
  const std::string dos_destination = host_root_dos_path(destination);
  sh_detect_share();

  std::vector<double> ours;
  std::vector<double> theirs;
  const double bytes = static_cast<double>(megabytes) * 1024 * 1024;
  for (long round = -1; round < rounds; ++round) {  // round -1 warms the cache, unmeasured
    for (int side = 0; side < 2; ++side) {
      const bool our_side = (round + side) % 2 == 0;
      const auto start = std::chrono::steady_clock::now();
      if (our_side) {
        bbs_copy_file(dos_source.c_str(), dos_destination.c_str());
      } else {
        run_cp(source, destination);
      }
      const double elapsed = seconds_since(start);
      check(source, destination, our_side ? "bbs_copy_file" : "cp");
      std::remove(destination.c_str());
      if (round >= 0) (our_side ? ours : theirs).push_back(bytes / elapsed);
      if (std::getenv("COPY_VS_CP_VERBOSE") != nullptr) {
        std::printf("round %ld %s: %.0f MB/s\n", round, our_side ? "bbs_copy_file" : "cp",
                    bytes / elapsed / (1024 * 1024));
      }
    }
  }
  const double our_rate = median(ours);
  const double cp_rate = median(theirs);
  std::printf("file: %ld MB; %ld interleaved rounds; share %s\n", megabytes, rounds,
              share_active != 0 ? "active" : "not active");
  std::printf("bbs_copy_file:              %.0f MB/s (median)\n", our_rate / (1024 * 1024));
  std::printf("cp --preserve=timestamps:   %.0f MB/s (median)\n", cp_rate / (1024 * 1024));
  std::printf("ratio bbs_copy_file / cp, throughput: %.2f\n", our_rate / cp_rate);
  return 0;
}
