// What the fuzz targets share: a scratch tree of their own, small file helpers, and the one way
// a target reports a broken invariant (a message, then abort(), which libFuzzer records as a
// crash together with the input).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// libFuzzer's entry points.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool holds, const std::string& what) {
  if (!holds) broken(what);
}

// The same, with a message made only when the check fails, for checks made per character.
template <typename Describe>
void check_lazily(bool holds, Describe describe) {
  if (!holds) broken(describe());
}

// A directory of the target's own under $TMPDIR (or /tmp), by its real path, removed at exit.
// The name is never freed: the removal runs among the exit handlers, after static objects made
// later than its registration are gone.
inline const std::string& scratch_root() {
  static const std::string& root = *[] {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnwick-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) broken("cannot make a scratch directory");
    auto* real = new std::string(std::filesystem::canonical(templ).string());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_root(), ignored);
    });
    return real;
  }();
  return root;
}

inline void write_bytes(const std::string& host_path, std::string_view bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) broken("cannot write " + host_path);
}

inline void make_dirs(const std::string& host_path) {
  std::error_code error;
  std::filesystem::create_directories(host_path, error);
  if (error) broken("cannot make " + host_path);
}

// Every TARNWICK_DRIVE_* setting removed, so that a target maps only the drives it sets.
inline void unset_drive_settings() {
  char name[] = "TARNWICK_DRIVE_?";
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    name[sizeof name - 2] = letter;
    unsetenv(name);
  }
}

// Whether host_path is `root` or lies below it, comparing whole components.
inline bool lies_within(std::string_view root, std::string_view host_path) {
  if (host_path.substr(0, root.size()) != root) return false;
  return host_path.size() == root.size() || host_path[root.size()] == '/';
}

// The host file a descriptor is open on, by its real path.
inline std::string descriptor_path(int fd) {
  std::error_code error;
  const std::filesystem::path real =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::string() : real.string();
}

// Little-endian fields of a fuzz input.
inline std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}
inline std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{get_u16(bytes, at)} | std::uint32_t{get_u16(bytes, at + 2)} << 16;
}

}  // namespace fuzz
