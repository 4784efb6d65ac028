/*
 * Finds the programs a Samba test needs, runs a throwaway smbd and drives SMB clients as child
 * processes. Both the server and the remote nodes rest on Process, which owns a pid and two pipe
 * ends and exchanges lines of text with the child. A Server writes its smb.conf, starts smbd and
 * holds the caller until a probe child has connected; a RemoteNode then takes the server's port
 * and turns each command into a line sent and a line read back. So find_tools comes first, and its
 * result is worth passing on when `missing` is empty.
 */
#include "tests/smb/samba.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace samba {

namespace fs = std::filesystem;

namespace {

bool executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Returns the first match in PATH order and skips empty entries. No match gives an empty string,
// which executable() refuses, so find_tools reports the program as missing.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
  }
  return {};
}

// A variable that is set but empty counts as unset.
std::string setting_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The effective user, because start_once makes this name both the guest account and the forced
// user of the shares, so that clients act on files as the user running the tests.
std::string user_name() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

// A port that nothing listens on now; smbd is told to take it, and a start that loses the
// port to another program in between is tried again with another.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  // The port stays 0 from the initialisation above, which asks the kernel to pick a free one;
  // getsockname then tells which. Any failure on the way returns 0.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// A file that cannot be read gives empty text, so an error message built from it just ends sooner.
std::string tail_of(const std::string& path, std::size_t bytes = 600) {
  std::ifstream in(path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

long long monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Words count from 0, so "ok 7" with word 1 gives 7. When the reply is too short the last word
// read stays in `text`: a bare "ok" is then parsed as a number and gives 0.
long long reply_number(const std::string& reply, std::size_t word) {
  std::stringstream words(reply);
  std::string text;
  for (std::size_t i = 0; i <= word && words >> text; ++i) {
  }
  return std::strtoll(text.c_str(), nullptr, 10);
}

Tools find_tools(const std::string& driver) {
  Tools tools;
  tools.driver = driver;
  tools.smbd = setting_or("TARNWICK_SMBD",
                          executable("/usr/sbin/smbd") ? "/usr/sbin/smbd" : on_path("smbd"));
  tools.smbstatus = executable("/usr/bin/smbstatus") ? "/usr/bin/smbstatus" : on_path("smbstatus");
  tools.python = setting_or("TARNWICK_SMB_PYTHON", "/usr/bin/python3");
  // The first check that fails decides the message. The import check comes last because it starts
  // the interpreter, which must have been found by then.
  if (!executable(tools.smbd)) {
    tools.missing = "no smbd (Debian package samba; TARNWICK_SMBD names another)";
  } else if (!executable(tools.smbstatus)) {
    tools.missing = "no smbstatus (Debian package samba)";
  } else if (geteuid() != 0) {
    tools.missing = "not root: smbd started by another user refuses its clients every file";
  } else if (!executable(tools.python)) {
    tools.missing = "no " + tools.python + " (TARNWICK_SMB_PYTHON names another)";
  } else if (!fs::exists(tools.driver)) {
    tools.missing = "no driver at " + tools.driver;
  } else {
    Process check({tools.python, "-c", "import impacket.smbconnection"}, {}, {}, "/dev/null");
    // A child that outlasts the 20 seconds is killed and yields -1, so a hanging import counts as
    // a failed one.
    if (check.wait(20000) != 0) {
      tools.missing = tools.python + " cannot import impacket (Debian package python3-impacket)";
    }
  }
  return tools;
}

// ---------------------------------------------------------------------------------------
// Process
// ---------------------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
                 const std::string& cwd, const std::string& error_file) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  env_text.insert(env_text.end(), settings.begin(), settings.end());
  // execve wants writable char pointers, so the arguments are copied. `args` and `envp` point into
  // these strings, which must neither change nor go away before the exec.
  std::vector<std::string> arg_text = argv;
  std::vector<char*> args;
  for (std::string& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A command sent to a process that has gone must fail the test, not end the test runner.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other children. A later child that inherited the write
  // end of this one's input would keep it open, and close_input() would no longer bring end of
  // file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  // Appending keeps the output of earlier starts when Server tries again with the same log. If the
  // open fails, the child keeps our standard error.
  const int error_fd =
      error_file.empty() ? -1 : open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Text still buffered in stdio would otherwise be copied into the child by the fork.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on the new descriptor, so the standard streams survive the
    // exec while the original pipe ends close.
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
    // _exit skips the exit handlers the child inherited from the test runner. Status 126 means the
    // directory could not be entered, 127 that the program could not be executed; started() is
    // true in both cases.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (error_fd >= 0) close(error_fd);
  // The child's ends must be closed here: while we held the write end of its output, line() would
  // see no end of file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (pid_ < 0) {
    close(in_);
    close(out_);
    in_ = out_ = -1;
  }
}

