// What DOS nodes under dosemu2 hold in their lock directories, read without taking part.
//
// The protocol is written down in dosemu2_share.cpp's opening.  A name is held while some
// process keeps its directory open under flock(), so the host's table of locks, which gives
// each flock()'s directory by device and inode and its holder by pid, says who holds what once
// the areas' entries are matched to it by inode; a DOS node's marker in a name (LCK..<pid>_...)
// makes up for a line the table missed.  Nothing here takes a lock, opens anything but /tmp,
// the bases, their areas and names (to list them) and the names of markers' processes in
// /proc, or makes a directory: a node's next request meets exactly what it would have met without
// the look.  In particular the rule of the bases in force is not asked (it makes bases where
// dosemu2 may start), and the bases are found by a listing of /tmp of its own.
//
// Reading a name back.  A held entry of dosemu2_sh is a file's lock name (its host path with
// '/' turned into '\') or that name with a kind after it.  A file whose own name ends like a
// kind ("\BBS\DATA.R": the file DATA.R, or kind R of the file DATA) reads both ways; the
// file system decides: the reading whose file is there wins; where both are there, the kind's
// reading needs its file's bare name (or its per-file lock) held by the same process, as every
// claim of a kind comes with one; where neither is there (a file removed under its holder), the
// kind's reading is taken, the shape of nearly every claim.
//
// What the kinds say.  A node's open claims "compat" or "noncompat", "R" if it reads, "W" if
// it writes, and (noncompat only) "denyR" and "denyW" by its sharing mode, then the bare name;
// our opens claim as a node's non-compatibility open does, compatibility mode as deny all.  A
// read-only open that a node lets in beside claims that would refuse it (a compatibility-mode
// one where neither "denyR" nor "W" is held, or one that does not deny reading where "compat"
// is held and "W" is not) claims the bare name alone: its sharing mode is not kept anywhere.
// One process's opens of one file are one holder, their kinds together.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_parts.h"

