// A forked node for tests across processes: the child runs a body and leaves through _exit(),
// and the two sides hand-shake over a socket pair.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// One end of a hand-shake between the test and a child: single bytes, each wait bounded so
// that a lost peer fails the test instead of hanging it.  A socket pair rather than two pipes:
// sending to a peer that died must fail the send, not raise SIGPIPE in the test runner.
class Peer {
 public:
  explicit Peer(int fd = -1) : fd_(fd) {}
  void send(char byte) { (void)::send(fd_, &byte, 1, MSG_NOSIGNAL); }
  // The next byte, or '\0' when none came within the timeout or the peer has gone.
  char receive(int timeout_ms = 10000) {
    pollfd ready{fd_, POLLIN, 0};
    char byte = '\0';
    if (poll(&ready, 1, timeout_ms) != 1 || read(fd_, &byte, 1) != 1) return '\0';
    return byte;
  }
  bool expect(char byte) { return receive() == byte; }
  // Up to `count` raw bytes (any value, NUL included); fewer when the peer stops sending.
  std::string receive_bytes(std::size_t count, int timeout_ms = 10000) {
    std::string got;
    while (got.size() < count) {
      pollfd ready{fd_, POLLIN, 0};
      char byte = '\0';
      if (poll(&ready, 1, timeout_ms) != 1 || read(fd_, &byte, 1) != 1) break;
      got += byte;
    }
    return got;
  }
  int fd() const { return fd_; }
  void send_bytes(const void* bytes, std::size_t count) {
    (void)::send(fd_, bytes, count, MSG_NOSIGNAL);
  }

 private:
  int fd_;
};

// A forked node.  The body runs in the child and its result is the child's exit status; the
// child always leaves through _exit(), so it never returns into the test runner or runs its
// destructors (which would remove the parent's temp dir).
class Child {
 public:
  explicit Child(const std::function<int(Peer&)>& body) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      Peer parent{fds[1]};
      int status = 100;
      try {
        status = body(parent);
      } catch (...) {
        status = 101;
      }
      _exit(status);
    }
    close(fds[1]);
    fd_ = fds[0];
    peer_ = Peer{fd_};
  }
  ~Child() {
    if (pid_ > 0) kill_now();
    if (fd_ >= 0) close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  pid_t pid() const { return pid_; }
  Peer& peer() { return peer_; }
  // The child's exit status once it has exited, or -1 when it was killed or crashed.
  int join() {
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  Peer peer_;
};
