// The DOS services on a Unix host (Linux: open-file-description locks).
//
// See dos.h for the model.  Two details matter most here:
// - Locks are F_OFD_SETLK locks, never classic F_SETLK locks (dropped when any descriptor of
//   the file closes) and never flock() (which does not conflict with the byte-range locks
//   that DOS nodes under an emulator take).
// - An open that empties a file ("w", "w+") creates it without O_TRUNC and empties it only
//   after its sharing check has passed: a refused open must not destroy another node's data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "dos/dos.h"

namespace {

// EINTR is retried here and nowhere else.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

bool sharing_enabled() {
  const char* setting = std::getenv("TARNWICK_SHARE");
  return setting == nullptr || strcasecmp(setting, "off") != 0;
}

std::string host_cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string{buffer} : std::string{};
}

// The settings and the current directory are read afresh each time: both belong to the
// sysop and the process, not to us.
DosResolved resolve(const char* dos_path) {
  return dos_resolve_path(dos_drive_map_from_settings(), host_cwd(), dos_path);
}

// Sharing marks: shared locks on single bytes far above any DOS offset (DOS regions end below
// 2^33).  Each open holds the marks of what it does and what it denies; an open is refused
// when another open holds a mark opposing its own.
constexpr off_t kShareMarkBase = off_t{1} << 62;
enum ShareMark : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

struct flock mark_lock(short type, ShareMark mark) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = kShareMarkBase + mark;
  request.l_len = 1;
  return request;
}

bool set_mark(int fd, ShareMark mark) {
  struct flock request = mark_lock(F_RDLCK, mark);
  return retry_eintr([&] { return fcntl(fd, F_OFD_SETLK, &request); }) == 0;
}

// Whether another open description holds the mark; an error counts as held, so that a file
// system whose locks we cannot query never lets a conflicting open through.
bool mark_held_elsewhere(int fd, ShareMark mark) {
  struct flock probe = mark_lock(F_WRLCK, mark);
  if (retry_eintr([&] { return fcntl(fd, F_OFD_GETLK, &probe); }) != 0) return true;
  return probe.l_type != F_UNLCK;
}

DosOpenError apply_sharing_mode(int fd, DosAccess access, std::uint16_t share) {
  bool deny_read = false;
  bool deny_write = false;
  switch (share & 0x70) {
    case kDosDenyNone:
      break;
    case kDosDenyWrite:
      deny_write = true;
      break;
    case kDosDenyRead:
      deny_read = true;
      break;
    case kDosDenyAll:
    case kDosShareCompat:  // compatibility mode shares with nothing we could tell apart
      deny_read = deny_write = true;
      break;
    default:
      return DosOpenError::other;
  }
  const bool reads = access != DosAccess::write;
  const bool writes = access != DosAccess::read;
  // Own marks first, then the test: of two racing opens, the later test sees the earlier mark.
  if ((reads && !set_mark(fd, kHasRead)) || (writes && !set_mark(fd, kHasWrite)) ||
      (deny_read && !set_mark(fd, kDeniesRead)) || (deny_write && !set_mark(fd, kDeniesWrite))) {
    return DosOpenError::other;
  }
  if ((reads && mark_held_elsewhere(fd, kDeniesRead)) ||
      (writes && mark_held_elsewhere(fd, kDeniesWrite)) ||
      (deny_read && mark_held_elsewhere(fd, kHasRead)) ||
      (deny_write && mark_held_elsewhere(fd, kHasWrite))) {
    return DosOpenError::sharing_violation;
  }
  return DosOpenError::none;
}

DosOpenError open_error_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return DosOpenError::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return DosOpenError::access_denied;
    case EISDIR:
      return DosOpenError::is_directory;
    case ENAMETOOLONG:
      return DosOpenError::name_too_long;
    case ELOOP:
      return DosOpenError::link_loop;
    case ETXTBSY:
      return DosOpenError::sharing_violation;
    case EEXIST:
      return DosOpenError::exists;
    case EMFILE:
    case ENFILE:
      return DosOpenError::too_many_open_files;
    default:
      return DosOpenError::other;
  }
}