Process::~Process() {
  // Kills without asking and reaps, so no zombie is left. Call wait() first when the child should
  // end by itself.
  if (pid_ > 0) kill_now();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes the
// pipes.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      pending_(std::move(other.pending_)),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  // After the swaps `taken` holds what this object had before, and its destructor kills that
  // process and closes its pipes.
  Process taken(std::move(other));
  std::swap(pid_, taken.pid_);
  std::swap(in_, taken.in_);
  std::swap(out_, taken.out_);
  std::swap(pending_, taken.pending_);
  std::swap(status_, taken.status_);
  return *this;
}

void Process::send(const std::string& line) {
  if (in_ < 0) return;
  const std::string text = line + "\n";
  std::size_t sent = 0;
  // A pipe may take just part of the text, so the rest is offered again. The write blocks while
  // the pipe is full.
  while (sent < text.size()) {
    const ssize_t wrote = write(in_, text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // the process has gone; its reply will say so by not coming
    sent += static_cast<std::size_t>(wrote);
  }
}

void Process::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::string Process::line(int timeout_ms, bool* ended) {
  if (ended != nullptr) *ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Bytes beyond the first newline stay in pending_ for the next call, as does an unfinished
    // line when time runs out. A line already buffered is returned even with a timeout of 0. A
    // blank line from the child also comes back as an empty string, with `ended` false.
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd ready{out_, POLLIN, 0};
    if (out_ < 0 || left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return {};
    char chunk[4096];
    const ssize_t got = read(out_, chunk, sizeof chunk);
    if (got <= 0) {
      if (ended != nullptr) *ended = true;
      return {};
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool Process::runs_for(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // exited() reaps the child and keeps its status, so a wait() after this still returns the real
    // one.
    if (exited(&status)) return false;
    usleep(5000);
  }
  return true;
}

bool Process::exited(int* status) {
  // Already reaped, killed or not started at all: the stored status answers, which is -1 unless
  // the child exited by itself.
  if (pid_ <= 0) {
    *status = status_;
    return true;
  }
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // Once reaped, the number may be given to another process, so it is forgotten here and no later
  // signal can hit a stranger.
  pid_ = -1;
  *status = status_;
  return true;
}

int Process::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = -1;
  while (!exited(&status)) {
    // The deadline is looked at after exited(), so even a timeout of 0 notices a child that has
    // already ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_now();
      return -1;
    }
    usleep(1000);
  }
  return status;
}

void Process::signal(int number) {
  // The guard matters: kill() with -1 would signal every process we are allowed to signal.
  if (pid_ > 0) kill(pid_, number);
}

// With pid_ at -1 the destructor leaves the process alone; reaping it falls to the caller. Both
// pipes are closed, so the child sees the end of its input.
pid_t Process::release() {
  close_input();
  if (out_ >= 0) close(out_);
  out_ = -1;
  return std::exchange(pid_, -1);
}

void Process::kill_now() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a child stopped by SIGSTOP, so the blocking wait below does not hang on a
  // suspended node.
  kill(pid_, SIGKILL);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  pid_ = -1;
  status_ = -1;
}

// ---------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------

Server::Server(const Tools& tools, const std::string& dir, const ServerSettings& settings)
    : dir_(dir), share_dir_(dir + "/share"), settings_(settings) {
  // The processes smbd starts outlive it by a moment; as their subreaper we reap them too.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (const char* sub : {"share", "private", "state", "cache", "lock", "pid", "log", "ncalrpc"}) {
    fs::create_directories(dir_ + "/" + sub);
  }
  // Three ports at most: a start fails this way only when another program took the port
  // between our look and smbd's bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Whatever made the start fail, the next attempt takes a new port and rewrites smb.conf;
    // error_ keeps the reason of the last one.
    if (start_once(tools)) return;
  }
}

