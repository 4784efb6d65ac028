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
// Holding a name.  A name is a directory <base>/<area>/<name>, held by keeping it open under
// flock(): shared for a claim, exclusive for the per-file lock and for a test.  So that the
// directory never exists empty (an empty one may be removed at any moment), each holder puts a
// marker file LCK..<pid>_XXXXXX in it, kept under an exclusive flock() for as long as it holds
// the name.  The directory is made in a temporary directory <base>/<name>.XXXXXX (mode 0770)
// holding the marker, which is renamed to the name; where the name exists already only the
// marker is moved in.  Letting go: the marker is removed, then the directory and <area> if they
// are empty.  A name is held when an exclusive flock() of its directory is refused.
//
// Stale entries.  A killed node's flock()s die with it, so its names are held no longer; what
// stays is its directories and markers.  The next holder of such a name removes every marker
// that it can lock shared (no live holder has it), as a node does; a name's directory that
// nobody holds is free whatever it contains.
//
// An open.  Under the file's exclusive lock (dosemu2_ex/<name>, which a node waits for without
// limit), a node checks the kinds its open conflicts with, claims its own, claims the bare
// name, and then lets the exclusive lock go.  A compatibility-mode open is refused by a held
// "noncompat" and claims "compat"; any other open is refused by a held "compat", by "denyR" if
// it reads, "denyW" if it writes, "R" if it denies reading and "W" if it denies writing, and
// claims "noncompat" with those of "R", "W", "denyR" and "denyW" that it does.  So two
// compatibility-mode opens of two nodes share the file.  A node also lets in a read-only
// compatibility open that this refuses where neither "denyR" nor "W" is held, and a read-only
// open that does not deny reading where "compat" is held and "W" is not; such an open claims
// the bare name alone.
//
// Our opens.  We treat compatibility mode as deny all, among our own nodes and here: every open
// of ours makes the checks of a non-compatibility open with its deny bits (deny all for
// compatibility mode) and claims "noncompat" and its kinds, then the bare name.  So a DOS node's
// open and ours are refused exactly as DOS refuses two opens of two machines, both ways, but
// for the node's own exceptions above: a DOS node's read-only compatibility open gets in beside
// our read-only opens that do not deny reading, and beside such a DOS open our opens see only
// the bare name (a later open of ours that denies reading or writing is not refused by it).
// Our check-and-claim is made once our own marks are set and looked at: an open counts only when
// both are granted, and a refusal of either lets the other go, so the marks decide between our
// nodes (and Windows nodes), the lock directories between ours and dosemu2's.  The exclusive
// lock is waited for only for the host's gate budget: a node stopped while it holds it refuses
// us for that look, and the host's window loop looks again.  A name too long for one directory
// entry with the longest suffix cannot be made by a node either, so for such a file there is
// nothing to claim.  Our claims go in as the node's do (same modes, same markers), so a node
// and we sweep each other's stale entries.
//
// Other builds.  The tag dosemu2-2.0pre9 (January 2022) and builds near it used another
// protocol (one-byte read locks at 2^32 + 0..5 on the file, an exclusive flock() of the parent
// directory during an open), which this does not speak.  Builds from mid-2023 to mid-2024 kept
// the same lock directories directly under /tmp (no per-user base): set
// TARNWICK_DOSEMU2_SHARE=/tmp for them.  A build whose protocol differs in another way (other
// directory names or kinds, locks on the file) meets none of our claims and we none of its:
// between its nodes and ours sharing modes are then not enforced at all, as without this
// module; region locks still are, since those are OFD locks on the file in every build.
#include "dos/linux/dosemu2_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "dos/host.h"
#include "dos/paths.h"

