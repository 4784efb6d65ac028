// posix.h - the POSIX calls that every file of the Linux host makes the same way: a call retried
// when a signal interrupts it, a pause, a steady clock, and a flock() with a time limit.
// Internal to the Linux host.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

struct stat;

namespace dos_linux {

// EINTR is retried here and nowhere else: every host call that can be interrupted goes through
// it.  close() never does: Linux lets the descriptor go even when it reports EINTR, and a second
// close could close another thread's file.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// fstat() and stat(), through retry_eintr.
int stat_of(int fd, struct stat* info);
int stat_of(const std::string& host_path, struct stat* info);

// A steady count of microseconds (CLOCK_MONOTONIC).
long long monotonic_us();
// Sleeps `microseconds`, the whole of it whatever signals come.
void pause_us(long long microseconds);
// flock(fd, operation) through the host's calls (see host_calls.h), retried on EINTR.
int flock_call(int fd, int operation);
// flock(fd, operation) until granted or `wait_us` has gone by, through flock_call, looking at
// intervals that double from 2 us up to 512 us; false with errno
// EWOULDBLOCK when it stays refused, or with the host's errno when it refuses outright.
bool flock_within(int fd, int operation, long long wait_us);

// For its life, this thread's file requests are made as `owner` and `group` where the process
// runs as root and `owner` is another user (setfsuid, setfsgid: the thread's alone); otherwise
// it changes nothing.  Root working in a directory tree another user controls (a dosemu2 lock
// base of theirs) goes through it: what it makes there is theirs, as their own programs would
// make it, and a symbolic link they put there leads it nowhere they could not go themselves.
class AsFileUser {
 public:
  AsFileUser(uid_t owner, gid_t group);
  ~AsFileUser();
  AsFileUser(const AsFileUser&) = delete;
  AsFileUser& operator=(const AsFileUser&) = delete;

 private:
  bool switched_ = false;
  uid_t previous_uid_ = 0;
  gid_t previous_gid_ = 0;
};

}  // namespace dos_linux
