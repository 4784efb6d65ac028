// The DOS services on a Linux host: the primitives that the frame (dos/frame.cpp) fills the
// table with, over open-file-description locks.
//
// Divisions, in the same order on both hosts:
// - The calls beneath, and settings
// - The host's words for its errors
// - Time
// - Open
// - Sharing marks
// - Region locks
// - Transfers and what an open file is
// - Paths without an open
//
// See dos.h for the model.  Two details matter most here:
// - Region locks and sharing marks are F_OFD_SETLK locks, never classic F_SETLK locks
//   (dropped when any descriptor of the file closes) and never flock() (which does not
//   conflict with the byte-range locks that DOS nodes under an emulator take).  The one
//   flock() is the sharing gate, for exactly that reason: no byte-range lock can stand in it.
// - An open that empties a file ("w", "w+") creates it without O_TRUNC, and the frame empties
//   it only after its sharing check has passed: a refused open must not destroy another node's
//   data.  A refused open keeps its descriptor for the next look, where only the marks are
//   asked about again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/posix.h"
#include "dos/regions.h"

namespace {

// ---------------------------------------------------------------------------------------
// The calls beneath, and settings
// ---------------------------------------------------------------------------------------

using dos_linux::pause_us;
using dos_linux::retry_eintr;
using dos_linux::stat_of;

const DosLinuxCalls* installed_calls = nullptr;

const DosLinuxCalls& calls() {
  return installed_calls != nullptr ? *installed_calls : dos_linux_real_calls();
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

int fd_of(DosHostFile file) {
  return static_cast<int>(file);
}

DosHostError error_number(int error) {
  return static_cast<DosHostError>(error);
}

}  // namespace

bool dos_own::tracing() {
  return dos_setting_on("TARNWICK_TRACE", std::getenv("TARNWICK_TRACE"), false);
}

std::vector<std::string> dos_own::environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

const bool dos_own::kSettingCaseMatters = true;

bool dos_own::sharing() {
  return dos_setting_on("TARNWICK_SHARE", std::getenv("TARNWICK_SHARE"), true);
}

// Empty when the process has no current directory it can name: deleted, or longer than the
// host reports.
std::string dos_own::current_dir() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return {};
  return buffer;
}

namespace {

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

}  // namespace

