// host_calls.h - the system calls the Linux host makes for locks and for the sharing gate, and
// its translation of the host's errors.
//
// They go through one struct so that a test at the host level can make the real host refuse a
// lock for a reason of its own (a mount without a lock manager, a full lock table), or hold open
// the gap between two steps of an open, which a race would otherwise have to win by luck.  The
// host's own calls are installed by default.  The kind of file system a file lies on goes
// through it too, so that a test can put a file on a FUSE mount where none can be made.  Nothing
// above dos/ includes this header: it is the Linux host's, and only host-level tests replace the
// calls.
#pragma once

#include <string>
#include <string_view>

#include "dos/dos.h"

struct flock;
struct statfs;

struct DosLinuxCalls {
  // fcntl(fd, command, request) for F_OFD_SETLK and F_OFD_GETLK.
  int (*fcntl_lock)(int fd, int command, struct flock* request);
  // flock(fd, operation), the sharing gate and dosemu2's lock directories.
  int (*flock)(int fd, int operation);
  // fstatfs(fd, info): what kind of file system an open file lies on, for its locks' reach.
  int (*fstatfs)(int fd, struct statfs* info);
};

// The host's own calls.
const DosLinuxCalls& dos_linux_real_calls();
// The calls in force: the host's own, or those a test installed.  dosemu2's lock directories
// are locked through them too, so that a test can act between two steps of a claim.
const DosLinuxCalls& dos_linux_calls();
// Installs `calls` (nullptr: the host's own) and returns the set it replaces.
const DosLinuxCalls* dos_linux_install_calls(const DosLinuxCalls* calls);

// What a failed host call's errno means to DOS.
DosOpenError dos_linux_open_error(int error);

// Why the locks of a file system may never leave this machine, from statfs()'s f_type and the
// file system's line of /proc/self/mountinfo (may be "" where it cannot be had): "" where they
// may reach the other nodes.  A FUSE mount other than a local block device's (every lock is kept
// in this kernel; sshfs, smbnetfs and gvfs forward none), an NFS mount without the lock manager
// (nolock, local_lock=posix or all), an SMB mount without byte-range locks (nobrl).
std::string dos_linux_local_locks(unsigned long f_type, std::string_view mountinfo_line);
