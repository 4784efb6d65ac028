// The POSIX calls that every file of the Linux host makes the same way (posix.h).
#include "dos/linux/posix.h"

#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dos/linux/host_calls.h"

int dos_linux::stat_of(int fd, struct stat* info) {
  return retry_eintr([&] { return fstat(fd, info); });
}

int dos_linux::stat_of(const std::string& host_path, struct stat* info) {
  return retry_eintr([&] { return stat(host_path.c_str(), info); });
}

long long dos_linux::monotonic_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

void dos_linux::pause_us(long long microseconds) {
  struct timespec pause {
    static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000L
  };
  retry_eintr([&] { return nanosleep(&pause, &pause); });
}

int dos_linux::flock_call(int fd, int operation) {
  return retry_eintr([&] { return dos_linux_calls().flock(fd, operation); });
}

bool dos_linux::flock_within(int fd, int operation, long long wait_us) {
  const long long start = monotonic_us();
  long long interval_us = 2;
  for (;;) {
    if (flock_call(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    const long long left_us = wait_us - (monotonic_us() - start);
    if (left_us <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    pause_us(interval_us < left_us ? interval_us : left_us);
    if (interval_us < 500) interval_us *= 2;
  }
}

dos_linux::AsFileUser::AsFileUser(uid_t owner, gid_t group) {
  static const uid_t self = geteuid();
  if (self != 0 || owner == 0) return;
  // A file user other than root takes root's file capabilities (DAC_OVERRIDE, CHOWN, ...) out
  // of effect until it is root again; CAP_SETGID, which setfsgid needs, stays.
  previous_gid_ = static_cast<gid_t>(setfsgid(group));
  previous_uid_ = static_cast<uid_t>(setfsuid(owner));
  switched_ = true;
}

dos_linux::AsFileUser::~AsFileUser() {
  if (!switched_) return;
  setfsuid(previous_uid_);
  setfsgid(previous_gid_);
}
