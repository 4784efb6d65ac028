// The tests' host side on Linux: temp dirs, the environment, programs and child nodes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/child_host.h"
#include "tests/child_node.h"
#include "tests/test_support.h"

// Gives the tests on Linux their files, locks, mappings and mounts, and runs programs for them.
// run_program and Child::start both turn arguments and settings into owned strings, then into
// null-ended pointer lists for the new process. run_program collects the output until both streams
// end or time runs out, while a Child keeps one end of a socket pair that its Peer reads and
// writes. In a Child, process_ above 0 means a process still to be reaped; join and kill_now set
// it to -1. enter_private_tmp changes the calling process itself, so it must come before the
// programs that are to see the new /tmp.
extern char** environ;

namespace {

// The test's environment less every entry for which `drop` holds and every entry that `extra`
// sets again, plus `extra`.
std::vector<std::string> environment(bool (*drop)(const char* entry),
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  // The comparison takes in the '=': for the setting "TZ=UTC" it covers three characters, so
  // "TZ=CET" is replaced and "TZDIR=/x" stays. A setting without '=' replaces nothing but is still
  // appended.
  const auto set_again = [&](const char* entry) {
    for (const std::string& setting : extra) {
      const std::size_t name = setting.find('=');
      if (name != std::string::npos && std::strncmp(entry, setting.c_str(), name + 1) == 0) {
        return true;
      }
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!drop(*entry) && !set_again(*entry)) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the new process has
// been started. The null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

bool is_tarnwick_setting(const char* entry) {
  return std::strncmp(entry, "TARNWICK_", 9) == 0;
}

bool is_role_setting(const char* entry) {
  const std::size_t length = std::strlen(kChildRoleSetting);
  // Equal over `length` characters means the entry is at least that long, so entry[length] is at
  // worst its terminator. The '=' keeps out longer names that merely start the same.
  return std::strncmp(entry, kChildRoleSetting, length) == 0 && entry[length] == '=';
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnwick-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so templ holds the real path
  // afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symbolic links are resolved here, so path_ can differ in text from what TMPDIR says.
  path_ = std::filesystem::canonical(templ).string();
}

bool write_file_at(const std::string& host_path, std::uint64_t offset,
                   const std::vector<std::uint8_t>& bytes) {
  // There is no O_CREAT: the file must exist, and a missing one gives false.
  const int fd = open(host_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(bytes.size());
  close(fd);
  return written;
}

std::vector<std::uint8_t> read_file_at(const std::string& host_path, std::uint64_t offset,
                                       std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  const int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? 0 : pread(fd, bytes.data(), count, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  // A short read is no failure: 4 bytes asked for at offset 8 of a 10-byte file give 2. An error,
  // a missing file and an offset past the end all give an empty vector.
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// A classic lock, as programs that know nothing of DOS take them; the descriptor stands for
// the lock.
int hold_whole_file_lock(const std::string& host_path, bool exclusive) {
  const int fd = open(host_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  // The braces zero l_start and l_len, and a length of 0 reaches to the end of the file however
  // far it grows.
  struct flock whole {};
  whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  // F_SETLK does not wait, so a conflicting lock gives -1 at once. The lock belongs to the process
  // and goes when the process closes any descriptor of this file, so read_file_at on the same file
  // would end it too.
  if (fcntl(fd, F_SETLK, &whole) == 0) return fd;
  close(fd);
  return -1;
}

void release_whole_file_lock(int lock) {
  if (lock >= 0) close(lock);
}

void* map_shared_file(const std::string& host_path, std::size_t size) {
  const int fd = open(host_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct stat info;
  // The file is grown to `size` but never cut: with size 4096, a file of 100 bytes gets zeros up
  // to 4096 and one of 8192 stays as it is.
  if (fd < 0 || fstat(fd, &info) != 0 ||
      (static_cast<std::size_t>(info.st_size) < size &&
       ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping holds the file by itself, so the descriptor can go; the view lasts until it is
  // unmapped or the process ends.
  close(fd);
  return view == MAP_FAILED ? nullptr : view;
}

std::string dos_path_of(const std::string& host_path) {
  return "C:" + host_path;
}

void set_env(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

std::string built_program(const char* configured) {
  return configured;
}

namespace {

bool write_proc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short count is a failure and is not
  // continued.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

std::string failed(const char* what) {
  // errno is read here, so this must be called straight after the call that failed.
  return std::string(what) + ": " + std::strerror(errno);
}

// The entry `name` of the directory `dir` (reached through the path `from`) at `to`: a symbolic
// link copied, anything else bound there.
bool show_again(int dir, const std::string& name, const std::string& from, const std::string& to) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link would be seen as its target and never reach the branch that
  // copies it.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t length = readlinkat(dir, name.c_str(), target, sizeof target - 1);
    if (length < 0) return false;
    // readlinkat adds no terminator; the size passed to it leaves one byte free for this one.
    target[length] = '\0';
    return symlink(target, to.c_str()) == 0;
  }
  // A bind mount needs a target of the same kind: a directory for a directory, and an empty file
  // for anything else.
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0) return false;
  } else {
    const int made = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made < 0) return false;
    close(made);
  }
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

}  // namespace

bool enter_private_tmp(std::string* why) {
  // The ids are read before unshare, because in a new user namespace without a map they read as
  // the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // The machine's /tmp, to show again through the new one.
  const int machine_tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (machine_tmp < 0) {
    *why = failed("opening /tmp");
    return false;
  }
  // The reason arrives as finished text, so errno was already read before the close here can
  // change it.
  const auto fail = [&](std::string reason) {
    close(machine_tmp);
    *why = std::move(reason);
    return false;
  };
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return fail(failed("unshare(CLONE_NEWNS) as root"));
  } else {
    // The user namespace maps only our own ids, so the programs we start are still this user,
    // not root: dosemu2 runs as it would from this login.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return fail(
          failed("unshare(CLONE_NEWUSER | CLONE_NEWNS), not root (the kernel may allow "
                 "no unprivileged user namespaces; run as root)"));
    }
    // The order is fixed: without privileges the kernel refuses gid_map until setgroups is denied.
    // A map line gives the id inside, the id outside and a count, so uid 1000 writes "1000 1000
    // 1".
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return fail(failed("mapping our ids into the new user namespace"));
    }
  }
  // Our mounts must not reach the machine's namespace, nor its mounts ours.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(failed("making / private in the new mount namespace"));
  }
  // From here on the path /tmp means the tmpfs, and the old directory is reached through
  // machine_tmp. Mode 1777 lets every user write, with the sticky bit, as is usual for /tmp.
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return fail(failed("mounting a tmpfs over /tmp"));
  }
  // Everything the machine's /tmp held stays where it was (the build, or a checkout, may be
  // there), but for dosemu2's lock bases: each other entry is bound into the new /tmp.  What
  // the run makes in /tmp goes into the tmpfs, and with it.
  DIR* entries = fdopendir(dup(machine_tmp));
  if (entries == nullptr) return fail(failed("listing the machine's /tmp"));
  // mount takes paths, not descriptors; this link under /proc still leads to the old directory now
  // that its own path is covered.
  const std::string through = "/proc/self/fd/" + std::to_string(machine_tmp) + "/";
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.rfind("dosemu2_", 0) == 0) continue;
    // An entry that cannot be shown again (gone meanwhile) is left out.
    show_again(machine_tmp, name, through + name, "/tmp/" + name);
  }
  // This closes the duplicate that fdopendir took over. machine_tmp had to stay open through the
  // loop, as both show_again and `through` use it.
  closedir(entries);
  close(machine_tmp);
  return true;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::vector<std::string>& settings,
                      int timeout_ms) {
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = environment(is_tarnwick_setting, settings);
  // The lists are built before the fork, so that the child allocates nothing between fork and
  // exec.
  const std::vector<char*> argv = pointers(arg_text);
  const std::vector<char*> envp = pointers(env_text);

  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag, while the pipe ends themselves close at
    // execve.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // _exit skips the exit handlers and buffers copied from the test. The program is looked up
    // after this chdir, so a relative path counts from cwd.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a writing end, read would never report the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Both streams are watched together, so a program that fills one pipe cannot block while the
  // other is waited on. poll skips negative descriptors, which is how a finished stream drops out.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool timed_out = false;
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An exit code is 0 to 255; -1 stands for a timeout or death by a signal, and the text appended
  // below tells the two apart.
  result.status = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (timed_out) result.err += "[killed after the timeout]";
  return result;
}

