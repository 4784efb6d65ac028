// Who holds what, on the Linux host: read from /proc and from dosemu2's lock directories,
// changing nothing a node could meet.
//
// The host's table of locks (/proc/locks) says which bytes of which inode are locked, but of an
// open file description's lock (our nodes', dosemu2's) not by whom, and of an open without a
// lock nothing at all.  Each process's descriptors say which files it has open; for those under
// the roots, the descriptor's fdinfo gives the flags of its open and every lock set through it,
// so one pass over /proc names every holder, and the table of locks is left to account for what
// no descriptor we could look into holds.  Nothing here opens a file under the roots, takes a
// lock or asks the host whether one could be taken (a test-and-release is a lock another node
// could meet), and nothing calls the host's open path, which makes dosemu2's lock bases:
// stat(), readlink() and /proc's own files are all it reads, and the roots' directories are
// listed only to name a locked file that no descriptor named.
//
// Each kind of node is told by its process: smbd holds its clients' opens and locks (as open
// file description locks, marks and all, on a descriptor per open); a Wine server takes the
// Windows programs' locks as classic ones on descriptors of its own, while a Windows program
// keeps a descriptor of a file it opened only once it has read or written it; a DOS node is
// dosemu2.bin, its sharing modes in dosemu2's lock directories (dosemu2_held()); our nodes hold
// their marks as shared open file description locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dos/holders.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_parts.h"
#include "dos/linux/posix.h"

namespace {

using dos_linux::mark_partner;
using dos_linux::stat_of;

// Where the host's table says a lock runs "to the end of the file" (EOF).
constexpr std::uint64_t kToEnd = UINT64_MAX;

enum class LockKind : std::uint8_t { posix, ofd, flock };

// One lock as the host's table and a descriptor's fdinfo print it.
struct HostLock {
  LockKind kind = LockKind::posix;
  bool exclusive = false;
  long pid = 0;  // -1 for an open file description's lock, which no process owns
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // the last byte locked, or kToEnd
  friend auto operator<=>(const HostLock&, const HostLock&) = default;
};

// Reads one lock, from the text after its number ("1: " in /proc/locks, "lock:\t1: " in
// fdinfo): "POSIX  ADVISORY  WRITE 1234 fe:00:10952868 0 EOF".  False for a request still
// waiting ("-> ..."), which holds nothing, and for leases and kinds of lock no node takes.
bool parse_lock(const char* text, HostLock* lock) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  char kind[16];
  char mode[16];
  char type[16];
  char end[32];
  unsigned device_major = 0;
  unsigned device_minor = 0;
  unsigned long long inode = 0;
  unsigned long long start = 0;
  if (std::sscanf(colon + 1, " %15s %15s %15s %ld %x:%x:%llu %llu %31s", kind, mode, type,
                  &lock->pid, &device_major, &device_minor, &inode, &start, end) != 9) {
    return false;
  }
  if (std::strcmp(kind, "POSIX") == 0) {
    lock->kind = LockKind::posix;
  } else if (std::strcmp(kind, "OFDLCK") == 0) {
    lock->kind = LockKind::ofd;
  } else if (std::strcmp(kind, "FLOCK") == 0) {
    lock->kind = LockKind::flock;
  } else {
    return false;
  }
  if (std::strcmp(type, "WRITE") != 0 && std::strcmp(type, "READ") != 0) return false;
  lock->exclusive = type[0] == 'W';
  lock->device = makedev(device_major, device_minor);
  lock->inode = inode;
  lock->start = start;
  lock->end = std::strcmp(end, "EOF") == 0 ? kToEnd : std::strtoull(end, nullptr, 10);
  return true;
}

// The host's whole table of locks; false when it cannot be read.  The host prints it a page at
// a time, and locks that other processes take and let go meanwhile shift the lines across the
// pages, so that one reading may miss a lock or give one twice: it is read several times, and
// what any reading saw is taken once.  (A lock let go meanwhile is passed over later, where a
// descriptor does not show it; one taken meanwhile is held.)
bool read_host_locks(std::vector<HostLock>* locks, std::string* failure) {
  constexpr int kReadings = 4;
  std::set<HostLock> seen;
  for (int reading = 0; reading < kReadings; ++reading) {
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) {
      *failure = std::string("cannot read the host's table of locks, /proc/locks: ") +
                 std::strerror(errno);
      return false;
    }
    char line[256];
    HostLock lock;
    while (std::fgets(line, sizeof line, table) != nullptr) {
      if (parse_lock(line, &lock)) seen.insert(lock);
    }
    std::fclose(table);
  }
  locks->assign(seen.begin(), seen.end());
  return true;
}

