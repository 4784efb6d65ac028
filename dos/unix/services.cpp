// The DOS services on a Unix host (Linux: open-file-description locks).
//
// See dos.h for the model.  Two details matter most here:
// - Region locks and sharing marks are F_OFD_SETLK locks, never classic F_SETLK locks
//   (dropped when any descriptor of the file closes) and never flock() (which does not
//   conflict with the byte-range locks that DOS nodes under an emulator take).  The one
//   flock() is the sharing gate, for exactly that reason: no byte-range lock can stand in it.
// - An open that empties a file ("w", "w+") creates it without O_TRUNC and empties it only
//   after its sharing check has passed: a refused open must not destroy another node's data.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "dos/dos.h"

namespace {

// The end of the DOS offset space: a region's last byte is at most 2^32 - 1.
constexpr std::uint64_t kDosRegionEnd = std::uint64_t{1} << 32;

// EINTR is retried here and nowhere else.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

bool tracing() {
  const char* setting = std::getenv("TARNWICK_TRACE");
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

bool sharing_enabled() {
  const char* setting = std::getenv("TARNWICK_SHARE");
  return setting == nullptr || strcasecmp(setting, "off") != 0;
}

// ---------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------

// Empty when the process has no current directory it can name: deleted, or longer than the
// host reports.
std::string host_cwd() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return {};
  return buffer;
}

// The TARNWICK_DRIVE_<letter> settings in one pass over the environment: every open asks for
// them, and 26 getenv calls over a sysop's environment cost more than the open itself.  The
// first entry of a name counts, as for getenv.
std::array<const char*, 26> drive_settings() {
  static constexpr char kPrefix[] = "TARNWICK_DRIVE_";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  std::array<const char*, 26> settings{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (std::strncmp(text, kPrefix, kPrefixLength) != 0) continue;
    const char letter = text[kPrefixLength];
    if (letter < 'A' || letter > 'Z' || text[kPrefixLength + 1] != '=') continue;
    const char*& setting = settings[static_cast<std::size_t>(letter - 'A')];
    if (setting == nullptr) setting = text + kPrefixLength + 2;
  }
  return settings;
}

// The drive roots' real paths cost a readlink per component of each root, so they are taken
// once per value of the settings: the settings belong to the sysop and may change between two
// calls (the tests change them), but looking at them costs only a pass over the environment.
const DosDriveMap& drive_map() {
  struct Cache {
    bool filled = false;
    std::array<std::string, 26> settings;
    std::array<bool, 26> set{};
    DosDriveMap map;
  };
  static Cache cache;
  const std::array<const char*, 26> settings = drive_settings();
  bool same = cache.filled;
  for (std::size_t drive = 0; drive < 26 && same; ++drive) {
    const char* setting = settings[drive];
    same = (setting != nullptr) == cache.set[drive] &&
           (setting == nullptr || cache.settings[drive] == setting);
  }
  if (!same) {
    for (std::size_t drive = 0; drive < 26; ++drive) {
      cache.set[drive] = settings[drive] != nullptr;
      cache.settings[drive] = settings[drive] != nullptr ? settings[drive] : "";
    }
    cache.map = dos_drive_map_from_settings();
    cache.filled = true;
  }
  return cache.map;
}

// The current directory is asked for only when the path needs it: it belongs to the process
// and may change between two calls.
std::string cwd_for(const char* dos_path) {
  return dos_path_uses_current_dir(dos_path) ? host_cwd() : std::string{};
}

bool ends_in_separator(const std::string& host_path) {
  return host_path.size() > 1 && host_path.back() == '/';
}

// ---------------------------------------------------------------------------------------
// What the layer knows of each handle it opened
// ---------------------------------------------------------------------------------------

// DOS keeps, per handle, its access and the regions it has locked; the host's locks merge
// and split ranges of one owner freely, so the layer keeps the DOS view itself.  Indexed by
// descriptor: descriptors are small and reused.
struct Region {
  std::uint32_t offset;
  std::uint32_t length;
  friend bool operator==(const Region&, const Region&) = default;
};
struct HandleState {
  bool open = false;
  bool writable = false;
  std::vector<Region> regions;
};
std::vector<HandleState> handles;

HandleState* handle_state(DosHandle handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= handles.size()) return nullptr;
  HandleState& state = handles[static_cast<std::size_t>(handle)];
  return state.open ? &state : nullptr;
}

