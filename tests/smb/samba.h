// A private Samba server and remote nodes for the tests and the benchmark that need a real SMB
// server: the server is Debian's smbd started in the foreground on a generated smb.conf
// (loopback only, a free high port, every state directory under one temp directory), the
// remote nodes are tests/smb/remote_node.py, an SMB client built on impacket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace samba {

// What a Samba test runs, or why it cannot run on this machine.
struct Tools {
  std::string smbd;       // the server program
  std::string smbstatus;  // its report of opens and oplocks
  std::string python;     // a Python that can import impacket
  std::string driver;     // tests/smb/remote_node.py
  std::string missing;  // empty when everything is there; otherwise what is not, and how to get it
};
// Looks for smbd (TARNWICK_SMBD, else /usr/sbin/smbd, else the PATH), a Python with impacket
// (TARNWICK_SMB_PYTHON, else /usr/bin/python3: Debian's python3-impacket lives in its
// dist-packages) and the driver, and checks that we are root (smbd started as another user
// refuses its clients every file).
Tools find_tools(const std::string& driver);

// A child process with its standard input and output on pipes.
class Process {
 public:
  Process() = default;
  // Starts argv[0] (a path) with the test's environment plus `settings` ("NAME=value"), in
  // `cwd` when it is not empty; standard error goes to `error_file` when given.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& settings = {},
          const std::string& cwd = {}, const std::string& error_file = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line);  // adds the newline
  void close_input();
  // The next line of output without its newline; empty when none came in time or the output
  // ended (`ended` then tells which).
  std::string line(int timeout_ms, bool* ended = nullptr);
  // The exit status, -1 when killed or not ended within the timeout (then it is killed).
  int wait(int timeout_ms);
  bool exited(int* status);  // without waiting
  // Whether it is still running `ms` milliseconds from now, looking every 5 ms; false as soon
  // as it ends.  For a command that must be kept waiting by another node.
  bool runs_for(int ms);
  void signal(int number);
  void kill_now();
  // Gives up the process without ending it: its pid, for whoever ends it otherwise.
  pid_t release();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  int status_ = -1;
};

// Settings of the server beyond the private ones; the defaults are the BBS share's settings of
// docs/samba.md.
struct ServerSettings {
  int lock_spin_time_ms = 10;
  std::vector<std::string> share_lines = {"posix locking = yes", "strict locking = yes",
                                          "oplocks = no", "level2 oplocks = no"};
  // Another share beside the BBS's, with Samba's defaults, for a test that shows what a
  // setting changes.
  bool plain_share = false;
};

// smbd on 127.0.0.1, serving share "BBS" from share_dir() (and "PLAIN" from the same directory
// when asked).  Started by the constructor, which waits until a tree connect succeeds; stopped
// by its PID (the server's process group, which it makes for itself) at destruction.
class Server {
 public:
  Server(const Tools& tools, const std::string& dir, const ServerSettings& settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool running() const { return process_.started() && error_.empty(); }
  const std::string& error() const { return error_; }  // why it is not running
  int port() const { return port_; }
  const std::string& share_dir() const { return share_dir_; }
  std::string config() const { return dir_ + "/smb.conf"; }
  double start_seconds() const { return start_seconds_; }  // from start to the first tree connect
  int lock_spin_time_ms() const { return settings_.lock_spin_time_ms; }
  pid_t pid() const { return process_.pid(); }
  void stop();

 private:
  bool start_once(const Tools& tools);

  std::string dir_;
  std::string share_dir_;
  ServerSettings settings_;
  Process process_;
  int port_ = 0;
  double start_seconds_ = 0;
  std::string error_;
};

// A remote node: one SMB client connection, driven by commands (see remote_node.py).
class RemoteNode {
 public:
  RemoteNode(const Tools& tools, const Server& server, const std::string& share = "BBS");
  ~RemoteNode();
  RemoteNode(const RemoteNode&) = delete;
  RemoteNode& operator=(const RemoteNode&) = delete;

  bool ready() const { return ready_; }
  const std::string& greeting() const { return greeting_; }
  // Sends a command and returns its reply line ("ok ..." or "error STATUS_NAME").
  std::string call(const std::string& command, int timeout_ms = 10000);
  // The two halves, for a command that waits on something the test does meanwhile.
  void send(const std::string& command) { process_.send(command); }
  std::string reply(int timeout_ms = 10000) { return process_.line(timeout_ms); }
  // Opens a file ("r", "w" or "rw"; "deny-none" ...): the file's number, or -1.
  int open(const std::string& name, const std::string& access, const std::string& share);
  pid_t pid() const { return process_.pid(); }
  void signal(int number) { process_.signal(number); }
  void kill_now() { process_.kill_now(); }

 private:
  Process process_;
  bool ready_ = false;
  std::string greeting_;
};

// The word after "ok " in a reply, as a number (0 when there is none).
long long reply_number(const std::string& reply, std::size_t word = 1);

// CLOCK_MONOTONIC in nanoseconds: the clock remote_node.py stamps its unlocks with.
long long monotonic_ns();

}  // namespace samba