// Looks again at short, growing intervals until `attempt` succeeds, reports a failure that
// waiting cannot clear, or the window has passed.  Nothing is left behind: no timer, signal
// handler or thread, only nanosleep between looks.
template <typename Attempt>
auto within_window(std::uint32_t window_ms, Attempt attempt) {
  static constexpr long kIntervalsUs[] = {50, 100, 200, 500, 1000};
  constexpr long kLongestIntervalUs = 2000;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long window_us = static_cast<long long>(window_ms) * 1000;
  for (std::size_t look = 0;; ++look) {
    auto [result, worth_waiting] = attempt();
    if (!worth_waiting) return result;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent_us =
        (now.tv_sec - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000;
    if (spent_us >= window_us) return result;
    long long interval_us =
        look < std::size(kIntervalsUs) ? kIntervalsUs[look] : kLongestIntervalUs;
    if (interval_us > window_us - spent_us) interval_us = window_us - spent_us;
    struct timespec pause {
      static_cast<time_t>(interval_us / 1000000), static_cast<long>(interval_us % 1000000) * 1000L
    };
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

const char* share_text(std::uint16_t share) {
  switch (share & 0x70) {
    case kDosDenyNone:
      return "deny none";
    case kDosDenyWrite:
      return "deny write";
    case kDosDenyRead:
      return "deny read";
    case kDosDenyAll:
      return "deny all";
    default:
      return "compatibility";
  }
}

DosOpenError open_once(const char* dos_path, DosAccess access, DosCreate create,
                       std::uint16_t share, DosHandle* handle) {
  const DosResolved resolved = resolve(dos_path);
  if (resolved.error != DosOpenError::none) {
    dos_trace("path %s: %s", dos_path, dos_open_error_text(resolved.error));
    return resolved.error;
  }
  const char* host_path = resolved.host_path.c_str();
  dos_trace("path %s -> %s", dos_path, host_path);

  // Write access opens read-write on the host: the sharing marks are read locks, which a
  // write-only descriptor cannot hold.
  const int access_flags = access == DosAccess::read ? O_RDONLY : O_RDWR;
  bool created = false;
  int fd = -1;
  if (create != DosCreate::open_existing) {
    fd = retry_eintr(
        [&] { return open(host_path, access_flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    created = fd >= 0;
  }
  if (fd < 0 && (create == DosCreate::open_existing ||
                 (create != DosCreate::create_new && errno == EEXIST))) {
    fd = retry_eintr([&] { return open(host_path, access_flags | O_CLOEXEC); });
  }
  if (fd < 0) {
    const DosOpenError error = open_error_from_errno(errno);
    dos_trace("open %s: %s (%s)", host_path, dos_open_error_text(error), std::strerror(errno));
    return error;
  }

  struct stat info;
  DosOpenError error = DosOpenError::none;
  if (fstat(fd, &info) != 0) {
    error = DosOpenError::other;
  } else if (S_ISDIR(info.st_mode)) {
    error = DosOpenError::access_denied;
  } else if (sharing_enabled()) {
    error = apply_sharing_mode(fd, access, share);
  }
  if (error == DosOpenError::none && create == DosCreate::create_or_truncate && !created &&
      retry_eintr([&] { return ftruncate(fd, 0); }) != 0) {
    error = open_error_from_errno(errno);
  }
  if (error != DosOpenError::none) {
    close(fd);
    dos_trace("open %s: %s", host_path, dos_open_error_text(error));
    return error;
  }
  dos_trace("%s %s (%s, %s): handle %d", created ? "create" : "open", host_path,
            access == DosAccess::read ? "read" : "read/write", share_text(share), fd);
  *handle = fd;
  return DosOpenError::none;
}

DosOpenError host_open(const char* dos_path, DosAccess access, DosCreate create,
                       std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  return within_window(window_ms, [&] {
    const DosOpenError error = open_once(dos_path, access, create, share, handle);
    return std::pair{error, dos_open_error_is_transient(error)};
  });
}

void host_close(DosHandle handle) {
  close(handle);
}

std::int64_t host_read_at(DosHandle handle, std::uint64_t offset, void* buffer, std::size_t size) {
  return retry_eintr([&] { return pread(handle, buffer, size, static_cast<off_t>(offset)); });
}

std::int64_t host_write_at(DosHandle handle, std::uint64_t offset, const void* buffer,
                           std::size_t size) {
  return retry_eintr([&] { return pwrite(handle, buffer, size, static_cast<off_t>(offset)); });
}

std::int64_t host_file_length(DosHandle handle) {
  struct stat info;
  return fstat(handle, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// A read-only handle takes a read lock, which still keeps every writer out; a handle open for
// writing takes a write lock.
bool set_region(DosHandle handle, short type, std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return true;  // covers no byte; on the host a zero length means "to the end"
  if (type != F_UNLCK) {
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0) return false;
    type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  }
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  return retry_eintr([&] { return fcntl(handle, F_OFD_SETLK, &request); }) == 0;
}

DosLockResult host_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                        std::uint32_t window_ms) {
  return within_window(window_ms, [&] {
    const bool granted = set_region(handle, F_WRLCK, offset, length);
    const bool conflict = !granted && (errno == EAGAIN || errno == EACCES);
    return std::pair{granted    ? DosLockResult::granted
                     : conflict ? DosLockResult::conflict
                                : DosLockResult::invalid,
                     conflict};
  });
}

DosLockResult host_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return set_region(handle, F_UNLCK, offset, length) ? DosLockResult::granted
                                                     : DosLockResult::invalid;
}

std::int64_t host_copy_range(DosHandle from, std::uint64_t from_offset, DosHandle to,
                             std::uint64_t to_offset, std::size_t size) {
  auto in = static_cast<off_t>(from_offset);
  auto out = static_cast<off_t>(to_offset);
  return retry_eintr([&] { return copy_file_range(from, &in, to, &out, size, 0); });
}

bool host_file_id(DosHandle handle, DosFileId* id) {
  struct stat info;
  if (fstat(handle, &info) != 0) return false;
  *id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

std::uint8_t host_share_check() {
  return sharing_enabled() ? kDosShareInstalled : 0x00;
}

bool host_current_dir(char* buffer, std::size_t size) {
  std::string dos_dir;
  if (!dos_dir_from_host(dos_drive_map_from_settings(), host_cwd(), &dos_dir) ||
      dos_dir.size() >= size) {
    return false;
  }
  std::memcpy(buffer, dos_dir.c_str(), dos_dir.size() + 1);
  return true;
}

bool host_file_exists(const char* dos_path) {
  const DosResolved resolved = resolve(dos_path);
  struct stat info;
  const bool present = resolved.error == DosOpenError::none &&
                       stat(resolved.host_path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  dos_trace("path %s -> %s: %s", dos_path,
            resolved.error == DosOpenError::none ? resolved.host_path.c_str()
                                                 : dos_open_error_text(resolved.error),
            present ? "present" : "absent");
  return present;
}

bool host_get_file_time(DosHandle handle, std::uint16_t* time, std::uint16_t* date) {
  struct stat info;
  std::tm local;
  if (fstat(handle, &info) != 0 || localtime_r(&info.st_mtime, &local) == nullptr) return false;
  const DosFileTime words = dos_pack_file_time(local);
  *time = words.time;
  *date = words.date;
  return true;
}

bool host_set_file_time(DosHandle handle, std::uint16_t time, std::uint16_t date) {
  std::tm local = dos_unpack_file_time({time, date});
  const std::time_t when = std::mktime(&local);
  if (when == -1) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return futimens(handle, times) == 0;
}

void host_wait_ms(std::uint32_t milliseconds) {
  struct timespec remaining {
    static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L
  };
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void host_trace(const char* line) {
  const char* setting = std::getenv("TARNWICK_TRACE");
  if (setting != nullptr && std::strcmp(setting, "1") == 0) {
    std::fprintf(stderr, "tarnwick: %s\n", line);
  }
}

bool host_path_id(const char* dos_path, DosFileId* id) {
  const DosResolved resolved = resolve(dos_path);
  struct stat info;
  if (resolved.error != DosOpenError::none || stat(resolved.host_path.c_str(), &info) != 0 ||
      S_ISDIR(info.st_mode)) {
    return false;
  }
  *id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

constexpr DosServices kHostServices = {
    .open = host_open,
    .close = host_close,
    .read_at = host_read_at,
    .write_at = host_write_at,
    .copy_range = host_copy_range,
    .file_length = host_file_length,
    .file_id = host_file_id,
    .lock = host_lock,
    .unlock = host_unlock,
    .share_check = host_share_check,
    .current_dir = host_current_dir,
    .file_exists = host_file_exists,
    .get_file_time = host_get_file_time,
    .set_file_time = host_set_file_time,
    .wait_ms = host_wait_ms,
    .trace = host_trace,
    .path_id = host_path_id,
};

}  // namespace

const DosServices& dos_host_services() {
  return kHostServices;
}