// The roots made real, each a directory or a file; false naming the first that is not there.
struct Root {
  std::string path;
  bool directory = false;
};

bool real_roots(const std::vector<std::string>& asked, std::vector<Root>* roots,
                std::string* failure) {
  for (const std::string& root : asked) {
    char* real = realpath(root.c_str(), nullptr);
    struct stat info;
    if (real == nullptr || stat_of(real, &info) != 0) {
      *failure = "cannot look at " + root + ": " + std::strerror(errno);
      std::free(real);
      return false;
    }
    roots->push_back({real, S_ISDIR(info.st_mode)});
    std::free(real);
  }
  return true;
}

bool under_roots(const std::vector<Root>& roots, const std::string& path) {
  for (const Root& root : roots) {
    if (path == root.path) return true;
    if (!root.directory) continue;
    if (root.path == "/" || (path.size() > root.path.size() && path[root.path.size()] == '/' &&
                             path.compare(0, root.path.size(), root.path) == 0)) {
      return true;
    }
  }
  return false;
}

// One open of a file under the roots, as one process's descriptor shows it.  Descriptors of a
// process that show the same file, flags and locks (a dup(), or opens nothing tells apart) are
// one open.
struct Open {
  long pid = 0;
  std::string path;
  DosFileId file{};
  int flags = 0;
  std::vector<HostLock> locks;  // set through this open, in fdinfo's order
};

bool same_open(const Open& a, const Open& b) {
  return a.pid == b.pid && a.file == b.file && a.flags == b.flags && a.locks == b.locks;
}

// A descriptor's flags and locks, from /proc/<pid>/fdinfo/<fd>.
bool read_fdinfo(const std::string& process, const char* fd, Open* open) {
  std::FILE* info = std::fopen((process + "/fdinfo/" + fd).c_str(), "re");
  if (info == nullptr) return false;
  char line[256];
  HostLock lock;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::strncmp(line, "flags:", 6) == 0) {
      // Close-on-exec is the descriptor's, not the open's: two descriptors of one open may
      // differ in it.
      open->flags = static_cast<int>(std::strtol(line + 6, nullptr, 8)) & ~O_CLOEXEC;
    } else if (std::strncmp(line, "lock:", 5) == 0 && parse_lock(line + 5, &lock)) {
      open->locks.push_back(lock);
    }
  }
  std::fclose(info);
  return true;
}

// What one pass over the processes found.
struct Walk {
  std::vector<Open> opens;
  std::set<long> seen;     // processes whose descriptors were looked into
  long not_looked_in = 0;  // processes whose descriptors could not be
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> files;  // under the roots
};

// Whether `path`, which a descriptor's link names, is the file the descriptor holds in our view
// of the file system: a process in a mount namespace of its own names its files in its own.
bool same_file_here(const std::string& path, const struct stat& held,
                    std::map<std::string, DosFileId>* checked) {
  auto found = checked->find(path);
  if (found == checked->end()) {
    struct stat here;
    const DosFileId id = stat_of(path, &here) == 0
                             ? DosFileId{here.st_dev, here.st_ino}
                             : DosFileId{~std::uint64_t{0}, ~std::uint64_t{0}};
    found = checked->emplace(path, id).first;
  }
  return found->second == DosFileId{held.st_dev, held.st_ino};
}