namespace {

constexpr const char* kExclusiveArea = kDosemu2ExclusiveArea;
constexpr const char* kSharedArea = kDosemu2SharedArea;

enum KindBit : unsigned {
  kCompat = 1,
  kNonCompat = 2,
  kDeniesRead = 4,
  kDeniesWrite = 8,
  kReads = 16,
  kWrites = 32,
};
struct KindName {
  const char* suffix;
  unsigned bit;
};
constexpr KindName kKindNames[] = {
    {".compat", kCompat},    {".noncompat", kNonCompat},
    {".denyR", kDeniesRead}, {".denyW", kDeniesWrite},
    {".R", kReads},          {".W", kWrites},
};

std::string host_path_of(const std::string& lock_name) {
  std::string path = lock_name;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// One flock() matched to an entry of an area.
struct HeldEntry {
  std::string name;
  long pid = 0;
  bool exclusive = false;
};

struct AreaFindings {
  std::vector<HeldEntry> shared_area;
  std::vector<HeldEntry> exclusive_area;
};

// owner: nullptr where even that could not be told.
std::string unreadable(const std::string& path, const uid_t* owner, int error) {
  const std::string whose = owner != nullptr ? " of " + dosemu2_user_words(*owner) : "";
  return path + ": dosemu2's lock directories" + whose + " could not be read (" +
         std::strerror(error) +
         "), so the sharing modes of the DOS nodes that keep them there are not shown: run as "
         "root or as " +
         (owner != nullptr ? "that user" : "the user whose they are");
}

// What the table of locks gives a look: the flock()s by directory, and the processes holding any.
struct Table {
  std::multimap<Key, const Dosemu2FlockSeen*> held;
  std::set<long> pids;
};

// A DOS node keeps a marker LCK..<pid>_XXXXXX in each name it holds, for as long as it holds it
// (a killed node's stays).  The table of locks can miss a line (see dosemu2_held), so a marker
// of a live emulator that the table knows as a holder of flock()s, but not of this name, says it
// holds the name too: a claim in dosemu2_sh, the per-file lock in dosemu2_ex.
void add_markers(int area_fd, const char* entry, bool exclusive_area, const Table& table,
                 std::vector<HeldEntry>* found, std::size_t matched_from) {
  const int fd = openat(area_fd, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // another user's node's name: the table alone tells of it
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  while (const struct dirent* inside = readdir(listing)) {
    if (std::strncmp(inside->d_name, kDosemu2MarkerPrefix, sizeof kDosemu2MarkerPrefix - 1) != 0)
      continue;
    const char* number = inside->d_name + sizeof kDosemu2MarkerPrefix - 1;
    char* end = nullptr;
    const long pid = std::strtol(number, &end, 10);
    if (end == number || *end != '_' || pid <= 0 || table.pids.count(pid) == 0) continue;
    const bool known = std::any_of(found->begin() + static_cast<std::ptrdiff_t>(matched_from),
                                   found->end(), [&](const HeldEntry& e) { return e.pid == pid; });
    // Alive and an emulator: a killed node's marker may name a pid given to another since.
    if (known || dos_linux::process_name(pid, "") != "dosemu2.bin") continue;
    found->push_back({entry, pid, exclusive_area});
  }
  closedir(listing);
}

// The held entries of one area of a base; false with errno where it is there but cannot be
// listed.
bool read_area(int base_fd, const char* area, const Table& table, std::vector<HeldEntry>* found) {
  const auto& held = table.held;
  const int fd = openat(base_fd, area, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;  // areas come and go with the names in them
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  const auto device = static_cast<std::uint64_t>(info.st_dev);
  // No flock() on the area's device: nothing in it is held, and it need not be listed.
  const auto first = held.lower_bound({device, 0});
  if (first == held.end() || first->first.first != device) {
    close(fd);
    return true;
  }
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  while (const struct dirent* entry = readdir(listing)) {
    // Every name is a host path, so its lock name starts with '\'.
    if (entry->d_name[0] != '\\') continue;
    auto inode = static_cast<std::uint64_t>(entry->d_ino);
    if (entry->d_type == DT_UNKNOWN) {
      struct stat name_info;
      if (fstatat(fd, entry->d_name, &name_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(name_info.st_mode)) continue;
      inode = static_cast<std::uint64_t>(name_info.st_ino);
    } else if (entry->d_type != DT_DIR) {
      continue;
    }
    const std::size_t matched_from = found->size();
    const auto [from, to] = held.equal_range({device, inode});
    for (auto match = from; match != to; ++match) {
      found->push_back({entry->d_name, match->second->pid, match->second->exclusive});
    }
    add_markers(fd, entry->d_name, std::strcmp(area, kExclusiveArea) == 0, table, found,
                matched_from);
  }
  closedir(listing);
  return true;
}

// Reads one base's areas into *findings; what could not be read into *unseen, once.
void read_base(const std::string& base, const Table& held, std::set<Key>* bases_read,
               AreaFindings* findings, std::vector<std::string>* unseen) {
  struct stat info;
  if (stat(base.c_str(), &info) != 0) {
    if (errno != ENOENT) unseen->push_back(unreadable(base, nullptr, errno));
    return;
  }
  if (!S_ISDIR(info.st_mode)) return;
  // One base named twice (the setting's is one under /tmp) is read once.
  if (!bases_read
           ->insert(
               {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)})
           .second) {
    return;
  }
  const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    unseen->push_back(unreadable(base, &info.st_uid, errno));
    return;
  }
  // Areas that cannot be listed are said together: one sentence a base.
  std::string closed;
  int error = 0;
  for (const auto& [area, into] : {std::pair{kSharedArea, &findings->shared_area},
                                   std::pair{kExclusiveArea, &findings->exclusive_area}}) {
    if (read_area(fd, area, held, into)) continue;
    error = errno;
    closed += (closed.empty() ? base + "/" : " and ") + area;
  }
  close(fd);
  if (!closed.empty()) unseen->push_back(unreadable(closed, &info.st_uid, error));
}

// What a path names now, looked at once per look.
class Files {
 public:
  const std::optional<DosFileId>& at(const std::string& host_path) {
    const auto found = ids_.find(host_path);
    if (found != ids_.end()) return found->second;
    std::optional<DosFileId> id;
    struct stat info;
    if (stat(host_path.c_str(), &info) == 0) {
      id = DosFileId{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino)};
    }
    return ids_.emplace(host_path, id).first->second;
  }

 private:
  std::map<std::string, std::optional<DosFileId>> ids_;
};

// One process's holdings of one file.
struct Holding {
  unsigned kinds = 0;
  bool bare = false;
  bool per_file_lock = false;
};

// The file and kind a held entry of dosemu2_sh names (kind 0: the bare name).
std::pair<std::string, unsigned> read_back(const HeldEntry& entry,
                                           const std::set<std::pair<long, std::string>>& bare,
                                           Files* files) {
  const std::string& name = entry.name;
  for (const KindName& kind : kKindNames) {
    const std::size_t size = std::strlen(kind.suffix);
    if (name.size() <= size + 1 || name.compare(name.size() - size, size, kind.suffix) != 0) {
      continue;
    }
    const std::string stem = name.substr(0, name.size() - size);
    const bool stem_there = files->at(host_path_of(stem)).has_value();
    const bool whole_there = files->at(host_path_of(name)).has_value();
    const bool as_kind =
        stem_there && whole_there ? bare.count({entry.pid, stem}) != 0 : stem_there || !whole_there;
    if (as_kind) return {stem, kind.bit};
    break;
  }
  return {name, 0};
}

Dosemu2Held decoded(long pid, const std::string& lock_name, const Holding& holding, Files* files) {
  Dosemu2Held held;
  held.pid = pid;
  held.node_path = host_path_of(lock_name);
  if (const std::optional<DosFileId>& id = files->at(held.node_path)) {
    held.file_found = true;
    held.file = *id;
  }
  held.per_file_lock = holding.per_file_lock;
  const auto fits = [&](const char* kind) { return dosemu2_node_can_make(lock_name, kind); };
  const unsigned kinds = holding.kinds;
  const bool reads = (kinds & kReads) != 0;
  const bool writes = (kinds & kWrites) != 0;
  if (reads || writes) {
    held.access_known = true;
    held.access = reads && writes ? DosAccess::read_write
                  : reads         ? DosAccess::read
                                  : DosAccess::write;
  }
  const bool compat = (kinds & kCompat) != 0;
  const bool noncompat = (kinds & (kNonCompat | kDeniesRead | kDeniesWrite)) != 0;
  if (compat && noncompat) {
    held.detail =
        "holds both compatibility-mode and sharing-mode claims, which dosemu2 never "
        "grants together";
  } else if (compat) {
    held.share_known = true;
    held.share = kDosShareCompat;
  } else if (noncompat) {
    const bool denies_read = (kinds & kDeniesRead) != 0;
    const bool denies_write = (kinds & kDeniesWrite) != 0;
    held.share_known = true;
    held.share = denies_read && denies_write ? kDosDenyAll
                 : denies_write              ? kDosDenyWrite
                 : denies_read               ? kDosDenyRead
                                             : kDosDenyNone;
  } else if (kinds != 0) {
    // A kind too long for the name's directory is one a node goes on without: what is missing
    // then says nothing.  Where "noncompat" no longer fits but "compat" does, "compat" would be
    // there, and so would a deny.
    if (fits("noncompat")) {
      held.detail = "claims its access without its sharing mode";
    } else if (fits("compat")) {
      held.share_known = true;
      held.share = kDosDenyNone;
    } else if (fits("denyR")) {
      held.detail =
          "its name is too long for dosemu2 to keep whether it is in compatibility mode or "
          "denies none";
    } else {
      held.detail = "its name is too long for dosemu2 to keep its sharing mode";
    }
  } else if (holding.bare && fits("R")) {
    held.access_known = true;
    held.access = DosAccess::read;
    held.detail =
        "a read-only open let in beside other opens' claims that holds only the file's name: "
        "compatibility mode, deny write or deny none, which dosemu2 does not keep";
  } else if (holding.bare) {
    held.detail = "its name is too long for dosemu2 to keep its access or sharing mode";
  }
  return held;
}

}  // namespace

std::vector<std::string> dosemu2_look_bases(const std::string& tmp, const char* setting) {
  std::vector<std::string> bases;
  if (DIR* listing = opendir(tmp.c_str())) {
    const int fd = dirfd(listing);
    while (const struct dirent* entry = readdir(listing)) {
      if (dosemu2_base_users(entry->d_name).empty()) continue;
      // Not followed: a link in /tmp is anyone's to make, and no node makes one.
      struct stat info;
      if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        continue;
      }
      bases.push_back(tmp + "/" + entry->d_name);
    }
    closedir(listing);
  }
  std::sort(bases.begin(), bases.end());
  // The sysop's own base, where it is there (a look makes none).
  struct stat info;
  if (setting != nullptr && setting[0] == '/' && stat(setting, &info) == 0 &&
      S_ISDIR(info.st_mode) && std::find(bases.begin(), bases.end(), setting) == bases.end()) {
    bases.emplace_back(setting);
  }
  return bases;
}

