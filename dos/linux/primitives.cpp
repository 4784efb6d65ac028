// The Linux host's primitives: open, close, region locks, transfers, what an open file is and
// paths without an open, over the host's descriptors and open-file-description locks.
//
// Divisions, in the same order on both hosts:
// - The host's words for its errors
// - Time
// - Open
// - Region locks
// - Transfers and what an open file is
// - Paths without an open
//
// See dos.h for the model.  An open that empties a file ("w", "w+") creates it without O_TRUNC,
// and the frame empties it only after its sharing check has passed: a refused open must not
// destroy another node's data.  A refused open keeps its descriptor for the next look, where
// only the marks are asked about again (marks.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/host_parts.h"
#include "dos/linux/posix.h"
#include "dos/paths.h"
#include "dos/regions.h"

namespace {

using dos_linux::byte_range;
using dos_linux::error_number;
using dos_linux::fd_of;
using dos_linux::lock_call;
using dos_linux::pause_us;
using dos_linux::retry_eintr;
using dos_linux::stat_of;

// The current directory is asked for only when the path needs it: it belongs to the process
// and may change between two calls.
std::string cwd_for(const char* dos_path) {
  return dos_path_uses_current_dir(dos_path) ? dos_host().current_dir() : std::string{};
}

bool ends_in_separator(const std::string& host_path) {
  return host_path.size() > 1 && host_path.back() == '/';
}

// ---------------------------------------------------------------------------------------
// The host's words for its errors
// ---------------------------------------------------------------------------------------

}  // namespace

std::string dos_linux::error_text(DosHostError error) {
  return std::strerror(static_cast<int>(error));
}

std::string dos_linux::reason(DosOpenError, DosHostError error) {
  return error != 0 ? std::strerror(static_cast<int>(error)) : "";
}

DosOpenError dos_linux::open_error(DosHostError error) {
  return dos_linux_open_error(static_cast<int>(error));
}
namespace {

// ---------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------

}  // namespace

// Looks come at short, growing intervals: most holds are a single record transfer (tens of
// microseconds), and the intervals level off at one millisecond, so a hand-off costs the waiter
// at most about a millisecond after the release, at the price of one request per millisecond
// while it waits.  Only nanosleep between looks.
void dos_linux::pause(std::size_t look, long long left_us) {
  static constexpr long kIntervalsUs[] = {20, 50, 100, 200, 500};
  constexpr long kLongestIntervalUs = 1000;
  long long interval_us = look < std::size(kIntervalsUs) ? kIntervalsUs[look] : kLongestIntervalUs;
  pause_us(interval_us < left_us ? interval_us : left_us);
}

long long dos_linux::now_us() {
  return dos_linux::monotonic_us();
}

void dos_linux::sleep_ms(std::uint32_t milliseconds) {
  pause_us(milliseconds * 1000LL);
}

namespace {

// ---------------------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------------------

// A file we created takes the owner, group and read and write bits of its directory (see
// "Creation" in dos.h), set on the descriptor before anyone else can have opened it: it was made
// 0600.  Only root may give a file away; as anyone else the group (one of ours) and the mode
// are still set, and what could not be is said, for the trace.
std::string give_rights_of_directory(int fd, const std::string& host_path) {
  const std::size_t cut = host_path.find_last_of('/');
  const std::string dir = cut == 0 || cut == std::string::npos ? "/" : host_path.substr(0, cut);
  struct stat info;
  if (stat_of(dir, &info) != 0) {
    return "kept as made (0600): its directory " + dir + " cannot be asked (" +
           std::strerror(errno) + ")";
  }
  std::string kept;
  if (retry_eintr([&] { return fchown(fd, info.st_uid, info.st_gid); }) != 0) {
    const int error = errno;
    const bool group_set =
        error == EPERM &&
        retry_eintr([&] { return fchown(fd, static_cast<uid_t>(-1), info.st_gid); }) == 0;
    kept = std::string("; owner ") + (group_set ? "" : "and group ") + "not set (" +
           std::strerror(error) + ")";
  }
  const mode_t mode = info.st_mode & 0666;
  if (retry_eintr([&] { return fchmod(fd, mode); }) != 0) {
    kept += std::string("; mode not set (") + std::strerror(errno) + ")";
  }
  struct stat made;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  std::string given = "owner " + std::to_string(info.st_uid) + ", group " +
                      std::to_string(info.st_gid) + " and mode " + octal + " of its directory " +
                      dir;
  if (!kept.empty() && stat_of(fd, &made) == 0) {
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(made.st_mode & 07777));
    given += kept + ": it is owner " + std::to_string(made.st_uid) + ", group " +
             std::to_string(made.st_gid) + ", mode " + octal;
  }
  return given;
}