void walk_process(const std::vector<Root>& roots, long pid, const char* name, Walk* walk,
                  std::map<std::string, DosFileId>* checked) {
  const std::string process = std::string("/proc/") + name;
  DIR* descriptors = opendir((process + "/fd").c_str());
  if (descriptors == nullptr) {
    // Gone since the listing, or another user's (not root): only the latter is unseen.
    if (errno == EACCES || errno == EPERM) ++walk->not_looked_in;
    return;
  }
  walk->seen.insert(pid);
  const std::size_t first_of_process = walk->opens.size();  // its opens are told apart alone
  const int listing = dirfd(descriptors);
  while (const dirent* descriptor = readdir(descriptors)) {
    if (descriptor->d_name[0] == '.') continue;
    // The link's text first: it costs no walk to the file, and sockets, pipes and files
    // outside the roots are passed over by it alone.
    char target[4096];
    const ssize_t length = readlinkat(listing, descriptor->d_name, target, sizeof target - 1);
    if (length <= 0 || target[0] != '/') continue;
    const std::string path(target, static_cast<std::size_t>(length));
    if (!under_roots(roots, path)) continue;
    struct stat held;
    // Follows the link to the file itself, which opens nothing.
    if (fstatat(listing, descriptor->d_name, &held, 0) != 0 || !S_ISREG(held.st_mode) ||
        held.st_nlink == 0 || !same_file_here(path, held, checked)) {
      continue;
    }
    Open open;
    open.pid = pid;
    open.path = path;
    open.file = {held.st_dev, held.st_ino};
    if (!read_fdinfo(process, descriptor->d_name, &open)) continue;
    walk->files.emplace(std::make_pair(open.file.device, open.file.inode), path);
    bool known = false;
    for (std::size_t other = first_of_process; other < walk->opens.size(); ++other) {
      known = known || same_open(walk->opens[other], open);
    }
    if (!known) walk->opens.push_back(std::move(open));
  }
  closedir(descriptors);
}

bool walk_processes(const std::vector<Root>& roots, Walk* walk, std::string* failure) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) {
    *failure = std::string("cannot list the host's processes, /proc: ") + std::strerror(errno);
    return false;
  }
  std::map<std::string, DosFileId> checked;
  while (const dirent* process = readdir(processes)) {
    char* rest = nullptr;
    const long pid = std::strtol(process->d_name, &rest, 10);
    if (pid <= 0 || *rest != '\0') continue;
    walk_process(roots, pid, process->d_name, walk, &checked);
  }
  closedir(processes);
  return true;
}

// The inodes that locks no descriptor accounts for sit on, named by a walk of the roots
// (bounded: a look must stay quick on any tree), into walk->files.  False where the walk
// stopped at its bound with some of them not found, which may lie beyond it.
constexpr std::size_t kMostEntries = 100000;

bool name_by_walking(const std::vector<Root>& roots,
                     std::set<std::pair<std::uint64_t, std::uint64_t>> wanted, Walk* walk) {
  std::size_t entries = 0;
  std::vector<std::string> directories;
  for (const Root& root : roots) {
    struct stat info;
    if (!root.directory) {
      if (stat_of(root.path, &info) == 0 && wanted.erase({info.st_dev, info.st_ino}) != 0) {
        walk->files.emplace(std::make_pair(info.st_dev, info.st_ino), root.path);
      }
      continue;
    }
    directories.push_back(root.path);
  }
  while (!directories.empty() && !wanted.empty() && entries < kMostEntries) {
    const std::string directory = std::move(directories.back());
    directories.pop_back();
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) continue;
    while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (++entries >= kMostEntries) break;
      const std::string path = (directory == "/" ? "" : directory) + "/" + entry->d_name;
      struct stat info;
      if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        directories.push_back(path);
      } else if (S_ISREG(info.st_mode) && wanted.erase({info.st_dev, info.st_ino}) != 0) {
        walk->files.emplace(std::make_pair(info.st_dev, info.st_ino), path);
      }
    }
    closedir(listing);
  }
  return wanted.empty() || entries < kMostEntries;
}

// The sharing marks an open holds, and what else its locks say.
struct Marks {
  unsigned shared = 0;     // a bit (1 << DosShareMark) for each mark held as a shared lock
  unsigned exclusive = 0;  // and as an exclusive one
};

constexpr std::uint64_t kMarkFirst = kDosShareMarkBase;
constexpr std::uint64_t kMarkLast = kDosShareMarkBase + kDosShareMarkCount - 1;

bool in_marks(const HostLock& lock) {
  return lock.start >= kMarkFirst && lock.end <= kMarkLast;
}

DosHeldRange range_of(const HostLock& lock) {
  return {lock.start, lock.end == kToEnd ? 0 : lock.end - lock.start + 1, lock.exclusive};
}

