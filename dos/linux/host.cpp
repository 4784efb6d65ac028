// The Linux host: the answers it gives where the two hosts differ, and the system calls beneath
// its locks (host_calls.h).  Its primitives are in files of their own, by concern:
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

const bool dos_own::kSettingCaseMatters = true;
const char* const dos_own::kRefusalBefore = " (";
const char* const dos_own::kRefusalAfter = ")";
// A DOS handle is the descriptor itself, and write access opens it read-write (primitives.cpp).
const bool dos_own::kHandlesAreFiles = true;
const DosHandle dos_own::kFirstHandle = 0;
const bool dos_own::kWritesAlone = false;
// A refused open keeps its descriptor for the next look, where only the marks are asked about
// again: it holds no share flags that could keep another open out.
const bool dos_own::kKeepsFileBetweenLooks = true;
const bool dos_own::kRunIsOneLock = true;
const bool dos_own::kTracesUnlockRefusals = false;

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
