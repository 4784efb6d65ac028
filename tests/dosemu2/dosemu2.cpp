#include "tests/dosemu2/dosemu2.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string on_path(const std::string& name) {
  std::stringstream dirs(setting("PATH"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
  }
  return {};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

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
    cache = (xdg.empty() ? setting("HOME") + "/.cache" : xdg) + "/tarnwick/" + kCacheName;
  }
  const std::string named = setting("TARNWICK_DOSEMU2");
  if (!named.empty()) {
    tools.emulator = named;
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

Node::Node(const Tools& tools, const std::string& drive_c, const std::string& work_dir,
           const std::string& name, const std::string& script)
    : drive_c_(drive_c), name_(name), dir_(work_dir + "/node-" + lower(name)) {
  fs::create_directories(dir_ + "/shell");
  fs::create_directories(dir_ + "/home/.dosemu");
  fs::copy_file(tools.program, dir_ + "/shell/command.com", fs::copy_options::overwrite_existing);
  // The script's commands are words; the first one names the results' file.
  write_text(dir_ + "/shell/SCRIPT.TXT", "output C:\\" + name + ".OUT\r\n" + script);
  // C: is the test's directory; no KVM is needed with the emulated CPU.
  write_text(dir_ + "/dosemu.conf", "$_hdimage = \"" + drive_c +
                                        " +1\"\n$_cpu_vm = \"emulated\"\n"
                                        "$_cpu_vm_dpmi = \"emulated\"\n");

  std::vector<std::string> args = {
      tools.emulator, "-f", dir_ + "/dosemu.conf", "-n", "-o", dir_ + "/dosemu.log", "-td", "-ks"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("HOME=", 0) == 0 || text.rfind("DOSEMU2_COMCOM_DIR=", 0) == 0) continue;
    env.push_back(text);
  }
  env.push_back("HOME=" + dir_ + "/home");
  env.push_back("DOSEMU2_COMCOM_DIR=" + dir_ + "/shell");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Its own process group, so that a kill reaches the emulator beneath its start script.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string console = dir_ + "/console.txt";
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Node::kill_now() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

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
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

std::string signal_path(const std::string& drive_c, const std::string& name) {
  return drive_c + "/" + lower(name);
}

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
  mkdir(base.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
}

}  // namespace dosemu2
