// host_parts.h - what the files of the Linux host share between them: its lock requests, and who
// holds a lock.  Internal to the Linux host.
#pragma once

#include <fcntl.h>

#include <string>

#include "dos/host.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/posix.h"

namespace dos_linux {

// A byte-range lock request through the host's calls (F_OFD_SETLK, F_OFD_GETLK), retried on
// EINTR.
inline int lock_call(int fd, int command, struct flock* request) {
  return retry_eintr([&] { return dos_linux_calls().fcntl_lock(fd, command, request); });
}

inline struct flock byte_range(short type, off_t start, off_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  return request;
}

inline int fd_of(DosHostFile file) {
  return static_cast<int>(file);
}

inline DosHostError error_number(int error) {
  return static_cast<DosHostError>(error);
}

// Who holds the lock that refuses `request` on `fd`, for the trace and the note of a wait; ""
// once it is gone (holders.cpp).
std::string lock_holder(int fd, struct flock request);

}  // namespace dos_linux
