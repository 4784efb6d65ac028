// Who holds the lock a wait is for, on the Linux host: the host's word for a classic lock, a
// search of /proc's open files for an open file description's, and for a Samba server process
// the client at the other end of its TCP connection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/dosemu2_share.h"
#include "dos/linux/host_parts.h"
#include "dos/linux/posix.h"

namespace {

using dos_linux::byte_range;
using dos_linux::fd_of;
using dos_linux::lock_call;
using dos_linux::lock_holder;
using dos_linux::stat_of;

using dos_linux::kMarkCount;
using dos_linux::kShareMarkBase;

}  // namespace

// The machine at the other end of a server process's established TCP connection ("" when it
// has none we may see): for smbd, the SMB client whose lock it holds.  Its descriptors name
// their sockets by inode, which the process's own view of the TCP tables pairs with the peer's
// address; both are readable wherever its open files were (the search that found it).
std::string dos_linux::tcp_peer(long pid) {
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
std::string dos_linux::lock_holder(int fd, struct flock request) {
  if (lock_call(fd, F_OFD_GETLK, &request) != 0 || request.l_type == F_UNLCK) {
    return {};
  }
  const auto named = [](long pid) {
    const std::string name = dos_linux::process_name(pid, "?");
    // A Samba server process holds the locks of the client it serves.
    const std::string client = name.compare(0, 4, "smbd") == 0 ? tcp_peer(pid) : "";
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

std::string dos_linux::holder_of(DosHostFile file, bool exclusive, DosRegion region) {
  return lock_holder(fd_of(file), byte_range(exclusive ? F_WRLCK : F_RDLCK,
                                             static_cast<off_t>(region.offset), region.length));
}

// The refused open kept its descriptor and let its own marks go, so every lock the host reports
// on a mark it opposes is another's: a mark of another open, or a lock that covers the marks.
std::string dos_linux::open_holder_of(DosHostFile file, DosAccess access, std::uint16_t share) {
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

std::string dos_linux::process_name(long pid, const char* unknown) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  char name[32];
  std::string found = unknown;
  if (std::FILE* comm = std::fopen(path, "re")) {
    if (std::fgets(name, sizeof name, comm) != nullptr) {
      name[std::strcspn(name, "\n")] = '\0';
      found = name;
    }
    std::fclose(comm);
  }
  return found;
}
