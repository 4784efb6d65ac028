// host_parts.h - what the files of the Linux host share between them: the functions of its table,
// its lock requests, and who holds a lock.  Internal to the Linux host.
#pragma once

#include <fcntl.h>

#include <string>

#include "dos/host.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/posix.h"

namespace dos_linux {

// The functions this host fills its table with (host.cpp), by the table's entries.
DosHostEntry<&DosHost::environment> environment;
DosHostEntry<&DosHost::tracing> tracing;
DosHostEntry<&DosHost::sharing> sharing;
DosHostEntry<&DosHost::drive_words> drive_words;
DosHostEntry<&DosHost::drive_listed> drive_listed;
DosHostEntry<&DosHost::open_error> open_error;
DosHostEntry<&DosHost::error_text> error_text;
DosHostEntry<&DosHost::reason> reason;
DosHostEntry<&DosHost::pause> pause;
DosHostEntry<&DosHost::sleep_ms> sleep_ms;
DosHostEntry<&DosHost::now_us> now_us;
DosHostEntry<&DosHost::open> open_file;
DosHostEntry<&DosHost::truncate> truncate_file;
DosHostEntry<&DosHost::close> close_file;
DosHostEntry<&DosHost::share> share;
DosHostEntry<&DosHost::lock> lock_region;
DosHostEntry<&DosHost::unlock> unlock_region;
DosHostEntry<&DosHost::lock_holder> holder_of;
DosHostEntry<&DosHost::open_holder> open_holder_of;
DosHostEntry<&DosHost::local_locks> local_locks;
DosHostEntry<&DosHost::read_at> read_at;
DosHostEntry<&DosHost::write_at> write_at;
DosHostEntry<&DosHost::copy_range> copy_range;
DosHostEntry<&DosHost::length> file_length;
DosHostEntry<&DosHost::file_id> file_id;
DosHostEntry<&DosHost::modified> modified;
DosHostEntry<&DosHost::set_modified> set_modified;
DosHostEntry<&DosHost::file_test> file_test;
DosHostEntry<&DosHost::path_id> path_id;
DosHostEntry<&DosHost::current_dir> current_dir;
DosHostEntry<&DosHost::dos_bytes> dos_bytes;
DosHostEntry<&DosHost::holders> holders;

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
// A process's name as /proc gives it, `unknown` where it cannot be read (holders.cpp).
std::string process_name(long pid, const char* unknown);
// The machine at the other end of a server process's established TCP connection, "" when it
// has none we may see: for smbd, the SMB client it serves (holders.cpp).
std::string tcp_peer(long pid);

// The block of sharing marks, as this host's locks address it.
inline constexpr off_t kShareMarkBase = static_cast<off_t>(kDosShareMarkBase);
inline constexpr unsigned kMarkCount = kDosShareMarkCount;
// The mark that a Windows open keeps exclusively together with `mark` when it keeps `mark`
// (reads with denies-read, writes with denies-write: the bytes it both holds and opposes).
inline unsigned mark_partner(unsigned mark) {
  switch (mark) {
    case kDosMarkReads:
      return kDosMarkDeniesRead;
    case kDosMarkDeniesRead:
      return kDosMarkReads;
    case kDosMarkWrites:
      return kDosMarkDeniesWrite;
    default:
      return kDosMarkWrites;
  }
}

}  // namespace dos_linux