const char* mark_name(unsigned mark) {
  switch (mark) {
    case kDosMarkReads:
      return "reads";
    case kDosMarkWrites:
      return "writes";
    case kDosMarkDeniesWrite:
      return "denies write";
    default:
      return "denies read";
  }
}

void add_detail(DosHolder* holder, const std::string& words) {
  if (words.empty()) return;
  holder->detail += (holder->detail.empty() ? "" : "; ") + words;
}

// What else the locks of an open tell, beyond its mode and ranges.
struct LockFacts {
  bool shared_ofd_marks = false;  // marks as our nodes hold them
  bool flocked = false;           // a flock() of the whole file, which meets no byte lock
  bool flock_exclusive = false;
};

// The words for a flock() of the whole file an open holds: our node's gate, at its open, or
// another program's own.
std::string flock_words(const LockFacts& facts, DosHolderKind kind) {
  if (!facts.flocked) return {};
  if (kind == DosHolderKind::our_node) return "at its open: holds the sharing gate";
  return std::string("holds ") + (facts.flock_exclusive ? "an exclusive" : "a shared") +
         " flock() of the whole file, which no DOS lock meets";
}

// Sets a holder's mode and ranges from the locks of its open.
LockFacts decode_locks(const std::vector<HostLock>& locks, DosHolder* holder) {
  LockFacts facts;
  Marks marks;
  for (const HostLock& lock : locks) {
    if (lock.kind == LockKind::flock) {
      facts.flocked = true;
      facts.flock_exclusive = facts.flock_exclusive || lock.exclusive;
    } else if (in_marks(lock)) {
      for (std::uint64_t byte = lock.start; byte <= lock.end; ++byte) {
        (lock.exclusive ? marks.exclusive : marks.shared) |= 1u << (byte - kMarkFirst);
      }
      if (!lock.exclusive && lock.kind == LockKind::ofd) facts.shared_ofd_marks = true;
    } else {
      // Data bytes, or a lock wider than the marks' block that covers them: another program's
      // lock of the whole file, given as it is.
      holder->ranges.push_back(range_of(lock));
    }
  }
  // Lowest first, each once: the locks of several opens no process could be told for are one
  // holder's, and may be the same bytes.
  std::sort(holder->ranges.begin(), holder->ranges.end(),
            [](const DosHeldRange& a, const DosHeldRange& b) {
              return std::tie(a.offset, a.length, a.exclusive) <
                     std::tie(b.offset, b.length, b.exclusive);
            });
  holder->ranges.erase(std::unique(holder->ranges.begin(), holder->ranges.end()),
                       holder->ranges.end());
  // A Windows open keeps exclusive marks in pairs; an exclusive mark without its partner is an
  // open at its test of a byte it opposes, not a mark of its own.
  unsigned own = marks.shared;
  for (unsigned mark = 0; mark < kDosShareMarkCount; ++mark) {
    if ((marks.exclusive & (1u << mark)) == 0) continue;
    if ((marks.exclusive & (1u << mark_partner(mark))) != 0) {
      own |= 1u << mark;
    } else {
      add_detail(holder, std::string("at its open: testing the mark \"") + mark_name(mark) +
                             "\" of another open");
    }
  }
  if (own == 0) return facts;
  const bool reads = (own & (1u << kDosMarkReads)) != 0;
  const bool writes = (own & (1u << kDosMarkWrites)) != 0;
  const bool denies_write = (own & (1u << kDosMarkDeniesWrite)) != 0;
  const bool denies_read = (own & (1u << kDosMarkDeniesRead)) != 0;
  holder->mode_from = DosModeSource::marks;
  holder->access_known = reads || writes;
  holder->access = reads && writes ? DosAccess::read_write
                   : writes        ? DosAccess::write
                                   : DosAccess::read;
  holder->share_known = true;
  holder->share = denies_write && denies_read ? kDosDenyAll
                  : denies_write              ? kDosDenyWrite
                  : denies_read               ? kDosDenyRead
                                              : kDosDenyNone;
  return facts;
}

