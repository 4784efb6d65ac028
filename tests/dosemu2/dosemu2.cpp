/*
 * Runs a DOS program under an emulator process and gathers what it leaves behind. find_tools
 * locates the pieces; the Node constructor then lays out a private directory, writes the script
 * and configuration there, and forks the emulator in its own process group. From then on the
 * caller and the node meet through files on the shared drive: signals are made and awaited by
 * name, and results are read back from an output file. For another user, ownership and mounts must
 * be settled while the process is still root, so that work comes before the identity change. pid_
 * holds the running child and is reset to -1 once it has been waited for or killed.
 */
#include "tests/dosemu2/dosemu2.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dosemu2 {

namespace fs = std::filesystem;

namespace {

// The archive tools/build-dosemu2.sh builds, which names its default cache directory.
constexpr const char* kCacheName = "dosemu2-50ee2fd11";

bool executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// An unset variable and an empty one both come back as "", so the callers treat them alike.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Returns the first match in PATH order, or "" when there is none. Empty PATH entries are skipped
// rather than taken as the current directory.
std::string on_path(const std::string& name) {
  std::stringstream dirs(setting("PATH"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
  }
  return {};
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A file that cannot be opened reads as "", which lets results() and log_tail() run before the
// node has written anything.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// The monotonic clock is not moved by changes to the time of day, so differences between two calls
// are true durations. 2 s and 5 ns give 2000000005.
long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The node program is checked first, so when both it and the emulator are absent, `missing` speaks
// of the program alone.
Tools find_tools() {
  Tools tools;
  tools.program = TARNWICK_DOS_NODE_PROGRAM;
  if (tools.program.empty()) {
    tools.missing = "nasm was not found when the build was configured (apt-get install nasm)";
    return tools;
  }
  if (!fs::exists(tools.program)) {
    tools.missing = "the DOS node program " + tools.program + " was not built";
    return tools;
  }
  std::string cache = setting("TARNWICK_DOSEMU2_CACHE");
  if (cache.empty()) {
    const std::string xdg = setting("XDG_CACHE_HOME");
    // With XDG_CACHE_HOME unset and HOME=/home/u this gives /home/u/.cache/tarnwick/ followed by
    // kCacheName.
    cache = (xdg.empty() ? setting("HOME") + "/.cache" : xdg) + "/tarnwick/" + kCacheName;
  }
  const std::string named = setting("TARNWICK_DOSEMU2");
  if (!named.empty()) {
    tools.emulator = named;
    // A named emulator that cannot be run is reported, not replaced by the cached build or one on
    // the PATH, so a mistyped setting does not go unnoticed.
    if (!executable(named)) tools.missing = "TARNWICK_DOSEMU2=" + named + " is not a program";
  } else if (executable(cache + "/dosemu")) {
    tools.emulator = cache + "/dosemu";
  } else if (const std::string found = on_path("dosemu"); !found.empty()) {
    tools.emulator = found;
  } else {
    tools.missing = "no dosemu2: none built in " + cache +
                    " (tools/build-dosemu2.sh), none named by TARNWICK_DOSEMU2, none on the PATH";
  }
  return tools;
}

bool required() {
  return setting("TARNWICK_REQUIRE_DOSEMU2") == "1";
}

bool other_user(User* user, std::string* why) {
  if (geteuid() != 0) {
    *why = "only root can start a DOS node as another user";
    return false;
  }
  const passwd* entry = getpwnam("nobody");
  // An entry with uid 0 is refused because it would be root again, not another user.
  if (entry == nullptr || entry->pw_uid == 0) {
    *why = "no unprivileged user `nobody` in the user database";
    return false;
  }
  user->uid = entry->pw_uid;
  user->gid = entry->pw_gid;
  user->name = entry->pw_name;
  return true;
}

void hand_over(const User& user, const std::string& host_path) {
  std::error_code ignored;
  // lchown changes a symbolic link itself, so a link leading out of the tree does not give its
  // target away. symlink_status below likewise keeps a link at the top from being walked.
  if (lchown(host_path.c_str(), user.uid, user.gid) != 0) return;
  if (!fs::is_directory(fs::symlink_status(host_path, ignored))) return;
  for (const auto& entry : fs::recursive_directory_iterator(host_path, ignored)) {
    if (lchown(entry.path().c_str(), user.uid, user.gid) != 0) continue;
  }
}

namespace {

// Only the first class that fits decides, as in the kernel: owner, then group, then others. A
// directory of mode 0705 in the user's group is closed to that user although others may enter.
// Supplementary groups are not looked at, which agrees with the child dropping them.
bool searchable_by(const User& user, const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  if (st.st_uid == user.uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == user.gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// A directory a user must reach although a directory above it is closed to that user: shown
// in the node's own mount namespace through a tmpfs over the topmost closed one.
struct Reach {
  std::string dir;                   // what must be reached
  std::string closed;                // the topmost directory above it closed to the user
  std::vector<std::string> between;  // the directories from below `closed` down to `dir`
  std::string stage;                 // where `dir` is bound while `closed` is covered
};

// Fills `reach` only when it returns true, and appends to `between`, so the caller passes a fresh
// one. For /root/a/b with /root at mode 0700, `closed` is /root and `between` is /root/a,
// /root/a/b. False covers a path that does not resolve as well as one with nothing closed above
// it.
bool closed_above(const User& user, const std::string& path, Reach* reach) {
  std::error_code failed;
  // Links are resolved first, so that the directories tested are the ones really passed through.
  const fs::path dir = fs::canonical(path, failed);
  if (failed) return false;
  fs::path walked = "/";
  std::vector<fs::path> chain;
  for (const fs::path& part : dir.relative_path()) chain.push_back(walked /= part);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (searchable_by(user, chain[i].string())) continue;
    if (i + 1 == chain.size()) return false;  // the directory itself: nothing to cover
    reach->dir = dir.string();
    reach->closed = chain[i].string();
    for (std::size_t j = i + 1; j < chain.size(); ++j) reach->between.push_back(chain[j].string());
    return true;
  }
  return false;
}

// In the forked child, as root: the node's own mount namespace, where each of `reaches` shows
// under a tmpfs over the directory closed above it.  Only system calls.
bool open_the_way(const std::vector<Reach>& reaches) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Where the host's mounts are shared, the mounts made below would spread back to it; making the
  // whole tree private keeps them in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const Reach& reach : reaches) {
    // All directories are bound to their stages before anything is covered: once a tmpfs lies over
    // `closed`, the path to `dir` no longer leads to it.
    if (mount(reach.dir.c_str(), reach.stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return false;
    }
  }
  for (std::size_t i = 0; i < reaches.size(); ++i) {
    bool covered = false;
    // Two reaches below the same closed directory need one tmpfs between them: with /root for
    // both, i = 1 finds j = 0 equal and mounts nothing.
    for (std::size_t j = 0; j < i; ++j) covered = covered || reaches[j].closed == reaches[i].closed;
    if (!covered && mount("tmpfs", reaches[i].closed.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          "mode=0755") != 0) {
      return false;
    }
  }
  for (const Reach& reach : reaches) {
    // The tmpfs starts empty, so the path down to `dir` is made anew. The result is ignored
    // because an earlier reach may have made some of these directories; if the last one is
    // lacking, the mount below fails.
    for (const std::string& dir : reach.between) mkdir(dir.c_str(), 0755);
    if (mount(reach.stage.c_str(), reach.dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A failed fork leaves pid_ at -1, so started() is false. Failures in the child after the fork
// show up later as exit status 126 (setup) or 127 (execve) from wait().
Node::Node(const Tools& tools, const std::string& drive_c, const std::string& work_dir,
           const std::string& name, const std::string& script, const NodeOptions& options)
    : drive_c_(drive_c), name_(name), dir_(work_dir + "/node-" + lower(name)) {
  fs::create_directories(dir_ + "/shell");
  fs::create_directories(dir_ + "/home/.dosemu");
  fs::copy_file(tools.program, dir_ + "/shell/command.com", fs::copy_options::overwrite_existing);
  // The script's commands are words; the first one names the results' file.
  write_text(dir_ + "/shell/SCRIPT.TXT", "output C:\\" + name + ".OUT\r\n" + script);
  // C: is the test's directory; no KVM is needed with the emulated CPU.
  write_text(dir_ + "/dosemu.conf", "$_hdimage = \"" + drive_c +
                                        " +1\"\n$_cpu_vm = \"emulated\"\n"
                                        "$_cpu_vm_dpmi = \"emulated\"\n" +
                                        options.config);

  std::vector<Reach> reaches;
  if (options.user != nullptr) {
    const User& user = *options.user;
    std::vector<std::string> programs = {fs::path(tools.emulator).parent_path().string()};
    programs.insert(programs.end(), options.reachable.begin(), options.reachable.end());
    for (const std::string& program_dir : programs) {
      Reach reach;
      if (!closed_above(user, program_dir, &reach)) continue;
      // Numbered by the reaches kept so far, so directories that need no cover use up no number.
      // The stage is made here because the child makes system calls only.
      reach.stage = dir_ + "/reach-" + std::to_string(reaches.size());
      fs::create_directories(reach.stage);
      reaches.push_back(reach);
    }
    // This comes after the script, the configuration, the home and the stages are made, so that
    // they all change owner.
    hand_over(user, dir_);
    hand_over(user, drive_c);
    // The directories above ours and the drive, up to the test's own, are searchable for it.
    for (const std::string& below : {dir_, drive_c}) {
      // The walk starts at the parent, since the directory itself has just been handed over, and
      // ends at "/", which has no relative part.
      for (fs::path up = fs::path(below).parent_path(); up.has_relative_path();
           up = up.parent_path()) {
        struct stat st {};
        if (stat(up.c_str(), &st) != 0 || searchable_by(user, up.string())) continue;
        // At a closed directory that belongs to someone else the climb stops, leaving its mode and
        // everything above it alone.
        if (st.st_uid != geteuid()) break;
        // The mask strips the file type bits from st_mode. Mode 0700 becomes 0701: others may pass
        // through but not list it.
        chmod(up.c_str(), (st.st_mode & 07777) | S_IXOTH);
      }
    }
  }

  std::vector<std::string> args = {
      tools.emulator, "-f", dir_ + "/dosemu.conf", "-n", "-o", dir_ + "/dosemu.log", "-td", "-ks"};
  // True for inherited entries that must not reach the emulator. HOME and the shell directory are
  // added again below; a second entry of the same name would leave it to the reader which one
  // counts.
  const auto replaced = [&](const std::string& entry) {
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("DOSEMU2_COMCOM_DIR=", 0) == 0) return true;
    // Root's runtime directory is not another user's.
    if (options.user != nullptr && entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) return true;
    for (const std::string& mine : options.environment) {
      const std::size_t equals = mine.find('=');
      // The comparison includes the equals sign, so a caller's TERM=x displaces TERM=y but not
      // TERMINAL=y.
      if (equals != std::string::npos && entry.compare(0, equals + 1, mine, 0, equals + 1) == 0) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced(*entry)) env.push_back(*entry);
  }
  env.push_back("HOME=" + dir_ + "/home");
  env.push_back("DOSEMU2_COMCOM_DIR=" + dir_ + "/shell");
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args` and `env`, so neither vector may change until
  // the fork.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string console = dir_ + "/console.txt";
  const User* user = options.user;
  const std::string& start_dir = options.start_dir;

  // Everything the child needs is made above: after the fork it makes system calls only.
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own process group, so that a kill reaches the emulator beneath its start script.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    // Had the parent been started with a standard stream closed, open could return 0, 1 or 2
    // itself, and closing that would undo the redirection.
    if (in > 2) close(in);
    if (out > 2) close(out);
    if (user != nullptr) {
      // The console file is created by root after the tree was handed over, so its owner is set
      // here.
      if (fchown(1, user->uid, user->gid) != 0) _exit(126);
      // Mounting needs root, so it precedes the change of user.
      if (!reaches.empty() && !open_the_way(reaches)) _exit(126);
      // The uid goes last: once root is given up, the groups can no longer be changed.
      if (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) {
        _exit(126);
      }
    }
    // Entered as the final user and inside the final mounts, so start_dir has to be reachable
    // under both.
    if (!start_dir.empty() && chdir(start_dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit keeps the child from running the parent's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  if (pid > 0) pid_ = pid;
}

Node::~Node() {
  if (pid_ > 0) {
    kill_now();
  }
}

int Node::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, hence the polling. It is asked before the clock is
    // checked, so a node that has already ended gives its status even with a timeout of 0.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() >= until) {
      kill_now();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The emulator's helpers go with it.
  ::kill(-pid_, SIGKILL);
  // Cleared so that the destructor or a later kill_now() cannot signal a process group that has
  // since taken the same number.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Node::kill_now() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped, so no zombie is left. Other members of the group are
  // not waited for.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// For the name LOCKER this reads locker.out on the drive. A missing file gives an empty list, and
// a last line without its line end is still returned, so a running node may show a partial line.
std::vector<std::string> Node::results() const {
  std::istringstream text(read_text(drive_c_ + "/" + lower(name_) + ".out"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Node::log_tail() const {
  std::string text = read_text(dir_ + "/console.txt");
  text += read_text(dir_ + "/dosemu.log");
  // The limit applies to both texts joined, console first, so a log of 1500 bytes or more leaves
  // nothing of the console output.
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

std::string signal_path(const std::string& drive_c, const std::string& name) {
  return drive_c + "/" + lower(name);
}

// The file is looked for before the deadline is checked, so one already there succeeds with a
// timeout of 0. Existence is all it tells: the writer may not have finished the contents.
bool wait_for_file(const std::string& host_path, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (access(host_path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void make_signal(const std::string& drive_c, const std::string& name) {
  write_text(signal_path(drive_c, name), "");
}

void make_lock_base() {
  const std::string base = "/tmp/dosemu2_" + std::to_string(getuid());
  // An existing directory makes mkdir fail and keeps its owner and mode, so repeated calls change
  // nothing.
  mkdir(base.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
}

}  // namespace dosemu2
