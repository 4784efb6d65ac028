// The Linux host's part in dosemu2's emulation of DOS sharing modes.
//
// What a dosemu2 node does, as read from dosemu2 at commit 50ee2fd11 (2024-10-21; its
// src/dosext/mfs/share.c, src/base/lib/misc/shlock.c, src/base/init/config.c,
// src/base/core/priv.c), and what we do to take part:
//
// Where.  A node keeps its lock directories under one base per Unix user: /tmp/dosemu2_<uid>,
// or /tmp/dosemu2_<uid>_<owner> when the binary runs setuid to another user <owner> (not root).
// A node makes its base when it starts (mkdir, mode 0755; a setuid one as the user who started
// it, with an access list giving <owner> the run of it) and never removes it.  Under the base,
// "dosemu2_ex" holds the per-file exclusive locks and "dosemu2_sh" the held kinds; both are
// made and removed as names come and go.
//
// Which bases we claim in (dosemu2_bases.cpp), by TARNWICK_DOSEMU2_SHARE:
// - unset, empty or "auto": every base under /tmp that this process may claim in, found by one
//   listing of /tmp per process and kept: each directory named dosemu2_<digits> or
//   dosemu2_<digits>_<digits> (not a link: /tmp is anyone's to write) that this process's user
//   owns, or, where the second number is that user, may write by the node's access list; as
//   root, every user's.  A base whose owner is none of the users its name gives is not one a
//   node of that user made (a node takes a base that exists whoever made it): it is passed over
//   and said in the trace, neither claimed in nor warned of.  A base of another user that we may
//   not claim in is said once, through the notes: whose nodes, that sharing modes between them
//   and this run are not enforced, and to run as that user or as root.
//   At boot no base exists until a node starts, and an open that claims nothing is invisible to
//   a node that starts after it.  So where this process's own base (dosemu2_<uid>) is missing
//   and a node could start here (a "dosemu" or "dosemu2.bin" on the PATH, looked for only then,
//   once per process), the open makes it as a node makes it, so that a later node finds our
//   claims in it.  As root the base of each user owning a drive's directory (the DOS nodes'
//   user, never root) is made too, theirs from the start: a directory that is theirs, mode
//   0755, renamed into place only if no node made one meanwhile, since a node of theirs cannot
//   make entries in a base of root's and would fail every open.  What the look found is kept
//   for the life of the process (a run of the command is short): a base that appears later,
//   another user's node starting for the first time since boot, is met by the next run.
// - a word for on (1, yes, true, on; any case): as auto, but the bases are made whether or not
//   dosemu2 is found: DOS nodes run here.
// - a word for off (0, no, false, off): none; sharing modes are not enforced against DOS nodes.
// - an absolute directory: that base, made when missing as a node makes it.  Where it cannot be
//   made (its parent missing, say), every open fails with words naming the setting and what is
//   missing: a base the sysop named is where the nodes claim, and an open that claimed nowhere
//   could be granted beside one of theirs.
// - anything else (a misspelt word, a relative directory): said once, through the notes, and
//   taken as auto.
//
// Names.  A file's name is its host path with every '/' turned into '\', all in one directory
// entry.  A node's host path is the drive's directory as $_hdimage spells it (not resolved: a
// symbolic link in it stays; "." and empty components go and ".." takes the one before it off;
// a relative one is taken under the emulator's image directory) followed by the DOS path's
// components as the host spells them (a component found in another case takes the host's
// spelling; symbolic links below the root stay links).  Ours is made the same way: the drive's
// directory as its TARNWICK_DRIVE_<L> setting spells it, normalised so (a relative setting
// under our current directory), followed by the host's spelling below the root.  So the two
// sides meet wherever the two settings are spelt alike, through links or not; spelt otherwise
// (one the real path, the other through a link) they name the file differently and neither sees
// the other.  A kind of open is the name with ".compat", ".noncompat", ".denyR", ".denyW", ".R"
// or ".W" after it; the bare name means "open" (a node refuses to delete, rename or change the
// attributes of a file whose bare name is held).
//
// How a node holds a name.  A name is a directory <area>/<name>, held by keeping it open under
// flock(): shared for a claim, exclusive for the per-file lock and for a test.  For every claim
// and every test the node makes a temporary directory <base>/<name>.XXXXXX (mode 0770) with a
// marker file LCK..<pid>_XXXXXX in it, locked exclusive for as long as it holds the name; it
// renames the temporary directory to the name, or where the name exists and is not empty moves
// only the marker in and removes the temporary directory.  Then it removes every marker in the
// name that it can lock shared (a dead holder's; its "gc"), opens the name and flock()s it.
// Letting go: it removes its marker, closes it, tries rmdir() of the name (which fails while
// anything is in it), closes the name and tries rmdir() of <area>.  A test is a non-blocking
// exclusive flock() made that way and let go at once; where the node cannot make the
// directories (a name too long) its test counts the kind as held and its claim of it is left
// out.  A name is held when an exclusive flock() of its directory is refused.
//
// An open of a node.  Under the file's exclusive lock (dosemu2_ex/<name>, which a node waits
// for without limit), a node checks the kinds its open conflicts with, claims its own, claims
// the bare name, and then lets the exclusive lock go.  A compatibility-mode open is refused by a
// held "noncompat" and claims "compat"; any other open is refused by a held "compat", by "denyR"
// if it reads, "denyW" if it writes, "R" if it denies reading and "W" if it denies writing, and
// claims "noncompat" with those of "R", "W", "denyR" and "denyW" that it does.  So two
// compatibility-mode opens of two nodes share the file.  A node also lets in a read-only
// compatibility open that this refuses where neither "denyR" nor "W" is held, and a read-only
// open that does not deny reading where "compat" is held and "W" is not; such an open claims
// the bare name alone.  Its delete, rename and attribute change test the bare name under the
// same exclusive lock.
//
// How we hold a name.  A name's directory nobody holds under flock() is free whatever it
// contains, so ours are made once and stay: each directory we use holds a directory of ours,
// ".tarnwick", which keeps it from ever being empty.  A node's rmdir() of the name or of the
// area then fails as it does while another node holds it, its gc looks only at LCK.. markers
// and so leaves ours alone, and its claims and tests move their markers in beside ours.  We
// open a name through "<name>/.tarnwick/..", which gives the name's directory and proves in the
// same call that our keeper is in it (so it cannot be removed under our lock); only where that
// fails do we make it, as a node makes a name (a temporary directory <base>/<name>.XXXXXX
// holding the keeper renamed into place, or the keeper alone put into a name that exists).  We
// make no marker: a claim is a shared flock() of the name's directory, nothing more, and a test
// a non-blocking exclusive one let go at once.
//
// What we leave in a base: <area>/<name>/.tarnwick for every name (kind and bare) and every
// per-file lock name of a file that an open of ours has claimed, with <area> itself, and
// nothing else.  It is harmless: held by no flock() it refuses no node and no open of ours, a
// node's claims and tests of those names work beside it as beside another holder's entries, and
// it grows only with the number of distinct files our nodes open (a BBS's fixed set), a few
// hundred bytes of directory each.  /tmp's cleaning at boot sweeps it, as it sweeps the base; a
// sysop may remove a base's contents whenever no node of either kind is running.  A killed
// node's markers left in such a name stay until a node's gc of that name, as they always have.
// A killed holder's temporary directories <base>/<name>.XXXXXX, which no node removes, we sweep:
// the first claim in a base of each of our processes (and again every ten minutes in a long one)
// lists the base where its link count says more is in it than the two areas, and removes each
// temporary directory untouched for ten minutes in which no marker is locked (a live holder
// keeps one for microseconds).
//
// Our opens.  We treat compatibility mode as deny all, among our own nodes and here: every open
// of ours makes the checks of a non-compatibility open with its deny bits (deny all for
// compatibility mode) and claims "noncompat" and its kinds, then the bare name.  So a DOS node's
// open and ours are refused exactly as DOS refuses two opens of two machines, both ways, but
// for the node's own exceptions above: a DOS node's read-only compatibility open gets in beside
// our read-only opens that do not deny reading, and beside such a DOS open our opens see only
// the bare name (a later open of ours that denies reading or writing is not refused by it).  Two
// compatibility-mode opens, one a DOS node's and one ours, are refused both ways, where two DOS
// nodes share: of the 15 x 15 pairs, 12 x 12 follow DOS's table between machines and the 3 x 3
// compatibility pairs follow our rule.  At each path length we claim and check exactly the
// names a node can make (the name, a '.', the kind and the temporary directory's ".XXXXXX" in
// one entry): a kind too long for a node is one no node holds, so our check passes it and our
// claim leaves it out (a node's own test of it refuses the node); a file whose bare name is too
// long no node can open at all, and there we claim nothing.
//
// One open of ours, per base, and its calls where every name is there already (what
// bench/ measures against): open() of the per-file lock's name and of each name it claims
// (through the keeper); flock(LOCK_EX | LOCK_NB) of the per-file lock, again within the wait
// while a node holds it; for each kind it is refused by, open() of the name (ENOENT: free, the
// usual case), and where it is there flock(LOCK_EX | LOCK_NB) and close(); flock(LOCK_SH |
// LOCK_NB) of each name it claims; close() of the per-file lock.  Its release is one
// close_range() of the claimed names' descriptors, which are consecutive where nothing else
// opened a file in between (a close() each where they are not).  A read/write deny-none open:
// 5 opens, 3 kind opens, 5 flocks, 1 close, and 1 close_range at release, 15 calls.  Once per
// process and base come a stat() of the base for its owner and one for the sweep below (a listing
// only where it finds more than the two areas). The exclusive lock is held only for the tests and
// the claims, a few microseconds.
//
// Our rule between our own check-and-claim and our marks.  Our marks decide between our nodes
// (and Windows nodes), the lock directories between ours and dosemu2's: an open counts only
// when both are granted, and a refusal here lets the marks go.  The check-and-claim is made once
// the marks are set and looked at and the host's gate (its flock() of the data file) is let go,
// because dosemu2 takes a blocking flock() of the same file around every 5Ch and every read or
// write lock test: holding the gate through the claim would stall the DOS nodes' I/O for it.
// Two opens of ours may meet at dosemu2's per-file lock instead; that is a wait of a few
// microseconds, and a wait for it is a wait within the open's window (at least the host's gate
// budget for a window of 0), never a refusal by another open's sharing mode.  A node stopped
// while it holds that lock refuses us only once the window is out.
//
// Other builds.  The tag dosemu2-2.0pre9 (January 2022) and builds near it used another
// protocol (one-byte read locks at 2^32 + 0..5 on the file, an exclusive flock() of the parent
// directory during an open), which this does not speak.  Builds from mid-2023 to mid-2024 kept
// the same lock directories directly under /tmp (no per-user base): set
// TARNWICK_DOSEMU2_SHARE=/tmp for them.  A build whose protocol differs in another way (other
// directory names or kinds, locks on the file) meets none of our claims and we none of its:
// between its nodes and ours sharing modes are then not enforced at all, as without this
// module; region locks still are, since those are OFD locks on the file in every build.
//
// Another user's base.  Where a base belongs to another user (root claiming in the BBS user's
// base), root works in it as that user and group (a file user of the thread's own, AsFileUser),
// so what it makes there is theirs with the modes a node of theirs gives it (an area 0775 less
// the umask, a name's directory 0770), and their nodes go on making their markers in it.  The
// base is theirs to change at any moment: as root, a symbolic link they put in it would lead
// our mkdir(), rename() and chmod() into any directory of the machine; as them, only where they
// could go themselves.
#include "dos/linux/dosemu2_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "dos/host.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/host_parts.h"
#include "dos/linux/posix.h"
#include "dos/paths.h"

