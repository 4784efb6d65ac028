// The Linux host's table and traits (dos/host.h), and the system calls beneath its locks
// (host_calls.h).  Its primitives are in files of their own, by concern:
// - settings.cpp: the switches, the environment, the current directory and the drive map
// - primitives.cpp: the host's words for its errors, time, open, region locks, transfers,
//   what an open file is, paths without an open
// - marks.cpp: the sharing step, the marks and the gate
// - holders.cpp: who holds the lock a wait is for
// - mounts.cpp: whether a file system's locks reach the other machines
// - dosemu2_share.cpp, dosemu2_bases.cpp: the sharing modes of DOS nodes under dosemu2
// - posix.cpp: the POSIX calls every file makes the same way
#include "dos/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>

#include "dos/dos.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/host_parts.h"
#include "dos/paths.h"

// The host's answers where the two hosts differ.  A DOS handle is the descriptor itself, and
// write access opens it read-write, since the sharing marks are read locks (primitives.cpp).  A
// refused open keeps its descriptor for the next look, where only the marks are asked about
// again: it holds no share flags that could keep another open out.  The host merges a handle's
// adjacent locks, so a run of regions is one lock, and an unlock it refuses is not traced.
const DosHostTraits kDosHostTraits = {
    .handles_are_files = true,
    .first_handle = 0,
    .keeps_file_between_looks = true,
    .writes_alone = false,
    .run_is_one_lock = true,
    .refusal_before = " (",
    .refusal_after = ")",
    .traces_unlock_refusals = false,
    .setting_case_matters = true,
};

// The host's table: each primitive named once.
const DosHost& dos_host_own() {
  static constexpr DosHost kOwn = {
      .environment = dos_linux::environment,
      .tracing = dos_linux::tracing,
      .sharing = dos_linux::sharing,
      .drives = dos_own_drives,
      .drive_words = dos_linux::drive_words,
      .drive_listed = dos_linux::drive_listed,
      .open_error = dos_linux::open_error,
      .error_text = dos_linux::error_text,
      .reason = dos_linux::reason,
      .pause = dos_linux::pause,
      .sleep_ms = dos_linux::sleep_ms,
      .now_us = dos_linux::now_us,
      .open = dos_linux::open_file,
      .truncate = dos_linux::truncate_file,
      .close = dos_linux::close_file,
      .share = dos_linux::share,
      .lock = dos_linux::lock_region,
      .unlock = dos_linux::unlock_region,
      .lock_holder = dos_linux::holder_of,
      .open_holder = dos_linux::open_holder_of,
      .local_locks = dos_linux::local_locks,
      .read_at = dos_linux::read_at,
      .write_at = dos_linux::write_at,
      .copy_range = dos_linux::copy_range,
      .length = dos_linux::file_length,
      .file_id = dos_linux::file_id,
      .modified = dos_linux::modified,
      .set_modified = dos_linux::set_modified,
      .file_test = dos_linux::file_test,
      .path_id = dos_linux::path_id,
      .current_dir = dos_linux::current_dir,
      .dos_bytes = dos_linux::dos_bytes,
      .holders = dos_linux::holders,
  };
  return kOwn;
}

namespace {

const DosLinuxCalls* installed_calls = nullptr;

}  // namespace

const DosLinuxCalls& dos_linux_real_calls() {
  static constexpr DosLinuxCalls kReal = {
      .fcntl_lock = [](int fd, int command,
                       struct flock* request) { return fcntl(fd, command, request); },
      .flock = [](int fd, int operation) { return flock(fd, operation); },
      .fstatfs = [](int fd, struct statfs* info) { return fstatfs(fd, info); },
  };
  return kReal;
}

const DosLinuxCalls& dos_linux_calls() {
  return installed_calls != nullptr ? *installed_calls : dos_linux_real_calls();
}

const DosLinuxCalls* dos_linux_install_calls(const DosLinuxCalls* calls) {
  const DosLinuxCalls* previous = installed_calls;
  installed_calls = calls;
  return previous;
}