void remember_handle(DosHandle handle, bool writable) {
  const auto index = static_cast<std::size_t>(handle);
  if (index >= handles.size()) handles.resize(index + 1);
  handles[index] = HandleState{true, writable, {}};
}

void forget_handle(DosHandle handle) {
  if (HandleState* state = handle_state(handle)) *state = HandleState{};
}

// ---------------------------------------------------------------------------------------
// Looking again within a window
// ---------------------------------------------------------------------------------------

long long microseconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000;
}

void pause_us(long long microseconds) {
  struct timespec pause {
    static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000L
  };
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Looks again at short, growing intervals until `attempt` succeeds, reports a failure that
// waiting cannot clear, or the window has passed.  The intervals start short because most
// holds are a single record transfer (tens of microseconds) and level off at one millisecond,
// so a hand-off costs the waiter at most about a millisecond after the release, at the price
// of one request per millisecond while it waits.  Nothing is left behind: no timer, signal
// handler or thread, only nanosleep between looks.  Returns the last result and counts the
// looks.
template <typename Attempt>
auto within_window(std::uint32_t window_ms, int* looks, Attempt attempt) {
  static constexpr long kIntervalsUs[] = {20, 50, 100, 200, 500};
  constexpr long kLongestIntervalUs = 1000;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long window_us = static_cast<long long>(window_ms) * 1000;
  for (std::size_t look = 0;; ++look) {
    auto [result, worth_waiting] = attempt();
    *looks = static_cast<int>(look + 1);
    if (!worth_waiting) return result;
    const long long spent_us = microseconds_since(start);
    if (spent_us >= window_us) return result;
    long long interval_us =
        look < std::size(kIntervalsUs) ? kIntervalsUs[look] : kLongestIntervalUs;
    if (interval_us > window_us - spent_us) interval_us = window_us - spent_us;
    pause_us(interval_us);
  }
}

// ---------------------------------------------------------------------------------------
// Sharing modes
// ---------------------------------------------------------------------------------------

// Sharing marks: shared locks on single bytes far above any DOS offset (DOS regions end at
// 2^32).  Each open holds the marks of what it does and what it denies; an open is refused
// when another open holds a mark opposing its own.  The host merges adjacent marks of one
// open into one lock, so a mark is recognised as any lock lying wholly inside the mark block.
// Anything wider that reaches the block is a region lock of some other program (a "lock to
// the end of the file" covers it); on DOS a region lock never decides an open, so it is
// passed over.
//
// The gate is an exclusive whole-file flock(), held for the few microseconds of an open's test
// and set of its marks.  Without it two opens test and set at the same time: set-then-test
// refuses both of two conflicting opens (each sees the other's fresh mark), test-then-set
// grants both.  Under the gate exactly one of them wins, and an open that loses has set no
// mark that could refuse a third.  It is a flock() rather than a byte lock because a
// read-only descriptor can hold an exclusive flock() but no exclusive byte lock, and because
// the host keeps flock() apart from byte-range locks: no region lock of another program can
// cover the gate, and the gate never stands in any node's region lock.  A gate still held
// after kGateWaitUs is no open of ours (those hold it for microseconds) but a program that
// flock()s the file for its own ends; the open then tests without the gate rather than wait
// on a program that knows nothing of DOS.
//
// The host reports one conflicting lock per question, so a foreign lock that covers a mark can
// hide a real mark held under it; where one does, the host's table of all locks is read for
// the marks beneath.  Known limit: where that table cannot be read or names the file by other
// device numbers than stat() does (some file systems with subvolumes), a mark under a foreign
// lock goes unseen.  Such a lock is a whole-file lock of a program that is not a node (a node
// locks regions below 2^32), and what it can cost is a second open granted beside a mark it
// could not see, never an open refused for the foreign lock itself.
constexpr off_t kShareMarkBase = off_t{1} << 62;
enum ShareMark : unsigned { kHasRead = 0, kHasWrite = 1, kDeniesWrite = 2, kDeniesRead = 3 };
constexpr unsigned kMarkCount = 4;
constexpr long long kGateWaitUs = 100000;

struct flock byte_range(short type, off_t start, off_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  return request;
}

bool in_mark_block(const struct flock& held) {
  return held.l_len > 0 && held.l_start >= kShareMarkBase &&
         held.l_start + held.l_len <= kShareMarkBase + kMarkCount;
}

enum class Probe { free, marked, failed };

// Whether the host's table of every lock lists a mark of another open of this file in
// [first, end) of the block.  Asked only where a foreign lock covers that part of the block
// and so hides from F_OFD_GETLK whatever is held beneath it.  This descriptor holds no byte
// lock yet (it tests before it sets), so every listed mark is another open's.  A table that
// cannot be read leaves the answer as the host gave it.
Probe marks_listed(int fd, off_t first, off_t end) {
  struct stat info;
  if (fstat(fd, &info) != 0) return Probe::free;
  const int table = retry_eintr([] { return open("/proc/locks", O_RDONLY | O_CLOEXEC); });
  if (table < 0) return Probe::free;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = retry_eintr([&] { return read(table, chunk, sizeof chunk); });
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(table);
  // "1: OFDLCK ADVISORY READ -1 fd:01:2097170 4611686018427387904 4611686018427387905";
  // a line with "->" is a request still waiting, which holds nothing.
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    char kind[16];
    unsigned device_major = 0;
    unsigned device_minor = 0;
    unsigned long inode = 0;
    long long lock_first = 0;
    char lock_last[32];
    if (line.find("->") != std::string::npos ||
        std::sscanf(line.c_str(), "%*d: %15s %*s %*s %*d %x:%x:%lu %lld %31s", kind, &device_major,
                    &device_minor, &inode, &lock_first, lock_last) != 6) {
      continue;
    }
    if ((std::strcmp(kind, "POSIX") != 0 && std::strcmp(kind, "OFDLCK") != 0) ||
        device_major != major(info.st_dev) || device_minor != minor(info.st_dev) ||
        inode != info.st_ino || std::strcmp(lock_last, "EOF") == 0) {
      continue;
    }
    const long long last = std::strtoll(lock_last, nullptr, 10);
    if (lock_first >= kShareMarkBase && last < kShareMarkBase + kMarkCount &&
        lock_first < kShareMarkBase + end && last >= kShareMarkBase + first) {
      return Probe::marked;
    }
  }
  return Probe::free;
}