// The drive roots' real paths cost a readlink per component of each root, so they are taken
// once per value of the settings: the settings belong to the sysop and may change between two
// calls (the tests change them), but looking at them costs only a pass over the environment.
const DosDriveMap& dos_own::drives() {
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

namespace {

// The current directory is asked for only when the path needs it: it belongs to the process
// and may change between two calls.
std::string cwd_for(const char* dos_path) {
  return dos_path_uses_current_dir(dos_path) ? dos_own::current_dir() : std::string{};
}

}  // namespace

// An unset C: is the host root here; an unset other letter stands for nothing.
DosDriveWords dos_own::drive_words(std::size_t drive) {
  const char* setting = drive_settings()[drive];
  const std::string name = std::string("TARNWICK_DRIVE_") + static_cast<char>('A' + drive);
  DosDriveWords words;
  words.unmapped = dos_own::drives().roots[drive].empty();
  if (setting != nullptr && *setting != '\0') {
    words.text = name + "=" + setting;
    return words;
  }
  const std::string missing = name + (setting == nullptr ? " is not set" : " is empty");
  words.text = drive == 2 ? missing + ", so C: is /" : missing;
  return words;
}

// Every drive that stands for a directory could have held it.
bool dos_own::drive_listed(std::size_t drive, const DosDriveMap& drives) {
  return !drives.roots[drive].empty();
}

namespace {

bool ends_in_separator(const std::string& host_path) {
  return host_path.size() > 1 && host_path.back() == '/';
}

// ---------------------------------------------------------------------------------------
// The host's words for its errors
// ---------------------------------------------------------------------------------------

}  // namespace

std::string dos_own::error_text(DosHostError error) {
  return std::strerror(static_cast<int>(error));
}

const char* const dos_own::kRefusalBefore = " (";
const char* const dos_own::kRefusalAfter = ")";

std::string dos_own::reason(DosOpenError, DosHostError error) {
  return error != 0 ? std::strerror(static_cast<int>(error)) : "";
}

DosOpenError dos_own::open_error(DosHostError error) {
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
void dos_own::pause(std::size_t look, long long left_us) {
  static constexpr long kIntervalsUs[] = {20, 50, 100, 200, 500};
  constexpr long kLongestIntervalUs = 1000;
  long long interval_us = look < std::size(kIntervalsUs) ? kIntervalsUs[look] : kLongestIntervalUs;
  pause_us(interval_us < left_us ? interval_us : left_us);
}

long long dos_own::now_us() {
  return dos_linux::monotonic_us();
}

void dos_own::sleep_ms(std::uint32_t milliseconds) {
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
  const DosResolved spelled = dos_spelled_path(dos_own::drives(), cwd_for(dos_path), dos_path);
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

  const DosResolved resolved = dos_resolve_path(dos_own::drives(), cwd_for(dos_path), dos_path);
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

// A DOS handle is the descriptor itself, and write access opens it read-write (above).
const bool dos_own::kHandlesAreFiles = true;
const DosHandle dos_own::kFirstHandle = 0;
const bool dos_own::kWritesAlone = false;

// Write access opens read-write on the host: the sharing marks are read locks, which a
// write-only descriptor cannot hold.  A descriptor open for writing is never a directory's;
// one for reading may be, and is refused as one.
DosHostOpen dos_own::open_file(const char* dos_path, DosAccess access, DosCreate create,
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

bool dos_own::truncate_file(DosHostFile file, DosHostError* error) {
  if (retry_eintr([&] { return ftruncate(fd_of(file), 0); }) == 0) return true;
  *error = error_number(errno);
  return false;
}

void dos_own::close_file(DosHostFile file) {
  dosemu2_release_handle(fd_of(file));
  close(fd_of(file));
}

namespace {

// ---------------------------------------------------------------------------------------
// Sharing marks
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
// another program can cover the gate, and the gate never stands in any node's region lock.  The
// gate is invisible to Windows and over SMB, which is why the marks alone must hold between hosts.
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
constexpr const char* kCoveredMarks = kDosCoveredMarks;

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
  if (dos_linux::flock_within(fd, LOCK_EX, budget_us)) return Gate::held;
  if (errno != EWOULDBLOCK) {
    dos_trace("handle %d: no sharing gate here (%s); testing the marks without it", fd,
              std::strerror(errno));
    return Gate::absent;
  }
  dos_trace("handle %d: the sharing gate stays held; testing the marks without it", fd);
  return Gate::busy;
}

void release_gate(int fd) {
  retry_eintr([&] { return calls().flock(fd, LOCK_UN); });
}

// DOS nodes under dosemu2 keep their sharing modes elsewhere: an open counts only once both have
// granted it, and a refusal there lets our marks go.  It is asked once the gate is let go:
// dosemu2 takes a blocking flock() of the data file around every record-lock request of its
// nodes, so the gate held through the claim would stall their I/O on the file.  The claim's
// wait for dosemu2's per-file lock (which two opens of ours may meet at, for microseconds) is
// what is left of the window, and at least the gate's budget.
DosOpenError claim_for_dosemu2(int fd, const std::string& host_path, DosAccess access,
                               std::uint16_t share, long long claim_budget_us, const char** why) {
  // Switched off, there is nothing to look for: not even who we are.
  if (dos_switch_word(std::getenv("TARNWICK_DOSEMU2_SHARE")) == DosSwitch::off) {
    return DosOpenError::none;
  }
  const DosOpenError claimed =
      dosemu2_claim_for_handle(fd, host_path, access, share, claim_budget_us, why);
  if (claimed != DosOpenError::none) release_marks(fd);
  return claimed;
}

// Sets this open's marks and looks for the marks of other opens that refuse it, as one step
// against every other open of this host where the gate can be had within `gate_budget_us`; then
// claims the open in dosemu2's lock directories within `claim_budget_us`.  What refused it, for
// the trace and the notes, in *why.
DosOpenError apply_sharing_mode(int fd, const std::string& host_path, DosAccess access,
                                std::uint16_t share, long long gate_budget_us,
                                long long claim_budget_us, const char** why) {
  DosShareMarks marks{};
  dos_share_marks(access, share, &marks);
  Gate gate = try_gate(fd);
  Probe found = Probe::free;
  bool decided = false;  // without the gate
  if (gate == Gate::busy) {
    found = probe_marks(fd, marks.opposing);
    if (found == Probe::free) found = set_marks(fd, marks.own);
    if (found == Probe::free) found = probe_marks(fd, marks.opposing);
    decided = found == Probe::free;
    if (!decided && found != Probe::failed) {
      release_marks(fd);
      gate = wait_for_gate(fd, gate_budget_us);
    }
  }
  if (!decided && found != Probe::failed) {
    found = set_marks(fd, marks.own);
    if (found == Probe::free) found = probe_marks(fd, marks.opposing);
  }
  // The host's reason for a request it refused outright, kept past the clean-up.
  const int failure = errno;
  if (found != Probe::free) release_marks(fd);
  if (gate == Gate::held) release_gate(fd);
  errno = failure;
  const DosOpenError claimed =
      found == Probe::free ? claim_for_dosemu2(fd, host_path, access, share, claim_budget_us, why)
                           : DosOpenError::none;
  switch (found) {
    case Probe::free:
      return claimed;
    case Probe::marked:
      *why = "another open's sharing mode";
      return DosOpenError::sharing_violation;
    case Probe::exclusive:
      *why = "an exclusive lock among the sharing marks (another host's open)";
      return DosOpenError::sharing_violation;
    case Probe::covered:
      *why = kCoveredMarks;
      if (dos_own::tracing()) {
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

}  // namespace

// One look's sharing step; the gate's budget and the claim's come out of what is left of the
// window.
DosHostSharing dos_own::share(DosHostFile file, const std::string& host_path, DosAccess access,
                              std::uint16_t share, bool, std::uint32_t window_ms,
                              long long left_us) {
  const long long gate_budget_us = window_ms == 0 || left_us > kGateWaitUs ? kGateWaitUs
                                   : left_us < 0                           ? 0
                                                                           : left_us;
  const long long claim_budget_us = left_us > kGateWaitUs ? left_us : kGateWaitUs;
  dosemu2_forget_refusal();
  DosHostSharing step;
  step.error = apply_sharing_mode(fd_of(file), host_path, access, share, gate_budget_us,
                                  claim_budget_us, &step.why);
  // Only a byte-range lock request fails the sharing step this way: the file system refuses
  // them, and errno says how.
  if (step.error == DosOpenError::other) step.host_error = error_number(errno);
  return step;
}

// A refused open keeps its descriptor for the next look, where only the marks are asked about
// again: it holds no share flags that could keep another open out.
const bool dos_own::kKeepsFileBetweenLooks = true;

namespace {

// ---------------------------------------------------------------------------------------
// Region locks
// ---------------------------------------------------------------------------------------

// The machine at the other end of a server process's established TCP connection ("" when it
// has none we may see): for smbd, the SMB client whose lock it holds.  Its descriptors name
// their sockets by inode, which the process's own view of the TCP tables pairs with the peer's
// address; both are readable wherever its open files were (the search that found it).
std::string tcp_peer(long pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::vector<unsigned long> sockets;
  if (DIR* descriptors = opendir((process + "/fd").c_str())) {
    while (const dirent* descriptor = readdir(descriptors)) {
      char target[64];
      const std::string link = process + "/fd/" + descriptor->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) sockets.push_back(inode);
    }
    closedir(descriptors);
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::FILE* connections = std::fopen((process + table).c_str(), "re");
    if (connections == nullptr) continue;
    char line[512];
    std::string peer;
    // "0: 0100007F:01BD 0A01A8C0:C35A 01 ... uid timeout inode": addresses in hex, in the
    // host's byte order word by word; state 01 is established.
    while (peer.empty() && std::fgets(line, sizeof line, connections) != nullptr) {
      char remote[40];
      unsigned state = 0;
      unsigned long inode = 0;
      if (std::sscanf(line, " %*s %*s %39[0-9A-Fa-f]:%*x %x %*s %*s %*s %*s %*s %lu", remote,
                      &state, &inode) != 3 ||
          state != 1) {
        continue;
      }
      bool ours = false;
      for (const unsigned long socket : sockets) ours = ours || socket == inode;
      if (!ours) continue;
      const std::size_t digits = std::strlen(remote);
      unsigned char bytes[16] = {};
      for (std::size_t word = 0; word * 8 < digits && word < 4; ++word) {
        const unsigned long value =
            std::strtoul(std::string(remote + word * 8, 8).c_str(), nullptr, 16);
        for (std::size_t i = 0; i < 4; ++i) {
          bytes[word * 4 + i] = static_cast<unsigned char>(value >> (8 * i));
        }
      }
      const bool mapped_v4 =
          digits == 32 && std::memcmp(bytes, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
      char text[64];
      if (digits == 8 || mapped_v4) {
        const unsigned char* v4 = digits == 8 ? bytes : bytes + 12;
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
      } else if (digits == 32) {
        std::string six;
        for (std::size_t i = 0; i < 16; i += 2) {
          char group[8];
          std::snprintf(group, sizeof group, "%s%x", i == 0 ? "" : ":",
                        static_cast<unsigned>(bytes[i] << 8 | bytes[i + 1]));
          six += group;
        }
        std::snprintf(text, sizeof text, "%s", six.c_str());
      } else {
        continue;
      }
      peer = text;
    }
    std::fclose(connections);
    if (!peer.empty()) return peer;
  }
  return {};
}

// Who holds the lock that refuses `request`, for the trace of a wait: "" once it is gone.  The
// host names the process of a classic POSIX lock (a DOS node under an emulator); an
// open-file-description lock (another node of ours, or smbd holding a remote client's lock
// for it) it reports without one, so the processes' open files are searched for the
// description that holds it, which finds the smbd process serving a Samba client, and through
// its connection the client's address.  Processes of other users cannot be searched unless we
// are root (nor can smbd's, which runs as root), and then the process goes unnamed.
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
    // A Samba server process holds the locks of the client it serves.
    const std::string client = std::strncmp(name, "smbd", 4) == 0 ? tcp_peer(pid) : "";
    return "pid " + std::to_string(pid) + " (" + name + ")" +
           (client.empty() ? "" : ", serving the client at " + client);
  };
  if (request.l_pid > 0) return named(request.l_pid);
  struct stat info;
  if (stat_of(fd, &info) != 0) return "an open file description, process unknown";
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
  if (!found.empty()) return found;
  // Only root may look into the open files of another user's process: said, since a Samba
  // client's lock is held by smbd, which runs as root.
  return geteuid() == 0 ? "an open file description of a process not found here"
                        : "an open file description of another user's process: run as root to "
                          "name it (a Samba client's lock is held by smbd, which runs as root)";
}

}  // namespace

// The host merges a handle's adjacent locks, so a run of regions is one host lock, granted
// whole or not at all.  Only another owner's lock is worth waiting for.  Anything else (ENOLCK
// from a full lock table or a mount without a lock manager, EINVAL, EOPNOTSUPP) stays as it is.
DosHostLock dos_own::lock_region(DosHostFile file, bool exclusive, DosRegion region,
                                 DosHostError* error) {
  struct flock request =
      byte_range(exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(region.offset), region.length);
  if (lock_call(fd_of(file), F_OFD_SETLK, &request) == 0) return DosHostLock::granted;
  *error = error_number(errno);
  return errno == EAGAIN || errno == EACCES ? DosHostLock::held_elsewhere : DosHostLock::failed;
}

const bool dos_own::kRunIsOneLock = true;

bool dos_own::unlock_region(DosHostFile file, DosRegion region, DosHostError* error) {
  struct flock request = byte_range(F_UNLCK, static_cast<off_t>(region.offset), region.length);
  if (lock_call(fd_of(file), F_OFD_SETLK, &request) == 0) return true;
  *error = error_number(errno);
  return false;
}

const bool dos_own::kTracesUnlockRefusals = false;

std::string dos_own::holder_of(DosHostFile file, bool exclusive, DosRegion region) {
  return lock_holder(fd_of(file), byte_range(exclusive ? F_WRLCK : F_RDLCK,
                                             static_cast<off_t>(region.offset), region.length));
}

// The refused open kept its descriptor and let its own marks go, so every lock the host reports
// on a mark it opposes is another's: a mark of another open, or a lock that covers the marks.
std::string dos_own::open_holder_of(DosHostFile file, DosAccess access, std::uint16_t share) {
  DosShareMarks marks{};
  if (file == kDosNoHostFile || !dos_share_marks(access, share, &marks)) return {};
  for (unsigned mark = 0; mark < kMarkCount; ++mark) {
    if ((marks.opposing & (1u << mark)) == 0) continue;
    std::string holder = lock_holder(fd_of(file), byte_range(F_WRLCK, kShareMarkBase + mark, 1));
    if (!holder.empty()) return holder;
  }
  // No mark in the way: a DOS node's claim in dosemu2's lock directories, where it refused.
  return dosemu2_refusal_holder();
}

namespace {

// ---------------------------------------------------------------------------------------
// Transfers and what an open file is
// ---------------------------------------------------------------------------------------

}  // namespace

std::int64_t dos_own::read_at(DosHostFile file, std::uint64_t offset, void* buffer,
                              std::size_t size, DosHostError* error) {
  const std::int64_t got =
      retry_eintr([&] { return pread(fd_of(file), buffer, size, static_cast<off_t>(offset)); });
  if (got < 0) *error = error_number(errno);
  return got;
}

std::int64_t dos_own::write_at(DosHostFile file, std::uint64_t offset, const void* buffer,
                               std::size_t size, DosHostError* error) {
  const std::int64_t put =
      retry_eintr([&] { return pwrite(fd_of(file), buffer, size, static_cast<off_t>(offset)); });
  if (put < 0) *error = error_number(errno);
  return put;
}

std::int64_t dos_own::copy_range(DosHostFile from, std::uint64_t from_offset, DosHostFile to,
                                 std::uint64_t to_offset, std::size_t size) {
  auto in = static_cast<off_t>(from_offset);
  auto out = static_cast<off_t>(to_offset);
  return retry_eintr([&] { return copy_file_range(fd_of(from), &in, fd_of(to), &out, size, 0); });
}

std::int64_t dos_own::file_length(DosHostFile file) {
  struct stat info;
  return stat_of(fd_of(file), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

namespace {

DosFileId file_id_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

bool dos_own::file_id(DosHostFile file, DosFileId* id) {
  struct stat info;
  if (stat_of(fd_of(file), &info) != 0) return false;
  *id = file_id_of(info);
  return true;
}

bool dos_own::modified(DosHostFile file, std::tm* local) {
  struct stat info;
  return stat_of(fd_of(file), &info) == 0 && localtime_r(&info.st_mtime, local) != nullptr;
}

bool dos_own::set_modified(DosHostFile file, std::time_t when) {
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
  *resolved = dos_spelled_path(dos_own::drives(), cwd, dos_path);
  if (resolved->error != DosOpenError::none) return false;
  if (stat_of(resolved->host_path, info) != 0) {
    *resolved = dos_resolve_path(dos_own::drives(), cwd, dos_path);
    if (resolved->error != DosOpenError::none || stat_of(resolved->host_path, info) != 0) {
      return false;
    }
  }
  return !S_ISDIR(info->st_mode);
}

}  // namespace

DosHostFileTest dos_own::file_test(const char* dos_path, bool why_absent) {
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

bool dos_own::path_id(const char* dos_path, DosFileId* id) {
  struct stat info;
  DosResolved resolved;
  if (!stat_dos_file(dos_path, &info, &resolved)) return false;
  *id = file_id_of(info);
  return true;
}

namespace {

// The fields of a mountinfo line, split at spaces ("36 35 0:52 / /mnt rw - fuse.sshfs host:
// rw,user_id=1000"): the mount's own options are the sixth, and after the lone "-" come the
// file system's type, its source and its own options.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find_first_of(" \n");
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// The mountinfo line of the file system with this device number, "" where none is found.
std::string mountinfo_line(dev_t device) {
  std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return {};
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string found;
  char line[4096];
  while (found.empty() && std::fgets(line, sizeof line, table) != nullptr) {
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() > 2 && fields[2] == wanted) found = line;
  }
  std::fclose(table);
  return found;
}

constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;

}  // namespace

std::string dos_linux_local_locks(unsigned long f_type, std::string_view mountinfo_line) {
  const std::vector<std::string_view> fields = fields_of(mountinfo_line);
  std::string_view type;
  std::string_view mount_options;
  std::string_view fs_options;
  for (std::size_t i = 6; i < fields.size(); ++i) {
    if (fields[i] != "-") continue;
    mount_options = fields[5];
    if (i + 1 < fields.size()) type = fields[i + 1];
    if (i + 3 < fields.size()) fs_options = fields[i + 3];
    break;
  }
  const auto either = [&](std::string_view option) {
    return has_option(mount_options, option) || has_option(fs_options, option);
  };
  if (f_type == kFuseMagic) {
    // A disk of this machine's own (fuseblk): another machine reaches it only through a server
    // here, whose locks are this kernel's too.
    if (type == "fuseblk") return {};
    return "a FUSE file system (" + std::string(type.empty() ? "fuse" : type) +
           ") keeps every lock in this machine's kernel; it forwards none to the machines "
           "behind it";
  }
  if (f_type == kNfsMagic) {
    for (const char* option : {"nolock", "local_lock=posix", "local_lock=all"}) {
      if (either(option)) {
        return std::string("an NFS mount with ") + option +
               " keeps its byte-range locks on this machine; the server never sees them";
      }
    }
    return {};
  }
  if ((f_type == kCifsMagic || f_type == kSmb2Magic) && either("nobrl")) {
    return "an SMB mount with nobrl sends no byte-range lock to the server";
  }
  return {};
}

// Only the kinds of file system that may keep their locks here cost a read of the mount table.
std::string dos_own::local_locks(DosHostFile file) {
  struct statfs fs;
  struct stat info;
  if (retry_eintr([&] { return calls().fstatfs(fd_of(file), &fs); }) != 0) return {};
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type != kFuseMagic && type != kNfsMagic && type != kCifsMagic && type != kSmb2Magic) {
    return {};
  }
  if (stat_of(fd_of(file), &info) != 0) return {};
  std::string why = dos_linux_local_locks(type, mountinfo_line(info.st_dev));
  if (why.empty() ||
      dos_setting_on("TARNWICK_LOCAL_LOCKS_OK", std::getenv("TARNWICK_LOCAL_LOCKS_OK"), false)) {
    return {};
  }
  return why;
}

// A DOS program reads the host's bytes of a name as they are.
bool dos_own::dos_bytes(const std::string& dos_dir, std::string* bytes) {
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
  return calls();
}

const DosLinuxCalls* dos_linux_install_calls(const DosLinuxCalls* calls) {
  const DosLinuxCalls* previous = installed_calls;
  installed_calls = calls;
  return previous;
}