std::vector<Dosemu2Held> dosemu2_held_in(const std::vector<std::string>& bases,
                                         const std::vector<Dosemu2FlockSeen>& flocks,
                                         std::vector<std::string>* unseen) {
  Table held;
  for (const Dosemu2FlockSeen& flock : flocks) {
    held.held.emplace(Key{flock.device, flock.inode}, &flock);
    held.pids.insert(flock.pid);
  }
  AreaFindings findings;
  std::set<Key> bases_read;
  for (const std::string& base : bases) read_base(base, held, &bases_read, &findings, unseen);

  // A claim is a shared flock(); an exclusive one in dosemu2_sh is a test, which finds the
  // kind free, and in dosemu2_ex the per-file lock.
  std::set<std::pair<long, std::string>> bare;
  for (const HeldEntry& entry : findings.shared_area) {
    if (!entry.exclusive) bare.insert({entry.pid, entry.name});
  }
  for (const HeldEntry& entry : findings.exclusive_area) {
    if (entry.exclusive) bare.insert({entry.pid, entry.name});
  }
  Files files;
  std::map<std::pair<std::string, long>, Holding> holdings;
  for (const HeldEntry& entry : findings.shared_area) {
    if (entry.exclusive) continue;
    const auto [file, kind] = read_back(entry, bare, &files);
    Holding& holding = holdings[{file, entry.pid}];
    if (kind == 0) {
      holding.bare = true;
    } else {
      holding.kinds |= kind;
    }
  }
  for (const HeldEntry& entry : findings.exclusive_area) {
    if (entry.exclusive) holdings[{entry.name, entry.pid}].per_file_lock = true;
  }
  std::vector<Dosemu2Held> result;
  for (const auto& [key, holding] : holdings) {
    result.push_back(decoded(key.second, key.first, holding, &files));
  }
  std::stable_sort(result.begin(), result.end(), [](const Dosemu2Held& a, const Dosemu2Held& b) {
    return a.node_path != b.node_path ? a.node_path < b.node_path : a.pid < b.pid;
  });
  return result;
}

std::vector<Dosemu2Held> dosemu2_held(const std::vector<Dosemu2FlockSeen>& flocks,
                                      std::vector<std::string>* unseen) {
  return dosemu2_held_in(dosemu2_look_bases("/tmp", std::getenv(kDosemu2Setting)), flocks, unseen);
}