namespace {

constexpr char kExclusiveArea[] = "dosemu2_ex";
constexpr char kSharedArea[] = "dosemu2_sh";
constexpr char kMarkerPrefix[] = "LCK..";

// The kinds, spelt as the nodes spell them.
constexpr const char* kCompat = "compat";
constexpr const char* kNonCompat = "noncompat";
constexpr const char* kDeniesRead = "denyR";
constexpr const char* kDeniesWrite = "denyW";
constexpr const char* kReads = "R";
constexpr const char* kWrites = "W";
// The longest thing a node puts after a name in one directory entry: the kind and the
// temporary directory's suffix.
constexpr std::size_t kLongestSuffix = sizeof ".noncompat" - 1 + sizeof ".XXXXXX" - 1;

template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

long long now_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void pause_us(long long us) {
  struct timespec pause = {static_cast<time_t>(us / 1000000),
                           static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// flock() until granted or `wait_us` has gone by; false with errno EWOULDBLOCK when it stays
// refused.
bool flock_within(int fd, int operation, long long wait_us) {
  const long long start = now_us();
  long long interval_us = 2;
  for (;;) {
    if (retry_eintr([&] { return flock(fd, operation | LOCK_NB); }) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    const long long left_us = wait_us - (now_us() - start);
    if (left_us <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    pause_us(interval_us < left_us ? interval_us : left_us);
    if (interval_us < 500) interval_us *= 2;
  }
}

// Removes the markers in `directory` whose holders are gone: a live holder keeps its marker
// locked exclusive, so a shared lock is had only on a dead one's.
void sweep_markers(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const struct dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, kMarkerPrefix, sizeof kMarkerPrefix - 1) != 0) continue;
    const std::string marker = directory + "/" + entry->d_name;
    const int fd = retry_eintr(
        [&] { return open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) continue;
    if (retry_eintr([&] { return flock(fd, LOCK_SH | LOCK_NB); }) == 0) unlink(marker.c_str());
    close(fd);
  }
  closedir(listing);
}

enum class Hold { held, busy, failed };

// Takes `name` in `area` of `base`, shared or exclusive, waiting at most `wait_us` for it.
Hold hold_name(const std::string& base, const char* area, const std::string& name, bool exclusive,
               long long wait_us, Dosemu2Claim::Held* held) {
  const std::string area_path = base + "/" + area;
  const std::string target = area_path + "/" + name;
  std::string staging = base + "/" + name + ".XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) return Hold::failed;
  chmod(staging.c_str(), S_IRWXU | S_IRWXG);
  std::string marker_in_staging =
      staging + "/" + kMarkerPrefix + std::to_string(getpid()) + "_XXXXXX";
  const int marker_fd = mkostemp(marker_in_staging.data(), O_CLOEXEC);
  if (marker_fd < 0) {
    const int error = errno;
    rmdir(staging.c_str());
    errno = error;
    return Hold::failed;
  }
  const std::string marker_name = marker_in_staging.substr(staging.size() + 1);
  const std::string marker = target + "/" + marker_name;
  const auto give_up = [&](bool moved) {
    const int error = errno;
    if (moved) {
      unlink(marker.c_str());
      rmdir(target.c_str());
      rmdir(area_path.c_str());
    } else {
      unlink(marker_in_staging.c_str());
      rmdir(staging.c_str());
    }
    close(marker_fd);
    errno = error;
  };
  // A new file: nobody else can hold it.
  if (retry_eintr([&] { return flock(marker_fd, LOCK_EX); }) != 0) {
    give_up(false);
    return Hold::failed;
  }
  // The area and the name may be removed under us by a holder letting go: each vanishing
  // costs one more round, and no holder lets go forever.
  bool moved = false;
  bool fresh = false;  // the name is our directory: nothing else is in it
  for (int round = 0; !moved; ++round) {
    if (round == 1000 || (mkdir(area_path.c_str(), 0775) != 0 && errno != EEXIST)) {
      give_up(false);
      return Hold::failed;
    }
    if (rename(staging.c_str(), target.c_str()) == 0) {
      moved = fresh = true;
    } else if (errno == ENOENT) {
      continue;
    } else if (errno != EEXIST && errno != ENOTEMPTY) {
      give_up(false);
      return Hold::failed;
    } else if (rename(marker_in_staging.c_str(), marker.c_str()) == 0) {
      moved = true;
      rmdir(staging.c_str());
    } else if (errno != ENOENT) {
      give_up(false);
      return Hold::failed;
    }
  }
  if (!fresh) sweep_markers(target);
  const int directory_fd =
      retry_eintr([&] { return open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (directory_fd < 0) {
    give_up(true);
    return Hold::failed;
  }
  if (!flock_within(directory_fd, exclusive ? LOCK_EX : LOCK_SH, wait_us)) {
    const bool busy = errno == EWOULDBLOCK;
    close(directory_fd);
    give_up(true);
    return busy ? Hold::busy : Hold::failed;
  }
  *held = {marker, target, area_path, marker_fd, directory_fd};
  return Hold::held;
}

void let_go(const Dosemu2Claim::Held& held) {
  unlink(held.marker.c_str());
  close(held.marker_fd);
  rmdir(held.directory.c_str());
  close(held.directory_fd);
  rmdir(held.area.c_str());
}

enum class Look { free, held, failed };

// Whether a node holds `name` among the kinds.  Asked under the file's exclusive lock, so no
// node claims a kind of the file meanwhile: a missing directory is a free name, and a look at
// one that exists needs no marker of ours in it.
Look look_at(const std::string& base, const std::string& name) {
  const std::string directory = base + "/" + kSharedArea + "/" + name;
  const int fd =
      retry_eintr([&] { return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno == ENOENT ? Look::free : Look::failed;
  const bool free = retry_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
  const int error = errno;
  close(fd);
  if (free) return Look::free;
  errno = error;
  return error == EWOULDBLOCK ? Look::held : Look::failed;
}

struct Kinds {
  std::vector<const char*> refused_by;
  std::vector<const char*> own;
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
  return kinds;
}

const char* kRefusedByNode = "a dosemu2 node's open of the file (its sharing mode)";
const char* kExclusiveHeld = "dosemu2's per-file lock stays held (a node in the middle of an open)";
const char* kDirectoriesRefused = "dosemu2's lock directories refused us";

DosOpenError claim_in(const std::string& base, const std::string& name, const Kinds& kinds,
                      long long wait_us, Dosemu2Claim* claim, const char** why) {
  Dosemu2Claim::Held gate;
  switch (hold_name(base, kExclusiveArea, name, true, wait_us, &gate)) {
    case Hold::held:
      break;
    case Hold::busy:
      *why = kExclusiveHeld;
      return DosOpenError::sharing_violation;
    case Hold::failed:
      *why = kDirectoriesRefused;
      return DosOpenError::other;
  }
  DosOpenError result = DosOpenError::none;
  for (const char* kind : kinds.refused_by) {
    const Look look = look_at(base, name + "." + kind);
    if (look == Look::free) continue;
    result = look == Look::held ? DosOpenError::sharing_violation : DosOpenError::other;
    *why = look == Look::held ? kRefusedByNode : kDirectoriesRefused;
    break;
  }
  const auto take = [&](const std::string& held_name) {
    if (result != DosOpenError::none) return;
    Dosemu2Claim::Held held;
    // Only a test of another open of this file could be in the way, and none is while we
    // hold its exclusive lock.
    const Hold taken = hold_name(base, kSharedArea, held_name, false, wait_us, &held);
    if (taken == Hold::held) {
      claim->add(std::move(held));
      return;
    }
    result = taken == Hold::busy ? DosOpenError::sharing_violation : DosOpenError::other;
    *why = taken == Hold::busy ? kExclusiveHeld : kDirectoriesRefused;
  };
  for (const char* kind : kinds.own) take(name + "." + kind);
  take(name);
  const int error = errno;
  let_go(gate);
  errno = error;
  return result;
}

// The host path the open named, as a DOS node on the same drive names it.  The current
// directory is asked for only where a drive setting is relative.
std::string node_path(const std::string& host_path) {
  const std::array<std::string, 26> settings = dos_host_path_rules().drive_settings();
  bool relative = false;
  for (const std::string& setting : settings) {
    relative = relative || (!setting.empty() && setting.front() != '/');
  }
  return dosemu2_node_path(host_path, settings, dos_own::drives().roots,
                           relative ? dos_own::current_dir() : std::string{});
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

void Dosemu2Claim::release() {
  const int error = errno;
  for (const Held& held : held_) let_go(held);
  held_.clear();
  errno = error;
}

std::string dosemu2_lock_name(const std::string& host_path) {
  std::string name = host_path;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

DosOpenError dosemu2_claim(const std::vector<std::string>& bases, const std::string& host_path,
                           DosAccess access, std::uint16_t share, long long wait_us,
                           Dosemu2Claim* claim, const char** why) {
  claim->release();
  if (bases.empty()) return DosOpenError::none;
  const std::string name = dosemu2_lock_name(host_path);
  if (name.size() + kLongestSuffix > NAME_MAX) {
    dos_trace("%s: too long a name for dosemu2's lock directories; no node can claim it",
              host_path.c_str());
    return DosOpenError::none;
  }
  const Kinds kinds = kinds_of(access, share);
  for (const std::string& base : bases) {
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
                                      const char** why) {
  std::vector<std::string> bases;
  if (!dosemu2_bases_in_force(&bases, why)) {
    // No error of the system's: the words in *why are the whole reason.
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
