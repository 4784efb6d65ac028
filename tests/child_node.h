// A second node for tests across processes: the test binary started again to play a role,
// and a hand-shake of single bytes between the two over the child's standard input and
// output.  Nothing is forked, so the same tests run on every host: the role is named by an
// environment variable and found in a registry that every run of the binary fills the same way
// before main() (as LLVM's ProgramTest re-runs its own binary).
//
// A role is a function of its own, with no captures: what it needs from the test (a path, a
// mode) comes as text arguments, and what it leaves is its exit status.  A child process
// starts with the library's state as at start-up (share_active 0, no stream open); it
// inherits the test's environment and current directory as they are when it is started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One end of the hand-shake: single bytes, each wait bounded so that a lost peer fails the
// test instead of hanging it.  Sending to a peer that has gone fails quietly.
class Peer {
 public:
  Peer() = default;
  Peer(std::intptr_t reading, std::intptr_t writing) : reading_(reading), writing_(writing) {}
  void send(char byte) { send_bytes(&byte, 1); }
  // The next byte, or '\0' when none came within the timeout or the peer has gone.
  char receive(int timeout_ms = 10000);
  bool expect(char byte) { return receive() == byte; }
  // Up to `count` raw bytes (any value, NUL included); fewer when the peer stops sending.
  std::string receive_bytes(std::size_t count, int timeout_ms = 10000);
  void send_bytes(const void* bytes, std::size_t count);

 private:
  std::intptr_t reading_ = -1;  // a descriptor, or a host handle on Windows
  std::intptr_t writing_ = -1;
};

using ChildArgs = std::vector<std::string>;
// What the child does: its result is the child's exit status (0 to 99; the runner itself
// answers 100 for an unknown role and 101 for an escaped exception).
using ChildBody = int (*)(Peer& parent, const ChildArgs& args);

// A role, registered under its name when the binary starts.  Define one at namespace scope:
//   const ChildRole kHolder{"Nodes.holder", [](Peer& parent, const ChildArgs& args) {...}};
// Two roles of one name stop the binary at start-up.
class ChildRole {
 public:
  ChildRole(const char* name, ChildBody body);
  const char* name() const { return name_; }

 private:
  const char* name_;
};

// Called first by the test binary's main(): when it was started to play a role, plays it and
// returns true with the role's exit status; otherwise returns false and the tests run.
bool play_child_role(int argc, char** argv, int* status);

// A child process playing `role` with `args`.  Killed at destruction when still running.
class Child {
 public:
  explicit Child(const ChildRole& role, const ChildArgs& args = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }
  Peer& peer() { return peer_; }
  // The host's number for the child process, as other processes see it.
  long long pid() const;
  // The child's exit status once it has exited, or -1 when it was killed or crashed.
  int join();
  void kill_now();

 private:
  bool started_ = false;
  std::intptr_t process_ = -1;  // a process id, or a host handle on Windows
  std::intptr_t channel_[2] = {-1, -1};
  Peer peer_;
};

// Text arguments for roles.
inline std::string child_arg(long long value) {
  return std::to_string(value);
}
inline long long child_number(const std::string& text) {
  return std::stoll(text, nullptr, 0);
}