// Whether another open holds a mark in [first, end) of the block.  Where a foreign lock covers
// part of the range, what it may hide is asked of the host's table of locks, and the rest of
// the range is asked about again.
Probe probe_marks(int fd, off_t first, off_t end) {
  if (first >= end) return Probe::free;
  struct flock probe = byte_range(F_WRLCK, kShareMarkBase + first, end - first);
  if (retry_eintr([&] { return fcntl(fd, F_OFD_GETLK, &probe); }) != 0) return Probe::failed;
  if (probe.l_type == F_UNLCK) return Probe::free;
  if (in_mark_block(probe)) return Probe::marked;
  const off_t held_first = probe.l_start - kShareMarkBase;
  const off_t covered_first = held_first < first ? first : held_first;
  const off_t covered_end =
      probe.l_len == 0 || held_first + probe.l_len > end ? end : held_first + probe.l_len;
  if (marks_listed(fd, covered_first, covered_end) == Probe::marked) return Probe::marked;
  const Probe before = probe_marks(fd, first, covered_first);
  if (before != Probe::free) return before;
  return probe_marks(fd, covered_end, end);
}

// Sets the marks in `marks` (a bit per ShareMark), one request per run of adjacent marks.  A
// mark that a foreign write lock covers cannot be set and is skipped: the open still opens.
bool set_marks(int fd, unsigned marks) {
  for (unsigned first = 0; first < kMarkCount;) {
    if ((marks & (1u << first)) == 0) {
      ++first;
      continue;
    }
    unsigned end = first + 1;
    while (end < kMarkCount && (marks & (1u << end)) != 0) ++end;
    struct flock run = byte_range(F_RDLCK, kShareMarkBase + first, end - first);
    if (retry_eintr([&] { return fcntl(fd, F_OFD_SETLK, &run); }) != 0) {
      if (errno != EAGAIN && errno != EACCES) return false;
      for (unsigned mark = first; mark < end; ++mark) {
        struct flock one = byte_range(F_RDLCK, kShareMarkBase + mark, 1);
        if (retry_eintr([&] { return fcntl(fd, F_OFD_SETLK, &one); }) != 0 && errno != EAGAIN &&
            errno != EACCES) {
          return false;
        }
      }
    }
    first = end;
  }
  return true;
}