bool Server::start_once(const Tools& tools) {
  port_ = free_port();
  const std::string user = user_name();
  const std::string conf = dir_ + "/smb.conf";
  {
    // The enclosing block closes the stream, so the file is completely written before smbd reads
    // it.
    std::ofstream out(conf, std::ios::trunc);
    out << "[global]\n"
        << "  server role = standalone server\n"
        << "  interfaces = 127.0.0.1\n"
        << "  bind interfaces only = yes\n"
        << "  smb ports = " << port_ << "\n"
        << "  disable netbios = yes\n"
        << "  private dir = " << dir_ << "/private\n"
        << "  state directory = " << dir_ << "/state\n"
        << "  cache directory = " << dir_ << "/cache\n"
        << "  lock directory = " << dir_ << "/lock\n"
        << "  pid directory = " << dir_ << "/pid\n"
        << "  ncalrpc dir = " << dir_ << "/ncalrpc\n"
        << "  log file = " << dir_ << "/log/smbd.log\n"
        << "  passdb backend = tdbsam:" << dir_ << "/private/passdb.tdb\n"
        << "  usershare path =\n"
        << "  map to guest = bad user\n"
        << "  guest account = " << user << "\n"
        << "  load printers = no\n"
        << "  printing = bsd\n"
        << "  printcap name = /dev/null\n"
        << "  disable spoolss = yes\n"
        << "  lock spin time = " << settings_.lock_spin_time_ms << "\n"
        << "  socket options = TCP_NODELAY SO_KEEPALIVE TCP_KEEPIDLE=30 TCP_KEEPINTVL=10"
        << " TCP_KEEPCNT=3\n";
    // Both shares serve the same directory and differ just in the extra lines, so a test can
    // compare settings on the same files.
    const auto share = [&](const char* name, const std::vector<std::string>& lines) {
      out << "[" << name << "]\n"
          << "  path = " << share_dir_ << "\n"
          << "  read only = no\n"
          << "  guest ok = yes\n"
          << "  guest only = yes\n"
          << "  force user = " << user << "\n";
      for (const std::string& line : lines) out << "  " << line << "\n";
    };
    share("BBS", settings_.share_lines);
    if (settings_.plain_share) share("PLAIN", {});
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string log = dir_ + "/log/smbd.out";
  // smbd makes a session of its own, which is what lets stop() end it and every process it
  // started by its PID.  In the foreground it also ends when its standard input, a pipe from
  // us, is closed: should the test runner die, the server goes with it.
  process_ =
      Process({tools.smbd, "--foreground", "--debug-stdout", "-d1", "-s", conf}, {}, {}, log);
  // This catches a failed pipe or fork. A program that could not be executed shows up in the loop
  // below as status 127.
  if (!process_.started()) {
    error_ = "smbd could not be started";
    return false;
  }
  // The probe is a child of its own so that the loop can watch it and smbd together: an smbd that
  // dies at once is reported without waiting for the probe to give up.
  Process probe({tools.python, tools.driver, "probe", std::to_string(port_), "BBS", "10000"},
                {"PYTHONDONTWRITEBYTECODE=1"}, {}, dir_ + "/log/probe.err");
  int status = 0;
  for (;;) {
    if (process_.exited(&status)) {
      probe.kill_now();
      error_ = "smbd ended at start (status " + std::to_string(status) + "): " + tail_of(log);
      return false;
    }
    int probe_status = 0;
    if (probe.exited(&probe_status)) {
      if (probe_status == 0) break;
      error_ = "no tree connect: " + tail_of(dir_ + "/log/probe.err") + tail_of(log);
      stop();
      return false;
    }
    usleep(2000);
  }
  start_seconds_ = seconds_since(start);
  // An earlier attempt may have left its reason here, and running() requires it to be empty.
  error_.clear();
  return true;
}

void Server::stop() {
  // Kept in a local because wait() resets the pid in process_, while the group is still needed
  // below. A second call, as from the destructor after an explicit stop(), finds no pid and
  // returns.
  const pid_t pid = process_.pid();
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  // Reaches smbd itself when it is stopped so early that its own process group does not exist yet.
  kill(pid, SIGTERM);
  process_.close_input();
  process_.wait(5000);  // killed when it outlasts that
  // Whatever the server had started and has not ended with it ends now, and is reaped.
  kill(-pid, SIGKILL);
  // Waits for members of smbd's group, which became our children through the subreaper setting.
  // The loop ends when waitpid fails with anything but EINTR, normally because none is left.
  while (waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
  }
}

Server::~Server() {
  stop();
}

// ---------------------------------------------------------------------------------------
// RemoteNode
// ---------------------------------------------------------------------------------------

RemoteNode::RemoteNode(const Tools& tools, const Server& server, const std::string& share)
    : process_({tools.python, tools.driver, "serve", std::to_string(server.port()), share},
               {"PYTHONDONTWRITEBYTECODE=1"}) {
  // Blocks up to 20 seconds for the driver's first line. Anything but the exact greeting leaves
  // the node not ready, with the text kept for the test's message.
  greeting_ = process_.line(20000);
  ready_ = greeting_ == "ok ready";
}

RemoteNode::~RemoteNode() {
  // False after kill_now(), so a node the test has killed is sent nothing.
  if (process_.started()) {
    process_.send("quit");
    process_.close_input();
    process_.wait(5000);
  }
}

std::string RemoteNode::call(const std::string& command, int timeout_ms) {
  // Replies are matched to commands by order alone: one that arrives after the timeout is read as
  // the answer to the next command.
  process_.send(command);
  const std::string answer = process_.line(timeout_ms);
  return answer.empty() ? "error no reply to: " + command : answer;
}

int RemoteNode::open(const std::string& name, const std::string& access, const std::string& share) {
  const std::string answer = call("open " + name + " " + access + " " + share);
  // "ok 3" gives 3; an error reply, or the one call() makes up when nothing came, gives -1.
  return answer.rfind("ok ", 0) == 0 ? static_cast<int>(reply_number(answer)) : -1;
}

}  // namespace samba
