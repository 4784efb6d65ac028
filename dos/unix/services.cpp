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
#include "dos/regions.h"
#include "dos/unix/dosemu2_share.h"
#include "dos/unix/host_calls.h"

namespace {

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

// The drive setting that decides where a DOS path with a drive letter lies, in the words a
// sysop sets it with; empty for a path that names no drive (it lies where the process is).
struct DriveWords {
  std::string text;
  bool unmapped = false;
};

std::string drive_setting_words(std::size_t drive, const char* setting) {
  const std::string name = std::string("TARNWICK_DRIVE_") + static_cast<char>('A' + drive);
  if (setting != nullptr && *setting != '\0') return name + "=" + setting;
  const std::string missing = name + (setting == nullptr ? " is not set" : " is empty");
  return drive == 2 ? missing + ", so C: is /" : missing;
}

DriveWords drive_words(const char* dos_path) {
  DriveWords words;
  if (dos_path == nullptr || dos_path_uses_current_dir(dos_path)) return words;
  const auto drive = static_cast<std::size_t>((dos_path[0] | 0x20) - 'a');
  words.text = drive_setting_words(drive, drive_settings()[drive]);
  words.unmapped = drive_map().roots[drive].empty();
  return words;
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
struct HandleState {
  bool open = false;
  bool writable = false;
  bool kept_waiting = false;  // its last lock request waited out a window: see dos_note()
  std::vector<DosRegion> regions;
  std::string dos_path;  // as opened, and what it named: for the notes
  std::string host_path;
};
std::vector<HandleState> handles;

HandleState* handle_state(DosHandle handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= handles.size()) return nullptr;
  HandleState& state = handles[static_cast<std::size_t>(handle)];
  return state.open ? &state : nullptr;
}

void remember_handle(DosHandle handle, bool writable, const char* dos_path,
                     const std::string& host_path) {
  const auto index = static_cast<std::size_t>(handle);
  if (index >= handles.size()) handles.resize(index + 1);
  handles[index] = HandleState{true, writable, false, {}, dos_path, host_path};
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

// The sharing marks, as dos.h sets out the protocol that both hosts keep.  Here an open sets its
// own marks and then asks the host whether another open holds one that it opposes: F_OFD_GETLK
// passes over the descriptor's own locks, so it answers for the others alone.  The host merges
// adjacent locks of one owner (and Wine, one process holding the locks of every Windows program
// it runs, merges those of several nodes), so a mark is any shared lock lying wholly inside the
// block of marks.
//
// An exclusive lock inside the block is a Windows open: at its test of the byte, or keeping the
// byte as a mark of its own.  It keeps bytes only in pairs (reads with denies-read, writes with
// denies-write: the bytes it both holds and opposes), so an exclusive byte whose partner is not
// held exclusively as well is an open at its test of a byte it opposes, not a mark.  Such an
// open conflicts with this one only if one of them holds a mark the other opposes, and this
// open's own marks are set before it looks, where that open's test meets them (or they meet its
// test): so the lone test lock is passed over, and a node stopped in its test refuses no open
// that does not conflict with it.
//
// Any other lock that reaches a mark this open sets or looks at is wider than the block:
// another program's lock "to the end of the file".  The host reports one conflicting lock per
// question, so beneath it no mark can be seen (under Wine a Windows program's whole-file lock
// and a Windows node's marks are even one lock), and where it is exclusive our own mark cannot
// be set.  An open never counts as open without its marks or without having looked, so it is
// refused at this look and looks again within its window, as against another open's mark.  A
// lock of data bytes only (below 2^32, where every DOS region lies) never touches an open.
//
// The gate is an exclusive whole-file flock(), held for the few microseconds of an open's set
// and look.  Without it two conflicting opens of this host may set their marks at the same
// time and each find the other's: both are refused (never both granted), and both look again.
// Under the gate exactly one of them wins, and one that loses lets its marks go before the
// gate opens, so that no open under the gate ever sees them.  It is a flock() rather than a
// byte lock because a read-only descriptor can hold an exclusive flock() but no exclusive byte
// lock, and because the host keeps flock() apart from byte-range locks: no region lock of
// another program can cover the gate, and the gate never stands in any node's region lock.
//
// An open that finds the gate held does not wait for it at once: it looks, and only where it
// finds nothing in its way sets its marks and looks again, which decides it without the gate as
// well as under it (a clean look after the set is a grant either way).  So a program that
// flock()s the file for its own ends costs an open that meets no other open nothing, and an open
// that loses there has set marks only when its first look was clean: only against an open racing
// it, never against one that holds the file.  An open that found another in its way waits for
// the gate, for at most kGateWaitUs and never past its window, though a window of 0 still gets
// kGateWaitUs (so that of two opens of this host racing with one look each, exactly one wins),
// and then decides with the gate, or without it when the gate stays held.
constexpr off_t kShareMarkBase = static_cast<off_t>(kDosShareMarkBase);
constexpr unsigned kMarkCount = kDosShareMarkCount;
constexpr long long kGateWaitUs = 5000;
constexpr char kCoveredMarks[] = "a lock of another program covers the sharing marks";

const DosUnixCalls* installed_calls = nullptr;

const DosUnixCalls& calls() {
  return installed_calls != nullptr ? *installed_calls : dos_unix_real_calls();
}

int lock_call(int fd, int command, struct flock* request) {
  return retry_eintr([&] { return calls().fcntl_lock(fd, command, request); });
}

struct flock byte_range(short type, off_t start, off_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  return request;
}

// Who holds a lock, for the trace (defined with the region locks).
std::string lock_holder(int fd, struct flock request);

bool in_mark_block(const struct flock& held) {
  return held.l_len > 0 && held.l_start >= kShareMarkBase &&
         held.l_start + held.l_len <= kShareMarkBase + kMarkCount;
}

// What a look at other opens' locks on the marks found: none; a mark; an exclusive lock inside
// the block that is another host's open holding the file, or two of them at their tests; a
// lock of another program wider than the block; or the host could not be asked.
enum class Probe { free, marked, exclusive, covered, failed };

// The byte that a Windows open keeps exclusively together with `mark` when it keeps `mark`.
unsigned partner_of(unsigned mark) {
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

// Whether another open holds `mark`, which this open opposes, in a way that refuses it.
Probe probe_mark(int fd, unsigned mark) {
  struct flock held = byte_range(F_WRLCK, kShareMarkBase + mark, 1);
  if (lock_call(fd, F_OFD_GETLK, &held) != 0) return Probe::failed;
  if (held.l_type == F_UNLCK) return Probe::free;
  if (!in_mark_block(held)) return Probe::covered;
  if (held.l_type == F_RDLCK) return Probe::marked;
  // Only an exclusive lock refuses a shared one: the partner is asked about exclusive locks.
  struct flock partner = byte_range(F_RDLCK, kShareMarkBase + partner_of(mark), 1);
  if (lock_call(fd, F_OFD_GETLK, &partner) != 0) return Probe::failed;
  if (partner.l_type == F_UNLCK) return Probe::free;
  return in_mark_block(partner) ? Probe::exclusive : Probe::covered;
}

// Calls `visit(first, end)` for each run of adjacent marks in `marks` (a bit per mark), until
// it answers something other than `go_on`.
template <typename Result, typename Visit>
Result for_each_run(unsigned marks, Result go_on, Visit visit) {
  for (unsigned first = 0; first < kMarkCount;) {
    if ((marks & (1u << first)) == 0) {
      ++first;
      continue;
    }
    unsigned end = first + 1;
    while (end < kMarkCount && (marks & (1u << end)) != 0) ++end;
    const Result result = visit(first, end);
    if (result != go_on) return result;
    first = end;
  }
  return go_on;
}

// Whether another open holds one of `marks` in a way that refuses this open.  One question per
// run first, since almost always nothing is there; a byte at a time only where something is.
Probe probe_marks(int fd, unsigned marks) {
  return for_each_run(marks, Probe::free, [&](unsigned first, unsigned end) {
    struct flock run = byte_range(F_WRLCK, kShareMarkBase + first, end - first);
    if (lock_call(fd, F_OFD_GETLK, &run) != 0) return Probe::failed;
    if (run.l_type == F_UNLCK) return Probe::free;
    for (unsigned mark = first; mark < end; ++mark) {
      const Probe found = probe_mark(fd, mark);
      if (found != Probe::free) return found;
    }
    return Probe::free;
  });
}

// Sets the marks in `marks`, one request per run of adjacent marks.  Only an exclusive lock
// keeps a shared mark out: another host's open that opposes the mark, or a lock of another
// program wider than the block.  Either refuses the open at this look.
Probe set_marks(int fd, unsigned marks) {
  return for_each_run(marks, Probe::free, [&](unsigned first, unsigned end) {
    for (int tries = 0; tries < 2; ++tries) {
      struct flock run = byte_range(F_RDLCK, kShareMarkBase + first, end - first);
      if (lock_call(fd, F_OFD_SETLK, &run) == 0) return Probe::free;
      if (errno != EAGAIN && errno != EACCES) return Probe::failed;
      struct flock held = byte_range(F_RDLCK, kShareMarkBase + first, end - first);
      if (lock_call(fd, F_OFD_GETLK, &held) != 0) return Probe::failed;
      // Let go between the two questions: asked once more.
      if (held.l_type != F_UNLCK) return in_mark_block(held) ? Probe::exclusive : Probe::covered;
    }
    return Probe::exclusive;
  });
}

void release_marks(int fd) {
  struct flock all = byte_range(F_UNLCK, kShareMarkBase, kMarkCount);
  lock_call(fd, F_OFD_SETLK, &all);
}

enum class Gate { held, busy, absent };

// One try.  A file system that has no flock() of its own may refuse it outright (a network
// mount that emulates it with a whole-file byte lock refuses that on a read-only descriptor):
// the open then goes on without the gate, as it does past a gate held too long, never fails
// for it.
Gate try_gate(int fd) {
  if (retry_eintr([&] { return calls().flock(fd, LOCK_EX | LOCK_NB); }) == 0) return Gate::held;
  if (errno == EWOULDBLOCK) return Gate::busy;
  dos_trace("handle %d: no sharing gate here (%s); testing the marks without it", fd,
            std::strerror(errno));
  return Gate::absent;
}

Gate wait_for_gate(int fd, long long budget_us) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long interval_us = 2;
  for (;;) {
    const Gate gate = try_gate(fd);
    if (gate != Gate::busy) return gate;
    const long long left_us = budget_us - microseconds_since(start);
    if (left_us <= 0) {
      dos_trace("handle %d: the sharing gate stays held; testing the marks without it", fd);
      return gate;
    }
    pause_us(interval_us < left_us ? interval_us : left_us);
    if (interval_us < 500) interval_us *= 2;
  }
}

void release_gate(int fd) {
  retry_eintr([&] { return calls().flock(fd, LOCK_UN); });
}

// Sets this open's marks and looks for the marks of other opens that refuse it, as one step
// against every other open of this host where the gate can be had within `gate_budget_us`.
// What refused it, for the trace and the notes, in *why.
DosOpenError apply_sharing_mode(int fd, DosAccess access, std::uint16_t share,
                                long long gate_budget_us, const char** why) {
  DosShareMarks marks{};
  dos_share_marks(access, share, &marks);
  Gate gate = try_gate(fd);
  Probe found = Probe::free;
  if (gate == Gate::busy) {
    found = probe_marks(fd, marks.opposing);
    if (found == Probe::free) found = set_marks(fd, marks.own);
    if (found == Probe::free) found = probe_marks(fd, marks.opposing);
    if (found == Probe::free) return DosOpenError::none;
    if (found != Probe::failed) {
      release_marks(fd);
      gate = wait_for_gate(fd, gate_budget_us);
    }
  }
  if (found != Probe::failed) {
    found = set_marks(fd, marks.own);
    if (found == Probe::free) found = probe_marks(fd, marks.opposing);
  }
  // The host's reason for a request it refused outright, kept past the clean-up.
  const int failure = errno;
  if (found != Probe::free) release_marks(fd);
  if (gate == Gate::held) release_gate(fd);
  errno = failure;
  switch (found) {
    case Probe::free:
      return DosOpenError::none;
    case Probe::marked:
      *why = "another open's sharing mode";
      return DosOpenError::sharing_violation;
    case Probe::exclusive:
      *why = "an exclusive lock among the sharing marks (another host's open)";
      return DosOpenError::sharing_violation;
    case Probe::covered:
      *why = kCoveredMarks;
      if (tracing()) {
        dos_trace("handle %d: %s, held by %s", fd, kCoveredMarks,
                  lock_holder(fd, byte_range(F_WRLCK, kShareMarkBase, kMarkCount)).c_str());
      }
      return DosOpenError::sharing_violation;
    case Probe::failed:
      break;
  }
  *why = "the host refused a sharing mark";
  return DosOpenError::other;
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

// The DOS path whose last open waited out its window: the open that gets the file next ends
// that wait, even when it gets it at its first look.
std::string open_kept_waiting;

// `reason` stands for the host's words where the host refused nothing itself.
void note_open(DosNoteKind kind, const char* dos_path, const std::string& host_path,
               DosOpenError error, int host_errno, DosCreate create, std::uint32_t window_ms,
               const char* reason = "") {
  if (kind == DosNoteKind::waited) {
    open_kept_waiting = dos_path;
  } else if (kind == DosNoteKind::wait_over) {
    open_kept_waiting.clear();
  }
  if (!dos_noting()) return;
  const DriveWords words = drive_words(dos_path);
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::open;
  note.dos_path = dos_path != nullptr ? dos_path : "";
  note.host_path = host_path.c_str();
  note.error = error;
  note.host_reason = host_errno != 0 ? std::strerror(host_errno) : reason;
  note.foreign_lock = reason == kCoveredMarks;
  note.mapping = words.text.c_str();
  note.unmapped_drive = words.unmapped;
  note.create = create;
  note.waited_ms = kind == DosNoteKind::waited ? window_ms : 0;
  dos_note(note);
}

DosOpenError host_open(const char* dos_path, DosAccess access, DosCreate create,
                       std::uint16_t share, std::uint32_t window_ms, DosHandle* handle) {
  DosShareAllows allows;
  if (dos_path == nullptr || *dos_path == '\0' || !dos_share_allows(share, &allows) ||
      access > DosAccess::read_write || create > DosCreate::create_new) {
    dos_trace("open %s: %s", dos_path != nullptr ? dos_path : "(null)",
              dos_open_error_text(DosOpenError::invalid_request));
    note_open(DosNoteKind::failed, dos_path, {}, DosOpenError::invalid_request, 0, create, 0);
    return DosOpenError::invalid_request;
  }
  // Write access opens read-write on the host: the sharing marks are read locks, which a
  // write-only descriptor cannot hold.
  const int access_flags = access == DosAccess::read ? O_RDONLY : O_RDWR;
  const bool sharing = sharing_enabled();
  HostOpen host;
  int looks = 0;
  const char* refused_by = nullptr;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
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
    const long long left_us = window_ms * 1000LL - microseconds_since(start);
    const long long gate_budget_us = window_ms == 0 || left_us > kGateWaitUs ? kGateWaitUs
                                     : left_us < 0                           ? 0
                                                                             : left_us;
    DosOpenError sharing_error =
        sharing ? apply_sharing_mode(host.fd, access, share, gate_budget_us, &refused_by)
                : DosOpenError::none;
    // DOS nodes under dosemu2 keep their sharing modes elsewhere: an open counts only once
    // granted by both, and a refusal of either lets the other go.
    if (sharing && sharing_error == DosOpenError::none) {
      sharing_error = dosemu2_claim_for_handle(host.fd, host.host_path, access, share,
                                               gate_budget_us, &refused_by);
      if (sharing_error != DosOpenError::none) release_marks(host.fd);
    }
    // Only a byte-range lock request fails the sharing step this way: the file system refuses
    // them, and errno says how.
    if (sharing_error == DosOpenError::other) host.host_errno = errno;
    return std::pair{sharing_error, dos_open_error_is_transient(sharing_error)};
  });
  if (error == DosOpenError::none && create == DosCreate::create_or_truncate && !host.created &&
      retry_eintr([&] { return ftruncate(host.fd, 0); }) != 0) {
    host.host_errno = errno;
    dosemu2_release_handle(host.fd);
    close(host.fd);
    host.fd = -1;
    host.error = open_error_from_errno(host.host_errno);
    dos_trace("open %s: %s (%s)", dos_path, dos_open_error_text(host.error),
              std::strerror(host.host_errno));
    note_open(DosNoteKind::failed, dos_path, host.host_path, host.error, host.host_errno, create,
              0);
    return host.error;
  }
  if (error != DosOpenError::none) {
    if (host.fd >= 0) close(host.fd);
    const char* reason = host.host_errno != 0 ? std::strerror(host.host_errno)
                         : host.fd >= 0       ? refused_by
                                              : nullptr;
    dos_trace("open %s -> %s: %s%s%s, %d look%s", dos_path,
              host.host_path.empty() ? "?" : host.host_path.c_str(), dos_open_error_text(error),
              reason != nullptr ? ": " : "", reason != nullptr ? reason : "", looks,
              looks == 1 ? "" : "s");
    note_open(dos_open_error_is_transient(error) ? DosNoteKind::waited : DosNoteKind::failed,
              dos_path, host.host_path, error, host.host_errno, create, window_ms,
              refused_by == kCoveredMarks ? kCoveredMarks : "");
    return error;
  }
  if (looks > 1 || open_kept_waiting == dos_path) {
    note_open(DosNoteKind::wait_over, dos_path, host.host_path, error, 0, create, 0);
  }
  remember_handle(host.fd, access != DosAccess::read, dos_path, host.host_path);
  dos_trace("%s %s -> %s (%s, %s): handle %d, %d look%s", host.created ? "create" : "open",
            dos_path, host.host_path.c_str(), access == DosAccess::read ? "read" : "read/write",
            dos_share_text(share), host.fd, looks, looks == 1 ? "" : "s");
  *handle = host.fd;
  return DosOpenError::none;
}

void host_close(DosHandle handle) {
  forget_handle(handle);
  dosemu2_release_handle(handle);
  close(handle);
}

// A transfer that moved less than it was asked to: at the end of the file, or refused.
void note_short_transfer(DosNoteRequest request, DosHandle handle, std::uint64_t offset,
                         std::size_t size, std::int64_t moved) {
  const int host_errno = errno;
  const HandleState* state = handle_state(handle);
  if (!dos_noting() || state == nullptr) return;
  struct stat info;
  DosNote note;
  note.request = request;
  note.dos_path = state->dos_path.c_str();
  note.host_path = state->host_path.c_str();
  note.host_reason = moved < 0 ? std::strerror(host_errno) : "";
  note.offset = offset;
  note.length = size;
  note.moved = moved;
  note.file_length = fstat(handle, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
  dos_note(note);
}

std::int64_t host_read_at(DosHandle handle, std::uint64_t offset, void* buffer, std::size_t size) {
  const std::int64_t got =
      retry_eintr([&] { return pread(handle, buffer, size, static_cast<off_t>(offset)); });
  if (got < static_cast<std::int64_t>(size)) {
    note_short_transfer(DosNoteRequest::read, handle, offset, size, got);
  }
  return got;
}

std::int64_t host_write_at(DosHandle handle, std::uint64_t offset, const void* buffer,
                           std::size_t size) {
  const std::int64_t put =
      retry_eintr([&] { return pwrite(handle, buffer, size, static_cast<off_t>(offset)); });
  if (put < static_cast<std::int64_t>(size)) {
    note_short_transfer(DosNoteRequest::write, handle, offset, size, put);
  }
  return put;
}

std::int64_t host_file_length(DosHandle handle) {
  struct stat info;
  return fstat(handle, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

void note_lock(DosNoteKind kind, const HandleState* state, std::uint32_t offset,
               std::uint32_t length, const char* reason, std::uint32_t window_ms) {
  if (!dos_noting()) return;
  DosNote note;
  note.kind = kind;
  note.request = DosNoteRequest::lock;
  note.dos_path = state != nullptr ? state->dos_path.c_str() : "";
  note.host_path = state != nullptr ? state->host_path.c_str() : "";
  note.host_reason = reason;
  note.offset = offset;
  note.length = length;
  note.waited_ms = window_ms;
  dos_note(note);
}

// Who holds the lock that refuses `request`, for the trace of a wait: "" once it is gone.  The
// host names the process of a classic POSIX lock (a DOS node under an emulator); an
// open-file-description lock (another node of ours, or smbd holding a remote client's lock
// for it) it reports without one, so the processes' open files are searched for the
// description that holds it, which finds the smbd process serving a Samba client.  Processes
// of other users cannot be searched unless we are root.
std::string lock_holder(int fd, struct flock request) {
  if (lock_call(fd, F_OFD_GETLK, &request) != 0 || request.l_type == F_UNLCK) {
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
  const char* refusal = state == nullptr ? "not an open handle"
                                         : dos_lock_refusal(state->regions, offset, length, block);
  // Covers no byte; on the host a zero length means "to the end".
  if (refusal == nullptr && length == 0) return DosLockResult::granted;
  if (refusal != nullptr) {
    dos_trace("lock handle %d [%u, +%u): %s", handle, offset, length, refusal);
    note_lock(DosNoteKind::failed, state, offset, length, refusal, 0);
    return DosLockResult::invalid;
  }
  struct flock request =
      byte_range(state->writable ? F_WRLCK : F_RDLCK, static_cast<off_t>(offset), length);
  int looks = 0;
  int host_errno = 0;
  const DosLockResult result = within_window(window_ms, &looks, [&] {
    if (lock_call(handle, F_OFD_SETLK, &request) == 0) {
      return std::pair{DosLockResult::granted, false};
    }
    // Only another owner's lock is worth waiting for.  Anything else (ENOLCK from a full lock
    // table or a mount without a lock manager, EINVAL, EOPNOTSUPP) stays as it is.
    host_errno = errno;
    const bool conflict = host_errno == EAGAIN || host_errno == EACCES;
    return std::pair{conflict ? DosLockResult::conflict : DosLockResult::invalid, conflict};
  });
  if (result == DosLockResult::granted) {
    for (const DosRegion& region : dos_run_regions(offset, length, block)) {
      state->regions.push_back(region);
    }
    if (looks > 1 || state->kept_waiting) {
      note_lock(DosNoteKind::wait_over, state, offset, length, "", 0);
    }
  } else if (result == DosLockResult::conflict) {
    note_lock(DosNoteKind::waited, state, offset, length, "", window_ms);
  } else {
    note_lock(DosNoteKind::failed, state, offset, length, std::strerror(host_errno), 0);
  }
  state->kept_waiting = result == DosLockResult::conflict;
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
  if (state == nullptr || !dos_run_is_held(state->regions, offset, length, block)) {
    dos_trace("unlock handle %d [%u, +%u): no such region locked", handle, offset, length);
    return DosLockResult::invalid;
  }
  for (const DosRegion& region : dos_run_regions(offset, length, block)) {
    std::erase(state->regions, region);
  }
  struct flock request = byte_range(F_UNLCK, static_cast<off_t>(offset), length);
  return lock_call(handle, F_OFD_SETLK, &request) == 0 ? DosLockResult::granted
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

// Why the current directory has no DOS form, with the settings that decided it.
void note_no_current_dir(const std::string& cwd) {
  if (!dos_noting()) return;
  DosNote note;
  note.request = DosNoteRequest::current_dir;
  note.host_path = cwd.c_str();
  std::string words;
  const int drive = cwd.empty() ? -1 : dos_drive_containing(drive_map(), cwd);
  if (cwd.empty()) {
    note.cwd = DosCwdTrouble::unreadable;
  } else if (drive < 0) {
    note.cwd = DosCwdTrouble::outside;
    const std::array<const char*, 26> settings = drive_settings();
    for (std::size_t letter = 0; letter < 26; ++letter) {
      if (drive_map().roots[letter].empty()) continue;
      if (!words.empty()) words += ", ";
      words += drive_setting_words(letter, settings[letter]);
    }
  } else {
    note.cwd = DosCwdTrouble::too_long;
    const auto letter = static_cast<std::size_t>(drive);
    words = drive_setting_words(letter, drive_settings()[letter]);
  }
  note.mapping = words.c_str();
  dos_note(note);
}

bool host_current_dir(char* buffer, std::size_t size) {
  std::string dos_dir;
  const std::string cwd = host_cwd();
  if (cwd.empty() || !dos_dir_from_host(drive_map(), cwd, &dos_dir) || dos_dir.size() >= size) {
    note_no_current_dir(cwd);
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

// What a file test found in place of a file.
void note_no_file(const char* dos_path, const DosResolved& resolved) {
  if (!dos_noting()) return;
  const DriveWords words = drive_words(dos_path);
  DosNote note;
  note.request = DosNoteRequest::file_test;
  note.dos_path = dos_path;
  note.host_path = resolved.error == DosOpenError::none ? resolved.host_path.c_str() : "";
  note.error = resolved.error;
  struct stat info;
  if (note.error == DosOpenError::none) {
    if (stat(resolved.host_path.c_str(), &info) == 0) {
      note.error = S_ISDIR(info.st_mode) ? DosOpenError::is_directory : DosOpenError::other;
    } else {
      note.error = DosOpenError::not_found;
      note.host_reason = std::strerror(errno);
    }
  }
  note.mapping = words.text.c_str();
  note.unmapped_drive = words.unmapped;
  dos_note(note);
}

bool host_file_exists(const char* dos_path) {
  struct stat info;
  DosResolved resolved;
  const bool present = stat_dos_file(dos_path, &info, &resolved);
  dos_trace("path %s -> %s: %s", dos_path,
            resolved.error == DosOpenError::none ? resolved.host_path.c_str()
                                                 : dos_open_error_text(resolved.error),
            present ? "present" : "absent");
  if (!present) note_no_file(dos_path, resolved);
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

const DosUnixCalls& dos_unix_real_calls() {
  static constexpr DosUnixCalls kReal = {
      .fcntl_lock = [](int fd, int command,
                       struct flock* request) { return fcntl(fd, command, request); },
      .flock = [](int fd, int operation) { return flock(fd, operation); },
  };
  return kReal;
}

const DosUnixCalls* dos_unix_install_calls(const DosUnixCalls* calls) {
  const DosUnixCalls* previous = installed_calls;
  installed_calls = calls;
  return previous;
}