// ---------------------------------------------------------------------------------------
// Child nodes: the binary itself, started with posix_spawn, its standard input and output
// both one end of a socket pair.  A socket pair rather than two pipes: sending to a peer that
// died must fail the send, not raise SIGPIPE in the test runner.
// ---------------------------------------------------------------------------------------

char Peer::receive(int timeout_ms) {
  const std::string got = receive_bytes(1, timeout_ms);
  // A zero byte that was really sent looks the same as nothing received; receive_bytes can tell
  // them apart by length.
  return got.empty() ? '\0' : got[0];
}

std::string Peer::receive_bytes(std::size_t count, int timeout_ms) {
  std::string got;
  const int fd = static_cast<int>(reading_);
  while (got.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    char byte = '\0';
    // The timeout starts anew for each byte, so 3 bytes at 1000 ms may take almost 3 seconds. A
    // timeout, an error or a closed peer ends the loop with what has come so far.
    if (poll(&ready, 1, timeout_ms) != 1 || read(fd, &byte, 1) != 1) break;
    got += byte;
  }
  return got;
}

void Peer::send_bytes(const void* bytes, std::size_t count) {
  (void)::send(static_cast<int>(writing_), bytes, count, MSG_NOSIGNAL);
}

Peer child_side_of_channel() {
  return Peer{STDIN_FILENO, STDOUT_FILENO};
}