enum class Gate { held, bypassed };

// A file system that has no flock() of its own may refuse it outright (a network mount that
// emulates it with a whole-file byte lock refuses that on a read-only descriptor): the open
// then goes on without the gate, as it does past a gate held too long, never fails for it.
Gate take_gate(int fd) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long interval_us = 2;
  for (;;) {
    if (retry_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) return Gate::held;
    if (errno != EWOULDBLOCK) {
      dos_trace("handle %d: no sharing gate here (%s); testing the marks without it", fd,
                std::strerror(errno));
      return Gate::bypassed;
    }
    if (microseconds_since(start) >= kGateWaitUs) {
      dos_trace("handle %d: the sharing gate stays held; testing the marks without it", fd);
      return Gate::bypassed;
    }
    pause_us(interval_us);
    if (interval_us < 500) interval_us *= 2;
  }
}

void release_gate(int fd) {
  retry_eintr([&] { return flock(fd, LOCK_UN); });
}

// Tests the opposing marks of other opens and, when none is held, sets this open's own, as
// one step against every other open of the file.
DosOpenError apply_sharing_mode(int fd, DosAccess access, std::uint16_t share) {
  const bool reads = access != DosAccess::write;
  const bool writes = access != DosAccess::read;
  DosShareAllows allows{false, false};
  dos_share_allows(share, &allows);
  const bool deny_read = !allows.read;
  const bool deny_write = !allows.write;
  unsigned own = 0;
  unsigned opposing = 0;
  if (reads) own |= 1u << kHasRead, opposing |= 1u << kDeniesRead;
  if (writes) own |= 1u << kHasWrite, opposing |= 1u << kDeniesWrite;
  if (deny_read) own |= 1u << kDeniesRead, opposing |= 1u << kHasRead;
  if (deny_write) own |= 1u << kDeniesWrite, opposing |= 1u << kHasWrite;

  const Gate gate = take_gate(fd);
  Probe found = Probe::free;
  for (unsigned first = 0; first < kMarkCount && found == Probe::free;) {
    if ((opposing & (1u << first)) == 0) {
      ++first;
      continue;
    }
    unsigned end = first + 1;
    while (end < kMarkCount && (opposing & (1u << end)) != 0) ++end;
    found = probe_marks(fd, first, end);
    first = end;
  }
  DosOpenError error = found == Probe::marked   ? DosOpenError::sharing_violation
                       : found == Probe::failed ? DosOpenError::other
                                                : DosOpenError::none;
  if (error == DosOpenError::none && !set_marks(fd, own)) error = DosOpenError::other;
  if (gate == Gate::held) release_gate(fd);
  return error;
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

// ---------------------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------------------

// One look at the host file: the descriptor, or the reason there is none (with errno kept
// for the trace).  The path as spelt is tried first: when it opens, every component matched
// exactly, which is what the component-by-component lookup would have found, at the cost of
// one request instead of one per component.
struct HostOpen {
  int fd = -1;
  bool created = false;
  DosOpenError error = DosOpenError::none;
  int host_errno = 0;
  std::string host_path;
};

HostOpen open_host_file(const char* dos_path, int access_flags, DosCreate create) {
  HostOpen result;
  const DosResolved spelled = dos_spelled_path(drive_map(), cwd_for(dos_path), dos_path);
  if (spelled.error != DosOpenError::none) {
    result.error = spelled.error;
    return result;
  }
  // A path that ends in a separator after a name names a directory: it is opened only to be
  // refused as one, and never created.
  const bool directory_only = ends_in_separator(spelled.host_path);
  const auto fail = [&](int error) {
    result.host_errno = error;
    result.error = open_error_from_errno(error);
    return result;
  };
  result.fd =
      retry_eintr([&] { return open(spelled.host_path.c_str(), access_flags | O_CLOEXEC); });
  result.host_path = spelled.host_path;
  if (result.fd >= 0) {
    if (create == DosCreate::create_new) {
      close(result.fd);
      result.fd = -1;
      return fail(EEXIST);
    }
    return result;
  }
  if (errno != ENOENT && errno != ENOTDIR) return fail(errno);

  const DosResolved resolved = dos_resolve_path(drive_map(), cwd_for(dos_path), dos_path);
  if (resolved.error != DosOpenError::none) {
    result.error = resolved.error;
    return result;
  }
  result.host_path = resolved.host_path;
  const char* host_path = result.host_path.c_str();
  if (create != DosCreate::open_existing && !directory_only) {
    result.fd = retry_eintr(
        [&] { return open(host_path, access_flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    result.created = result.fd >= 0;
    if (result.fd >= 0 || errno != EEXIST || create == DosCreate::create_new) {
      return result.fd >= 0 ? result : fail(errno);
    }
  }
  result.fd = retry_eintr([&] { return open(host_path, access_flags | O_CLOEXEC); });
  return result.fd >= 0 ? result : fail(errno);
}

DosOpenError host_open(const char* dos_path, DosAccess access, DosCreate create,
                       std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  DosShareAllows allows;
  if (dos_path == nullptr || *dos_path == '\0' || !dos_share_allows(share, &allows) ||
      access > DosAccess::read_write || create > DosCreate::create_new) {
    dos_trace("open %s: %s", dos_path != nullptr ? dos_path : "(null)",
              dos_open_error_text(DosOpenError::invalid_request));
    return DosOpenError::invalid_request;
  }
  // Write access opens read-write on the host: the sharing marks are read locks, which a
  // write-only descriptor cannot hold.
  const int access_flags = access == DosAccess::read ? O_RDONLY : O_RDWR;
  const bool sharing = sharing_enabled();
  HostOpen host;
  int looks = 0;
  // A sharing conflict keeps the descriptor for the next look: only the marks are asked about
  // again, and a file that was emptied ("w") is emptied only once it is ours.
  const DosOpenError error = within_window(window_ms, &looks, [&] {
    if (host.fd < 0) {
      host = open_host_file(dos_path, access_flags, create);
      if (host.fd < 0) return std::pair{host.error, dos_open_error_is_transient(host.error)};
      struct stat info;
      // A descriptor open for writing is never a directory's; one for reading may be.
      if (access_flags == O_RDONLY && (fstat(host.fd, &info) != 0 || S_ISDIR(info.st_mode) ||
                                       ends_in_separator(host.host_path))) {
        return std::pair{DosOpenError::is_directory, false};
      }
    }
    const DosOpenError sharing_error =
        sharing ? apply_sharing_mode(host.fd, access, share) : DosOpenError::none;
    return std::pair{sharing_error, dos_open_error_is_transient(sharing_error)};
  });
  if (error == DosOpenError::none && create == DosCreate::create_or_truncate && !host.created &&
      retry_eintr([&] { return ftruncate(host.fd, 0); }) != 0) {
    host.host_errno = errno;
    close(host.fd);
    host.fd = -1;
    host.error = open_error_from_errno(host.host_errno);
    dos_trace("open %s: %s (%s)", dos_path, dos_open_error_text(host.error),
              std::strerror(host.host_errno));
    return host.error;
  }
  if (error != DosOpenError::none) {
    if (host.fd >= 0) close(host.fd);
    dos_trace("open %s -> %s: %s%s%s, %d look%s", dos_path,
              host.host_path.empty() ? "?" : host.host_path.c_str(), dos_open_error_text(error),
              host.host_errno != 0 ? ": " : "",
              host.host_errno != 0 ? std::strerror(host.host_errno) : "", looks,
              looks == 1 ? "" : "s");
    return error;
  }
  remember_handle(host.fd, access != DosAccess::read);
  dos_trace("%s %s -> %s (%s, %s): handle %d, %d look%s", host.created ? "create" : "open",
            dos_path, host.host_path.c_str(), access == DosAccess::read ? "read" : "read/write",
            dos_share_text(share), host.fd, looks, looks == 1 ? "" : "s");
  *handle = host.fd;
  return DosOpenError::none;
}

void host_close(DosHandle handle) {
  forget_handle(handle);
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

bool overlaps(const Region& region, std::uint32_t offset, std::uint32_t length) {
  return std::uint64_t{offset} < std::uint64_t{region.offset} + region.length &&
         std::uint64_t{region.offset} < std::uint64_t{offset} + length;
}

// Whether a run request names a run this layer takes: regions of some length, not too many,
// none past what DOS can address.
bool run_is_valid(std::uint32_t offset, std::uint32_t length, std::uint32_t block) {
  return block != 0 && std::uint64_t{offset} + length <= kDosRegionEnd &&
         (std::uint64_t{length} + block - 1) / block <= kDosMostRunRegions;
}

// The regions of [offset, offset + length) cut into blocks (the last may be shorter); the
// single-region requests are runs of one block.
template <typename Visit>
void for_each_block(std::uint32_t offset, std::uint32_t length, std::uint32_t block, Visit visit) {
  for (std::uint64_t at = 0; at < length; at += block) {
    visit(Region{static_cast<std::uint32_t>(offset + at),
                 static_cast<std::uint32_t>(std::min<std::uint64_t>(block, length - at))});
  }
}

// Who holds the lock that refuses `request`, for the trace of a wait: "" once it is gone.  The
// host names the process of a classic POSIX lock (a DOS node under an emulator); an
// open-file-description lock (another node of ours, or smbd holding a remote client's lock
// for it) it reports without one, so the processes' open files are searched for the
// description that holds it, which finds the smbd process serving a Samba client.  Processes
// of other users cannot be searched unless we are root.
std::string lock_holder(int fd, struct flock request) {
  if (retry_eintr([&] { return fcntl(fd, F_OFD_GETLK, &request); }) != 0 ||
      request.l_type == F_UNLCK) {
    return {};
  }
  const auto named = [](long pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    char name[32] = "?";
    if (std::FILE* comm = std::fopen(path, "r")) {
      if (std::fgets(name, sizeof name, comm) != nullptr) name[std::strcspn(name, "\n")] = '\0';
      std::fclose(comm);
    }
    return "pid " + std::to_string(pid) + " (" + name + ")";
  };
  if (request.l_pid > 0) return named(request.l_pid);
  struct stat info;
  if (fstat(fd, &info) != 0) return "an open file description, process unknown";
  // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:10952868 0 255", as in /proc/locks.
  char wanted[96];
  std::snprintf(wanted, sizeof wanted, "OFDLCK ADVISORY  %s -1 %02x:%02x:%lu %lld ",
                request.l_type == F_WRLCK ? "WRITE" : "READ", major(info.st_dev),
                minor(info.st_dev), static_cast<unsigned long>(info.st_ino),
                static_cast<long long>(request.l_start));
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return "an open file description, process unknown";
  std::string found;
  while (const dirent* process = readdir(processes)) {
    const long pid = std::strtol(process->d_name, nullptr, 10);
    if (pid <= 0 || !found.empty()) continue;
    const std::string fdinfo = std::string("/proc/") + process->d_name + "/fdinfo";
    DIR* descriptors = opendir(fdinfo.c_str());
    if (descriptors == nullptr) continue;
    while (const dirent* descriptor = readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      std::FILE* details = std::fopen((fdinfo + "/" + descriptor->d_name).c_str(), "r");
      if (details == nullptr) continue;
      char line[256];
      while (found.empty() && std::fgets(line, sizeof line, details) != nullptr) {
        if (std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, wanted) != nullptr) {
          found = named(pid);
        }
      }
      std::fclose(details);
    }
    closedir(descriptors);
  }
  closedir(processes);
  return found.empty() ? "an open file description of a process not found here" : found;
}

// The layer knows each handle's access from its open, so the lock's kind costs no request: a
// read-only handle takes a read lock (the host refuses a write lock on it), which still keeps
// every writer out; a handle open for writing takes a write lock.  The host merges a handle's
// adjacent locks, so a run of regions is one host lock, granted whole or not at all.
DosLockResult host_lock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                               std::uint32_t block, std::uint32_t window_ms) {
  HandleState* state = handle_state(handle);
  const char* refusal = nullptr;
  if (state == nullptr) {
    refusal = "not an open handle";
  } else if (std::uint64_t{offset} + length > kDosRegionEnd) {
    refusal = "region beyond what DOS can address";
  } else if (length == 0) {
    return DosLockResult::granted;  // covers no byte; on the host a zero length means "to the end"
  } else if (!run_is_valid(offset, length, block)) {
    refusal = "regions of no length, or too many in one request";
  } else {
    for (const Region& held : state->regions) {
      if (overlaps(held, offset, length)) refusal = "the handle already holds some of these bytes";
    }
  }
  if (refusal != nullptr) {
    dos_trace("lock handle %d [%u, +%u): %s", handle, offset, length, refusal);
    return DosLockResult::invalid;
  }
  struct flock request =
      byte_range(state->writable ? F_WRLCK : F_RDLCK, static_cast<off_t>(offset), length);
  int looks = 0;
  int host_errno = 0;
  const DosLockResult result = within_window(window_ms, &looks, [&] {
    if (retry_eintr([&] { return fcntl(handle, F_OFD_SETLK, &request); }) == 0) {
      return std::pair{DosLockResult::granted, false};
    }
    // Only another owner's lock is worth waiting for.  Anything else (ENOLCK from a full lock
    // table or a mount without a lock manager, EINVAL, EOPNOTSUPP) stays as it is.
    host_errno = errno;
    const bool conflict = host_errno == EAGAIN || host_errno == EACCES;
    return std::pair{conflict ? DosLockResult::conflict : DosLockResult::invalid, conflict};
  });
  if (result == DosLockResult::granted) {
    for_each_block(offset, length, block, [&](Region region) { state->regions.push_back(region); });
  }
  if (result == DosLockResult::invalid) {
    dos_trace("lock handle %d [%u, +%u): refused by the host (%s)", handle, offset, length,
              std::strerror(host_errno));
  } else if (result == DosLockResult::conflict) {
    const std::string holder = tracing() ? lock_holder(handle, request) : std::string{};
    dos_trace("lock handle %d [%u, +%u): held elsewhere after %d look%s%s%s", handle, offset,
              length, looks, looks == 1 ? "" : "s", holder.empty() ? "" : ", by ", holder.c_str());
  } else if (looks > 1) {
    dos_trace("lock handle %d [%u, +%u): granted after %d looks", handle, offset, length, looks);
  }
  return result;
}

DosLockResult host_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                        std::uint32_t window_ms) {
  return host_lock_blocks(handle, offset, length, length, window_ms);
}

// An unlock names exactly regions the handle locked, as DOS requires; anything else is
// refused and changes nothing.
DosLockResult host_unlock_blocks(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                                 std::uint32_t block) {
  HandleState* state = handle_state(handle);
  if (state != nullptr && length == 0) return DosLockResult::granted;
  bool held = state != nullptr && run_is_valid(offset, length, block);
  if (held) {
    for_each_block(offset, length, block, [&](Region region) {
      held = held && std::find(state->regions.begin(), state->regions.end(), region) !=
                         state->regions.end();
    });
  }
  if (!held) {
    dos_trace("unlock handle %d [%u, +%u): no such region locked", handle, offset, length);
    return DosLockResult::invalid;
  }
  for_each_block(offset, length, block, [&](Region region) { std::erase(state->regions, region); });
  struct flock request = byte_range(F_UNLCK, static_cast<off_t>(offset), length);
  return retry_eintr([&] { return fcntl(handle, F_OFD_SETLK, &request); }) == 0
             ? DosLockResult::granted
             : DosLockResult::invalid;
}

DosLockResult host_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  return host_unlock_blocks(handle, offset, length, length);
}

std::int64_t host_copy_range(DosHandle from, std::uint64_t from_offset, DosHandle to,
                             std::uint64_t to_offset, std::size_t size) {
  auto in = static_cast<off_t>(from_offset);
  auto out = static_cast<off_t>(to_offset);
  return retry_eintr([&] { return copy_file_range(from, &in, to, &out, size, 0); });
}

DosFileId file_id_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool host_file_id(DosHandle handle, DosFileId* id) {
  struct stat info;
  if (fstat(handle, &info) != 0) return false;
  *id = file_id_of(info);
  return true;
}

std::uint8_t host_share_check() {
  return sharing_enabled() ? kDosShareInstalled : 0x00;
}

bool host_current_dir(char* buffer, std::size_t size) {
  std::string dos_dir;
  const std::string cwd = host_cwd();
  if (cwd.empty() || !dos_dir_from_host(drive_map(), cwd, &dos_dir) || dos_dir.size() >= size) {
    return false;
  }
  std::memcpy(buffer, dos_dir.c_str(), dos_dir.size() + 1);
  return true;
}

// The file a DOS path names, as stat() sees it: the path as spelt first, then looked up
// component by component (when the spelling names a file, the lookup would have found the same
// one).  False when nothing is there, or only a directory.
bool stat_dos_file(const char* dos_path, struct stat* info, DosResolved* resolved) {
  const std::string cwd = cwd_for(dos_path);
  *resolved = dos_spelled_path(drive_map(), cwd, dos_path);
  if (resolved->error != DosOpenError::none) return false;
  if (stat(resolved->host_path.c_str(), info) != 0) {
    *resolved = dos_resolve_path(drive_map(), cwd, dos_path);
    if (resolved->error != DosOpenError::none || stat(resolved->host_path.c_str(), info) != 0) {
      return false;
    }
  }
  return !S_ISDIR(info->st_mode);
}

bool host_file_exists(const char* dos_path) {
  struct stat info;
  DosResolved resolved;
  const bool present = stat_dos_file(dos_path, &info, &resolved);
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
  if (tracing()) std::fprintf(stderr, "tarnwick: %s\n", line);
}

bool host_path_id(const char* dos_path, DosFileId* id) {
  struct stat info;
  DosResolved resolved;
  if (!stat_dos_file(dos_path, &info, &resolved)) return false;
  *id = file_id_of(info);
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
    .lock_blocks = host_lock_blocks,
    .unlock_blocks = host_unlock_blocks,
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
