// What the benchmark programs share: a scratch directory that goes away, a clock, medians and
// percentiles, the DOS path of a host file, and a /tmp of the benchmark's own on the disk.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR, or else beside the benchmark program (in the build tree),
// removed with its contents when the benchmark ends.
class ScratchDir {
 public:
  explicit ScratchDir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0'
                           ? std::string{tmp}
                           : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    path_ = std::filesystem::canonical(made(base + "/" + name + ".XXXXXX")).string();
  }
  // One under `base` (made absolute, links kept), for a benchmark that must be on a given disk.
  ScratchDir(const std::string& base, const char* name)
      : path_(made(std::filesystem::absolute(base).string() + "/" + name + ".XXXXXX")) {}
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  // mkdtemp's directory of `pattern`; the benchmark cannot run without it.
  static std::string made(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(pattern.c_str());
      std::exit(2);
    }
    return pattern;
  }

  std::string path_;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value at `fraction` (0 to 1) of the way through the sorted values, the nearest rank.
inline double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// C: stands for the host root, so a host absolute path is a DOS path.
inline std::string host_root_dos_path(const std::string& host_path) {
  setenv("TARNWICK_DRIVE_C", "/", 1);
  return "C:" + host_path;
}

// A whole number argument, or the default when it is absent; exits on anything else.
inline long argument(int argc, char** argv, int index, long fallback, const char* usage) {
  if (argc <= index) return fallback;
  char* end = nullptr;
  const long value = std::strtol(argv[index], &end, 10);
  if (end == argv[index] || *end != '\0' || value <= 0) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    std::exit(2);
  }
  return value;
}

// Whether `dir` lies on a memory file system, which dosemu2's lock directories are not on where
// /tmp is on the disk (as on Debian 12).
inline bool on_memory_file_system(const std::string& dir) {
  struct statfs fs {};
  constexpr unsigned long kTmpfsMagic = 0x01021994;
  constexpr unsigned long kRamfsMagic = 0x858458f6;
  return statfs(dir.c_str(), &fs) == 0 && (static_cast<unsigned long>(fs.f_type) == kTmpfsMagic ||
                                           static_cast<unsigned long>(fs.f_type) == kRamfsMagic);
}

// Puts `dir` (on the disk) in place of /tmp for this process and what it starts, in a mount
// namespace of its own, so that dosemu2's bases there are the benchmark's alone and no other
// run's bases are met or touched.  Needs root; false with the reason in *why otherwise.
inline bool private_tmp_on_disk(const std::string& dir, std::string* why) {
  if (geteuid() != 0) {
    *why = "a /tmp of its own needs a mount namespace, which needs root";
    return false;
  }
  if (on_memory_file_system(dir)) {
    *why = dir + " is on a memory file system; give a directory on the disk";
    return false;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("no mount namespace of its own: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them: a figure is
// read against the load it was measured under.
inline std::string load_average() {
  std::string text = "unknown";
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    char a[16], b[16], c[16];
    if (std::fscanf(file, "%15s %15s %15s", a, b, c) == 3) {
      text = std::string(a) + " " + b + " " + c;
    }
    std::fclose(file);
  }
  return text;
}