// One look at the host file: the descriptor, or the reason there is none.  The path as spelt is
// tried first: when it opens, every component matched exactly, which is what the
// component-by-component lookup would have found, at the cost of one request instead of one per
// component.
DosHostOpen open_host_file(const char* dos_path, int access_flags, DosCreate create) {
  DosHostOpen result;
  const DosResolved spelled = dos_spelled_path(dos_host().drives(), cwd_for(dos_path), dos_path);
  if (spelled.error != DosOpenError::none) {
    result.error = spelled.error;
    return result;
  }
  // A path that ends in a separator after a name names a directory: it is opened only to be
  // refused as one, and never created.
  const bool directory_only = ends_in_separator(spelled.host_path);
  const auto fail = [&](int error) {
    result.file = kDosNoHostFile;
    result.host_error = error_number(error);
    result.error = dos_linux_open_error(error);
    return result;
  };
  const auto opened = [&](int fd) {
    result.file = fd;
    return result;
  };
  int fd = retry_eintr([&] { return open(spelled.host_path.c_str(), access_flags | O_CLOEXEC); });
  result.host_path = spelled.host_path;
  if (fd >= 0) {
    if (create == DosCreate::create_new) {
      close(fd);
      return fail(EEXIST);
    }
    return opened(fd);
  }
  if (errno != ENOENT && errno != ENOTDIR) return fail(errno);

  const DosResolved resolved = dos_resolve_path(dos_host().drives(), cwd_for(dos_path), dos_path);
  if (resolved.error != DosOpenError::none) {
    result.error = resolved.error;
    return result;
  }
  result.host_path = resolved.host_path;
  const char* host_path = result.host_path.c_str();
  if (create != DosCreate::open_existing && !directory_only) {
    fd = retry_eintr(
        [&] { return open(host_path, access_flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    result.created = fd >= 0;
    if (result.created) result.rights = give_rights_of_directory(fd, result.host_path);
    if (fd >= 0 || errno != EEXIST || create == DosCreate::create_new) {
      return fd >= 0 ? opened(fd) : fail(errno);
    }
  }
  fd = retry_eintr([&] { return open(host_path, access_flags | O_CLOEXEC); });
  return fd >= 0 ? opened(fd) : fail(errno);
}

}  // namespace

// Write access opens read-write on the host: the sharing marks are read locks, which a
// write-only descriptor cannot hold.  A descriptor open for writing is never a directory's;
// one for reading may be, and is refused as one.
DosHostOpen dos_linux::open_file(const char* dos_path, DosAccess access, DosCreate create,
                                 std::uint16_t, bool) {
  const int access_flags = access == DosAccess::read ? O_RDONLY : O_RDWR;
  DosHostOpen result = open_host_file(dos_path, access_flags, create);
  struct stat info;
  if (result.file != kDosNoHostFile && access_flags == O_RDONLY &&
      (stat_of(fd_of(result.file), &info) != 0 || S_ISDIR(info.st_mode) ||
       ends_in_separator(result.host_path))) {
    close(fd_of(result.file));
    result.file = kDosNoHostFile;
    result.error = DosOpenError::is_directory;
  }
  return result;
}

bool dos_linux::truncate_file(DosHostFile file, DosHostError* error) {
  if (retry_eintr([&] { return ftruncate(fd_of(file), 0); }) == 0) return true;
  *error = error_number(errno);
  return false;
}

void dos_linux::close_file(DosHostFile file) {
  dosemu2_release_handle(fd_of(file));
  close(fd_of(file));
}

namespace {

// ---------------------------------------------------------------------------------------
// Region locks
// ---------------------------------------------------------------------------------------

}  // namespace

// The host merges a handle's adjacent locks, so a run of regions is one host lock, granted
// whole or not at all.  Only another owner's lock is worth waiting for.  Anything else (ENOLCK
// from a full lock table or a mount without a lock manager, EINVAL, EOPNOTSUPP) stays as it is.
DosHostLock dos_linux::lock_region(DosHostFile file, bool exclusive, DosRegion region,
                                   DosHostError* error) {
  struct flock request =
      byte_range(exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(region.offset), region.length);
  if (lock_call(fd_of(file), F_OFD_SETLK, &request) == 0) return DosHostLock::granted;
  *error = error_number(errno);
  return errno == EAGAIN || errno == EACCES ? DosHostLock::held_elsewhere : DosHostLock::failed;
}

bool dos_linux::unlock_region(DosHostFile file, DosRegion region, DosHostError* error) {
  struct flock request = byte_range(F_UNLCK, static_cast<off_t>(region.offset), region.length);
  if (lock_call(fd_of(file), F_OFD_SETLK, &request) == 0) return true;
  *error = error_number(errno);
  return false;
}

namespace {

// ---------------------------------------------------------------------------------------
// Transfers and what an open file is
// ---------------------------------------------------------------------------------------

}  // namespace

std::int64_t dos_linux::read_at(DosHostFile file, std::uint64_t offset, void* buffer,
                                std::size_t size, DosHostError* error) {
  const std::int64_t got =
      retry_eintr([&] { return pread(fd_of(file), buffer, size, static_cast<off_t>(offset)); });
  if (got < 0) *error = error_number(errno);
  return got;
}

std::int64_t dos_linux::write_at(DosHostFile file, std::uint64_t offset, const void* buffer,
                                 std::size_t size, DosHostError* error) {
  const std::int64_t put =
      retry_eintr([&] { return pwrite(fd_of(file), buffer, size, static_cast<off_t>(offset)); });
  if (put < 0) *error = error_number(errno);
  return put;
}

std::int64_t dos_linux::copy_range(DosHostFile from, std::uint64_t from_offset, DosHostFile to,
                                   std::uint64_t to_offset, std::size_t size) {
  auto in = static_cast<off_t>(from_offset);
  auto out = static_cast<off_t>(to_offset);
  return retry_eintr([&] { return copy_file_range(fd_of(from), &in, fd_of(to), &out, size, 0); });
}

std::int64_t dos_linux::file_length(DosHostFile file) {
  struct stat info;
  return stat_of(fd_of(file), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

namespace {

DosFileId file_id_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

bool dos_linux::file_id(DosHostFile file, DosFileId* id) {
  struct stat info;
  if (stat_of(fd_of(file), &info) != 0) return false;
  *id = file_id_of(info);
  return true;
}

bool dos_linux::modified(DosHostFile file, std::tm* local) {
  struct stat info;
  return stat_of(fd_of(file), &info) == 0 && localtime_r(&info.st_mtime, local) != nullptr;
}

bool dos_linux::set_modified(DosHostFile file, std::time_t when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return retry_eintr([&] { return futimens(fd_of(file), times); }) == 0;
}
namespace {

// ---------------------------------------------------------------------------------------
// Paths without an open
// ---------------------------------------------------------------------------------------

// The file a DOS path names, as stat() sees it: the path as spelt first, then looked up
// component by component (when the spelling names a file, the lookup would have found the same
// one).  False when nothing is there, or only a directory.
bool stat_dos_file(const char* dos_path, struct stat* info, DosResolved* resolved) {
  const std::string cwd = cwd_for(dos_path);
  *resolved = dos_spelled_path(dos_host().drives(), cwd, dos_path);
  if (resolved->error != DosOpenError::none) return false;
  if (stat_of(resolved->host_path, info) != 0) {
    *resolved = dos_resolve_path(dos_host().drives(), cwd, dos_path);
    if (resolved->error != DosOpenError::none || stat_of(resolved->host_path, info) != 0) {
      return false;
    }
  }
  return !S_ISDIR(info->st_mode);
}

}  // namespace

DosHostFileTest dos_linux::file_test(const char* dos_path, bool why_absent) {
  DosHostFileTest test;
  struct stat info;
  test.present = stat_dos_file(dos_path, &info, &test.resolved);
  if (test.present || !why_absent || test.resolved.error != DosOpenError::none) return test;
  if (stat_of(test.resolved.host_path, &info) == 0) {
    test.absent = S_ISDIR(info.st_mode) ? DosOpenError::is_directory : DosOpenError::other;
  } else {
    test.absent = DosOpenError::not_found;
    test.host_error = error_number(errno);
  }
  return test;
}

bool dos_linux::path_id(const char* dos_path, DosFileId* id) {
  struct stat info;
  DosResolved resolved;
  if (!stat_dos_file(dos_path, &info, &resolved)) return false;
  *id = file_id_of(info);
  return true;
}

// A DOS program reads the host's bytes of a name as they are.
bool dos_linux::dos_bytes(const std::string& dos_dir, std::string* bytes) {
  *bytes = dos_dir;
  return true;
}

DosOpenError dos_linux_open_error(int error) {
  using E = DosOpenError;
  static constexpr DosErrorMeaning kMeanings[] = {
      {ENOENT, E::not_found},           {ENOTDIR, E::not_found},
      {EACCES, E::access_denied},       {EPERM, E::access_denied},
      {EROFS, E::access_denied},        {EISDIR, E::is_directory},
      {ENAMETOOLONG, E::name_too_long}, {ELOOP, E::link_loop},
      {ETXTBSY, E::sharing_violation},  {EEXIST, E::exists},
      {EMFILE, E::too_many_open_files}, {ENFILE, E::too_many_open_files}};
  return error > 0 ? dos_error_meaning(kMeanings, static_cast<DosHostError>(error)) : E::other;
}