namespace {

constexpr const char* kExclusiveArea = kDosemu2ExclusiveArea;
constexpr const char* kSharedArea = kDosemu2SharedArea;
constexpr auto& kMarkerPrefix = kDosemu2MarkerPrefix;
// What keeps a name's directory of ours from ever being empty: a directory, so that the name
// can be opened through it.
constexpr char kKeeper[] = ".tarnwick";

// The kinds, spelt as the nodes spell them.
constexpr const char* kCompat = "compat";
constexpr const char* kNonCompat = "noncompat";
constexpr const char* kDeniesRead = "denyR";
constexpr const char* kDeniesWrite = "denyW";
constexpr const char* kReads = "R";
constexpr const char* kWrites = "W";
// A node makes every name it claims or tests in a temporary directory of the name with this
// after it, in one directory entry.
constexpr std::size_t kStagingSuffix = sizeof ".XXXXXX" - 1;
// A temporary directory left this long untouched is a dead holder's.
constexpr long long kStaleStagingSeconds = 600;
// How often a long-lived process sweeps a base again.
constexpr long long kSweepEverySeconds = 600;

using dos_linux::flock_call;
using dos_linux::flock_within;
using dos_linux::retry_eintr;

// A node's temporary directories of one name, and ours: <base>/<name>.XXXXXX.
bool is_staging_name(const char* entry) {
  const char* dot = std::strrchr(entry, '.');
  return dot != nullptr && dot != entry && std::strlen(dot) == kStagingSuffix;
}

// Removes `staging` if it is a dead holder's: untouched for kStaleStagingSeconds, holding no
// marker that a live holder keeps locked.  A live holder keeps it for microseconds.
void sweep_one(int base_fd, const char* entry, time_t now) {
  struct stat info;
  if (fstatat(base_fd, entry, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
      now - info.st_mtime < kStaleStagingSeconds) {
    return;
  }
  const int fd = openat(base_fd, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  bool live = false;
  std::vector<std::string> markers;
  while (const struct dirent* inside = readdir(listing)) {
    if (std::strncmp(inside->d_name, kMarkerPrefix, sizeof kMarkerPrefix - 1) != 0) continue;
    const int marker = openat(fd, inside->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (marker < 0) continue;
    if (flock(marker, LOCK_SH | LOCK_NB) == 0) {
      markers.emplace_back(inside->d_name);
    } else {
      live = true;
    }
    close(marker);
  }
  if (!live) {
    for (const std::string& marker : markers) unlinkat(fd, marker.c_str(), 0);
    unlinkat(fd, kKeeper, AT_REMOVEDIR);
    unlinkat(base_fd, entry, AT_REMOVEDIR);
  }
  closedir(listing);
}

// Sweeps the base's dead temporary directories, once in a while per process.
void sweep_staging(const Dosemu2Base& base) {
  static std::mutex swept_lock;
  static std::map<std::string, long long> swept_at;
  const long long now = dos_linux::monotonic_us();
  {
    const std::lock_guard<std::mutex> guard(swept_lock);
    const auto found = swept_at.find(base.path);
    if (found != swept_at.end() && now - found->second < kSweepEverySeconds * 1000000) return;
    swept_at[base.path] = now;
  }
  // Asked once both areas are there.  A directory's link count is 2 and one per directory in
  // it, where the file system counts them (one that does not says 1): 4 is the two areas alone.
  struct stat info;
  if (stat(base.path.c_str(), &info) == 0 && info.st_nlink == 4) return;
  DIR* listing = opendir(base.path.c_str());
  if (listing == nullptr) return;
  const time_t wall = time(nullptr);
  while (const struct dirent* entry = readdir(listing)) {
    if (is_staging_name(entry->d_name)) sweep_one(dirfd(listing), entry->d_name, wall);
  }
  closedir(listing);
}

// Makes <area>/<name> with our keeper in it, as a node makes a name: in a temporary directory
// renamed into place (so it never exists empty by our hand), or, where the name exists and is
// not empty, by putting the keeper alone in it.  False with errno where the lock directories
// refuse it.
bool make_name(const Dosemu2Base& base, const std::string& area_path, const std::string& name) {
  std::string staging = base.path + "/" + name + ".XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) return false;
  const std::string staged_keeper = staging + "/" + kKeeper;
  const auto give_up = [&] {
    const int error = errno;
    rmdir(staged_keeper.c_str());
    rmdir(staging.c_str());
    errno = error;
    return false;
  };
  if (chmod(staging.c_str(), S_IRWXU | S_IRWXG) != 0 || mkdir(staged_keeper.c_str(), 0755) != 0) {
    return give_up();
  }
  const std::string target = area_path + "/" + name;
  const std::string keeper = target + "/" + kKeeper;
  // The area and the name may be removed under us by a node letting go: each vanishing costs
  // one more round, and no node lets go forever.
  for (int round = 0; round < 1000; ++round) {
    if (mkdir(area_path.c_str(), 0775) != 0 && errno != EEXIST) return give_up();
    if (rename(staging.c_str(), target.c_str()) == 0) return true;
    if (errno == ENOENT) continue;
    if (errno != EEXIST && errno != ENOTEMPTY) return give_up();
    if (mkdir(keeper.c_str(), 0755) != 0) {
      if (errno == ENOENT) continue;
      if (errno != EEXIST) return give_up();
    }
    give_up();
    return true;
  }
  errno = ELOOP;
  return give_up();
}

// A descriptor of <area>/<name> in which our keeper is, made where it is not; -1 with errno.
int open_name(const Dosemu2Base& base, const char* area, const std::string& name) {
  const std::string area_path = base.path + "/" + area;
  const std::string through = area_path + "/" + name + "/" + kKeeper + "/..";
  for (int round = 0;; ++round) {
    const int fd =
        retry_eintr([&] { return open(through.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd >= 0 || errno != ENOENT || round == 2) return fd;
    if (!make_name(base, area_path, name)) return -1;
  }
}

// What refused this thread's last claim: the directory whose holder the wait line names.
thread_local std::string refused_directory;

enum class Look { free, held, failed };

// Whether a node holds `name` among the kinds.  Asked under the file's exclusive lock, so no
// node claims or tests a kind of the file meanwhile: a missing directory is a free name.
Look look_at(const std::string& base, const std::string& name) {
  const std::string directory = base + "/" + kSharedArea + "/" + name;
  const int fd =
      retry_eintr([&] { return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno == ENOENT ? Look::free : Look::failed;
  const bool free = flock_call(fd, LOCK_EX | LOCK_NB) == 0;
  const int error = errno;
  // Closing lets the test go before the file's exclusive lock is let go: a node's test of the
  // name then never meets ours.
  close(fd);
  if (free) return Look::free;
  errno = error;
  if (error != EWOULDBLOCK) return Look::failed;
  refused_directory = directory;
  return Look::held;
}

std::string kind_name(const std::string& name, const char* kind) {
  return kind == nullptr ? name : name + "." + kind;
}

struct Kinds {
  std::vector<const char*> refused_by;
  std::vector<const char*> own;  // ending with nullptr, the bare name
};

Kinds kinds_of(DosAccess access, std::uint16_t share) {
  DosShareAllows allows{};
  dos_share_allows(share, &allows);
  const bool reads = access != DosAccess::write;
  const bool writes = access != DosAccess::read;
  Kinds kinds;
  kinds.refused_by.push_back(kCompat);
  kinds.own.push_back(kNonCompat);
  const auto kind = [&](bool applies, const char* own, const char* refused_by) {
    if (!applies) return;
    kinds.own.push_back(own);
    kinds.refused_by.push_back(refused_by);
  };
  kind(reads, kReads, kDeniesRead);
  kind(writes, kWrites, kDeniesWrite);
  kind(!allows.read, kDeniesRead, kReads);
  kind(!allows.write, kDeniesWrite, kWrites);
  kinds.own.push_back(nullptr);
  return kinds;
}

DosOpenError claim_in(const Dosemu2Base& base, const std::string& name, const Kinds& kinds,
                      long long wait_us, Dosemu2Claim* claim, DosRefusal* why) {
  // Every directory is opened before the file's exclusive lock is taken, so that it is held
  // only for the tests and the claims.
  std::vector<int> own;
  const auto give_back = [&](int gate) {
    const int error = errno;
    for (const int fd : own) close(fd);
    if (gate >= 0) close(gate);
    errno = error;
  };
  const int gate = open_name(base, kExclusiveArea, name);
  if (gate < 0) {
    *why = DosRefusal::dosemu2_directories;
    return DosOpenError::other;
  }
  for (const char* kind : kinds.own) {
    if (!dosemu2_node_can_make(name, kind)) continue;
    const int fd = open_name(base, kSharedArea, kind_name(name, kind));
    if (fd < 0) {
      give_back(gate);
      *why = DosRefusal::dosemu2_directories;
      return DosOpenError::other;
    }
    own.push_back(fd);
  }
  sweep_staging(base);
  if (!flock_within(gate, LOCK_EX, wait_us)) {
    if (errno == EWOULDBLOCK) refused_directory = base.path + "/" + kExclusiveArea + "/" + name;
    const bool busy = errno == EWOULDBLOCK;
    give_back(gate);
    *why = busy ? DosRefusal::dosemu2_per_file_lock : DosRefusal::dosemu2_directories;
    return busy ? DosOpenError::sharing_violation : DosOpenError::other;
  }
  for (const char* kind : kinds.refused_by) {
    if (!dosemu2_node_can_make(name, kind)) continue;
    const Look look = look_at(base.path, kind_name(name, kind));
    if (look == Look::free) continue;
    give_back(gate);
    *why = look == Look::held ? DosRefusal::dosemu2_node : DosRefusal::dosemu2_directories;
    return look == Look::held ? DosOpenError::sharing_violation : DosOpenError::other;
  }
  // Only a test of this file could be in the way of a shared lock, and none is made while we
  // hold its exclusive lock.
  for (const int fd : own) {
    if (flock_call(fd, LOCK_SH | LOCK_NB) == 0) continue;
    const bool busy = errno == EWOULDBLOCK;
    give_back(gate);
    *why = busy ? DosRefusal::dosemu2_per_file_lock : DosRefusal::dosemu2_directories;
    return busy ? DosOpenError::sharing_violation : DosOpenError::other;
  }
  close(gate);
  for (const int fd : own) claim->add(fd);
  return DosOpenError::none;
}

// The host path the open named, as a DOS node on the same drive names it.  The current
// directory is asked for only where a drive setting is relative.
std::string node_path(const std::string& host_path) {
  const DosDriveMap& drives = dos_host().drives();
  const std::array<std::string, 26> settings = dos_drive_settings_read().values;
  bool relative = false;
  for (const std::string& setting : settings) {
    relative = relative || (!setting.empty() && setting.front() != '/');
  }
  return dosemu2_node_path(host_path, settings, drives.roots,
                           relative ? dos_host().current_dir() : std::string{});
}

std::mutex registry_lock;
std::map<DosHandle, Dosemu2Claim>& registry() {
  static std::map<DosHandle, Dosemu2Claim> claims;
  return claims;
}

}  // namespace

Dosemu2Claim::Dosemu2Claim(Dosemu2Claim&& other) noexcept : held_(std::move(other.held_)) {
  other.held_.clear();
}

Dosemu2Claim& Dosemu2Claim::operator=(Dosemu2Claim&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

// A claim's descriptors were opened one after another, so they are almost always consecutive,
// and then one call closes them all.
void Dosemu2Claim::release() {
  if (held_.empty()) return;
  const int error = errno;
  std::sort(held_.begin(), held_.end());
  const bool consecutive =
      static_cast<std::size_t>(held_.back() - held_.front()) + 1 == held_.size();
  if (!consecutive || close_range(static_cast<unsigned>(held_.front()),
                                  static_cast<unsigned>(held_.back()), 0) != 0) {
    for (const int fd : held_) close(fd);
  }
  held_.clear();
  errno = error;
}

bool dosemu2_node_can_make(const std::string& name, const char* kind) {
  const std::size_t kind_size = kind == nullptr ? 0 : 1 + std::strlen(kind);
  return name.size() + kind_size + kStagingSuffix <= NAME_MAX;
}

std::string dosemu2_lock_name(const std::string& host_path) {
  std::string name = host_path;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

DosOpenError dosemu2_claim(const std::vector<Dosemu2Base>& bases, const std::string& host_path,
                           DosAccess access, std::uint16_t share, long long wait_us,
                           Dosemu2Claim* claim, DosRefusal* why) {
  claim->release();
  refused_directory.clear();
  if (bases.empty()) return DosOpenError::none;
  const std::string name = dosemu2_lock_name(host_path);
  if (!dosemu2_node_can_make(name, nullptr)) {
    dos_trace("%s: too long a name for dosemu2's lock directories; no node can open it",
              host_path.c_str());
    return DosOpenError::none;
  }
  const Kinds kinds = kinds_of(access, share);
  for (const Dosemu2Base& base : bases) {
    // Root in another user's base works as that user: see AsFileUser.
    const dos_linux::AsFileUser as_owner(base.owner, base.group);
    const DosOpenError result = claim_in(base, name, kinds, wait_us, claim, why);
    if (result != DosOpenError::none) {
      claim->release();
      return result;
    }
  }
  return DosOpenError::none;
}

DosOpenError dosemu2_claim_for_handle(DosHandle handle, const std::string& host_path,
                                      DosAccess access, std::uint16_t share, long long wait_us,
                                      DosRefusal* why, std::string* why_words) {
  std::vector<Dosemu2Base> bases;
  if (!dosemu2_bases_in_force(&bases, why_words)) {
    // No error of the system's: the setting's own words are the whole reason.
    *why = DosRefusal::dosemu2_setting;
    errno = 0;
    return DosOpenError::other;
  }
  if (bases.empty()) return DosOpenError::none;
  Dosemu2Claim claim;
  const DosOpenError result =
      dosemu2_claim(bases, node_path(host_path), access, share, wait_us, &claim, why);
  if (result != DosOpenError::none || claim.empty()) return result;
  const std::lock_guard<std::mutex> guard(registry_lock);
  registry()[handle] = std::move(claim);
  return DosOpenError::none;
}

void dosemu2_release_handle(DosHandle handle) {
  Dosemu2Claim claim;
  {
    const std::lock_guard<std::mutex> guard(registry_lock);
    const auto found = registry().find(handle);
    if (found == registry().end()) return;
    claim = std::move(found->second);
    registry().erase(found);
  }
  claim.release();
}

void dosemu2_forget_refusal() {
  refused_directory.clear();
}

// A live holder keeps its marker LCK..<pid>_XXXXXX locked exclusive; we make none, so every
// live marker is a DOS node's.
std::string dosemu2_refusal_holder() {
  if (refused_directory.empty()) return {};
  DIR* listing = opendir(refused_directory.c_str());
  if (listing == nullptr) return {};
  std::string found;
  while (const struct dirent* entry = readdir(listing)) {
    if (!found.empty()) break;
    const char* pid_text = entry->d_name + sizeof kMarkerPrefix - 1;
    if (std::strncmp(entry->d_name, kMarkerPrefix, sizeof kMarkerPrefix - 1) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(pid_text, &end, 10);
    if (end == pid_text || *end != '_' || pid <= 0) continue;
    const int marker =
        openat(dirfd(listing), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (marker < 0) continue;
    const bool live = flock(marker, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(marker);
    if (!live) continue;
    found = "pid " + std::to_string(pid) + " (" + dos_linux::process_name(pid, "dosemu2") +
            "), a DOS node";
  }
  closedir(listing);
  return found;
}
