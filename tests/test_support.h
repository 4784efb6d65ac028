// Helpers shared by the tests: temp directories and small file utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dos.h"

// A fresh directory for temporary files, removed with everything in it at destruction: under
// $TMPDIR (or /tmp) on Linux, under the host's directory for them on Windows (where TMPDIR,
// passed through by Wine, would be a path of the machine underneath).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + the host's separator + relative, whose '/' separators become the host's.
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

std::vector<std::uint8_t> read_file(const std::string& host_path);
void write_file(const std::string& host_path, const std::vector<std::uint8_t>& bytes);
// Bytes at an offset of an existing file, written over what is there (a write past the end
// leaves a hole), and read back; the read is shorter when the file ends first.
bool write_file_at(const std::string& host_path, std::uint64_t offset,
                   const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file_at(const std::string& host_path, std::uint64_t offset,
                                       std::size_t count);
void make_dirs(const std::string& host_path);
bool file_exists(const std::string& host_path);
// n bytes of a deterministic non-zero pattern, distinct per salt.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t salt = 0);

// The host's separator between path components.
#ifdef _WIN32
inline constexpr char kHostSeparator = '\\';
#else
inline constexpr char kHostSeparator = '/';
#endif

// The DOS path of a host path under a temp dir, with the settings the tests run with: on Linux
// "C:" and the host path, C: being the host root while TARNWICK_DRIVE_C is unset; on Windows
// the host path itself, its drive unmapped.
std::string dos_path_of(const std::string& host_path);

#ifdef _WIN32
// Whether an open for writing of the read-only file at host_path is granted all the same (Wine
// run as root grants it, as the machine underneath does); the file is left as it was.
bool host_writes_read_only_files(const std::string& host_path);
// Makes an empty file (or a directory) of exactly the last name of host_path, in a directory
// that exists, from the machine underneath Wine, whose file system tells case apart: beside a
// name that differs from it in case alone, which no Windows call can make.  False where there
// is no machine underneath (real Windows) or the name cannot be made.
bool make_beneath_wine(const std::string& host_path, bool directory = false);
#endif

// The file at host_path, made `size` bytes long (zeroed when it was shorter), mapped into memory
// and shared with every process of either host that maps it; nullptr when it cannot be.  For
// what must pass between nodes faster than their channels carry it.  Left mapped.
void* map_shared_file(const std::string& host_path, std::size_t size);

// Another program's lock of the whole file, "to the end of the file" (on Windows the usual
// LockFileEx of every byte), shared or exclusive, on a handle of its own that this process
// keeps: a number to let it go by, or -1 when it cannot be had.
int hold_whole_file_lock(const std::string& host_path, bool exclusive);
void release_whole_file_lock(int lock);

// Sets or unsets an environment variable now, for the C runtime and the host alike.
void set_env(const char* name, const char* value);  // value nullptr: unset

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// The trace lines of the host's requests made while it lives, handed on to the host's trace as
// well: the host's table is installed with its trace replaced.
class KeptTrace {
 public:
  KeptTrace();
  ~KeptTrace();
  KeptTrace(const KeptTrace&) = delete;
  KeptTrace& operator=(const KeptTrace&) = delete;

  bool says(const std::string& words) const;
  // The looks of the last request that counted them: "..., 3 looks".
  int looks() const;
  std::string all() const;

 private:
  DosServices table_;
  const DosServices* previous_ = nullptr;
  std::vector<std::string> lines_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// A program run to its end: its exit status and everything it wrote.
struct RunResult {
  int status = -1;  // the exit status; -1 when the program was killed, crashed or timed out
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs `program` with `args` in `cwd`, with the test's environment minus every TARNWICK_ setting,
// plus `settings` ("NAME=value").  A run that outlasts the timeout is killed, so that a program
// stuck in a retry budget fails the test instead of stalling it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::vector<std::string>& settings,
                      int timeout_ms = 20000);

// A program built with the tests, named as CMake gives it (on Windows relative to the test
// binary's own directory, which is how a Windows program can find it under Wine too).
std::string built_program(const char* configured);

// Gives this process, and every process it starts from now on, a /tmp of its own: an empty
// tmpfs in a mount namespace of its own (as root), or in a user and mount namespace of its own
// where the kernel lets an unprivileged user make one.  What DOS nodes and our nodes make in
// /tmp (dosemu2's lock bases) then neither comes from nor outlives the run.  It must come
// before any thread or child starts.  False, with the reason, where the host allows neither.
bool enter_private_tmp(std::string* why);
// Why this test program runs without the private /tmp it needs; empty when it has one, or runs
// nothing that meets dosemu2's lock bases.
const std::string& private_tmp_problem();

// Every test program's main: a child started to play a role plays it; otherwise the tests run,
// in a private /tmp where they can meet dosemu2's lock bases (they start DOS nodes, or the
// protocol is on by the environment's setting).
int run_test_program(int argc, char** argv, bool starts_dos_nodes);