std::string child_own_program() {
  return "/proc/self/exe";
}

void Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& settings) {
  int fds[2];
  if (argv.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // The ends are stored before the spawn, so the destructor closes ours even if no process starts.
  channel_[0] = fds[0];
  channel_[1] = fds[1];
  std::vector<std::string> arg_text = argv;
  // Unlike run_program, this drops the role alone; other TARNWICK_ settings of the test reach the
  // child.
  std::vector<std::string> env_text = environment(is_role_setting, settings);
  const std::vector<char*> arg_pointers = pointers(arg_text);
  const std::vector<char*> envp = pointers(env_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::fflush(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, arg_text[0].c_str(), &actions, nullptr, arg_pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the child's end closed, the child's death shows up as the end of the stream.
  close(fds[1]);
  channel_[1] = -1;
  if (spawned != 0) return;
  process_ = pid;
  peer_ = Peer{fds[0], fds[0]};
  started_ = true;
}

Child::~Child() {
  if (process_ > 0) kill_now();
  if (channel_[0] >= 0) close(static_cast<int>(channel_[0]));
}

long long Child::pid() const {
  return static_cast<long long>(process_);
}

int Child::join() {
  if (process_ <= 0) return -1;
  int status = 0;
  const pid_t reaped = waitpid(static_cast<pid_t>(process_), &status, 0);
  // A reaped pid may be given to another process, so it must not be waited for or killed again.
  // The channel stays open, and bytes sent before the exit can still be received.
  process_ = -1;
  return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::kill_now() {
  if (process_ <= 0) return;
  // SIGKILL leaves the child no chance to clean up, and the waitpid after it means the process is
  // gone on return.
  kill(static_cast<pid_t>(process_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(process_), &status, 0);
  process_ = -1;
}