// The host's access of an open, where nothing better tells it.  Not a Windows program's: Wine
// opens a file for reading and writing whatever the program asked, where the host lets it (a
// read-only handle, and a write-only one, are descriptors that read and write), so only its
// marks tell its mode.
void access_from_flags(int flags, DosHolder* holder) {
  if (holder->mode_from != DosModeSource::none || holder->kind == DosHolderKind::windows_node) {
    return;
  }
  holder->mode_from = DosModeSource::open_flags;
  holder->access_known = true;
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      holder->access = DosAccess::write;
      break;
    case O_RDWR:
      holder->access = DosAccess::read_write;
      break;
    default:
      holder->access = DosAccess::read;
      break;
  }
}

// Whether `text` ends with `end` (lower case), in any case.
bool ends_with(const std::string& text, const char* end) {
  const std::size_t length = std::strlen(end);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[text.size() - length + i]);
    if (std::tolower(c) != end[i]) return false;
  }
  return true;
}

// The base name of the program a process runs ("" where it cannot be read).
std::string program_file(long pid) {
  char exe[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
  if (length <= 0) return {};
  const std::string path(exe, static_cast<std::size_t>(length));
  return path.substr(path.rfind('/') + 1);
}

// What kind of program a process is, by its name and the program it runs.  A Windows program
// runs as Wine's loader (wine, wine64, or a preloader of theirs), its name that of the Windows
// program, which the host cuts to 15 characters.
DosHolderKind kind_by_program(long pid, const std::string& program) {
  if (program.compare(0, 4, "smbd") == 0) return DosHolderKind::smb_client;
  if (program.compare(0, 10, "wineserver") == 0) return DosHolderKind::wine_server;
  if (program == "dosemu2.bin") return DosHolderKind::dos_node;
  if (ends_with(program, ".exe")) return DosHolderKind::windows_node;
  const std::string file = program_file(pid);
  if (file.compare(0, 4, "wine") == 0 && file.compare(0, 10, "wineserver") != 0) {
    return DosHolderKind::windows_node;
  }
  return DosHolderKind::other_program;
}

// A Windows program's whole name, where the host cut it to 15 characters: the base name of
// the first argument naming a .exe ("" where there is none).
std::string windows_program(long pid) {
  std::FILE* command = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
  if (command == nullptr) return {};
  std::string found;
  std::string argument;
  for (int c = 0; c != EOF && found.empty();) {
    c = std::fgetc(command);
    if (c != '\0' && c != EOF) {
      argument += static_cast<char>(c);
      continue;
    }
    if (ends_with(argument, ".exe")) found = argument.substr(argument.find_last_of("\\/") + 1);
    argument.clear();
  }
  std::fclose(command);
  return found;
}

// Names a holder's process: its program, its kind where the program tells it, and for smbd
// the client it serves.
void name_process(long pid, const std::string& program, DosHolder* holder) {
  holder->pid = pid;
  holder->program = program;
  holder->kind = kind_by_program(pid, holder->program);
  constexpr std::size_t kLongestName = 15;  // what the host keeps of a process's name
  if (holder->kind == DosHolderKind::windows_node && holder->program.size() == kLongestName) {
    const std::string whole = windows_program(pid);
    if (whole.compare(0, kLongestName, holder->program) == 0) holder->program = whole;
  }
  if (holder->kind == DosHolderKind::smb_client) holder->client = dos_linux::tcp_peer(pid);
}

// The same, the name read from /proc.
void name_process(long pid, DosHolder* holder) {
  name_process(pid, dos_linux::process_name(pid, ""), holder);
}

std::string plural(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The holders the table of locks names that no descriptor we looked into accounts for:
// processes we could not look into (another user's, when not root).
void unaccounted_locks(const std::vector<Root>& roots, const std::vector<HostLock>& table,
                       Walk* walk, std::vector<DosHolder>* holders,
                       std::vector<std::string>* unseen) {
  if (walk->not_looked_in == 0) return;  // a lock gone between the two reads, nothing more
  std::multiset<HostLock> accounted;
  for (const Open& open : walk->opens) accounted.insert(open.locks.begin(), open.locks.end());
  std::vector<HostLock> left;
  std::set<std::pair<std::uint64_t, std::uint64_t>> unnamed;
  for (const HostLock& lock : table) {
    const auto found = accounted.find(lock);
    if (found != accounted.end()) {
      accounted.erase(found);
      continue;
    }
    if (lock.pid > 0 && walk->seen.count(lock.pid) != 0) continue;  // let go since
    left.push_back(lock);
    if (walk->files.count({lock.device, lock.inode}) == 0)
      unnamed.insert({lock.device, lock.inode});
  }
  if (!unnamed.empty() && !name_by_walking(roots, unnamed, walk)) {
    unseen->push_back(
        "the walk of the tree to name the files of other processes' locks stopped "
        "after " +
        std::to_string(kMostEntries) +
        " entries: locks on files beyond it are not listed; name a smaller tree, "
        "or run as root");
  }
  // One holder per process (or per file, for an open file description's) and file.
  std::map<std::tuple<std::string, long>, std::vector<HostLock>> grouped;
  for (const HostLock& lock : left) {
    const auto file = walk->files.find({lock.device, lock.inode});
    if (file == walk->files.end() || !under_roots(roots, file->second)) continue;
    grouped[{file->second, lock.pid > 0 ? lock.pid : 0}].push_back(lock);
  }
  for (const auto& [key, locks] : grouped) {
    DosHolder holder;
    holder.host_path = std::get<0>(key);
    const long pid = std::get<1>(key);
    const LockFacts facts = decode_locks(locks, &holder);
    if (pid > 0) {
      name_process(pid, &holder);
      add_detail(&holder,
                 "its open files could not be looked into: its locks are from the "
                 "host's table");
    } else {
      holder.kind = DosHolderKind::unknown;
      add_detail(&holder,
                 "its locks are from the host's table, which names no process for an open file "
                 "description's lock");
    }
    add_detail(&holder, flock_words(facts, holder.kind));
    holders->push_back(std::move(holder));
  }
}

// What DOS nodes under dosemu2 hold in its lock directories, given to the holders of those
// processes and files, or as holders of their own.
void dosemu2_claims(const std::vector<Root>& roots, const std::vector<HostLock>& table,
                    const Walk& walk, std::vector<DosHolder>* holders,
                    std::vector<std::string>* unseen) {
  std::vector<Dosemu2FlockSeen> flocks;
  for (const HostLock& lock : table) {
    if (lock.kind == LockKind::flock) {
      flocks.push_back({lock.device, lock.inode, lock.pid, lock.exclusive});
    }
  }
  for (const Dosemu2Held& held : dosemu2_held(flocks, unseen)) {
    std::string path;
    if (held.file_found) {
      const auto file = walk.files.find({held.file.device, held.file.inode});
      if (file != walk.files.end()) path = file->second;
    }
    if (path.empty()) {
      char* real = realpath(held.node_path.c_str(), nullptr);
      if (real != nullptr) path = real;
      std::free(real);
    }
    if (path.empty() || !under_roots(roots, path)) continue;
    // Its claims tell the mode of any open but ours, whose marks decide.
    const auto take_claims = [&held](DosHolder* holder, bool mode_too) {
      if (mode_too && (held.access_known || held.share_known)) {
        holder->mode_from = DosModeSource::dosemu2_claims;
        holder->access_known = held.access_known;
        holder->access = held.access;
        holder->share_known = held.share_known;
        holder->share = held.share;
      }
      if (held.per_file_lock) add_detail(holder, "at its open: holds dosemu2's per-file lock");
      add_detail(holder, held.detail);
    };
    bool filled = false;
    for (DosHolder& holder : *holders) {
      if (holder.pid != held.pid || holder.host_path != path) continue;
      filled = true;
      if (holder.kind == DosHolderKind::other_program && holder.mode_from != DosModeSource::marks) {
        holder.kind = DosHolderKind::dos_node;
      }
      take_claims(&holder, holder.kind != DosHolderKind::our_node);
    }
    if (filled) continue;
    DosHolder holder;
    holder.host_path = path;
    name_process(held.pid, &holder);
    if (holder.kind == DosHolderKind::other_program) holder.kind = DosHolderKind::dos_node;
    take_claims(&holder, true);
    holders->push_back(std::move(holder));
  }
}

// Which Wine a process belongs to: its user and its prefix (WINEPREFIX, else ~/.wine), each
// prefix having a server of its own.  "" where its environment cannot be read.
std::string wine_of(long pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  struct stat owner;
  if (stat_of(process, &owner) != 0) return {};
  std::FILE* environment = std::fopen((process + "/environ").c_str(), "re");
  if (environment == nullptr) return {};
  std::string prefix;
  std::string home;
  std::string entry;
  for (int c = 0; c != EOF;) {
    c = std::fgetc(environment);
    if (c != '\0' && c != EOF) {
      entry += static_cast<char>(c);
      continue;
    }
    if (entry.compare(0, 11, "WINEPREFIX=") == 0) prefix = entry.substr(11);
    if (entry.compare(0, 5, "HOME=") == 0) home = entry.substr(5);
    entry.clear();
  }
  std::fclose(environment);
  if (prefix.empty()) prefix = home + "/.wine";
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return std::to_string(owner.st_uid) + ":" + prefix;
}

// Wine's own programs (its services, device and plug-and-play hosts), which every Wine runs
// from its Windows directory beside the BBS's programs: never the ones holding a BBS's file.
bool wines_own(long pid) {
  std::FILE* command = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
  if (command == nullptr) return false;
  char start[12] = {};
  const std::size_t got = std::fread(start, 1, sizeof start - 1, command);
  std::fclose(command);
  std::string text(start, got);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "c:\\windows\\";
}

// The Windows programs' locks are taken by their Wine server, on descriptors of its own, and a
// Windows program need not keep a descriptor of a file it has open.  So a server's locks and
// marks go to the one Windows program of its Wine that has the file open; where none shows
// the file open, to the one Windows program it serves.  Otherwise they stay on the server's
// line, which names the Windows programs that could hold them.
void give_wine_locks(const Walk& walk, std::vector<DosHolder>* holders) {
  std::vector<std::pair<long, std::string>> windows;  // every Windows program, and its Wine
  bool servers = false;
  for (const DosHolder& holder : *holders) {
    servers = servers || holder.kind == DosHolderKind::wine_server;
  }
  if (!servers) return;
  for (const long pid : walk.seen) {
    if (kind_by_program(pid, dos_linux::process_name(pid, "")) == DosHolderKind::windows_node) {
      windows.emplace_back(pid, wine_of(pid));
    }
  }
  std::vector<DosHolder> kept;
  for (DosHolder& server : *holders) {
    if (server.kind != DosHolderKind::wine_server) continue;
    const std::string wine = wine_of(server.pid);
    std::vector<DosHolder*> opened;  // the first holder of each Windows program with it open
    std::vector<long> served;
    for (const auto& [pid, its_wine] : windows) {
      if (its_wine.empty() || its_wine != wine) continue;
      if (!wines_own(pid)) served.push_back(pid);
      for (DosHolder& holder : *holders) {
        if (holder.pid == pid && holder.host_path == server.host_path) {
          opened.push_back(&holder);
          break;
        }
      }
    }
    // Holding nothing on the file, the server's open is only its side of theirs.
    if (!opened.empty() && server.ranges.empty() && server.mode_from != DosModeSource::marks &&
        server.detail.empty()) {
      server.pid = -1;
      continue;
    }
    const bool holds = !server.ranges.empty() || server.mode_from == DosModeSource::marks;
    const std::string by = std::string(holds ? "its locks are" : "its open is") +
                           " held by wineserver, pid " + std::to_string(server.pid);
    if (opened.size() == 1 || (opened.empty() && served.size() == 1)) {
      DosHolder given = server;
      DosHolder* windows_node = opened.empty() ? nullptr : opened[0];
      given.pid = windows_node == nullptr ? served[0] : windows_node->pid;
      DosHolder named;
      name_process(given.pid, &named);
      given.program = named.program;
      given.kind = DosHolderKind::windows_node;
      // Without marks nothing tells its mode: neither its own descriptor nor the server's.
      if (given.mode_from != DosModeSource::marks) {
        given.mode_from = DosModeSource::none;
        given.access_known = false;
      }
      given.detail = by;
      if (windows_node == nullptr) {
        given.detail +=
            " (the one Windows program it serves; its own descriptors do not show "
            "the file)";
      }
      add_detail(&given, server.detail);
      if (windows_node != nullptr) {
        *windows_node = std::move(given);
      } else {
        kept.push_back(std::move(given));
      }
      server.pid = -1;  // given away
      continue;
    }
    std::string names;
    for (const long pid : opened.empty() ? served : std::vector<long>{}) {
      DosHolder named;
      name_process(pid, &named);
      names += (names.empty() ? "" : ", ") + named.program + " (pid " + std::to_string(pid) + ")";
    }
    for (const DosHolder* holder : opened) {
      names += (names.empty() ? "" : ", ") + holder->program + " (pid " +
               std::to_string(holder->pid) + ")";
    }
    add_detail(&server, names.empty()
                            ? "for Windows programs of its Wine, none of which could be seen"
                            : (opened.empty() ? "for one of the Windows programs it serves: "
                                              : "for one of the Windows programs that have the "
                                                "file open: ") +
                                  names);
  }
  std::erase_if(*holders, [](const DosHolder& holder) { return holder.pid == -1; });
  for (DosHolder& holder : kept) holders->push_back(std::move(holder));
}

}  // namespace

void dos_linux::holders(const std::vector<std::string>& asked, DosHolderLook* look) {
  *look = DosHolderLook{};
  std::vector<Root> roots;
  std::vector<HostLock> table;
  Walk walk;
  // The table first: a lock in it that no descriptor shows later was let go in between.
  if (!real_roots(asked, &roots, &look->failure) || !read_host_locks(&table, &look->failure) ||
      !walk_processes(roots, &walk, &look->failure)) {
    return;
  }
  look->looked = true;
  // A Wine server's locks are classic ones, the process's whatever descriptor set them: its
  // opens of one file are one holder.
  std::vector<Open> opens;
  std::vector<std::string> programs;  // each open's process's name, read once
  for (const Open& open : walk.opens) {
    std::string program = dos_linux::process_name(open.pid, "");
    const bool server = program.compare(0, 10, "wineserver") == 0;
    Open* same = nullptr;
    for (Open& other : opens) {
      if (server && other.pid == open.pid && other.file == open.file) same = &other;
    }
    if (same == nullptr) {
      opens.push_back(open);
      programs.push_back(std::move(program));
      continue;
    }
    for (const HostLock& lock : open.locks) {
      if (std::find(same->locks.begin(), same->locks.end(), lock) == same->locks.end()) {
        same->locks.push_back(lock);
      }
    }
  }
  for (std::size_t i = 0; i < opens.size(); ++i) {
    const Open& open = opens[i];
    DosHolder holder;
    holder.host_path = open.path;
    name_process(open.pid, programs[i], &holder);
    const LockFacts facts = decode_locks(open.locks, &holder);
    if (holder.kind == DosHolderKind::other_program && facts.shared_ofd_marks) {
      holder.kind = DosHolderKind::our_node;
    }
    add_detail(&holder, flock_words(facts, holder.kind));
    access_from_flags(open.flags, &holder);
    look->holders.push_back(std::move(holder));
  }
  give_wine_locks(walk, &look->holders);
  unaccounted_locks(roots, table, &walk, &look->holders, &look->unseen);
  dosemu2_claims(roots, table, walk, &look->holders, &look->unseen);
  std::stable_sort(look->holders.begin(), look->holders.end(),
                   [](const DosHolder& a, const DosHolder& b) {
                     return std::tie(a.host_path, a.pid) < std::tie(b.host_path, b.pid);
                   });

  bool wine = false;
  bool smb = false;
  for (const DosHolder& holder : look->holders) {
    wine = wine || holder.kind == DosHolderKind::wine_server ||
           holder.kind == DosHolderKind::windows_node;
    smb = smb || holder.kind == DosHolderKind::smb_client;
  }
  if (walk.not_looked_in > 0) {
    look->unseen.push_back(
        plural(walk.not_looked_in, "process", "processes") +
        (geteuid() == 0 ? " could not be looked into"
                        : " of other users could not be looked into: run as root to see their "
                          "opens"));
  }
  if (wine) {
    look->unseen.push_back(
        "wineserver keeps the Windows programs' share flags to itself: a Windows node's sharing "
        "mode is what its marks tell");
  }
  if (smb) {
    look->unseen.push_back(
        "smbd keeps its clients' sharing modes in its own database: smbstatus shows them");
  }
}
